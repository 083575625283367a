#include "cloud/account/session_vault.h"

#include "cloud/account/request.h"
#include "platform/files.h"
#include "platform/json/writer.h"
#include "platform/name_changes.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sys/file.h>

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

// The lock file opened, made (with its folder) when missing; nothing when it cannot be, and the
// order then holds within this process only.
files::FileDescriptor open_lock_file(const std::filesystem::path& path)
{
    if (!files::create_directories(path.parent_path(), "create")) return {};
    files::FileDescriptor fd = files::open_file(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A lock file that another user made can still be locked through a read-only descriptor.
    if (!fd && errno == EACCES)
        if (auto opened = files::open_without_following(path)) fd = std::move(*opened);
    return fd;
}

// A hold of the order across the editor's processes; taken before `vault_order`, never inside it.
class AcrossProcesses {
public:
    explicit AcrossProcesses(const CloudContext& state)
    {
        if (state.session_lock.empty()) return;
        m_lock = &shared_file_lock(state.session_lock);
        std::unique_lock lock(m_lock->mutex);
        m_lock->changed.wait(lock, [&] { return !m_lock->taking; });
        if (m_lock->holders++ > 0) return;
        m_lock->taking = true;
        lock.unlock();
        files::FileDescriptor fd = open_lock_file(state.session_lock);
        while (fd && ::flock(fd.get(), LOCK_EX) != 0) {
            // A file system without advisory locks: this process's order only.
            if (errno != EINTR) fd.reset();
        }
        lock.lock();
        m_lock->fd = std::move(fd);
        m_lock->taking = false;
        m_lock->changed.notify_all();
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

private:
    SharedFileLock* m_lock = nullptr;
};

// What the stored entry is to this process's copy of the session.
enum class Entry {
    Same, // the copy's session and refresh token
    Newer, // the copy's session with other tokens: another process refreshed it
    Missing, // deleted since this process read or wrote it: signed out elsewhere
    Other, // another session: signed in elsewhere
    Unknown, // no store, a store that refuses, an unreadable entry, or one this copy never reached
};

struct EntryLook {
    Entry entry = Entry::Unknown;
    std::optional<CloudSession> stored;
};

// Read under the order, so that it holds until the caller lets go.
EntryLook look_at_entry(const CloudContext& state, const CloudSession& copy, bool copy_stored)
{
    if (!state.credentials) return {};
    auto text = state.credentials->read(vault_service, vault_account);
    if (!text) return {};
    if (!*text) return {copy_stored ? Entry::Missing : Entry::Unknown, std::nullopt};
    auto stored = CloudSession::from_stored_text(**text);
    if (!stored) return {};
    if (stored->session_id != copy.session_id) return {Entry::Other, std::nullopt};
    if (stored->refresh_token == copy.refresh_token) return {Entry::Same, std::nullopt};
    return {Entry::Newer, std::move(*stored)};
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
        auto loaded = load_vault_session(state);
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
// only an entry that holds these very tokens. Newer tokens of it in the store are adopted instead,
// and the caller starts over with them.
RefreshOutcome wipe(const CloudContext& state, Working working)
{
    const AcrossProcesses hold(state);
    std::lock_guard order(vault_order());
    auto cloud = state.cloud.lock();
    if (cloud && (*cloud)->session_epoch != working.epoch)
        return RefreshOutcome::failed(std::string(session_expired_text));
    EntryLook look = look_at_entry(state, working.session, !cloud || (*cloud)->session_stored);
    working.session.erase_tokens();
    if (!cloud) {
        // The entry goes all the same: the cloud has refused it or its window has closed.
        if (look.entry == Entry::Same || look.entry == Entry::Unknown) (void)clear_vault_session(state);
        return RefreshOutcome::failed(cloud.error());
    }
    if (look.entry == Entry::Newer) {
        adopt(**cloud, working.epoch, std::move(*look.stored));
        return RefreshOutcome::changed();
    }
    end_copy(**cloud, working.epoch);
    if (look.entry == Entry::Same || look.entry == Entry::Unknown) (void)clear_vault_session(state);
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

RefreshOutcome refresh(const CloudContext& state, const CloudEndpoints& endpoints, Working working)
{
    // Held across the request: another process that finds the session due meanwhile waits, then
    // finds the new tokens in the store.
    const AcrossProcesses hold(state);
    {
        std::lock_guard order(vault_order());
        auto cloud = state.cloud.lock();
        if (!cloud) return RefreshOutcome::failed(cloud.error());
        if ((*cloud)->session_epoch != working.epoch) return RefreshOutcome::changed();
        EntryLook look = look_at_entry(state, working.session, (*cloud)->session_stored);
        switch (look.entry) {
        case Entry::Same:
        case Entry::Unknown:
            break;
        case Entry::Newer:
            adopt(**cloud, working.epoch, std::move(*look.stored));
            return RefreshOutcome::changed();
        case Entry::Missing:
            end_copy(**cloud, working.epoch);
            return RefreshOutcome::failed(std::string(sign_in_first_text));
        case Entry::Other:
            // The caller starts over with the session signed in elsewhere.
            end_copy(**cloud, working.epoch);
            return RefreshOutcome::changed();
        }
    }
    const JsonCall call {"POST", endpoints.api_base + "/desktop/v1/token/refresh", std::nullopt, std::nullopt,
        small_reply_limit};
    auto reply = send_secret_json_text(call, refresh_body(working.session.refresh_token));
    if (!reply) {
        if (!is_rejection(reply.error())) return RefreshOutcome::failed(std::move(reply).error());
        return wipe(state, std::move(working));
    }
    auto read = read_reply<RefreshResponse>(reply->view());
    reply->clear();
    if (!read) return RefreshOutcome::failed(std::move(read).error());
    CloudSession& session = working.session;
    session.access_token = std::move(read->access_token);
    session.refresh_token = std::move(read->refresh_token);
    session.expires_at = read->expires_at;
    session.refresh_expires_at = read->refresh_expires_at;

    std::lock_guard order(vault_order());
    {
        auto cloud = state.cloud.lock();
        if (!cloud) return RefreshOutcome::failed(cloud.error());
        // Ended or replaced while the request was out: the new tokens belong to no one.
        if ((*cloud)->session_epoch != working.epoch) return RefreshOutcome::changed();
    }
    const bool persisted = persist_vault_session(state, session);
    // An entry left with the superseded refresh token would be presented at the next start, and
    // the cloud takes a reused refresh token for theft and revokes the session.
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

} // namespace

std::optional<CloudSession> load_vault_session(const CloudContext& state)
{
    if (!state.credentials) return std::nullopt;
    auto text = state.credentials->read(vault_service, vault_account);
    if (!text || !*text) return std::nullopt;
    auto session = CloudSession::from_stored_text(**text);
    if (!session) return std::nullopt;
    return std::move(*session);
}

bool persist_vault_session(const CloudContext& state, const CloudSession& session)
{
    if (!state.credentials) return false;
    return state.credentials->write(vault_service, vault_account, session.to_stored_text()).has_value();
}

Result<void> clear_vault_session(const CloudContext& state)
{
    if (!state.credentials) return {};
    return state.credentials->remove(vault_service, vault_account);
}

Result<CloudSession> current_session(const CloudContext& state, const CloudEndpoints& endpoints)
{
    for (int round = 0; round < max_rounds; ++round) {
        Working working = TRY(working_copy(state));
        if (working.session.expires_at > state.clock->now_ms() + refresh_margin_ms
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

Result<CloudSession> install_session(const CloudContext& state, CloudSession session)
{
    const AcrossProcesses hold(state);
    std::lock_guard order(vault_order());
    session.credential_persisted = persist_vault_session(state, session);
    auto cloud = TRY(state.cloud.lock());
    cloud->session = session.deep_copy();
    cloud->session_stored = session.credential_persisted;
    ++cloud->session_epoch;
    return session;
}

Result<void> end_session(const CloudContext& state)
{
    const AcrossProcesses hold(state);
    std::lock_guard order(vault_order());
    auto cloud = state.cloud.lock();
    if (!cloud) {
        (void)clear_vault_session(state);
        return fail(cloud.error());
    }
    std::optional<CloudSession> ended = std::exchange((*cloud)->session, std::nullopt);
    const bool stored = std::exchange((*cloud)->session_stored, false);
    ++(*cloud)->session_epoch;
    if (!ended) return {};
    const Entry entry = look_at_entry(state, *ended, stored).entry;
    ended->erase_tokens();
    if (entry == Entry::Same || entry == Entry::Newer || entry == Entry::Unknown)
        (void)clear_vault_session(state);
    return {};
}

Result<SignOutTaken> take_session_for_sign_out(
    const CloudContext& state, const std::function<void(CloudRuntimeState&)>& also)
{
    const AcrossProcesses hold(state);
    std::lock_guard order(vault_order());
    SignOutTaken taken;
    bool stored = true;
    {
        auto cloud = TRY(state.cloud.lock());
        also(*cloud);
        taken.session = std::exchange(cloud->session, std::nullopt);
        stored = std::exchange(cloud->session_stored, false) || !taken.session;
        ++cloud->session_epoch;
        if (!taken.session) taken.session = load_vault_session(state);
    }
    if (!taken.session) return taken;
    // Another window may have signed in as someone else since: that entry is not this one's to delete.
    const Entry entry = look_at_entry(state, *taken.session, stored).entry;
    if (entry == Entry::Missing || entry == Entry::Other) return taken;
    auto removed = clear_vault_session(state);
    if (!removed && state.credentials->unlock(vault_service, vault_account))
        removed = clear_vault_session(state);
    if (!removed) taken.entry_kept = std::move(removed).error();
    return taken;
}

} // namespace cloud
