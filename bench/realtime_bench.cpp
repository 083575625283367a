// 1,000 workspace head updates pushed by the loopback realtime stand-in (libsoup's server side,
// speaking the backend's sync protocol): the time from handing the server the 1,000 Transition
// frames until the 1,000th "onChange" event of `cloud_subscribe_workspace` reaches the headless
// application's output, against a bare libsoup WebSocket client that only counts the same 1,000
// frames from the same server. Printed per run and as the median: both times and their ratio
// (goal: at most 1.2 times the bare client's time).
//
//   realtime_bench [--updates N] [--runs N] [--only kestrovan|bare]
//
// --only runs one side, for instruction counts under callgrind.

#include "app/headless.h"
#include "cloud/account/session_vault.h"
#include "cloud/sync/sync_metadata.h"
#include "project/active.h"
#include "support/fake_cloud.h"
#include "support/realtime_server.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libsoup/soup.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& message)
{
    std::fprintf(stderr, "realtime_bench: %s\n", message.c_str());
    std::exit(1);
}

// Counts arrivals and wakes the measuring thread at the wanted count.
class Counter {
public:
    void expect(size_t count)
    {
        std::lock_guard lock(m_mutex);
        m_count = 0;
        m_wanted = count;
    }
    void arrived()
    {
        std::lock_guard lock(m_mutex);
        if (++m_count == m_wanted) {
            m_done = Clock::now();
            m_changed.notify_all();
        }
    }
    Clock::time_point wait()
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(120), [&] { return m_count >= m_wanted; }))
            die("the updates did not all arrive");
        return m_done;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_count = 0;
    size_t m_wanted = 0;
    Clock::time_point m_done;
};

std::vector<std::string> head_frames(test_support::RealtimeServer& server, size_t socket, size_t updates)
{
    std::vector<std::string> frames;
    for (size_t i = 0; i < updates; ++i) {
        const std::string value = R"({"workspaceId":"ws-bench","headRevisionId":"rev-)" + std::to_string(i)
            + R"(","headSnapshotHash":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"})";
        frames.push_back(server.transition(socket, test_support::RealtimeServer::updated(value)));
    }
    return frames;
}

struct Kestrovan {
    test_support::TempDir home;
    test_support::FakeCloud cloud;
    Counter events;
    std::unique_ptr<app::HeadlessApp> app;

    explicit Kestrovan(const std::string& deployment)
    {
        const int64_t now = timeutil::system_clock().now_ms();
        cloud.answer_on(test_support::FakeCloud::realtime_token_path,
            test_support::FakeCloud::Answer {200,
                json::to_compact(
                    json::Value(json::Object {{"token", "rt-bench"}, {"deploymentUrl", deployment},
                        {"expiresAt", static_cast<long long>(now + 3'600'000)}}))});
        app::AppConfig config = app::AppConfig::build();
        config.cloud_api_base = cloud.origin();
        config.telemetry_base = "http://127.0.0.1:9";
        const fs::path base = home.path();
        app = app::HeadlessApp::create(
            config, {base / "config", base / "data", base / "cache"}, [this](std::string_view line) {
                if (line.find(R"("channel":"onChange")") != std::string_view::npos) events.arrived();
            });
        if (!cloud::install_session(app->state(),
                test_support::cloud_session(
                    now + 86'400'000, now + 2 * 86'400'000, "bench-access", "bench-refresh")))
            die("could not install the session");
        const fs::path root = base / "project";
        fs::create_directories(root);
        test_support::write_sample_project(root, {test_support::sample_scene("intro")});
        if (!cloud::write_sync_metadata(root,
                {std::string(cloud::sync_schema), "ws-bench", "cp-1", "rev-0", "hash-0",
                    "2026-01-02T03:04:05+00:00"}))
            die("could not link the project");
        **app->state().project_root.lock() = root;
    }
};

// A bare libsoup WebSocket client on its own thread and main context that counts text frames.
class BareClient {
public:
    BareClient(const std::string& url, Counter& counter)
        : m_counter(counter)
    {
        std::promise<bool> opened;
        auto ready = opened.get_future();
        m_thread = std::thread([this, url, &opened] { run(url, opened); });
        if (!ready.get()) die("the bare client could not connect");
    }
    ~BareClient()
    {
        GSource* source = g_idle_source_new();
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(data));
                return G_SOURCE_REMOVE;
            },
            m_loop, nullptr);
        g_source_attach(source, m_context);
        g_source_unref(source);
        m_thread.join();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }

