#include "cloud/account/session_vault.h"

#include "cloud/account/request.h"
#include "platform/files.h"
#include "platform/json/record.h"
#include "platform/json/secret_reader.h"
#include "platform/json/writer.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "platform/shortenable_limit.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <fmt/format.h>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <thread>

namespace cloud {

// What a refresh flight ends with: the refreshed session, an error text, or the news that the
// session changed meanwhile, so the caller starts over with whatever the slot holds now.
struct RefreshOutcome {
    std::shared_ptr<const CloudSession> session;
    std::string error;
    bool start_over = false;

    static RefreshOutcome of(CloudSession session)
    {
        return {std::make_shared<const CloudSession>(std::move(session)), {}, false};
    }
    static RefreshOutcome failed(std::string error) { return {nullptr, std::move(error), false}; }
    static RefreshOutcome changed() { return {nullptr, {}, true}; }
};

struct RefreshFlight {
    uint64_t epoch;
    std::shared_future<RefreshOutcome> outcome;
};

namespace {

// Texts with which the cloud rejects a refresh for good; compared whole and case-sensitively.
constexpr std::array<std::string_view, 3> rejection_texts = {
    "Refresh token is invalid or expired.",
    "Refresh token reuse revoked this Desktop session. Sign in again.",
    session_expired_text,
};

// More rounds than this means the session keeps changing under the caller; it gives up rather
// than chase it.
constexpr int max_rounds = 8;

// An access token with less than this left may lapse before a revoke arrives. Shorter than the
// refresh margin: a token that a refresh in flight is about to replace is still good for a revoke.
constexpr int64_t revoke_margin_ms = 5'000;

// The stored entry is one per user, so one process-wide order for every epoch change and every
// write or delete of the entry. Taken after the advisory hold and before the cloud lock, never
// while holding the cloud lock.
std::mutex& vault_order()
{
    static std::mutex order;
    return order;
}

// The advisory lock of one lock file, shared by the threads of this process: the first holder
// takes the file's lock, the last one to let go drops it.
struct SharedFileLock {
    std::mutex mutex;
    std::condition_variable changed;
    size_t holders = 0;
    bool taking = false;
    files::FileDescriptor fd;
};

SharedFileLock& shared_file_lock(const std::filesystem::path& path)
{
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::unique_ptr<SharedFileLock>> locks;
    std::lock_guard lock(mutex);
    auto& held = locks[path];
    if (!held) held = std::make_unique<SharedFileLock>();
    return *held;
}

platform::ShortenableLimit lock_wait_limit {session_lock_wait_limit};

constexpr std::string_view unknown_prefix
    = "Could not read the Kestrovan Cloud session from the system keyring:";

// The lock file opened, made (with its folder) when missing.
Result<files::FileDescriptor> open_lock_file(const std::filesystem::path& path)
{
    TRY(files::create_directories(path.parent_path(), "create"));
    files::FileDescriptor fd = files::open_file(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A lock file that another user made can still be locked through a read-only descriptor.
    if (!fd && errno == EACCES)
        if (auto opened = files::open_without_following(path)) fd = std::move(*opened);
    if (!fd)
        return fail(
            fmt::format("Could not open the Cloud session lock {}: {}", path.string(), os_error_text(errno)));
    return fd;
}

std::string lock_wait_text(const std::filesystem::path& path)
{
    return fmt::format("Could not use the Cloud session: another Kestrovan window has held its lock {} for "
                       "more than {} seconds, as a window that is stopped or not responding does. Try "
                       "again, or close that window.",
        path.string(), std::chrono::duration_cast<std::chrono::seconds>(lock_wait_limit.now()).count());
}

// The file's advisory lock, waited for until `deadline`: a window stopped while it holds the lock
// must not stop every other one with it.
Result<void> lock_until(
    int fd, const std::filesystem::path& path, std::chrono::steady_clock::time_point deadline)
{
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK)
            return fail(fmt::format(
                "Could not lock the Cloud session lock {}: {}", path.string(), os_error_text(errno)));
        if (std::chrono::steady_clock::now() >= deadline) return fail(lock_wait_text(path));
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

// A hold of the order across the editor's processes; taken before `vault_order`, never inside it.
class AcrossProcesses {
public:
    static Result<AcrossProcesses> take(const CloudContext& state)
    {
        AcrossProcesses hold;
        if (state.session_lock.empty()) return hold;
        const auto deadline = std::chrono::steady_clock::now() + lock_wait_limit.now();
        SharedFileLock& shared = shared_file_lock(state.session_lock);
        std::unique_lock lock(shared.mutex);
        if (!shared.changed.wait_until(lock, deadline, [&] { return !shared.taking; }))
            return fail(lock_wait_text(state.session_lock));
        if (shared.holders > 0) {
            ++shared.holders;
            hold.m_lock = &shared;
            return hold;
        }
        shared.taking = true;
        lock.unlock();
        Result<files::FileDescriptor> fd = open_lock_file(state.session_lock);
        Result<void> locked = fd ? lock_until(fd->get(), state.session_lock, deadline) : Result<void> {};
        lock.lock();
        shared.taking = false;
        shared.changed.notify_all();
        if (!fd) return fail(std::move(fd).error());
        if (!locked) return fail(std::move(locked).error());
        shared.fd = std::move(*fd);
        shared.holders = 1;
        hold.m_lock = &shared;
        return hold;
    }
    AcrossProcesses(AcrossProcesses&& other) noexcept
        : m_lock(std::exchange(other.m_lock, nullptr))
    {
    }
    ~AcrossProcesses()
    {
        if (!m_lock) return;
        std::lock_guard lock(m_lock->mutex);
        // Closing the descriptor lets go of the advisory lock.
        if (--m_lock->holders == 0) m_lock->fd.reset();
    }
    AcrossProcesses(const AcrossProcesses&) = delete;
    AcrossProcesses& operator=(const AcrossProcesses&) = delete;
    AcrossProcesses& operator=(AcrossProcesses&&) = delete;

private:
    AcrossProcesses() = default;
    SharedFileLock* m_lock = nullptr;
};

// The store, or none where there is no store at all (the process found no session bus from its
// start): nothing can have been stored there, by any window, and a session lives in this
// process's memory only. A store that is there but cannot be reached is not this: it is unknown.
credentials::CredentialStore* store_of(const CloudContext& state)
{
    if (!state.credentials || state.credentials->absent()) return nullptr;
    return state.credentials.get();
}

// What the stored entry is to this process's copy of the session. The copy is shared when the
// store held it when it was read or written last (other processes may hold it too), and this
// process's own when it came from the cloud and its write failed: then it is newer than the store.
enum class Entry {
    Same, // the copy's session and refresh token
    Newer, // the shared copy's session with other tokens: another process refreshed it
    Older, // this process's own copy's session with other tokens: the store's are superseded
    Missing, // absent though the copy was shared: signed out elsewhere
    Unstored, // absent, and the copy is this process's own (or there is no store)
    Other, // another session: signed in elsewhere
    Unreadable, // a text that is not a session: nobody's
    Unknown, // a store that cannot be read
};

struct EntryLook {
    Entry entry = Entry::Unknown;
    std::optional<CloudSession> stored;
    std::string error; // the store's, when unknown
};

// Read under the order, so that it holds until the caller lets go.
EntryLook look_at_entry(const CloudContext& state, const CloudSession& copy, bool copy_stored)
{
    credentials::CredentialStore* store = store_of(state);
    if (!store) return {Entry::Unstored, std::nullopt, {}};
    auto text = store->read(vault_service, vault_account);
    if (!text) return {Entry::Unknown, std::nullopt, std::move(text).error()};
    if (!*text) return {copy_stored ? Entry::Missing : Entry::Unstored, std::nullopt, {}};
    auto stored = CloudSession::from_stored_text(**text);
    if (!stored) return {Entry::Unreadable, std::nullopt, {}};
    if (stored->session_id != copy.session_id) return {Entry::Other, std::move(*stored), {}};
    if (stored->refresh_token == copy.refresh_token) return {Entry::Same, std::nullopt, {}};
    return {copy_stored ? Entry::Newer : Entry::Older, std::move(*stored), {}};
}

// Whether the entry holds the copy's session (in any of its versions) or nothing of anyone's.
bool entry_is_the_copys(Entry entry)
{
    return entry == Entry::Same || entry == Entry::Newer || entry == Entry::Older
        || entry == Entry::Unreadable;
}

Result<void> revoke_kept_session(const CloudEndpoints& endpoints, CloudSession& session, int64_t now_ms);

// A replaced session that the cloud has not yet confirmed ended, as the store keeps it: its id and
// tokens, which a retry refreshes and presents.
struct PendingRevoke {
    std::string session_id;
    crypto::SecretString access_token;
    crypto::SecretString refresh_token;
    int64_t expires_at = 0;
    int64_t refresh_expires_at = 0;
    JSON_READ_MEMBERS(PendingRevoke);
};

struct PendingRevokes {
    std::vector<PendingRevoke> sessions;
    JSON_READ_MEMBERS(PendingRevokes);
};

const auto pending_revoke_fields
    = json::record<PendingRevoke>("PendingRevoke", json::required("sessionId", &PendingRevoke::session_id),
        json::required("accessToken", &PendingRevoke::access_token, json::SecretText {}),
        json::required("refreshToken", &PendingRevoke::refresh_token, json::SecretText {}),
        json::required("expiresAt", &PendingRevoke::expires_at),
        json::required("refreshExpiresAt", &PendingRevoke::refresh_expires_at));
const auto pending_revokes_fields
    = json::record<PendingRevokes>("PendingRevokes", json::required("sessions", &PendingRevokes::sessions));

JSON_DEFINE_READ(PendingRevoke, pending_revoke_fields)
JSON_DEFINE_READ(PendingRevokes, pending_revokes_fields)

// A list that grows past this (a cloud that refuses every revoke for long) has its oldest
// sessions revoked once more and forgotten, so the entry stays small.
constexpr size_t max_pending_revokes = 16;

// The list's stored text, built in self-erasing memory as the session's own is.
crypto::SecretString pending_revokes_text(const std::vector<CloudSession>& sessions)
{
    size_t room = 64;
    for (const CloudSession& session : sessions)
        room += 6 * (session.session_id.size() + session.access_token.size() + session.refresh_token.size())
            + 160;
    std::string out;
    out.reserve(room);
    out += R"({"sessions":[)";
    for (size_t i = 0; i < sessions.size(); ++i) {
        const CloudSession& session = sessions[i];
        if (i) out += ',';
        out += R"({"sessionId":)";
        json::write_string(session.session_id, out);
        out += R"(,"accessToken":)";
        json::write_string(session.access_token.view(), out);
        out += R"(,"refreshToken":)";
        json::write_string(session.refresh_token.view(), out);
        out += R"(,"expiresAt":)";
        out += std::to_string(session.expires_at);
        out += R"(,"refreshExpiresAt":)";
        out += std::to_string(session.refresh_expires_at);
        out += '}';
    }
    out += "]}";
    return crypto::SecretString(std::move(out));
}

// The replaced sessions the store keeps to revoke; none when it keeps no list or one that cannot
// be read as one (nobody's). The store's error when it cannot be read: unknown.
Result<std::vector<CloudSession>> read_pending_revokes(credentials::CredentialStore& store)
{
    auto text = store.read(vault_service, pending_revokes_account);
    if (!text) return fail(std::move(text).error());
    std::vector<CloudSession> sessions;
    if (!*text) return sessions;
    auto read = json::from_text((*text)->view(), pending_revokes_fields);
    if (!read) return sessions;
    for (PendingRevoke& pending : read->sessions) {
        CloudSession session;
        session.session_id = std::move(pending.session_id);
        session.access_token = std::move(pending.access_token);
        session.refresh_token = std::move(pending.refresh_token);
        session.expires_at = pending.expires_at;
        session.refresh_expires_at = pending.refresh_expires_at;
        sessions.push_back(std::move(session));
    }
    return sessions;
}

Result<void> write_pending_revokes(
    credentials::CredentialStore& store, const std::vector<CloudSession>& sessions)
{
    if (sessions.empty()) return store.remove(vault_service, pending_revokes_account);
    return store.write(vault_service, pending_revokes_account, pending_revokes_text(sessions));
}

// Adds `dropped` to the store's list, under the order. What it could not add (no store, one that
// cannot be read or refuses the write, or past the list's size) comes back, to be revoked at once
// and at best once.
std::vector<CloudSession> remember_revokes(const CloudContext& state, std::vector<CloudSession> dropped)
{
    credentials::CredentialStore* store = store_of(state);
    if (!store || dropped.empty()) return dropped;
    auto listed = read_pending_revokes(*store);
    if (!listed) return dropped;
    for (CloudSession& session : dropped) {
        if (std::ranges::none_of(
                *listed, [&](const CloudSession& s) { return s.session_id == session.session_id; }))
            listed->push_back(std::move(session));
        else
            session.erase_tokens();
    }
    std::vector<CloudSession> overflow;
    while (listed->size() > max_pending_revokes) {
        overflow.push_back(std::move(listed->front()));
        listed->erase(listed->begin());
    }
    if (!write_pending_revokes(*store, *listed)) {
        for (CloudSession& session : *listed)
            overflow.push_back(std::move(session));
        return overflow;
    }
    if (auto cloud = state.cloud.lock()) (*cloud)->revokes_due = true;
    return overflow;
}

void revoke_at_once(
    const CloudContext& state, const CloudEndpoints& endpoints, std::vector<CloudSession> sessions)
{
    for (CloudSession& session : sessions)
        (void)revoke_with_cloud(endpoints, std::move(session), state.clock->now_ms());
}

// One pass over the store's list at a time in this process; a caller that finds one running does
// not wait for it, but a sign-out does.
std::mutex& revoke_pass()
{
    static std::mutex pass;
    return pass;
}

// Asks the cloud to end every session on the store's list, under the hold so that no other window
// refreshes or presents them meanwhile, and keeps what it did not confirm (with the tokens that a
// refresh on the way gave). It stops at the first refusal, so that a cloud that refuses costs a
// command one request. Nothing is retried when the list cannot be read. The list is looked at
// first without the hold, so that a window that holds it long delays nobody whose list is empty.
PendingRevokeOutcome revoke_pending(const CloudContext& state, const CloudEndpoints& endpoints)
{
    PendingRevokeOutcome outcome;
    credentials::CredentialStore* store = store_of(state);
    if (!store) return outcome;
    size_t peeked = 0;
    {
        auto peek = read_pending_revokes(*store);
        if (auto cloud = state.cloud.lock()) (*cloud)->revokes_due = false;
        if (!peek || peek->empty()) return outcome;
        peeked = peek->size();
        for (CloudSession& session : *peek)
            session.erase_tokens();
    }
    auto hold = AcrossProcesses::take(state);
    if (!hold) {
        outcome.error = std::move(hold).error();
        outcome.remaining = peeked;
        if (auto cloud = state.cloud.lock()) (*cloud)->revokes_due = true;
        return outcome;
    }
    std::vector<CloudSession> listed;
    {
        std::lock_guard order(vault_order());
        auto read = read_pending_revokes(*store);
        if (!read || read->empty()) return outcome;
        listed = std::move(*read);
    }
    std::vector<std::string> ended;
    for (CloudSession& session : listed) {
        auto revoked = revoke_kept_session(endpoints, session, state.clock->now_ms());
        if (!revoked) {
            outcome.error = std::move(revoked).error();
            break;
        }
        ended.push_back(session.session_id);
    }
    outcome.remaining = listed.size() - ended.size();

    std::lock_guard order(vault_order());
    // Threads of this process share the hold and may have added to the list meanwhile.
    auto now = read_pending_revokes(*store);
    std::vector<CloudSession> left;
    for (CloudSession& session : now ? *now : listed) {
        if (std::ranges::find(ended, session.session_id) != ended.end()) {
            session.erase_tokens();
            continue;
        }
        // The tokens this pass may have refreshed are the ones the cloud takes now.
        auto mine = std::ranges::find_if(
            listed, [&](const CloudSession& s) { return s.session_id == session.session_id; });
        if (now && mine != listed.end()) {
            session.erase_tokens();
            left.push_back(std::move(*mine));
        } else {
            left.push_back(std::move(session));
        }
    }
    for (CloudSession& session : listed)
        session.erase_tokens();
    // A list that cannot be read again is left as it is, rather than replaced by this pass's
    // older copy; like a write that fails, it keeps sessions the cloud has ended, which a later
    // pass finds ended and drops.
    if (now) (void)write_pending_revokes(*store, left);
    for (CloudSession& session : left)
        session.erase_tokens();
    if (outcome.remaining > 0)
        if (auto cloud = state.cloud.lock()) (*cloud)->revokes_due = true;
    return outcome;
}

// Replaced sessions: remembered in the store until the cloud confirms each ended, and a pass over
// the list made at once. Called once every lock but the hold is let go.
void revoke_dropped(
    const CloudContext& state, const CloudEndpoints& endpoints, std::vector<CloudSession> dropped)
{
    if (dropped.empty()) return;
    std::vector<CloudSession> unremembered;
    {
        auto hold = AcrossProcesses::take(state);
        if (!hold) {
            unremembered = std::move(dropped);
        } else {
            std::lock_guard order(vault_order());
            unremembered = remember_revokes(state, std::move(dropped));
        }
    }
    revoke_at_once(state, endpoints, std::move(unremembered));
    std::lock_guard pass(revoke_pass());
    (void)revoke_pending(state, endpoints);
}

// The pass over the list that the first command of a process makes, and the next one after a
// session was added or a pass left some: best effort, never waiting for a pass already running.
void revoke_due(const CloudContext& state, const CloudEndpoints& endpoints)
{
    {
        auto cloud = state.cloud.lock();
        if (!cloud || !(*cloud)->revokes_due) return;
    }
    std::unique_lock pass(revoke_pass(), std::try_to_lock);
    if (!pass) return;
    (void)revoke_pending(state, endpoints);
}

// A copy of the slot's session and the epoch it belongs to.
struct Working {
    CloudSession session;
    uint64_t epoch = 0;
};

Result<Working> working_copy(const CloudContext& state)
{
    {
        auto cloud = TRY(state.cloud.lock());
        if (cloud->session) return Working {cloud->session->deep_copy(), cloud->session_epoch};
    }
    // An empty slot is filled from the store in order with the store's writes and deletes, so a
    // session ended meanwhile cannot come back from an entry about to be deleted.
    std::lock_guard order(vault_order());
    auto cloud = TRY(state.cloud.lock());
    if (!cloud->session) {
        auto loaded = TRY(load_vault_session(state));
        if (!loaded) return fail(std::string(sign_in_first_text));
        cloud->session = std::move(*loaded);
        cloud->session_stored = true;
        ++cloud->session_epoch;
    }
    return Working {cloud->session->deep_copy(), cloud->session_epoch};
}

// Ends the slot's session at `epoch` in this process, when that is still current.
void end_copy(CloudRuntimeState& cloud, uint64_t epoch)
{
    if (cloud.session_epoch != epoch) return;
    if (cloud.session) cloud.session->erase_tokens();
    cloud.session.reset();
    cloud.session_stored = false;
    ++cloud.session_epoch;
}

// Puts the stored session, newer tokens of the copy at `epoch`, in the slot.
void adopt(CloudRuntimeState& cloud, uint64_t epoch, CloudSession stored)
{
    if (cloud.session_epoch != epoch) return;
    if (cloud.session) cloud.session->erase_tokens();
    cloud.session = std::move(stored);
    cloud.session_stored = true;
    ++cloud.session_epoch;
}

// The session at `working.epoch` can no longer be used (refused by the cloud, or past its refresh
// window): empties the slot and deletes the entry, but only while that epoch is still current and
// only an entry that holds this session. Newer tokens of it in the store are adopted instead, and
// the caller starts over with them.
RefreshOutcome wipe(const CloudContext& state, Working working)
{
    auto hold = AcrossProcesses::take(state);
    if (!hold) return RefreshOutcome::failed(std::move(hold).error());
    std::lock_guard order(vault_order());
    auto cloud = state.cloud.lock();
    if (cloud && (*cloud)->session_epoch != working.epoch)
        return RefreshOutcome::failed(std::string(session_expired_text));
    EntryLook look = look_at_entry(state, working.session, !cloud || (*cloud)->session_stored);
    working.session.erase_tokens();
    if (!cloud) {
        // The entry goes all the same: the cloud has refused it or its window has closed.
        if (entry_is_the_copys(look.entry) && look.entry != Entry::Newer) (void)clear_vault_session(state);
        return RefreshOutcome::failed(cloud.error());
    }
    if (look.entry == Entry::Newer) {
        adopt(**cloud, working.epoch, std::move(*look.stored));
        return RefreshOutcome::changed();
    }
    end_copy(**cloud, working.epoch);
    if (entry_is_the_copys(look.entry)) (void)clear_vault_session(state);
    return RefreshOutcome::failed(std::string(session_expired_text));
}

bool is_rejection(std::string_view error)
{
    return std::find(rejection_texts.begin(), rejection_texts.end(), error) != rejection_texts.end();
}

// The refresh request's body, written into self-erasing memory with room enough that it never
// moves while the token is written into it.
crypto::SecretString refresh_body(const crypto::SecretString& refresh_token)
{
    std::string body;
    body.reserve(6 * refresh_token.size() + 32);
    body += R"({"refreshToken":)";
    json::write_string(refresh_token.view(), body);
    body += '}';
    return crypto::SecretString(std::move(body));
}

// One refresh request: `session` takes the new tokens. The request's failure text otherwise.
Result<void> request_refresh(const CloudEndpoints& endpoints, CloudSession& session)
{
    const JsonCall call {"POST", endpoints.api_base + "/desktop/v1/token/refresh", std::nullopt, std::nullopt,
        small_reply_limit};
    auto reply = TRY(send_secret_json_text(call, refresh_body(session.refresh_token)));
    auto read = read_reply<RefreshResponse>(reply.view());
    reply.clear();
    if (!read) return fail(std::move(read).error());
    session.access_token = std::move(read->access_token);
    session.refresh_token = std::move(read->refresh_token);
    session.expires_at = read->expires_at;
    session.refresh_expires_at = read->refresh_expires_at;
    return {};
}

Result<void> send_revoke(const CloudEndpoints& endpoints, const CloudSession& session, long& status)
{
    TRY(send_json_text({"POST", endpoints.api_base + "/desktop/v1/session/revoke",
                           json::Value(json::Object {}), session.access_token.duplicate(), small_reply_limit},
        status));
    return {};
}

// The revoke of `session`, whose tokens a refresh on the way replaces (they stay in it, for a
// later try when the revoke itself fails).
Result<void> revoke_keeping_tokens(const CloudEndpoints& endpoints, CloudSession& session, int64_t now_ms)
{
    if (session.expires_at <= now_ms + revoke_margin_ms) {
        // Past its refresh window the cloud has ended the session by itself.
        if (session.refresh_expires_at <= now_ms) return {};
        if (auto refreshed = request_refresh(endpoints, session); !refreshed)
            return is_rejection(refreshed.error()) ? Result<void> {} : fail(std::move(refreshed).error());
    }
    long status = 0;
    return send_revoke(endpoints, session, status);
}

// The same for a session kept to revoke, which may have ended meanwhile (another try got through
// whose confirmation was lost, or the user ended it from another device): a refused access token
// is refreshed once, and a refresh the cloud rejects, or a second refusal, means it has ended.
Result<void> revoke_kept_session(const CloudEndpoints& endpoints, CloudSession& session, int64_t now_ms)
{
    if (session.expires_at <= now_ms + revoke_margin_ms)
        return revoke_keeping_tokens(endpoints, session, now_ms);
    long status = 0;
    auto revoked = send_revoke(endpoints, session, status);
    if (revoked || status != unauthorized_status) return revoked;
    if (auto refreshed = request_refresh(endpoints, session); !refreshed)
        return is_rejection(refreshed.error()) ? Result<void> {} : fail(std::move(refreshed).error());
    status = 0;
    revoked = send_revoke(endpoints, session, status);
    if (!revoked && status == unauthorized_status) return {};
    return revoked;
}

RefreshOutcome refresh(const CloudContext& state, const CloudEndpoints& endpoints, Working working)
{
    // Held across the request: another process that finds the session due meanwhile waits, then
    // finds the new tokens in the store.
    auto hold = AcrossProcesses::take(state);
    if (!hold) return RefreshOutcome::failed(std::move(hold).error());
    std::vector<CloudSession> dropped;
    bool signed_in_elsewhere = false;
    {
        std::lock_guard order(vault_order());
        auto cloud = state.cloud.lock();
        if (!cloud) return RefreshOutcome::failed(cloud.error());
        if ((*cloud)->session_epoch != working.epoch) return RefreshOutcome::changed();
        const bool shared = (*cloud)->session_stored;
        EntryLook look = look_at_entry(state, working.session, shared);
        switch (look.entry) {
        case Entry::Same:
        case Entry::Older:
        case Entry::Unstored:
        case Entry::Unreadable:
            break;
        case Entry::Unknown:
            // Another window may have presented this refresh token already and stored what it got
            // where this process cannot see it; only a copy that is this process's alone is safe.
            if (shared) return RefreshOutcome::failed(session_unknown_text(look.error));
            break;
        case Entry::Newer:
            adopt(**cloud, working.epoch, std::move(*look.stored));
            return RefreshOutcome::changed();
        case Entry::Missing:
            end_copy(**cloud, working.epoch);
            return RefreshOutcome::failed(std::string(sign_in_first_text));
        case Entry::Other:
            // The caller starts over with the session signed in elsewhere. A copy that only this
            // process knew is revoked: nobody else could.
            if (!shared) dropped.push_back(working.session.deep_copy());
            end_copy(**cloud, working.epoch);
            signed_in_elsewhere = true;
            break;
        }
    }
    if (signed_in_elsewhere) {
        revoke_dropped(state, endpoints, std::move(dropped));
        return RefreshOutcome::changed();
    }
    CloudSession& session = working.session;
    if (auto refreshed = request_refresh(endpoints, session); !refreshed) {
        if (!is_rejection(refreshed.error())) return RefreshOutcome::failed(std::move(refreshed).error());
        return wipe(state, std::move(working));
    }

    std::lock_guard order(vault_order());
    {
        auto cloud = state.cloud.lock();
        if (!cloud) return RefreshOutcome::failed(cloud.error());
        // Ended or replaced while the request was out: the new tokens belong to no one.
        if ((*cloud)->session_epoch != working.epoch) return RefreshOutcome::changed();
    }
    const bool persisted = persist_vault_session(state, session);
    // An entry left with the superseded refresh token would be presented at the next start, and
    // the cloud takes a reused refresh token for theft and revokes the session. The copy is this
    // process's own from now on, newer than whatever the store keeps.
    if (!persisted) (void)clear_vault_session(state);
    session.credential_persisted = persisted;
    auto cloud = state.cloud.lock();
    if (!cloud) return RefreshOutcome::failed(cloud.error());
    (*cloud)->session = session.deep_copy();
    (*cloud)->session_stored = persisted;
    ++(*cloud)->session_epoch;
    return RefreshOutcome::of(std::move(session));
}

// Joins the refresh in flight for this session, or starts it. Nothing when the session changed
// before the refresh could begin.
RefreshOutcome shared_refresh(const CloudContext& state, const CloudEndpoints& endpoints, Working working)
{
    std::shared_ptr<RefreshFlight> flight;
    std::promise<RefreshOutcome> promise;
    bool leader = false;
    {
        auto cloud = state.cloud.lock();
        if (!cloud) return RefreshOutcome::failed(cloud.error());
        if ((*cloud)->session_epoch != working.epoch) return RefreshOutcome::changed();
        if ((*cloud)->refresh && (*cloud)->refresh->epoch == working.epoch) {
            flight = (*cloud)->refresh;
        } else {
            flight = std::make_shared<RefreshFlight>(working.epoch, promise.get_future().share());
            (*cloud)->refresh = flight;
            leader = true;
        }
    }
    if (!leader) return flight->outcome.get();
    RefreshOutcome outcome = refresh(state, endpoints, std::move(working));
    if (auto cloud = state.cloud.lock(); cloud && (*cloud)->refresh == flight) (*cloud)->refresh.reset();
    promise.set_value(outcome);
    return outcome;
}

// A usable copy, refreshed first when due, or at once when `refused` names the copy's access token.
Result<CloudSession> usable_session(
    const CloudContext& state, const CloudEndpoints& endpoints, const crypto::SecretString* refused)
{
    revoke_due(state, endpoints);
    for (int round = 0; round < max_rounds; ++round) {
        Working working = TRY(working_copy(state));
        const bool is_refused = refused && working.session.access_token == *refused;
        if (!is_refused && working.session.expires_at > state.clock->now_ms() + refresh_margin_ms
            && working.session.refresh_expires_at > state.clock->now_ms())
            return std::move(working.session);
        RefreshOutcome outcome = working.session.refresh_expires_at <= state.clock->now_ms()
            ? wipe(state, std::move(working))
            : shared_refresh(state, endpoints, std::move(working));
        if (outcome.start_over) continue;
        if (!outcome.session) return fail(std::move(outcome.error));
        return outcome.session->deep_copy();
    }
    return fail("Cloud state is unavailable.");
}

} // namespace

bool shorten_session_lock_wait(std::chrono::milliseconds limit)
{
    return lock_wait_limit.shorten(limit);
}

std::string session_unknown_text(std::string_view store_error)
{
    return fmt::format("{} {}. Unlock the keyring and try again.", unknown_prefix, store_error);
}

bool is_session_unknown(std::string_view error)
{
    return error.starts_with(unknown_prefix);
}

Result<std::optional<CloudSession>> load_vault_session(const CloudContext& state)
{
    credentials::CredentialStore* store = store_of(state);
    if (!store) return std::nullopt;
    auto text = store->read(vault_service, vault_account);
    if (!text) return fail(session_unknown_text(text.error()));
    if (!*text) return std::nullopt;
    auto session = CloudSession::from_stored_text(**text);
    if (!session) return std::nullopt;
    return std::move(*session);
}

bool persist_vault_session(const CloudContext& state, const CloudSession& session)
{
    credentials::CredentialStore* store = store_of(state);
    if (!store) return false;
    return store->write(vault_service, vault_account, session.to_stored_text()).has_value();
}

Result<void> clear_vault_session(const CloudContext& state)
{
    credentials::CredentialStore* store = store_of(state);
    if (!store) return {};
    return store->remove(vault_service, vault_account);
}

Result<CloudSession> current_session(const CloudContext& state, const CloudEndpoints& endpoints)
{
    return usable_session(state, endpoints, nullptr);
}

Result<CloudSession> session_after_refusal(
    const CloudContext& state, const CloudEndpoints& endpoints, const CloudSession& refused)
{
    return usable_session(state, endpoints, &refused.access_token);
}

Result<CloudSession> install_session(
    const CloudContext& state, const CloudEndpoints& endpoints, CloudSession session)
{
    std::vector<CloudSession> dropped;
    Result<CloudSession> installed = [&]() -> Result<CloudSession> {
        auto hold = AcrossProcesses::take(state);
        if (!hold) return fail(std::move(hold).error());
        std::lock_guard order(vault_order());
        auto stored = load_vault_session(state);
        if (!stored) return fail(std::move(stored).error());
        if (*stored && (*stored)->session_id != session.session_id) dropped.push_back(std::move(**stored));
        session.credential_persisted = persist_vault_session(state, session);
        auto cloud = TRY(state.cloud.lock());
        if (cloud->session && cloud->session->session_id != session.session_id
            && std::ranges::none_of(
                dropped, [&](const CloudSession& d) { return d.session_id == cloud->session->session_id; }))
            dropped.push_back(cloud->session->deep_copy());
        if (cloud->session) cloud->session->erase_tokens();
        cloud->session = session.deep_copy();
        cloud->session_stored = session.credential_persisted;
        ++cloud->session_epoch;
        return std::move(session);
    }();
    // Whoever held a replaced session finds another one stored and lets go of theirs; the cloud
    // would keep it alive with no holder. A new session that could not be installed goes too.
    if (!installed) dropped.push_back(std::move(session));
    revoke_dropped(state, endpoints, std::move(dropped));
    return installed;
}

Result<void> end_session(const CloudContext& state)
{
    auto hold = AcrossProcesses::take(state);
    std::lock_guard order(vault_order());
    auto cloud = state.cloud.lock();
    if (!cloud) {
        if (hold) (void)clear_vault_session(state);
        return fail(cloud.error());
    }
    std::optional<CloudSession> ended = std::exchange((*cloud)->session, std::nullopt);
    const bool stored = std::exchange((*cloud)->session_stored, false);
    ++(*cloud)->session_epoch;
    if (!ended) return {};
    const Entry entry = look_at_entry(state, *ended, stored).entry;
    ended->erase_tokens();
    // The cloud has revoked the session already: this window is signed out whatever the store does.
    if (hold && entry_is_the_copys(entry)) (void)clear_vault_session(state);
    return {};
}

Result<SignOutTaken> take_session_for_sign_out(
    const CloudContext& state, const std::function<void(CloudRuntimeState&)>& also)
{
    auto hold = TRY(AcrossProcesses::take(state));
    std::lock_guard order(vault_order());
    SignOutTaken taken;
    bool stored = true;
    {
        auto cloud = TRY(state.cloud.lock());
        if (!cloud->session) taken.session = TRY(load_vault_session(state));
        also(*cloud);
        if (cloud->session) {
            taken.session = std::exchange(cloud->session, std::nullopt);
            stored = std::exchange(cloud->session_stored, false);
        }
        ++cloud->session_epoch;
    }
    if (!taken.session) return taken;
    // Another window may have signed in as someone else since: that entry is not this one's to
    // delete. One that signed out has revoked the session already.
    EntryLook look = look_at_entry(state, *taken.session, stored);
    if (look.entry == Entry::Missing) {
        taken.session->erase_tokens();
        taken.session.reset();
        return taken;
    }
    if (look.entry == Entry::Other) return taken;
    // Another window refreshed it: only its tokens are still good for the revoke.
    if (look.entry == Entry::Newer) {
        taken.session->erase_tokens();
        taken.session = std::move(look.stored);
    }
    auto removed = clear_vault_session(state);
    if (!removed && state.credentials && state.credentials->unlock(vault_service, vault_account))
        removed = clear_vault_session(state);
    if (!removed) taken.entry_kept = std::move(removed).error();
    return taken;
}

Result<void> revoke_with_cloud(const CloudEndpoints& endpoints, CloudSession session, int64_t now_ms)
{
    struct Erase {
        CloudSession& session;
        ~Erase() { session.erase_tokens(); }
    } erase {session};
    return revoke_keeping_tokens(endpoints, session, now_ms);
}

PendingRevokeOutcome revoke_replaced_sessions(const CloudContext& state, const CloudEndpoints& endpoints)
{
    std::lock_guard pass(revoke_pass());
    return revoke_pending(state, endpoints);
}

} // namespace cloud
