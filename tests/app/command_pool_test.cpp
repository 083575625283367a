// Commands that wait on the cloud leave the command pool to local commands, through the real
// dispatcher, against a cloud that takes every request and never answers.

#include "platform/tasks.h"
#include "support/cloud_world.h"
#include "support/holding_server.h"

#include <gtest/gtest.h>

using test_support::cloud_session;
using test_support::CloudWorld;
using namespace test_support::cloud_times;

namespace {

std::string pool_command_line(std::string_view id, std::string_view command)
{
    return json::to_compact(
        json::Object {{"id", std::string(id)}, {"cmd", std::string(command)}, {"args", json::Object {}}});
}

// The id of every reply printed so far, in order.
std::vector<std::string> pool_replied_ids(test_support::HeadlessHarness& harness)
{
    std::vector<std::string> ids;
    for (const auto& line : harness.lines()) {
        auto value = json::parse(line);
        const json::Value* id = value && value->is_object() ? value->find("id") : nullptr;
        if (id && id->is_string()) ids.push_back(id->as_string());
    }
    return ids;
}

bool pool_replied(test_support::HeadlessHarness& harness, std::string_view id)
{
    const auto ids = pool_replied_ids(harness);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

} // namespace

TEST(CommandPool, ALocalCommandAnswersWhileMoreCloudCallsThanRuntimeThreadsAreHeld)
{
    test_support::HoldingServer silent_cloud;
    CloudWorld world(silent_cloud.origin());
    world.store(cloud_session(far, far));
    auto& harness = world.harness;
    const size_t held_calls = tasks::runtime().thread_count() + 1;
    for (size_t i = 0; i < held_calls; ++i)
        harness.app().run_line(pool_command_line("devices-" + std::to_string(i), "cloud_list_devices"));
    ASSERT_TRUE(silent_cloud.wait_for_connections(held_calls));

    harness.app().run_line(pool_command_line("local", "ffmpeg_status"));
    const std::atomic<bool> never {false};
    for (size_t seen = 0; !pool_replied(harness, "local"); seen = harness.lines().size())
        ASSERT_TRUE(harness.wait_for_lines(seen, never, std::chrono::seconds(60)));

    // The local reply came while every cloud call was still waiting on its open request.
    EXPECT_EQ(pool_replied_ids(harness), std::vector<std::string> {"local"});
    EXPECT_EQ(silent_cloud.held(), held_calls);

    silent_cloud.release();
    harness.app().wait_idle();
    for (size_t i = 0; i < held_calls; ++i)
        EXPECT_TRUE(pool_replied(harness, "devices-" + std::to_string(i))) << i;
}
