// The fake page that end-to-end run tests put in front of a driver process: what it answers, for
// which call, and that it drives the real driver's request lines and replies.

#include "support/files.h"
#include "support/invoke_front_end.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// A stand-in driver: once the page's first line arrives (the run's start, which a real driver
// needs before it says anything), it prints a run's diagnostics requests on the channel of call
// "r1" (and one on another call), replies to every line the page writes with that line as its
// reply, and ends once its input is closed.
void write_script(const fs::path& path)
{
    test_support::write_text(path, R"(#!/bin/sh
event() { printf '{"id":"%s","channel":"onEvent","message":%s}\n' "$1" "$2"; }
echo_back() { read -r line || exit 0; printf '{"id":"%s","ok":true,"reply":%s}\n' "$1" "$line"; }
read -r start || exit 0
event r1 '{"type":"draftDiagnosticsRequested","requestId":"draft-run-7-0-1","sceneName":"Intro","code":"","durationFrames":90,"engine":"pixi","layer":"scene","width":1920,"height":1080,"fps":30,"assetPaths":[]}'
echo_back seen-1
event r1 '{"type":"diagnosticsRequested","revision":3,"project":{}}'
echo_back seen-2
event r1 '{"type":"projectChanged","revision":4,"path":"code/intro.js","project":{}}'
echo_back seen-3
event r2 '{"type":"diagnosticsRequested","revision":5,"project":{}}'
event r1 '{"type":"usage","input":1,"output":2,"total":3}'
printf '{"id":"r1","ok":true,"reply":null}\n'
while read -r line; do printf '{"id":"late","ok":true,"reply":%s}\n' "$line"; done
)");
    ::chmod(path.c_str(), 0755);
}

// The report the page sent, as compact text.
std::string report_of(const std::optional<json::Value>& seen)
{
    const auto* reply = seen ? seen->find("reply") : nullptr;
    const auto* args = reply ? reply->find("args") : nullptr;
    const auto* report = args ? args->find("report") : nullptr;
    return report ? json::to_compact(*report) : std::string();
}

std::string command_of(const std::optional<json::Value>& seen)
{
    const auto* reply = seen ? seen->find("reply") : nullptr;
    const auto* cmd = reply ? reply->find("cmd") : nullptr;
    return cmd && cmd->is_string() ? cmd->as_string() : std::string();
}

TEST(InvokeFrontEnd, AnswersEachDiagnosticsRequestOfTheWatchedCallThroughTheReportCommands)
{
    test_support::TempDir home;
    write_script(home / "driver.sh");
    const json::Array finding {
        json::Object {{"severity", "error"}, {"phase", "compile"}, {"message", "x is undefined"}}};
    test_support::InvokeFrontEnd page(home / "driver.sh", home.path());
    page.answer_run("r1", "run-7",
        test_support::InvokeFrontEnd::Answers {.scenes
            =
                [](const json::Value&) {
                    return json::Array {json::Object {{"sceneId", "intro"}, {"diagnostics", json::Array {}}}};
                },
            .draft = [&](const json::Value&) { return finding; }});
    // Only now that the page answers the run may its first request arrive.
    page.send("r1", "start_agent_run");

    const auto draft = page.reply("seen-1");
    EXPECT_EQ(command_of(draft), "report_agent_draft_diagnostics");
    EXPECT_EQ(report_of(draft),
        R"({"runId":"run-7","requestId":"draft-run-7-0-1","diagnostics":[{"severity":"error","phase":"compile",)"
        R"("message":"x is undefined"}]})");
    for (const auto& [seen, revision] : {std::pair {"seen-2", "3"}, std::pair {"seen-3", "4"}}) {
        const auto audit = page.reply(seen);
        EXPECT_EQ(command_of(audit), "report_agent_diagnostics") << seen;
        EXPECT_EQ(report_of(audit),
            std::string(R"({"runId":"run-7","revision":)") + revision
                + R"(,"scenes":[{"sceneId":"intro","diagnostics":[]}]})")
            << seen;
    }
    ASSERT_TRUE(page.reply("r1"));
    EXPECT_EQ(page.messages("r1").size(), 4u);
    EXPECT_EQ(page.messages("r2").size(), 1u);

    // The other call's request and the usage event went unanswered: nothing came back late.
    page.close_input();
    const auto status = page.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << status->text();
    for (const auto& line : page.lines())
        EXPECT_NE(line.find("id")->as_string(), "late") << json::to_compact(line);
}

TEST(InvokeFrontEnd, DrivesTheRealDriverLineByLine)
{
    test_support::TempDir home;
    test_support::InvokeFrontEnd page(KESTROVAN_INVOKE, home.path());
    page.send("p1", "get_active_ai_provider");
    const auto reply = page.reply("p1");
    ASSERT_TRUE(reply) << page.err();
    ASSERT_NE(reply->find("ok"), nullptr);
    EXPECT_TRUE(reply->find("ok")->as_bool()) << json::to_compact(*reply);
    page.send("p2", "no_such_command");
    const auto refused = page.reply("p2");
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->find("ok")->as_bool());

    page.close_input();
    const auto status = page.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << status->text() << page.err();
}

} // namespace
