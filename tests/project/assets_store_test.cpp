#include "platform/json/reader.h"
#include "platform/write_watch.h"
#include "project/assets_manifest_validation.h"
#include "project/assets_store.h"
#include "project/files.h"
#include "support/asset_project.h"
#include "support/files.h"
#include "support/open_project.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <ctime>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace project;
using test_support::draw_image;
using test_support::set_folder_times;
using test_support::set_mtime;
using test_support::write_bytes;
using test_support::write_project_json;

namespace {

template<class T>
T must(Result<T> result)
{
    EXPECT_TRUE(result) << result.error();
    if (!result) throw std::runtime_error(result.error());
    return std::move(*result);
}

std::vector<std::string> paths_of(const model::AssetsManifest& manifest)
{
    std::vector<std::string> paths;
    for (const auto& entry : manifest.assets)
        paths.push_back(entry.path);
    std::sort(paths.begin(), paths.end());
    return paths;
}

model::AssetsManifest stored_manifest(const fs::path& root)
{
    auto manifest = must(read_assets_manifest(root));
    EXPECT_TRUE(manifest);
    return manifest ? *manifest : model::AssetsManifest {};
}

// A project whose manifest is older than nothing below "assets": folder times 1000, manifest 2000.
void settle(const fs::path& root, std::time_t manifest_time = 2000)
{
    set_folder_times(root / "assets", 1000);
    set_mtime(root / "assets.manifest.json", manifest_time);
}

// How a file copied into "assets/sub" while a rescan runs is dated against the manifest's write:
// in the same tick of the clock, or in an earlier one than a write that lands a tick later (a slow
// disk, a long listing).
enum class AddedFile { InTheWritesTick, ATickBeforeTheWrite };

// Rescans `root`, whose listing is done when the manifest takes its name: "assets/sub/two.png" is
// copied in then, too late for it. What the rescan listed.
std::vector<std::string> rescan_while_a_file_is_added(const fs::path& root, AddedFile dating)
{
    const fs::path manifest_path = root / "assets.manifest.json";
    const fs::path folder = root / "assets/sub";
    bool added = false;
    EXPECT_TRUE(files::watch_writes([&](files::WriteStep step, const fs::path& target) {
        if (added || step != files::WriteStep::Named || target != manifest_path) return;
        added = true;
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        draw_image(folder / "two.png", 4, 4);
        if (dating == AddedFile::InTheWritesTick) {
            struct stat written { };
            ASSERT_EQ(::stat(manifest_path.c_str(), &written), 0);
            const timespec times[2] = {written.st_mtim, written.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
            return;
        }
        const timespec folder_times[2] = {now, now};
        ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), folder_times, 0), 0);
        timespec later = now;
        while (later.tv_sec == now.tv_sec && later.tv_nsec == now.tv_nsec)
            ::clock_gettime(CLOCK_REALTIME_COARSE, &later);
        const timespec written[2] = {{0, UTIME_OMIT}, later};
        ASSERT_EQ(::utimensat(AT_FDCWD, manifest_path.c_str(), written, 0), 0);
    }));
    auto listed = paths_of(must(ensure_assets_manifest_current(root)));
    files::watch_writes({});
    EXPECT_TRUE(added);
    return listed;
}

} // namespace

TEST(AssetManifestUpkeep, FilesAddedOrRemovedDeepInSubFoldersBringTheManifestUpToDate)
{
    test_support::TempDir dir;
    const fs::path& root = dir.path();
    write_project_json(root);
    draw_image(root / "assets/intro/logo.png", 40, 30);
    draw_image(root / "assets/intro/deep/backdrop.png", 8, 8);
    must(list_assets_from_root(root));
    settle(root);

    // Nothing changed: the stored manifest stands.
    EXPECT_EQ(paths_of(must(ensure_assets_manifest_current(root))),
        (std::vector<std::string> {"assets/intro/deep/backdrop.png", "assets/intro/logo.png"}));

    // Adding a file changes the time of its own folder only; "assets" keeps its old time.
    draw_image(root / "assets/intro/title.png", 16, 9);
    ASSERT_EQ(test_support::mtime_of(root / "assets"), 1000);
    EXPECT_EQ(paths_of(must(ensure_assets_manifest_current(root))),
        (std::vector<std::string> {
            "assets/intro/deep/backdrop.png", "assets/intro/logo.png", "assets/intro/title.png"}));
    EXPECT_EQ(paths_of(stored_manifest(root)).size(), 3u);

    // Removing a file two levels down is noticed the same way.
    settle(root, 3000);
    fs::remove(root / "assets/intro/deep/backdrop.png");
    EXPECT_EQ(paths_of(must(ensure_assets_manifest_current(root))),
        (std::vector<std::string> {"assets/intro/logo.png", "assets/intro/title.png"}));
}

