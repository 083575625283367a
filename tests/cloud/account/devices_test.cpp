// Devices, device revocation and sign-out through the real dispatcher, against the fake cloud.

#include "cloud/account/devices.h"
#include "cloud/account/transfer_registry.h"
#include "support/cloud_world.h"

#include <future>
#include <gtest/gtest.h>

using test_support::cloud_session;
using test_support::CloudWorld;
using test_support::FakeCloud;
using namespace test_support::cloud_times;

namespace {

// This device's own session id: long enough to be revoked by id.
constexpr std::string_view own_id = "own-device-session-0001";

// The access token can be chosen so that a test can tell from the Authorization header which
// session a request used.
cloud::CloudSession own_session(std::string_view access = "access-1")
{
    auto session = cloud_session(far, far, access);
    session.session_id = std::string(own_id);
    return session;
}

// A store whose deletes fail while it is locked, as a locked keyring's do; asked to unlock, it
// unlocks only when told it may.
class LockedDeleteStore final : public credentials::CredentialStore {
public:
    LockedDeleteStore(credentials::CredentialStore& inner, bool unlocks)
        : m_inner(inner)
        , m_unlocks(unlocks)
    {
    }
    Result<std::optional<credentials::Secret>> read(
        std::string_view service, std::string_view account) override
    {
        // Reading works while the store is locked, so a sign-out still finds the session and fails
        // only when it comes to delete it.
        return m_inner.read(service, account);
    }
    Result<void> write(
        std::string_view service, std::string_view account, const credentials::Secret& secret) override
    {
        return m_inner.write(service, account, secret);
    }
    Result<void> remove(std::string_view service, std::string_view account) override
    {
        if (m_locked) return fail("Could not delete the credential: the keyring that holds it is locked");
        return m_inner.remove(service, account);
    }
    bool unlock(std::string_view, std::string_view) override
    {
        ++unlock_requests;
        // When unlocking is allowed, a repeated delete goes through to the wrapped store;
        // otherwise each further delete fails as the first did.
        m_locked = !m_unlocks;
        return m_unlocks;
    }
    // Counted so that a test can require exactly one request to unlock.
    int unlock_requests = 0;

private:
    // Held by reference, so the wrapped store has to outlive this object.
    credentials::CredentialStore& m_inner;
    bool m_unlocks;
    bool m_locked = true;
};

// Joins the requested paths in the order they arrived, with a space after each. One comparison
// then checks which requests were sent, how many and in what order; a single request gives its
// path and one space.
std::string paths(CloudWorld& world)
{
    std::string out;
    for (const auto& seen : world.cloud.seen())
        out += seen.path + " ";
    return out;
}

} // namespace

TEST(CloudListDevices, RepliesTheDevicesInTheCloudsOrderWithTheirFiveKeys)
{
    CloudWorld world;
    world.store(own_session());
    // The unknown keys "os" and "next" have to be ignored, and the second device lists its keys in
    // another order, which must not affect the reply. The negative lastUsedAt is kept as it is.
    world.cloud.answer_on(FakeCloud::devices_path,
        FakeCloud::Answer {200,
            R"({"devices":[{"sessionId":"b","deviceName":"Laptop","createdAt":2,"lastUsedAt":-3,"current":false,"os":"x"},)"
            R"({"current":true,"lastUsedAt":5,"createdAt":4,"deviceName":"Studio","sessionId":"a"}],"next":null})"});
    // The devices stay in the order b, a: they are not sorted by id or age, and the current device
    // is not moved to the front.
    EXPECT_EQ(json::to_compact(world.harness.call("cloud_list_devices", {}).value()),
        R"([{"sessionId":"b","deviceName":"Laptop","createdAt":2,"lastUsedAt":-3,"current":false},)"
        R"({"sessionId":"a","deviceName":"Studio","createdAt":4,"lastUsedAt":5,"current":true}])");
    ASSERT_EQ(world.cloud.seen().size(), 1u);
    EXPECT_EQ(world.cloud.seen()[0].authorization, "Bearer access-1");
}

