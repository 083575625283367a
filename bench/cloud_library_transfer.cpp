// A My Library asset (512 MiB unless told) fetched from loopback storage by
// cloud::download_library_asset_file (size, type and hash checks, temporary file, rename), against
// `curl -o` fetching the same URL from the same server in the same run and `sync --data` of its file
// (the transfer forces the bytes to disk too), best of N each,
// interleaved. Links the cloud library alone, so it builds in minutes.
//
//   cloud_library_transfer compare [--runs N] [--mib M]   both throughputs and their ratio
//   cloud_library_transfer instructions MIB   one transfer and one curl fetch, each under callgrind
//   cloud_library_transfer transfer URL SIZE SHA256 DIR   one transfer into DIR (what callgrind runs)

#include "library_bench_storage.h"
#include "summary_row.h"

#include <cstdio>
#include <cstring>

using namespace library_bench;

namespace {

Result<std::pair<double, double>> race(int runs, BlobServer& server, const fs::path& home)
{
    const std::string record = record_text(server.url(), server.size(), server.sha256());
    // Round 0 warms the page cache, the server and the allocator; it is not counted.
    double best_transfer = 1e9, best_curl = 1e9;
    for (int round = 0; round <= runs; ++round) {
        const double transfer = TRY(transfer_once(record, home / "transfer"));
        const double curl = TRY(curl_once(server.url(), home / "curl"));
        if (round == 0) continue;
        best_transfer = std::min(best_transfer, transfer);
        best_curl = std::min(best_curl, curl);
    }
    return std::pair {best_transfer, best_curl};
}

int compare(int runs, size_t mib)
{
    char home_template[] = "/tmp/kestrovan-library-transfer-XXXXXX";
    if (!::mkdtemp(home_template)) return 1;
    const fs::path home = home_template;
    BlobServer server(mib);
    server.start();
    const auto best = race(runs, server, home);
    fs::remove_all(home);
    if (!best) {
        std::fprintf(stderr, "cloud_library_transfer: %s\n", best.error().c_str());
        return 1;
    }
    const auto [transfer, curl] = *best;
    const double mb = double(server.size()) / 1e6;
    std::printf("My Library transfer of a %zu MiB asset from loopback storage (best of %d)\n", mib, runs);
    std::printf("  download_library_asset_file   %7.3f s  %8.1f MB/s\n", transfer, mb / transfer);
    std::printf("  curl -o, sync --data          %7.3f s  %8.1f MB/s\n", curl, mb / curl);
    std::printf("  ratio transfer/curl throughput %.2f (goal >= 0.90): %s\n", curl / transfer,
        curl / transfer >= 0.9 ? "met" : "NOT met");
    bench::summary_row("library asset transfer throughput / curl", bench::figure(mb / transfer, "MB/s", 1),
        bench::figure(mb / curl, "MB/s", 1), curl / transfer, ">=", 0.9);
    return 0;
}

int count_instructions(size_t mib)
{
    char home_template[] = "/tmp/kestrovan-library-transfer-XXXXXX";
    if (!::mkdtemp(home_template)) return 1;
    const fs::path home = home_template;
    BlobServer server(mib);
    server.start();
    const auto ours = instructions(fs::canonical("/proc/self/exe").string(),
        {"transfer", server.url(), std::to_string(server.size()), server.sha256(), (home / "ours").string()});
    const auto theirs
        = instructions("curl", {"-sS", "--fail", "-o", (home / "curl.bin").string(), server.url()});
    fs::remove_all(home);
    if (!ours || !theirs) {
        std::fprintf(stderr, "cloud_library_transfer: %s\n", (!ours ? ours.error() : theirs.error()).c_str());
        return 1;
    }
    std::printf("Instructions for one %zu MiB fetch (callgrind)\n", mib);
    std::printf("  download_library_asset_file   %llu\n", static_cast<unsigned long long>(*ours));
    std::printf("  curl -o                       %llu\n", static_cast<unsigned long long>(*theirs));
    std::printf("  ratio transfer/curl %.2f\n", double(*ours) / double(*theirs));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "instructions" && argc == 3) return count_instructions(std::strtoull(argv[2], nullptr, 10));
    if (mode == "transfer" && argc == 6) {
        const std::string record = record_text(argv[2], std::strtoull(argv[3], nullptr, 10), argv[4]);
        const auto seconds = transfer_once(record, argv[5]);
        if (!seconds) std::fprintf(stderr, "cloud_library_transfer: %s\n", seconds.error().c_str());
        return seconds ? 0 : 1;
    }
    if (mode == "compare") {
        int runs = 3;
        size_t mib = 512;
        for (int i = 2; i + 1 < argc; i += 2) {
            if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
            if (!std::strcmp(argv[i], "--mib")) mib = std::strtoull(argv[i + 1], nullptr, 10);
        }
        return compare(runs, mib);
    }
    std::fprintf(stderr,
        "usage: cloud_library_transfer compare [--runs N] [--mib M] | instructions MIB | transfer URL SIZE "
        "SHA256 DIR\n");
    return 2;
}
