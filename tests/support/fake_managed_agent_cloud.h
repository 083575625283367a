#pragma once

// The managed-agent side of the fake cloud: reference staging (prepare grants pointing at the sync
// side's storage URLs, finalize), the run start, the state polls answered from a script, and
// cancel. Every request is recorded; a hook runs while a state poll is being answered, so a test
// can act at the moment the run is going.

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/fake_sync_cloud.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <httplib.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace test_support {

class FakeManagedAgentCloud {
public:
    using Reply = FakeSyncCloud::Reply;
    struct Seen {
        std::string path;
        std::string body;
        std::string authorization;
        json::Value json() const { return json::parse(body).value_or(json::Value()); }
    };

    static constexpr std::string_view prepare_path = "/desktop/v1/agent/references/prepare";
    static constexpr std::string_view finalize_path = "/desktop/v1/agent/references/finalize";
    static constexpr std::string_view run_path = "/desktop/v1/agent/run";
    static constexpr std::string_view state_path = "/desktop/v1/agent/state";
    static constexpr std::string_view cancel_path = "/desktop/v1/agent/cancel";

    explicit FakeManagedAgentCloud(FakeSyncCloud& sync)
        : m_sync(sync)
    {
    }

    void install(httplib::Server& server)
    {
        server.Post(std::string(prepare_path), [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            answer(res, prepare_reply(req.body));
        });
        for (std::string_view path : {finalize_path, run_path, cancel_path}) {
            server.Post(std::string(path), [this, path](const httplib::Request& req, httplib::Response& res) {
                record(req);
                answer(res, scripted(path));
            });
        }
        server.Post(std::string(state_path), [this](const httplib::Request& req, httplib::Response& res) {
            const size_t index = record(req);
            std::function<void(size_t)> hook;
            {
                std::lock_guard lock(m_mutex);
                hook = m_on_state;
            }
            if (hook) hook(index);
            answer(res, next_state());
        });
    }

    // ---- scripting -------------------------------------------------------------------------

    // The replies of the state polls in order; the last one is repeated once the others are used.
    void state_with(Reply reply)
    {
        std::lock_guard lock(m_mutex);
        m_states.push_back(std::move(reply));
    }
    // A 200 state reply of `status` with `events` (sequence, payload) and extra members.
    static Reply state(std::string_view status, std::vector<std::pair<uint64_t, json::Value>> events = {},
        json::Object extra = {})
    {
        json::Array rows;
        for (auto& [sequence, payload] : events)
            rows.push_back(json::Object {{"sequence", sequence}, {"payload", std::move(payload)}});
        json::Object body {{"status", std::string(status)}, {"events", std::move(rows)}};
        for (auto& member : extra)
            body.push_back(member.key, std::move(member.value));
        return {200, json::to_compact(json::Value(std::move(body)))};
    }
    // The reply of the finalize, run or cancel path (200 "{}" until set).
    void answer_on(std::string_view path, Reply reply)
    {
        std::lock_guard lock(m_mutex);
        m_fixed[std::string(path)] = std::move(reply);
    }
    void prepare_with(Reply reply)
    {
        std::lock_guard lock(m_mutex);
        m_prepare = std::move(reply);
    }
    // Runs on the server's thread while the poll numbered `index` (0-based) is being answered.
    void on_state(std::function<void(size_t index)> hook)
    {
        std::lock_guard lock(m_mutex);
        m_on_state = std::move(hook);
    }

    // ---- observing -------------------------------------------------------------------------

    std::vector<Seen> seen(std::string_view path)
    {
        std::lock_guard lock(m_mutex);
        std::vector<Seen> out;
        for (const auto& request : m_seen)
            if (request.path == path) out.push_back(request);
        return out;
    }
    std::vector<std::string> paths()
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& request : m_seen)
            out.push_back(request.path);
        return out;
    }

private:
    static void answer(httplib::Response& res, const Reply& reply)
    {
        res.status = reply.status;
        res.set_content(reply.body, "application/json");
    }

    // The index of this request among those of its path.
    size_t record(const httplib::Request& req)
    {
        std::lock_guard lock(m_mutex);
        size_t index = 0;
        for (const auto& request : m_seen)
            index += request.path == req.path;
        m_seen.push_back({req.path, req.body, req.get_header_value("Authorization")});
        return index;
    }

    Reply scripted(std::string_view path)
    {
        std::lock_guard lock(m_mutex);
        auto found = m_fixed.find(std::string(path));
        return found == m_fixed.end() ? Reply {200, "{}"} : found->second;
    }

    Reply next_state()
    {
        std::lock_guard lock(m_mutex);
        if (m_states.empty()) return {500, R"({"message":"No state scripted."})"};
        Reply reply = m_states.front();
        if (m_states.size() > 1) m_states.pop_front();
        return reply;
    }

    // A grant for every listed hash the storage lacks, once each, pointing at its storage URL.
    Reply prepare_reply(const std::string& body)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_prepare) return *m_prepare;
        }
        auto request = json::parse(body);
        if (!request || !request->find("assets")) return {400, R"({"message":"Bad prepare body."})"};
        const auto stored = m_sync.blobs();
        json::Array missing;
        std::set<std::string> granted;
        for (const json::Value& asset : request->find("assets")->as_array()) {
            const std::string sha = asset.find("sha256")->as_string();
            if (stored.contains(sha) || !granted.insert(sha).second) continue;
            missing.push_back(json::Object {
                {"sha256", sha}, {"uploadUrl", m_sync.storage_url(sha)}, {"headers", json::Object {}}});
        }
        return {200, json::to_compact(json::Object {{"missing", std::move(missing)}})};
    }

    FakeSyncCloud& m_sync;
    std::mutex m_mutex;
    std::vector<Seen> m_seen;
    std::deque<Reply> m_states;
    std::map<std::string, Reply> m_fixed;
    std::optional<Reply> m_prepare;
    std::function<void(size_t)> m_on_state;
};

} // namespace test_support