TEST(CloudListDevices, RepliesThatAreNotADeviceListAreInvalidResponses)
{
    // The second text is the expected compact reply, or "invalid" for an error. The number 1e3 is
    // a whole 1000 in value, yet it is refused like 1.5 because it is not written as an integer.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"devices":[]})", "[]"},
        {R"({})", "invalid"},
        {R"({"devices":[{"sessionId":"a","deviceName":"D","createdAt":1.5,"lastUsedAt":1,"current":true}]})",
            "invalid"},
        {R"({"devices":[{"sessionId":"a","deviceName":"D","createdAt":1,"lastUsedAt":1}]})", "invalid"},
        {R"({"devices":[{"sessionId":"a","sessionId":"b","deviceName":"D","createdAt":1,"lastUsedAt":1,"current":true}]})",
            "invalid"},
        {R"({"devices":[{"sessionId":"a","deviceName":"D","createdAt":1e3,"lastUsedAt":1,"current":true}]})",
            "invalid"},
    };
    for (const auto& [body, expected] : cases) {
        CloudWorld world;
        world.store(own_session());
        world.cloud.answer_on(FakeCloud::devices_path, FakeCloud::Answer {200, body});
        auto reply = world.harness.call("cloud_list_devices", {});
        if (expected == "invalid") {
            ASSERT_FALSE(reply) << body;
            // Only the beginning is checked, which leaves the wording of the reason after it free.
            EXPECT_TRUE(reply.error().starts_with("Cloud returned an invalid response: ")) << reply.error();
        } else {
            ASSERT_TRUE(reply) << reply.error();
            EXPECT_EQ(json::to_compact(*reply), expected);
        }
    }
}

TEST(CloudListDevices, WithoutASessionAsksToSignIn)
{
    CloudWorld world;
    EXPECT_EQ(world.harness.error("cloud_list_devices", {}), "Sign in to Kestrovan Cloud first.");
    // The missing session is noticed before a request is made.
    EXPECT_EQ(world.cloud.seen().size(), 0u);
}

TEST(CloudRevokeDevice, SessionIdsOf16To512BytesAreSentAndOthersRefused)
{
    // Both limits are tried from each side: 15 and 16, 512 and 513. The rows outside ASCII show
    // that bytes are counted: by characters, the row of 8 and the row of 6 would both be refused.
    const std::vector<std::pair<std::string, bool>> cases = {
        {std::string(15, 'x'), false}, {std::string(16, 'x'), true}, {std::string(512, 'x'), true},
        {std::string(513, 'x'), false},
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", true}, // 8 characters, 16 bytes
        {"\u20ac\u20ac\u20ac\u20ac\u20ac", false}, // 5 characters, 15 bytes
        {"\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac", true}, // 6 characters, 18 bytes
    };
    for (const auto& [id, sent] : cases) {
        CloudWorld world;
        world.store(own_session());
        auto reply = world.harness.call("cloud_revoke_device", {{"sessionId", id}});
        if (!sent) {
            // The error is read only when there is one, as asking a successful result for its
            // error is not valid.
            EXPECT_EQ(reply ? "(succeeded)" : reply.error(), "Desktop device session id is invalid.")
                << id.size();
            // The length is checked on this side, so a refused id never reaches the cloud.
            EXPECT_EQ(world.cloud.seen().size(), 0u);
            continue;
        }
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_TRUE(reply->is_null());
        ASSERT_EQ(world.cloud.count(FakeCloud::revoke_device_path), 1u);
        const auto seen = world.cloud.seen();
        EXPECT_EQ(seen.back().body, json::to_compact(json::Value(json::Object {{"sessionId", id}})));
        EXPECT_EQ(seen.back().authorization, "Bearer access-1");
        // Another device's session: this one stays signed in.
        EXPECT_EQ(world.slot_access(), "access-1");
        EXPECT_TRUE(world.stored_text());
    }
}

