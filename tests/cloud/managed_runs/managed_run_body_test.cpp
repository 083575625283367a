#include "cloud/managed_runs/managed_agent_install.h"
#include "cloud/managed_runs/managed_agent_run.h"
#include "cloud/managed_runs/managed_project.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "project/load.h"
#include "support/files.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace {

namespace fs = std::filesystem;
using test_support::must;

TEST(ManagedInstallResult, TheInstalledProjectIsWhatALoadOfTheSwappedFolderReads)
{
    // The parent folder's name reaches the reply's paths: plain, non-ASCII, and not UTF-8 at all.
    for (const std::string parent : {"plain", "Filme é 2", "raw\xff\xfe"}) {
        SCOPED_TRACE(parent);
        test_support::TempDir home;
        const fs::path root = fs::canonical(home.path()) / parent / "project";
        fs::create_directories(root);
        test_support::write_sample_project(root, {test_support::sample_scene("intro")});
        fs::create_directories(root / "assets");
        test_support::write_text(root / "assets" / "logo.svg", std::string(300, 'L'));
        must(project::load_project_from_root(root), "first load");

        const auto installed
            = cloud::install_managed_agent_project(root, test_support::returned_project(root));
        ASSERT_TRUE(installed) << installed.error();
        const auto loaded = must(project::load_project_from_root(root), "load after the install");
        EXPECT_EQ(installed->to_json(), loaded.to_json());
        EXPECT_EQ(*installed, loaded);
    }
}

TEST(ManagedRunStart, TheStartBodyIsTheCompactTextOfTheRequestAndTheProject)
{
    test_support::TempDir home;
    const fs::path root = fs::canonical(home.path()) / "project";
    fs::create_directories(root);
    test_support::write_sample_project(root, {test_support::sample_scene("intro")});
    auto project = test_support::returned_project(root);
    // Text that the writer must escape, and text it must pass through.
    project.scenes.front().code += "// \"quoted\" \\ tab\t line\u2028 \x01 caf\u00e9 \U0001F600\n";

    model::MotionAgentRequest request;
    request.run_id = "run-7";
    request.message = "Make the intro \"louder\"";
    request.model = "gpt-test";
    request.operation
        = must(json::from_value<model::AgentOperation>(json::Object {{"kind", "create"}, {"source", "chat"}}),
            "operation");

    const std::string expected
        = json::to_compact(json::Object {{"request", request.serialize()}, {"project", project.to_json()}});
    EXPECT_EQ(cloud::run_start_body(request, project), expected);
}

} // namespace
