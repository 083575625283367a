// The editor's peak resident memory during a scene writer task of a live agent run whose provider
// streams the writer's reply over loopback, in one of two forms: `normal`, a 20 KB scene, or
// `large`, 0.25 GiB of text that never ends in a scene. The writer calls a real chat-completions
// back end; the run's page answers every draft request at once with no findings, through
// report_agent_draft_diagnostics on the real dispatcher. bench/writer_reply_memory.sh runs both,
// each in a process of its own so that the peak (ru_maxrss) is that run's alone.
//
//   writer_reply_memory normal|large
//
// Prints one line: "<peak KiB> <KiB before the task> <bytes streamed> <outcome>", the outcome being
// "ready" or the failure's text.

#include "ai/diagnostics_round_trip/diagnostics_round_trip.h"
#include "ai/writer/scene_writer_task.h"
#include "bench_agent_run.h"
#include "llm/agent.h"
#include "llm/client.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "writer_task_input.h"

#include <atomic>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <httplib.h>
#include <string>
#include <sys/resource.h>
#include <thread>

namespace {

constexpr std::string_view bench_name = "writer_reply_memory";
constexpr size_t large_reply_bytes = size_t(1) << 28; // 0.25 GiB
constexpr size_t normal_scene_bytes = 20 * 1024;
// What one event carries: a few hundred tokens, as a fast provider sends them to a reader that
// fell behind.
constexpr size_t piece_bytes = 1024;

[[noreturn]] void die(std::string_view what)
{
    bench::die(bench_name, what);
}

std::string normal_scene()
{
    std::string out = "```js\nconst sceneDurationFrames = 180;\nfunction drawPixiFrame(app, frame) {\n";
    for (int i = 0; out.size() < normal_scene_bytes; ++i)
        out += fmt::format("  const card{0} = new PIXI.Text({{ text: 'Card {0}' }});\n  card{0}.x = {1};\n",
            i, (i * 37) % 1280);
    return out + "}\n```";
}

std::string chunk(json::Object delta, json::Value finish)
{
    return "data: "
        + json::to_compact(json::Object {{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"},
            {"choices",
                json::Array {json::Object {
                    {"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}}}})
        + "\n\n";
}

// A chat-completions stream of `total` bytes of text, `text` repeated, written piece by piece as the
// client takes it: the provider holds no more than one piece.
class StreamingProvider {
public:
    StreamingProvider(std::string text, size_t total)
        : m_text(std::move(text))
        , m_total(total)
    {
        m_server.set_tcp_nodelay(true);
        m_server.Post("/chat/completions", [this](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider(
                "text/event-stream", [this](size_t, httplib::DataSink& sink) { return stream(sink); });
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~StreamingProvider()
    {
        m_server.stop();
        m_thread.join();
    }

    std::string url() const { return fmt::format("http://127.0.0.1:{}", m_port); }
    size_t sent() const { return m_sent.load(); }

private:
    bool stream(httplib::DataSink& sink)
    {
        const auto write = [&](const std::string& event) { return sink.write(event.data(), event.size()); };
        if (!write(chunk(json::Object {{"role", "assistant"}, {"content", ""}}, nullptr))) return false;
        for (size_t at = 0; at < m_total; at += piece_bytes) {
            std::string piece;
            for (size_t i = at; i < std::min(at + piece_bytes, m_total); ++i)
                piece += m_text[i % m_text.size()];
            if (!write(chunk(json::Object {{"content", piece}}, nullptr))) return false;
            m_sent += piece.size();
        }
        if (!write(chunk(json::Object {}, "stop")) || !write("data: [DONE]\n\n")) return false;
        sink.done();
        return true;
    }

    std::string m_text;
    size_t m_total;
    std::atomic<size_t> m_sent = 0;
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
};

// The resident size now, in KiB.
long resident_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return 0;
}

std::string run_task(bench::AgentRunBench& run, const std::string& endpoint)
{
    auto model = llm::ClientBuilder(llm::Provider::OpenAIChat).base_url(endpoint).build();
    if (!model) die(model.error());
    ai::SceneWriterTaskInput in = bench::launch_writer_input(llm::AgentBuilder(*model, "bench-model")
                                                                 .preamble("Write the scene.")
                                                                 .max_tokens(ai::scene_writer_output_tokens)
                                                                 .build());
    llm::Usage usage;
    const ai::RunDiagnosticsHandles handles {run.revision(), run.diagnostics(), run.cancel_requested()};
    const auto outcome = ai::scene_writer_task(
        std::move(in), ai::SceneWriterRunContext {run.sink(), handles}, usage, std::stop_token {});
    return outcome ? std::string("ready") : outcome.error().message;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "normal" && mode != "large") die("usage: writer_reply_memory normal|large");
    const std::string scene = normal_scene();
    StreamingProvider provider(mode == "normal" ? scene : std::string("  card.x += 1;\n"),
        mode == "normal" ? scene.size() : large_reply_bytes);
    // The run's page answers each draft request at once with no findings.
    auto page
        = std::make_shared<bench::DraftAnsweringPage>(bench_name, "bench-run", [] { return json::Array {}; });
    bench::AgentRunBench run(fmt::format("{}-{}", bench_name, mode), "bench-run", page);
    page->run = &run;

    const long before = resident_kib();
    std::string outcome = run_task(run, provider.url());
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    for (char& c : outcome)
        if (c == '\n') c = ' ';
    std::printf("%ld %ld %zu %s\n", usage.ru_maxrss, before, provider.sent(), outcome.c_str());
    return 0;
}
