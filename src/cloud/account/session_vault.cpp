#include "cloud/account/session_vault.h"

#include "cloud/account/request.h"

#include <algorithm>
#include <array>
#include <future>
#include <mutex>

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
// write or delete of the entry. Taken before the cloud lock, never while holding it.
std::mutex& vault_order()
{
    static std::mutex order;
    return order;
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
        ++cloud->session_epoch;
    }
    return Working {cloud->session->deep_copy(), cloud->session_epoch};
}

// Empties the slot and deletes the entry, but only while `epoch` is still current: a newer
// session is left alone.
Result<CloudSession> wipe(const CloudContext& state, Working working)
{
    working.session.erase_tokens();
    std::lock_guard order(vault_order());
    {
        auto cloud = state.cloud.lock();
        if (cloud && (*cloud)->session_epoch != working.epoch) return fail(std::string(session_expired_text));
        if (cloud) {
            if ((*cloud)->session) (*cloud)->session->erase_tokens();
            (*cloud)->session.reset();
            ++(*cloud)->session_epoch;
        }
        if (!cloud) {
            // The entry goes all the same: the cloud has refused it or its window has closed.
            clear_vault_session(state);
            return fail(cloud.error());
        }
    }
    clear_vault_session(state);
    return fail(std::string(session_expired_text));
}

bool is_rejection(std::string_view error)
{
    return std::find(rejection_texts.begin(), rejection_texts.end(), error) != rejection_texts.end();
}

RefreshOutcome refresh(const CloudContext& state, const CloudEndpoints& endpoints, Working working)
{
    JsonCall call {"POST", endpoints.api_base + "/desktop/v1/token/refresh",
        json::Value(json::Object {{"refreshToken", std::string(working.session.refresh_token.view())}}),
        std::nullopt, small_reply_limit};
    auto reply = send_json<RefreshResponse>(call);
    if (!reply) {
        if (!is_rejection(reply.error())) return RefreshOutcome::failed(std::move(reply).error());
        return RefreshOutcome::failed(wipe(state, std::move(working)).error());
    }
    CloudSession& session = working.session;
    session.access_token = std::move(reply->access_token);
    session.refresh_token = std::move(reply->refresh_token);
    session.expires_at = reply->expires_at;
    session.refresh_expires_at = reply->refresh_expires_at;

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
    if (!persisted) clear_vault_session(state);
    session.credential_persisted = persisted;
    auto cloud = state.cloud.lock();
    if (!cloud) return RefreshOutcome::failed(cloud.error());
    (*cloud)->session = session.deep_copy();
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

void clear_vault_session(const CloudContext& state)
{
    if (state.credentials) (void)state.credentials->remove(vault_service, vault_account);
}

Result<CloudSession> current_session(const CloudContext& state, const CloudEndpoints& endpoints)
{
    for (int round = 0; round < max_rounds; ++round) {
        Working working = TRY(working_copy(state));
        if (working.session.refresh_expires_at <= state.clock->now_ms())
            return wipe(state, std::move(working));
        if (working.session.expires_at > state.clock->now_ms() + refresh_margin_ms)
            return std::move(working.session);
        RefreshOutcome outcome = shared_refresh(state, endpoints, std::move(working));
        if (outcome.start_over) continue;
        if (!outcome.session) return fail(std::move(outcome.error));
        return outcome.session->deep_copy();
    }
    return fail("Cloud state is unavailable.");
}

Result<CloudSession> install_session(const CloudContext& state, CloudSession session)
{
    std::lock_guard order(vault_order());
    session.credential_persisted = persist_vault_session(state, session);
    auto cloud = TRY(state.cloud.lock());
    cloud->session = session.deep_copy();
    ++cloud->session_epoch;
    return session;
}

Result<void> end_session(const CloudContext& state)
{
    std::lock_guard order(vault_order());
    auto cloud = state.cloud.lock();
    if (cloud) {
        (*cloud)->session.reset();
        ++(*cloud)->session_epoch;
    }
    clear_vault_session(state);
    if (!cloud) return fail(cloud.error());
    return {};
}

Result<std::optional<CloudSession>> take_session_for_sign_out(
    const CloudContext& state, const std::function<void(CloudRuntimeState&)>& also)
{
    std::lock_guard order(vault_order());
    std::optional<CloudSession> taken;
    {
        auto cloud = TRY(state.cloud.lock());
        also(*cloud);
        taken = std::exchange(cloud->session, std::nullopt);
        ++cloud->session_epoch;
        if (!taken) taken = load_vault_session(state);
    }
    clear_vault_session(state);
    return taken;
}

} // namespace cloud
