// cloud_get_account through the real dispatcher, against the fake cloud.

#include "support/cloud_world.h"

#include <gtest/gtest.h>

using test_support::cloud_session;
using test_support::CloudWorld;
using test_support::FakeCloud;
using namespace test_support::cloud_times;

namespace {
// The id "t" comes back in the reply line, so the two helpers that build expected lines, ok and
// error, repeat it.
constexpr std::string_view request = R"({"id":"t","cmd":"cloud_get_account","args":{}})";

// The whole reply line of one cloud_get_account call.
std::string get_account(CloudWorld& world)
{
    auto lines = world.harness.run(request);
    EXPECT_EQ(lines.size(), 1u);
    // A failed EXPECT does not leave the function, so an empty list is handled here before back()
    // could be called on it.
    return lines.empty() ? std::string() : lines.back();
}

// The reply is inserted as JSON text and the result is compared with the whole line, so key order
// and left-out keys count too.
std::string ok(std::string_view reply)
{
    return R"({"id":"t","ok":true,"reply":)" + std::string(reply) + "}";
}

// The text goes in without escaping, so it must not hold quotes or backslashes.
std::string error(std::string_view text)
{
    return R"({"id":"t","ok":false,"error":")" + std::string(text) + "\"}";
}

// The status of `cloud_session(expires_at, …)` as the front end sees it without the account reply.
std::string session_status(int64_t expires_at)
{
    // The user is "Ada" with two scopes here, while the fake cloud's account reply says "Ada L."
    // with one scope. The difference shows which source an answer came from.
    return R"({"signedIn":true,"user":{"id":"user-1","name":"Ada","email":"ada@example.com","image":null},)"
           R"("deviceName":"Studio Linux","credentialPersisted":false,"expiresAt":)"
        + std::to_string(expires_at) + R"(,"scopes":["sync:read","sync:write"]})";
}

} // namespace

TEST(CloudGetAccount, WithoutASessionRepliesSignedOut)
{
    CloudWorld world;
    EXPECT_EQ(get_account(world), ok(R"({"signedIn":false,"credentialPersisted":false})"));
    // A missing session is settled without asking the cloud.
    EXPECT_EQ(world.cloud.seen().size(), 0u);
}

TEST(CloudGetAccount, AUsableSessionIsCompletedFromTheAccountReply)
{
    CloudWorld world;
    // The first time is the end of the access token, the second the end of the window for
    // refreshing it. With both far off, the account request goes out without a refresh before it.
    world.store(cloud_session(far, far));
    // The user, device name and scopes are those of the account reply, while expiresAt is still
    // the time of the stored session.
    EXPECT_EQ(get_account(world),
        ok(R"({"signedIn":true,"user":{"id":"user-1","name":"Ada L.","email":"ada@cloud.example","image":"https://img/a.png"},)"
           R"("deviceName":"Renamed Device","credentialPersisted":false,"expiresAt":)"
            + std::to_string(far)
            + R"(,"scopes":["sync:read"],)"
              R"("capabilities":{"mode":"sync","read":true,"write":true,"versionAuthority":"cloud","privateAssets":true,)"
              R"("managedAgent":true,"sharePreviews":false,"storageBytes":1000,"minimumDesktopVersion":"0.1.0",)"
              R"("supportedProjectFormats":["0.2.0"]},)"
              R"("usage":{"projects":2,"canonicalBytes":30,"assetBytes":40,"reservedBytes":5,)"
              R"("aiCredits":{"periodStart":1,"periodEnd":2,"grantedMicroUsd":3,"topUpMicroUsd":4,"usedMicroUsd":5,)"
              R"("reservedMicroUsd":6,"remainingMicroUsd":7},"limits":{"projects":10,"canonicalBytes":20,"assetBytes":30}}})"));
    ASSERT_EQ(world.cloud.seen().size(), 1u);
    EXPECT_EQ(world.cloud.seen()[0].authorization, "Bearer access-1");
}

