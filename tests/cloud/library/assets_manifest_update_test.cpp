// The manifest update made under the project lock, and the folder check that keeps downloaded
// files inside the project's own "assets" folder.

#include "cloud/library/assets_manifest_update.h"
#include "support/asset_project.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace test_support;

namespace {

// These tests check an update that reads the manifest, lets the caller change it in memory, writes
// it and can put the earlier bytes back, and a check that turns an asset path into a folder under
// "assets". The update tests go from begin to an edit, then write, then restore, and compare the
// file on disk at the end. The folder tests build real directories and symbolic links, because the
// answer depends on where a path resolves and not on its text alone. Failures are compared by
// their message, which carries the path concerned.
constexpr std::string_view one_entry
    = R"({"schema":"kestrovan.assets.v1","assets":[{"id":"asset-1","handle":"@asset:b.svg","path":"assets/b.svg","sha256":")"
      R"(0000000000000000000000000000000000000000000000000000000000000000","mimeType":"image/svg+xml","byteLength":1}]})";

struct Project {
    TempDir dir;
    // It is initialised from dir, so it must stay declared after it. The canonical form lets the
    // tests compare it with resolved paths even where the temporary folder is reached through a
    // link.
    fs::path root = fs::canonical(dir.path());
    Project()
    {
        fs::create_directories(root / "assets");
        write_text(root / "assets.manifest.json", one_entry);
    }
};

model::AssetManifestEntry entry(std::string handle)
{
    model::AssetManifestEntry made;
    made.id = "asset-" + handle;
    made.handle = "@asset:" + handle;
    made.path = "assets/" + handle;
    made.sha256 = std::string(64, '1');
    made.mime_type = "image/svg+xml";
    made.byte_length = 1;
    return made;
}

} // namespace

TEST(AssetsManifestUpdate, ChangesTheManifestAsItIsNowAndKeepsThoseBytesForTheUndo)
{
    Project project;
    {
        auto update = cloud::AssetsManifestUpdate::begin(project.root);
        ASSERT_TRUE(update) << update.error();
        // The bytes kept for the undo are the file's own text, not the parsed manifest serialised
        // again.
        EXPECT_EQ(update->previous_bytes(), one_entry);
        update->manifest().assets.push_back(entry("a.svg"));
        // The new entry was pushed behind "@asset:b.svg", so only this sort puts "@asset:a.svg"
        // first in the written text.
        cloud::sort_entries_by_handle(update->manifest());
        ASSERT_TRUE(update->write());
        const std::string written = read_text(project.root / "assets.manifest.json");
        EXPECT_TRUE(written.ends_with("}\n"));
        EXPECT_LT(written.find("@asset:a.svg"), written.find("@asset:b.svg"));
        ASSERT_TRUE(update->restore());
    }
    // one_entry has no final newline while the written form ends with one, so equality here needs
    // the exact old bytes back, not an equivalent manifest.
    EXPECT_EQ(read_text(project.root / "assets.manifest.json"), one_entry);
}

TEST(AssetsManifestUpdate, AnUnreadableManifestIsReportedByPath)
{
    Project project;
    write_text(project.root / "assets.manifest.json", "{");
    const std::string path = (project.root / "assets.manifest.json").string();
    // Only the start is compared, since the rest is the parser's or the system's own wording.
    EXPECT_TRUE(cloud::AssetsManifestUpdate::begin(project.root)
                    .error()
                    .starts_with("Could not parse " + path + ": "));
    fs::remove(project.root / "assets.manifest.json");
    EXPECT_TRUE(cloud::AssetsManifestUpdate::begin(project.root)
                    .error()
                    .starts_with("Could not read " + path + ": "));
}

TEST(AssetsManifestUpdate, SortingByHandleKeepsTheOrderOfEqualHandles)
{
    model::AssetsManifest manifest;
    auto first = entry("b.svg");
    auto second = entry("b.svg");
    // entry() derives the id from the handle, so without this both "b.svg" entries would share an
    // id and their order could not be told apart.
    second.id = "second";
    manifest.assets = {first, entry("c.svg"), second, entry("a.svg")};
    cloud::sort_entries_by_handle(manifest);
    std::vector<std::string> ids;
    for (const auto& made : manifest.assets)
        ids.push_back(made.id);
    EXPECT_EQ(ids, (std::vector<std::string> {"asset-a.svg", "asset-b.svg", "second", "asset-c.svg"}));
}

