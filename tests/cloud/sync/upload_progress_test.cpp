// The chunk step of a push's uploads: every piece of at most 4 KiB of an asset is reported once, in
// order, whatever size of buffer the HTTP client asks the body to fill; assets sent at the same time
// are reported one after another, and the first asset's outcome decides.

#include "cloud/sync/project_asset_upload.h"
#include "platform/crypto.h"
#include "support/sync_world.h"

#include <gtest/gtest.h>
#include <thread>

using test_support::FakeSyncCloud;
using test_support::push_operation_id;
using test_support::SyncWorld;

namespace {

// The completed figures of the records sent while the assets stream: the "uploading" records
// between the phase's first record and "Private source assets ready".
std::vector<uint64_t> streamed_figures(const SyncWorld::Push& push)
{
    std::vector<uint64_t> figures;
    bool started = false;
    for (const auto& record : push.progress) {
        if (record.find("phase")->as_string() != "uploading") continue;
        if (record.find("message")->as_string() != "Uploading private source assets") continue;
        if (!started) {
            started = true; // the phase's first record, before any byte
            continue;
        }
        figures.push_back(record.find("completedBytes")->as_unsigned());
    }
    return figures;
}

std::string upload_sha(const std::string& bytes)
{
    return crypto::sha256_hex(bytes);
}

// Waits until storage has received the whole of one asset (hang guard: 60 s).
bool stored(SyncWorld& world, const std::string& bytes)
{
    return world.sync().wait_for("PUT", std::string(FakeSyncCloud::storage_prefix) + upload_sha(bytes), 1);
}

} // namespace

