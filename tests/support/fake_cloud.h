#pragma once

// A stand-in for the cloud's HTTP API on 127.0.0.1: the token refresh and the account endpoint,
// with answers a test can change, every request recorded, and a hold that keeps a refresh open
// until the test lets it go. Sessions for tests are made here too.

#include "cloud/account/cloud_session.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/fake_managed_agent_cloud.h"
#include "support/fake_sync_cloud.h"
#include "support/fake_website_cloud.h"
#include "support/test_server.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <httplib.h>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace test_support {

// A session as the cloud hands it out; times in ms since the Unix epoch.
inline cloud::CloudSession cloud_session(int64_t expires_at, int64_t refresh_expires_at,
    std::string_view access = "access-1", std::string_view refresh = "refresh-1")
{
    cloud::CloudSession session;
    session.session_id = "session-1";
    session.access_token = crypto::SecretString(access);
    session.refresh_token = crypto::SecretString(refresh);
    session.expires_at = expires_at;
    session.refresh_expires_at = refresh_expires_at;
    session.scopes = {"sync:read", "sync:write"};
    session.user = {"user-1", "Ada", "ada@example.com", std::nullopt};
    session.device_name = "Studio Linux";
    return session;
}

class FakeCloud {
public:
    // Workspaces, revisions, blobs and storage URLs of the project sync.
    FakeSyncCloud sync;
    // The website import endpoint and the image URLs of its profiles.
    FakeWebsiteCloud website;
    // Managed agent runs: reference staging, run start, state polls and cancel.
    FakeManagedAgentCloud agent {sync};

    struct Seen {
        std::string path;
        std::string body;
        std::string authorization;
    };
    struct Answer {
        int status = 200;
        std::string body;
    };

