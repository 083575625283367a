// The editor's peak resident memory when a peer answers one request with far more than any real
// reply holds, beside the same request answered normally. Each shape runs one command through the
// headless application (the editor without its window) in a process of its own, so that each peak
// (ru_maxrss) is that command's alone; the loopback peers run in the parent, so none of their bytes
// count.
//
// Model lists (goal: each peak under 256 MB):
//   models-normal            Ollama's list of 300 models
//   models-ollama-32mib      a 32 MiB Ollama list of one-letter models (about 2.8 million)
//   models-compatible-32mib  the same as an OpenAI-compatible list (about 3.3 million)
//   models-*-escaped-key     the same lists whose first model has an escaped key, which leaves
//                            them to the general reader
//   models-*-deep-end        one model, then 32 MiB of zeros in the list, ending in a nesting 40
//                            deep, which also leaves the list to the general reader
//   models-*-refusal         the list refused (500) with 32 MiB of an array of zeros
//   (* is ollama or compatible)
// Cloud replies (goal: each peak under 128 MB):
//   account-normal           cloud_get_account answered with a normal account record
//   account-30mib            the account answered with 30 MiB of zeros
//   account-endless          the account answered with zeros that do not end
//   account-error-endless    the account refused (502) with a body that does not end
//   library-30mib, library-endless    cloud_list_library_assets, a listing
//   website-30mib, website-endless    cloud_import_website, whose reply is sized as a list of grants
// No reply declares its length. An endless body is stopped by the peer at 512 MiB, so that a
// build without limits ends too.
//
//   reply_limit_memory compare
//       runs every shape in a child process and prints each peak, the normal runs' peaks beside
//       them, and a summary row per large shape; bench/reply_limit_memory.sh runs this.
//   reply_limit_memory SHAPE ORIGIN
//       the child: prints "<peak KiB> <KiB before the command> <outcome>".

#include "account_reply.h"
#include "app/headless.h"
#include "child_peak.h"
#include "cloud/account/cloud_session.h"
#include "cloud/account/session_vault.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/process.h"
#include "platform/time.h"
#include "summary_row.h"
#include "support/fake_cloud.h"

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <httplib.h>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::string_view bench_name = "reply_limit_memory";
constexpr size_t list_bytes = size_t {32} << 20;
constexpr size_t zeros_bytes = size_t {30} << 20;
constexpr size_t endless_cap = size_t {512} << 20;
constexpr size_t piece_bytes = size_t {64} << 10;

[[noreturn]] void die(std::string_view what)
{
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(bench_name.size()), bench_name.data(),
        static_cast<int>(what.size()), what.data());
    std::exit(1);
}

enum class Kind { Models, Cloud };

struct Shape {
    std::string_view name;
    Kind kind;
    // The shape this one is measured beside.
    std::string_view normal;
};

constexpr Shape shapes[] = {
    {"models-normal", Kind::Models, "models-normal"},
    {"models-ollama-32mib", Kind::Models, "models-normal"},
    {"models-compatible-32mib", Kind::Models, "models-normal"},
    {"models-ollama-escaped-key", Kind::Models, "models-normal"},
    {"models-compatible-escaped-key", Kind::Models, "models-normal"},
    {"models-ollama-deep-end", Kind::Models, "models-normal"},
    {"models-compatible-deep-end", Kind::Models, "models-normal"},
    {"models-ollama-refusal", Kind::Models, "models-normal"},
    {"models-compatible-refusal", Kind::Models, "models-normal"},
    {"account-normal", Kind::Cloud, "account-normal"},
    {"account-30mib", Kind::Cloud, "account-normal"},
    {"account-endless", Kind::Cloud, "account-normal"},
    {"account-error-endless", Kind::Cloud, "account-normal"},
    {"library-30mib", Kind::Cloud, "account-normal"},
    {"library-endless", Kind::Cloud, "account-normal"},
    {"website-30mib", Kind::Cloud, "account-normal"},
    {"website-endless", Kind::Cloud, "account-normal"},
};

// ----- The peers (parent)

std::string normal_ollama_list()
{
    std::string out = R"({"models":[)";
    for (int i = 0; i < 300; ++i)
        out += fmt::format(R"({}{{"name":"family-{}:latest","model":"family-{}:latest","size":4109865159,)"
                           R"("digest":"{:064x}","details":{{"format":"gguf","family":"llama"}}}})",
            i ? "," : "", i, i, i);
    return out + "]}";
}