TEST(CloudPushUploadProgress, EachPieceOfAtMost4KiBIsReportedOnceAndInOrder)
{
    constexpr uint64_t piece = cloud::upload_chunk_bytes;
    struct Case {
        const char* name;
        size_t size;
    };
    // One piece, a partial last piece, exact pieces, and more than one buffer of the HTTP client.
    const Case cases[] = {
        {"one byte", 1},
        {"short last piece", 3 * piece + 100},
        {"whole pieces", 4 * piece},
        {"several client buffers", 1'300'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes(c.size, 'a' + char(c.size % 26));
        SyncWorld world({"intro"}, {{"asset.svg", bytes}});
        const auto push = world.push_now();
        ASSERT_TRUE(push.reply) << push.reply.error();
        EXPECT_EQ(world.sync().blobs().at(crypto::sha256_hex(bytes)), bytes);

        const auto figures = streamed_figures(push);
        ASSERT_FALSE(figures.empty());
        EXPECT_EQ(figures.back(), c.size);
        // Within one buffer of the client the pieces are whole 4 KiB ones; where a buffer ends is the
        // client's choice, so a large asset may take a few more.
        if (c.size <= 16 * piece)
            EXPECT_EQ(figures.size(), (c.size + piece - 1) / piece);
        else
            EXPECT_GE(figures.size(), (c.size + piece - 1) / piece);
        uint64_t previous = 0;
        for (const uint64_t figure : figures) {
            EXPECT_GT(figure, previous);
            EXPECT_LE(figure - previous, piece);
            previous = figure;
        }
    }
}

TEST(CloudPushUploadProgress, TheSecondAssetCountsOnFromTheFirstAndOnlyFinishedAssetsAreKept)
{
    const std::string first(10'000, 'f');
    const std::string second(5'000, 's');
    SyncWorld world({"intro"}, {{"first.svg", first}, {"second.svg", second}});
    // The second asset's first attempt is refused; its bytes do not count once it fails.
    world.sync().script_storage(crypto::sha256_hex(second), {.statuses = {500}});
    const auto push = world.push_now();
    ASSERT_TRUE(push.reply) << push.reply.error();
    EXPECT_EQ(world.sync().count("PUT", FakeSyncCloud::storage_prefix), 3u);

    const std::vector<uint64_t> expected {4096, 8192, 10'000, 14'096, 15'000, 14'096, 15'000};
    EXPECT_EQ(streamed_figures(push), expected);
}

TEST(CloudPushUploadProgress, ALaterAssetSentWhileAnEarlierOneIsHeldIsReportedAfterIt)
{
    const std::string first(100'000, 'f');
    const std::string second(50'000, 's');
    SyncWorld world({"intro"}, {{"first.svg", first}, {"second.svg", second}});
    world.sync().script_storage(upload_sha(first), {.hold = true});
    const std::string hash = world.preflight_hash();
    std::vector<std::string> lines;
    std::thread pusher([&] { lines = world.harness.run(SyncWorld::push_line(hash)); });
    // The second asset arrives whole while storage still holds the first one's body.
    EXPECT_TRUE(stored(world, second));
    world.sync().release();
    pusher.join();

    const auto push = SyncWorld::read_push(lines);
    ASSERT_TRUE(push.reply) << push.reply.error();
    EXPECT_EQ(world.sync().blobs().at(upload_sha(first)), first);
    EXPECT_EQ(world.sync().blobs().at(upload_sha(second)), second);
    // As if sent one after another: the first asset's pieces, then the second's counting on.
    const auto figures = streamed_figures(push);
    ASSERT_FALSE(figures.empty());
    EXPECT_EQ(figures.back(), first.size() + second.size());
    EXPECT_NE(std::find(figures.begin(), figures.end(), first.size()), figures.end());
    uint64_t previous = 0;
    for (const uint64_t figure : figures) {
        EXPECT_GT(figure, previous);
        EXPECT_LE(figure - previous, cloud::upload_chunk_bytes);
        previous = figure;
    }
}

TEST(CloudPushUploadProgress, TheFirstAssetFailingLastDecidesOverALaterAssetRefusedFirst)
{
    const std::string first(10'000, 'f');
    const std::string second(5'000, 's');
    SyncWorld world({"intro"}, {{"first.svg", first}, {"second.svg", second}});
    // The first asset fails only after two waits for a retry; the second is refused at once.
    world.sync().script_storage(upload_sha(first), {.statuses = {503, 503, 503}});
    world.sync().script_storage(upload_sha(second), {.statuses = {404}});
    const auto push = world.push_now();
    ASSERT_FALSE(push.reply);
    EXPECT_EQ(push.reply.error(),
        "Cloud rejected source asset assets/first.svg with status 503 Service Unavailable.");
    EXPECT_EQ(world.sync().count("PUT", std::string(FakeSyncCloud::storage_prefix) + upload_sha(first)), 3u);
    EXPECT_EQ(world.sync().count("PUT", std::string(FakeSyncCloud::storage_prefix) + upload_sha(second)), 1u);
    // Only the first asset's records: the second never counts, as it would not have begun.
    size_t retries = 0;
    for (const auto& record : push.progress)
        retries += record.find("message")->as_string() == "Temporary transfer failure; retrying safely";
    EXPECT_EQ(retries, 2u);
    for (const uint64_t figure : streamed_figures(push))
        EXPECT_LE(figure, first.size());
    EXPECT_EQ(world.sync().count("POST", FakeSyncCloud::commit_path), 0u);
    EXPECT_FALSE(world.sidecar_text());
}

TEST(CloudPushUploadProgress, CancelWithSeveralUploadsInFlightEndsBeforeCommit)
{
    const std::string first(2 * 1024 * 1024, 'f');
    const std::string second(2 * 1024 * 1024, 's');
    SyncWorld world({"intro"}, {{"first.svg", first}, {"second.svg", second}});
    world.sync().script_storage(upload_sha(first), {.hold = true});
    world.sync().script_storage(upload_sha(second), {.hold = true});
    const std::string hash = world.preflight_hash();
    std::vector<std::string> lines;
    std::thread pusher([&] { lines = world.harness.run(SyncWorld::push_line(hash)); });
    // Storage has the first bytes of both and reads no more: both uploads are in flight.
    EXPECT_TRUE(world.sync().wait_for("PUT", FakeSyncCloud::storage_prefix, 2));
    world.harness.app().run_line(
        json::to_compact(json::Object {{"id", "cancel"}, {"cmd", "cloud_cancel_sync"},
            {"args", json::Object {{"operationId", std::string(push_operation_id)}}}}));
    pusher.join();
    world.sync().release();

    const auto push = SyncWorld::read_push(lines);
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), R"({"id":"cancel","ok":true,"reply":true})"), lines.end());
    EXPECT_EQ(push.reply.error(), "Cloud sync canceled.");
    EXPECT_EQ(push.phases().back(), "canceled");
    EXPECT_EQ(world.sync().count("POST", FakeSyncCloud::commit_path), 0u);
    EXPECT_FALSE(world.sidecar_text());
    EXPECT_FALSE(world.state().cloud.lock().value()->active_operation);
}
