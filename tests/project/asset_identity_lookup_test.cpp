// Reconciling a scene with the manifest finds the same entries whether the scene names a few
// assets or many: the last entry with a path or handle counts, and the first unknown name fails.

#include "project/asset_refs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using model::AssetManifestEntry;
using model::SceneMetadata;

namespace {

// Twelve assets; the last two repeat the path and the handle of the first with ids of their own.
std::vector<AssetManifestEntry> manifest()
{
    std::vector<AssetManifestEntry> entries;
    auto add = [&](std::string id, std::string name) {
        AssetManifestEntry entry;
        entry.id = std::move(id);
        // Handle and path are built from one name, so a lookup by either key must lead to the same
        // entry. For i = 3 the entry is asset-3 with @asset:image-3.png and assets/image-3.png.
        entry.handle = "@asset:" + name;
        entry.path = "assets/" + name;
        entry.sha256 = std::string(64, 'a');
        entry.mime_type = "image/png";
        entry.byte_length = 1;
        entries.push_back(std::move(entry));
    };
    for (int i = 0; i < 10; ++i)
        add(fmt::format("asset-{}", i), fmt::format("image-{}.png", i));
    // With asset-0 this makes three entries for image-0.png that differ only in id, so stopping at
    // the first or second match would show up as asset-0 or asset-again.
    add("asset-again", "image-0.png");
    add("asset-last", "image-0.png");
    return entries;
}

std::vector<std::string> names(std::string_view prefix, std::vector<int> numbers)
{
    std::vector<std::string> out;
    for (int n : numbers)
        out.push_back(fmt::format("{}image-{}.png", prefix, n));
    return out;
}

} // namespace

TEST(SceneAssetIdentityLookup, AFewNamesAndManyNamesResolveAlikeToTheLastMatchingEntry)
{
    const auto entries = manifest();
    // Number 0 is the duplicated name, so it appears alone, at the end of a list and at the start
    // of one.
    const std::vector<std::vector<int>> scenes
        = {{0}, {3, 0}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8}};
    for (const auto& numbers : scenes) {
        for (const bool by_paths : {true, false}) {
            SCOPED_TRACE(fmt::format("{} names by {}", numbers.size(), by_paths ? "path" : "handle"));
            SceneMetadata metadata;
            metadata.id = "intro";
            // The empty sceneCode object gives the rebuilt assetRefs a place to go; the checks
            // below read them from there.
            metadata.motion_scene = json::Value(json::Object {{"sceneCode", json::Object {}}});
            // Only one of the two lists is filled, so the other has to be derived from the
            // manifest.
            if (by_paths)
                metadata.asset_paths = names("assets/", numbers);
            else
                metadata.asset_handles = names("@asset:", numbers);
            const auto changed = project::reconcile_scene_asset_identity(metadata, entries, "intro");
            ASSERT_TRUE(changed) << changed.error();
            EXPECT_EQ(metadata.asset_paths, names("assets/", numbers));
            EXPECT_EQ(metadata.asset_handles, names("@asset:", numbers));
            const auto& refs = metadata.motion_scene->find("sceneCode")->find("assetRefs")->as_array();
            ASSERT_EQ(refs.size(), numbers.size());
            for (size_t i = 0; i < numbers.size(); ++i) {
                // No refs existed beforehand, so each id comes from the manifest entry that was
                // chosen. That makes the winner among the duplicates visible.
                const std::string id = numbers[i] == 0 ? "asset-last" : fmt::format("asset-{}", numbers[i]);
                EXPECT_EQ(refs[i].find("id")->as_string(), id);
            }
        }
    }
}

TEST(SceneAssetIdentityLookup, TheFirstUnknownNameFailsWithAFewNamesAndWithMany)
{
    const auto entries = manifest();
    // Both lists hold two undeclared names, 42 and 43, and the message must name 42 in each case.
    for (const auto& paths :
        {names("assets/", {1, 42, 43}), names("assets/", {1, 2, 3, 4, 5, 6, 7, 8, 42, 43})}) {
        SceneMetadata metadata;
        metadata.asset_paths = paths;
        // The call edits its argument in place, so a copy is needed to show that a failure changed
        // nothing.
        const SceneMetadata before = metadata;
        const auto changed = project::reconcile_scene_asset_identity(metadata, entries, "intro");
        ASSERT_FALSE(changed);
        EXPECT_EQ(changed.error(),
            "Scene intro attaches assets/image-42.png, but assets.manifest.json does not declare that path.");
        EXPECT_EQ(metadata, before);
    }
}
