// The whole cloud_download_library_asset command through the headless application: a 512 MiB
// My Library asset from loopback storage into a generated project (256 scenes, 200 assets of
// 1 MiB, made by `open_project generate`), against the transfer alone
// (cloud::download_library_asset_file) of the same asset from the same server in the same run. The
// command adds the download call to the fake cloud and its two listings of the project's assets;
// one such listing is timed alone too. Best of N each.
//
//   cloud_library_bench PROJECT_DIR [--runs N] [--mib M]

#include "app/headless.h"
#include "cloud/account/session_vault.h"
#include "library_bench_storage.h"
#include "project/assets_store.h"
#include "support/fake_cloud.h"

#include <cstdio>
#include <cstring>

using namespace library_bench;

namespace {

// The headless application signed in to the fake cloud, with the project open.
class Command {
public:
    static Result<std::unique_ptr<Command>> open(const fs::path& home, const fs::path& root)
    {
        auto command = std::unique_ptr<Command>(new Command(home, root));
        const int64_t now = timeutil::system_clock().now_ms();
        auto session = test_support::cloud_session(
            now + 86'400'000, now + 2 * 86'400'000, "bench-access", "bench-refresh");
        TRY(cloud::install_session(command->m_app->state().cloud_context, std::move(session)));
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
        bridge::AppConfig config = bridge::AppConfig::build();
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
        fs::remove_all(home / "transfer");
        const double whole = TRY(command->download(record, server.sha256()));
        const auto start = Clock::now();
        TRY(project::list_assets_from_root(root));
        const double listing = elapsed(start);
        if (round == 0) continue;
        best.transfer = std::min(best.transfer, transfer);
        best.command = std::min(best.command, whole);
        best.listing = std::min(best.listing, listing);
    }
    return best;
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
    std::printf(
        "cloud_download_library_asset of a %zu MiB asset into a project of 256 scenes and 200 assets of "
        "1 MiB (best of %d)\n",
        mib, runs);
    std::printf("  whole command                 %7.3f s  %8.1f MB/s\n", best.command, mb / best.command);
    std::printf("  download_library_asset_file   %7.3f s  %8.1f MB/s\n", best.transfer, mb / best.transfer);
    std::printf("  ratio command/transfer throughput %.2f\n", best.transfer / best.command);
    std::printf(
        "  list_assets_from_root alone   %7.3f s  (the command lists the project twice)\n", best.listing);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: cloud_library_bench PROJECT_DIR [--runs N] [--mib M]\n");
        return 2;
    }
    int runs = 3;
    size_t mib = 512;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--mib")) mib = std::strtoull(argv[i + 1], nullptr, 10);
    }
    return compare(fs::canonical(argv[1]), runs, mib);
}
