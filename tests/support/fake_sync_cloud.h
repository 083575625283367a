/*
 * Plays the server half of a push, pull, restore and library save in memory, over real HTTP. A
 * handler records its request, then sends a reply the test scripted or, without one, a reply made
 * from the stored workspaces, blobs and library. A push passes through preflight, prepare, PUT to
 * storage, verify and commit; the commit finds its workspace by searching the recorded preflights.
 * Server threads and the test share this state under one mutex, and one condition variable
 * announces arrivals, holds and releases. Install the routes before requests arrive, and release
 * held handlers before the server stops.
 */
#pragma once

// The project-sync side of the fake cloud: workspaces with their revisions (snapshot and hash),
// uploaded blobs, and the storage URLs the grants point at, with scripted faults. It lives on the
// fake cloud's server (fake_cloud.h installs it) and records every request it serves: method,
// path, query, headers, body and arrival time.

#include "platform/crypto.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fmt/format.h>
#include <functional>
#include <httplib.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// The mutex is not recursive. Methods ending in _locked expect the caller to hold it, while the
// public scripting and observing methods take it themselves and so must not be called from code
// that already holds it. The test's hooks run with the mutex free, which lets them call those
// public methods.
class FakeSyncCloud {
public:
    // A copy of what arrived, so a test can read it after the handler has returned. Where a query
    // parameter is repeated, the map keeps the first value.
    struct Request {
        std::string method;
        std::string path;
        std::map<std::string, std::string> query;
        std::multimap<std::string, std::string> headers; // names as sent
        // Not complete for storage traffic: a download, a held upload and an upload of more than
        // 256 bytes are recorded with an empty body.
        std::string body;
        std::chrono::steady_clock::time_point time;

        // Scans instead of using find, because the multimap orders its keys by exact bytes while
        // HTTP header names ignore case.
        bool has_header(std::string_view name) const
        {
            for (const auto& [key, value] : headers)
                if (equal_ignoring_case(key, name)) return true;
            return false;
        }
        // Returns an empty string both for an absent header and for one sent empty; has_header
        // tells the two apart.
        std::string header(std::string_view name) const
        {
            for (const auto& [key, value] : headers)
                if (equal_ignoring_case(key, name)) return value;
            return {};
        }
        // A body that is not valid JSON yields a default value instead of failing, so a test can
        // call this on any recorded request.
        json::Value json() const { return json::parse(body).value_or(json::Value()); }
    };
    // The parent is not stored: it is the entry before this one in the workspace's list. The hash
    // is kept as the client sent it and is not checked against the snapshot.
    struct Revision {
        std::string id;
        std::string snapshot_hash;
        json::Value snapshot;
        std::string source = "push";
        std::optional<std::string> restored_from {};
    };
    // Revisions run from oldest to newest, so back() is the head and appending is what moves it.
    // The cloud project id may be empty until a commit fills it in.
    struct Workspace {
        std::string cloud_project_id;
        std::vector<Revision> revisions;
        int64_t updated_at = 1'700'000'000'000;
    };
    struct Reply {
        int status = 200;
        std::string body;
    };
    // Faults of one blob's storage URL; every field is used once per request, in order.
    struct StorageScript {
        // Taken one per PUT or GET of this blob until the queue is empty. With {500, 500} the
        // first two attempts fail and the third is handled normally.
        std::deque<int> statuses {}; // answered instead of storing (PUT) or serving (GET)
        // A PUT clears this as it reads it, so a retried upload is not held again. A GET leaves it
        // set, as it does the other flags below, so they apply to later downloads of the blob too
        // until a new script replaces this one.
        bool hold = false; // PUT: wait after the first bytes until released; GET: before the body
        bool wrong_bytes = false; // GET: other bytes of the same length
        bool chunked = false; // GET: a chunked body without Content-Length
        bool drop = false; // GET: the connection closes halfway through the body
        bool hold_body = false; // GET: half the body, then wait until released
        std::optional<std::string> content_type {}; // GET: instead of the granted entry's MIME type
        int length_change = 0; // GET: a chunked body one byte longer (1) or shorter (-1) than stored
        std::optional<std::string> redirect {}; // GET: "302 Found" to this URL instead of the body
    };

    static constexpr std::string_view status_path = "/desktop/v1/workspaces/status";
    static constexpr std::string_view preflight_path = "/desktop/v1/workspaces/preflight";
    static constexpr std::string_view prepare_path = "/desktop/v1/workspaces/assets/prepare";
    static constexpr std::string_view verify_path = "/desktop/v1/workspaces/assets/verify";
    static constexpr std::string_view commit_path = "/desktop/v1/workspaces/commit";
    static constexpr std::string_view storage_prefix = "/storage/";
    static constexpr std::string_view revisions_path = "/desktop/v1/workspaces/revisions";
    static constexpr std::string_view revision_path = "/desktop/v1/workspaces/revision";
    static constexpr std::string_view restore_path = "/desktop/v1/workspaces/revisions/restore";
    static constexpr std::string_view download_path = "/desktop/v1/workspaces/assets/download";
    static constexpr std::string_view library_path = "/desktop/v1/assets/library";
    static constexpr std::string_view library_prepare_path = "/desktop/v1/assets/library/prepare";
    static constexpr std::string_view library_finalize_path = "/desktop/v1/assets/library/finalize";
    static constexpr std::string_view library_download_path = "/desktop/v1/assets/library/download";

    // Wakes handlers that still wait. FakeCloud declares its server after this member, so the
    // server is destroyed first; that is why FakeCloud also calls release() in its own destructor,
    // while the server's threads still need it.
    ~FakeSyncCloud() { release(); }

