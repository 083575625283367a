// The project a kept write reports to the front end is the project as a full load reads it after
// the write, whatever the write changed; a write the loader refuses leaves it as it was.

#include "project/load.h"
#include "project/load_cache.h"
#include "project_fs_fixture.h"

#include <cstdlib>
#include <gmock/gmock.h>

namespace agent_fs_test {
namespace {

class ProjectFsReload : public ProjectFsFixture {
protected:
    void SetUp() override
    {
        ProjectFsFixture::SetUp();
        add_scene("Intro");
        add_scene("Outro");
        add_scene("Credits", "canvas2d");
    }
};

// One call of the tool on the project as the steps before it left it.
struct Step {
    const char* name;
    // Made on disk before the call, as another program might.
    std::function<void(const fs::path& root)> prepare;
    json::Object arguments;
    bool kept;
};

TEST_F(ProjectFsReload, EveryKeptWriteReportsTheProjectAFullLoadReadsAndARefusedOneReportsNothing)
{
    const auto nothing = [](const fs::path&) {};
    const std::vector<Step> steps {
        {"a code edit", nothing,
            {{"action", "write"}, {"path", "code/intro.js"}, {"content", pixi_source("first edit")}}, true},
        {"a replace inside the code", nothing,
            {{"action", "replace"}, {"path", "code/intro.js"}, {"oldText", "first edit"},
                {"newText", "second edit"}},
            true},
        {"a rename of the entry function", nothing,
            {{"action", "replace"}, {"path", "code/intro.js"}, {"oldText", "drawPixiFrame"},
                {"newText", "drawRenamedFrame"}},
            false},
        {"a write that leaves no entry function", nothing,
            {{"action", "write"}, {"path", "code/outro.js"}, {"content", "// nothing to draw\n"}}, false},
        {"a write of code another scene reaches through a link",
            [](const fs::path& root) {
                fs::remove(root / "code/outro.js");
                fs::create_symlink(root / "code/intro.js", root / "code/outro.js");
            },
            {{"action", "write"}, {"path", "code/intro.js"}, {"content", pixi_source("shared")}}, true},
        {"a batch of two scenes", nothing,
            {{"action", "writeScenes"},
                {"writes",
                    json::Array {
                        json::Object {{"path", "code/intro.js"}, {"content", pixi_source("batch one")}},
                        json::Object {{"path", "code/credits.js"},
                            {"content", read("code/credits.js") + "// batch two\n"}}}}},
            true},
    };
    start(FrontEnd::Answers);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.prepare(root);
        const size_t events_before = sent().size();
        const auto reply = tool->structured_call(args(step.arguments));
        const auto events = sent();
        const auto loaded = project::load_project_from_root(root);
        if (!step.kept) {
            EXPECT_FALSE(reply);
            EXPECT_EQ(events.size(), events_before);
            continue;
        }
        ASSERT_TRUE(reply) << reply.error();
        ASSERT_GT(events.size(), events_before);
        const auto* changed = std::get_if<model::AgentStreamEvent::ProjectChanged>(&events.back().data);
        ASSERT_NE(changed, nullptr);
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(changed->project, *loaded);
        // The same project gives the same event text.
        EXPECT_EQ(events.back().body(),
            (model::AgentStreamEvent {
                 model::AgentStreamEvent::ProjectChanged {changed->revision, changed->path, *loaded}})
                .body());
    }
    EXPECT_EQ(read("code/outro.js"), read("code/intro.js"));
}

// Another program's change between two kept writes reaches the second one's report: the project it
// reports is the one a load that reads every file gives.
TEST_F(ProjectFsReload, AnotherProgramsChangeBetweenTwoWritesReachesTheSecondOnesReport)
{
    struct Between {
        const char* name;
        std::string command; // run in the project's folder
    };
    const std::vector<Between> changes {
        {"another scene's code appended to", "printf '// from a shell\\n' >> code/outro.js"},
        {"another scene's code replaced through a file named as the editor's temporary files",
            "cp code/credits.js code/.tmpAbC123 && printf '// from a shell\\n' >> code/.tmpAbC123 && "
            "mv code/.tmpAbC123 code/credits.js"},
        {"the written code appended to", "printf '// from a shell\\n' >> code/intro.js"},
        {"a scene's metadata rewritten",
            "sed -i 's/clean editorial motion/calm editorial motion/' scenes/outro.json"},
    };
    start(FrontEnd::Answers);
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        const auto first = tool->structured_call(args(
            {{"action", "write"}, {"path", "code/intro.js"}, {"content", pixi_source("before the change")}}));
        ASSERT_TRUE(first) << first.error();
        const std::string command = "cd '" + root.string() + "' && " + change.command;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        // The model reads the file before it writes it again: a write made from the code the run
        // itself left would not replace another program's change.
        const auto reread = tool->structured_call(args({{"action", "read"}, {"path", "code/intro.js"}}));
        ASSERT_TRUE(reread) << reread.error();

        const auto second = tool->structured_call(
            args({{"action", "write"}, {"path", "code/intro.js"}, {"content", pixi_source(change.name)}}));
        ASSERT_TRUE(second) << second.error();
        const auto events = sent();
        ASSERT_FALSE(events.empty());
        const auto* changed = std::get_if<model::AgentStreamEvent::ProjectChanged>(&events.back().data);
        ASSERT_NE(changed, nullptr);
        project::LoadCache::process().clear();
        const auto fresh = project::load_project_from_root(root);
        ASSERT_TRUE(fresh) << fresh.error();
        EXPECT_EQ(changed->project, *fresh);
    }
    EXPECT_NE(read("code/outro.js").find("// from a shell"), std::string::npos);
    EXPECT_NE(read("scenes/outro.json").find("calm"), std::string::npos);
}

} // namespace
} // namespace agent_fs_test
