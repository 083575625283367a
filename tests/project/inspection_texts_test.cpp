// The inspection replies whose texts come from the folder itself or from where "project.json"
// leads.

#include "project/project_store.h"
#include "support/files.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

TEST(InspectProjectDirectory, AnUnsupportedSchemaIsQuotedAsAJsonString)
{
    const std::pair<const char*, const char*> schemas[] = {
        {R"("a\u001bb")", R"("a\u001bb")"},
        {R"("tab\there \"quoted\" back\\slash")", R"("tab\there \"quoted\" back\\slash")"},
        {R"("kestrovan.project.v3 ÿ")", R"("kestrovan.project.v3 ÿ")"},
    };
    for (const auto& [schema, quoted] : schemas) {
        test_support::TempDir dir;
        test_support::write_text(dir / "project.json", std::string(R"({"schema": )") + schema + "}");
        const auto reply = project::inspect_project_directory(dir.path().string());
        EXPECT_EQ(reply.kind, model::InspectionKind::UnsupportedSchema) << schema;
        EXPECT_EQ(reply.message, std::string("This project uses the unsupported schema ") + quoted + ".");
    }
}

TEST(InspectProjectDirectory, AManifestThatLeadsOutOfTheFolderIsAnIncompleteProject)
{
    test_support::TempDir dir;
    test_support::TempDir outside;
    test_support::write_sample_project(outside.path(), {test_support::sample_scene("intro")});
    test_support::write_sample_project(dir.path(), {test_support::sample_scene("intro")});
    fs::remove(dir / "project.json");
    fs::create_symlink(outside / "project.json", dir / "project.json");

    const auto reply = project::inspect_project_directory(dir.path().string());
    EXPECT_EQ(reply.kind, model::InspectionKind::Invalid);
    EXPECT_EQ(reply.message,
        "This looks like a Kestrovan project, but it is incomplete or contains invalid project files.");
    EXPECT_FALSE(reply.name);
}
