// A revision as large as a project's limits let it be, through the real dispatcher and the fake
// cloud: pushed, then read back by every path that brings a revision home (the pull, the
// comparison before a restore, the download copy); and the check that keeps a push from
// publishing a revision that no such path could read. Slow: each way moves a project of over a
// hundred MiB, or of a million values, through every step that reads, checks and writes it.

#include "cloud/account/request.h"
#include "cloud/sync/cloud_revision.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "project/file_limits.h"
#include "support/history_world.h"

#include <fmt/format.h>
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
// and an array of `numbers` zeros.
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

// A linked project of three scenes whose copy published a head of padded scenes.
struct LargeHead {
    HistoryWorld world {three_scenes};
    std::string head;

    LargeHead(size_t strings, size_t numbers)
    {
        world.publish_from_copy([&] { pad_scenes(world.copy_root(), strings, numbers); });
        head = world.sync().workspace(world.workspace())->revisions.back().id;
    }

    void expect_pulled()
    {
        const auto pull = world.pull();
        ASSERT_TRUE(pull.reply) << pull.reply.error();
        EXPECT_EQ(tree_of(world.root(), {".kestrovan"}), tree_of(world.copy_root(), {".kestrovan"}));
        const auto sidecar = json::parse(*world.sidecar_text()).value();
        EXPECT_EQ(sidecar.find("lastSyncedRevisionId")->as_string(), head);
    }
};

std::string copy_line()
{
    return json::to_compact(json::Object {{"id", "push"}, {"cmd", "cloud_download_cloud_copy"},
        {"args",
            json::Object {{"operationId", std::string(push_operation_id)}, {"onProgress", "$channel"}}}});
}

} // namespace

// Scenes near their total, past the 64 MiB a reply was once allowed.
TEST(CloudLargeRevision, AHeadNearTheSceneTotalIsPulledBack)
{
    LargeHead fixture(41, 0);
    const uint64_t bytes = scene_bytes(fixture.world.copy_root());
    ASSERT_GT(bytes, project::max_project_scene_metadata_bytes - (uint64_t {8} << 20));
    ASSERT_LE(bytes, project::max_project_scene_metadata_bytes);
    fixture.expect_pulled();
}

// More values than any other reply may hold, as long arrays of numbers (a 3D document's geometry)
// make them: every way back reads the head.
TEST(CloudLargeRevision, AHeadOfMoreValuesThanOtherRepliesMayHoldIsComparedCopiedAndPulledBack)
{
    LargeHead fixture(0, cloud::max_reply_values / 3 + 1000);
    auto& world = fixture.world;

    // The comparison before a restore reads the head's whole reply.
    auto compared
        = world.command("cloud_compare_revision", json::Object {{"selectedRevisionId", fixture.head}});
    ASSERT_TRUE(compared) << compared.error();

    // Both sides changed: the way out is a copy of the head beside the project.
    const fs::path code = world.root() / "code" / "one.js";
    const std::string saved = read_text(code);
    HistoryWorld::append_comment(code, "changed here");
    const auto copy = SyncWorld::read_push(world.harness.run(copy_line()));
    ASSERT_TRUE(copy.reply) << copy.reply.error();
    const fs::path destination = copy.reply->find("projectPath")->as_string();
    for (const std::string& id : three_scenes)
        EXPECT_EQ(read_text(destination / "scenes" / (id + ".json")),
            read_text(world.copy_root() / "scenes" / (id + ".json")))
            << id;

    // The local change undone, only the cloud changed: the pull installs the head.
    write_text(code, saved);
    fixture.expect_pulled();
}

TEST(CloudLargeRevision, ASnapshotPastWhatAPullReadsIsRefusedWithThePullsText)
{
    // No project within its limits makes one (scene source holds at most 128,000 bytes, whose JSON
    // string takes at most six bytes a byte): the push's check guards the derivation.
    const auto snapshot_with = [](std::string code) {
        return json::Value(json::Object {{"manifest", json::Object {}}, {"assetsManifest", json::Object {}},
            {"scenes",
                json::Array {json::Object {{"metadata", json::Object {}}, {"code", std::move(code)}}}}});
    };
    const uint64_t room = cloud::revision_reply_limit - cloud::revision_framing_bytes;
    const size_t past = room / 6 + 1;
    EXPECT_EQ(cloud::check_revision_snapshot_size(snapshot_with(std::string(past, '\x01'))).error(),
        cloud::revision_too_large_text());
    EXPECT_TRUE(cloud::check_revision_snapshot_size(snapshot_with(std::string(past, 'a'))));
    EXPECT_EQ(cloud::revision_too_large_text(),
        fmt::format("The project is larger than a Cloud revision may be ({} MiB or {} JSON values).",
            cloud::revision_reply_limit >> 20, cloud::revision_reply_values));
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
