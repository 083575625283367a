// A local import of assets as a kill leaves it: its record names the file it copied, and its held
// folder holds the assets manifest it replaced. The next open takes back an import whose manifest is
// still held (the copy goes, the manifest goes back) and keeps one that was on disk; a file that
// came to the recorded path since, with other bytes, stays.

#include "platform/crypto.h"
#include "platform/json/writer.h"
#include "project/asset_import.h"
#include "project/assets_store.h"
#include "project/change_guards.h"
#include "support/asset_manifest_checks.h"
#include "support/files.h"
#include "support/open_project.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

std::set<std::string> listed_paths(const fs::path& root)
{
    std::set<std::string> paths;
    for (const auto& [path, sha] : test_support::manifest_entries(root))
        paths.insert(path);
    return paths;
}

} // namespace

TEST(InterruptedAssetImport, AnOpenTakesBackAnImportWhoseManifestIsHeldAndKeepsOneThatWasOnDisk)
{
    struct Case {
        const char* what;
        // The held folder left, or none.
        const char* held;
        // Whether the record names the copy's bytes, or other bytes than the file at its path has.
        bool same_bytes;
        bool copy_stays;
    };
    const Case cases[] = {
        {"killed while the manifest was held", "asset-import.held", true, false},
        {"a file of other bytes at the recorded path", "asset-import.held", false, true},
        {"killed once the import was marked done", "asset-import.done", true, true},
        {"killed with only the record left", nullptr, true, true},
    };
    const std::string picture = test_support::asset_bytes(2'000, 'p');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::TempDir dir;
        const fs::path root = dir.path();
        test_support::write_sample_project(root, {test_support::sample_scene("intro")});
        test_support::write_text(root / "assets" / "kept.svg", test_support::asset_bytes(1'000, 'k'));
        ASSERT_TRUE(project::list_assets_from_root(root));
        const fs::path manifest = root / "assets.manifest.json";
        const std::string before = test_support::read_text(manifest);

        // The import held the manifest, copied the picture and wrote the manifest that lists it.
        fs::create_directories(root / ".kestrovan");
        if (c.held) {
            fs::create_directories(root / ".kestrovan" / c.held);
            fs::create_hard_link(manifest, root / ".kestrovan" / c.held / "0-assets.manifest.json");
        }
        test_support::write_text(root / "assets" / "picture.svg", picture);
        ASSERT_TRUE(project::list_assets_from_root(root));
        ASSERT_EQ(listed_paths(root), (std::set<std::string> {"assets/kept.svg", "assets/picture.svg"}));
        const std::string recorded = c.same_bytes ? crypto::sha256_hex(picture) : std::string(64, '0');
        test_support::write_text(root / project::asset_import_record,
            json::to_compact(json::Object {{"copies",
                json::Array {json::Object {{"path", "assets/picture.svg"}, {"sha256", recorded}}}}})
                + "\n");

        const auto project = test_support::open_project_at(root);
        ASSERT_TRUE(project) << project.error();
        EXPECT_FALSE(fs::exists(root / project::asset_import_record));
        EXPECT_FALSE(project::held_copies_left(root, project::asset_import_held));
        EXPECT_EQ(fs::exists(root / "assets" / "picture.svg"), c.copy_stays);
        if (c.copy_stays) {
            EXPECT_EQ(listed_paths(root), (std::set<std::string> {"assets/kept.svg", "assets/picture.svg"}));
        } else {
            EXPECT_EQ(listed_paths(root), std::set<std::string> {"assets/kept.svg"});
            EXPECT_EQ(test_support::read_text(manifest), before);
        }
    }
}
