// list_ai_models end to end against curl on the same bodies: a loopback server answers a
// 3,000-model OpenRouter-style list and a 3,000-model compatible list (names in shuffled order,
// so the compatible list has a real sort to do). Ours is one command through the real dispatcher,
// from the request line to the reply line (request, JSON parse, models, sort, cache, reply text);
// curl's is its own time_total for downloading the same body on a new connection, as the command
// makes a client of its own, and so a connection, for every list. Printed per list: the body size,
// the medians of both, and their ratio (goal: at most 2).
//
//   model_list [--runs N] [--only openrouter|compatible] [--skip-curl]
//
// --skip-curl leaves curl out, for counting our instructions alone (valgrind --tool=callgrind
// --toggle-collect='app::handlers::list_ai_models*': the command's handler only, since a pattern
// that also matches a function it calls turns counting off inside that call); --serve-only serves
// the two bodies until killed, printing the port, so curl can be counted on its own against the
// same server.

#include "app/headless.h"
#include "platform/credentials/credential_store.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/process.h"
#include "summary_row.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <httplib.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t model_count = 3000;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Names in a shuffled order with mixed case, so sorting does real work.
std::vector<std::string> model_names()
{
    std::vector<std::string> names;
    const char* vendors[] = {"Acme", "bolt", "Cirrus", "delta", "Ember", "fjord", "Gale", "hydra"};
    for (size_t i = 0; i < model_count; ++i)
        names.push_back(
            fmt::format("{} Model {} {}", vendors[i % 8], i * 7919 % 3001, i % 3 ? "Instruct" : "chat"));
    std::shuffle(names.begin(), names.end(), std::mt19937(42));
    return names;
}

std::string openrouter_body(const std::vector<std::string>& names)
{
    json::Array data;
    for (size_t i = 0; i < names.size(); ++i) {
        json::Array parameters {"max_tokens", "temperature", "top_p", "stop", "seed", "response_format"};
        if (i % 5 != 0) parameters.push_back("tools");
        data.push_back(json::Object {
            {"id", fmt::format("vendor-{}/model-{}", i % 40, i)},
            {"canonical_slug", fmt::format("vendor-{}/model-{}-20250101", i % 40, i)},
            {"name", names[i]},
            {"created", 1735689600 + i},
            {"description",
                "A general-purpose model with strong reasoning, coding and tool use, tuned for long contexts "
                "and multilingual chat. Supports structured outputs and function calling."},
            {"context_length", 128000 + i},
            {"architecture",
                json::Object {{"modality", "text->text"}, {"input_modalities", json::Array {"text"}},
                    {"output_modalities", json::Array {"text"}}, {"tokenizer", "Other"}}},
            {"pricing", json::Object {{"prompt", "0.0000025"}, {"completion", "0.00001"}, {"request", "0"}}},
            {"top_provider", json::Object {{"context_length", 128000}, {"is_moderated", false}}},
            {"supported_parameters", std::move(parameters)},
        });
    }
    return json::to_compact(json::Object {{"data", std::move(data)}});
}

std::string compatible_body(const std::vector<std::string>& names)
{
    json::Array data;
    for (size_t i = 0; i < names.size(); ++i)
        data.push_back(json::Object {{"id", fmt::format("local/model-{}", i)}, {"object", "model"},
            {"created", 1735689600 + i}, {"owned_by", "organization-owner"}, {"name", names[i]}});
    return json::to_compact(json::Object {{"object", "list"}, {"data", std::move(data)}});
}

// curl's own time_total for one download of `url`, in milliseconds.
double curl_ms(const std::string& url)
{
    process::Options options;
    options.program = "curl";
    options.args = {"-s", "--fail", "-o", "/dev/null", "-w", "%{time_total}", url};
    auto run = process::run_and_collect(options);
    if (!run || !run->status.success()) {
        std::fprintf(stderr, "model_list: curl failed on %s\n", url.c_str());
        std::exit(1);
    }
    return std::stod(run->out) * 1000;
}

