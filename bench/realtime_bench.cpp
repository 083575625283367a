// 1,000 workspace head updates pushed by the loopback realtime stand-in (libsoup's server side,
// speaking the backend's sync protocol): the time from the server's first push of the 1,000
// Transition frames until the 1,000th "onChange" event of `cloud_subscribe_workspace` reaches the
// headless application's output, against a bare libsoup WebSocket client that only counts the
// same 1,000 frames from the same server (goal: at most 1.2 times the bare client's time).
//
// 1,000 updates take a few milliseconds, so one measurement says little on a busy machine: both
// sides connect once, then take turns over many rounds (which side goes first alternates), each
// round sending both the very same 1,000 frame texts. The clock starts on the server's thread as
// it hands over the first frame and stops at the receiver's 1,000th frame or event; connecting,
// subscribing and building the frames stay outside it. The first rounds warm up and are dropped.
// Printed: each side's median and spread, the ratio of the medians and the median of the rounds'
// own ratios.
//
//   realtime_bench [--updates N] [--rounds N] [--warmup N] [--only kestrovan|bare] [--verbose]
//
// --only runs one side, for instruction counts under callgrind.

#include "app/headless.h"
#include "cloud_bench_app.h"
#include "project/active.h"
#include "summary_row.h"
#include "support/fake_cloud.h"
#include "support/realtime_server.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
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
    // Called on the server's thread as it starts sending.
    void started()
    {
        const auto now = Clock::now();
        std::lock_guard lock(m_mutex);
        m_start = now;
    }
    void arrived()
    {
        std::lock_guard lock(m_mutex);
        if (++m_count == m_wanted) {
            m_done = Clock::now();
            m_changed.notify_all();
        }
    }
    // The span from the server's first push to the wanted arrival.
    Clock::duration wait()
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(120), [&] { return m_count >= m_wanted; }))
            die("the updates did not all arrive");
        if (m_count > m_wanted) die("more arrived than were sent");
        return m_done - m_start;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_count = 0;
    size_t m_wanted = 0;
    Clock::time_point m_start;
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
            test_support::FakeCloud::realtime_token("rt-bench", deployment, now + 3'600'000));
        app = bench::signed_in_app(home.path(), cloud.origin(), [this](std::string_view line) {
            if (line.find(R"("channel":"onChange")") != std::string_view::npos) events.arrived();
        });
        bench::open_linked_sample_project(*app, home.path() / "project");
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

// One side of the comparison, connected once: the server socket it reads and what it counts.
struct Side {
    const char* name;
    size_t socket;
    Counter* arrivals;
    std::vector<double> times; // ms, warm-up rounds left out
};

double measure(test_support::RealtimeServer& server, Side& side, const std::vector<std::string>& frames)
{
    side.arrivals->expect(frames.size());
    server.send_all(side.socket, frames, [&side] { side.arrivals->started(); });
    return ms(side.arrivals->wait());
}

double quantile(std::vector<double> values, double q)
{
    std::sort(values.begin(), values.end());
    const double at = q * static_cast<double>(values.size() - 1);
    const auto below = static_cast<size_t>(at);
    const size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (values[above] - values[below]) * (at - static_cast<double>(below));
}

void summarize(const Side& side)
{
    const auto& t = side.times;
    std::printf("%-9s median %6.2f ms   min %6.2f  p25 %6.2f  p75 %6.2f  max %6.2f  (%zu rounds)\n",
        side.name, quantile(t, 0.5), quantile(t, 0), quantile(t, 0.25), quantile(t, 0.75), quantile(t, 1),
        t.size());
}

} // namespace

int main(int argc, char** argv)
{
    size_t updates = 1000;
    int rounds = 41;
    int warmup = 5;
    bool verbose = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--updates" && i + 1 < argc)
            updates = std::strtoul(argv[++i], nullptr, 10);
        else if ((arg == "--rounds" || arg == "--runs") && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else if (arg == "--warmup" && i + 1 < argc)
            warmup = std::atoi(argv[++i]);
        else if (arg == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (arg == "--verbose")
            verbose = true;
        else
            die("usage: realtime_bench [--updates N] [--rounds N] [--warmup N] [--only kestrovan|bare] "
                "[--verbose]");
    }
    if (updates == 0 || rounds <= 0 || warmup < 0) die("--updates and --rounds must be positive");
    if (!only.empty() && only != "kestrovan" && only != "bare") die("--only takes kestrovan or bare");

    test_support::RealtimeServer server;
    std::vector<Side> sides;

    std::unique_ptr<Kestrovan> ours;
    if (only != "bare") {
        ours = std::make_unique<Kestrovan>(server.origin());
        const size_t socket = server.connections();
        ours->app->run_line(R"({"id":"s","cmd":"cloud_subscribe_workspace","args":)"
                            R"({"subscriptionId":"bench-subscription-1","onChange":"$channel"}})");
        ours->app->wait_idle();
        // Connect, Authenticate and the query set: from here on the subscription only receives.
        if (!server.wait_frames(socket, 3)) die("the subscription did not start");
        sides.push_back({"kestrovan", socket, &ours->events, {}});
    }
    Counter bare_frames;
    std::unique_ptr<BareClient> bare;
    if (only != "kestrovan") {
        const size_t socket = server.connections();
        bare = std::make_unique<BareClient>(
            "ws" + server.origin().substr(4) + test_support::RealtimeServer::sync_path, bare_frames);
        if (!server.wait_connections(socket + 1)) die("the bare client did not connect");
        sides.push_back({"bare", socket, &bare_frames, {}});
    }

    std::vector<double> ratios;
    for (int round = 0; round < warmup + rounds; ++round) {
        // Chained from the subscription's socket's versions; the bare client ignores them and
        // receives the very same texts.
        const auto frames = head_frames(server, sides.front().socket, updates);
        double took[2] = {0, 0};
        for (size_t turn = 0; turn < sides.size(); ++turn) {
            const size_t which = (turn + static_cast<size_t>(round)) % sides.size();
            took[which] = measure(server, sides[which], frames);
        }
        if (verbose) {
            std::printf("round %d%s:", round + 1, round < warmup ? " (warm-up)" : "");
            for (size_t i = 0; i < sides.size(); ++i)
                std::printf(" %s %.3f ms", sides[i].name, took[i]);
            std::printf("\n");
        }
        if (round < warmup) continue;
        for (size_t i = 0; i < sides.size(); ++i)
            sides[i].times.push_back(took[i]);
        if (sides.size() == 2) ratios.push_back(took[0] / took[1]);
    }
    if (ours)
        ours->app->run_line(
            R"({"id":"u","cmd":"cloud_unsubscribe_workspace","args":{"subscriptionId":"bench-subscription-1"}})");

    std::printf("%zu head updates from the server's first push to the %zuth frame or event, %d rounds "
                "(%d warm-up rounds dropped):\n",
        updates, updates, rounds, warmup);
    for (const Side& side : sides)
        summarize(side);
    if (sides.size() == 2) {
        const double a = quantile(sides[0].times, 0.5);
        const double b = quantile(sides[1].times, 0.5);
        std::printf("ratio of medians %.2f, median of the rounds' ratios %.2f (p25 %.2f, p75 %.2f) "
                    "(goal: at most 1.20)\n",
            a / b, quantile(ratios, 0.5), quantile(ratios, 0.25), quantile(ratios, 0.75));
        bench::summary_row("realtime 1,000 head updates / bare libsoup client", bench::figure(a, "ms", 1),
            bench::figure(b, "ms", 1), a / b, "<=", 1.2);
    }
    return 0;
}
