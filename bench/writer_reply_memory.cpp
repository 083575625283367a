// The editor's peak resident memory during a scene writer task of a live agent run whose provider
// streams the writer's reply over loopback, in one of four forms: `normal`, a 20 KB scene;
// `large`, 0.25 GiB of text that never ends in a scene; `many-calls`, 0.25 GiB of small tool
// calls, each fragment opening a call of its own; `long-names`, 0.25 GiB of calls whose names are
// a megabyte each. The writer calls a real chat-completions back end; the run's page answers every
// draft request at once with no findings, through report_agent_draft_diagnostics on the real
// dispatcher.
//
//   writer_reply_memory normal|large|many-calls|long-names
//       prints one line: "<peak KiB> <KiB before the task> <bytes streamed> <outcome>", the
//       outcome being "ready" or the failure's text;
//   writer_reply_memory compare
//       runs each form in a process of its own (so that each peak, ru_maxrss, is that run's
//       alone), prints their figures and a summary row per large form: its peak at most 1.5 times
//       the normal one's. bench/writer_reply_memory.sh runs this.

#include "ai/diagnostics_round_trip/diagnostics_round_trip.h"
#include "ai/writer/scene_writer_task.h"
#include "bench_agent_run.h"
#include "child_peak.h"
#include "llm/agent.h"
#include "llm/client.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/process.h"
#include "summary_row.h"
#include "writer_task_input.h"

#include <atomic>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <httplib.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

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

// What a reply streams: a scene's text, or calls that a hostile provider sends without end.
enum class ReplyForm { Text, ManyCalls, LongNames };

// The name of each call of a `long-names` reply.
constexpr size_t long_name_bytes = 1024 * 1024;

// A chat-completions stream of `total` bytes of text (`text` repeated) or of calls, written piece
// by piece as the client takes it: the provider holds no more than one piece.
class StreamingProvider {
public:
    StreamingProvider(ReplyForm form, std::string text, size_t total)
        : m_form(form)
        , m_text(std::move(text))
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
        if (m_form != ReplyForm::Text) return stream_calls(sink);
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

    // Each event opens a call of its own index: a small one with empty arguments, or one whose
    // name is a megabyte long. A long name is written a slice at a time, so that the provider,
    // which lives in the measured process, holds no copy of it.
    bool stream_calls(httplib::DataSink& sink)
    {
        const std::string slice(piece_bytes, 'n');
        const bool long_names = m_form == ReplyForm::LongNames;
        const auto write = [&](std::string_view text) {
            m_sent += text.size();
            return sink.write(text.data(), text.size());
        };
        for (size_t index = 0; m_sent < m_total; ++index) {
            const std::string start = fmt::format(
                R"(data: {{"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{{"index":0,"delta":)"
                R"({{"tool_calls":[{{"index":{0},"id":"call_{0}","type":"function","function":{{"name":")",
                index);
            if (!write(start)) return false;
            if (!long_names && !write("read_file")) return false;
            for (size_t at = 0; long_names && at < long_name_bytes; at += slice.size())
                if (!write(slice)) return false;
            if (!write(R"(","arguments":"{}"}}]},"finish_reason":null}]})"
                       "\n\n"))
                return false;
        }
        const std::string end = chunk(json::Object {}, "tool_calls") + "data: [DONE]\n\n";
        if (!sink.write(end.data(), end.size())) return false;
        sink.done();
        return true;
    }

    ReplyForm m_form;
    std::string m_text;
    size_t m_total;
    std::atomic<size_t> m_sent = 0;
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
};

std::string run_task(bench::AgentRunBench& run, const std::string& endpoint)
{
    auto model = llm::ClientBuilder(llm::Provider::OpenAIChat).base_url(endpoint).build();
    if (!model) die(model.error());
    ai::SceneWriterTaskInput in = bench::launch_writer_input(llm::AgentBuilder(*model, "bench-model")
                                                                 .preamble("Write the scene.")
                                                                 .max_tokens(ai::scene_writer_output_tokens)
                                                                 .build());
    llm::Usage usage;
    const auto outcome = ai::scene_writer_task(
        std::move(in), ai::SceneWriterRunContext {run.sink(), run.handles()}, usage, std::stop_token {});
    return outcome ? std::string("ready") : outcome.error().message;
}

struct Form {
    std::string_view mode;
    std::string_view label;
    ReplyForm reply;
};
constexpr Form forms[] = {
    {"normal", "normal reply (20 KB scene)", ReplyForm::Text},
    {"large", "0.25 GiB of text", ReplyForm::Text},
    {"many-calls", "0.25 GiB of small tool calls", ReplyForm::ManyCalls},
    {"long-names", "0.25 GiB of calls, 1 MiB names", ReplyForm::LongNames},
};

// One form's figures, as its process printed them.
using Figures = bench::ChildFigures;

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
    if (figures.front().outcome != "ready")
        die("the normal reply did not end ready: " + figures.front().outcome);
    std::printf("writer task of a live run, its reply streamed by a loopback chat-completions provider\n");
    std::printf("  %-34s %9s %9s %12s\n", "", "peak MB", "added MB", "sent MB");
    for (size_t at = 0; at < figures.size(); ++at) {
        const auto& f = figures[at];
        std::printf("  %-34.*s %9.1f %9.1f %12.2f\n", static_cast<int>(forms[at].label.size()),
            forms[at].label.data(), mb(f.peak_kib), mb(f.peak_kib - f.before_kib),
            static_cast<double>(f.sent) / 1e6);
    }
    for (size_t at = 1; at < figures.size(); ++at)
        std::printf(
            "  the %s reply ended: %s\n", std::string(forms[at].mode).c_str(), figures[at].outcome.c_str());
    bool met = true;
    const double normal = mb(figures.front().peak_kib);
    for (size_t at = 1; at < figures.size(); ++at) {
        const double peak = mb(figures[at].peak_kib);
        met = bench::summary_row(fmt::format("{} {}", bench_name, forms[at].mode),
                  bench::figure(peak, "MB", 1), bench::figure(normal, "MB", 1), peak / normal, "<=", 1.5)
            && met;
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
    if (!form) die("usage: writer_reply_memory normal|large|many-calls|long-names|compare");
    const std::string scene = normal_scene();
    const bool normal = form->mode == "normal";
    StreamingProvider provider(form->reply, normal ? scene : std::string("  card.x += 1;\n"),
        normal ? scene.size() : large_reply_bytes);
    // The run's page answers each draft request at once with no findings.
    auto page
        = std::make_shared<bench::DraftAnsweringPage>(bench_name, "bench-run", [] { return json::Array {}; });
    bench::AgentRunBench run(fmt::format("{}-{}", bench_name, mode), "bench-run", page);
    page->run = &run;

    const long before = bench::resident_kib();
    std::string outcome = run_task(run, provider.url());
    bench::print_child_figures(before, provider.sent(), std::move(outcome));
    return 0;
}