TEST(AssetManifestUpkeep, AFolderOfTheManifestsTimeOrLaterIsRescannedAndAnEarlierOneIsNot)
{
    // The manifest's time is 2000 s; the sub-folder that gained a file is dated around it.
    struct Case {
        const char* name;
        std::time_t seconds;
        long nanoseconds;
        bool rescanned;
    };
    const Case cases[] = {
        {"a second earlier", 1999, 0, false},
        {"a nanosecond earlier", 1999, 999'999'999, false},
        {"the same tick of the clock", 2000, 0, true},
        {"a nanosecond later", 2000, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const fs::path& root = dir.path();
        write_project_json(root);
        draw_image(root / "assets/sub/one.png", 4, 4);
        must(list_assets_from_root(root));
        draw_image(root / "assets/sub/two.png", 4, 4);

        set_folder_times(root / "assets", 1000);
        set_mtime(root / "assets/sub", c.seconds, c.nanoseconds);
        set_mtime(root / "assets.manifest.json", 2000);
        const auto expected = c.rescanned
            ? std::vector<std::string> {"assets/sub/one.png", "assets/sub/two.png"}
            : std::vector<std::string> {"assets/sub/one.png"};
        EXPECT_EQ(paths_of(must(ensure_assets_manifest_current(root))), expected);
        EXPECT_EQ(paths_of(stored_manifest(root)), expected);
    }
}

TEST(AssetManifestUpkeep, AFileAddedWhileARescanRunsIsListedAtTheNextOpenAndAnUntouchedFolderIsNotRescanned)
{
    test_support::TempDir dir;
    const fs::path& root = dir.path();
    write_project_json(root);
    draw_image(root / "assets/sub/one.png", 4, 4);
    set_folder_times(root / "assets", 1000);
    const fs::path manifest_path = root / "assets.manifest.json";

    EXPECT_EQ(rescan_while_a_file_is_added(root, AddedFile::InTheWritesTick),
        std::vector<std::string> {"assets/sub/one.png"});
    EXPECT_EQ(paths_of(must(ensure_assets_manifest_current(root))),
        (std::vector<std::string> {"assets/sub/one.png", "assets/sub/two.png"}));

    // Once listed and left alone, the folder is not hashed again: a file changed in place (which
    // dates no folder) keeps its listed hash.
    set_folder_times(root / "assets", 1000);
    must(list_assets_from_root(root));
    const auto listed = stored_manifest(root);
    const auto stamped = test_support::mtime_of(manifest_path);
    draw_image(root / "assets/sub/one.png", 4, 4, "blue");
    set_folder_times(root / "assets", 1000);
    for (int open = 0; open < 2; ++open)
        EXPECT_EQ(must(ensure_assets_manifest_current(root)), listed);
    EXPECT_EQ(test_support::mtime_of(manifest_path), stamped);
}

TEST(AssetManifestUpkeep, AFileAddedWhileTheListingRanIsListedAtTheNextOpenWhenTheManifestIsWrittenATickLater)
{
    test_support::TempDir dir;
    const fs::path& root = dir.path();
    write_project_json(root);
    draw_image(root / "assets/sub/one.png", 4, 4);
    set_folder_times(root / "assets", 1000);

    EXPECT_EQ(rescan_while_a_file_is_added(root, AddedFile::ATickBeforeTheWrite),
        std::vector<std::string> {"assets/sub/one.png"});
    EXPECT_EQ(paths_of(must(ensure_assets_manifest_current(root))),
        (std::vector<std::string> {"assets/sub/one.png", "assets/sub/two.png"}));
}

// A time ahead of the clock (a project unpacked from a machine whose clock ran ahead, a sync client
// that keeps times) says nothing of when the folder last changed: a picture added afterwards dates
// its folder earlier than that, and every open lists it all the same.
TEST(AssetManifestUpkeep, APictureAddedAfterAManifestOrFolderDatedAheadOfTheClockIsListedAtTheNextOpen)
{
    struct Case {
        const char* dated;
        const char* added_to;
    };
    const Case cases[] = {
        {"assets.manifest.json", "assets/sub"},
        {"assets/sub", "assets/sub"},
        {"assets/other", "assets/sub"},
        {"assets", "assets"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} dated ahead, picture added to {}", c.dated, c.added_to));
        test_support::TempDir dir;
        const fs::path& root = dir.path();
        test_support::write_sample_project(root, {test_support::sample_scene("intro")});
        draw_image(root / "assets/sub/one.png", 4, 4);
        fs::create_directories(root / "assets/other");
        ASSERT_TRUE(test_support::open_project_at(root));
        set_mtime(root / c.dated, 4'000'000'000);
        // Opens before the picture comes, which may date the manifest as they see fit.
        for (int open = 0; open < 2; ++open) {
            const auto opened = test_support::open_project_at(root);
            ASSERT_TRUE(opened) << opened.error();
        }

        draw_image(root / c.added_to / "two.png", 4, 4);
        const std::string two = fs::path(c.added_to).append("two.png").string();
        for (int open = 0; open < 2; ++open) {
            const auto opened = test_support::open_project_at(root);
            ASSERT_TRUE(opened) << opened.error();
            EXPECT_EQ(
                paths_of(stored_manifest(root)), (std::vector<std::string> {"assets/sub/one.png", two}));
        }
        EXPECT_LE(test_support::mtime_of(root / "assets.manifest.json"), std::time(nullptr));
    }
}

TEST(AssetManifestUpkeep, AMissingManifestIsRebuiltAndAManifestOfTheOtherSchemaIsRefused)
{
    test_support::TempDir dir;
    const fs::path& root = dir.path();
    write_project_json(root, "kestrovan.project.v2");
    draw_image(root / "assets/logo.png", 40, 30);

    const auto manifest = must(ensure_assets_manifest_current(root));
    EXPECT_EQ(manifest.schema, "kestrovan.assets.v2");
    ASSERT_EQ(manifest.assets.size(), 1u);
    const auto& entry = manifest.assets[0];
    EXPECT_TRUE(entry.id.starts_with("asset-")) << entry.id;
    EXPECT_EQ(entry.id.size(), 42u);
    EXPECT_EQ(entry.handle, "@asset:logo.png");
    EXPECT_EQ(entry.kind, "image");
    EXPECT_EQ(entry.role, "master");
    EXPECT_EQ(entry.dimensions, (model::AssetDimensions {40, 30}));
    EXPECT_EQ(stored_manifest(root), manifest);

    write_bytes(root / "assets.manifest.json", R"({"schema":"kestrovan.assets.v1","assets":[]})");
    const std::string mismatch
        = "Project kestrovan.project.v2 requires asset manifest schema kestrovan.assets.v2.";
    // Whether or not the folder looks newer, the answer is the same.
    set_folder_times(root / "assets", 1000);
    EXPECT_EQ(ensure_assets_manifest_current(root).error(), mismatch);
    set_folder_times(root / "assets", 4'000'000'000);
    EXPECT_EQ(ensure_assets_manifest_current(root).error(), mismatch);
}

TEST(AssetListing, WalksFoldersInComponentOrderAndRefusesSymbolicLinks)
{
    test_support::TempDir dir;
    const fs::path& root = dir.path();
    write_project_json(root);
    write_bytes(root / "assets/a.png", "x");
    write_bytes(root / "assets/a/b.png", "x");
    write_bytes(root / "assets/B.png", "x");
    ASSERT_EQ(::mkfifo((root / "assets/pipe.png").c_str(), 0600), 0);
    EXPECT_EQ(must(project_asset_files(root)),
        (std::vector<fs::path> {root / "assets/B.png", root / "assets/a/b.png", root / "assets/a.png"}));

    fs::create_directory_symlink(root / "assets/a", root / "assets/a/loop");
    EXPECT_EQ(project_asset_files(root).error(),
        "Asset paths cannot contain symbolic links: " + (root / "assets/a/loop").string() + ".");
    EXPECT_EQ(list_assets_from_root(root).error(), project_asset_files(root).error());
}

TEST(AssetListing, ANewContentKeepsIdentityButLosesTheEntrysExtrasAndAnUnchangedListingWritesNothing)
{
    test_support::TempDir dir;
    const fs::path& root = dir.path();
    write_project_json(root, "kestrovan.project.v2");
    draw_image(root / "assets/logo.png", 40, 30);
    must(list_assets_from_root(root));

    // Give the entry extra data and another handle, as an earlier import or the cloud might.
    auto manifest = stored_manifest(root);
    manifest.assets[0].handle = "@asset:brand";
    manifest.assets[0].metadata.emplace("note", json::Value("kept while unchanged"));
    ASSERT_TRUE(atomic_json(root / "assets.manifest.json", manifest.to_json()));
    set_mtime(root / "assets.manifest.json", 5000);

    auto listed = must(list_assets_from_root(root));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].handle, "@asset:brand");
    EXPECT_EQ(test_support::mtime_of(root / "assets.manifest.json"), 5000);
    EXPECT_EQ(stored_manifest(root), manifest);

    draw_image(root / "assets/logo.png", 64, 48, "blue");
    listed = must(list_assets_from_root(root));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, manifest.assets[0].id);
    EXPECT_EQ(listed[0].handle, "@asset:brand");
    EXPECT_EQ(listed[0].dimensions, (model::AssetDimensions {64, 48}));
    const auto rewritten = stored_manifest(root);
    EXPECT_TRUE(rewritten.assets[0].metadata.empty());
    EXPECT_NE(rewritten.assets[0].sha256, manifest.assets[0].sha256);
}