struct Case {
    std::string provider;
    std::string path;
    const std::string* body;
};

} // namespace

int main(int argc, char** argv)
{
    int runs = 15;
    std::string only;
    bool skip_curl = false, serve_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        if (flag == "--only" && i + 1 < argc) only = argv[++i];
        if (flag == "--skip-curl") skip_curl = true;
        if (flag == "--serve-only") serve_only = true;
    }

    const auto names = model_names();
    const std::string openrouter = openrouter_body(names);
    const std::string compatible = compatible_body(names);

    httplib::Server server;
    server.Get("/api/v1/models", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(openrouter, "application/json");
    });
    server.Get("/v1/models", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(compatible, "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string origin = fmt::format("http://127.0.0.1:{}", port);
    if (serve_only) {
        std::printf("%d\n", port);
        std::fflush(stdout);
        listener.join();
        return 0;
    }

    char home_template[] = "/tmp/kestrovan-bench-XXXXXX";
    const std::filesystem::path home = ::mkdtemp(home_template);
    bridge::AppConfig config = bridge::AppConfig::build();
    config.telemetry_base = "http://127.0.0.1:9";
    config.ai_provider_origins[0] = origin;
    std::string last_line;
    auto app = app::HeadlessApp::create(
        config, {home / "config", home / "data", home / "cache"},
        [&](std::string_view line) { last_line = line; },
        std::make_shared<credentials::MemoryCredentialStore>());
    app->run_line(R"({"id":0,"cmd":"configure_ai_provider","args":{"configuration":)"
                  R"({"provider":"openrouter","apiKey":"sk-bench-0000000000"}}})");
    app->run_line(R"({"id":0,"cmd":"configure_ai_provider","args":{"configuration":)"
                  R"({"provider":"openai_compatible","baseUrl":")"
        + origin + R"(/v1"}}})");

    const Case cases[] = {
        {"openrouter", "/api/v1/models", &openrouter},
        {"openai_compatible", "/v1/models", &compatible},
    };
    std::printf("list_ai_models through the dispatcher against curl's time_total, %zu models, median of %d\n",
        model_count, runs);
    std::printf("%-18s %8s %10s %10s %7s %8s\n", "list", "MB", "curl ms", "ours ms", "ratio", "models");
    for (const Case& c : cases) {
        if (!only.empty() && c.provider.find(only) == std::string::npos) continue;
        const std::string request
            = R"({"id":1,"cmd":"list_ai_models","args":{"provider":")" + c.provider + "\"}}";
        std::vector<double> ours, theirs;
        size_t listed = 0;
        // One warm-up round of each, then interleaved measured rounds.
        for (int run = 0; run <= runs; ++run) {
            const double curl = skip_curl ? 0 : curl_ms(origin + c.path);
            const auto start = Clock::now();
            app->run_line(request);
            app->wait_idle();
            const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (run == 0) {
                auto reply = json::parse(last_line);
                const json::Value* models = reply ? reply->find("reply") : nullptr;
                if (!models || !models->is_array()) {
                    std::fprintf(
                        stderr, "model_list: %s failed: %s\n", c.provider.c_str(), last_line.c_str());
                    return 1;
                }
                listed = models->as_array().size();
                continue;
            }
            theirs.push_back(curl);
            ours.push_back(took);
        }
        const double curl = median(theirs), mine = median(ours);
        std::printf("%-18s %8.2f %10.2f %10.2f %7.2f %8zu\n", c.provider.c_str(),
            double(c.body->size()) / 1e6, curl, mine, mine / curl, listed);
        if (!skip_curl)
            bench::summary_row("list_ai_models " + c.provider + " / curl", bench::figure(mine, "ms", 2),
                bench::figure(curl, "ms", 2), mine / curl, "<=", 2);
    }
    app.reset();
    server.stop();
    listener.join();
    std::filesystem::remove_all(home);
    return 0;
}