    // The handlers capture this object, so it must stay where it is for as long as the server can
    // call them. The origin carries no trailing slash, since storage URLs are formed by appending
    // "/storage/" and the hash to it.
    void install(httplib::Server& server, std::string origin)
    {
        m_origin = std::move(origin);
        server.Get(std::string(status_path), [this](const httplib::Request& req, httplib::Response& res) {
            record(req, req.body);
            answer(res, status_reply(req.get_param_value("workspaceId")));
        });
        server.Post(std::string(preflight_path), [this](const httplib::Request& req, httplib::Response& res) {
            record(req, req.body);
            // Runs once the request is recorded but before its reply is chosen, so the client is
            // still waiting for approval while the hook acts.
            if (m_on_preflight) m_on_preflight();
            answer(res, take(m_preflight_replies, Reply {200, R"({"ok":true})"}));
        });
        server.Post(std::string(prepare_path), [this](const httplib::Request& req, httplib::Response& res) {
            record(req, req.body);
            answer(res, prepare_reply(req.body));
        });
        server.Post(std::string(verify_path), [this](const httplib::Request& req, httplib::Response& res) {
            record(req, req.body);
            answer(res, verify_reply(req.body));
        });
        server.Post(std::string(commit_path), [this](const httplib::Request& req, httplib::Response& res) {
            record(req, req.body);
            // The hook, then the hold, then the commit itself: nothing is applied while the
            // request waits. A hook that calls add_revision moves the head first, so a commit
            // based on the old head comes out as a conflict.
            if (m_on_commit) m_on_commit();
            if (m_hold_commit) wait_released();
            commit(req.body, res);
        });
        server.Get(std::string(revisions_path), [this](const httplib::Request& req, httplib::Response& res) {
            record(req, req.body);
            answer(res, revisions_reply(req.get_param_value("workspaceId")));
        });
        server.Get(std::string(revision_path), [this](const httplib::Request& req, httplib::Response& res) {
            record(req, req.body);
            answer(
                res, revision_reply(req.get_param_value("workspaceId"), req.get_param_value("revisionId")));
        });
        server.Post(std::string(restore_path), [this](const httplib::Request& req, httplib::Response& res) {
            record(req, req.body);
            answer(res, restore_reply(req.body));
        });
        server.Post(std::string(download_path), [this](const httplib::Request& req, httplib::Response& res) {
            record(req, req.body);
            answer(res, download_reply(req.body));
        });
        // The group captures the blob's hash, which both storage handlers read as matches[1]. Only
        // lower-case hex digits match the route.
        const std::string storage = std::string(storage_prefix) + "([0-9a-f]+)";
        // Registered with a content reader so that put_blob receives the body piece by piece.
        // Without it the library would read the whole body before calling the handler, and an
        // upload could not be held partway.
        server.Put(storage,
            [this](const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader) { put_blob(req, res, reader); });
        server.Get(
            storage, [this](const httplib::Request& req, httplib::Response& res) { get_blob(req, res); });
        install_library(server);
    }

    // ---- scripting -------------------------------------------------------------------------

    void add_workspace(const std::string& id, std::string cloud_project_id)
    {
        std::lock_guard lock(m_mutex);
        // Creates the workspace if it is new, with no revisions, so its first commit must name no
        // base. For a known id only the cloud project id changes and the history stays.
        m_workspaces[id].cloud_project_id = std::move(cloud_project_id);
    }
    // The status reply for every workspace, instead of the one made from the stored workspace.
    void status_with(Reply reply)
    {
        std::lock_guard lock(m_mutex);
        // Unlike the queued replies below, this one is not used up: it answers the status calls
        // from now on.
        m_status_reply = std::move(reply);
    }
    void preflight_with(Reply reply)
    {
        std::lock_guard lock(m_mutex);
        // Queued for one preflight each; once the queue is empty the answer is {"ok":true} again.
        // A preflight answered from the queue is still recorded, so a later commit can find its
        // workspace through it.
        m_preflight_replies.push_back(std::move(reply));
    }
    void prepare_with(Reply reply)
    {
        std::lock_guard lock(m_mutex);
        m_prepare_replies.push_back(std::move(reply));
    }
    // Replies to the next commits instead of the real one (the commit is then not applied).
    void commit_with(Reply reply)
    {
        std::lock_guard lock(m_mutex);
        m_commit_replies.push_back(std::move(reply));
    }
    // The next `count` commits are applied but their replies break off mid-body.
    void lose_commit_replies(int count) { m_lost_commit_replies = count; }
    // Stays on once set. The revision is still stored under its id; only the commit reply leaves
    // the id out.
    void omit_revision_id() { m_omit_revision_id = true; }
    // Commits get revision ids this cloud chooses ("cloud-revision-0001", ...) instead of the
    // "revisionId" the client proposes, as a cloud is free to.
    void name_revisions() { m_names_revisions = true; }
    // Headers every grant carries.
    void grant_headers(json::Value headers)
    {
        std::lock_guard lock(m_mutex);
        m_grant_headers = std::move(headers);
    }
    // Grants point at `origin` instead of this server (a closed port, an https host).
    void grant_origin(std::string origin)
    {
        std::lock_guard lock(m_mutex);
        m_grant_origin = std::move(origin);
    }
    void script_storage(const std::string& sha256, StorageScript script)
    {
        std::lock_guard lock(m_mutex);
        // Replaces the blob's whole script, including statuses that were not used yet.
        m_scripts[sha256] = std::move(script);
    }
    void put_blob(const std::string& bytes)
    {
        std::lock_guard lock(m_mutex);
        // Stored under the hash of its own bytes, so prepare treats it as already uploaded and
        // grants nothing for it. Its MIME type is unknown until a commit, a library save or a
        // download grant names one; until then it is served as application/octet-stream.
        m_blobs[crypto::sha256_hex(bytes)] = bytes;
    }
    void hold_commit() { m_hold_commit = true; }
    // Replies to the next listings, revision fetches and download-grant calls instead of the ones
    // made from the stored workspace.
    void revisions_with(Reply reply)
    {
        std::lock_guard lock(m_mutex);
        m_revisions_replies.push_back(std::move(reply));
    }
    void revision_with(Reply reply)
    {
        std::lock_guard lock(m_mutex);
        m_revision_replies.push_back(std::move(reply));
    }
    void download_grants_with(Reply reply)
    {
        std::lock_guard lock(m_mutex);
        m_download_replies.push_back(std::move(reply));
    }
    // My Library: an asset the user saved earlier, its bytes in storage. `asset` holds the keys of
    // a project asset ("name", "mimeType", "sizeBytes", "sha256", ...), the others filled in.
    void add_library_asset(json::Object asset, const std::string& bytes)
    {
        std::lock_guard lock(m_mutex);
        const std::string sha = crypto::sha256_hex(bytes);
        m_blobs[sha] = bytes;
        // A hash given by the caller is kept as it is, even if it is not the hash of these bytes.
        // The bytes lie under their real hash, so a test can list an asset whose download URL
        // finds no blob.
        if (!asset.find("sha256")) asset.push_back("sha256", sha);
        if (!asset.find("sizeBytes")) asset.push_back("sizeBytes", uint64_t(bytes.size()));
        // Has to come before the lines below: it supplies the MIME type they read, and it numbers
        // the id from the library's size before this asset is added.
        complete_library_asset_locked(asset);
        m_blob_types[sha] = asset.find("mimeType")->as_string();
        m_library.push_back(std::move(asset));
    }
    std::vector<json::Value> library()
    {
        std::lock_guard lock(m_mutex);
        return m_library;
    }
    // Runs while a library call of that path is being answered, before its reply is made.
    void on_library_call(std::string_view path, std::function<void()> action)
    {
        std::lock_guard lock(m_mutex);
        m_library_actions[std::string(path)] = std::move(action);
    }
    // Replies to the next library calls (list, prepare, finalize, download) of that path instead
    // of the ones made from the stored library.
    void library_with(std::string_view path, Reply reply)
    {
        std::lock_guard lock(m_mutex);
        m_library_replies[std::string(path)].push_back(std::move(reply));
    }

