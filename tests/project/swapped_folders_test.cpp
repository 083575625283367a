// A folder of the project swapped for a link to a folder elsewhere between a command's checks and
// its first change (another user of a shared folder, a sync client applying a collaborator's
// change): the command makes its changes beneath the folders it opened and checked, so nothing
// outside the project is made, moved or written, at any moment of the command, and its reply says
// done only where the change is where the project reads it.

#include "platform/write_watch.h"
#include "project/active.h"
#include "project/asset_import.h"
#include "project/project_store.h"
#include "project/scenes.h"
#include "support/files.h"
#include "support/open_project.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"
#include "support/write_log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace fs = std::filesystem;

namespace {

// A project of "intro" and "outro" beside a folder "outside" that holds files of the names the
// commands change, and the watch on that folder from the moment a project folder is swapped.
struct SwapRace {
    test_support::TempDir dir;
    fs::path root;
    fs::path outside;
    std::map<std::string, std::string> outside_before;
    // What "outside" held whenever it differed from before, at any change of the command.
    std::vector<std::string> reached;

    SwapRace()
        : root(fs::canonical(dir.path()) / "project")
        , outside(fs::canonical(dir.path()) / "outside")
    {
        fs::create_directories(root);
        test_support::write_sample_project(
            root, {test_support::sample_scene("intro"), test_support::sample_scene("outro")});
        fs::create_directories(root / ".kestrovan" / "trash");
        fs::create_directories(outside);
        for (const char* name : {"intro.json", "intro.js", "picked.svg", "assets.manifest.json"})
            test_support::write_text(outside / name, fmt::format("their {}", name));
        outside_before = test_support::folder_tree(outside);
    }

    // Moves the project's folder `relative` aside within the project and puts a link to "outside"
    // at its name.
    void swap(const fs::path& relative)
    {
        fs::rename(root / relative, root / fs::path(relative.native() + ".moved"));
        fs::create_directory_symlink(outside, root / relative);
    }

    void look_outside()
    {
        const auto now = test_support::folder_tree(outside);
        if (now == outside_before) return;
        std::string listing;
        for (const auto& [name, bytes] : now)
            listing += fmt::format("{} ({} bytes) ", name, bytes.size());
        reached.push_back(listing);
    }
};

// The racer: the folder is swapped right before the command's first change, and "outside" is
// looked at before every change after it.
class SwapAtFirstChange {
public:
    SwapAtFirstChange(SwapRace& race, fs::path relative)
        : m_changes([&race, relative = std::move(relative), this](std::string_view, const fs::path& path) {
            // Taking the project's lock is not a change of the command's own.
            if (path.filename() == "project.lock") return 0;
            if (!m_swapped) {
                race.swap(relative);
                m_swapped = true;
            }
            race.look_outside();
            return 0;
        })
    {
    }
    bool swapped() const { return m_swapped; }

private:
    bool m_swapped = false;
    test_support::ChosenChanges m_changes;
};

std::string scene_code_with_mark(const std::string& id)
{
    return test_support::sample_scene(id).code + "\n// swapped\n";
}

} // namespace

TEST(SwappedFolders, DeletingASceneReachesNothingBehindALinkSwappedInAtItsFirstChange)
{
    if (!files::fail_changes({})) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    for (const char* folder : {".kestrovan/trash", "scenes", "code"}) {
        SCOPED_TRACE(folder);
        SwapRace race;
        Result<model::LoadedProject> deleted = fail("not run");
        {
            SwapAtFirstChange racer(race, folder);
            deleted = project::delete_scene_from_root(race.root, "intro", timeutil::system_clock());
            ASSERT_TRUE(racer.swapped());
        }
        race.look_outside();
        EXPECT_EQ(race.reached, std::vector<std::string> {});
        EXPECT_EQ(test_support::folder_tree(race.outside), race.outside_before);
        if (deleted) {
            // Said done: the scene's files are out of the folders the project reads them from.
            EXPECT_FALSE(fs::is_symlink(race.root / "scenes") || fs::is_symlink(race.root / "code"));
            EXPECT_FALSE(fs::exists(race.root / "scenes" / "intro.json"));
        }
    }
}

TEST(SwappedFolders, SavingSceneCodeWritesNothingBehindALinkSwappedInAtItsFirstChange)
{
    if (!files::fail_changes({})) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    for (const char* folder : {"code", "scenes"}) {
        SCOPED_TRACE(folder);
        SwapRace race;
        const std::string code = scene_code_with_mark("intro");
        Result<model::LoadedProject> saved = fail("not run");
        {
            SwapAtFirstChange racer(race, folder);
            saved = project::save_scene_code_with_assets_to_root(
                race.root, "intro", code, {}, timeutil::system_clock());
            ASSERT_TRUE(racer.swapped());
        }
        race.look_outside();
        EXPECT_EQ(race.reached, std::vector<std::string> {});
        EXPECT_EQ(test_support::folder_tree(race.outside), race.outside_before);
        if (saved) {
            // Said done: the new code is where the project reads it.
            EXPECT_FALSE(fs::is_symlink(race.root / "code"));
            EXPECT_EQ(test_support::read_text(race.root / "code" / "intro.js"), code);
        }
    }
}

TEST(SwappedFolders, ImportingAssetsMakesNoNameBehindALinkSwappedInAtItsFirstChange)
{
    if (!files::fail_changes({})) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    SwapRace race;
    const fs::path picked = race.dir / "picked";
    fs::create_directories(picked);
    test_support::write_text(picked / "picked.svg", test_support::asset_bytes(2'000, 'p'));
    test_support::NoAssetScope scope;
    project::ActiveRoot active("Project state lock was poisoned.");
    ASSERT_TRUE(project::open_project(scope, active, race.root.string()));
    const std::vector<std::string> sources {(picked / "picked.svg").string()};
    Result<std::vector<model::ProjectAsset>> imported = fail("not run");
    {
        SwapAtFirstChange racer(race, "assets");
        imported = project::import_assets(active, sources, std::nullopt);
        ASSERT_TRUE(racer.swapped());
    }
    race.look_outside();
    EXPECT_EQ(race.reached, std::vector<std::string> {});
    EXPECT_EQ(test_support::folder_tree(race.outside), race.outside_before);
    if (imported) {
        // Said done: the copy is where the project reads its assets.
        EXPECT_FALSE(fs::is_symlink(race.root / "assets"));
        EXPECT_TRUE(fs::is_regular_file(race.root / "assets" / "picked.svg"));
    }
}