TEST(CloudGetAccount, MissingDefaultsAreWrittenAndAbsentOptionalsLeftOut)
{
    CloudWorld world;
    world.store(cloud_session(far, far));
    // The absent name, email and image are written as null, and the absent managedAgent and
    // sharePreviews as false. The null storageBytes and aiCredits and the absent
    // minimumDesktopVersion are left out of the reply.
    world.cloud.me_with({200,
        R"({"user":{"id":"u"},"deviceName":"D","scopes":[],)"
        R"("capabilities":{"mode":"m","read":false,"write":false,"versionAuthority":"v","privateAssets":false,)"
        R"("storageBytes":null,"supportedProjectFormats":[]},)"
        R"("usage":{"projects":0,"canonicalBytes":0,"assetBytes":0,"reservedBytes":0,"aiCredits":null,)"
        R"("limits":{"projects":1,"canonicalBytes":2,"assetBytes":3}}})"});
    EXPECT_EQ(get_account(world),
        ok(R"({"signedIn":true,"user":{"id":"u","name":null,"email":null,"image":null},"deviceName":"D",)"
           R"("credentialPersisted":false,"expiresAt":)"
            + std::to_string(far)
            + R"(,"scopes":[],"capabilities":{"mode":"m","read":false,"write":false,"versionAuthority":"v",)"
              R"("privateAssets":false,"managedAgent":false,"sharePreviews":false,"supportedProjectFormats":[]},)"
              R"("usage":{"projects":0,"canonicalBytes":0,"assetBytes":0,"reservedBytes":0,)"
              R"("limits":{"projects":1,"canonicalBytes":2,"assetBytes":3}}})"));

    // Credits without their period read it as 0.
    world.cloud.me_with({200,
        R"({"user":{"id":"u"},"deviceName":"D","scopes":[],)"
        R"("capabilities":{"mode":"m","read":false,"write":false,"versionAuthority":"v","privateAssets":false,)"
        R"("supportedProjectFormats":[]},)"
        R"("usage":{"projects":0,"canonicalBytes":0,"assetBytes":0,"reservedBytes":0,)"
        R"("aiCredits":{"grantedMicroUsd":3,"topUpMicroUsd":4,"usedMicroUsd":5,"reservedMicroUsd":6,"remainingMicroUsd":7},)"
        R"("limits":{"projects":1,"canonicalBytes":2,"assetBytes":3}}})"});
    // Looking for the start of the credits is enough, as both zeros stand before the first amount.
    EXPECT_NE(get_account(world).find(R"("aiCredits":{"periodStart":0,"periodEnd":0,"grantedMicroUsd":3)"),
        std::string::npos);
}

TEST(CloudGetAccount, AFailedOrUnreadableAccountReplyGivesTheStatusOfTheSession)
{
    // These are readable parts. Joined with the head they make a valid account reply, so a row
    // that changes one of them fails for that one reason.
    const std::string capabilities
        = R"("capabilities":{"mode":"m","read":true,"write":true,"versionAuthority":"v","privateAssets":true,"supportedProjectFormats":[]})";
    const std::string usage
        = R"("usage":{"projects":0,"canonicalBytes":0,"assetBytes":0,"reservedBytes":0,"limits":{"projects":1,"canonicalBytes":2,"assetBytes":3}})";
    // No stored session has this user or device name, so a reply that was only partly used would
    // show in the comparison.
    const std::string head = R"({"user":{"id":"x"},"deviceName":"Other","scopes":[],)";
    // The last three rows each spoil one spot: no supportedProjectFormats, a negative
    // grantedMicroUsd, and a null managedAgent. An absent managedAgent reads as false, but a null
    // one makes the whole reply unreadable. The missing credit period in the negative row is not
    // the cause, since it reads as 0.
    const FakeCloud::Answer answers[] = {
        {403, R"({"message":"Access token expired."})"},
        {500, "<html/>"},
        {200, "not json"},
        {200, head + capabilities + "}"}, // no usage
        {200,
            head
                + R"("capabilities":{"mode":"m","read":true,"write":true,"versionAuthority":"v","privateAssets":true},)"
                + usage + "}"},
        {200,
            head + capabilities + ","
                + R"("usage":{"projects":0,"canonicalBytes":0,"assetBytes":0,"reservedBytes":0,)"
                  R"("aiCredits":{"grantedMicroUsd":-3,"topUpMicroUsd":4,"usedMicroUsd":5,"reservedMicroUsd":6,"remainingMicroUsd":7},)"
                  R"("limits":{"projects":1,"canonicalBytes":2,"assetBytes":3}}})"},
        {200,
            head
                + R"("capabilities":{"mode":"m","read":true,"write":true,"versionAuthority":"v","privateAssets":true,"managedAgent":null,"supportedProjectFormats":[]},)"
                + usage + "}"},
    };
    for (const auto& answer : answers) {
        CloudWorld world;
        world.store(cloud_session(far, far));
        world.cloud.me_with(answer);
        EXPECT_EQ(get_account(world), ok(session_status(far))) << answer.body;
        // One request only: none of these answers leads to a second try, not even the 403 that
        // speaks of an expired token. Only a 401 is handled by refreshing.
        EXPECT_EQ(world.cloud.count(FakeCloud::me_path), 1u);
    }
}

