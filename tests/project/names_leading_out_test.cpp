// A project folder may come from anyone (a zip, a USB stick): the names its records and held
// folders hold, and its own folders, never lead an open to write, rename or remove anything outside
// the project.

#include "model/project_inspection.h"
#include "project/asset_import.h"
#include "project/change_guards.h"
#include "project/folder_swaps.h"
#include "project/load.h"
#include "project/project_paths.h"
#include "project/project_store.h"
#include "support/files.h"
#include "support/open_project.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A project at home/project beside a folder of the user's own at home/outside.
struct World {
    World()
    {
        fs::create_directories(root);
        test_support::write_sample_project(root, {intro});
        fs::create_directories(outside);
        test_support::write_text(outside / "victim.txt", "the user's own\n");
    }

    std::string refusal(const fs::path& folder) const
    {
        return fmt::format(
            "Project folder {} is a symbolic link or resolves outside the selected project folder.",
            folder.string());
    }

    test_support::TempDir home;
    const fs::path root = fs::canonical(home.path()) / "project";
    const fs::path outside = fs::canonical(home.path()) / "outside";
    const test_support::SampleScene intro = test_support::sample_scene("intro");
};

// A held copy's name as a change writes it: its order, then its path with "%" and "/" escaped.
std::string held_entry(const std::string& path)
{
    std::string name = "0-";
    for (const char c : path) {
        if (c == '/')
            name += "%2F";
        else
            name += c;
    }
    return name;
}

// The held folders of every change that holds what it replaces, without their ".held".
constexpr std::string_view held_kinds[] = {project::code_save_held, project::scene_settings_held,
    project::scene_addition_held, project::manifest_save_held, project::asset_import_held};

// Whether one of the project's own folders is a link.
bool own_folder_linked(const fs::path& root)
{
    for (const std::string_view folder : project::own_top_folders)
        if (fs::is_symlink(root / folder)) return true;
    return false;
}

} // namespace

TEST(RecordedProjectPath, KeepsPlainNamesBelowTheRootAndRefusesEveryWayOut)
{
    World world;
    fs::create_directory_symlink(world.outside, world.root / "linked");
    fs::create_directory_symlink(world.root / "scenes", world.root / "scenes-alias");
    const std::string outside_text = " resolves outside the selected project folder.";
    struct Case {
        std::string name;
        std::string outcome;
    };
    const Case cases[] = {
        {"code/intro.js", (world.root / "code/intro.js").string()},
        {"code/missing.js", (world.root / "code/missing.js").string()},
        {"top.json", (world.root / "top.json").string()},
        // The last name is not followed by a rename or a removal: it may be a link.
        {"linked", (world.root / "linked").string()},
        {(world.outside / "victim.txt").string(),
            "Project file " + (world.outside / "victim.txt").string() + outside_text},
        {"../outside/victim.txt", "Project file ../outside/victim.txt" + outside_text},
        {"code/../../outside/victim.txt", "Project file code/../../outside/victim.txt" + outside_text},
        {"linked/victim.txt", "Project file linked/victim.txt" + outside_text},
        // A link that stays inside is still a link: a record's name never passes one.
        {"scenes-alias/intro.json", "Project file scenes-alias/intro.json" + outside_text},
        {"..", "Project file .." + outside_text},
        // A record names files: never one of the folders every other check relies on.
        {"assets", "Project file assets is one of the project's own folders."},
        {"./.kestrovan", "Project file ./.kestrovan is one of the project's own folders."},
        {"scenes", "Project file scenes is one of the project's own folders."},
        {"code/../code", "Project file code/../code is one of the project's own folders."},
        {"", "Project file " + outside_text},
        {"missing/file.json",
            "Could not resolve " + (world.root / "missing").string()
                + ": No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        const auto path = project::recorded_project_path(world.root, c.name);
        EXPECT_EQ(path ? path->string() : path.error(), c.outcome) << c.name;
    }
}

TEST(HeldCopies, AnOpenPutsNoHeldCopyBackOutsideTheProject)
{
    enum class Way { Absolute, DotDot, LinkInside };
    for (const std::string_view kind : held_kinds) {
        for (const Way way : {Way::Absolute, Way::DotDot, Way::LinkInside}) {
            World world;
            const std::string name = way == Way::Absolute ? (world.outside / "victim.txt").string()
                : way == Way::DotDot                      ? std::string("../outside/victim.txt")
                                                          : std::string("linked/victim.txt");
            SCOPED_TRACE(fmt::format("{}: {}", kind, name));
            if (way == Way::LinkInside) fs::create_directory_symlink(world.outside, world.root / "linked");
            // A legitimate copy beside the hostile one: neither goes back while one leads out.
            const fs::path held = world.root / (std::string(kind) + ".held");
            fs::create_directories(held);
            test_support::write_text(held / "0-code%2Fintro.js", "// held\n");
            test_support::write_text(held / held_entry(name).replace(0, 1, "1"), "hostile bytes\n");
            const auto outside_before = test_support::folder_tree(world.outside);
            const std::string code_before = test_support::read_text(world.root / "code/intro.js");

            const auto opened = test_support::open_project_at(world.root);
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(),
                fmt::format(
                    "Could not put back {}: Project file {} resolves outside the selected project folder.",
                    (held / held_entry(name).replace(0, 1, "1")).string(), name));
            EXPECT_EQ(test_support::folder_tree(world.outside), outside_before);
            EXPECT_EQ(test_support::read_text(world.root / "code/intro.js"), code_before);
            // Nothing was acted on: the held folder waits for the user.
            EXPECT_TRUE(fs::exists(held / held_entry(name).replace(0, 1, "1")));
        }
    }
}