// `head`, then `element` and a comma repeated, then `element` and `tail`: about 32 MiB under
// `status`. Written a piece at a time, so the peer holds one piece.
void serve_list(
    httplib::Response& response, std::string head, std::string element, std::string tail, int status = 200)
{
    response.status = status;
    std::string repeated;
    while (repeated.size() + element.size() + 1 <= piece_bytes)
        repeated += element + ",";
    response.set_chunked_content_provider("application/json",
        [head = std::move(head), repeated = std::move(repeated), element = std::move(element),
            tail = std::move(tail), sent = size_t {0}](size_t, httplib::DataSink& sink) mutable {
            const auto write = [&](const std::string& bytes) {
                sent += bytes.size();
                return sink.write(bytes.data(), bytes.size());
            };
            if (sent == 0) return write(head);
            if (sent + repeated.size() + element.size() + tail.size() <= list_bytes) return write(repeated);
            if (!write(element + tail)) return false;
            sink.done();
            return true;
        });
}

// Zeros without a declared length, `total` bytes of them, under `status`.
void serve_zeros(httplib::Response& response, int status, size_t total)
{
    response.status = status;
    response.set_chunked_content_provider(
        "application/json", [total, sent = size_t {0}](size_t, httplib::DataSink& sink) mutable {
            static const std::string piece(piece_bytes, '0');
            if (sent >= total) {
                sink.done();
                return true;
            }
            sent += piece.size();
            return sink.write(piece.data(), piece.size());
        });
}

void add_routes(httplib::Server& server)
{
    server.Get("/models-normal/api/tags", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(normal_ollama_list(), "application/json");
    });
    // Each list shape in both formats: Ollama's at "/api/tags", the compatible one at "/models".
    struct ListShape {
        std::string_view name;
        std::string head;
        std::string element;
        std::string tail;
        int status = 200;
    };
    const std::string deep = ",[" + std::string(39, '[') + std::string(40, ']');
    for (const bool ollama : {true, false}) {
        const std::string list = ollama ? R"({"models":[)" : R"({"object":"list","data":[)";
        const std::string model = ollama ? R"({"name":"a"})" : R"({"id":"a"})";
        const std::string escaped = ollama ? R"({"n\u0061me":"a"})" : R"({"\u0069d":"a"})";
        const ListShape list_shapes[] = {
            {"32mib", list, model, "]}"},
            {"escaped-key", list + escaped + ",", model, "]}"},
            {"deep-end", list + model + ",", "0", deep + "]}"},
            {"refusal", "[", "0", "]", 500},
        };
        for (const ListShape& shape : list_shapes) {
            const std::string path = fmt::format("/models-{}-{}{}", ollama ? "ollama" : "compatible",
                shape.name, ollama ? "/api/tags" : "/models");
            server.Get(path, [shape](const httplib::Request&, httplib::Response& response) {
                serve_list(response, shape.head, shape.element, shape.tail, shape.status);
            });
        }
    }
    const auto cloud = [](const httplib::Request& request, httplib::Response& response) {
        const std::string& path = request.path;
        if (path.starts_with("/account-normal/")) {
            response.set_content(bench::account_reply_body, "application/json");
        } else if (path.find("-30mib/") != std::string::npos) {
            serve_zeros(response, 200, zeros_bytes);
        } else if (path.starts_with("/account-error-endless/")) {
            serve_zeros(response, 502, endless_cap);
        } else {
            serve_zeros(response, 200, endless_cap);
        }
    };
    server.Get(".*", cloud);
    server.Post(".*", cloud);
}

// ----- One shape (child)

std::string command_line(std::string_view shape, const std::string& origin)
{
    if (shape.starts_with("models-")) {
        const bool ollama = !shape.starts_with("models-compatible");
        return json::to_compact(json::Value(json::Object {{"id", "list"}, {"cmd", "list_ai_models"},
            {"args", json::Object {{"provider", ollama ? "ollama" : "openai_compatible"}}}}));
    }
    (void)origin;
    if (shape.starts_with("account-")) return R"({"id":"cloud","cmd":"cloud_get_account","args":{}})";
    if (shape.starts_with("library-")) return R"({"id":"cloud","cmd":"cloud_list_library_assets","args":{}})";
    return R"({"id":"cloud","cmd":"cloud_import_website","args":{"workspaceId":"w-1","url":"https://example.com"}})";
}

