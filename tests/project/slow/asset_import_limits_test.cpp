// Importing picked media into a project already at one of its asset limits, in the built command
// driver with the test build's change log on: the import is refused with the sentence the open
// would give, before it makes its first change below the project.

#include "project/assets_store.h"
#include "support/asset_project.h"
#include "support/crash_points.h"
#include "support/driver_calls.h"
#include "support/files.h"
#include "support/invoke_front_end.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;
using test_support::InvokeFrontEnd;

constexpr uint64_t largest_asset = 536'870'912; // 512 MiB
constexpr uint64_t assets_total_limit = 2'147'483'648; // 2 GiB

void fill_with_assets(const fs::path& root, int count)
{
    for (int n = 0; n < count; ++n)
        test_support::write_bytes(
            root / "assets" / fmt::format("mark-{:03}.svg", n), fmt::format("<svg id=\"{}\"/>", n));
}

// Assets of `total` bytes, each at most 512 MiB, as files that take no room on disk.
void fill_with_sparse_assets(const fs::path& root, uint64_t total)
{
    for (int n = 0; total > 0; ++n) {
        const uint64_t size = std::min(total, largest_asset);
        const fs::path file = root / "assets" / fmt::format("scene-{}.glb", n);
        test_support::write_bytes(file, "");
        fs::resize_file(file, size);
        total -= size;
    }
}

// Every name below the project with its size, and the manifest's bytes: what a refused import
// leaves as it found it. The project lock's file is left out: taking the lock makes it.
struct ProjectState {
    std::map<std::string, uintmax_t> entries;
    std::string manifest;

    static ProjectState of(const fs::path& root)
    {
        ProjectState state {{}, test_support::read_text(root / "assets.manifest.json")};
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (test_support::is_project_lock_file(entry.path())) continue;
            state.entries[fs::relative(entry.path(), root).string()]
                = entry.is_regular_file() ? entry.file_size() : uintmax_t(0);
        }
        return state;
    }
    bool operator==(const ProjectState&) const = default;
};

} // namespace

TEST(AssetImport, AProjectAtItsAssetLimitsRefusesTheImportBeforeItsFirstChangeOnDisk)
{
    struct Case {
        std::string project;
        std::function<void(const fs::path& root)> fill;
        std::string error;
    };
    const Case cases[] = {
        {"512 assets", [](const fs::path& root) { fill_with_assets(root, 512); },
            "A project cannot declare more than 512 assets."},
        // 100 bytes of room left; the picked file has 7000.
        {"100 bytes short of 2 GB of assets",
            [](const fs::path& root) { fill_with_sparse_assets(root, assets_total_limit - 100); },
            "Declared project assets exceed the 2 GB technical limit."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.project);
        test_support::TempDir home;
        const fs::path root = home / "project";
        test_support::write_project_json(root);
        c.fill(root);
        ASSERT_TRUE(project::list_assets_from_root(root));
        const fs::path picked = home / "picked" / "logo.svg";
        test_support::write_bytes(picked, std::string(7000, 'L'));
        const ProjectState before = ProjectState::of(root);

        const fs::path log = home / "change.log";
        {
            InvokeFrontEnd driver(KESTROVAN_INVOKE, home.path(),
                {{"KESTROVAN_TEST_CHANGE_LOG", log.string()},
                    {"KESTROVAN_TEST_COUNT_WITHIN", root.string()}});
            test_support::open_in(driver, root);
            const auto opened = test_support::ChangeLog::read(log);
            driver.send(
                "import", "import_assets", json::Object {{"sourcePaths", json::Array {picked.string()}}});
            EXPECT_EQ(test_support::outcome(driver, "import"), c.error) << driver.err();
            const auto changes = test_support::ChangeLog::read(log).changes;
            EXPECT_EQ(std::vector(changes.begin() + static_cast<long>(opened.changes.size()), changes.end()),
                std::vector<std::string> {});
            test_support::finish(driver);
        }
        EXPECT_TRUE(ProjectState::of(root) == before);
    }
}
