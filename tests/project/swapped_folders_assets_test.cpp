// The project's "assets" swapped for a link to a folder elsewhere while an open settles what a
// killed install left (another user of a shared folder, a sync client applying a collaborator's
// change): the settling judges, moves and removes files only beneath the folders it opened and
// checked, so nothing outside the project is made, moved or written at any of its changes.

#include "platform/crypto.h"
#include "platform/write_watch.h"
#include "project/active.h"
#include "project/asset_import.h"
#include "project/change_guards.h"
#include "project/held_import.h"
#include "project/leftovers.h"
#include "support/files.h"
#include "support/open_project.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"
#include "support/write_log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What "outside" held whenever it differed from `before`, at any change it was looked at.
struct OutsideAssets {
    fs::path path;
    std::map<std::string, std::string> before;
    std::vector<std::string> reached;

    void look()
    {
        const auto now = test_support::folder_tree(path);
        if (now == before) return;
        std::string listing;
        for (const auto& [name, bytes] : now)
            listing += fmt::format("{} ({} bytes) ", name, bytes.size());
        reached.push_back(listing);
    }
};

} // namespace

TEST(SwappedFoldersAssets, SettlingAKilledDownloadReachesNothingBehindAnAssetsLinkSwappedInAtItsFirstChange)
{
    if (!files::fail_changes({})) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    test_support::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = base / "project";
    fs::create_directories(root / "assets");
    test_support::write_sample_project(root, {test_support::sample_scene("intro")});
    ASSERT_TRUE(test_support::open_project_at(root));

    // A download killed before its manifest was on disk: its file is taken back out at the open.
    const std::string id(32, 'a');
    const fs::path held
        = root / project::library_download_held_parent / fmt::format("library-download.{}.incoming", id);
    fs::create_directories(held);
    project::HeldImportRecord record;
    record.manifest_sha256 = std::string(64, '0');
    record.files.push_back({"assets/brand.png", fmt::format("brand.png.{}.incoming", id), std::string(),
        crypto::sha256_hex("downloaded brand.png"), project::fresh_aside_name()});
    ASSERT_TRUE(project::write_held_import_record(held, record));
    test_support::write_text(root / "assets/brand.png", "downloaded brand.png");

    OutsideAssets outside {base / "outside", {}, {}};
    fs::create_directories(outside.path);
    test_support::write_text(outside.path / "brand.png", "their brand.png");
    outside.before = test_support::folder_tree(outside.path);

    bool swapped = false;
    {
        test_support::ChosenChanges changes([&](std::string_view, const fs::path& path) {
            if (path.filename() == "project.lock") return 0;
            // Swapped as the settling moves the file aside to judge it: its first change.
            if (!swapped && path.filename().native().starts_with(project::aside_name_prefix)) {
                fs::rename(root / "assets", root / "assets.moved");
                fs::create_directory_symlink(outside.path, root / "assets");
                swapped = true;
            }
            if (swapped) outside.look();
            return 0;
        });
        // The open refuses the link at "assets" once the settling is done; what counts is where
        // the settling's changes landed.
        (void)test_support::open_project_at(root);
    }
    ASSERT_TRUE(swapped);
    outside.look();
    EXPECT_EQ(outside.reached, std::vector<std::string> {});
    EXPECT_EQ(test_support::folder_tree(outside.path), outside.before);
    // The downloaded file went from the folder the settling judged it in.
    EXPECT_FALSE(fs::exists(root / "assets.moved/brand.png"));
}

// ".kestrovan", or the import's held folder in it, swapped for a link to a folder elsewhere at the
// import's first change, or as its closing write of the assets manifest fails and the import is
// taken back: the record and the held manifest are written, put back and removed beneath the
// folders the import opened, so that nothing outside is made, moved or written, and the import is
// either done or wholly undone.
TEST(SwappedFoldersAssets, ImportingAssetsKeepsItsRecordAndHeldManifestFromALinkSwappedIntoItsDataFolder)
{
    if (!files::fail_changes({})) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    struct Case {
        const char* folder;
        bool manifest_write_fails;
    };
    for (const Case& race : {Case {".kestrovan", false}, Case {".kestrovan", true},
             Case {".kestrovan/asset-import.held", true}}) {
        SCOPED_TRACE(fmt::format("{} {}", race.folder, race.manifest_write_fails));
        test_support::TempDir dir;
        const fs::path base = fs::canonical(dir.path());
        const fs::path root = base / "project";
        fs::create_directories(root / "assets");
        test_support::write_sample_project(root, {test_support::sample_scene("intro")});
        const fs::path picked = base / "picked.svg";
        test_support::write_text(picked, test_support::asset_bytes(2'000, 'p'));
        test_support::NoAssetScope scope;
        project::ActiveRoot active("Project state lock was poisoned.");
        ASSERT_TRUE(project::open_project(scope, active, root.string()));
        const std::string manifest_before = test_support::read_text(root / "assets.manifest.json");

        // Files of the names the import writes and removes in ".kestrovan" and its held folder.
        OutsideAssets outside {base / "outside", {}, {}};
        fs::create_directories(outside.path);
        for (const char* name : {"asset-import.json", "assets.manifest.json", "picked.svg"})
            test_support::write_text(outside.path / name, fmt::format("their {}", name));
        outside.before = test_support::folder_tree(outside.path);

        const fs::path swapped_folder = root / race.folder;
        const fs::path moved = root / fs::path(std::string(race.folder) + ".moved");
        bool swapped = false;
        bool failed = false;
        Result<std::vector<model::ProjectAsset>> imported = fail("not run");
        {
            test_support::ChosenChanges changes([&](std::string_view, const fs::path& path) {
                if (path.filename() == "project.lock") return 0;
                const bool manifest_write = path.filename() == "assets.manifest.json";
                if (!swapped && (!race.manifest_write_fails || manifest_write)) {
                    fs::rename(swapped_folder, moved);
                    fs::create_directory_symlink(outside.path, swapped_folder);
                    swapped = true;
                }
                if (swapped) outside.look();
                if (race.manifest_write_fails && manifest_write && !failed) {
                    failed = true;
                    return ENOSPC;
                }
                return 0;
            });
            imported
                = project::import_assets(active, std::vector<std::string> {picked.string()}, std::nullopt);
        }
        ASSERT_TRUE(swapped);
        outside.look();
        EXPECT_EQ(outside.reached, std::vector<std::string> {});
        EXPECT_EQ(test_support::folder_tree(outside.path), outside.before);
        const fs::path data = std::string_view(race.folder) == ".kestrovan" ? moved : root / ".kestrovan";
        // Done or undone, the import's record went from where it kept it, and so did what it held.
        EXPECT_FALSE(fs::exists(data / "asset-import.json"));
        const fs::path held = data == moved ? moved / "asset-import.held" : moved;
        EXPECT_TRUE(!fs::exists(held) || fs::is_empty(held));
        if (race.manifest_write_fails) {
            ASSERT_FALSE(imported);
            EXPECT_FALSE(fs::exists(root / "assets/picked.svg"));
            EXPECT_EQ(test_support::read_text(root / "assets.manifest.json"), manifest_before);
        } else if (imported) {
            EXPECT_TRUE(fs::is_regular_file(root / "assets/picked.svg"));
        }
    }
}