    // Restores are applied but left out of the listings, as a history too long to show them.
    void hide_restored() { m_hide_restored = true; }
    // A revision published by someone else, its assets' bytes stored.
    void add_revision(const std::string& workspace_id, Revision revision)
    {
        std::lock_guard lock(m_mutex);
        // Becomes the new head, so a commit or restore based on the previous head is refused. Only
        // the revision is stored here; the bytes of its assets come from put_blob. An unknown
        // workspace id creates the workspace.
        m_workspaces[workspace_id].revisions.push_back(std::move(revision));
    }
    // The revision listing entry of the stored revision at `index`, as the fake lists it.
    json::Value revision_summary(const std::string& workspace_id, size_t index)
    {
        // The index must be below the workspace's number of revisions, counted from the oldest as
        // 0; it is not checked.
        std::lock_guard lock(m_mutex);
        return summary_locked(m_workspaces[workspace_id], index);
    }
    // Runs while the preflight is being answered: the moment between approval and upload.
    void on_preflight(std::function<void()> action) { m_on_preflight = std::move(action); }
    // Runs when a commit arrives, before it is applied (set it before any commit is sent).
    void on_commit(std::function<void()> action) { m_on_commit = std::move(action); }
    // Lasts for the life of the object: the flag is not reset, so later holds of any kind pass
    // straight through. It wakes all waiters because they share one condition variable and wait
    // for different things.
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    // The request numbered `number` (1-based, counting every request this side records) waits in
    // its handler until `let_go()` or `release()`, so a test can act while a client waits for it.
    void hold_request(size_t number)
    {
        std::lock_guard lock(m_mutex);
        // Must be set before that request arrives, because the count is compared only at the
        // moment a request is recorded. An object serves one such hold: the flags behind let_go
        // and wait_for_held_request stay set, so a second hold would not wait.
        m_hold_number = number;
    }
    // Waits until the held request has arrived (hang guard: 60 s).
    bool wait_for_held_request()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_holding_request; });
    }
    // Whether the held request went on to its answer (once let go, or after the hang guard): a
    // client that gave up on it before then was not ended by the server.
    bool held_request_went_on()
    {
        std::lock_guard lock(m_mutex);
        return m_held_request_went_on;
    }
    // Frees only the request chosen by hold_request. Held commits, uploads and bodies wait for
    // release() instead.
    void let_go()
    {
        std::lock_guard lock(m_mutex);
        m_let_go = true;
        m_changed.notify_all();
    }

    // ---- observing -------------------------------------------------------------------------

    std::string origin() const { return m_origin; }
    std::vector<Request> requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    std::vector<Request> requests(std::string_view method, std::string_view path_prefix)
    {
        // The path is matched as a prefix, so "/storage/" finds the traffic of all blobs. It also
        // means that GET with revision_path finds the listings under revisions_path, and POST with
        // library_path finds prepare, finalize and download.
        std::lock_guard lock(m_mutex);
        std::vector<Request> out;
        for (const auto& request : m_requests)
            if (request.method == method && request.path.starts_with(path_prefix)) out.push_back(request);
        return out;
    }
    size_t count(std::string_view method, std::string_view path_prefix)
    {
        return requests(method, path_prefix).size();
    }
    // Waits until `count` such requests have arrived (hang guard: 60 s).
    bool wait_for(std::string_view method, std::string_view path_prefix, size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] {
            // Counted here instead of through count(): the predicate runs with the mutex held, and
            // count() would lock it a second time.
            size_t n = 0;
            for (const auto& request : m_requests)
                n += request.method == method && request.path.starts_with(path_prefix);
            return n >= count;
        });
    }
    // Waits until a held body has sent its first half (hang guard: 60 s).
    bool wait_for_held_body()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_holding_body; });
    }
    // Whether a held body went on with its second half (once released, or after the hang guard):
    // a transfer that ended before then was not ended by the server.
    bool held_body_went_on()
    {
        std::lock_guard lock(m_mutex);
        return m_held_body_went_on;
    }
    size_t workspace_count()
    {
        std::lock_guard lock(m_mutex);
        return m_workspaces.size();
    }
    std::optional<Workspace> workspace(const std::string& id)
    {
        std::lock_guard lock(m_mutex);
        // Looks up with find, because operator[] would create the workspace a test is only asking
        // about. The result is a copy and does not follow later commits.
        auto found = m_workspaces.find(id);
        if (found == m_workspaces.end()) return std::nullopt;
        return found->second;
    }
    std::map<std::string, std::string> blobs()
    {
        std::lock_guard lock(m_mutex);
        return m_blobs;
    }
    std::string storage_url(const std::string& sha256) const
    {
        // Uses this server's own origin even after grant_origin, so the managed-agent grants built
        // from it still point here.
        return m_origin + std::string(storage_prefix) + sha256;
    }