TEST(CloudGetAccount, ADueRefreshWhileTheCloudIsOutOfReachAnswersFromTheSessionItHas)
{
    CloudWorld world("http://127.0.0.1:" + std::to_string(closed_port()));
    // Times are in milliseconds, so the access token ran out one second ago and a refresh is due,
    // while the refresh window is still open.
    world.store(cloud_session(now - 1'000, far));
    const auto before = world.stored_text();
    // The reply stays signed in and shows the expiry that has already passed, since nothing newer
    // could be fetched.
    EXPECT_EQ(get_account(world), ok(session_status(now - 1'000)));
    EXPECT_EQ(world.slot_access(), "access-1");
    // The stored text must be the same to the byte: a failed refresh writes nothing.
    EXPECT_EQ(world.stored_text(), before);
}

TEST(CloudGetAccount, AnExpiredRefreshWindowIsAnErrorOnceThenSignedOut)
{
    CloudWorld world;
    // The window ends exactly at the current time, which already counts as expired, even though
    // the access token itself would last much longer.
    world.store(cloud_session(far, now));
    EXPECT_EQ(get_account(world), error("Your Cloud session expired. Sign in again."));
    // The first call dropped the session along with its error, so the second finds none.
    EXPECT_EQ(get_account(world), ok(R"({"signedIn":false,"credentialPersisted":false})"));
    EXPECT_EQ(world.cloud.seen().size(), 0u);
}

TEST(CloudGetAccount, ARefreshFailureThatIsNotANetworkFailureIsTheReply)
{
    CloudWorld world;
    world.store(cloud_session(now, far));
    // The cloud's own message resembles the text of a network failure. If the kind of failure were
    // judged by searching the message in any letter case, this would be answered from the stored
    // session and the error would be lost.
    world.cloud.refresh_with({429, R"({"message":"could not reach Kestrovan Cloud: slow down"})"});
    EXPECT_EQ(get_account(world), error("could not reach Kestrovan Cloud: slow down"));
    // Here the phrase has its usual capital but stands in the middle, so a search for the exact
    // words would be misled as well.
    world.cloud.refresh_with({429, R"({"message":"Retry: Could not reach Kestrovan Cloud: later"})"});
    EXPECT_EQ(get_account(world), error("Retry: Could not reach Kestrovan Cloud: later"));
    // The session survives both failures, which is also why the second call could try a refresh
    // again.
    EXPECT_EQ(world.slot_access(), "access-1");
}

TEST(CloudGetAccount, AStoreThatCannotBeReadIsNeitherSignedInNorSignedOut)
{
    CloudWorld world;
    world.store(cloud_session(far, far));
    world.harness.credential_store().fail_with("the keyring that holds it is locked");
    // The reason given by the store is part of the expected text, so the user is told why the
    // session is unknown.
    const std::string unknown = cloud::session_unknown_text("the keyring that holds it is locked");
    EXPECT_EQ(get_account(world), error(unknown));
    // Signing out gives the same error, because without reading the store it cannot tell whether
    // there is a session to end.
    EXPECT_EQ(world.harness.error("cloud_sign_out", {}), unknown);
    EXPECT_EQ(world.cloud.seen().size(), 0u);

    // Passing nothing makes the store work again. The failure must not have been remembered as
    // "signed out", so the same session is found.
    world.harness.credential_store().fail_with(std::nullopt);
    EXPECT_NE(get_account(world).find(R"("signedIn":true)"), std::string::npos);
}

// Another window signed out (or the device was revoked elsewhere): the cloud refuses the access
// token, and this window no longer claims a session it cannot use.
TEST(CloudGetAccount, ARefusedAccessTokenIsASessionThatHasEnded)
{
    struct Case {
        const char* name;
        bool entry_kept; // whether the store still holds the session (revoked from another device)
        std::string reply;
    };
    const Case cases[] = {
        {"signed out in another window", false, ok(R"({"signedIn":false,"credentialPersisted":false})")},
        {"revoked from another device", true, error("Your Cloud session expired. Sign in again.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloudWorld world;
        world.store(cloud_session(far, far));
        // This first call loads the session into memory. Without it, removing the stored entry
        // below would be an ordinary start without a session.
        ASSERT_NE(get_account(world).find(R"("signedIn":true)"), std::string::npos);
        world.cloud.me_with({401, R"({"message":"Access token is invalid or expired."})"});
        // The refresh token is refused too, so a refresh cannot rescue the session.
        world.cloud.refresh_with({401, R"({"message":"Refresh token is invalid or expired."})"});
        if (!c.entry_kept) {
            ASSERT_TRUE(world.harness.credential_store().remove(cloud::vault_service, cloud::vault_account));
        }
        // The store decides between the two replies: with the entry already gone the user is
        // simply signed out, while an entry that was still there gives the error once.
        EXPECT_EQ(get_account(world), c.reply);
        EXPECT_EQ(world.slot_access(), std::nullopt);
        // A kept entry has to be deleted as well, or the next call would load the dead session
        // again.
        EXPECT_EQ(world.stored_text(), std::nullopt);
        EXPECT_EQ(get_account(world), ok(R"({"signedIn":false,"credentialPersisted":false})"));
    }
}

// A token that was refused while the session still stands (the cloud rotated it away): one refresh,
// and the account is completed with the new token.
TEST(CloudGetAccount, ARefusedAccessTokenOfALiveSessionIsRefreshedOnce)
{
    CloudWorld world;
    world.store(cloud_session(far, far));
    world.cloud.me_with({401, R"({"message":"Access token is invalid or expired."})"});
    auto first = world.harness.run(request);
    ASSERT_EQ(first.size(), 1u);
    // The access token is far from its expiry, so only the 401 can have caused this refresh.
    EXPECT_EQ(world.cloud.count(FakeCloud::refresh_path), 1u);
    // The refused request and one repeat after the refresh. A higher count would mean that the
    // refusal is retried again and again.
    EXPECT_EQ(world.cloud.count(FakeCloud::me_path), 2u);
    EXPECT_EQ(world.slot_access(), "access-2");
    EXPECT_NE(first[0].find(R"("signedIn":true)"), std::string::npos) << first[0];
}
