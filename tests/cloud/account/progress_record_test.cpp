// The prepared progress record of a step that reports often: the same text as the one record
// writer for every field and figure, and the same delivery rules.

#include "cloud/account/progress_record.h"
#include "cloud/account/transfer_registry.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

namespace {

class KeepingChannel final : public bridge::Channel {
public:
    std::vector<std::string> messages;

private:
    void deliver(std::string message) override { messages.push_back(std::move(message)); }
};

class GoneChannel final : public bridge::Channel {
    void deliver(std::string) override { throw std::runtime_error("the page is gone"); }
};

} // namespace

TEST(CloudProgressRecord, WritesTheSameTextAsTheRecordWriterForEveryFieldAndFigure)
{
    struct Fields {
        std::string_view operation_id;
        std::string_view phase;
        uint64_t total;
        bool cancellable;
        std::string_view message;
    };
    // Texts that need escaping, one that holds the key itself, an empty message, totals at both ends.
    const Fields table[] = {
        {"7d444840-9dc0-11d1-b245-5ffdce74fad2", "uploading", 209'715'200, true,
            "Uploading private source assets"},
        {R"(id "with" quotes,"completedBytes":7)", "phase\n\t", 100, false, R"(back\slash "é" )"},
        {"", "", 0, true, ""},
        {"{A}", "downloading", UINT64_MAX, false, "\x01\x1f control"},
    };
    const uint64_t figures[] = {0, 1, 99, 100, 150, 4096, 209'715'200, UINT64_MAX - 1, UINT64_MAX};
    for (const auto& f : table) {
        const cloud::CloudProgressRecord record(f.operation_id, f.phase, f.total, f.cancellable, f.message);
        for (const uint64_t completed : figures) {
            SCOPED_TRACE(std::string(f.operation_id) + " " + std::to_string(completed));
            EXPECT_EQ(record.text(completed),
                cloud::cloud_progress_text(
                    f.operation_id, f.phase, completed, f.total, f.cancellable, f.message));
        }
    }
}

TEST(CloudProgressRecord, ReportsOnTheChannelSkipsANullOneAndIgnoresAGonePage)
{
    const cloud::CloudProgressRecord record("op", "uploading", 100, true, "Uploading");
    auto channel = std::make_shared<KeepingChannel>();
    record.report(channel, 150);
    record.report(nullptr, 1);
    record.report(std::make_shared<GoneChannel>(), 2);
    ASSERT_EQ(channel->messages.size(), 1u);
    EXPECT_EQ(channel->messages[0],
        R"({"operationId":"op","phase":"uploading","completedBytes":100,"totalBytes":100,)"
        R"("cancellable":true,"message":"Uploading"})");
}
