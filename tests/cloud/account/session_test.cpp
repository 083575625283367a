/*
 * Checks how a Cloud session is loaded, refreshed, replaced and ended, with a fake cloud answering
 * the requests. The tests seed a CloudWorld, mostly through store() or store_text(), and then call
 * current(), which loads the session, refreshes it when it is due, or reports why there is none.
 * Results are compared in up to four places that must agree: the returned session or error, the
 * copy in the in-memory slot, the text in the credential store, and the requests the cloud saw.
 * The tests about overlapping calls hold the refresh answer at the cloud, act meanwhile, and then
 * release it, so their order does not depend on timing.
 */
#include "support/cloud_world.h"

#include <future>
#include <gtest/gtest.h>
#include <stdexcept>

using test_support::cloud_session;
using test_support::CloudWorld;
using test_support::FakeCloud;
using namespace test_support::cloud_times;

namespace {

// Leaves the lock poisoned by letting an exception unwind through a scope that owns the guard.
// Later users of the state then get "Cloud state is unavailable." instead of the session.
void poison(Guarded<cloud::CloudRuntimeState>& cloud)
{
    try {
        // The guard has to be a named local: a temporary would release the lock at the end of its
        // own statement, before the throw, and nothing would be poisoned.
        auto guard = cloud.lock().value();
        throw std::runtime_error("a holder gave up half-way");
    } catch (const std::runtime_error&) {
    }
}

// A credential store that takes no writes (a locked keyring, say) but still reads and deletes.
class WriteRefusingStore final : public credentials::CredentialStore {
public:
    // The inner store is held by reference and not owned, so it must outlive this wrapper.
    explicit WriteRefusingStore(credentials::CredentialStore& inner)
        : m_inner(inner)
    {
    }
    Result<std::optional<credentials::Secret>> read(
        std::string_view service, std::string_view account) override
    {
        return m_inner.read(service, account);
    }
    Result<void> write(std::string_view, std::string_view, const credentials::Secret&) override
    {
        // The inner store is not touched, so whatever it held before a refused write is still
        // there until remove() is called.
        return fail("Could not store the secret: the keyring is locked");
    }
    Result<void> remove(std::string_view service, std::string_view account) override
    {
        // Deletes reach the inner store. A refresh that could not write its new tokens can
        // therefore still take the superseded ones out.
        return m_inner.remove(service, account);
    }

private:
    credentials::CredentialStore& m_inner;
};

} // namespace

