// A revision as large as a project's limits let it be, through the real dispatcher and the fake
// cloud: pushed, then read back by every path that brings a revision home (the pull, the
// comparison before a restore, the download copy); and a push whose revision no such path could
// read is refused before anything goes out.

#include "cloud/sync/cloud_revision.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "project/file_limits.h"
#include "support/history_world.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using test_support::FakeSyncCloud;
using test_support::HistoryWorld;
using test_support::push_operation_id;
using test_support::read_text;
using test_support::SyncWorld;
using test_support::tree_of;
using test_support::write_text;

namespace {

const std::vector<std::string> three_scenes {"one", "two", "three"};

// Each scene file of `root` grows by members the scene keeps as they are: `strings` texts of 1 MiB
// and an array of `numbers` zeros. Three scenes so padded come near the scene total, past the
// 64 MiB a reply was once allowed, and past the million values one was once allowed.
void pad_scenes(const fs::path& root, size_t strings, size_t numbers)
{
    for (const std::string& id : three_scenes) {
        const fs::path file = root / "scenes" / (id + ".json");
        json::Value metadata = json::parse(read_text(file)).value();
        metadata.as_object().set("padding", json::Array(strings, json::Value(std::string(1 << 20, 'p'))));
        metadata.as_object().set("samples", json::Array(numbers, json::Value(uint64_t {0})));
        write_text(file, json::to_pretty(metadata) + "\n");
    }
}

uint64_t scene_bytes(const fs::path& root)
{
    uint64_t total = 0;
    for (const std::string& id : three_scenes)
        total += fs::file_size(root / "scenes" / (id + ".json"));
    return total;
}

// A linked project of three scenes whose copy published a head near the scene total.
struct LargeHead {
    HistoryWorld world {three_scenes};
    std::string head;

    LargeHead()
    {
        world.publish_from_copy([&] { pad_scenes(world.copy_root(), 38, 450'000); });
        head = world.sync().workspace(world.workspace())->revisions.back().id;
    }
};

std::string copy_line()
{
    return json::to_compact(json::Object {{"id", "push"}, {"cmd", "cloud_download_cloud_copy"},
        {"args",
            json::Object {{"operationId", std::string(push_operation_id)}, {"onProgress", "$channel"}}}});
}

} // namespace

TEST(CloudLargeRevision, AHeadNearTheSceneTotalIsComparedAndPulledBack)
{
    LargeHead fixture;
    auto& world = fixture.world;
    const uint64_t bytes = scene_bytes(world.copy_root());
    ASSERT_GT(bytes, project::max_project_scene_metadata_bytes - (uint64_t {16} << 20));
    ASSERT_LE(bytes, project::max_project_scene_metadata_bytes);

    // The comparison before a restore reads the head's whole reply.
    auto compared
        = world.command("cloud_compare_revision", json::Object {{"selectedRevisionId", fixture.head}});
    ASSERT_TRUE(compared) << compared.error();

    const auto pull = world.pull();
    ASSERT_TRUE(pull.reply) << pull.reply.error();
    EXPECT_EQ(tree_of(world.root(), {".kestrovan"}), tree_of(world.copy_root(), {".kestrovan"}));
    const auto sidecar = json::parse(*world.sidecar_text()).value();
    EXPECT_EQ(sidecar.find("lastSyncedRevisionId")->as_string(), fixture.head);
}

TEST(CloudLargeRevision, AHeadNearTheSceneTotalIsDownloadedAsACopy)
{
    LargeHead fixture;
    auto& world = fixture.world;
    // Both sides changed: the way out is a copy of the head beside the project.
    HistoryWorld::append_comment(world.root() / "code" / "one.js", "changed here");

    const auto copy = SyncWorld::read_push(world.harness.run(copy_line()));
    ASSERT_TRUE(copy.reply) << copy.reply.error();
    const fs::path destination = copy.reply->find("projectPath")->as_string();
    for (const std::string& id : three_scenes)
        EXPECT_EQ(read_text(destination / "scenes" / (id + ".json")),
            read_text(world.copy_root() / "scenes" / (id + ".json")))
            << id;
}

TEST(CloudLargeRevision, APushWhoseRevisionNoPullCouldReadIsRefusedBeforeAnyRequest)
{
    // Code of control characters, each of which a JSON string spells in six bytes: scenes within
    // every limit of a project whose revision would still pass what a pull reads.
    const size_t code_bytes = project::max_scene_code_file_bytes - 64;
    const size_t scenes = (cloud::revision_reply_limit / 6) / code_bytes + 2;
    ASSERT_LE(scenes, project::max_project_scenes);
    std::vector<std::string> ids;
    for (size_t i = 0; i < scenes; ++i)
        ids.push_back("s" + std::to_string(i));
    SyncWorld world(ids);
    for (const std::string& id : ids) {
        const fs::path file = world.root() / "code" / (id + ".js");
        std::string code = read_text(file) + "// ";
        code.resize(code_bytes, '\x01');
        write_text(file, code);
    }

    const std::string hash = world.preflight_hash();
    ASSERT_FALSE(hash.empty());
    const size_t before = world.sync().requests().size();
    const auto push = world.push(hash);
    EXPECT_EQ(push.reply ? std::string("(pushed)") : push.reply.error(), cloud::revision_too_large_text());
    // Nothing went out for it: no reservation, no upload, no commit.
    const auto requests = world.sync().requests();
    for (size_t i = before; i < requests.size(); ++i)
        EXPECT_EQ(requests[i].method, "GET") << requests[i].path;
    EXPECT_EQ(world.sync().count("POST", FakeSyncCloud::preflight_path), 0u);
    EXPECT_EQ(world.sync().count("POST", FakeSyncCloud::commit_path), 0u);
}

TEST(CloudLargeRevision, AProjectWithEveryFileAtItsLimitFitsTheRevisionLimits)
{
    // Every JSON file at its limit, and every scene's code at its limit with each byte escaped as a
    // line break or a quotation mark is.
    EXPECT_GE(cloud::revision_reply_limit - cloud::revision_framing_bytes,
        project::max_project_manifest_file_bytes + project::max_assets_manifest_file_bytes
            + project::max_project_scene_metadata_bytes
            + project::max_project_scenes * 2 * project::max_scene_code_file_bytes);
    // Each value of a JSON file takes two of its bytes at least.
    EXPECT_GE(cloud::revision_reply_values - cloud::revision_framing_values,
        (project::max_project_manifest_file_bytes + project::max_assets_manifest_file_bytes
            + project::max_project_scene_metadata_bytes)
            / 2);
}
