// A record of a change cut short that is there and cannot be read is not one that is absent: taken
// for none, the open would settle the change as if it had never begun (a held manifest put back
// without the copy that took its name, a held import's files left as the kill left them) and the
// project would fail every later open, or hold files no manifest lists. It stays, the open fails
// naming it and changes nothing, and the first open that can read it settles it.

#include "platform/write_watch.h"
#include "project/asset_import.h"
#include "project/change_guards.h"
#include "project/file_limits.h"
#include "project/interrupted_changes.h"
#include "project/project_store.h"
#include "project/scene_deletion.h"
#include "project/scene_rename.h"
#include "support/files.h"
#include "support/open_project.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using test_support::folder_tree;
using test_support::write_text;

namespace {

constexpr const char* incoming_id = "0123456789abcdef0123456789abcdef";

struct RecordKind {
    const char* name;
    std::string record; // relative to the project
    std::string text; // what this program writes there, or one it settles all the same
    std::string held; // a held folder the record settles, made empty beside it ("" for none)
    std::string given_up; // what opening without it gives up, as the failure says
};

std::vector<RecordKind> record_kinds()
{
    const std::string download = std::string(".kestrovan/library.") + incoming_id + ".incoming";
    const std::string website = std::string("assets/picture.") + incoming_id + ".incoming";
    const std::string install_given_up
        = "the files it put in the project stay, and those it replaced stay in ";
    return {
        {"scene deletion", std::string(project::scene_deletion_record),
            R"({"sceneId":"intro","batch":"1700000000123-intro"})", "",
            "the scene's files that it moved into the project's trash stay there."},
        {"change of scene settings", std::string(project::scene_rename_record),
            R"({"sceneId":"intro","previousName":"Before","name":"After","updatedAt":"2026-01-01T00:00:00.000Z"})",
            std::string(project::scene_settings_held) + ".held",
            "the scene's files go back to what they were before it."},
        {"save of the scene list", std::string(project::manifest_save_record),
            R"({"replaces":"0","manifest":{}})", std::string(project::manifest_save_held) + ".held",
            "the scene list and the scene files go back to what they were before it."},
        {"import of assets", std::string(project::asset_import_record), R"({"copies":[]})",
            std::string(project::asset_import_held) + ".held",
            "the files it copied stay in the assets folder, and the assets manifest goes back to what it was "
            "before it."},
        {"website import's install", website + "/import.record.json", "{}", website, install_given_up},
        {"library download's install", download + "/import.record.json", "{}", download, install_given_up},
    };
}

enum class Unreadable { FailingDisk, LargerThanItsLimit };

// The entries whose content differs between two states of a folder, by name only: a record over
// its limit holds megabytes that a message need not show.
std::vector<std::string> changed_entries(
    const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after)
{
    std::vector<std::string> changed;
    for (const auto& [name, content] : before)
        if (auto found = after.find(name); found == after.end() || found->second != content)
            changed.push_back(name);
    for (const auto& [name, content] : after)
        if (!before.contains(name)) changed.push_back(name);
    return changed;
}

} // namespace

TEST(UnreadableRecord, EveryKindStaysAndTheOpenFailsNamingItUntilItCanBeRead)
{
    if (!files::fail_reads_of({}, 0)) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    struct Restore {
        ~Restore() { files::fail_reads_of({}, 0); }
    } restore;
    for (const RecordKind& kind : record_kinds()) {
        for (const Unreadable how : {Unreadable::FailingDisk, Unreadable::LargerThanItsLimit}) {
            SCOPED_TRACE(std::string(kind.name)
                + (how == Unreadable::FailingDisk ? ", failing disk" : ", larger than its limit"));
            test_support::TempDir dir;
            test_support::write_project_of_scenes(dir.path(), {"intro", "outro"});
            // The project's data folder is there, as after any open: the lock's file goes there.
            fs::create_directories(dir / ".kestrovan");
            const fs::path record = dir / kind.record;
            if (!kind.held.empty()) fs::create_directories(dir / kind.held);
            fs::create_directories(record.parent_path());
            write_text(record, kind.text);
            if (how == Unreadable::FailingDisk)
                files::fail_reads_of(record, EIO);
            else // sparse: its size costs nothing on disk
                fs::resize_file(record, project::max_record_file_bytes + 1);
            const auto before = folder_tree(dir.path());

            const auto failed = test_support::open_project_at(dir.path());
            ASSERT_FALSE(failed) << "opened with an unreadable record";
            EXPECT_NE(failed.error().find("Could not read " + record.string() + ": "), std::string::npos)
                << failed.error();
            EXPECT_NE(failed.error().find(how == Unreadable::FailingDisk
                              ? "Input/output error"
                              : "the file is larger than the 8 MiB limit"),
                std::string::npos)
                << failed.error();
            // What the user can do where it never reads again (a bad sector), and what that gives up.
            EXPECT_NE(failed.error().find("Move " + record.string()
                          + " out of the project to open it without finishing that change; "),
                std::string::npos)
                << failed.error();
            EXPECT_NE(failed.error().find(kind.given_up), std::string::npos) << failed.error();
            EXPECT_EQ(changed_entries(before, folder_tree(dir.path())), std::vector<std::string> {});

            // Readable again: the next open settles it.
            files::fail_reads_of({}, 0);
            write_text(record, kind.text);
            const auto opened = test_support::open_project_at(dir.path());
            ASSERT_TRUE(opened) << opened.error();
            EXPECT_EQ(opened->scenes.size(), 2u);
            EXPECT_FALSE(fs::exists(record));
        }
    }
}

// An inspection of a folder answers what it is and changes nothing in it: a record of a change cut
// short waits for the open, which settles it.
TEST(UnreadableRecord, AnInspectionLeavesARecordForTheOpen)
{
    test_support::TempDir dir;
    test_support::write_project_of_scenes(dir.path(), {"intro", "outro"});
    const RecordKind kind = record_kinds().front();
    const fs::path record = dir / kind.record;
    fs::create_directories(record.parent_path());
    write_text(record, kind.text);
    const auto before = folder_tree(dir.path());

    const auto inspection = project::inspect_project_directory(dir.path().string());
    EXPECT_EQ(inspection.kind, model::InspectionKind::Valid) << inspection.message;
    EXPECT_EQ(folder_tree(dir.path()), before);

    ASSERT_TRUE(test_support::open_project_at(dir.path()));
    EXPECT_FALSE(fs::exists(record));
}
