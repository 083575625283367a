// The run body carried through the real operation driver by the run command: the headless
// application, a real project folder, a loopback chat-completions server answering the discovery
// pass, the director, the writers and the scene editor, and a page answering the audits through the
// report commands. What the run wrote stays on disk whatever the outcome check says.

#include "app/creative_run_roles.h"
#include "app/motion_agent_run_harness.h"
#include "project/load.h"
#include "support/files.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

using run_test::CallLines;
using run_test::creative_roles;
using run_test::editor_patch;
using run_test::faded;
using run_test::RunHarness;
using run_test::Shot;
using run_test::Writers;

// An edit of `scene_id` locked from the scene inspector: no discovery, the scene editor's request
// comes first.
json::Object inspector_edit(std::string run_id, std::string scene_id)
{
    json::Object request = RunHarness::chat_request(std::move(run_id), "Fade the title in more softly");
    request.set("operation",
        json::Object {{"kind", "edit"}, {"source", "sceneInspector"}, {"targetSceneId", scene_id},
            {"targetSceneIds", json::Array {json::Value(scene_id)}}});
    request.set("requestScope",
        json::Object {{"kind", "lockedEdit"}, {"source", "sceneInspector"}, {"targetSceneId", scene_id}});
    return request;
}

std::vector<std::string> scene_ids(const model::LoadedProject& project)
{
    std::vector<std::string> ids;
    for (const auto& scene : project.scenes)
        ids.push_back(scene.scene.id);
    return ids;
}

// The project's files and folders with their contents, the editor's own ".kestrovan" folder left
// out.
std::map<std::string, std::string> project_files(const std::filesystem::path& root)
{
    auto tree = test_support::folder_tree(root);
    std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with(".kestrovan"); });
    return tree;
}

std::vector<json::Value> events_of_type(const CallLines& lines, std::string_view type)
{
    std::vector<json::Value> out;
    for (const auto& event : lines.events)
        if (event.find("type")->as_string() == type) out.push_back(event);
    return out;
}

TEST(RunBodyThroughTheDriver, AChatCreationKeepsTheWrittenScenesAndSendsAndJournalsTheDriversUsage)
{
    RunHarness run;
    run.provider.push_tool_call("create_scenes", "{}");
    run.provider.answer_by(creative_roles({Shot {"Alpha", 90}}, Writers::Answer));
    run.answer_page("call", "r1");
    const CallLines lines = run.run("call", RunHarness::chat_request("r1", "SCENE 1: Alpha\nShow alpha."));
    ASSERT_TRUE(lines.reply()) << lines.reply().error();
    const json::Value result = lines.reply().value();

    const auto project = test_support::must(project::load_project_from_root(run.root), "load");
    const std::vector<std::string> ids = scene_ids(project);
    ASSERT_GT(ids.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 2),
        (std::vector<std::string> {"intro", "chart"}));
    std::vector<std::string> expected_paths;
    for (size_t i = 2; i < ids.size(); ++i) {
        EXPECT_TRUE(
            run_test::holds_written_source(test_support::read_text(run.root / "code" / (ids[i] + ".js"))));
        expected_paths.push_back("scenes/" + ids[i] + ".json");
        expected_paths.push_back("code/" + ids[i] + ".js");
    }
    std::vector<std::string> changed;
    for (const auto& path : result.find("changedPaths")->as_array())
        changed.push_back(path.as_string());
    std::vector<std::string> sorted_changed = changed;
    std::sort(sorted_changed.begin(), sorted_changed.end());
    std::sort(expected_paths.begin(), expected_paths.end());
    EXPECT_TRUE(std::includes(
        sorted_changed.begin(), sorted_changed.end(), expected_paths.begin(), expected_paths.end()))
        << json::to_compact(*result.find("changedPaths"));
    EXPECT_TRUE(result.find("changed")->as_bool());
    // The newest scene is the one the editor shows.
    EXPECT_EQ(result.find("selectedSceneId")->as_string(), ids.back());

    // The body's usage event comes last and holds the driver's totals: the director and one writer
    // per new scene, the discovery calls not among them. Every usage event is journaled as sent.
    const auto usage = events_of_type(lines, "usage");
    ASSERT_FALSE(usage.empty());
    const uint64_t writers = ids.size() - 2;
    EXPECT_EQ(json::to_compact(usage.back()),
        json::to_compact(json::Value(json::Object {{"type", "usage"}, {"inputTokens", 10 + 100 * writers},
            {"outputTokens", 5 + 50 * writers}, {"totalTokens", 15 + 150 * writers}})));
    EXPECT_EQ(lines.types().back(), "done");
    const json::Value journal = run.journal("r1");
    EXPECT_EQ(journal.find("status")->as_string(), "succeeded");
    std::vector<std::string> journaled_usage;
    for (const auto& event : journal.find("events")->as_array())
        if (event.find("type")->as_string() == "usage") journaled_usage.push_back(json::to_compact(event));
    std::vector<std::string> sent_usage;
    for (const auto& event : usage)
        sent_usage.push_back(json::to_compact(event));
    EXPECT_EQ(journaled_usage, sent_usage);
    EXPECT_EQ(json::to_compact(journal.find("events")->as_array().back()), sent_usage.back());
}