    FakeCloud()
    {
        m_server.routes().Post(
            "/desktop/v1/token/refresh", [this](const httplib::Request& req, httplib::Response& res) {
                record(req);
                if (m_hold_refresh) m_server.held();
                if (auto responder = refresh_responder())
                    answer(res, responder(req));
                else
                    answer(res, rotating() ? rotate(req.body) : refresh_answer());
            });
        m_server.routes().Get("/desktop/v1/me", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            answer(res, me_answer());
        });
        add_account_routes();
        sync.install(m_server.routes(), origin());
        website.install(m_server.routes(), origin());
        agent.install(m_server.routes());
        m_server.start();
    }
    // Held sync handlers let go first, so the server can stop.
    ~FakeCloud()
    {
        sync.release();
        website.release();
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_server.port()); }

    // The refresh reply: new tokens that live `expires_in_ms` from `now_ms`, unless set.
    void refresh_with(Answer answer)
    {
        std::lock_guard lock(m_mutex);
        m_refresh = std::move(answer);
    }
    void me_with(Answer answer)
    {
        std::lock_guard lock(m_mutex);
        m_me = std::move(answer);
    }
    // From now on the refresh answers as the cloud does for one session: the refresh token it last
    // gave ("refresh-1" at first) buys "access-{n}" and "refresh-{n}" (n = 2, 3, ...) that expire at
    // `expires_at(n)`; presenting an earlier one revokes the session ("Refresh token reuse revoked
    // this Desktop session. Sign in again."), and a revoked session is refused ("Refresh token is
    // invalid or expired.").
    void rotate_refresh_tokens(std::function<int64_t(int)> expires_at)
    {
        std::lock_guard lock(m_mutex);
        m_rotation = std::move(expires_at);
    }
    // The rotating session is revoked, as a sign-out's revoke does.
    void revoke_rotation()
    {
        std::lock_guard lock(m_mutex);
        m_rotation_revoked = true;
    }
    bool rotation_revoked()
    {
        std::lock_guard lock(m_mutex);
        return m_rotation_revoked;
    }

    // Refresh requests wait until `release()`.
    void hold_refresh() { m_hold_refresh = true; }
    void release() { m_server.release(); }

    // Waits until `count` requests have arrived on `path`; false after the hang guard.
    bool wait_for(std::string_view path, size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_arrived.wait_for(
            lock, std::chrono::seconds(60), [&] { return count_locked(path) >= count; });
    }
    size_t count(std::string_view path)
    {
        std::lock_guard lock(m_mutex);
        return count_locked(path);
    }
    std::vector<Seen> seen()
    {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

    static constexpr std::string_view refresh_path = "/desktop/v1/token/refresh";
    static constexpr std::string_view me_path = "/desktop/v1/me";

    // The account reply with every key.
    static std::string full_me_body()
    {
        return R"({"user":{"id":"user-1","name":"Ada L.","email":"ada@cloud.example","image":"https://img/a.png","extra":1},)"
               R"("deviceName":"Renamed Device","scopes":["sync:read"],)"
               R"("capabilities":{"mode":"sync","read":true,"write":true,"versionAuthority":"cloud","privateAssets":true,)"
               R"("managedAgent":true,"sharePreviews":false,"storageBytes":1000,"minimumDesktopVersion":"0.1.0",)"
               R"("supportedProjectFormats":["0.2.0"],"other":true},)"
               R"("usage":{"projects":2,"canonicalBytes":30,"assetBytes":40,"reservedBytes":5,)"
               R"("aiCredits":{"periodStart":1,"periodEnd":2,"grantedMicroUsd":3,"topUpMicroUsd":4,"usedMicroUsd":5,)"
               R"("reservedMicroUsd":6,"remainingMicroUsd":7},"limits":{"projects":10,"canonicalBytes":20,"assetBytes":30}},)"
               R"("unused":null})";
    }

    // Sign-in, devices, sign-out and workspace deletion: each path answers with what its responder
    // makes of the request (200 and "{}" until one is set).
    using Responder = std::function<Answer(const httplib::Request&)>;
    static constexpr std::string_view authorizations_path = "/desktop/v1/authorizations";
    static constexpr std::string_view token_path = "/desktop/v1/token";
    static constexpr std::string_view devices_path = "/desktop/v1/devices";
    static constexpr std::string_view revoke_device_path = "/desktop/v1/devices/revoke";
    static constexpr std::string_view revoke_session_path = "/desktop/v1/session/revoke";
    static constexpr std::string_view deletion_path = "/desktop/v1/workspaces/deletion";
    static constexpr std::string_view cancel_deletion_path = "/desktop/v1/workspaces/deletion/cancel";
    static constexpr std::string_view realtime_token_path = "/desktop/v1/realtime/token";
    // A realtime token reply naming the backend at `deployment`, valid until `expires_at` (ms).
    static Answer realtime_token(std::string token, std::string deployment, int64_t expires_at)
    {
        return Answer {200,
            json::to_compact(json::Value(
                json::Object {{"token", std::move(token)}, {"deploymentUrl", std::move(deployment)},
                    {"expiresAt", static_cast<long long>(expires_at)}}))};
    }
    void answer_on(std::string_view path, Responder responder)
    {
        std::lock_guard lock(m_mutex);
        m_responders[std::string(path)] = std::move(responder);
    }
    void answer_on(std::string_view path, Answer fixed)
    {
        answer_on(path, [fixed](const httplib::Request&) { return fixed; });
    }
    // The refresh answers with what `responder` makes of each request, before anything else.
    void refresh_by(Responder responder)
    {
        std::lock_guard lock(m_mutex);
        m_refresh_responder = std::move(responder);
    }
    // A refusal with `status` whose message quotes the request it refused, its authorisation and
    // its body, as a proxy or a careless server may.
    static Responder quoting_request(int status)
    {
        return [status](const httplib::Request& req) {
            const std::string quoted
                = "Refused (request: " + req.get_header_value("Authorization") + " " + req.body + ")";
            return Answer {status, json::to_compact(json::Value(json::Object {{"message", quoted}}))};
        };
    }

private:
    void add_account_routes()
    {
        for (std::string_view path : {authorizations_path, token_path, devices_path, revoke_device_path,
                 revoke_session_path, deletion_path, cancel_deletion_path, realtime_token_path}) {
            auto handler = [this, path](const httplib::Request& req, httplib::Response& res) {
                record(req);
                Responder responder;
                {
                    std::lock_guard lock(m_mutex);
                    if (auto found = m_responders.find(std::string(path)); found != m_responders.end())
                        responder = found->second;
                }
                answer(res, responder ? responder(req) : Answer {200, "{}"});
            };
            if (path == devices_path)
                m_server.routes().Get(std::string(path), handler);
            else
                m_server.routes().Post(std::string(path), handler);
        }
    }

    void record(const httplib::Request& req)
    {
        {
            std::lock_guard lock(m_mutex);
            m_seen.push_back({req.path, req.body, req.get_header_value("Authorization")});
        }
        m_arrived.notify_all();
    }
    static void answer(httplib::Response& res, const Answer& answer)
    {
        res.status = answer.status;
        res.set_content(answer.body, "application/json");
    }
    Answer refresh_answer()
    {
        std::lock_guard lock(m_mutex);
        return m_refresh;
    }
    Responder refresh_responder()
    {
        std::lock_guard lock(m_mutex);
        return m_refresh_responder;
    }
    Answer me_answer()
    {
        std::lock_guard lock(m_mutex);
        return m_me;
    }
    bool rotating()
    {
        std::lock_guard lock(m_mutex);
        return bool(m_rotation);
    }
    Answer rotate(const std::string& body)
    {
        std::lock_guard lock(m_mutex);
        const auto request = json::parse(body);
        const json::Value* token = request && request->is_object() ? request->find("refreshToken") : nullptr;
        const std::string presented = token && token->is_string() ? token->as_string() : std::string();
        const Answer refused {401, R"({"message":"Refresh token is invalid or expired."})"};
        if (m_rotation_revoked) return refused;
        if (presented != "refresh-" + std::to_string(m_rotation_at)) {
            bool earlier = false;
            for (int k = 1; k < m_rotation_at; ++k)
                earlier = earlier || presented == "refresh-" + std::to_string(k);
            if (!earlier) return refused;
            m_rotation_revoked = true;
            return {401, R"({"message":"Refresh token reuse revoked this Desktop session. Sign in again."})"};
        }
        const int n = ++m_rotation_at;
        return {200,
            json::to_compact(json::Value(json::Object {{"accessToken", "access-" + std::to_string(n)},
                {"refreshToken", "refresh-" + std::to_string(n)},
                {"expiresAt", static_cast<long long>(m_rotation(n))},
                {"refreshExpiresAt", 9'100'000'000'000LL}}))};
    }

    size_t count_locked(std::string_view path) const
    {
        size_t n = 0;
        for (const auto& seen : m_seen)
            n += seen.path == path;
        return n;
    }

    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<Seen> m_seen;
    Answer m_refresh {200,
        R"({"accessToken":"access-2","refreshToken":"refresh-2","expiresAt":9000000000000,"refreshExpiresAt":9100000000000})"};
    Answer m_me {200, full_me_body()};
    std::atomic<bool> m_hold_refresh {false};
    std::map<std::string, Responder> m_responders;
    Responder m_refresh_responder;
    std::function<int64_t(int)> m_rotation;
    int m_rotation_at = 1;
    bool m_rotation_revoked = false;
    TestServer m_server;
};

} // namespace test_support