TEST(CloudRevokeDevice, RevokingThisDevicesOwnSessionSignsItOutHere)
{
    CloudWorld world;
    world.store(own_session());
    // The id equals that of the stored session, which is what turns this revocation into a local
    // sign-out.
    auto reply = world.harness.call("cloud_revoke_device", {{"sessionId", std::string(own_id)}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(world.slot_access(), std::nullopt);
    EXPECT_EQ(world.stored_text(), std::nullopt);
    // A further command finds no session either, so nothing brings the revoked one back.
    EXPECT_EQ(world.harness.error("cloud_list_devices", {}), "Sign in to Kestrovan Cloud first.");
}

TEST(CloudRevokeDevice, AFailedRevocationOfTheOwnSessionKeepsItEverywhere)
{
    // An empty 200 reply does not confirm the revocation, so it counts as a failure just as the
    // 404 does.
    const std::vector<std::pair<FakeCloud::Answer, std::string>> cases = {
        {{200, ""}, "Cloud returned an invalid response: "},
        {{404, R"({"message":"No such device session."})"}, "No such device session."},
    };
    for (const auto& [answer, error] : cases) {
        CloudWorld world;
        world.store(own_session());
        world.cloud.answer_on(FakeCloud::revoke_device_path, answer);
        const std::string text
            = world.harness.error("cloud_revoke_device", {{"sessionId", std::string(own_id)}});
        EXPECT_TRUE(text.starts_with(error)) << text;
        // The local session may go only once the cloud has confirmed. Dropped earlier, it would
        // leave a live session that this device can no longer revoke.
        EXPECT_EQ(world.slot_access(), "access-1");
        EXPECT_TRUE(world.stored_text());
    }
}

TEST(CloudSignOut, AStoredSessionIsDeletedBeforeItsTokenIsRevokedWithTheCloud)
{
    CloudWorld world;
    // Nothing loads the session before the sign-out, so this token can only reach the cloud if it
    // is read from the store.
    world.store(own_session("stored-access"));
    std::promise<bool> stored_at_revoke;
    world.cloud.answer_on(FakeCloud::revoke_session_path, [&](const httplib::Request&) {
        // The store is looked at while the revoke request is being answered, the one moment that
        // shows the order of the two steps. The promise carries the finding out of the handler.
        stored_at_revoke.set_value(world.stored_text().has_value());
        return FakeCloud::Answer {500, "{}"};
    });
    // Signed out here all the same, and the reply says what the cloud did not do.
    EXPECT_EQ(world.harness.error("cloud_sign_out", {}),
        cloud::sign_out_not_revoked_text("Cloud request failed with 500 Internal Server Error."));
    // The entry was already gone when the request arrived, so a revoke that fails, as this one
    // does with a 500, cannot leave a stored session behind.
    EXPECT_FALSE(stored_at_revoke.get_future().get());
    const auto seen = world.cloud.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, FakeCloud::revoke_session_path);
    EXPECT_EQ(seen[0].body, "{}");
    EXPECT_EQ(seen[0].authorization, "Bearer stored-access");
    EXPECT_EQ(world.stored_text(), std::nullopt);
    EXPECT_EQ(world.slot_access(), std::nullopt);
}

TEST(CloudSignOut, TwiceInARowTheSecondSendsNothing)
{
    CloudWorld world;
    world.store(own_session());
    // Loads the session into memory first, so the sign-out has two copies to clear. One left over
    // would let the second call send another revoke.
    ASSERT_TRUE(world.current());
    EXPECT_TRUE(world.harness.call("cloud_sign_out", {}));
    EXPECT_TRUE(world.harness.call("cloud_sign_out", {}));
    EXPECT_EQ(paths(world), std::string(FakeCloud::revoke_session_path) + " ");
}

TEST(CloudSignOut, WithNoSessionAnywhereSendsNothingAndRepliesNull)
{
    CloudWorld world;
    auto reply = world.harness.call("cloud_sign_out", {});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->is_null());
    EXPECT_EQ(world.cloud.seen().size(), 0u);
}

TEST(CloudSignOut, WhileTheCloudIsDownTheLocalSessionIsStillGoneAndTheReplySaysSo)
{
    CloudWorld world("http://127.0.0.1:" + std::to_string(closed_port()));
    world.store(own_session());
    // This succeeds although nothing answers at the address: the access token is not due for a
    // refresh, so no request is needed.
    ASSERT_TRUE(world.current());
    const std::string error = world.harness.error("cloud_sign_out", {});
    // The system's reason follows the colon and varies, so the expected text stops there.
    EXPECT_TRUE(error.starts_with(cloud::sign_out_not_revoked_text("Could not reach Kestrovan Cloud: ")))
        << error;
    EXPECT_EQ(world.slot_access(), std::nullopt);
    EXPECT_EQ(world.stored_text(), std::nullopt);
}

TEST(CloudSignOut, CancelsATransferPastItsCancellablePointAndStopsTheHeadSubscription)
{
    CloudWorld world;
    world.store(own_session());
    constexpr std::string_view operation = "2f1c9a4e-8b7d-4c3a-9e21-5d6f7a8b9c0d";
    auto transfer = cloud::begin_cloud_operation(world.state().cloud_context, operation);
    ASSERT_TRUE(transfer) << transfer.error();
    // With this flag off the transfer is past the point where it may be cancelled. The sign-out
    // has to set its cancel flag all the same.
    transfer->cancellable->store(false);
    cloud::ActiveCloudHeadSubscription subscription {"sub-1"};
    // Taken before the subscription is moved into the state, because the sign-out removes it there
    // and the flag must still be readable afterwards.
    const auto stop = subscription.stop;
    // The lock lasts for this one statement. The sign-out needs the same state and could not go on
    // while the test held it.
    world.state().cloud.lock().value()->head_subscription = std::move(subscription);

    ASSERT_TRUE(world.harness.call("cloud_sign_out", {}));
    EXPECT_TRUE(transfer->cancel->load());
    EXPECT_TRUE(stop->load());
    // Locked only after the sign-out has returned, and then held for the remaining checks.
    auto cloud = world.state().cloud.lock().value();
    EXPECT_FALSE(cloud->head_subscription);
    // The transfer stays registered and ends at its own next check.
    ASSERT_TRUE(cloud->active_operation);
    EXPECT_EQ(cloud->active_operation->operation_id, operation);
}