TEST(RunBodyThroughTheDriver, ACreationWhoseWritersAllFailEndsWithNoScenesAndLeavesTheProjectAsItWas)
{
    RunHarness run;
    const auto before = project_files(run.root);
    run.provider.push_tool_call("create_scenes", "{}");
    run.provider.answer_by(creative_roles({Shot {"Alpha", 90}}, Writers::Fail));
    run.answer_page("call", "r1");
    const CallLines lines = run.run("call", RunHarness::chat_request("r1", "SCENE 1: Alpha\nShow alpha."));
    ASSERT_FALSE(lines.reply());
    EXPECT_EQ(lines.reply().error(), "CREATION_PRODUCED_NO_SCENES");
    EXPECT_EQ(lines.types().back(), "error");
    const auto summaries = events_of_type(lines, "sceneBuildSummary");
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].find("savedCount")->as_unsigned(), 0u);
    EXPECT_EQ(run.journal_status("r1"), "failed");
    EXPECT_EQ(project_files(run.root), before);
}

// An edit whose editor request the gate holds while the user saves another scene's code.
class HeldEdit : public ::testing::Test {
protected:
    CallLines edit_while_the_user_saves(std::string_view new_text, const std::string& chart_code)
    {
        run.provider.push(editor_patch(faded, new_text));
        run.provider.close_gate();
        run.answer_page("call", "r1");
        run.start_run("call", inspector_edit("r1", "intro"));
        EXPECT_TRUE(run.provider.wait_for_requests(1));
        if (!chart_code.empty()) {
            // A synchronous command: it has replied when it returns, while the run still waits.
            run.start("save", "save_scene_code", json::Object {{"sceneId", "chart"}, {"code", chart_code}});
            const auto saved = run.lines_of("save").reply();
            EXPECT_TRUE(saved) << saved.error();
        }
        run.provider.open_gate();
        return run.finish("call");
    }

    std::string code(std::string_view id)
    {
        return test_support::read_text(run.root / "code" / (std::string(id) + ".js"));
    }

    RunHarness run;
};

TEST_F(HeldEdit, AnEditThatChangesItsTargetSucceedsWithTheEditOnDisk)
{
    const std::string intro = code("intro");
    const CallLines lines = edit_while_the_user_saves("state.title.alpha = enter * 0.8;", "");
    ASSERT_TRUE(lines.reply()) << lines.reply().error();
    // The edit pipeline saves through the project store; its code file is still the run's change.
    const json::Value result = lines.reply().value();
    EXPECT_EQ(result.find("message")->as_string(), "Updated and validated scene Scene intro.");
    EXPECT_EQ(json::to_compact(*result.find("changedPaths")), R"(["code/intro.js"])");
    EXPECT_TRUE(result.find("changed")->as_bool());
    EXPECT_NE(code("intro").find("state.title.alpha = enter * 0.8;"), std::string::npos);
    EXPECT_EQ(run.journal_status("r1"), "succeeded");
    EXPECT_NE(code("intro"), intro);
}

TEST_F(HeldEdit, AnotherSceneSavedDuringTheRunIsNotTheRunsAndBothWritesStay)
{
    const std::string chart = code("chart") + "\n// saved by the user\n";
    const CallLines lines = edit_while_the_user_saves("state.title.alpha = enter * 0.8;", chart);
    ASSERT_TRUE(lines.reply()) << lines.reply().error();
    const json::Value result = lines.reply().value();
    EXPECT_EQ(json::to_compact(*result.find("changedPaths")), R"(["code/intro.js"])");
    EXPECT_NE(code("intro").find("state.title.alpha = enter * 0.8;"), std::string::npos);
    EXPECT_EQ(code("chart"), chart);
    EXPECT_EQ(run.journal_status("r1"), "succeeded");
}

} // namespace
