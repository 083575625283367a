// A pull downloads several assets at once, each hashed and written while the socket is read on:
// whatever a later file meets meanwhile, the earlier file's outcome decides first, as when each
// file was checked before the next began.

#include "platform/crypto.h"
#include "support/history_world.h"

#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;
using test_support::FakeSyncCloud;
using test_support::HistoryWorld;
using test_support::leftovers;
using test_support::pull_operation_id;
using test_support::tree_of;

namespace {

// Several buffers of the writer each, so a file is still being hashed when the next one starts.
std::string asset_bytes(char seed)
{
    std::string bytes(600 * 1024, seed);
    for (size_t i = 0; i < bytes.size(); i += 89)
        bytes[i] = static_cast<char>(seed + i % 7);
    return bytes;
}

// A linked project whose copy published a head with three assets.
struct ThreeAssets {
    HistoryWorld world {{"intro"}, {{"logo.svg", asset_bytes('l')}}};
    // The head's asset paths and hashes in the order the cloud grants them.
    std::vector<std::pair<std::string, std::string>> granted;

    ThreeAssets()
    {
        world.publish_from_copy([&] {
            world.write_code_and_import("one.svg", asset_bytes('o'));
            world.import({{"two.svg", asset_bytes('t')}});
        });
        const auto workspace = world.sync().workspace(world.workspace());
        const auto& head = workspace->revisions.back();
        for (const json::Value& entry : head.snapshot.find("assetsManifest")->find("assets")->as_array())
            granted.emplace_back(entry.find("path")->as_string(), entry.find("sha256")->as_string());
    }
    size_t gets(const std::string& sha)
    {
        size_t count = 0;
        for (const auto& get : world.sync().requests("GET", FakeSyncCloud::storage_prefix))
            count += get.path.ends_with(sha);
        return count;
    }
    // Waits until the storage URL of the granted file `index` was asked for (hang guard: 60 s).
    bool requested(size_t index)
    {
        return world.sync().wait_for(
            "GET", std::string(FakeSyncCloud::storage_prefix) + granted[index].second, 1);
    }
};

std::string download_cancel_line()
{
    return json::to_compact(json::Object {{"id", "cancel"}, {"cmd", "cloud_cancel_sync"},
        {"args", json::Object {{"operationId", std::string(pull_operation_id)}}}});
}

} // namespace

TEST(CloudPullDownloadOrder, EveryFileOfAHeadWithSeveralAssetsArrivesWhole)
{
    ThreeAssets fixture;
    ASSERT_EQ(fixture.granted.size(), 3u);
    const auto pull = fixture.world.pull();
    ASSERT_TRUE(pull.reply) << pull.reply.error();
    EXPECT_EQ(
        tree_of(fixture.world.root(), {".kestrovan"}), tree_of(fixture.world.copy_root(), {".kestrovan"}));
    EXPECT_TRUE(leftovers(fixture.world.root()).empty());
    for (const auto& [path, sha] : fixture.granted)
        EXPECT_EQ(fixture.gets(sha), 1u) << path;
}

TEST(CloudPullDownloadOrder, AnEarlierFileFailingItsCheckDecidesOverWhatTheNextFileMeets)
{
    using Script = FakeSyncCloud::StorageScript;
    const struct {
        const char* name;
        size_t failing; // index among the granted files
        Script first;
        Script second;
        size_t failing_gets;
    } cases[] = {
        {"the first file's bytes are wrong", 0, {.wrong_bytes = true}, {}, 3},
        {"the first file's bytes are wrong and the next is refused", 0, {.wrong_bytes = true},
            {.statuses = {404}}, 3},
        {"the first file's bytes are wrong and the next is cut off", 0, {.wrong_bytes = true}, {.drop = true},
            3},
        {"the second file's bytes are wrong", 1, {}, {.wrong_bytes = true}, 3},
    };
    for (const auto& c : cases) {
        ThreeAssets fixture;
        auto& world = fixture.world;
        ASSERT_EQ(fixture.granted.size(), 3u);
        world.sync().script_storage(fixture.granted[0].second, c.first);
        world.sync().script_storage(fixture.granted[1].second, c.second);
        const auto before = tree_of(world.root());
        const auto pull = world.pull();
        ASSERT_FALSE(pull.reply) << c.name;
        EXPECT_EQ(pull.reply.error(),
            "Cloud asset " + fixture.granted[c.failing].first + " failed its SHA-256 check.")
            << c.name;
        EXPECT_EQ(tree_of(world.root()), before) << c.name;
        EXPECT_TRUE(leftovers(world.root()).empty()) << c.name;
        EXPECT_EQ(fixture.gets(fixture.granted[c.failing].second), c.failing_gets) << c.name;
        // Files before the failing one were installed once and never fetched again.
        for (size_t i = 0; i < c.failing; ++i)
            EXPECT_EQ(fixture.gets(fixture.granted[i].second), 1u) << c.name;
        EXPECT_NE(pull.phases().back(), "canceled") << c.name;
        EXPECT_FALSE(world.state().cloud.lock().value()->active_operation) << c.name;
    }
}