// A held copy that a sync client or a shared drive left as a link, or under the name of one of
// the project's own folders, would take that folder's place once put back, and every later write of
// the project would follow it.
TEST(HeldCopies, AnOpenPutsBackNoLinkAndNothingInThePlaceOfTheProjectsOwnFolders)
{
    struct Entry {
        std::string name;
        enum { LinkToFolder, LinkToFile, PlainFile } kind;
    };
    std::vector<Entry> entries;
    for (const std::string_view folder : project::own_top_folders) {
        entries.push_back({std::string(folder), Entry::LinkToFolder});
        entries.push_back({std::string(folder), Entry::PlainFile});
    }
    entries.push_back({"code/intro.js", Entry::LinkToFile});
    for (const std::string_view kind : held_kinds) {
        for (const Entry& entry : entries) {
            World world;
            SCOPED_TRACE(fmt::format("{}: {} ({})", kind, entry.name, static_cast<int>(entry.kind)));
            // The folder the copy is named for is gone (a sync client removed it), so that nothing
            // stands in the way of a rename; ".kestrovan" holds the held folder itself.
            if (entry.name != ".kestrovan" && entry.kind != Entry::LinkToFile)
                fs::remove_all(world.root / entry.name);
            const fs::path held = world.root / (std::string(kind) + ".held");
            fs::create_directories(held);
            const fs::path copy = held / held_entry(entry.name);
            if (entry.kind == Entry::LinkToFolder)
                fs::create_directory_symlink(world.outside, copy);
            else if (entry.kind == Entry::LinkToFile)
                fs::create_symlink(world.outside / "victim.txt", copy);
            else
                test_support::write_text(copy, "hostile bytes\n");
            const auto outside_before = test_support::folder_tree(world.outside);

            const auto opened = test_support::open_project_at(world.root);
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(),
                entry.kind == Entry::PlainFile
                    ? fmt::format(
                        "Could not put back {}: Project file {} is one of the project's own folders.",
                        copy.string(), entry.name)
                    : fmt::format("Could not put back {}: not a regular file", copy.string()));
            EXPECT_EQ(test_support::folder_tree(world.outside), outside_before);
            EXPECT_FALSE(own_folder_linked(world.root));
            EXPECT_FALSE(fs::is_symlink(world.root / "code/intro.js"));
            // Nothing was acted on: the held folder waits for the user.
            EXPECT_TRUE(fs::exists(fs::symlink_status(copy)));
        }
    }
}

