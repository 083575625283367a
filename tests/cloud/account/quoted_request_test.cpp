// A cloud (or whatever answers in its place) whose refusal quotes the request it refused, through
// the real dispatcher: the tokens it quotes reach no reply.

#include "support/cloud_world.h"

#include <gtest/gtest.h>

using test_support::cloud_session;
using test_support::CloudWorld;
using test_support::FakeCloud;
using namespace test_support::cloud_times;

TEST(CloudRefusals, ARefusalThatQuotesTheRequestItRefusedRepliesNeitherToken)
{
    struct Case {
        std::string_view command;
        bool access_due; // the call refreshes first, and the refresh is refused
    };
    const Case cases[] = {
        {"cloud_list_devices", false},
        {"cloud_list_devices", true},
        {"cloud_get_account", true},
    };
    for (const Case& c : cases) {
        CloudWorld world;
        world.store(cloud_session(c.access_due ? now : far, far, "AT-1-0", "RT-1-0"));
        world.cloud.answer_on(FakeCloud::devices_path, FakeCloud::quoting_request(403));
        world.cloud.refresh_by(FakeCloud::quoting_request(400));
        const std::string text = world.harness.error(c.command, {});
        const std::string context
            = std::string(c.command) + (c.access_due ? " after a refresh: " : ": ") + text;
        // The cloud's text is the reply, with what it quoted masked.
        EXPECT_TRUE(text.starts_with("Refused (request: ")) << context;
        EXPECT_NE(text.find("[redacted]"), std::string::npos) << context;
        EXPECT_EQ(text.find("AT-1-0"), std::string::npos) << context;
        EXPECT_EQ(text.find("RT-1-0"), std::string::npos) << context;
    }
}
