// The reply and the "projectChanged" event of a finished run are made from one text of the
// installed project; they must be byte for byte what the records write themselves.

#include "cloud/managed_runs/managed_agent_run.h"
#include "cloud/managed_runs/managed_project.h"
#include "model/agent_stream_event.h"
#include "platform/json/writer.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(ManagedRunTexts, TheReplyAndTheEventMadeFromOneProjectTextEqualTheRecordsOwnTexts)
{
    test_support::TempDir home;
    const fs::path root = fs::canonical(home.path());
    test_support::write_sample_project(root, {test_support::sample_scene("intro")});
    model::LoadedProject project = test_support::returned_project(root);
    // Text the writer escapes, one line like the member the reply's text is cut at.
    project.scenes.back().code += "// \"quoted\" ,\"project\":{ \\ tab\t caf\u00e9 \U0001F600\n";
    const std::string project_text = json::to_compact(project.to_json());

    const struct {
        const char* name;
        std::string message;
        std::optional<std::string> selected;
        std::optional<std::string> request_id;
        uint64_t revision;
    } cases[] = {
        {"plain", "Done", std::nullopt, std::nullopt, 8},
        {"a message that looks like the member", R"(,"project":{"root":"",)", "intro", "req-1", 0},
        {"the largest revision", "Done", "outro", std::nullopt, std::numeric_limits<uint64_t>::max()},
    };
    for (const auto& c : cases) {
        model::MotionAgentResult result = test_support::returned_result(root);
        result.message = c.message;
        result.selected_scene_id = c.selected;
        result.request_id = c.request_id;
        result.project = project;
        const std::string expected = result.body();
        // Made without the project's own copy, as the install does, and with it.
        model::MotionAgentResult without = result;
        without.project = model::LoadedProject {};
        EXPECT_EQ(cloud::managed_result_body(without, project_text), expected) << c.name;
        EXPECT_EQ(cloud::managed_result_body(result, project_text), expected) << c.name;

        const model::AgentStreamEvent changed {
            model::AgentStreamEvent::ProjectChanged {c.revision, "project.json", project}};
        EXPECT_EQ(cloud::project_changed_body(c.revision, project_text), changed.body()) << c.name;
    }
}

} // namespace