// The open found nothing to settle; the link appears in a held folder afterwards, and the import
// that settles it first must not write the picked file through it.
TEST(HeldCopies, AnImportWritesNothingThroughAHeldLinkThatAppearedAfterTheOpen)
{
    for (const std::string_view kind : held_kinds) {
        World world;
        SCOPED_TRACE(kind);
        test_support::NoAssetScope scope;
        project::ActiveRoot active("Project state lock was poisoned.");
        const auto opened = project::open_project(scope, active, world.root.string());
        ASSERT_TRUE(opened) << opened.error();
        fs::remove_all(world.root / "assets");
        const fs::path held = world.root / (std::string(kind) + ".held");
        fs::create_directories(held);
        fs::create_directory_symlink(world.outside, held / "0-assets");
        const fs::path picked = world.home.path() / "picked" / "logo.svg";
        fs::create_directories(picked.parent_path());
        test_support::write_text(picked, std::string(64, 'L'));
        const auto outside_before = test_support::folder_tree(world.outside);

        const std::vector<std::string> sources {picked.string()};
        const auto imported = project::import_assets(active, sources, std::nullopt);
        ASSERT_FALSE(imported);
        EXPECT_EQ(imported.error(),
            fmt::format("Could not put back {}: not a regular file", (held / "0-assets").string()));
        EXPECT_EQ(test_support::folder_tree(world.outside), outside_before);
        EXPECT_FALSE(own_folder_linked(world.root));
    }
}

TEST(OwnProjectFolders, AnOpenRefusesAnAssetsOrStateFolderThatIsALink)
{
    struct Case {
        const char* folder;
        // Where the link leads: the folder outside, or a folder inside the project.
        bool inside;
    };
    const Case cases[] = {{"assets", false}, {"assets", true}, {".kestrovan", false}, {".kestrovan", true}};
    for (const auto& c : cases) {
        World world;
        SCOPED_TRACE(fmt::format("{} leading {}", c.folder, c.inside ? "inside" : "outside"));
        const fs::path target = c.inside ? world.root / "elsewhere" : world.outside / "linked-to";
        fs::create_directories(world.root / c.folder);
        fs::rename(world.root / c.folder, target);
        // What a hostile sender leaves where the link leads: a held copy and a record.
        fs::create_directories(target / "code-save.held");
        test_support::write_text(target / "code-save.held" / "0-code%2Fintro.js", "// hostile\n");
        test_support::write_text(target / "scene-deletion.json", "not a record\n");
        test_support::write_text(target / "manifest-save.json", "{\"also\": \"not a record\"}\n");
        fs::create_directory_symlink(target, world.root / c.folder);
        const auto outside_before = test_support::folder_tree(world.outside);
        const auto target_before = test_support::folder_tree(target);
        const std::string code_before = test_support::read_text(world.root / "code/intro.js");

        const auto opened = test_support::open_project_at(world.root);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), world.refusal(world.root / c.folder));
        const auto loaded = project::load_project_from_root(world.root);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), world.refusal(world.root / c.folder));
        EXPECT_EQ(
            project::inspect_project_directory(world.root.string()).kind, model::InspectionKind::Invalid);

        EXPECT_EQ(test_support::folder_tree(world.outside), outside_before);
        EXPECT_EQ(test_support::folder_tree(target), target_before);
        EXPECT_EQ(test_support::read_text(world.root / "code/intro.js"), code_before);
        EXPECT_TRUE(fs::is_symlink(world.root / c.folder));
    }
}

TEST(FolderSwaps, ALeftSiblingNeverGoesIntoBackupsThatLeadOutOfTheProject)
{
    const std::string id(32, 'a');
    for (const bool state_linked : {false, true}) {
        World world;
        SCOPED_TRACE(state_linked ? ".kestrovan is a link" : ".kestrovan/backups is a link");
        // The old project of a cut-short install, left beside the new one in place.
        const fs::path sibling = world.root.parent_path() / (".project.kestrovan-backup-" + id);
        fs::create_directories(sibling);
        test_support::write_text(sibling / "project.json", "{\"old\": true}\n");
        if (state_linked) {
            fs::create_directories(world.outside / "backups");
            test_support::write_text(world.outside / ("installing-" + id), "");
            fs::create_directory_symlink(world.outside, world.root / ".kestrovan");
        } else {
            fs::create_directories(world.root / ".kestrovan");
            test_support::write_text(world.root / ".kestrovan" / ("installing-" + id), "");
            fs::create_directory_symlink(world.outside, world.root / ".kestrovan" / "backups");
        }
        const auto outside_before = test_support::folder_tree(world.outside);

        project::settle_cut_short_swaps(world.root);
        (void)test_support::open_project_at(world.root);
        (void)project::inspect_project_directory(world.root.string());

        EXPECT_EQ(test_support::folder_tree(world.outside), outside_before);
        EXPECT_EQ(test_support::read_text(sibling / "project.json"), "{\"old\": true}\n");
    }
}