// Pins the limits on both sides. An access token counts as usable while its expiry is more than
// 30'000 ahead of the clock, and a refresh window counts as closed as soon as its end equals the
// clock.
TEST(CloudSession, TheStateOfASessionDecidesBetweenCopyRefreshAndWipe)
{
    // Copy hands out the held session without a request, Refresh swaps both tokens through one
    // request, and Wipe clears slot and store without asking the cloud.
    enum class Outcome { Copy, Refresh, Wipe };
    struct Case {
        const char* name;
        int64_t expires_at;
        int64_t refresh_expires_at;
        Outcome outcome;
    };
    // With 30'001 left the token is still handed out, with 30'000 it is refreshed. The fourth case
    // has an access token that is good until far, yet its refresh window ends at now, so it is
    // wiped: the refresh window is decisive even when the access token would do.
    const Case cases[] = {
        {"usable", now + 30'001, far, Outcome::Copy},
        {"due at the margin", now + 30'000, far, Outcome::Refresh},
        {"already expired access token", now - 5'000, far, Outcome::Refresh},
        {"refresh window closes now", far, now, Outcome::Wipe},
        {"refresh window closed", now - 10, now - 1, Outcome::Wipe},
    };
    for (const auto& c : cases) {
        // A new world for each case, so that request counts start at zero and no session is
        // carried over from the case before.
        CloudWorld world;
        world.store(cloud_session(c.expires_at, c.refresh_expires_at));
        auto session = world.current();
        switch (c.outcome) {
        case Outcome::Copy:
            // ASSERT leaves the whole test on failure, which keeps the lines below from reading a
            // session that is not there.
            ASSERT_TRUE(session) << c.name << ": " << session.error();
            EXPECT_EQ(session->access_token.view(), "access-1") << c.name;
            EXPECT_EQ(world.cloud.seen().size(), 0u) << c.name;
            EXPECT_EQ(world.slot_access(), "access-1") << c.name;
            break;
        case Outcome::Refresh:
            ASSERT_TRUE(session) << c.name << ": " << session.error();
            EXPECT_EQ(session->access_token.view(), "access-2") << c.name;
            EXPECT_EQ(session->refresh_token.view(), "refresh-2") << c.name;
            EXPECT_EQ(session->expires_at, 9'000'000'000'000) << c.name;
            EXPECT_EQ(world.cloud.count(FakeCloud::refresh_path), 1u) << c.name;
            EXPECT_EQ(world.cloud.seen()[0].body, R"({"refreshToken":"refresh-1"})") << c.name;
            // The refresh token in the body is the sole proof sent; the old access token does not
            // go along as a header.
            EXPECT_EQ(world.cloud.seen()[0].authorization, "") << c.name;
            EXPECT_EQ(world.slot_access(), "access-2") << c.name;
            break;
        case Outcome::Wipe:
            ASSERT_FALSE(session) << c.name;
            EXPECT_EQ(session.error(), "Your Cloud session expired. Sign in again.") << c.name;
            EXPECT_EQ(world.cloud.seen().size(), 0u) << c.name;
            EXPECT_EQ(world.slot_access(), std::nullopt) << c.name;
            // The store must be emptied along with the slot, or the next load would bring the dead
            // session back.
            EXPECT_EQ(world.stored_text(), std::nullopt) << c.name;
            break;
        }
    }
}

// The session is given up on the cloud's known rejection texts, not on the status alone. Anything
// else may be a passing fault, and wiping then would sign the user out for nothing.
TEST(CloudSession, ARejectedRefreshWipesAndEveryOtherFailureKeepsTheSession)
{
    struct Case {
        int status;
        std::string body;
        std::string error; // the whole text, or its start for an invalid response
        bool wiped;
    };
    // The first three cases carry a rejection text and wipe, even with status 400. A bare 401
    // keeps the session, and so do a lower-case first letter and a trailing space: the text has to
    // match exactly. A 200 whose body cannot be read as new tokens keeps it too.
    const std::vector<Case> cases = {
        {401, R"({"message":"Refresh token is invalid or expired."})",
            "Your Cloud session expired. Sign in again.", true},
        {403, R"({"error":"Refresh token reuse revoked this Desktop session. Sign in again."})",
            "Your Cloud session expired. Sign in again.", true},
        {400, R"({"message":"Your Cloud session expired. Sign in again."})",
            "Your Cloud session expired. Sign in again.", true},
        {401, "", "Cloud request failed with 401 Unauthorized.", false},
        {401, R"({"message":"refresh token is invalid or expired."})", "refresh token is invalid or expired.",
            false},
        {401, R"({"message":"Refresh token is invalid or expired. "})",
            "Refresh token is invalid or expired. ", false},
        {500, "<html></html>", "Cloud request failed with 500 Internal Server Error.", false},
        {200, R"({"accessToken":"a","refreshToken":"r","expiresAt":1})",
            "Cloud returned an invalid response: missing field `refreshExpiresAt`", false},
        {200, R"("text")",
            "Cloud returned an invalid response: invalid type: string \"text\", expected struct "
            "RefreshResponse",
            false},
    };
    for (const auto& c : cases) {
        CloudWorld world;
        world.cloud.refresh_with({c.status, c.body});
        // An access expiry equal to now lies inside the margin, so each case does send its
        // refresh.
        world.store(cloud_session(now, far));
        // The whole text is kept for comparison, so that a rewrite of any single field would show
        // as well.
        const auto before = world.stored_text();
        auto session = world.current();
        ASSERT_FALSE(session) << c.body;
        EXPECT_TRUE(session.error().starts_with(c.error)) << c.body << " gave " << session.error();
        if (c.status != 200) {
            EXPECT_EQ(session.error(), c.error);
        }
        if (c.wiped) {
            EXPECT_EQ(world.slot_access(), std::nullopt) << c.body;
            EXPECT_EQ(world.stored_text(), std::nullopt) << c.body;
        } else {
            EXPECT_EQ(world.slot_access(), "access-1") << c.body;
            EXPECT_EQ(world.stored_text(), before) << c.body;
        }
    }
}

TEST(CloudSession, AnUnreachableRefreshIsPassedOnAndChangesNothing)
{
    // The base address is a closed loopback port, so the refresh ends in a connection error and
    // not in an HTTP status.
    CloudWorld world("http://127.0.0.1:" + std::to_string(closed_port()));
    world.store(cloud_session(now, far));
    const auto before = world.stored_text();
    auto session = world.current();
    ASSERT_FALSE(session);
    EXPECT_TRUE(session.error().starts_with("Could not reach Kestrovan Cloud: ")) << session.error();
    EXPECT_EQ(world.slot_access(), "access-1");
    EXPECT_EQ(world.stored_text(), before);
}

TEST(CloudSession, WithoutAReadableStoredSessionTheUserIsAskedToSignIn)
{
    CloudWorld world;
    EXPECT_EQ(world.current().error(), "Sign in to Kestrovan Cloud first.");

    // Lacking one of the nine keys: unreadable, and left where it is.
    const std::string partial = R"({"sessionId":"s","accessToken":"a","refreshToken":"r","expiresAt":1,)"
                                R"("refreshExpiresAt":2,"scopes":[],"user":{"id":"u"},"deviceName":"d"})";
    // The text lacks credentialPersisted. It must not be deleted or rewritten just because it
    // could not be read as a session.
    world.store_text(partial);
    EXPECT_EQ(world.current().error(), "Sign in to Kestrovan Cloud first.");
    EXPECT_EQ(world.stored_text(), partial);

    world.store_text("{\"sessionId\":\"s\",\"sessionId\":\"t\"}");
    EXPECT_EQ(world.current().error(), "Sign in to Kestrovan Cloud first.");

    world.store(cloud_session(far, far));
    world.harness.credential_store().fail_with("the keyring is gone");
    // A failed read is not the same as an empty store: there may be a session, so the user is told
    // the reason and not asked to sign in.
    EXPECT_EQ(world.current().error(), cloud::session_unknown_text("the keyring is gone"));
    world.harness.credential_store().fail_with(std::nullopt);
    // The failure is not remembered. Once the store reads again, the same session loads without a
    // restart.
    EXPECT_TRUE(world.current());
}

// The session is due, so a call that got past the lock would have sent a refresh. No request and
// an untouched store show that the poisoned lock stops the call first.
TEST(CloudSession, APoisonedCloudLockIsReportedAndNothingElseHappens)
{
    CloudWorld world;
    world.store(cloud_session(now, far));
    poison(world.state().cloud);
    EXPECT_EQ(world.current().error(), "Cloud state is unavailable.");
    EXPECT_EQ(world.cloud.seen().size(), 0u);
    EXPECT_TRUE(world.stored_text());
}

TEST(CloudSession, AStoredTextWithExtraKeysAndAnAbsentNameLoadsAndIsWrittenBackWithNull)
{
    CloudWorld world;
    // The expiry is now, so loading is followed at once by a refresh, and that refresh is what
    // writes the text back.
    world.store_text(R"({"future":1,"sessionId":"s-9","accessToken":"a","refreshToken":"r","expiresAt":)"
        + std::to_string(now) + R"(,"refreshExpiresAt":)" + std::to_string(far)
        + R"(,"scopes":["x"],"user":{"id":"u","email":null,"more":[]},"deviceName":"Box","credentialPersisted":true})");
    auto session = world.current();
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->user.name, std::nullopt);
    // Unknown keys ("future", "more") are dropped, the absent name and image become null, and only
    // tokens and expiries come from the refresh answer. Session id, scopes, user and device name
    // are carried over.
    EXPECT_EQ(*world.stored_text(),
        R"({"sessionId":"s-9","accessToken":"access-2","refreshToken":"refresh-2","expiresAt":9000000000000,)"
        R"("refreshExpiresAt":9100000000000,"scopes":["x"],"user":{"id":"u","name":null,"email":null,"image":null},)"
        R"("deviceName":"Box","credentialPersisted":true})");
}

TEST(CloudSession, TheStoredFlagIsTheOneHeldBeforeEachWrite)
{
    CloudWorld world;
    // New tokens that are due again at once, so every call refreshes.
    world.cloud.refresh_with({200,
        R"({"accessToken":"access-2","refreshToken":"refresh-2","expiresAt":)" + std::to_string(now + 10'000)
            + R"(,"refreshExpiresAt":)" + std::to_string(far) + "}"});
    // The returned session says true because the write worked, while the text was made before that
    // was known and so says false.
    auto signed_in
        = cloud::install_session(world.state().cloud_context, world.endpoints(), cloud_session(now, far));
    ASSERT_TRUE(signed_in);
    EXPECT_TRUE(signed_in->credential_persisted);
    EXPECT_EQ(*world.stored_text(),
        R"({"sessionId":"session-1","accessToken":"access-1","refreshToken":"refresh-1","expiresAt":)"
            + std::to_string(now) + R"(,"refreshExpiresAt":)" + std::to_string(far)
            + R"(,"scopes":["sync:read","sync:write"],"user":{"id":"user-1","name":"Ada","email":"ada@example.com",)"
              R"("image":null},"deviceName":"Studio Linux","credentialPersisted":false})");

    // Drops the copy in memory, whose flag is true, so the next call starts from the stored false.
    world.restart();
    auto first = world.current();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->expires_at, now + 10'000);
    EXPECT_TRUE(first->credential_persisted);
    // The refresh loaded false and wrote false, and after the write the slot holds true.
    EXPECT_TRUE(world.state().cloud.lock().value()->session->credential_persisted);
    EXPECT_NE(world.stored_text()->find("\"accessToken\":\"access-2\""), std::string::npos);
    EXPECT_TRUE(world.stored_text()->ends_with("\"credentialPersisted\":false}"));

    auto second = world.current();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(world.cloud.count(FakeCloud::refresh_path), 2u);
    // The second refresh started from the slot's true, so true is now what gets written.
    EXPECT_TRUE(world.stored_text()->ends_with("\"credentialPersisted\":true}"));
}

TEST(CloudSession, ARefreshWhoseStoreWriteFailsLeavesNoSupersededTokenInTheStore)
{
    CloudWorld world;
    world.store(cloud_session(now, far));
    // Put in place after store(), so the inner store already holds the old session when writes
    // begin to fail.
    world.state().credentials = std::make_shared<WriteRefusingStore>(world.harness.credential_store());
    auto session = world.current();
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->access_token.view(), "access-2");
    EXPECT_FALSE(session->credential_persisted);
    EXPECT_EQ(world.slot_access(), "access-2");
    // The cloud has replaced refresh-1, so the old text is deleted although nothing newer can take
    // its place.
    EXPECT_EQ(world.stored_text(), std::nullopt);

    // After a restart nothing presents the superseded refresh token again.
    world.restart();
    EXPECT_EQ(world.current().error(), "Sign in to Kestrovan Cloud first.");
    EXPECT_EQ(world.cloud.count(FakeCloud::refresh_path), 1u);
}

TEST(CloudSession, CallersThatFindTheSessionDueTogetherSendOneRefresh)
{
    CloudWorld world;
    world.store(cloud_session(now, far));
    // The fake cloud keeps the refresh answer back until release(), which leaves the first call in
    // the middle of its refresh.
    world.cloud.hold_refresh();
    auto first = std::async(std::launch::async, [&] { return world.current(); });
    ASSERT_TRUE(world.cloud.wait_for(FakeCloud::refresh_path, 1));
    // Taken once the first call is waiting at the cloud and before the second starts, so the next
    // two readings belong to the second.
    const size_t readings = world.clock.readings();
    auto second = std::async(std::launch::async, [&] { return world.current(); });
    // The second caller has found the session due once it has read the clock twice.
    ASSERT_TRUE(world.clock.wait_for_readings(readings + 2));
    world.cloud.release();
    for (auto* call : {&first, &second}) {
        auto session = call->get();
        ASSERT_TRUE(session) << session.error();
        EXPECT_EQ(session->access_token.view(), "access-2");
    }
    // The second caller got access-2 from the first one's refresh. A request of its own would have
    // presented refresh-1 again.
    EXPECT_EQ(world.cloud.count(FakeCloud::refresh_path), 1u);
}

TEST(CloudSession, ASessionEndedDuringItsRefreshStaysEnded)
{
    CloudWorld world;
    world.store(cloud_session(now, far));
    world.cloud.hold_refresh();
    auto call = std::async(std::launch::async, [&] { return world.current(); });
    ASSERT_TRUE(world.cloud.wait_for(FakeCloud::refresh_path, 1));
    // Must return while the refresh is still held, since release() comes after it: ending a
    // session cannot wait for the cloud.
    ASSERT_TRUE(cloud::end_session(world.state().cloud_context));
    world.cloud.release();
    // The new tokens arrive for a session that is gone, so they are dropped and not installed.
    EXPECT_EQ(call.get().error(), "Sign in to Kestrovan Cloud first.");
    EXPECT_EQ(world.slot_access(), std::nullopt);
    EXPECT_EQ(world.stored_text(), std::nullopt);
}

TEST(CloudSession, AnOldSessionsWipeLeavesANewerSessionAlone)
{
    CloudWorld world;
    world.cloud.refresh_with({401, R"({"message":"Refresh token is invalid or expired."})"});
    world.store(cloud_session(now, far));
    world.cloud.hold_refresh();
    auto call = std::async(std::launch::async, [&] { return world.current(); });
    ASSERT_TRUE(world.cloud.wait_for(FakeCloud::refresh_path, 1));
    // The newer session takes over slot and store while the old one's refresh is still on its way.
    ASSERT_TRUE(cloud::install_session(
        world.state().cloud_context, world.endpoints(), cloud_session(far, far, "access-9", "refresh-9")));
    world.cloud.release();
    // The caller hears about the session it asked for, but the wipe applies to that session alone
    // and must not clear what has replaced it.
    EXPECT_EQ(call.get().error(), "Your Cloud session expired. Sign in again.");
    EXPECT_EQ(world.slot_access(), "access-9");
    ASSERT_TRUE(world.stored_text());
    EXPECT_NE(world.stored_text()->find("access-9"), std::string::npos);
}

TEST(CloudSession, EndingASessionEmptiesSlotAndStoreEvenWithAPoisonedLock)
{
    CloudWorld world;
    world.store(cloud_session(far, far));
    // Loads the session into the slot, so that there are two places to empty.
    ASSERT_TRUE(world.current());
    ASSERT_TRUE(cloud::end_session(world.state().cloud_context));
    EXPECT_EQ(world.slot_access(), std::nullopt);
    EXPECT_EQ(world.stored_text(), std::nullopt);

    world.store(cloud_session(far, far));
    poison(world.state().cloud);
    EXPECT_EQ(cloud::end_session(world.state().cloud_context).error(), "Cloud state is unavailable.");
    // The slot cannot be reached behind the poisoned lock, and the error says so, but the stored
    // text is deleted all the same and cannot come back at the next start.
    EXPECT_EQ(world.stored_text(), std::nullopt);
}

// A window whose write of refreshed tokens failed holds the only copy of them: the store's older
// tokens of the same session are superseded, and presenting them would have the cloud revoke it.
TEST(CloudSession, AWindowWhoseWriteFailedKeepsItsNewerTokensOverTheStoredOlderOnes)
{
    CloudWorld world;
    // Every new token is due again at once, so each call refreshes.
    world.cloud.rotate_refresh_tokens([](int) { return now + 10'000; });
    world.store(cloud_session(now, far));
    // Here deletes fail as well as writes, while reads still work, so the old text stays behind.
    world.harness.credential_store().fail_changes_with("Could not store the credential: the keyring is full");
    auto first = world.current();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->refresh_token.view(), "refresh-2");
    EXPECT_FALSE(first->credential_persisted);
    ASSERT_NE(world.stored_text()->find("refresh-1"), std::string::npos);

    world.harness.credential_store().fail_changes_with(std::nullopt);
    auto second = world.current();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->refresh_token.view(), "refresh-3");
    // The fake notices a superseded refresh token. Sending refresh-1 from the store instead of
    // refresh-2 from memory would have set this.
    EXPECT_FALSE(world.cloud.rotation_revoked());
    ASSERT_TRUE(world.stored_text());
    EXPECT_NE(world.stored_text()->find("refresh-3"), std::string::npos);
}

// The store cannot be read (a locked keyring): a copy that other windows may have refreshed
// already is not presented, and the call says why instead of guessing.
TEST(CloudSession, AnUnreadableStoreStopsARefreshOfASharedCopy)
{
    CloudWorld world;
    world.store(cloud_session(far, far));
    // Makes the copy in memory the same as the stored one, which is what lets another window
    // refresh it unseen.
    ASSERT_TRUE(world.current());
    world.harness.credential_store().fail_with("the keyring that holds it is locked");
    // Time passes: the copy comes due.
    world.state().cloud.lock().value()->session->expires_at = now + 10'000;
    EXPECT_EQ(world.current().error(), cloud::session_unknown_text("the keyring that holds it is locked"));
    EXPECT_EQ(world.cloud.count(FakeCloud::refresh_path), 0u);
    // The copy is kept, not wiped: it may still be good once the store can be read.
    EXPECT_EQ(world.slot_access(), "access-1");
}
