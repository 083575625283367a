// The editor's peak resident memory while the realtime backend or a website import sends more than
// it should hold, beside a normal run of each, every form in a process of its own (so that each
// peak, ru_maxrss, is that run's alone). The editor is the headless application on the real
// dispatcher; the backend is the loopback realtime stand-in (libsoup's server side, speaking the
// sync protocol) and the cloud the loopback fake cloud, both in the same process and both making
// what they send as the socket takes it, so that they hold next to nothing themselves.
//
//   realtime-normal      30 head values of 200 bytes to a live head subscription
//   endless-fragments    one text message of 64 KiB fragments that never ends (1 GiB sent at most)
//   endless-chunks       TransitionChunk frames of 2 MiB of one transition of 512 parts (1 GiB)
//   large-values         thirty head values of 60 MiB each
//   burst                2,000 head values of 900 KB each, sent as fast as the socket takes them
//   endless-reconnect    the first socket closed at once, and each reconnect's handshake answered
//                        with a 200 whose body never ends (2 GiB at most per answer)
//   website-normal       a website import of 40 images of 64 KiB
//   website-images       a website import of 40 images of 25 MiB
//   website-past-limit   a website import of 200 images of 25 MiB, past the project's 2 GiB of
//                        assets: the most its received images take on disk, and its descriptors
//   website-many         a website import of 1,000 images of 16 KiB: the most descriptors open
//
//   realtime_website_memory FORM
//       prints one line: "<peak KiB> <KiB before the shape> <bytes sent> <outcome>";
//   realtime_website_memory compare
//       runs each form in a process of its own, prints their figures and a summary row per form:
//       its peak at most 128 MB, and for website-past-limit the most on disk at most the assets
//       limit. bench/realtime_website_memory.sh runs this.

#include "app/headless.h"
#include "child_peak.h"
#include "cloud_bench_app.h"
#include "platform/json/writer.h"
#include "platform/process.h"
#include "summary_row.h"
#include "support/fake_cloud.h"
#include "support/realtime_server.h"
#include "support/temp_dir.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view bench_name = "realtime_website_memory";
constexpr uint64_t mib = 1 << 20;
constexpr double peak_goal_mb = 128;
constexpr double assets_limit_mb = 2'147.483648;

[[noreturn]] void die(std::string_view what)
{
    std::fprintf(stderr, "%s: %.*s\n", bench_name.data(), static_cast<int>(what.size()), what.data());
    std::exit(1);
}

// A signed-in headless editor with an open project linked to workspace "ws-bench"; it counts the
// "onChange" events and keeps the reply of the command with id "w".
struct Editor {
    test_support::TempDir home;
    test_support::FakeCloud cloud;
    std::atomic<size_t> events {0};
    std::mutex mutex;
    std::string reply;
    std::unique_ptr<app::HeadlessApp> app;
    fs::path root;

    explicit Editor(const std::string& deployment)
    {
        const int64_t now = timeutil::system_clock().now_ms();
        cloud.answer_on(test_support::FakeCloud::realtime_token_path,
            test_support::FakeCloud::realtime_token("rt-bench", deployment, now + 3'600'000));
        app = bench::signed_in_app(home.path(), cloud.origin(), [this](std::string_view line) {
            if (line.find(R"("channel":"onChange")") != std::string_view::npos) ++events;
            if (line.find(R"("id":"w")") != std::string_view::npos) {
                std::lock_guard lock(mutex);
                reply = std::string(line.substr(0, 300));
            }
        });
        root = home.path() / "project";
        bench::open_linked_sample_project(*app, root);
    }
};

using Figures = bench::ChildFigures;

