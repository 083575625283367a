// The editor's peak resident memory while it compares a cloud revision with the head
// (cloud_compare_revision) when each holds one scene of 31 MiB of code, each reply within the 64
// MiB reply limit, beside the same comparison of a scene of a few lines. Each runs through the
// headless application (the editor without its window) in a process of its own, so that each peak
// (VmHWM) is that comparison's alone; the loopback cloud runs in the parent, so none of its
// bytes count. Goal: the large comparison's peak under 128 MB.
//
//   history_compare_memory compare
//       runs both shapes in a child process each and prints their peaks and a summary row;
//       bench/history_compare_memory.sh runs this.
//   history_compare_memory SHAPE ORIGIN
//       the child: prints "<peak KiB> <KiB before the command> 0 <outcome>".

#include "child_peak.h"
#include "cloud_bench_app.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "summary_row.h"

#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <httplib.h>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr std::string_view bench_name = "history_compare_memory";
constexpr size_t large_code_bytes = size_t {31} << 20;
constexpr std::string_view selected_id = "selected-revision-0001";
constexpr std::string_view head_id = "head-revision-000001";

// Lines of scene code up to `bytes`, the last one naming `revision`, so the two revisions differ.
std::string scene_code(size_t bytes, std::string_view revision)
{
    std::string code = "export default function scene(ctx) {\n";
    for (size_t line = 0; code.size() < bytes; ++line)
        code += fmt::format("  ctx.fill({}, {}, 0.5); // step {}\n", line % 1920, line % 1080, line);
    return code + "} // " + std::string(revision) + "\n";
}

std::string revision_reply(std::string_view id, size_t code_bytes)
{
    const json::Value snapshot {json::Object {
        {"manifest",
            json::Object {{"name", "Film"}, {"fps", 30}, {"updatedAt", "2026-01-02T03:04:05.000Z"},
                {"scenes", json::Array {json::Object {{"id", "intro"}, {"name", "Intro"}}}}}},
        {"assetsManifest", json::Object {{"schema", "kestrovan.assets.v2"}, {"assets", json::Array {}}}},
        {"scenes",
            json::Array {json::Object {
                {"metadata", json::Object {{"id", "intro"}}}, {"code", scene_code(code_bytes, id)}}}}}};
    const json::Value revision {json::Object {{"revisionId", std::string(id)}, {"snapshotHash", "h"},
        {"source", "push"}, {"createdAt", 1}, {"isHead", id == head_id}}};
    return json::to_compact(json::Value(json::Object {{"revision", revision}, {"snapshot", snapshot}}));
}

// ----- The comparison (child)

// The kernel's peak of this process's resident memory, in KiB. A child started from the parent
// inherits the parent's peak, which holds every reply the cloud sends; the child sets it back to its
// own resident size first (clear_refs).
long peak_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    return 0;
}

int run_shape(std::string_view shape, const std::string& origin)
{
    bench::program_name() = bench_name;
    if (!(std::ofstream("/proc/self/clear_refs") << "5" << std::flush))
        bench::die("cannot set back the peak of resident memory");
    char home_template[] = "/tmp/kestrovan-history-compare-bench-XXXXXX";
    if (!::mkdtemp(home_template)) bench::die("no temporary folder");
    const std::filesystem::path home = home_template;
    std::mutex mutex;
    std::string last;
    auto app = bench::signed_in_app(home, origin + "/" + std::string(shape), [&](std::string_view line) {
        std::lock_guard lock(mutex);
        last = std::string(line);
    });
    bench::open_linked_sample_project(*app, home / "project");
    const long before = bench::resident_kib();
    app->run_line(
        json::to_compact(json::Value(json::Object {{"id", "compare"}, {"cmd", "cloud_compare_revision"},
            {"args", json::Object {{"selectedRevisionId", std::string(selected_id)}}}})));
    app->wait_idle();
    std::string outcome;
    {
        std::lock_guard lock(mutex);
        auto line = json::parse(last);
        const json::Value* error = line && line->is_object() ? line->find("error") : nullptr;
        const json::Value* reply = line && line->is_object() ? line->find("reply") : nullptr;
        const json::Value* changed = reply && reply->is_object() ? reply->find("scenesChanged") : nullptr;
        if (error && error->is_string())
            outcome = error->as_string();
        else if (changed && changed->is_unsigned())
            outcome = fmt::format("scenes changed: {}", changed->as_unsigned());
        else
            outcome = last.substr(0, 160);
    }
    app.reset();
    std::filesystem::remove_all(home);
    std::printf("%ld %ld 0 %s\n", peak_kib(), before, outcome.c_str());
    return 0;
}

// ----- The comparison (parent)

int compare()
{
    bench::program_name() = bench_name;
    httplib::Server server;
    for (const auto& [shape, code_bytes] :
        {std::pair {"large", large_code_bytes}, std::pair {"small", size_t {200}}}) {
        const std::string prefix = "/" + std::string(shape);
        server.Get(
            prefix + "/desktop/v1/workspaces/status", [](const httplib::Request&, httplib::Response& res) {
                res.set_content(
                    fmt::format(
                        R"({{"workspace":{{"headRevisionId":"{}","headSnapshotHash":"h"}}}})", head_id),
                    "application/json");
            });
        auto replies = std::make_shared<std::pair<std::string, std::string>>(
            revision_reply(selected_id, code_bytes), revision_reply(head_id, code_bytes));
        server.Get(prefix + "/desktop/v1/workspaces/revision",
            [replies](const httplib::Request& req, httplib::Response& res) {
                const bool selected = req.get_param_value("revisionId") == selected_id;
                res.set_content(selected ? replies->first : replies->second, "application/json");
            });
    }
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::yield();
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    const auto large = bench::run_measured_child({"large", origin});
    const auto small = bench::run_measured_child({"small", origin});
    server.stop();
    serving.join();

    const auto mb = [](long kib) { return static_cast<double>(kib) * 1024 / 1e6; };
    std::printf(
        "cloud_compare_revision of two revisions, one scene each (goal: the large one under 128 MB)\n");
    std::printf("  31 MiB of code each    peak %7.1f MB (before %.1f MB)  %s\n", mb(large.peak_kib),
        mb(large.before_kib), large.outcome.c_str());
    std::printf("  a few lines each       peak %7.1f MB (before %.1f MB)  %s\n", mb(small.peak_kib),
        mb(small.before_kib), small.outcome.c_str());
    const bool met
        = bench::summary_row(fmt::format("{} large", bench_name), bench::figure(mb(large.peak_kib), "MB", 1),
            bench::figure(mb(small.peak_kib), "MB", 1), mb(large.peak_kib) / 128, "<=", 1);
    return met ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "compare") return compare();
    if ((mode == "large" || mode == "small") && argc == 3) return run_shape(mode, argv[2]);
    bench::program_name() = bench_name;
    bench::die("usage: history_compare_memory compare | history_compare_memory SHAPE ORIGIN");
}
