// The chunk step of a push's uploads: every piece of at most 4 KiB of an asset is reported once, in
// order, whatever size of buffer the HTTP client asks the body to fill.

#include "cloud/sync/project_asset_upload.h"
#include "platform/crypto.h"
#include "sync_world.h"

#include <gtest/gtest.h>

using test_support::FakeSyncCloud;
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