private:
    static bool equal_ignoring_case(std::string_view a, std::string_view b)
    {
        // The sizes are compared first, as std::equal reads as many characters from b as a has.
        // The casts are needed because tolower is undefined for a negative char.
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
        });
    }
    static void answer(httplib::Response& res, const Reply& reply)
    {
        res.status = reply.status;
        res.set_content(reply.body, "application/json");
    }
    // Removes the reply it returns, so a scripted reply serves one request and the next one falls
    // back to the default. Callers that have already seen a non-empty queue pass {} for the
    // default, which is then not used.
    static Reply take(std::deque<Reply>& queue, Reply otherwise)
    {
        if (queue.empty()) return otherwise;
        Reply reply = std::move(queue.front());
        queue.pop_front();
        return reply;
    }

    // The body is a separate argument because an upload is streamed and its handler decides what
    // to keep of it.
    void record(const httplib::Request& req, std::string body)
    {
        Request seen {req.method, req.path, {}, {}, std::move(body), std::chrono::steady_clock::now()};
        for (const auto& [key, value] : req.params)
            seen.query.emplace(key, value);
        for (const auto& [key, value] : req.headers)
            seen.headers.emplace(key, value);
        // A unique_lock, since the wait below has to give up the mutex: other requests must be
        // recorded, and let_go must get in, while this one is held.
        std::unique_lock lock(m_mutex);
        m_requests.push_back(std::move(seen));
        m_changed.notify_all();
        // The size just after the push is this request's 1-based number. After hold_request(3) the
        // third request sees 3 and waits; the fourth sees 4 and returns. The default of 0 matches
        // none, as the size is at least 1 here.
        if (m_requests.size() != m_hold_number) return;
        m_holding_request = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_let_go || m_released; });
        // Also reached when the 60 seconds run out, so it shows that the server went on, not that
        // the test let it go.
        m_held_request_went_on = true;
    }
    // Locks the mutex itself, so call it without holding it. After 60 seconds it returns anyway,
    // and the handler continues as if released.
    void wait_released()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_released; });
    }

    Reply status_reply(const std::string& workspace_id)
    {
        std::lock_guard lock(m_mutex);
        if (m_status_reply) return *m_status_reply;
        auto found = m_workspaces.find(workspace_id);
        // An unknown workspace is a normal answer with a null workspace, not an error status.
        if (found == m_workspaces.end()) return {200, R"({"workspace":null})"};
        const Workspace& workspace = found->second;
        json::Object out {{"cloudProjectId", workspace.cloud_project_id}};
        // A workspace that has no revisions is reported without the head keys, rather than with
        // empty ones.
        if (!workspace.revisions.empty()) {
            out.push_back("headRevisionId", workspace.revisions.back().id);
            out.push_back("headSnapshotHash", workspace.revisions.back().snapshot_hash);
        }
        out.push_back("cloudHasChanges", false);
        out.push_back("updatedAt", workspace.updated_at);
        return {200, json::to_compact(json::Object {{"workspace", std::move(out)}})};
    }

    Reply prepare_reply(const std::string& body)
    {
        std::lock_guard lock(m_mutex);
        if (!m_prepare_replies.empty()) return take(m_prepare_replies, {});
        auto request = json::parse(body);
        if (!request || !request->find("assets")) return {400, R"({"message":"Bad prepare body."})"};
        json::Array missing;
        // Hashes already granted in this reply, so two assets with the same bytes get one upload.
        // For assets A, A and B with B stored, the reply holds a single grant, for A.
        std::vector<std::string> granted;
        for (const json::Value& asset : request->find("assets")->as_array()) {
            const std::string sha = asset.find("sha256")->as_string();
            if (m_blobs.contains(sha) || std::find(granted.begin(), granted.end(), sha) != granted.end())
                continue;
            granted.push_back(sha);
            // Only the URL handed out changes; the storage routes remain on this server.
            const std::string origin = m_grant_origin.empty() ? m_origin : m_grant_origin;
            missing.push_back(json::Object {{"sha256", sha},
                {"uploadUrl", origin + std::string(storage_prefix) + sha}, {"headers", m_grant_headers}});
        }
        return {200, json::to_compact(json::Object {{"missing", std::move(missing)}, {"reservation", "r"}})};
    }

    Reply verify_reply(const std::string& body)
    {
        std::lock_guard lock(m_mutex);
        auto request = json::parse(body);
        if (!request || !request->find("hashes")) return {400, R"({"message":"Bad verify body."})"};
        // Stops at the first hash that storage lacks. An empty list counts as verified.
        for (const json::Value& hash : request->find("hashes")->as_array())
            if (!m_blobs.contains(hash.as_string())) return {409, R"({"message":"An asset is missing."})"};
        return {200, R"({"verified":true})"};
    }

    void commit(const std::string& body, httplib::Response& res)
    {
        std::unique_lock lock(m_mutex);
        // A scripted reply is sent before the idempotency key is looked at or remembered, so a
        // retry with the same key is then applied as a first commit.
        if (!m_commit_replies.empty()) {
            Reply reply = take(m_commit_replies, {});
            lock.unlock();
            answer(res, reply);
            return;
        }
        auto request = json::parse(body).value_or(json::Value());
        const json::Value* key = request.find("idempotencyKey");
        if (!key || !key->is_string()) return answer(res, {400, R"({"message":"No idempotency key."})"});
        std::string reply_body;
        // A repeated key gets the first reply's body again and adds no revision. This is what
        // makes a retry after a lost reply come back as committed instead of as a conflict with
        // the client's own revision. A conflict is remembered in the same way, so a client needs a
        // new key to try again with another base.
        if (auto done = m_idempotent.find(key->as_string()); done != m_idempotent.end()) {
            reply_body = done->second;
        } else {
            reply_body = apply_commit_locked(request);
            m_idempotent[key->as_string()] = reply_body;
        }
        lock.unlock();
        // Counts replies, not commits, so replays use it up as well. After lose_commit_replies(2)
        // the commit and its first retry both break off, and the second retry reads the stored
        // reply. The length announced is 64 bytes more than the body and only half the body is
        // sent: for 100 bytes, 164 are promised and 50 arrive before returning false ends the
        // transfer.
        if (m_lost_commit_replies > 0) {
            --m_lost_commit_replies;
            // Applied, but the reply breaks off: the client cannot read it.
            res.set_content_provider(reply_body.size() + 64, "application/json",
                [reply_body](size_t, size_t, httplib::DataSink& sink) {
                    sink.write(reply_body.data(), reply_body.size() / 2);
                    return false;
                });
            return;
        }
        res.set_content(reply_body, "application/json");
    }

    // The workspace is the one of the reservation's preflight; a commit whose base is not the head
    // is a conflict.
    std::string apply_commit_locked(const json::Value& request)
    {
        std::string workspace_id;
        // Goes backwards so that the newest preflight with this reservation decides. The commit's
        // own workspace is not read from its body, so a client has to send its preflight through
        // this fake first.
        for (auto it = m_requests.rbegin(); it != m_requests.rend(); ++it) {
            if (it->path != preflight_path) continue;
            auto preflight = json::parse(it->body).value_or(json::Value());
            if (preflight.find("reservationId")
                && *preflight.find("reservationId") == *request.find("reservationId")) {
                workspace_id = preflight.find("workspaceId")->as_string();
                break;
            }
        }
        Workspace& workspace = m_workspaces[workspace_id];
        // The lookup above has already inserted a new workspace, so the size counts it: the first
        // one in an empty cloud becomes "cloud-project-1".
        if (workspace.cloud_project_id.empty())
            workspace.cloud_project_id = "cloud-project-" + std::to_string(m_workspaces.size());
        const json::Value* base = request.find("baseRevisionId");
        const std::optional<std::string> head
            = workspace.revisions.empty() ? std::nullopt : std::optional(workspace.revisions.back().id);
        // A missing or null base becomes nullopt, which equals the head only when the workspace
        // has no revisions. With head "r2", a base of "r1" or no base at all is a conflict.
        const std::optional<std::string> sent
            = base && base->is_string() ? std::optional(base->as_string()) : std::nullopt;
        // A conflict is told in the body, with HTTP status 200, and returns before a revision is
        // stored.
        if (sent != head) return R"({"status":"conflict"})";
        // Comes after the conflict check, so refused commits do not use up a number. The number is
        // padded to four digits: 1 gives "cloud-revision-0001".
        const std::string id = m_names_revisions ? fmt::format("cloud-revision-{:04}", ++m_named_revisions)
                                                 : request.find("revisionId")->as_string();
        // Storage serves each committed asset with the type its entry names.
        const json::Value* assets = request.find("snapshot")->find("assetsManifest");
        if (assets && assets->find("assets"))
            for (const json::Value& entry : assets->find("assets")->as_array())
                m_blob_types[entry.find("sha256")->as_string()] = entry.find("mimeType")->as_string();
        // The source is left at its default, "push", and the revision counts as restored from
        // none.
        workspace.revisions.push_back(
            {id, request.find("snapshotHash")->as_string(), *request.find("snapshot")});
        json::Object reply {{"status", "committed"}, {"cloudProjectId", workspace.cloud_project_id}};
        if (!m_omit_revision_id) reply.push_back("revisionId", id);
        return json::to_compact(json::Value(std::move(reply)));
    }

    // Listed newest first, as a history view shows them.
    json::Value summary_locked(const Workspace& workspace, size_t index)
    {
        const Revision& revision = workspace.revisions[index];
        json::Object out {{"revisionId", revision.id}};
        // The oldest revision has no parent, and the key is then left out.
        if (index > 0) out.push_back("parentRevisionId", workspace.revisions[index - 1].id);
        out.push_back("snapshotHash", revision.snapshot_hash);
        out.push_back("source", revision.source);
        out.push_back("revisionNumber", uint64_t(index + 1));
        if (revision.restored_from) out.push_back("restoredFromRevisionId", *revision.restored_from);
        // One millisecond later per position, so times rise with the history. Index 2 gives
        // revision number 3 and a time ending in 002, and it is the head when the workspace holds
        // three revisions.
        out.push_back("createdAt", int64_t(1'700'000'000'000 + int64_t(index)));
        out.push_back("isHead", index + 1 == workspace.revisions.size());
        return out;
    }

    Reply revisions_reply(const std::string& workspace_id)
    {
        std::lock_guard lock(m_mutex);
        if (!m_revisions_replies.empty()) return take(m_revisions_replies, {});
        auto found = m_workspaces.find(workspace_id);
        if (found == m_workspaces.end()) return {404, R"({"message":"Workspace not found."})"};
        const Workspace& workspace = found->second;
        json::Array listed;
        // Counts down without letting the unsigned index wrap: three revisions are visited as 2,
        // 1, 0, and an empty list is not entered.
        for (size_t i = workspace.revisions.size(); i-- > 0;) {
            if (m_hide_restored && workspace.revisions[i].source == "restore") continue;
            listed.push_back(summary_locked(workspace, i));
        }
        // Taken from the full history, so a hidden restore is still named as the head although the
        // list does not contain it.
        const std::string head = workspace.revisions.empty() ? "" : workspace.revisions.back().id;
        return {
            200, json::to_compact(json::Object {{"headRevisionId", head}, {"revisions", std::move(listed)}})};
    }

    // Returns a pointer into the workspace's list, valid only until a revision is added to it. The
    // index is written only when the revision is found, and callers that don't need it pass null.
    const Revision* find_revision_locked(
        const std::string& workspace_id, const std::string& revision_id, size_t* index)
    {
        auto found = m_workspaces.find(workspace_id);
        if (found == m_workspaces.end()) return nullptr;
        const auto& revisions = found->second.revisions;
        for (size_t i = 0; i < revisions.size(); ++i) {
            if (revisions[i].id != revision_id) continue;
            if (index) *index = i;
            return &revisions[i];
        }
        return nullptr;
    }

    Reply revision_reply(const std::string& workspace_id, const std::string& revision_id)
    {
        std::lock_guard lock(m_mutex);
        if (!m_revision_replies.empty()) return take(m_revision_replies, {});
        size_t index = 0;
        const Revision* revision = find_revision_locked(workspace_id, revision_id, &index);
        if (!revision) return {404, R"({"message":"Revision not found."})"};
        // The lookup has succeeded, so operator[] finds the existing workspace here and creates
        // nothing.
        return {200,
            json::to_compact(json::Object {{"revision", summary_locked(m_workspaces[workspace_id], index)},
                {"snapshot", revision->snapshot}})};
    }

    // A restore publishes the selected content as a new head based on the current one.
    Reply restore_reply(const std::string& body)
    {
        std::lock_guard lock(m_mutex);
        auto request = json::parse(body).value_or(json::Value());
        const std::string workspace_id = request.find("workspaceId")->as_string();
        const Revision* selected
            = find_revision_locked(workspace_id, request.find("selectedRevisionId")->as_string(), nullptr);
        if (!selected) return {404, R"({"message":"Revision not found."})"};
        Workspace& workspace = m_workspaces[workspace_id];
        // A found revision means the list is not empty, so back() is valid. The check keeps a
        // client from restoring over a head it has not seen.
        if (request.find("baseRevisionId")->as_string() != workspace.revisions.back().id)
            return {409, R"({"message":"The head moved."})"};
        // Copied before it is appended, because growing the list may move its entries and leave
        // the selected pointer dangling; its id is read before that too. The copy keeps the
        // snapshot and hash, so the new head has the same content under a new id.
        Revision restored = *selected;
        // The client's proposed id is used here even after name_revisions, which affects commits
        // only.
        restored.id = request.find("revisionId")->as_string();
        restored.source = "restore";
        restored.restored_from = selected->id;
        workspace.revisions.push_back(std::move(restored));
        return {200, R"({"status":"restored"})"};
    }

    // One grant per entry of the revision's assets manifest, pointing at the stored blob.
    Reply download_reply(const std::string& body)
    {
        std::lock_guard lock(m_mutex);
        if (!m_download_replies.empty()) return take(m_download_replies, {});
        auto request = json::parse(body).value_or(json::Value());
        const Revision* revision = find_revision_locked(
            request.find("workspaceId")->as_string(), request.find("revisionId")->as_string(), nullptr);
        if (!revision) return {404, R"({"message":"Revision not found."})"};
        json::Array grants;
        for (const json::Value& entry :
            revision->snapshot.find("assetsManifest")->find("assets")->as_array()) {
            const std::string sha = entry.find("sha256")->as_string();
            // Remembered so that the GET on the granted URL answers with the type promised in the
            // grant. A grant is made whether or not the bytes are stored; for missing bytes the
            // URL answers 404.
            m_blob_types[sha] = entry.find("mimeType")->as_string();
            const std::string origin = m_grant_origin.empty() ? m_origin : m_grant_origin;
            grants.push_back(json::Object {{"path", *entry.find("path")}, {"sha256", sha},
                {"mimeType", *entry.find("mimeType")}, {"byteLength", *entry.find("byteLength")},
                {"downloadUrl", origin + std::string(storage_prefix) + sha}});
        }
        return {200, json::to_compact(json::Object {{"assets", std::move(grants)}})};
    }

    void install_library(httplib::Server& server)
    {
        server.Get(std::string(library_path), [this](const httplib::Request& req, httplib::Response& res) {
            record(req, req.body);
            answer(res, library_reply(library_path, [&] {
                // The lambda is called by library_reply with the mutex held, so it may read the
                // library directly. The same holds for the _locked calls below.
                json::Array assets(m_library.begin(), m_library.end());
                return Reply {200, json::to_compact(json::Object {{"assets", std::move(assets)}})};
            }));
        });
        server.Post(
            std::string(library_prepare_path), [this](const httplib::Request& req, httplib::Response& res) {
                record(req, req.body);
                answer(res,
                    library_reply(library_prepare_path, [&] { return library_prepare_locked(req.body); }));
            });
        server.Post(
            std::string(library_finalize_path), [this](const httplib::Request& req, httplib::Response& res) {
                record(req, req.body);
                answer(res,
                    library_reply(library_finalize_path, [&] { return library_finalize_locked(req.body); }));
            });
        server.Post(
            std::string(library_download_path), [this](const httplib::Request& req, httplib::Response& res) {
                record(req, req.body);
                answer(res,
                    library_reply(library_download_path, [&] { return library_download_locked(req.body); }));
            });
    }

    // Joins what the four library routes share: the test's action first, then a scripted reply,
    // and only without one the reply that make builds from the stored library.
    template<class Make>
    Reply library_reply(std::string_view path, Make make)
    {
        // Copied under the mutex but run after it is free, because an action that calls a
        // scripting method would otherwise block on the lock its own thread holds.
        std::function<void()> action;
        {
            std::lock_guard lock(m_mutex);
            if (auto found = m_library_actions.find(std::string(path)); found != m_library_actions.end())
                action = found->second;
        }
        if (action) action();
        std::lock_guard lock(m_mutex);
        // Looked up after the action has run, so an action can queue the reply for the very call
        // it interrupts. The reply from make is built under the same lock.
        auto& scripted = m_library_replies[std::string(path)];
        if (!scripted.empty()) return take(scripted, {});
        return make();
    }

    // Fills in only the keys the caller left out. Handle and paths follow from the name, so
    // "logo.png" becomes "@asset:logo.png" and "assets/logo.png".
    void complete_library_asset_locked(json::Object& asset)
    {
        const std::string name = asset.find("name") ? asset.find("name")->as_string() : "asset.png";
        if (!asset.find("name")) asset.push_back("name", name);
        if (!asset.find("id")) asset.push_back("id", "library-" + std::to_string(m_library.size() + 1));
        if (!asset.find("handle")) asset.push_back("handle", "@asset:" + name);
        if (!asset.find("relativePath")) asset.push_back("relativePath", "assets/" + name);
        if (!asset.find("absolutePath")) asset.push_back("absolutePath", "/library/" + name);
        if (!asset.find("mimeType")) asset.push_back("mimeType", "image/png");
        if (!asset.find("kind")) asset.push_back("kind", "image");
    }

    // A grant for the asset's bytes unless storage holds them already.
    Reply library_prepare_locked(const std::string& body)
    {
        auto request = json::parse(body).value_or(json::Value());
        const json::Value* asset = request.find("asset");
        if (!asset || !asset->find("sha256")) return {400, R"({"message":"Bad prepare body."})"};
        const std::string sha = asset->find("sha256")->as_string();
        json::Array missing;
        // Bytes that any push or library save stored before give an empty list, and the client can
        // finalize without uploading.
        if (!m_blobs.contains(sha)) {
            const std::string origin = m_grant_origin.empty() ? m_origin : m_grant_origin;
            missing.push_back(json::Object {{"sha256", sha},
                {"uploadUrl", origin + std::string(storage_prefix) + sha}, {"headers", m_grant_headers}});
        }
        return {200, json::to_compact(json::Object {{"missing", std::move(missing)}})};
    }

    // The saved asset as the library lists it, once storage holds its bytes.
    Reply library_finalize_locked(const std::string& body)
    {
        auto request = json::parse(body).value_or(json::Value());
        const json::Value* asset = request.find("asset");
        if (!asset || !asset->find("sha256")) return {400, R"({"message":"Bad finalize body."})"};
        const std::string sha = asset->find("sha256")->as_string();
        // The upload has to come first: finalize refuses with 409 until storage holds the bytes.
        if (!m_blobs.contains(sha)) return {409, R"({"message":"The asset was not uploaded."})"};
        // Translates between two sets of keys: the request's "path" and "byteLength" become the
        // library's "relativePath" and "sizeBytes". The request must carry all the keys read here.
        // Finalizing the same asset twice lists it twice, under two ids.
        json::Object saved {{"id", "library-" + std::to_string(m_library.size() + 1)},
            {"handle", *asset->find("handle")}, {"name", *asset->find("name")},
            {"relativePath", *asset->find("path")},
            {"absolutePath", "/library/" + asset->find("name")->as_string()},
            {"mimeType", *asset->find("mimeType")}, {"sizeBytes", *asset->find("byteLength")},
            {"sha256", sha}, {"kind", *asset->find("kind")}};
        m_blob_types[sha] = asset->find("mimeType")->as_string();
        m_library.push_back(saved);
        return {200, json::to_compact(json::Value(std::move(saved)))};
    }

    // The library asset of that hash beside the storage URL of its bytes.
    Reply library_download_locked(const std::string& body)
    {
        auto request = json::parse(body).value_or(json::Value());
        const json::Value* sha = request.find("sha256");
        if (!sha || !sha->is_string()) return {400, R"({"message":"Bad download body."})"};
        for (const json::Value& asset : m_library) {
            if (asset.find("sha256")->as_string() != sha->as_string()) continue;
            // A copy, so that the download URL goes into this reply only and not into the stored
            // library. If several assets share the hash, the first one saved is returned.
            json::Value reply = asset;
            const std::string origin = m_grant_origin.empty() ? m_origin : m_grant_origin;
            reply.as_object().push_back(
                "downloadUrl", origin + std::string(storage_prefix) + sha->as_string());
            return {200, json::to_compact(reply)};
        }
        return {404, R"({"message":"Library asset not found."})"};
    }

    std::optional<int> next_status_locked(StorageScript& script)
    {
        if (script.statuses.empty()) return std::nullopt;
        const int status = script.statuses.front();
        script.statuses.pop_front();
        return status;
    }

    void put_blob(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader)
    {
        const std::string sha = req.matches[1];
        bool hold = false;
        std::optional<int> status;
        {
            // The script is read before the body, so its faults are settled when the first bytes
            // come in. A blob without a script gets a default one, which has no faults.
            std::lock_guard lock(m_mutex);
            auto& script = m_scripts[sha];
            hold = std::exchange(script.hold, false);
            status = next_status_locked(script);
        }
        std::string body;
        bool first = true;
        reader([&](const char* data, size_t length) {
            body.append(data, length);
            // A held upload is recorded at its first bytes instead of at its end, so a test in
            // wait_for learns of it while the client is still sending. Its body is not complete
            // yet and is recorded as empty.
            if (first && hold) {
                first = false;
                record(req, "");
                wait_released();
            }
            first = false;
            return true;
        });
        // A held upload was recorded above and must not be counted twice. The limit keeps large
        // uploads out of the request log.
        if (!hold) record(req, body.size() <= 256 ? body : std::string());
        // The whole body has been read by now, but it is dropped: with a scripted status, even
        // 200, nothing is stored.
        if (status) {
            res.status = *status;
            return;
        }
        std::lock_guard lock(m_mutex);
        // Storage accepts only bytes that match the hash in the URL, which keeps the blob map true
        // to its keys.
        if (crypto::sha256_hex(body) != sha) {
            res.status = 400;
            return;
        }
        m_blobs[sha] = std::move(body);
        res.status = 200;
    }

    void get_blob(const httplib::Request& req, httplib::Response& res)
    {
        record(req, "");
        const std::string sha = req.matches[1];
        StorageScript script;
        std::optional<int> status;
        std::string bytes;
        std::string type = "application/octet-stream";
        {
            std::lock_guard lock(m_mutex);
            auto& stored = m_scripts[sha];
            // The status is taken from the stored script, so it is used up; the copy made next
            // serves the rest of this request without the mutex, which the waits below need to
            // take.
            status = next_status_locked(stored);
            script = stored;
            if (auto known = m_blob_types.find(sha); known != m_blob_types.end()) type = known->second;
            // A scripted type wins over the one a commit or grant named, and that one over
            // application/octet-stream.
            if (script.content_type) type = *script.content_type;
            auto blob = m_blobs.find(sha);
            if (blob == m_blobs.end())
                status = status.value_or(404);
            else
                bytes = blob->second;
        }
        if (status) {
            res.status = *status;
            return;
        }
        if (script.redirect) {
            res.set_redirect(*script.redirect);
            return;
        }
        // Flipping all bits keeps the length and changes each byte, so a client notices only by
        // checking the hash.
        if (script.wrong_bytes)
            for (char& c : bytes)
                c = static_cast<char>(~c);
        if (script.length_change > 0) bytes.push_back('x');
        if (script.length_change < 0 && !bytes.empty()) bytes.pop_back();
        // Sent chunked so that no Content-Length announces the changed size. A stored blob of 10
        // bytes arrives as 11 or as 9.
        if (script.length_change != 0) script.chunked = true;
        // Waits before the handler returns, so the client has not received even the response
        // headers.
        if (script.hold) wait_released();
        if (script.chunked) {
            // Called again with a growing offset until done: 10000 bytes go out as 4096, 4096 and
            // 1808, and a fourth call ends the body. Chunked is tested first, so a script that
            // also sets drop or hold_body does not get those faults.
            res.set_chunked_content_provider(type, [bytes](size_t offset, httplib::DataSink& sink) {
                if (offset < bytes.size())
                    sink.write(bytes.data() + offset, std::min<size_t>(4096, bytes.size() - offset));
                else
                    sink.done();
                return true;
            });
            return;
        }
        if (script.drop) {
            // Announces the full length, sends half and returns false, which makes the library
            // close the connection with the rest still owed.
            res.set_content_provider(bytes.size(), type, [bytes](size_t, size_t, httplib::DataSink& sink) {
                sink.write(bytes.data(), bytes.size() / 2);
                return false;
            });
            return;
        }
        if (script.hold_body) {
            res.set_content_provider(
                bytes.size(), type, [this, bytes](size_t offset, size_t, httplib::DataSink& sink) {
                    // The library calls this again with the offset reached so far. For 10 bytes
                    // the first call sends 5; the second comes with offset 5, reports the hold,
                    // waits and sends the other 5.
                    if (offset == 0) {
                        sink.write(bytes.data(), bytes.size() / 2);
                        return true;
                    }
                    {
                        // The lock ends with this block because wait_released takes the mutex
                        // itself.
                        std::lock_guard lock(m_mutex);
                        m_holding_body = true;
                        m_changed.notify_all();
                    }
                    wait_released();
                    {
                        std::lock_guard lock(m_mutex);
                        m_held_body_went_on = true;
                    }
                    sink.write(bytes.data() + offset, bytes.size() - offset);
                    return true;
                });
            return;
        }
        res.set_content(bytes, type);
    }

    // Set by install and read without the mutex by origin() and storage_url(), so it must not
    // change once requests are served.
    std::string m_origin;
    std::mutex m_mutex;
    std::deque<Reply> m_revisions_replies;
    std::deque<Reply> m_revision_replies;
    std::deque<Reply> m_download_replies;
    std::map<std::string, std::string> m_blob_types; // sha256 → the granted MIME type
    std::vector<json::Value> m_library; // My Library's assets, in the order listed
    std::map<std::string, std::deque<Reply>> m_library_replies; // by path
    std::map<std::string, std::function<void()>> m_library_actions; // by path
    bool m_hide_restored = false;
    bool m_holding_body = false;
    bool m_held_body_went_on = false;
    size_t m_hold_number = 0; // the request that waits; 0 for none
    bool m_holding_request = false;
    bool m_held_request_went_on = false;
    bool m_let_go = false;
    // Shared by the waits for arrivals, holds and releases; a change to what one of their
    // predicates reads needs a notify_all to be seen in time.
    std::condition_variable m_changed;
    bool m_released = false;
    // More than a log: commits search it for their preflight, and its size numbers the request to
    // hold. Trimming or clearing it would break both.
    std::vector<Request> m_requests;
    std::map<std::string, Workspace> m_workspaces;
    std::map<std::string, std::string> m_blobs;
    // Idempotency key to the reply body of the commit that first used it.
    std::map<std::string, std::string> m_idempotent;
    std::map<std::string, StorageScript> m_scripts;
    std::optional<Reply> m_status_reply;
    std::deque<Reply> m_preflight_replies;
    std::deque<Reply> m_prepare_replies;
    std::deque<Reply> m_commit_replies;
    json::Value m_grant_headers = json::Object {{"x-upload-token", "grant-token"}};
    // Empty means that grants point at this server.
    std::string m_grant_origin;
    // Atomic, like the flags around it, because tests set them without taking the mutex while
    // server threads read them.
    std::atomic<int> m_lost_commit_replies {0};
    std::atomic<bool> m_omit_revision_id {false};
    std::atomic<bool> m_names_revisions {false};
    int m_named_revisions = 0; // under m_mutex
    std::atomic<bool> m_hold_commit {false};
    std::function<void()> m_on_preflight;
    std::function<void()> m_on_commit;
};

} // namespace test_support
