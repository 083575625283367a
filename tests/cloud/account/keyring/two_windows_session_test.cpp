// Runs only under the throw-away session bus and keyring that its CTest entries set up
// (platform/credentials/keyring/run_with_keyring.sh): two command-driver processes that stay up
// side by side, as two editor windows do, with one home and so one configuration folder, share the
// cloud session through the real Secret Service while the fake cloud rotates refresh tokens and
// revokes a session whose old refresh token comes back.

#include "cloud/account/devices.h"
#include "cloud/account/session_vault.h"
#include "platform/credentials/credential_store.h"
#include "platform/json/reader.h"
#include "platform/time.h"
#include "support/cloud_drivers.h"
#include "support/fake_cloud.h"
#include "support/keyring_bus.h"
#include "support/stopped_process.h"
#include "support/temp_dir.h"
#include "support/throwaway_keyring.h"

#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>

using test_support::FakeCloud;
using test_support::InvokeFrontEnd;

namespace {

const std::string window_account_call = "cloud_get_account";

// The reply text of call `id`, or "error: {text}".
std::string window_outcome(InvokeFrontEnd& window, const std::string& id)
{
    const auto line = window.reply(id);
    if (!line) return "(no reply)";
    if (const json::Value* error = line->find("error")) return "error: " + error->as_string();
    if (const json::Value* reply = line->find("reply")) return json::to_compact(*reply);
    return json::to_compact(*line);
}

std::optional<cloud::CloudSession> keyring_session()
{
    credentials::SecretServiceStore store;
    auto text = store.read(cloud::vault_service, cloud::vault_account);
    if (!text || !*text) return std::nullopt;
    auto session = cloud::CloudSession::from_stored_text(**text);
    if (!session) return std::nullopt;
    return std::move(*session);
}

void keyring_store(const cloud::CloudSession& session)
{
    credentials::SecretServiceStore store;
    ASSERT_TRUE(store.write(cloud::vault_service, cloud::vault_account, session.to_stored_text()));
}

// The refresh tokens the cloud was shown, in order.
std::vector<std::string> refresh_tokens_shown(FakeCloud& cloud)
{
    std::vector<std::string> tokens;
    for (const auto& seen : cloud.seen())
        if (seen.path == FakeCloud::refresh_path)
            tokens.push_back(json::parse(seen.body).value().find("refreshToken")->as_string());
    return tokens;
}

// The authorization of the last account request.
std::string last_me_authorization(FakeCloud& cloud)
{
    std::string last;
    for (const auto& seen : cloud.seen())
        if (seen.path == FakeCloud::me_path) last = seen.authorization;
    return last;
}

// The session another account signs in with in a window: valid for a day.
cloud::CloudSession other_account_session(int64_t now)
{
    auto session
        = test_support::cloud_session(now + 86'400'000, now + 86'400'000, "access-other", "refresh-other");
    session.session_id = "session-other";
    session.user = {"user-other", "Grace", "grace@example.com", std::nullopt};
    return session;
}

} // namespace

