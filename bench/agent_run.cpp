// run_motion_agent end to end against curl on the same model request: 200 sequential chat runs on
// an 8-scene project, each answered at once by a loopback chat-completions server (one discovery
// request whose answer ends the run). Ours is one command through the real dispatcher, from the
// request line to the reply line (validation, journal, run table, project load, scene index,
// discovery request, terminal journal, reply); curl's is its own time_total for posting the same
// request body to the same server on a warm connection, as ours is: each round's curl process posts
// it twice over one connection and the second transfer counts. Printed: the medians and 99th percentiles of
// both and the ratio of the medians (goal: at most 2).
//
//   agent_run [--runs N] [--skip-curl]
//
// --skip-curl leaves curl out, for counting our instructions alone (valgrind --tool=callgrind
// --toggle-collect='app::handlers::run_motion_agent*').

#include "app/headless.h"
#include "platform/credentials/credential_store.h"
#include "platform/files.h"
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
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int scene_count = 8;

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// A chat-completions stream with the whole answer in one chunk, as a provider answers a short turn.
std::string answer_stream()
{
    auto chunk = [](json::Object delta, json::Value finish, json::Value usage) {
        return "data: "
            + json::to_compact(json::Object {{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"},
                {"choices",
                    json::Array {json::Object {
                        {"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}}},
                {"usage", std::move(usage)}})
            + "\n\n";
    };
    return chunk(json::Object {{"role", "assistant"}, {"content", "The intro runs for three seconds."}},
               nullptr, nullptr)
        + chunk(json::Object {}, "stop",
            json::Object {{"prompt_tokens", 900}, {"completion_tokens", 9}, {"total_tokens", 909}})
        + "data: [DONE]\n\n";
}

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "agent_run: %s\n", what.c_str());
    std::exit(1);
}

// curl's own time_total for posting `body_file` to `url` on a connection a first identical post
// opened, in milliseconds: our client keeps its connection to the provider from run to run.
double curl_ms(const std::string& url, const std::filesystem::path& body_file)
{
    process::Options options;
    options.program = "curl";
    for (int transfer = 0; transfer < 2; ++transfer) {
        if (transfer > 0) options.args.push_back("--next");
        options.args.insert(options.args.end(),
            {"-s", "--fail", "-o", "/dev/null", "-w", "%{time_total}\n", "-H",
                "Content-Type: application/json", "-H", "Authorization: Bearer local", "--data-binary",
                "@" + body_file.string(), url});
    }
    auto run = process::run_and_collect(options);
    if (!run || !run->status.success()) die("curl failed on " + url);
    const auto second = run->out.find('\n');
    if (second == std::string::npos) die("curl gave one time: " + run->out);
    return std::stod(run->out.substr(second + 1)) * 1000;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 200;
    bool skip_curl = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        if (flag == "--skip-curl") skip_curl = true;
    }

    const std::string stream = answer_stream();
    std::mutex mutex;
    std::string last_request;
    httplib::Server server;
    // As provider front ends do: a reply's head and body written one after the other must not wait
    // for the client's delayed acknowledgement of the head on a kept connection.
    server.set_tcp_nodelay(true);
    server.Get("/v1/models", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(
            R"({"object":"list","data":[{"id":"local-model","object":"model"}]})", "application/json");
    });
    server.Post("/v1/chat/completions", [&](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard lock(mutex);
            last_request = request.body;
        }
        response.set_content(stream, "text/event-stream");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string origin = fmt::format("http://127.0.0.1:{}", port);

    char home_template[] = "/tmp/kestrovan-agent-run-XXXXXX";
    const std::filesystem::path home = ::mkdtemp(home_template);
    bridge::AppConfig config = bridge::AppConfig::build();
    config.telemetry_base = "http://127.0.0.1:9";
    std::string last_line;
    auto app = app::HeadlessApp::create(
        config, {home / "config", home / "data", home / "cache"},
        [&](std::string_view line) { last_line = line; },
        std::make_shared<credentials::MemoryCredentialStore>());
    auto call = [&](const std::string& line) {
        app->run_line(line);
        app->wait_idle();
        auto reply = json::parse(last_line);
        if (!reply || reply->find("error")) die("setup failed: " + line + " -> " + last_line);
        return std::move(*reply);
    };
    call(R"({"id":0,"cmd":"configure_ai_provider","args":{"configuration":)"
         R"({"provider":"openai_compatible","baseUrl":")"
        + origin + R"(/v1"}}})");
    call(R"({"id":0,"cmd":"activate_ai_provider","args":{"provider":"openai_compatible"}})");
    call(R"({"id":0,"cmd":"list_ai_models","args":{"provider":"openai_compatible"}})");
    call(R"({"id":0,"cmd":"create_project","args":{"parentPath":)" + json::quote_json(home.string())
        + R"(,"name":"Bench","width":1920,"height":1080}})");
    for (int i = 0; i < scene_count; ++i)
        call(fmt::format(
            R"({{"id":0,"cmd":"add_scene","args":{{"input":{{"name":"Scene {}","durationFrames":90}}}}}})",
            i + 1));

    auto run_line = [](int index) {
        return fmt::format(
            R"({{"id":1,"cmd":"run_motion_agent","args":{{"request":{{"runId":"bench-{}",)"
            R"("message":"How long is the intro?","provider":"openai_compatible","model":"local-model",)"
            R"("operation":{{"kind":"create","source":"chat"}},)"
            R"("requestScope":{{"kind":"chat","source":"chat"}}}},"onEvent":"$channel"}}}})",
            index);
    };

    std::vector<double> ours, theirs;
    const std::filesystem::path body_file = home / "request.json";
    // One warm-up run, then interleaved measured rounds.
    for (int run = 0; run <= runs; ++run) {
        const auto start = Clock::now();
        app->run_line(run_line(run));
        app->wait_idle();
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        auto reply = json::parse(last_line);
        if (!reply || !reply->find("reply")) die("the run failed: " + last_line);
        if (run == 0) {
            std::lock_guard lock(mutex);
            if (!files::atomic_write(body_file, last_request)) die("could not write the request body");
            continue;
        }
        ours.push_back(took);
        if (!skip_curl) theirs.push_back(curl_ms(origin + "/v1/chat/completions", body_file));
    }

    std::printf(
        "run_motion_agent through the dispatcher against curl's time_total on the same model request, "
        "%d chat runs, %d scenes\n",
        runs, scene_count);
    std::printf("%-22s %10s %10s\n", "", "median ms", "p99 ms");
    std::printf("%-22s %10.3f %10.3f\n", "curl", percentile(theirs, 0.5), percentile(theirs, 0.99));
    std::printf("%-22s %10.3f %10.3f\n", "run_motion_agent", percentile(ours, 0.5), percentile(ours, 0.99));
    if (!skip_curl) {
        std::printf("ratio of the medians   %10.2f\n", percentile(ours, 0.5) / percentile(theirs, 0.5));
        bench::summary_row("agent_run median / curl (warm connections)",
            bench::figure(percentile(ours, 0.5), "ms"), bench::figure(percentile(theirs, 0.5), "ms"),
            percentile(ours, 0.5) / percentile(theirs, 0.5), "<=", 2);
    }
    app.reset();
    server.stop();
    listener.join();
    std::filesystem::remove_all(home);
    return 0;
}
