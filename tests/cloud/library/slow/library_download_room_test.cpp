// My Library downloads into a project at its asset limits, through the real dispatcher against the
// fake cloud: the 512-asset count and the 2 GB total refuse the asset before storage is asked for
// it, also when another change filled the project while the bytes arrived, and bytes past the room
// the project's assets leave are never written. The big assets are
// sparse files, but every listing still reads and hashes their 2 GB.

#include "project/assets_store.h"
#include "support/library_world.h"
#include "support/write_log.h"

#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <thread>

namespace fs = std::filesystem;
using namespace test_support;

namespace {

const std::string logo_bytes(7000, 'P');
const std::string more_bytes(3000, 'Q');

std::vector<std::string> incoming_names(const fs::path& folder)
{
    std::vector<std::string> found;
    for (const auto& file : fs::directory_iterator(folder))
        if (file.path().extension() == ".incoming") found.push_back(file.path().filename().string());
    return found;
}

} // namespace

namespace {

constexpr uint64_t largest_asset = 536'870'912; // 512 MiB
constexpr uint64_t assets_total_limit = 2'147'483'648; // 2 GiB
const std::string count_limit_text = "A project cannot declare more than 512 assets.";
const std::string total_limit_text = "Declared project assets exceed the 2 GB technical limit.";

// Assets of `total` bytes in "assets", each at most 512 MiB, as files that take no room on disk,
// recorded in the manifest: a project near its 2 GB total stays cheap to make.
void fill_with_sparse_assets(const fs::path& root, uint64_t total)
{
    for (int n = 0; total > 0; ++n) {
        const uint64_t size = std::min(total, largest_asset);
        const fs::path file = root / "assets" / fmt::format("scene-{}.glb", n);
        write_text(file, "");
        fs::resize_file(file, size);
        total -= size;
    }
    ASSERT_TRUE(project::list_assets_from_root(fs::canonical(root)));
}

void fill_with_assets(const fs::path& root, int count)
{
    for (int n = 0; n < count; ++n)
        write_text(root / "assets" / fmt::format("mark-{:03}.svg", n), fmt::format("<svg id=\"{}\"/>", n));
    ASSERT_TRUE(project::list_assets_from_root(fs::canonical(root)));
}

// What a refused download must leave as it found it: every name below "assets" with its size, and
// the manifest's bytes. Incoming files are left out: a transfer under way has one.
struct AssetsState {
    std::map<std::string, uintmax_t> files;
    std::string manifest;

    static AssetsState of(const fs::path& root)
    {
        AssetsState state {{}, read_text(root / "assets.manifest.json")};
        for (const auto& entry : fs::recursive_directory_iterator(root / "assets"))
            if (entry.path().extension() != ".incoming")
                state.files[fs::relative(entry.path(), root).string()]
                    = entry.is_regular_file() ? entry.file_size() : uintmax_t(0);
        return state;
    }
    bool operator==(const AssetsState&) const = default;
};

} // namespace

TEST(LibraryDownloadAtItsLimits, AProjectAtItsAssetLimitsRefusesBeforeStorageIsAskedAndChangesNothing)
{
    struct Case {
        std::string project;
        std::function<void(const fs::path& root)> fill;
        uint64_t declared_size;
        std::string error;
    };
    const Case cases[] = {
        {"512 assets", [](const fs::path& root) { fill_with_assets(root, 512); }, logo_bytes.size(),
            count_limit_text},
        // 2.00 GB listed, 400 MiB declared: the 2 GB total would be passed by 252 MiB.
        {"2.00 GB of assets", [](const fs::path& root) { fill_with_sparse_assets(root, 2'000'000'000); },
            419'430'400, total_limit_text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.project);
        LibraryWorld world;
        c.fill(world.root());
        const AssetsState before = AssetsState::of(world.root());
        world.sync().add_library_asset(
            json::Object {{"name", "logo.png"}, {"sizeBytes", c.declared_size}}, logo_bytes);

        EXPECT_EQ(world.download(sha(logo_bytes)).error(), c.error);
        EXPECT_EQ(world.storage_gets(), 0u);
        EXPECT_TRUE(AssetsState::of(world.root()) == before);
    }
}

TEST(LibraryDownloadAtItsLimits, BytesPastTheProjectsRoomStopTheTransferBeforeTheyAreWrittenAndInstallNothing)
{
    // Room for exactly the logo: its declared size fits, one byte more does not.
    LibraryWorld world;
    fill_with_sparse_assets(world.root(), assets_total_limit - logo_bytes.size());
    const AssetsState before = AssetsState::of(world.root());
    struct Case {
        std::string served;
        std::string bytes;
        FakeSyncCloud::StorageScript script;
    };
    const Case cases[] = {
        // Storage declares a Content-Length past the room: refused before the first byte.
        {"a declared length past the room", logo_bytes + more_bytes, {}},
        // No declared length: the first byte past the room stops the transfer, which is not tried
        // again.
        {"a body one byte past the room", logo_bytes, {.length_change = 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.served);
        const size_t gets_before = world.storage_gets();
        world.sync().add_library_asset(
            json::Object {{"name", "logo.png"}, {"sizeBytes", uint64_t(logo_bytes.size())}}, c.bytes);
        world.sync().script_storage(sha(c.bytes), c.script);

        EXPECT_EQ(world.download(sha(c.bytes)).error(), total_limit_text);
        EXPECT_EQ(world.storage_gets(), gets_before + 1);
        EXPECT_TRUE(AssetsState::of(world.root()) == before);
        EXPECT_TRUE(incoming_names(world.root() / "assets").empty());
    }
}

TEST(LibraryDownloadAtItsLimits,
    AnImportThatFillsTheProjectDuringTheTransferLeavesTheDownloadOutAndTheManifestUnwritten)
{
    WriteLog log;
    if (!log.watching()) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    LibraryWorld world;
    const fs::path root = fs::canonical(world.root());
    fill_with_assets(root, 511);
    world.sync().add_library_asset(json::Object {{"name", "logo.png"}}, logo_bytes);
    world.sync().script_storage(sha(logo_bytes), {.hold_body = true});
    std::vector<std::string> lines;
    std::thread downloader([&] { lines = world.harness.run(LibraryWorld::download_line(sha(logo_bytes))); });
    // The 512th asset arrives while the bytes do.
    const bool held = world.sync().wait_for_held_body();
    const fs::path picked = world.harness.home() / "picked" / "mark.svg";
    fs::create_directories(picked.parent_path());
    write_text(picked, more_bytes);
    if (held)
        world.harness.app().run_line(
            json::to_compact(json::Object {{"id", "import"}, {"cmd", "import_assets"},
                {"args", json::Object {{"sourcePaths", json::Array {picked.string()}}}}}));
    const AssetsState imported = AssetsState::of(root);
    const size_t manifest_steps = log.at(root / "assets.manifest.json").size();
    world.sync().release();
    downloader.join();
    ASSERT_TRUE(held);

    std::string error = "(no error)";
    for (const auto& line : lines)
        if (const auto value = json::parse(line).value(); value.find("id")->as_string() == "download")
            if (const json::Value* text = value.find("error")) error = text->as_string();
    EXPECT_EQ(error, count_limit_text);
    EXPECT_EQ(imported.files.size(), 512u);
    EXPECT_TRUE(AssetsState::of(root) == imported);
    // Refused before the file took its name: the manifest was not written and put back.
    EXPECT_EQ(log.at(root / "assets.manifest.json").size(), manifest_steps);
    EXPECT_TRUE(incoming_names(root / "assets").empty());
}