TEST(AssetListing, AVideoCopiedByHandIntoAVersionTwoProjectFailsEveryListing)
{
    test_support::TempDir dir;
    const fs::path& root = dir.path();
    write_project_json(root, "kestrovan.project.v2");
    write_bytes(root / "assets/clip.mp4", "not really a video");
    const std::string expected = (root / "assets/clip.mp4").string()
        + " needs portable codec metadata before it can be imported as a synchronized video asset.";
    EXPECT_EQ(list_assets_from_root(root).error(), expected);
    EXPECT_FALSE(fs::exists(root / "assets.manifest.json"));
    EXPECT_EQ(ensure_assets_manifest_current(root).error(), expected);
}

TEST(AssetFileResolution, ALinkMayNotLeadAReadOutOfTheAssetsFolder)
{
    test_support::TempDir dir;
    const fs::path root = dir.path() / "project";
    write_project_json(root);
    write_bytes(root / "assets/logo.png", "png");
    write_bytes(dir.path() / "outside.png", "secret");
    fs::create_symlink(root / "project.json", root / "assets/manifest.png");
    fs::create_symlink(dir.path() / "outside.png", root / "assets/outside.png");
    fs::create_symlink(root / "assets/logo.png", root / "assets/alias.png");
    fs::create_directory_symlink(root / "assets", root / "assets/self");

    EXPECT_EQ(must(resolve_project_asset_file(root, "assets/alias.png")), root / "assets/logo.png");
    EXPECT_EQ(must(resolve_project_asset_file(root, "assets/self/logo.png")), root / "assets/logo.png");
    EXPECT_EQ(resolve_project_asset_file(root, "assets/manifest.png").error(),
        "Asset path \"assets/manifest.png\" resolves outside the project's assets folder.");
    EXPECT_EQ(resolve_project_asset_file(root, "assets/outside.png").error(),
        "Project file " + (root / "assets/outside.png").string()
            + " resolves outside the selected project folder.");
    EXPECT_EQ(resolve_project_asset_file(root, "assets/../project.json").error(),
        "Asset path \"assets/../project.json\" must be a normalized project-relative path below assets/.");
    EXPECT_EQ(resolve_project_asset_file(root, "assets/missing.png").error(),
        "Could not resolve " + (root / "assets/missing.png").string()
            + ": No such file or directory (os error 2)");
}