TEST(ContainedAssetsFolder, MakesMissingFoldersInsideAssets)
{
    Project project;
    // The last component is the file's name and is left out of the result: "web" and "logos" are
    // created, "a.png" is not.
    auto folder = cloud::contained_assets_folder(project.root, "assets/web/logos/a.png");
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, project.root / "assets" / "web" / "logos");
    EXPECT_TRUE(fs::is_directory(*folder));
    EXPECT_EQ(*cloud::contained_assets_folder(project.root, "assets/a.png"), project.root / "assets");
}

TEST(ContainedAssetsFolder, ALinkOnTheWayOutOfAssetsIsRefusedAndNothingIsMadeBeyondIt)
{
    struct Case {
        std::string link; // below the project
        std::string target; // below the temporary folder
        std::string file;
    };
    // The second target lies inside the project but outside "assets", so staying below the project
    // root is not enough. In the third, "assets" is itself the link.
    for (const Case& c : {Case {"assets/sub", "outside", "assets/sub/deeper/a.png"},
             Case {"assets/sub", "project/scenes", "assets/sub/a.png"},
             Case {"assets", "outside", "assets/a.png"}}) {
        TempDir dir;
        const fs::path base = fs::canonical(dir.path());
        const fs::path root = base / "project";
        fs::create_directories(root / "scenes");
        fs::create_directories(base / "outside");
        // When the link is to be "assets" itself, that name must still be free, or creating the
        // link would fail.
        if (c.link != "assets") fs::create_directories(root / "assets");
        fs::create_directory_symlink(base / c.target, root / c.link);
        EXPECT_EQ(cloud::contained_assets_folder(root, c.file).error(),
            "Asset path \"" + c.file + "\" resolves outside the project's assets folder.")
            << c.file;
        // In the first case this shows that "deeper" was not created through the link before the
        // refusal.
        EXPECT_TRUE(fs::is_empty(base / c.target)) << c.file;
    }
}

TEST(ContainedAssetsFolder, APathOutsideAssetsIsRefused)
{
    Project project;
    // The last path starts with "assets/" but its ".." leads out again, so a prefix comparison
    // would let it pass.
    for (const char* file : {"scenes/a.json", "a.png", "assets/../scenes/a.png"})
        EXPECT_EQ(cloud::contained_assets_folder(project.root, file).error(),
            "Asset path \"" + std::string(file) + "\" resolves outside the project's assets folder.")
            << file;
}

TEST(AssetsManifestUpdate, AManifestPastItsLimitIsNeitherReadNorWritten)
{
    // An import's entry whose metadata takes the manifest past its limit: nothing is written, and
    // the text names the file and the limit.
    Project grown;
    auto update = cloud::AssetsManifestUpdate::begin(grown.root);
    ASSERT_TRUE(update) << update.error();
    auto large = entry("a.svg");
    // Nine notes of 1,048,576 characters make 9,437,184 bytes, over the limit of 8,388,608 even
    // before the JSON around them.
    for (int i = 0; i < 9; ++i)
        large.metadata.insert_or_assign("note" + std::to_string(i), json::Value(std::string(1 << 20, 'n')));
    update->manifest().assets.push_back(std::move(large));
    const std::string refusal = "Could not write " + (grown.root / "assets.manifest.json").string()
        + ": the file is larger than the 8 MiB limit";
    const auto checked = update->checked_bytes();
    // The error is read only when there is one; otherwise the placeholder text appears in the
    // failed comparison.
    EXPECT_EQ(checked ? std::string("(fits)") : checked.error(), refusal);
    const auto written = update->write();
    EXPECT_EQ(written ? std::string("(written)") : written.error(), refusal);
    EXPECT_EQ(read_text(grown.root / "assets.manifest.json"), one_entry);

    // A manifest that claims 2 GiB (a sparse file) is refused by its size, before it is read.
    Project sparse;
    // The operand is widened first because 2 << 30 is 2,147,483,648, one more than a 32-bit int
    // can hold.
    fs::resize_file(sparse.root / "assets.manifest.json", uintmax_t {2} << 30);
    const auto begun = cloud::AssetsManifestUpdate::begin(sparse.root);
    EXPECT_EQ(begun ? std::string("(read)") : begun.error(),
        "Could not read " + (sparse.root / "assets.manifest.json").string()
            + ": the file is larger than the 8 MiB limit");
}