TEST(CloudSignOut, ASignOutDuringAHeldRefreshLeavesNoSessionInMemoryOrInTheStore)
{
    CloudWorld world;
    // Due for a refresh: 10 seconds left.
    auto due = own_session();
    due.expires_at = now + 10'000;
    world.store(due);
    world.cloud.hold_refresh();
    // Runs on a thread of its own because the refresh it starts does not return until the fake
    // cloud is released.
    auto account = std::async(std::launch::async, [&] { return world.current(); });
    // The refresh request must have arrived before the sign-out begins; otherwise the two would
    // not overlap and the test would show nothing.
    ASSERT_TRUE(world.cloud.wait_for(FakeCloud::refresh_path, 1));
    // This has to return while the refresh answer is still held back, so the sign-out must not
    // wait for the refresh to end.
    ASSERT_TRUE(cloud::cloud_sign_out(world.state().cloud_context, world.endpoints()));
    world.cloud.release();
    auto after = account.get();
    // The refresh answer arrives after the sign-out. It must be thrown away, not stored as a new
    // session.
    EXPECT_FALSE(after);
    EXPECT_EQ(world.slot_access(), std::nullopt);
    EXPECT_EQ(world.stored_text(), std::nullopt);
    EXPECT_EQ(world.cloud.count(FakeCloud::revoke_session_path), 1u);
}

TEST(CloudSignOut, AStoreThatKeepsTheEntryIsAskedToUnlockAndElseTheSignOutSaysSo)
{
    for (const bool unlocks : {true, false}) {
        SCOPED_TRACE(unlocks ? "unlocked when asked" : "stays locked");
        CloudWorld world;
        world.store(own_session());
        // Loads the session through the unlocked store, so there is a copy in memory to clear
        // whatever happens to the deletion.
        ASSERT_TRUE(world.current());
        auto store = std::make_shared<LockedDeleteStore>(world.harness.credential_store(), unlocks);
        world.state().credentials = store;
        auto reply = world.harness.call("cloud_sign_out", {});
        // The first delete fails and leads to one request to unlock. After a yes the delete is
        // repeated and succeeds; after a no its error is reported and the user is not asked again.
        EXPECT_EQ(store->unlock_requests, 1);
        if (unlocks) {
            ASSERT_TRUE(reply) << reply.error();
            EXPECT_EQ(world.stored_text(), std::nullopt);
        } else {
            ASSERT_FALSE(reply);
            // The failed delete is what the reply reports, with the store's reason inside, because
            // the entry left behind could be loaded again.
            EXPECT_EQ(reply.error(),
                cloud::sign_out_kept_entry_text(
                    "Could not delete the credential: the keyring that holds it is locked"));
            EXPECT_NE(reply.error().find("keyring"), std::string::npos);
            EXPECT_TRUE(world.stored_text());
        }
        // Signed out in memory and revoked with the cloud either way.
        EXPECT_EQ(world.slot_access(), std::nullopt);
        EXPECT_EQ(paths(world), std::string(FakeCloud::revoke_session_path) + " ");
    }
}

// A window idle past its access token's life: the revoke goes out with a token the cloud takes.
TEST(CloudSignOut, AnExpiredAccessTokenIsRefreshedBeforeTheRevokeAndARefusedRevokeIsReported)
{
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "revoke refused" : "revoke accepted");
        CloudWorld world;
        auto expired = own_session();
        // The token ran out one second ago, so sending it with the revoke would get a 401.
        expired.expires_at = now - 1'000;
        world.store(expired);
        world.cloud.answer_on(FakeCloud::revoke_session_path, [refused](const httplib::Request& req) {
            // Only the token from the refresh is accepted. A revoke sent with the old one would
            // fail in the accepted case too, so skipping the refresh cannot go unnoticed.
            if (refused || req.get_header_value("Authorization") != "Bearer access-2")
                return FakeCloud::Answer {401, R"({"message":"Access token is invalid or expired."})"};
            return FakeCloud::Answer {200, "{}"};
        });
        auto reply = world.harness.call("cloud_sign_out", {});
        // The refresh comes first and each request is sent once. The refused case has the same two
        // paths, so a 401 on the revoke does not start another refresh.
        EXPECT_EQ(paths(world),
            std::string(FakeCloud::refresh_path) + " " + std::string(FakeCloud::revoke_session_path) + " ");
        if (refused) {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error(), cloud::sign_out_not_revoked_text("Access token is invalid or expired."));
        } else {
            ASSERT_TRUE(reply) << reply.error();
            EXPECT_EQ(world.cloud.seen().back().authorization, "Bearer access-2");
        }
        // The local session is gone in both cases, and so is the refreshed one: the new tokens
        // must not stay in memory or in the store.
        EXPECT_EQ(world.slot_access(), std::nullopt);
        EXPECT_EQ(world.stored_text(), std::nullopt);
    }
}