int run_shape(std::string_view shape, const std::string& origin)
{
    char home_template[] = "/tmp/kestrovan-reply-limit-bench-XXXXXX";
    if (!::mkdtemp(home_template)) die("no temporary folder");
    const std::filesystem::path home = home_template;
    bridge::AppConfig config = bridge::AppConfig::build();
    config.cloud_api_base = origin + "/" + std::string(shape);
    config.telemetry_base = "http://127.0.0.1:9";
    std::mutex mutex;
    std::string last;
    auto app = app::HeadlessApp::create(
        config, {home / "config", home / "data", home / "cache"}, [&](std::string_view line) {
            std::lock_guard lock(mutex);
            last = std::string(line.substr(0, 160));
        });
    if (shape.starts_with("models-")) {
        const bool ollama = !shape.starts_with("models-compatible");
        app->run_line(
            json::to_compact(json::Value(json::Object {{"id", "configure"}, {"cmd", "configure_ai_provider"},
                {"args",
                    json::Object {{"configuration",
                        json::Object {{"provider", ollama ? "ollama" : "openai_compatible"},
                            {"baseUrl", origin + "/" + std::string(shape)}}}}}})));
        app->wait_idle();
    } else {
        const int64_t now = timeutil::system_clock().now_ms();
        auto session = test_support::cloud_session(
            now + 86'400'000, now + 2 * 86'400'000, "bench-access", "bench-refresh");
        if (!cloud::install_session(app->state().cloud_context, std::move(session)))
            die("could not install the session");
    }
    const long before = bench::resident_kib();
    app->run_line(command_line(shape, origin));
    app->wait_idle();
    std::string outcome;
    {
        std::lock_guard lock(mutex);
        auto line = json::parse(last);
        const json::Value* error = line && line->is_object() ? line->find("error") : nullptr;
        outcome = error && error->is_string() ? error->as_string() : "ok";
    }
    std::filesystem::remove_all(home);
    bench::print_child_figures(before, 0, std::move(outcome));
    return 0;
}

// ----- The comparison (parent)

using Figures = bench::ChildFigures;

Figures run_child(std::string_view shape, const std::string& origin)
{
    return bench::run_measured_child({std::string(shape), origin});
}

int compare()
{
    httplib::Server server;
    add_routes(server);
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::yield();
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);

    const auto mb = [](long kib) { return static_cast<double>(kib) * 1024 / 1e6; };
    std::vector<std::pair<std::string_view, Figures>> results;
    for (const Shape& shape : shapes)
        results.emplace_back(shape.name, run_child(shape.name, origin));
    server.stop();
    serving.join();

    const auto figures_of = [&](std::string_view name) -> const Figures& {
        for (const auto& [shape, figures] : results)
            if (shape == name) return figures;
        die("no figures for " + std::string(name));
    };
    std::printf("%-30s %10s %12s %16s  %s\n", "shape", "peak MB", "before MB", "normal peak MB", "outcome");
    for (const Shape& shape : shapes) {
        const Figures& f = figures_of(shape.name);
        std::printf("%-30.*s %10.1f %12.1f %16.1f  %.100s\n", static_cast<int>(shape.name.size()),
            shape.name.data(), mb(f.peak_kib), mb(f.before_kib), mb(figures_of(shape.normal).peak_kib),
            f.outcome.c_str());
    }
    bool met = true;
    for (const Shape& shape : shapes) {
        if (shape.name == shape.normal) continue;
        const double goal_mb = shape.kind == Kind::Models ? 256 : 128;
        const Figures& f = figures_of(shape.name);
        met &= bench::summary_row(fmt::format("{} {}", bench_name, shape.name),
            bench::figure(mb(f.peak_kib), "MB", 1),
            bench::figure(mb(figures_of(shape.normal).peak_kib), "MB", 1), mb(f.peak_kib) / goal_mb, "<=", 1);
    }
    return met ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "compare") return compare();
    for (const Shape& shape : shapes)
        if (shape.name == mode && argc == 3) return run_shape(mode, argv[2]);
    die("usage: reply_limit_memory compare | reply_limit_memory SHAPE ORIGIN");
}
