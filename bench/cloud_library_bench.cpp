// A My Library asset of 512 MiB fetched from a loopback storage server by
// cloud::download_library_asset_file (size, type and hash checks, temporary file, rename), against
// `curl -o` fetching the same URL from the same server in the same run. Also timed: the whole
// cloud_download_library_asset command through the headless application into a generated project
// (256 scenes, 200 assets of 1 MiB, made by `open_project generate`), whose two listings of the
// project's assets come on top of the transfer, and one such listing alone.
//
//   cloud_library_bench compare PROJECT_DIR [--runs N] [--mib M]   all figures, best of N
//   cloud_library_bench instructions MIB   one transfer and one curl fetch, each under callgrind
//   cloud_library_bench transfer URL SIZE SHA256 DIR   one transfer into DIR (what callgrind runs)

#include "app/headless.h"
#include "cloud/account/session_vault.h"
#include "cloud/library/library_download.h"
#include "platform/crypto.h"
#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "platform/process.h"
#include "project/active.h"
#include "project/assets_store.h"
#include "support/fake_cloud.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <httplib.h>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double elapsed(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Storage on 127.0.0.1: the blob from memory, in slices of 1 MiB, as "image/png" with its length.
class BlobServer {
public:
    explicit BlobServer(size_t mib)
        : m_blob(mib * 1024 * 1024, '\0')
    {
        for (size_t i = 0; i < m_blob.size(); ++i)
            m_blob[i] = static_cast<char>((i * 2654435761u) >> 13);
        m_sha256 = crypto::sha256_hex(m_blob);
        m_server.Get("/storage/blob", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(
                m_blob.size(), "image/png", [this](size_t offset, size_t length, httplib::DataSink& sink) {
                    constexpr size_t slice = 1024 * 1024;
                    return sink.write(m_blob.data() + offset, std::min(length, slice));
                });
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
    }
    // The socket listens from the bind on, so requests made before the thread accepts just wait.
    void start()
    {
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~BlobServer()
    {
        m_server.stop();
        if (m_thread.joinable()) m_thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/storage/blob"; }
    const std::string& sha256() const { return m_sha256; }
    uint64_t size() const { return m_blob.size(); }

private:
    std::string m_blob;
    std::string m_sha256;
    httplib::Server m_server;
    int m_port = -1;
    std::thread m_thread;
};

std::string record_text(const std::string& url, uint64_t size, const std::string& sha256)
{
    return json::to_compact(json::Object {{"id", "library-1"}, {"handle", "@asset:poster.png"},
        {"name", "poster.png"}, {"relativePath", "assets/poster.png"},
        {"absolutePath", "/library/poster.png"}, {"mimeType", "image/png"}, {"sizeBytes", size},
        {"sha256", sha256}, {"kind", "image"}, {"downloadUrl", url}});
}

// One transfer into `folder` (emptied first); the API base only has to be loopback http for the
// storage URL rule.
Result<double> transfer_once(const std::string& record, const fs::path& folder)
{
    fs::remove_all(folder);
    fs::create_directories(folder);
    const auto parsed = TRY(json::from_text<cloud::CloudLibraryAssetDownload>(record));
    const cloud::CloudEndpoints endpoints {"http://127.0.0.1:9", "http://127.0.0.1:9"};
    const auto start = Clock::now();
    TRY(cloud::download_library_asset_file(parsed, folder / "poster.png", endpoints));
    return elapsed(start);
}

Result<double> curl_once(const std::string& url, const fs::path& folder)
{
    fs::remove_all(folder);
    fs::create_directories(folder);
    process::Options options;
    options.program = "curl";
    options.args = {"--silent", "--show-error", "--fail", "-o", (folder / "poster.png").string(), url};
    const auto start = Clock::now();
    const auto output = TRY(process::run_and_collect(options));
    if (!output.status.success()) return fail("curl failed: " + output.err);
    return elapsed(start);
}

// The headless application signed in to the fake cloud, with the project open.
class Command {
public:
    static Result<std::unique_ptr<Command>> open(const fs::path& home, const fs::path& root)
    {
        auto command = std::unique_ptr<Command>(new Command(home, root));
        const int64_t now = timeutil::system_clock().now_ms();
        auto session = test_support::cloud_session(
            now + 86'400'000, now + 2 * 86'400'000, "bench-access", "bench-refresh");
        TRY(cloud::install_session(command->m_app->state(), std::move(session)));
        TRY(command->run(json::to_compact(json::Object {
            {"id", "o"}, {"cmd", "open_project"}, {"args", json::Object {{"projectPath", root.string()}}}})));
        return command;
    }

    // One download of the asset that `record` describes; the file and its entry are taken out of
    // the project again afterwards, outside the time.
    Result<double> download(const std::string& record, const std::string& sha256)
    {
        m_cloud.sync.library_with(test_support::FakeSyncCloud::library_download_path, {200, record});
        const auto start = Clock::now();
        TRY(run(R"({"id":"d","cmd":"cloud_download_library_asset","args":{"sha256":")" + sha256 + R"("}})"));
        const double seconds = elapsed(start);
        fs::remove(m_root / "assets" / "poster.png");
        TRY(project::list_assets_from_root(m_root));
        return seconds;
    }

private:
    Command(const fs::path& home, const fs::path& root)
        : m_root(root)
    {
        app::AppConfig config = app::AppConfig::build();
        config.cloud_api_base = m_cloud.origin();
        config.telemetry_base = "http://127.0.0.1:9";
        m_app = app::HeadlessApp::create(config, {home / "config", home / "data", home / "cache"},
            [this](std::string_view line) { m_last_reply = std::string(line); });
    }

    Result<void> run(const std::string& line)
    {
        m_app->run_line(line);
        m_app->wait_idle();
        if (m_last_reply.find("\"ok\":true") == std::string::npos) return fail(m_last_reply.substr(0, 400));
        return {};
    }

    fs::path m_root;
    test_support::FakeCloud m_cloud;
    std::unique_ptr<app::HeadlessApp> m_app;
    std::string m_last_reply;
};

struct Figures {
    double transfer = 1e9;
    double curl = 1e9;
    double command = 1e9;
    double listing = 1e9;
};

Result<Figures> measure(const fs::path& home, const fs::path& root, int runs, BlobServer& server)
{
    const std::string record = record_text(server.url(), server.size(), server.sha256());
    auto command = TRY(Command::open(home, root));
    // Round 0 warms the page cache, the server and the allocator; it is not counted.
    Figures best;
    for (int round = 0; round <= runs; ++round) {
        const double transfer = TRY(transfer_once(record, home / "transfer"));
        const double curl = TRY(curl_once(server.url(), home / "curl"));
        fs::remove_all(home / "transfer");
        fs::remove_all(home / "curl");
        const double whole = TRY(command->download(record, server.sha256()));
        const auto start = Clock::now();
        TRY(project::list_assets_from_root(root));
        const double listing = elapsed(start);
        if (round == 0) continue;
        best.transfer = std::min(best.transfer, transfer);
        best.curl = std::min(best.curl, curl);
        best.command = std::min(best.command, whole);
        best.listing = std::min(best.listing, listing);
    }
    return best;
}

// The instructions that callgrind counts for one run of `program`.
Result<uint64_t> instructions(const std::string& program, std::vector<std::string> args)
{
    process::Options options;
    options.program = "valgrind";
    options.args = {"--tool=callgrind", "--callgrind-out-file=/dev/null", program};
    options.args.insert(options.args.end(), args.begin(), args.end());
    const auto output = TRY(process::run_and_collect(options));
    if (!output.status.success()) return fail(program + " under callgrind failed: " + output.err);
    const auto at = output.err.find("Collected : ");
    if (at == std::string::npos) return fail("callgrind printed no total for " + program);
    return std::strtoull(output.err.c_str() + at + 12, nullptr, 10);
}

int count_instructions(size_t mib)
{
    char home_template[] = "/tmp/kestrovan-library-bench-XXXXXX";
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
        std::fprintf(stderr, "cloud_library_bench: %s\n", (!ours ? ours.error() : theirs.error()).c_str());
        return 1;
    }
    std::printf("Instructions for one %zu MiB fetch (callgrind)\n", mib);
    std::printf("  download_library_asset_file   %llu\n", static_cast<unsigned long long>(*ours));
    std::printf("  curl -o                       %llu\n", static_cast<unsigned long long>(*theirs));
    std::printf("  ratio transfer/curl %.2f\n", double(*ours) / double(*theirs));
    return 0;
}

int compare(const fs::path& root, int runs, size_t mib)
{
    char home_template[] = "/tmp/kestrovan-library-bench-XXXXXX";
    if (!::mkdtemp(home_template)) return 1;
    const fs::path home = home_template;
    BlobServer server(mib);
    server.start();
    const auto figures = measure(home, root, runs, server);
    fs::remove_all(home);
    if (!figures) {
        std::fprintf(stderr, "cloud_library_bench: %s\n", figures.error().c_str());
        return 1;
    }
    const Figures& best = *figures;
    const double mb = double(server.size()) / 1e6;
    std::printf("My Library download of a %zu MiB asset from loopback storage (best of %d)\n", mib, runs);
    std::printf("  download_library_asset_file   %7.3f s  %8.1f MB/s\n", best.transfer, mb / best.transfer);
    std::printf("  curl -o                       %7.3f s  %8.1f MB/s\n", best.curl, mb / best.curl);
    std::printf("  ratio transfer/curl throughput %.2f (goal >= 0.90): %s\n", best.curl / best.transfer,
        best.curl / best.transfer >= 0.9 ? "met" : "NOT met");
    std::printf("  cloud_download_library_asset  %7.3f s  %8.1f MB/s  (whole command, project of 200 assets "
                "of 1 MiB)\n",
        best.command, mb / best.command);
    std::printf(
        "  list_assets_from_root alone   %7.3f s  (one of the command's two listings)\n", best.listing);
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
        if (!seconds) std::fprintf(stderr, "cloud_library_bench: %s\n", seconds.error().c_str());
        return seconds ? 0 : 1;
    }
    if (mode == "compare" && argc >= 3) {
        int runs = 3;
        size_t mib = 512;
        for (int i = 3; i + 1 < argc; i += 2) {
            if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
            if (!std::strcmp(argv[i], "--mib")) mib = std::strtoull(argv[i + 1], nullptr, 10);
        }
        return compare(fs::canonical(argv[2]), runs, mib);
    }
    std::fprintf(stderr,
        "usage: cloud_library_bench compare PROJECT_DIR [--runs N] [--mib M] | instructions MIB | transfer "
        "URL SIZE "
        "SHA256 DIR\n");
    return 2;
}