// A project may hold a folder of large files (sparse ones cost nothing on disk): how many there are
// and how large are checked from the file system before any of them is hashed, so a refused rescan
// costs a listing at every open that looks, not gigabytes of reading. The hash of the first file
// fails here, as a failing disk fails it: a rescan that hashed before it counted would say so.
TEST(AssetListing, TheCountAndTheSizesAreCheckedBeforeAnyFileIsHashed)
{
    const uintmax_t mebibyte = 1 << 20;
    const struct {
        const char* what;
        size_t files;
        uintmax_t size; // each, after the first of one byte
        std::string error; // empty: the size text of the second file
    } cases[] = {
        {"past the total together", 5, 420 * mebibyte, std::string(assets_total_limit_text)},
        {"past the count", max_project_assets, 1, std::string(assets_count_limit_text)},
        {"one past the limit of an asset", 1, 600 * mebibyte, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::TempDir dir;
        const fs::path root = fs::canonical(dir.path());
        write_project_json(root, "kestrovan.project.v2");
        write_bytes(root / "assets/a.svg", "x");
        for (size_t index = 0; index < c.files; ++index) {
            const fs::path file = root / "assets" / ("b" + std::to_string(index) + ".svg");
            write_bytes(file, "");
            fs::resize_file(file, c.size);
        }
        if (!files::fail_reads_of(root / "assets/a.svg", EIO))
            GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
        const auto listed = list_assets_from_root(root);
        files::fail_reads_of({}, 0);
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error(),
            c.error.empty() ? (root / "assets/b0.svg").string() + " must contain between 1 byte and 512 MB."
                            : c.error);
        EXPECT_FALSE(fs::exists(root / "assets.manifest.json"));
    }
}