// How a realtime form ended: the socket replaced (and why), or the events that arrived.
std::string realtime_outcome(test_support::RealtimeServer& server, Editor& editor, size_t expected_events)
{
    for (int waited = 0; waited < 1200; ++waited) {
        if (server.connections() > 1 && server.wait_frames(1, 1)) {
            const auto connect = server.frames(1).front();
            const json::Value* reason = connect.find("lastCloseReason");
            return "socket replaced: " + (reason && reason->is_string() ? reason->as_string() : "?");
        }
        if (expected_events && editor.events.load() >= expected_events)
            return fmt::format("{} events", editor.events.load());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fmt::format("neither replaced nor delivered ({} events)", editor.events.load());
}

Figures run_realtime(std::string_view mode)
{
    test_support::RealtimeServer server;
    Editor editor(server.origin());
    editor.app->run_line(R"({"id":"s","cmd":"cloud_subscribe_workspace","args":)"
                         R"({"subscriptionId":"bench-subscription-1","onChange":"$channel"}})");
    editor.app->wait_idle();
    if (!server.wait_frames(0, 3)) die("the subscription did not start");

    Figures figures;
    figures.before_kib = bench::resident_kib();
    size_t expected = 0;
    if (mode == "realtime-normal") {
        server.stream_values(0, "ws-bench", 200, 30);
        expected = 30;
    } else if (mode == "endless-fragments") {
        server.stream_fragments(0, 64 * 1024, 1024 * mib);
    } else if (mode == "endless-chunks") {
        server.stream_chunks(0, 2 * mib, 512, 512);
    } else if (mode == "burst") {
        server.stream_values(0, "ws-bench", 900'000, 2'000);
        expected = 2'000;
    } else {
        server.stream_values(0, "ws-bench", 60 * mib, 30);
        expected = 30;
    }
    if (!server.wait_stream_ended(0)) die("the stream did not end");
    figures.outcome = realtime_outcome(server, editor, expected);
    figures.sent = server.streamed(0);
    editor.app->run_line(
        R"({"id":"u","cmd":"cloud_unsubscribe_workspace","args":{"subscriptionId":"bench-subscription-1"}})");
    editor.app->wait_idle();
    return figures;
}

// Two reconnects refused with an endless body: how far the editor read each, and whether it, not
// the stand-in's cap, ended them.
Figures run_endless_reconnect()
{
    using test_support::RefusingReconnectServer;
    RefusingReconnectServer server(RefusingReconnectServer::Refusal::EndlessBody, 2048 * mib);
    Editor editor(server.origin());
    Figures figures;
    figures.before_kib = bench::resident_kib();
    editor.app->run_line(R"({"id":"s","cmd":"cloud_subscribe_workspace","args":)"
                         R"({"subscriptionId":"bench-subscription-1","onChange":"$channel"}})");
    editor.app->wait_idle();
    if (!server.wait_refused(2)) die("the editor did not try twice again");
    std::vector<std::string> ends;
    for (const auto& refused : server.refused()) {
        figures.sent += refused.written;
        ends.push_back(fmt::format("{:.1f} MB, {}", static_cast<double>(refused.written) / 1e6,
            refused.dropped ? "dropped by the editor" : "ended by the stand-in"));
    }
    figures.outcome
        = fmt::format("reconnects refused: {}; {} events", fmt::join(ends, "; "), editor.events.load());
    editor.app->run_line(
        R"({"id":"u","cmd":"cloud_unsubscribe_workspace","args":{"subscriptionId":"bench-subscription-1"}})");
    editor.app->wait_idle();
    return figures;
}

// Enough of a PNG for the project's pixel-size reader.
std::string png_header()
{
    std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (uint32_t value : {4u, 3u})
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<char>((value >> shift) & 0xff));
    bytes.append("\x08\x06\0\0\0", 5);
    return bytes;
}

// The bytes the files below `folder` take on disk.
uint64_t disk_bytes(const fs::path& folder)
{
    uint64_t total = 0;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(folder, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        struct stat status { };
        if (::lstat(it->path().c_str(), &status) == 0 && S_ISREG(status.st_mode))
            total += static_cast<uint64_t>(status.st_blocks) * 512;
    }
    return total;
}

size_t open_descriptors()
{
    size_t count = 0;
    std::error_code ignored;
    for (auto it = fs::directory_iterator("/proc/self/fd", ignored); it != fs::directory_iterator();
         it.increment(ignored))
        ++count;
    return count;
}

// The most that the files below "assets" took on disk beyond what was there at the start, and the
// most descriptors open, sampled while a website import runs.
class DiskSampler {
public:
    explicit DiskSampler(fs::path assets)
        : m_assets(std::move(assets))
        , m_base(disk_bytes(m_assets))
        , m_thread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                const uint64_t now = disk_bytes(m_assets);
                m_disk = std::max<uint64_t>(m_disk, now > m_base ? now - m_base : 0);
                m_descriptors = std::max(m_descriptors.load(), open_descriptors());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        })
    {
    }
    uint64_t disk() { return m_disk; }
    size_t descriptors() { return m_descriptors; }
    void stop()
    {
        m_thread.request_stop();
        m_thread.join();
    }

private:
    fs::path m_assets;
    uint64_t m_base;
    std::atomic<uint64_t> m_disk {0};
    std::atomic<size_t> m_descriptors {0};
    std::jthread m_thread;
};

