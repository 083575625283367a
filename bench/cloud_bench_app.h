#pragma once

// What the whole-flow cloud benchmarks share: the way out on a failure, the wall clock, their
// command line with its temporary home, the asset bytes of a project, and the headless application
// pointed at a loopback fake cloud, signed in with the shared test session and with a project open.

#include "app/headless.h"
#include "cloud/account/session_vault.h"
#include "cloud/sync/sync_metadata.h"
#include "model/assets_manifest.h"
#include "platform/files.h"
#include "platform/json/reader.h"
#include "project/active.h"
#include "project/file_limits.h"
#include "support/fake_cloud.h"
#include "support/sample_project.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

namespace bench {

using Clock = std::chrono::steady_clock;

// The connections a push or a pull keeps busy at once; curl, their baseline, gets as many.
constexpr size_t transfer_connections = 4;

// The benchmark's name, for its failure lines.
inline std::string_view& program_name()
{
    static std::string_view name = "bench";
    return name;
}

[[noreturn]] inline void die(const std::string& message)
{
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program_name().size()), program_name().data(),
        message.c_str());
    std::exit(1);
}

inline double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// `NAME DIR [--runs N]`: the project folder, the number of counted rounds (3 unless given) and a
// new folder /tmp/kestrovan-`kind`-bench-XXXXXX for the application's own folders.
struct RoundsLine {
    std::filesystem::path root;
    int runs = 3;
    std::filesystem::path home;
};

inline RoundsLine read_rounds_line(int argc, char** argv, std::string_view kind)
{
    if (argc < 2) die("usage: " + std::string(program_name()) + " DIR [--runs N]");
    RoundsLine out;
    out.root = std::filesystem::canonical(argv[1]);
    if (argc == 4 && !std::strcmp(argv[2], "--runs")) out.runs = std::max(1, std::atoi(argv[3]));
    std::string home_template = "/tmp/kestrovan-" + std::string(kind) + "-bench-XXXXXX";
    if (!::mkdtemp(home_template.data())) die("no temporary folder");
    out.home = home_template;
    return out;
}

// The project's assets manifest and the bytes its assets hold together.
struct ProjectAssets {
    model::AssetsManifest manifest;
    uint64_t bytes = 0;
};

inline ProjectAssets read_project_assets(const std::filesystem::path& root)
{
    auto text = files::read_file(root / "assets.manifest.json", project::max_assets_manifest_file_bytes);
    if (!text) die(text.error());
    auto manifest = json::from_text<model::AssetsManifest>(*text);
    if (!manifest) die(manifest.error());
    ProjectAssets out {std::move(*manifest), 0};
    for (const auto& entry : out.manifest.assets)
        out.bytes += entry.byte_length;
    return out;
}

// A signed-in application without a window whose cloud is `api`; every line it prints goes to
// `output`. Its folders live below `home`.
inline std::unique_ptr<app::HeadlessApp> signed_in_app(
    const std::filesystem::path& home, const std::string& api, app::HeadlessApp::Output output)
{
    bridge::AppConfig config = bridge::AppConfig::build();
    config.cloud_api_base = api;
    config.telemetry_base = "http://127.0.0.1:9";
    auto app = app::HeadlessApp::create(
        config, {home / "config", home / "data", home / "cache"}, std::move(output));
    const int64_t now = timeutil::system_clock().now_ms();
    auto session = test_support::cloud_session(
        now + 86'400'000, now + 2 * 86'400'000, "bench-access", "bench-refresh");
    if (!cloud::install_session(app->state().cloud_context, std::move(session)))
        die("could not install the session");
    return app;
}

// Writes a one-scene sample project at `root`, linked to the workspace "ws-bench", and makes it the
// application's open project: what a realtime subscription follows.
inline void open_linked_sample_project(app::HeadlessApp& app, const std::filesystem::path& root)
{
    std::filesystem::create_directories(root);
    test_support::write_sample_project(root, {test_support::sample_scene("intro")});
    if (!cloud::write_sync_metadata(root,
            {std::string(cloud::sync_schema), "ws-bench", "cp-1", "rev-0", "hash-0",
                "2026-01-02T03:04:05+00:00"}))
        die("could not link the project");
    **app.state().project_root.lock() = root;
}

// Makes `root` the application's open project.
inline void open_project(app::HeadlessApp& app, const std::filesystem::path& root)
{
    struct NoScope final : project::AssetScope {
        Result<void> allow_asset_folder(const std::filesystem::path&) override { return {}; }
    } scope;
    if (auto opened = project::activate_project(scope, app.state().project_root, root); !opened)
        die(opened.error());
}

} // namespace bench
