// Runs only under the throw-away session bus and keyring that its CTest entry sets up
// (platform/credentials/keyring/run_with_keyring.sh): a window (a command-driver process) signed in
// while the keyring's daemon is replaced or stops under it, as after a crash, a stop for memory or
// a restart with --replace. The window must neither take the keyring it cannot reach for an empty
// one nor lose track of a daemon that took over.

#include "cloud/account/devices.h"
#include "cloud/account/session_vault.h"
#include "platform/credentials/credential_store.h"
#include "platform/time.h"
#include "support/cloud_drivers.h"
#include "support/fake_cloud.h"
#include "support/keyring_bus.h"
#include "support/temp_dir.h"
#include "support/throwaway_keyring.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

using test_support::FakeCloud;
using test_support::InvokeFrontEnd;

namespace {

// The reply text of call `id`, or "error: {text}".
std::string restarted_keyring_outcome(InvokeFrontEnd& window, const std::string& id)
{
    const auto line = window.reply(id);
    if (!line) return "(no reply)";
    if (const json::Value* error = line->find("error")) return "error: " + error->as_string();
    if (const json::Value* reply = line->find("reply")) return json::to_compact(*reply);
    return json::to_compact(*line);
}

// The stored session's text, "(none)", or "error: …".
std::string restarted_keyring_entry()
{
    credentials::SecretServiceStore store;
    auto text = store.read(cloud::vault_service, cloud::vault_account);
    if (!text) return "error: " + text.error();
    return *text ? std::string((**text).view()) : "(none)";
}

// A window signed in with a session that the keyring holds.
std::unique_ptr<InvokeFrontEnd> signed_in_window(const std::filesystem::path& home, FakeCloud& cloud)
{
    const int64_t now = timeutil::system_clock().now_ms();
    credentials::SecretServiceStore store;
    EXPECT_TRUE(store.write(cloud::vault_service, cloud::vault_account,
        test_support::cloud_session(now + 86'400'000, now + 86'400'000).to_stored_text()));
    auto window = test_support::start_cloud_driver(home, cloud);
    window->send("in", "cloud_get_account");
    const std::string reply = restarted_keyring_outcome(*window, "in");
    EXPECT_NE(reply.find(R"("signedIn":true)"), std::string::npos) << reply;
    return window;
}

} // namespace

TEST(CloudSessionRestartedKeyring, ASignOutAfterTheDaemonWasReplacedEndsTheSessionInTheKeyringAndTheCloud)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    FakeCloud cloud;
    const test_support::TempDir home;
    auto window = signed_in_window(home.path(), cloud);

    ASSERT_TRUE(test_support::restart_keyring_daemon());
    window->send("out", "cloud_sign_out");
    EXPECT_EQ(restarted_keyring_outcome(*window, "out"), "null");
    EXPECT_EQ(cloud.count(FakeCloud::revoke_session_path), 1u);
    EXPECT_EQ(restarted_keyring_entry(), "(none)");
    window->close_input();

    // The next window starts signed out.
    auto next = test_support::start_cloud_driver(home.path(), cloud);
    next->send("next", "cloud_get_account");
    EXPECT_NE(restarted_keyring_outcome(*next, "next").find(R"("signedIn":false)"), std::string::npos)
        << restarted_keyring_outcome(*next, "next");
    next->close_input();
}

TEST(CloudSessionRestartedKeyring, WhileTheDaemonIsGoneASignOutSaysTheKeyringMayStillHoldTheSession)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    FakeCloud cloud;
    const test_support::TempDir home;
    auto window = signed_in_window(home.path(), cloud);

    ASSERT_TRUE(test_support::stop_keyring_daemon());
    window->send("out", "cloud_sign_out");
    const std::string reply = restarted_keyring_outcome(*window, "out");
    EXPECT_TRUE(reply.starts_with("error: " + cloud::sign_out_kept_entry_text("").substr(0, 40))) << reply;
    EXPECT_EQ(reply.find("access-1"), std::string::npos) << reply;
    // Signed out in the window all the same, and the session revoked with the cloud.
    EXPECT_EQ(cloud.count(FakeCloud::revoke_session_path), 1u);
    // An account call is no answer while the keyring cannot be read.
    window->send("again", "cloud_get_account");
    EXPECT_TRUE(
        restarted_keyring_outcome(*window, "again").starts_with("error: Could not read the Kestrovan Cloud"))
        << restarted_keyring_outcome(*window, "again");

    // Back with the password, the keyring holds the entry that the sign-out said it may hold.
    ASSERT_TRUE(test_support::restart_keyring_daemon());
    EXPECT_NE(restarted_keyring_entry().find("access-1"), std::string::npos);
    window->close_input();
}