TEST(CloudPullDownloadOrder, LaterFilesAreFetchedWhileAnEarlierBodyIsHeld)
{
    ThreeAssets fixture;
    auto& world = fixture.world;
    ASSERT_EQ(fixture.granted.size(), 3u);
    world.sync().script_storage(fixture.granted[0].second, {.hold_body = true});
    std::vector<std::string> lines;
    std::thread puller([&] { lines = world.harness.run(HistoryWorld::pull_line()); });
    EXPECT_TRUE(world.sync().wait_for_held_body());
    // The first body is stuck halfway, yet the other two are requested.
    EXPECT_TRUE(fixture.requested(1));
    EXPECT_TRUE(fixture.requested(2));
    world.sync().release();
    puller.join();

    const auto pull = HistoryWorld::read_pull(lines);
    ASSERT_TRUE(pull.reply) << pull.reply.error();
    EXPECT_EQ(tree_of(world.root(), {".kestrovan"}), tree_of(world.copy_root(), {".kestrovan"}));
    EXPECT_TRUE(leftovers(world.root()).empty());
    for (const auto& [path, sha] : fixture.granted)
        EXPECT_EQ(fixture.gets(sha), 1u) << path;
    // The records count up to the total, whichever file's chunk came in.
    uint64_t last = 0;
    for (const json::Value& record : pull.progress) {
        if (record.find("phase")->as_string() != "downloading") continue;
        const uint64_t completed = record.find("completedBytes")->as_unsigned();
        EXPECT_GE(completed, last);
        last = completed;
    }
    EXPECT_EQ(last, 3 * asset_bytes('x').size());
}

TEST(CloudPullDownloadOrder, AnEarlierFileFailingLastDecidesOverALaterFileRefusedFirst)
{
    ThreeAssets fixture;
    auto& world = fixture.world;
    ASSERT_EQ(fixture.granted.size(), 3u);
    // The second file fails only after two waits for a retry; the third is refused at once.
    world.sync().script_storage(fixture.granted[1].second, {.statuses = {503, 503, 503}});
    world.sync().script_storage(fixture.granted[2].second, {.statuses = {404}});
    const auto before = tree_of(world.root());
    const auto pull = world.pull();
    ASSERT_FALSE(pull.reply);
    EXPECT_EQ(pull.reply.error(),
        "Cloud rejected download " + fixture.granted[1].first + " with status 503 Service Unavailable.");
    EXPECT_EQ(fixture.gets(fixture.granted[0].second), 1u);
    EXPECT_EQ(fixture.gets(fixture.granted[1].second), 3u);
    EXPECT_EQ(fixture.gets(fixture.granted[2].second), 1u);
    EXPECT_EQ(tree_of(world.root()), before);
    EXPECT_TRUE(leftovers(world.root()).empty());
    EXPECT_NE(pull.phases().back(), "canceled");
    EXPECT_FALSE(world.state().cloud.lock().value()->active_operation);
}

TEST(CloudPullDownloadOrder, CancelWithSeveralDownloadsInFlightLeavesNothing)
{
    ThreeAssets fixture;
    auto& world = fixture.world;
    ASSERT_EQ(fixture.granted.size(), 3u);
    for (const auto& [path, sha] : fixture.granted)
        world.sync().script_storage(sha, {.hold_body = true});
    const auto before = tree_of(world.root());
    std::vector<std::string> lines;
    std::thread puller([&] { lines = world.harness.run(HistoryWorld::pull_line()); });
    EXPECT_TRUE(world.sync().wait_for_held_body());
    for (size_t i = 0; i < fixture.granted.size(); ++i)
        EXPECT_TRUE(fixture.requested(i)) << i;
    world.harness.app().run_line(download_cancel_line());
    world.sync().release();
    puller.join();

    EXPECT_NE(
        std::find(lines.begin(), lines.end(), R"({"id":"cancel","ok":true,"reply":true})"), lines.end());
    const auto pull = HistoryWorld::read_pull(lines);
    EXPECT_EQ(pull.reply.error(), "Cloud sync canceled.");
    EXPECT_EQ(pull.phases(), (std::vector<std::string> {"validating", "downloading", "canceled"}));
    EXPECT_EQ(tree_of(world.root()), before);
    EXPECT_TRUE(leftovers(world.root()).empty());
    for (const auto& [path, sha] : fixture.granted)
        EXPECT_EQ(fixture.gets(sha), 1u) << path;
    EXPECT_FALSE(world.state().cloud.lock().value()->active_operation);
}

TEST(CloudPullDownloadOrder, ASnapshotFileThatCannotBeWrittenDecidesOverTheDownloads)
{
    ThreeAssets fixture;
    auto& world = fixture.world;
    json::Value summary = world.sync().revision_summary(world.workspace(), 1);
    json::Value snapshot = world.sync().workspace(world.workspace())->revisions[1].snapshot;
    // A second scene whose metadata file would sit inside the first scene's file: the snapshot
    // passes every check, but its files cannot all be written.
    json::Array& refs = snapshot.find("manifest")->find("scenes")->as_array();
    json::Value inner = refs[0];
    const std::string first_path = inner.find("scenePath")->as_string();
    inner.as_object().set("id", "inner");
    inner.as_object().set("scenePath", first_path + "/inner.json");
    refs.push_back(inner);
    json::Array& scenes = snapshot.find("scenes")->as_array();
    json::Value inner_scene = scenes[0];
    inner_scene.find("metadata")->as_object().set("id", "inner");
    scenes.push_back(inner_scene);
    world.sync().revision_with(
        {200, json::to_compact(json::Object {{"revision", summary}, {"snapshot", snapshot}})});
    // The downloads themselves would fail too, later.
    world.sync().script_storage(fixture.granted[0].second, {.wrong_bytes = true});

    const auto before = tree_of(world.root());
    const auto pull = world.pull();
    ASSERT_FALSE(pull.reply);
    // The folder for the inner file cannot be made where the first scene's file is.
    EXPECT_TRUE(pull.reply.error().starts_with("Could not create ")) << pull.reply.error();
    EXPECT_NE(pull.reply.error().find(first_path), std::string::npos) << pull.reply.error();
    EXPECT_EQ(tree_of(world.root()), before);
    EXPECT_TRUE(leftovers(world.root()).empty());
    EXPECT_FALSE(world.state().cloud.lock().value()->active_operation);
}
