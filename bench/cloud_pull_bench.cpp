// A pull of a new head revision of a generated project (256 scenes, 200 assets of 1 MiB, made by
// `open_project generate`) from the loopback fake cloud through the headless application, against
// one curl invocation that downloads the same 200 files from the same storage URLs of the same
// server into a folder, on as many connections at once as the pull uses, followed by the same
// flush to disk the pull makes (`sync -f` of the folder's file system, as its syncfs). A second folder, a
// copy of the first, publishes each new head (a changed scene), so every round pulls a revision the first
// folder has not seen and downloads every asset. Printed: both throughputs and times, and their ratio (goal:
// the pull at least 0.9 of curl's throughput).
//
//   cloud_pull_bench DIR [--runs N]

#include "cloud_bench_app.h"
#include "platform/files.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/process.h"
#include "summary_row.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using bench::die;
using bench::seconds_since;
using Clock = bench::Clock;

class Bench {
public:
    explicit Bench(const fs::path& home)
        : m_app(bench::signed_in_app(home, m_cloud.origin(), [this](std::string_view line) {
            if (line.find("\"channel\"") != std::string_view::npos) {
                ++m_progress;
                return;
            }
            m_last_reply = std::string(line);
        }))
    {
    }

    void open(const fs::path& root) { bench::open_project(*m_app, root); }

    // Runs one command line to its end and returns its reply line.
    std::string run(const std::string& line)
    {
        m_app->run_line(line);
        m_app->wait_idle();
        return m_last_reply;
    }

    void push(const fs::path& root)
    {
        open(root);
        auto preflight = json::parse(run(R"({"id":"p","cmd":"cloud_project_preflight","args":{}})"));
        if (!preflight || !preflight->find("reply")) die("preflight failed: " + m_last_reply);
        const std::string hash = preflight->find("reply")->find("snapshotHash")->as_string();
        const std::string reply = run(R"({"id":"push","cmd":"cloud_push_project","args":{"operationId":)"
                                      R"("7d444840-9dc0-11d1-b245-5ffdce74fad2","expectedSnapshotHash":")"
            + hash + R"(","onProgress":"$channel"}})");
        if (reply.find("\"ok\":true") == std::string::npos) die("push failed: " + reply);
    }

    struct Pull {
        double seconds = 0;
        uint64_t records = 0;
    };
    Pull pull(const fs::path& root)
    {
        open(root);
        m_progress = 0;
        const auto start = Clock::now();
        const std::string reply = run(R"({"id":"pull","cmd":"cloud_pull_project","args":{"operationId":)"
                                      R"("0b7e2a84-55f1-4c55-9a3e-2f5d1c9e8a11","onProgress":"$channel"}})");
        Pull out {seconds_since(start), m_progress.load()};
        if (reply.find("\"ok\":true") == std::string::npos) die("pull failed: " + reply.substr(0, 400));
        // The backup is the previous revision; the next round need not carry it.
        fs::remove_all(root / ".kestrovan" / "backups");
        return out;
    }

    test_support::FakeSyncCloud& sync() { return m_cloud.sync; }

private:
    test_support::FakeCloud m_cloud;
    // Before the application, whose output callback writes them.
    std::atomic<uint64_t> m_progress {0};
    std::string m_last_reply;
    std::unique_ptr<app::HeadlessApp> m_app;
};

double curl_once(const model::AssetsManifest& assets, test_support::FakeSyncCloud& sync, const fs::path& into)
{
    fs::remove_all(into);
    fs::create_directories(into);
    process::Options options;
    options.program = "curl";
    options.args = {"--silent", "--show-error", "--fail", "--parallel", "--parallel-max",
        std::to_string(bench::transfer_connections)};
    for (const auto& entry : assets.assets)
        options.args.insert(options.args.end(),
            {"--output", (into / fs::path(entry.path).filename()).string(), sync.storage_url(entry.sha256)});
    process::Options flush;
    flush.program = "sync";
    flush.args = {"-f", into.string()};
    const auto start = Clock::now();
    auto output = process::run_and_collect(options);
    auto flushed = process::run_and_collect(flush);
    const double seconds = seconds_since(start);
    if (!output) die("curl: " + output.error());
    if (!output->status.success()) die("curl failed: " + output->err);
    if (!flushed || !flushed->status.success()) die("sync -f failed");
    // Anything else the round left in the page cache is written back now, outside both timings, so
    // that the next pull's flush does not carry it.
    ::sync();
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    bench::program_name() = "cloud_pull_bench";
    const auto [root, runs, home] = bench::read_rounds_line(argc, argv, "pull");
    const fs::path other = home / "publisher";
    const fs::path curl_folder = home / "curl";

    const auto [assets, asset_bytes] = bench::read_project_assets(root);

    Bench bench(home);
    fs::remove(root / ".kestrovan" / "sync.json");
    bench.push(root);
    fs::copy(root, other, fs::copy_options::recursive);

    // Round 0 warms the page cache and the server; it is not counted.
    double best_pull = 1e9, best_curl = 1e9;
    uint64_t records = 0;
    // Each round appends a comment to one scene's code: a new head whose scene still meets the
    // engine's entry contract, which the push's preflight checks.
    const fs::path changed_code = other / "code" / "scene-000.js";
    auto original_code = files::read_file(changed_code, project::max_scene_code_file_bytes);
    if (!original_code) die(original_code.error());
    for (int round = 0; round <= runs; ++round) {
        if (auto written
            = files::atomic_write(changed_code, *original_code + "// round " + std::to_string(round) + "\n");
            !written)
            die(written.error());
        bench.push(other);
        const auto pull = bench.pull(root);
        const double curl = curl_once(assets, bench.sync(), curl_folder);
        if (round == 0) continue;
        best_pull = std::min(best_pull, pull.seconds);
        records = pull.records;
        best_curl = std::min(best_curl, curl);
    }

    const double mb = double(asset_bytes) / 1e6;
    std::printf("pull of a new head of 256 scenes and 200 assets of 1 MiB from the loopback fake cloud (best "
                "of %d)\n",
        runs);
    std::printf("  cloud_pull_project  %7.3f s  %8.1f MB/s  (%llu progress records)\n", best_pull,
        mb / best_pull, static_cast<unsigned long long>(records));
    std::printf("  curl -o x200 -Z, sync -f  %7.3f s  %8.1f MB/s  (%zu connections)\n", best_curl,
        mb / best_curl, bench::transfer_connections);
    std::printf("  ratio pull/curl throughput %.2f (goal >= 0.90): %s\n", best_curl / best_pull,
        best_curl / best_pull >= 0.9 ? "met" : "NOT met");
    bench::summary_row("cloud pull throughput / curl + sync -f", bench::figure(mb / best_pull, "MB/s", 1),
        bench::figure(mb / best_curl, "MB/s", 1), best_curl / best_pull, ">=", 0.9);
    fs::remove(root / ".kestrovan" / "sync.json");
    fs::remove_all(home);
    return 0;
}