private:
    void run(const std::string& url, std::promise<bool>& opened)
    {
        g_main_context_push_thread_default(m_context);
        SoupSession* session = soup_session_new();
        SoupMessage* message = soup_message_new("GET", url.c_str());
        struct Start {
            BareClient* self;
            std::promise<bool>* opened;
        } start {this, &opened};
        soup_session_websocket_connect_async(
            session, message, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* start = static_cast<Start*>(data);
                start->self->m_socket
                    = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, nullptr);
                if (start->self->m_socket)
                    g_signal_connect(start->self->m_socket, "message",
                        G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes*, gpointer self) {
                            static_cast<BareClient*>(self)->m_counter.arrived();
                        }),
                        start->self);
                start->opened->set_value(start->self->m_socket != nullptr);
            },
            &start);
        g_object_unref(message);
        g_main_loop_run(m_loop);
        if (m_socket) {
            soup_websocket_connection_close(m_socket, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
            g_object_unref(m_socket);
        }
        soup_session_abort(session);
        g_object_unref(session);
        while (g_main_context_iteration(m_context, FALSE)) { }
        g_main_context_pop_thread_default(m_context);
    }

    Counter& m_counter;
    GMainContext* m_context = g_main_context_new();
    GMainLoop* m_loop = g_main_loop_new(m_context, FALSE);
    SoupWebsocketConnection* m_socket = nullptr;
    std::thread m_thread;
};

double ms(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

double kestrovan_run(test_support::RealtimeServer& server, size_t updates)
{
    Kestrovan side(server.origin());
    const size_t socket = server.connections();
    side.app->run_line(
        R"({"id":"s","cmd":"cloud_subscribe_workspace","args":{"subscriptionId":"bench-subscription-1","onChange":"$channel"}})");
    side.app->wait_idle();
    if (!server.wait_frames(socket, 3)) die("the subscription did not start");
    auto frames = head_frames(server, socket, updates);
    side.events.expect(updates);
    const auto start = Clock::now();
    server.send_all(socket, std::move(frames));
    const auto done = side.events.wait();
    side.app->run_line(
        R"({"id":"u","cmd":"cloud_unsubscribe_workspace","args":{"subscriptionId":"bench-subscription-1"}})");
    return ms(done - start);
}

double bare_run(test_support::RealtimeServer& server, size_t updates)
{
    Counter frames_in;
    const size_t socket = server.connections();
    BareClient client("ws" + server.origin().substr(4) + test_support::RealtimeServer::sync_path, frames_in);
    if (!server.wait_connections(socket + 1)) die("the bare client did not connect");
    auto frames = head_frames(server, socket, updates);
    frames_in.expect(updates);
    const auto start = Clock::now();
    server.send_all(socket, std::move(frames));
    return ms(frames_in.wait() - start);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    size_t updates = 1000;
    int runs = 5;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--updates" && i + 1 < argc)
            updates = std::strtoul(argv[++i], nullptr, 10);
        else if (arg == "--runs" && i + 1 < argc)
            runs = std::atoi(argv[++i]);
        else if (arg == "--only" && i + 1 < argc)
            only = argv[++i];
        else
            die("usage: realtime_bench [--updates N] [--runs N] [--only kestrovan|bare]");
    }
    if (updates == 0 || runs <= 0) die("--updates and --runs must be positive");

    test_support::RealtimeServer server;
    std::vector<double> ours;
    std::vector<double> bare;
    for (int run = 0; run < runs; ++run) {
        if (only != "bare") ours.push_back(kestrovan_run(server, updates));
        if (only != "kestrovan") bare.push_back(bare_run(server, updates));
        std::printf("run %d: kestrovan %s ms, bare libsoup %s ms\n", run + 1,
            ours.empty() ? "-" : std::to_string(ours.back()).c_str(),
            bare.empty() ? "-" : std::to_string(bare.back()).c_str());
    }
    if (!ours.empty() && !bare.empty()) {
        const double a = median(ours);
        const double b = median(bare);
        std::printf(
            "%zu head updates to the %zuth event, median of %d: kestrovan %.2f ms, bare libsoup client "
            "%.2f ms, ratio %.2f (goal: at most 1.20)\n",
            updates, updates, runs, a, b, a / b);
    }
    return 0;
}
