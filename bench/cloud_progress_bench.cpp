// cloud::report_cloud_progress into a channel that only counts, against fmt::format of the same
// record text alone: a push sends one record per 4 KiB chunk, so the record must cost little more
// than formatting it. Goal: at most 1.5 times the formatting alone; the ratio follows the table.

#include "cloud/account/transfer_registry.h"
#include "comparison_bench.h"
#include "platform/json/writer.h"
#include "summary_row.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace {

class CountingChannel final : public bridge::Channel {
public:
    void deliver(std::string message) override
    {
        m_bytes += message.size();
        ++m_messages;
    }
    uint64_t m_bytes = 0;
    uint64_t m_messages = 0;
};

constexpr std::string_view operation_id = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
constexpr std::string_view message = "Uploading private source assets";

void BM_ReportCloudProgress(benchmark::State& state)
{
    auto channel = std::make_shared<CountingChannel>();
    bridge::ChannelPtr shared = channel;
    uint64_t completed = 0;
    for (auto _ : state) {
        completed += 4096;
        cloud::report_cloud_progress(
            shared, operation_id, "uploading", completed, 209'715'200, true, message);
    }
    benchmark::DoNotOptimize(channel->m_bytes);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReportCloudProgress);

// The baseline: the same text from one fmt::format call, the strings quoted beforehand.
void BM_FormatRecordOnly(benchmark::State& state)
{
    const std::string id = json::quote_json(operation_id);
    const std::string text = json::quote_json(message);
    uint64_t completed = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        completed += 4096;
        std::string record = fmt::format(
            R"({{"operationId":{},"phase":"uploading","completedBytes":{},"totalBytes":{},"cancellable":{},"message":{}}})",
            id, completed, uint64_t(209'715'200), true, text);
        bytes += record.size();
        benchmark::DoNotOptimize(record);
    }
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatRecordOnly);

} // namespace

int main(int argc, char** argv)
{
    auto line = bench::read_command_line(argc, argv);
    bench::TimeKeepingReporter reporter;
    bench::run_benchmarks(line, reporter);
    benchmark::Shutdown();
    const double record = reporter.time("BM_ReportCloudProgress");
    const double format = reporter.time("BM_FormatRecordOnly");
    if (record <= 0 || format <= 0) return 0;
    std::printf("\nprogress record / formatting alone = %.2f (goal <= 1.5)\n", record / format);
    bench::summary_row("cloud progress record / formatting alone", bench::figure(record, "ns", 1),
        bench::figure(format, "ns", 1), record / format, "<=", 1.5);
    return 0;
}
