// The inspection replies whose texts come from the folder itself or from where "project.json"
// leads.

#include "project/load.h"
#include "project/project_lock.h"
#include "project/project_store.h"
#include "support/files.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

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
        // The manifest holds nothing but its schema, so the unsupported schema has to be reported
        // ahead of the fields that are missing.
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
    // Both folders hold a complete sample project, so the link that leads outside is the only
    // thing wrong with the inspected one.
    test_support::write_sample_project(outside.path(), {test_support::sample_scene("intro")});
    test_support::write_sample_project(dir.path(), {test_support::sample_scene("intro")});
    fs::remove(dir / "project.json");
    fs::create_symlink(outside / "project.json", dir / "project.json");

    const auto reply = project::inspect_project_directory(dir.path().string());
    EXPECT_EQ(reply.kind, model::InspectionKind::Invalid);
    EXPECT_EQ(reply.message,
        "This looks like a Kestrovan project, but it is incomplete or contains invalid project files.");
    // No name is given, although the manifest behind the link could be read.
    EXPECT_FALSE(reply.name);
}

// Every file below `folder` with its bytes and modification time: an inspection leaves all as it
// found them, and makes none.
std::map<std::string, std::string> files_below(const fs::path& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        if (!entry.is_regular_file()) {
            // Folders are listed too, with a trailing slash and no bytes, so a folder made by an
            // inspection shows up even when it is empty.
            files[name + "/"] = "";
            continue;
        }
        struct stat status { };
        // A failed stat marks the running test as failed but does not stop it; the zeroed status
        // then gives the time 0.0.
        EXPECT_EQ(::stat(entry.path().c_str(), &status), 0);
        // The time goes down to nanoseconds, so a file rewritten with the same bytes still
        // differs. A file holding "x", changed at 12 s and 5 ns, becomes "x @12.5", a text meant
        // only for comparing.
        files[name] = test_support::read_text(entry.path()) + " @" + std::to_string(status.st_mtim.tv_sec)
            + "." + std::to_string(status.st_mtim.tv_nsec);
    }
    return files;
}

TEST(InspectProjectDirectory, AnInspectionWritesNothingThoughAPictureCameIntoTheAssetsByHand)
{
    test_support::TempDir dir;
    test_support::write_sample_project(dir.path(), {test_support::sample_scene("intro")});
    // Copied in by hand after the assets manifest was written: the open's upkeep would list it.
    test_support::write_text(
        dir / "assets" / "picture.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>)");
    const auto before = files_below(dir.path());

    const auto reply = project::inspect_project_directory(dir.path().string());
    EXPECT_EQ(reply.kind, model::InspectionKind::Valid) << reply.message;
    EXPECT_EQ(files_below(dir.path()), before);
    // The folder had no lock file yet, and the inspection must not make one or the folder for it.
    EXPECT_FALSE(fs::exists(dir / ".kestrovan"));

    // A project that an editor has used keeps its lock file, and is inspected under its lock.
    ASSERT_TRUE(project::load_project_from_root(dir.path()));
    ASSERT_TRUE(fs::exists(dir / project::project_lock_file));
    // Loading may have listed the first picture, so a second one gives the inspection under the
    // lock an unlisted file again.
    test_support::write_text(
        dir / "assets" / "second.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="2" height="2"/>)");
    // A fresh snapshot is needed, as the load has added at least the lock file since the first
    // one.
    const auto used = files_below(dir.path());
    EXPECT_EQ(project::inspect_project_directory(dir.path().string()).kind, model::InspectionKind::Valid);
    EXPECT_EQ(files_below(dir.path()), used);
}
