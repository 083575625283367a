// Local agent runs in the built command driver, as a user runs it: the provider configured and its
// models listed through the driver's own commands against a loopback chat-completions server, a
// real project folder, and a second driver process reading the run back from its journal.

#include "app/motion_agent_run_harness.h"
#include "platform/files.h"
#include "platform/json/writer.h"
#include "support/invoke_front_end.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using test_support::InvokeFrontEnd;

// The reply of call `id`, or null after the hang guard.
json::Value reply_of(InvokeFrontEnd& driver, const std::string& id)
{
    auto reply = driver.reply(id);
    return reply ? *reply : json::Value();
}

// Configures and activates the compatible provider on `provider`, lists its models and opens
// `root`, each step answered before the next.
void prepare(InvokeFrontEnd& driver, const run_test::GatedProvider& provider, const fs::path& root)
{
    const std::pair<const char*, json::Object> steps[] = {
        {"configure_ai_provider",
            json::Object {{"configuration",
                json::Object {{"provider", "openai_compatible"}, {"baseUrl", provider.url()}}}}},
        {"activate_ai_provider", json::Object {{"provider", "openai_compatible"}}},
        {"list_ai_models", json::Object {{"provider", "openai_compatible"}}},
        {"open_project", json::Object {{"projectPath", root.string()}}},
    };
    for (const auto& [command, args] : steps) {
        driver.send(command, command, args);
        const json::Value reply = reply_of(driver, command);
        ASSERT_TRUE(reply.find("reply")) << command << ": " << json::to_compact(reply);
    }
}

std::vector<std::string> types_of(const std::vector<json::Value>& messages)
{
    std::vector<std::string> out;
    for (const auto& message : messages)
        out.push_back(message.find("type")->as_string());
    return out;
}

TEST(InvokeAgentRun, ARunCanceledWhileTheProviderHoldsItsReplyStopsAndAnotherProcessReadsItBack)
{
    test_support::TempDir home;
    const fs::path root = home / "project";
    fs::create_directories(root);
    test_support::write_sample_project(
        root, {test_support::sample_scene("intro"), test_support::sample_scene("chart")});
    run_test::GatedProvider provider;
    provider.push_text("An answer that comes too late.");
    provider.close_gate();

    {
        InvokeFrontEnd driver(KESTROVAN_INVOKE, home.path());
        prepare(driver, provider, root);
        driver.send("run", "run_motion_agent",
            json::Object {{"request", run_test::RunHarness::chat_request("r1")}, {"onEvent", "$channel"}});
        ASSERT_TRUE(provider.wait_for_requests(1));
        driver.send("cancel", "cancel_motion_agent", json::Object {{"runId", "r1"}});
        EXPECT_EQ(json::to_compact(*reply_of(driver, "cancel").find("reply")), "true");
        provider.open_gate();

        const json::Value reply = reply_of(driver, "run");
        ASSERT_TRUE(reply.find("reply")) << json::to_compact(reply);
        EXPECT_EQ(reply.find("reply")->find("message")->as_string(), "Stopped by user.");
        const auto types = types_of(driver.messages("run"));
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types.front(), "started");
        EXPECT_EQ(types.back(), "stopped");
        driver.close_input();
        ASSERT_TRUE(driver.wait_exit());
    }

    std::string status = "(no journal)";
    for (const auto& entry : fs::recursive_directory_iterator(home / "data"))
        if (entry.path().filename() == "r1.json")
            status = json::parse(files::read_file(entry.path()).value()).value().find("status")->as_string();
    EXPECT_EQ(status, "canceled");

    // A second process answers from the journal.
    InvokeFrontEnd second(KESTROVAN_INVOKE, home.path());
    second.send("open", "open_project", json::Object {{"projectPath", root.string()}});
    ASSERT_TRUE(reply_of(second, "open").find("reply"));
    second.send("resume", "resume_motion_agent", json::Object {{"runId", "r1"}, {"onEvent", "$channel"}});
    const json::Value resumed = reply_of(second, "resume");
    ASSERT_TRUE(resumed.find("reply")) << json::to_compact(resumed);
    EXPECT_EQ(resumed.find("reply")->find("message")->as_string(), "Stopped by user.");
    EXPECT_EQ(types_of(second.messages("resume")), (std::vector<std::string> {"started", "stopped"}));
}

} // namespace