TEST(CloudSessionAdoptedAcrossWindows, AWindowFindingTheSessionDueTakesTheTokensTheOtherWindowRefreshed)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    const int64_t now = timeutil::system_clock().now_ms();
    FakeCloud cloud;
    // The first new tokens are due again at once (10 s left), later ones last.
    cloud.rotate_refresh_tokens([now](int n) { return n == 2 ? now + 10'000 : now + 86'400'000; });
    keyring_store(test_support::cloud_session(now - 1'000, now + 86'400'000));
    const test_support::TempDir home;
    auto first = test_support::start_cloud_driver(home.path(), cloud);
    auto second = test_support::start_cloud_driver(home.path(), cloud);

    // Window 2 refreshes first and keeps tokens that are due again; window 1 then refreshes them.
    second->send("2a", window_account_call);
    ASSERT_NE(window_outcome(*second, "2a").find(R"("signedIn":true)"), std::string::npos)
        << window_outcome(*second, "2a");
    first->send("1a", window_account_call);
    ASSERT_NE(window_outcome(*first, "1a").find(R"("signedIn":true)"), std::string::npos)
        << window_outcome(*first, "1a");
    ASSERT_EQ(refresh_tokens_shown(cloud), (std::vector<std::string> {"refresh-1", "refresh-2"}));

    // Window 2 needs a token again: it takes window 1's from the store instead of presenting its
    // own superseded one, which would have the cloud revoke the session everywhere.
    second->send("2b", window_account_call);
    EXPECT_NE(window_outcome(*second, "2b").find(R"("signedIn":true)"), std::string::npos)
        << window_outcome(*second, "2b");
    EXPECT_EQ(refresh_tokens_shown(cloud), (std::vector<std::string> {"refresh-1", "refresh-2"}));
    EXPECT_FALSE(cloud.rotation_revoked());
    EXPECT_EQ(last_me_authorization(cloud), "Bearer access-3");
    const auto stored = keyring_session();
    ASSERT_TRUE(stored) << "the stored session was deleted";
    EXPECT_EQ(stored->refresh_token.view(), "refresh-3");

    // Both windows, and a third one started now, go on signed in.
    first->send("1b", window_account_call);
    EXPECT_NE(window_outcome(*first, "1b").find(R"("signedIn":true)"), std::string::npos)
        << window_outcome(*first, "1b");
    auto third = test_support::start_cloud_driver(home.path(), cloud);
    third->send("3a", window_account_call);
    EXPECT_NE(window_outcome(*third, "3a").find(R"("signedIn":true)"), std::string::npos)
        << window_outcome(*third, "3a");
    EXPECT_EQ(cloud.count(FakeCloud::refresh_path), 2u);
    for (auto* window : {first.get(), second.get(), third.get()})
        window->close_input();
    (void)credentials::SecretServiceStore().remove(cloud::vault_service, cloud::vault_account);
}

TEST(CloudSessionEndedInAnotherWindow, TheWindowStillHoldingItNeitherWritesNorDeletesTheEntry)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    struct Case {
        const char* name;
        bool revoke_honoured; // whether the cloud refuses the signed-out session's refresh
        bool signed_in_again; // window 2 signed in as another account after its sign-out
    };
    const Case cases[] = {
        {"another account, refresh accepted", false, true},
        {"another account, refresh refused", true, true},
        {"signed out, refresh accepted", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t now = timeutil::system_clock().now_ms();
        FakeCloud cloud;
        // Every new token is due again at once, so window 1 refreshes at each call.
        cloud.rotate_refresh_tokens([now](int) { return now + 10'000; });
        cloud.answer_on(FakeCloud::revoke_session_path, [&cloud, &c](const httplib::Request&) {
            if (c.revoke_honoured) cloud.revoke_rotation();
            return FakeCloud::Answer {200, "{}"};
        });
        keyring_store(test_support::cloud_session(now - 1'000, now + 86'400'000));
        const test_support::TempDir home;
        auto first = test_support::start_cloud_driver(home.path(), cloud);
        auto second = test_support::start_cloud_driver(home.path(), cloud);

        first->send("1a", window_account_call);
        ASSERT_NE(window_outcome(*first, "1a").find(R"("signedIn":true)"), std::string::npos)
            << window_outcome(*first, "1a");
        second->send("2a", "cloud_sign_out");
        ASSERT_EQ(window_outcome(*second, "2a"), "null");
        ASSERT_EQ(keyring_session(), std::nullopt);
        // Window 2's sign-in stores the other account's session, as the browser sign-in does.
        if (c.signed_in_again) keyring_store(other_account_session(now));

        // Window 1 finds its session due: the store decides, and its own copy is dropped.
        first->send("1b", window_account_call);
        const std::string reply = window_outcome(*first, "1b");
        const auto stored = keyring_session();
        if (c.signed_in_again) {
            ASSERT_TRUE(stored) << "the other account's session was deleted";
            EXPECT_EQ(stored->session_id, "session-other");
            EXPECT_EQ(stored->refresh_token.view(), "refresh-other");
            EXPECT_NE(reply.find(R"("signedIn":true)"), std::string::npos) << reply;
            EXPECT_EQ(last_me_authorization(cloud), "Bearer access-other");
        } else {
            EXPECT_EQ(stored, std::nullopt) << "the signed-out session was written back";
            EXPECT_NE(reply.find(R"("signedIn":false)"), std::string::npos) << reply;
        }
        EXPECT_EQ(refresh_tokens_shown(cloud), (std::vector<std::string> {"refresh-1"}));
        first->close_input();
        second->close_input();
        (void)credentials::SecretServiceStore().remove(cloud::vault_service, cloud::vault_account);
    }
}

TEST(CloudSignOutLockedKeyring, AKeyringThatStaysLockedKeepsTheEntryAndTheSignOutSaysSo)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    const int64_t now = timeutil::system_clock().now_ms();
    FakeCloud cloud;
    keyring_store(test_support::cloud_session(now + 86'400'000, now + 86'400'000));
    const test_support::TempDir home;
    auto window = test_support::start_cloud_driver(home.path(), cloud);
    window->send("1", window_account_call);
    ASSERT_NE(window_outcome(*window, "1").find(R"("signedIn":true)"), std::string::npos)
        << window_outcome(*window, "1");

    ASSERT_TRUE(test_support::lock_default_keyring());
    window->send("2", "cloud_sign_out");
    const std::string reply = window_outcome(*window, "2");
    EXPECT_TRUE(reply.starts_with("error: " + cloud::sign_out_kept_entry_text("").substr(0, 40))) << reply;
    EXPECT_NE(reply.find("keyring"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("access-1"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("refresh-1"), std::string::npos) << reply;
    // Signed out in the window all the same, and the session revoked with the cloud.
    EXPECT_EQ(cloud.count(FakeCloud::revoke_session_path), 1u);
    // While the keyring stays locked, whether a session is stored is unknown, which is no answer.
    window->send("3", window_account_call);
    EXPECT_TRUE(window_outcome(*window, "3").starts_with("error: Could not read the Kestrovan Cloud session"))
        << window_outcome(*window, "3");

    // The entry is there still: the locked keyring refuses to read it rather than find nothing.
    credentials::SecretServiceStore store;
    auto read = store.read(cloud::vault_service, cloud::vault_account);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find("locked"), std::string::npos) << read.error();
    window->close_input();
}

namespace {

// True when the reply says that the keyring could not be read, which is neither signed in nor out.
bool is_unknown(const std::string& reply)
{
    return reply.starts_with("error: Could not read the Kestrovan Cloud session from the system keyring:");
}

} // namespace

TEST(CloudSessionLockedKeyring, AWindowThatCannotReadTheKeyringNeitherGuessesNorPresentsAUsedToken)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    const int64_t now = timeutil::system_clock().now_ms();
    FakeCloud cloud;
    // Every new token is due again at once, so each window refreshes at each call.
    cloud.rotate_refresh_tokens([now](int) { return now + 10'000; });
    keyring_store(test_support::cloud_session(now - 1'000, now + 86'400'000));
    const test_support::TempDir home;
    auto first = test_support::start_cloud_driver(home.path(), cloud);
    auto second = test_support::start_cloud_driver(home.path(), cloud);
    auto third = test_support::start_cloud_driver(home.path(), cloud);

    // Window 2 refreshes, then window 1 refreshes what window 2 stored: window 2's copy is stale.
    second->send("2a", window_account_call);
    ASSERT_NE(window_outcome(*second, "2a").find(R"("signedIn":true)"), std::string::npos)
        << window_outcome(*second, "2a");
    first->send("1a", window_account_call);
    ASSERT_NE(window_outcome(*first, "1a").find(R"("signedIn":true)"), std::string::npos)
        << window_outcome(*first, "1a");

    ASSERT_TRUE(test_support::lock_default_keyring());
    // Neither the stale copy nor the newest one is presented while the store cannot say which is
    // which; a window that has read nothing yet is not signed out, cannot sign out, and signs in
    // no second account.
    for (auto& [window, id] : {std::pair {second.get(), "2b"}, std::pair {first.get(), "1b"}}) {
        window->send(id, window_account_call);
        EXPECT_TRUE(is_unknown(window_outcome(*window, id))) << window_outcome(*window, id);
    }
    for (const char* command : {"cloud_get_account", "cloud_sign_out", "cloud_sign_in"}) {
        third->send(command, command);
        EXPECT_TRUE(is_unknown(window_outcome(*third, command)))
            << command << ": " << window_outcome(*third, command);
    }
    EXPECT_EQ(refresh_tokens_shown(cloud), (std::vector<std::string> {"refresh-1", "refresh-2"}));
    EXPECT_EQ(cloud.count(FakeCloud::revoke_session_path), 0u);
    EXPECT_EQ(cloud.count(FakeCloud::authorizations_path), 0u);

    // Unlocked, every window goes on with the newest tokens, and the session lives on.
    ASSERT_TRUE(test_support::unlock_default_keyring());
    for (auto& [window, id] :
        {std::pair {second.get(), "2c"}, std::pair {first.get(), "1c"}, std::pair {third.get(), "3c"}}) {
        window->send(id, window_account_call);
        EXPECT_NE(window_outcome(*window, id).find(R"("signedIn":true)"), std::string::npos)
            << window_outcome(*window, id);
    }
    EXPECT_FALSE(cloud.rotation_revoked());
    for (auto* window : {first.get(), second.get(), third.get()})
        window->close_input();
    (void)credentials::SecretServiceStore().remove(cloud::vault_service, cloud::vault_account);
}

TEST(CloudSessionStoppedWindow, AWindowStoppedWhileItHoldsTheLockHoldsNoOtherOne)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    const int64_t now = timeutil::system_clock().now_ms();
    FakeCloud cloud;
    cloud.rotate_refresh_tokens([now](int) { return now + 86'400'000; });
    keyring_store(test_support::cloud_session(now - 1'000, now + 86'400'000));
    const test_support::TempDir home;
    const std::vector<std::pair<std::string, std::string>> short_wait {
        {"KESTROVAN_TEST_SESSION_LOCK_WAIT_MS", "1500"}};
    auto stopped = test_support::start_cloud_driver(home.path(), cloud, short_wait);
    auto other = test_support::start_cloud_driver(home.path(), cloud, short_wait);

    // Window 1 stops in the middle of its refresh, the lock held, as under a debugger.
    cloud.hold_refresh();
    stopped->send("1a", window_account_call);
    ASSERT_TRUE(cloud.wait_for(FakeCloud::refresh_path, 1));
    ASSERT_EQ(::kill(stopped->pid(), SIGSTOP), 0);
    ASSERT_TRUE(test_support::stopped(stopped->pid()));
    cloud.release();

    for (const char* command : {"cloud_get_account", "cloud_sign_out"}) {
        other->send(command, command);
        const auto line = other->reply(command, std::chrono::seconds(30));
        ASSERT_TRUE(line) << command << " waited for the stopped window";
        const std::string reply = window_outcome(*other, command);
        EXPECT_TRUE(reply.starts_with("error: Could not use the Cloud session: another Kestrovan window"))
            << command << ": " << reply;
    }
    // And it exits when its input closes.
    other->close_input();
    const auto status = other->wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "the window did not exit";
    EXPECT_TRUE(status->success()) << status->text();

    ::kill(stopped->pid(), SIGCONT);
    EXPECT_NE(window_outcome(*stopped, "1a").find(R"("signedIn":true)"), std::string::npos)
        << window_outcome(*stopped, "1a");
    stopped->close_input();
    EXPECT_EQ(refresh_tokens_shown(cloud), (std::vector<std::string> {"refresh-1"}));
    (void)credentials::SecretServiceStore().remove(cloud::vault_service, cloud::vault_account);
}
