// Runs only under the throw-away session bus and keyring that its CTest entry sets up
// (platform/credentials/keyring/run_with_keyring.sh): the command driver, signed in through the real Secret
// Service, subscribes to the linked workspace's head over a real WebSocket and prints the head
// values the realtime stand-in pushes as "changed" events on the call's channel.

#include "cloud/account/session_vault.h"
#include "cloud/sync/sync_metadata.h"
#include "platform/credentials/credential_store.h"
#include "platform/time.h"
#include "project/slow/invoke_session.h"
#include "support/fake_cloud.h"
#include "support/realtime_server.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"
#include "support/throwaway_keyring.h"

#include <gtest/gtest.h>

using test_support::FakeCloud;

namespace {

// Bounds a hang and sets no pace: a passing run goes on as soon as the awaited line arrives, and
// each wait counts its own 60 seconds.
const auto driver_hang_guard = std::chrono::seconds(60);

// Reads the driver's output up to the next line that has a "channel" member. Lines that do not
// parse or lack that member, command replies among them, are consumed and lost, so call this only
// when no reply is still awaited. Gives nullopt once next_line yields no more lines.
std::optional<json::Value> next_event(invoke_test::InvokeSession& driver)
{
    // Taken once, outside the loop, so that skipped lines do not extend the wait.
    const auto deadline = invoke_test::Clock::now() + driver_hang_guard;
    while (auto line = driver.next_line(deadline)) {
        auto value = json::parse(*line);
        if (value && value->find("channel")) return std::move(*value);
    }
    return std::nullopt;
}

} // namespace

TEST(HeadSubscriptionDriver, PushedHeadValuesReachTheDriversChannelAsChangedEvents)
{
    // Comes before the store is touched: without the throw-away keyring the test skips and writes
    // no session.
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;

    const int64_t now = timeutil::system_clock().now_ms();
    // The session must be in the keyring before the driver needs it to sign in. Both of its times
    // lie 86,400,000 ms, or 24 hours, ahead.
    credentials::SecretServiceStore store;
    ASSERT_TRUE(store.write(cloud::vault_service, cloud::vault_account,
        test_support::cloud_session(now + 86'400'000, now + 86'400'000).to_stored_text()));

    test_support::RealtimeServer realtime;
    FakeCloud cloud;
    cloud.answer_on(FakeCloud::realtime_token_path,
        FakeCloud::realtime_token("rt-driver", realtime.origin(), now + 3'600'000));

    test_support::TempDir home;
    const auto root = home.path() / "project";
    std::filesystem::create_directories(root);
    test_support::write_sample_project(root, {test_support::sample_scene("intro")});
    // Links the project to "ws-driver", the workspace that the pushed values and the expected
    // events name.
    ASSERT_TRUE(cloud::write_sync_metadata(root,
        {std::string(cloud::sync_schema), "ws-driver", "cp-1", "rev-0", "hash-0",
            "2026-01-02T03:04:05+00:00"}));

    auto driver = invoke_test::InvokeSession::start(home.path() / "driver",
        {{"KESTROVAN_CLOUD_API_BASE", cloud.origin()}, {"KESTROVAN_TELEMETRY_URL", "http://127.0.0.1:9"}})
                      .value();
    // A lambda, so that each reply gets a deadline counted from its own request.
    const auto deadline = [] { return invoke_test::Clock::now() + driver_hang_guard; };
    ASSERT_TRUE(driver->send(invoke_test::request("open", "open_project", {{"projectPath", root.string()}})));
    auto opened = driver->next_reply(deadline());
    ASSERT_TRUE(opened && invoke_test::is_ok(*opened)) << (opened ? json::to_compact(*opened) : "(none)");

    const std::string id = "driver-subscription-1";
    ASSERT_TRUE(driver->send(invoke_test::request(
        "sub", "cloud_subscribe_workspace", {{"subscriptionId", id}, {"onChange", "$channel"}})));
    auto subscribed = driver->next_reply(deadline());
    ASSERT_TRUE(subscribed);
    EXPECT_EQ(json::to_compact(*subscribed), R"({"id":"sub","ok":true,"reply":true})");
    // The third frame follows Connect and Authenticate and adds the query, so values are pushed
    // only once the subscription is in place.
    ASSERT_TRUE(realtime.wait_frames(0, 3));
    EXPECT_EQ(json::to_compact(realtime.frames(0)[1]),
        R"({"type":"Authenticate","tokenType":"User","value":"rt-driver","baseVersion":0})");

    // Both values are pushed before either event is read, so the loop below also checks their
    // order.
    for (const char* revision : {"rev-1", "rev-2"})
        realtime.push_value(0,
            json::to_compact(json::Value(json::Object {
                {"workspaceId", "ws-driver"}, {"headRevisionId", revision}, {"headSnapshotHash", "h"}})));
    for (const char* revision : {"rev-1", "rev-2"}) {
        auto event = next_event(*driver);
        ASSERT_TRUE(event);
        EXPECT_EQ(json::to_compact(*event),
            std::string(
                R"({"id":"sub","channel":"onChange","message":{"subscriptionId":"driver-subscription-1",)")
                + R"("state":"changed","workspaceId":"ws-driver","headRevisionId":")" + revision
                + R"(","headSnapshotHash":"h"}})");
    }

    ASSERT_TRUE(
        driver->send(invoke_test::request("unsub", "cloud_unsubscribe_workspace", {{"subscriptionId", id}})));
    auto unsubscribed = driver->next_reply(deadline());
    ASSERT_TRUE(unsubscribed);
    EXPECT_EQ(json::to_compact(*unsubscribed), R"({"id":"unsub","ok":true,"reply":true})");
    EXPECT_TRUE(realtime.wait_closed(0));

    // The end of its input is what tells the driver to finish, so it must come before the wait for
    // its exit status.
    driver->close_input();
    auto status = driver->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << status->text();
    (void)store.remove(cloud::vault_service, cloud::vault_account);
}