Figures run_website(std::string_view mode)
{
    Editor editor("http://127.0.0.1:9");
    auto& site = editor.cloud.website;
    const bool large = mode == "website-images" || mode == "website-past-limit";
    const uint64_t size = large ? 25 * mib : mode == "website-many" ? 16 * 1024 : 64 * 1024;
    const int images = mode == "website-past-limit" ? 200 : mode == "website-many" ? 1000 : 40;
    json::Array records;
    for (int i = 0; i < images; ++i) {
        const std::string name = fmt::format("image-{}", i);
        site.image(name, {.bytes = png_header(), .chunked = true, .streamed = size});
        records.push_back(json::Object {{"assetRef", fmt::format("@asset:{}.png", name)},
            {"path", fmt::format("assets/website/{}.png", name)}, {"serveUrl", site.image_url(name)},
            {"mimeType", "image/png"}, {"width", 4}, {"height", 3}});
    }
    site.import_with({200,
        json::to_compact(
            json::Object {{"profile", json::Object {{"name", "Bench"}, {"images", std::move(records)}}},
                {"workspace", "w"}})});

    Figures figures;
    figures.before_kib = bench::resident_kib();
    DiskSampler sampler(editor.root / "assets");
    editor.app->run_line(R"({"id":"w","cmd":"cloud_import_website","args":)"
                         R"({"workspaceId":"workspace-1","url":"https://bench.example"}})");
    editor.app->wait_idle();
    sampler.stop();
    figures.sent = site.image_requests().size() * size;
    std::lock_guard lock(editor.mutex);
    const bool ok = editor.reply.find("\"error\"") == std::string::npos && !editor.reply.empty();
    // Read back by the parent: the most on disk in bytes and the most descriptors come first.
    figures.outcome = fmt::format("{} {} {}", sampler.disk(), sampler.descriptors(),
        ok ? fmt::format("imported {} images", images) : "failed: " + editor.reply);
    return figures;
}

struct Form {
    std::string_view mode;
    std::string_view label;
};
constexpr Form forms[] = {
    {"realtime-normal", "realtime: 30 head values"},
    {"endless-fragments", "realtime: endless fragments"},
    {"endless-chunks", "realtime: endless chunks (2 MiB)"},
    {"large-values", "realtime: thirty 60 MiB values"},
    {"burst", "realtime: 2,000 values of 900 KB"},
    {"endless-reconnect", "realtime: endless reconnect bodies"},
    {"website-normal", "website: 40 images of 64 KiB"},
    {"website-images", "website: 40 images of 25 MiB"},
    {"website-past-limit", "website: 200 images of 25 MiB"},
    {"website-many", "website: 1,000 images of 16 KiB"},
};

// A website form's outcome begins with the most bytes on disk and the most descriptors open.
struct SiteFigures {
    double disk_mb = 0;
    size_t descriptors = 0;
    std::string outcome;
};
SiteFigures site_figures(const std::string& outcome)
{
    std::istringstream line(outcome);
    uint64_t disk = 0;
    SiteFigures figures;
    line >> disk >> figures.descriptors;
    std::getline(line >> std::ws, figures.outcome);
    figures.disk_mb = static_cast<double>(disk) / 1e6;
    return figures;
}

Figures run_form(std::string_view mode)
{
    return bench::run_measured_child({std::string(mode)});
}

int compare()
{
    const auto mb = [](long kib) { return static_cast<double>(kib) * 1024 / 1e6; };
    std::vector<Figures> figures;
    for (const auto& form : forms)
        figures.push_back(run_form(form.mode));
    std::printf(
        "the editor's peak while the realtime backend or a website import sends more than it holds\n");
    std::printf("  %-34s %9s %9s %12s  %s\n", "", "peak MB", "added MB", "sent MB", "outcome");
    for (size_t at = 0; at < figures.size(); ++at) {
        const auto& f = figures[at];
        std::string outcome = f.outcome;
        if (forms[at].mode.starts_with("website")) {
            const SiteFigures site = site_figures(f.outcome);
            outcome = fmt::format("{} (at most {:.1f} MB on disk, {} descriptors)", site.outcome,
                site.disk_mb, site.descriptors);
        }
        std::printf("  %-34.*s %9.1f %9.1f %12.1f  %s\n", static_cast<int>(forms[at].label.size()),
            forms[at].label.data(), mb(f.peak_kib), mb(f.peak_kib - f.before_kib),
            static_cast<double>(f.sent) / 1e6, outcome.c_str());
    }
    bool met = true;
    for (size_t at = 0; at < figures.size(); ++at) {
        const double peak = mb(figures[at].peak_kib);
        met = bench::summary_row(fmt::format("{} {}", bench_name, forms[at].mode),
                  bench::figure(peak, "MB", 1), bench::figure(peak_goal_mb, "MB", 1), peak / peak_goal_mb,
                  "<=", 1.0)
            && met;
        if (forms[at].mode == "website-past-limit") {
            const double disk = site_figures(figures[at].outcome).disk_mb;
            met = bench::summary_row(fmt::format("{} {} disk", bench_name, forms[at].mode),
                      bench::figure(disk, "MB", 1), bench::figure(assets_limit_mb, "MB", 1),
                      disk / assets_limit_mb, "<=", 1.0)
                && met;
        }
    }
    return met ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "compare") return compare();
    const Form* form = nullptr;
    for (const auto& candidate : forms)
        if (candidate.mode == mode) form = &candidate;
    if (!form) die("usage: realtime_website_memory FORM|compare");
    Figures figures = form->mode.starts_with("website") ? run_website(form->mode)
        : form->mode == "endless-reconnect"             ? run_endless_reconnect()
                                                        : run_realtime(form->mode);
    bench::print_child_figures(figures.before_kib, figures.sent, std::move(figures.outcome));
    return 0;
}
