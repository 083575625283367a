// A push of a generated project (256 scenes, 200 assets of 1 MiB, made by `open_project generate`)
// through the headless application to the loopback fake cloud, against one curl invocation that
// uploads the same 200 files to the same storage URLs of the same kind of server on as many
// connections at once as the push uses; and the snapshot hash of the project's canonical tree
// against the faster of sha256sum and `openssl dgst -sha256` over the same 514 files. Each round
// uses a fresh fake cloud, so every push uploads every asset. Printed: both throughputs and both
// times, with their ratios (goals: the push at least 0.9 of curl's throughput, the hash at least as
// fast as the faster tool).
//
//   cloud_push_bench DIR [--runs N]

#include "cloud/sync/prepared_cloud_snapshot.h"
#include "cloud_bench_app.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/process.h"
#include "project/load.h"
#include "summary_row.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using bench::die;
using bench::seconds_since;
using Clock = bench::Clock;

struct Lines {
    std::atomic<uint64_t> progress {0};
    std::string last_reply;
};

struct PushRun {
    double seconds = 0;
    uint64_t records = 0;
};

PushRun push_once(const fs::path& root, const fs::path& home)
{
    test_support::FakeCloud cloud;
    Lines lines;
    auto app = bench::signed_in_app(home, cloud.origin(), [&](std::string_view line) {
        if (line.find("\"channel\"") != std::string_view::npos) {
            ++lines.progress;
            return;
        }
        lines.last_reply = std::string(line);
    });
    bench::open_project(*app, root);
    // Every round is a first push to a new cloud.
    fs::remove(root / ".kestrovan" / "sync.json");

    app->run_line(R"({"id":"p","cmd":"cloud_project_preflight","args":{}})");
    app->wait_idle();
    auto preflight = json::parse(lines.last_reply);
    if (!preflight || !preflight->find("reply")) die("preflight failed: " + lines.last_reply);
    const std::string hash = preflight->find("reply")->find("snapshotHash")->as_string();

    const std::string push = R"({"id":"push","cmd":"cloud_push_project","args":{"operationId":)"
                             R"("7d444840-9dc0-11d1-b245-5ffdce74fad2","expectedSnapshotHash":")"
        + hash + R"(","onProgress":"$channel"}})";
    const auto start = Clock::now();
    app->run_line(push);
    app->wait_idle();
    PushRun run {seconds_since(start), lines.progress.load()};
    if (lines.last_reply.find("\"ok\":true") == std::string::npos) die("push failed: " + lines.last_reply);
    if (cloud.sync.blobs().size() != 200) die("the cloud did not receive every asset");
    return run;
}

double curl_once(const model::AssetsManifest& assets, const fs::path& root)
{
    test_support::FakeCloud cloud;
    process::Options options;
    options.program = "curl";
    options.args = {"--silent", "--show-error", "--fail", "--parallel", "--parallel-max",
        std::to_string(bench::transfer_connections)};
    for (const auto& entry : assets.assets) {
        options.args.insert(options.args.end(),
            {"--upload-file", (root / entry.path).string(), "--header", "x-upload-token: grant-token",
                "--output", "/dev/null", cloud.sync.storage_url(entry.sha256)});
    }
    const auto start = Clock::now();
    auto output = process::run_and_collect(options);
    const double seconds = seconds_since(start);
    if (!output) die("curl: " + output.error());
    if (!output->status.success()) die("curl failed: " + output->err);
    if (cloud.sync.blobs().size() != assets.assets.size()) die("curl did not store every asset");
    return seconds;
}

// One run of `program` with `args` and then the files in `root`, in seconds.
double hash_tool_once(const fs::path& root, const std::string& program, std::vector<std::string> args,
    const std::vector<std::string>& files)
{
    process::Options options;
    options.program = program;
    options.working_dir = root;
    options.args = std::move(args);
    options.args.insert(options.args.end(), files.begin(), files.end());
    const auto start = Clock::now();
    auto output = process::run_and_collect(options);
    const double seconds = seconds_since(start);
    if (!output || !output->status.success()) die(program + " failed");
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    bench::program_name() = "cloud_push_bench";
    const auto [root, runs, home] = bench::read_rounds_line(argc, argv, "push");

    // The first push migrates nothing (the project is portable) but warms the page cache.
    push_once(root, home);
    const auto project = project::load_project_from_root(root);
    if (!project) die(project.error());
    const auto [assets, asset_bytes] = bench::read_project_assets(root);

    double best_push = 1e9, best_curl = 1e9;
    uint64_t records = 0;
    for (int run = 0; run < runs; ++run) {
        const auto push = push_once(root, home);
        best_push = std::min(best_push, push.seconds);
        records = push.records;
        best_curl = std::min(best_curl, curl_once(assets, root));
    }

    std::vector<std::string> tree {"project.json", "assets.manifest.json"};
    for (const auto& scene : project->manifest.scenes) {
        tree.push_back(scene.scene_path);
        tree.push_back(scene.code_path);
    }
    double best_hash = 1e9, best_sum = 1e9, best_openssl = 1e9;
    std::string hash;
    for (int run = 0; run < std::max(runs, 5); ++run) {
        const auto start = Clock::now();
        auto prepared = cloud::snapshot_value(root, *project);
        best_hash = std::min(best_hash, seconds_since(start));
        if (!prepared) die(prepared.error());
        hash = prepared->snapshot_hash;
        best_sum = std::min(best_sum, hash_tool_once(root, "sha256sum", {}, tree));
        best_openssl = std::min(best_openssl, hash_tool_once(root, "openssl", {"dgst", "-sha256"}, tree));
    }
    const double best_tool = std::min(best_sum, best_openssl);

    const double mb = double(asset_bytes) / 1e6;
    std::printf("push of 256 scenes and 200 assets of 1 MiB to the loopback fake cloud (best of %d)\n", runs);
    std::printf("  cloud_push_project  %7.3f s  %8.1f MB/s  (%llu progress records)\n", best_push,
        mb / best_push, static_cast<unsigned long long>(records));
    std::printf("  curl -T x200 -Z     %7.3f s  %8.1f MB/s  (%zu connections)\n", best_curl, mb / best_curl,
        bench::transfer_connections);
    std::printf("  ratio push/curl throughput %.2f (goal >= 0.90): %s\n", best_curl / best_push,
        best_curl / best_push >= 0.9 ? "met" : "NOT met");
    bench::summary_row("cloud push throughput / curl", bench::figure(mb / best_push, "MB/s", 1),
        bench::figure(mb / best_curl, "MB/s", 1), best_curl / best_push, ">=", 0.9);
    std::printf("snapshot hash of the canonical tree (%zu files, best of %d; hash %s)\n", tree.size(),
        std::max(runs, 5), hash.c_str());
    std::printf("  cloud::snapshot_value  %7.4f s\n", best_hash);
    std::printf("  sha256sum              %7.4f s\n", best_sum);
    std::printf("  openssl dgst -sha256   %7.4f s\n", best_openssl);
    std::printf("  ratio fastest tool/ours %.2f (goal >= 1.00): %s\n", best_tool / best_hash,
        best_tool / best_hash >= 1.0 ? "met" : "NOT met");
    bench::summary_row("snapshot hash speed / fastest tool", bench::figure(best_hash, "s", 4),
        bench::figure(best_tool, "s", 4), best_tool / best_hash, ">=", 1);
    fs::remove(root / ".kestrovan" / "sync.json");
    fs::remove_all(home);
    return 0;
}
