// The model probe's peak resident memory while a loopback provider, speaking each of the six wire
// formats, sends it a reply of a hostile shape, beside the same provider's normal reply: an event
// of 30 MiB whose member nobody reads holds an array of zeros (or, for Ollama, a line with such a
// member nested past the quick reading), OpenRouter reasoning details of zeros, and a call whose
// arguments are 7.5 MiB of small values ({"q":[0,0,…]}); and an event of 30 MiB whose one key or
// escaped string is nearly all of it, where a value is built from what the event brought (a
// Responses output item, OpenRouter reasoning details, Gemini's and Ollama's call arguments) or
// where the quick reading of text deltas would decode it. Each shape runs
// the probe in a process of its own, so that each peak (ru_maxrss, from wait4) is that run's alone; its
// provider runs in another (`serve`), so that the process that starts the probe never holds a reply.
//
//   provider_reply_memory PROBE
//       prints a table of every shape's peak and how its reply ended, and a summary row per
//       hostile shape: its peak under 64 MB. bench/provider_reply_memory.sh runs this.

#include "platform/json/writer.h"
#include "summary_row.h"

#include <atomic>
#include <cstdio>
#include <fmt/format.h>
#include <httplib.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr std::string_view bench_name = "provider_reply_memory";
constexpr size_t event_bytes = 30 * 1024 * 1024;
constexpr size_t argument_bytes = 15 * 512 * 1024; // 7.5 MiB
constexpr size_t piece_bytes = 256 * 1024;
constexpr double goal_mb = 64;

[[noreturn]] void die(std::string_view what)
{
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(bench_name.size()), bench_name.data(),
        static_cast<int>(what.size()), what.data());
    std::exit(2);
}

// "0,0,…,0" of about `bytes` bytes.
std::string zero_list(size_t bytes)
{
    std::string text;
    text.reserve(bytes + 2);
    text += '0';
    while (text.size() < bytes)
        text += ",0";
    return text;
}

std::string sse(std::string_view type, const std::string& data)
{
    return (type.empty() ? std::string() : fmt::format("event: {}\n", type)) + "data: " + data + "\n\n";
}
std::string sse(std::string_view type, const json::Object& data)
{
    return sse(type, json::to_compact(json::Value(data)));
}

enum class Wire { OpenRouter, Chat, Responses, Anthropic, Gemini, Ollama };

struct WireInfo {
    std::string_view probe_name; // the probe's "provider"
    std::string_view content_type;
};

WireInfo info(Wire wire)
{
    switch (wire) {
    case Wire::OpenRouter:
        return {"openrouter", "text/event-stream"};
    case Wire::Chat:
        return {"openai_compatible", "text/event-stream"};
    case Wire::Responses:
        return {"openai", "text/event-stream"};
    case Wire::Anthropic:
        return {"anthropic", "text/event-stream"};
    case Wire::Gemini:
        return {"gemini", "text/event-stream"};
    case Wire::Ollama:
        return {"ollama", "application/x-ndjson"};
    }
    return {};
}

std::string chat_chunk(
    const std::string& delta, std::string_view finish = "null", std::string_view extra = {})
{
    return sse({},
        fmt::format(
            R"({{"choices":[{{"index":0,"delta":{},"finish_reason":{}}}]{}}})", delta, finish, extra));
}

// The start of a reply: what comes before the shape's own events.
std::string reply_start(Wire wire)
{
    using json::Object;
    switch (wire) {
    case Wire::Anthropic:
        return sse("message_start",
            Object {{"type", "message_start"},
                {"message", Object {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}}}});
    default:
        return {};
    }
}

// A short text and the reply's end.
std::string normal_end(Wire wire)
{
    using json::Object, json::Array;
    switch (wire) {
    case Wire::OpenRouter:
    case Wire::Chat:
        return chat_chunk(R"({"content":"Hello"})") + chat_chunk("{}", R"("stop")") + "data: [DONE]\n\n";
    case Wire::Responses:
        return sse("response.output_item.added",
                   Object {{"type", "response.output_item.added"}, {"output_index", 90},
                       {"item", Object {{"id", "msg_1"}, {"type", "message"}}}})
            + sse("response.output_text.delta",
                Object {{"type", "response.output_text.delta"}, {"item_id", "msg_1"}, {"delta", "Hello"}})
            + sse("response.completed",
                Object {{"type", "response.completed"}, {"response", Object {{"status", "completed"}}}});
    case Wire::Anthropic:
        return sse("content_block_start",
                   Object {{"type", "content_block_start"}, {"index", 90},
                       {"content_block", Object {{"type", "text"}, {"text", ""}}}})
            + sse("content_block_delta",
                Object {{"type", "content_block_delta"}, {"index", 90},
                    {"delta", Object {{"type", "text_delta"}, {"text", "Hello"}}}})
            + sse("message_delta",
                Object {{"type", "message_delta"}, {"delta", Object {{"stop_reason", "end_turn"}}}})
            + sse("message_stop", Object {{"type", "message_stop"}});
    case Wire::Gemini:
        return sse({},
            Object {{"candidates",
                Array {Object {
                    {"content", Object {{"role", "model"}, {"parts", Array {Object {{"text", "Hello"}}}}}},
                    {"finishReason", "STOP"}, {"index", 0}}}}});
    case Wire::Ollama:
        return R"({"model":"m","message":{"role":"assistant","content":"Hello"},"done":false})"
               "\n"
               R"({"model":"m","message":{"role":"assistant","content":""},"done":true,"done_reason":"stop"})"
               "\n";
    }
    return {};
}

// One event of 30 MiB that no quick reading takes, its zeros in a member nobody reads.
std::string event_of_zeros(Wire wire)
{
    const std::string zeros = "[" + zero_list(event_bytes) + "]";
    switch (wire) {
    case Wire::OpenRouter:
    case Wire::Chat:
        return chat_chunk(R"({"content":"hi"})", "null", R"(,"usage":{"prompt_tokens":1},"x":)" + zeros);
    case Wire::Responses:
        return sse("response.output_item.added",
            R"({"type":"response.output_item.added","output_index":0,"item":{"id":"msg_0","type":"message","x":)"
                + zeros + "}}");
    case Wire::Anthropic:
        return sse("ping", R"({"type":"ping","x":)" + zeros + "}");
    case Wire::Gemini:
        return sse({}, R"({"usageMetadata":{"promptTokenCount":1},"x":)" + zeros + "}");
    case Wire::Ollama:
        return R"({"model":"m","message":{"role":"assistant","content":"","x":)" + std::string(40, '[')
            + zeros + std::string(40, ']') + R"(},"done":false})" + "\n";
    }
    return {};
}

std::string reasoning_details_of_zeros()
{
    return chat_chunk(R"({"reasoning_details":[{"type":"reasoning.text","text":"t","index":0,"x":[)"
        + zero_list(event_bytes) + "]}]}");
}

// One key or one string of about 30 MiB as it stands in an event: the key of a member, or the
// string of a member "x" spelled in escapes ("\n", two bytes for each one it stands for).
enum class Long { Key, EscapedString };

std::string long_member(Long what)
{
    if (what == Long::Key) return "\"" + std::string(event_bytes, 'k') + "\":0";
    std::string text = "\"x\":\"";
    text.reserve(event_bytes + 8);
    while (text.size() < event_bytes)
        text += "\\n";
    return text + "\"";
}

// The event of 30 MiB whose one key or string is nearly all of it, in the member of the format
// that a value is built of.
std::string event_of_one_long(Wire wire, Long what)
{
    const std::string member = long_member(what);
    switch (wire) {
    case Wire::Responses:
        return sse("response.output_item.added",
            R"({"type":"response.output_item.added","output_index":0,"item":{"id":"msg_0","type":"message",)"
                + member + "}}");
    case Wire::OpenRouter:
        return chat_chunk(
            R"({"reasoning_details":[{"type":"reasoning.text","text":"t","index":0,)" + member + "}]}");
    case Wire::Gemini:
        return sse({},
            R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"echo","args":{)"
                + member + R"(},"id":"c1"}}]},"index":0}]})");
    case Wire::Ollama:
        return R"({"model":"m","message":{"role":"assistant","content":"","tool_calls":[{"id":"c1","function":{"name":"echo","arguments":{)"
            + member + R"(}}}]},"done":false})" + "\n";
    case Wire::Chat:
    case Wire::Anthropic:
        break;
    }
    return {};
}

// One call named "echo" whose arguments are {"q":[0,0,…]} of 7.5 MiB, in pieces where the format
// has them.
std::string call_of_zeros(Wire wire)
{
    using json::Object, json::Array;
    const std::string arguments = R"({"q":[)" + zero_list(argument_bytes - 8) + "]}";
    std::vector<std::string> pieces;
    for (size_t at = 0; at < arguments.size(); at += piece_bytes)
        pieces.push_back(arguments.substr(at, piece_bytes));
    std::string body;
    switch (wire) {
    case Wire::OpenRouter:
    case Wire::Chat:
        body += chat_chunk(
            R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"echo"}}]})");
        for (const auto& piece : pieces)
            body += chat_chunk(json::to_compact(Object {
                {"tool_calls", Array {Object {{"index", 0}, {"function", Object {{"arguments", piece}}}}}}}));
        return body + chat_chunk("{}", R"("tool_calls")") + "data: [DONE]\n\n";
    case Wire::Responses:
        body += sse("response.output_item.added",
            Object {{"type", "response.output_item.added"}, {"output_index", 0},
                {"item",
                    Object {{"id", "fc_1"}, {"type", "function_call"}, {"call_id", "c1"}, {"name", "echo"},
                        {"arguments", ""}}}});
        for (const auto& piece : pieces)
            body += sse("response.function_call_arguments.delta",
                Object {{"type", "response.function_call_arguments.delta"}, {"item_id", "fc_1"},
                    {"output_index", 0}, {"delta", piece}});
        return body
            + sse("response.completed",
                Object {{"type", "response.completed"}, {"response", Object {{"status", "completed"}}}});
    case Wire::Anthropic:
        body += reply_start(wire)
            + sse("content_block_start",
                Object {{"type", "content_block_start"}, {"index", 0},
                    {"content_block",
                        Object {
                            {"type", "tool_use"}, {"id", "c1"}, {"name", "echo"}, {"input", Object {}}}}});
        for (const auto& piece : pieces)
            body += sse("content_block_delta",
                Object {{"type", "content_block_delta"}, {"index", 0},
                    {"delta", Object {{"type", "input_json_delta"}, {"partial_json", piece}}}});
        return body
            + sse("message_delta",
                Object {{"type", "message_delta"}, {"delta", Object {{"stop_reason", "tool_use"}}}})
            + sse("message_stop", Object {{"type", "message_stop"}});
    case Wire::Gemini:
        return sse({},
                   R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"echo","args":)"
                       + arguments + R"(,"id":"c1"}}]},"index":0}]})")
            + sse({},
                R"({"candidates":[{"content":{"role":"model","parts":[{"text":""}]},"finishReason":"STOP","index":0}]})");
    case Wire::Ollama:
        return R"({"model":"m","message":{"role":"assistant","content":"","tool_calls":[{"id":"c1","function":{"name":"echo","arguments":)"
            + arguments + R"(}}]},"done":false})" + "\n"
            + R"({"model":"m","message":{"role":"assistant","content":""},"done":true,"done_reason":"stop"})"
            + "\n";
    }
    return {};
}

// A Responses text delta, the most frequent event, whose text is a string of 30 MiB in escapes: the
// quick reading of such events would decode it whole.
std::string text_delta_of_one_long_string()
{
    const std::string member = long_member(Long::EscapedString);
    return sse("response.output_text.delta",
        R"({"type":"response.output_text.delta","item_id":"msg_1","delta":)"
            + member.substr(member.find(':') + 1) + "}");
}

enum class Shape { Normal, Event, Details, Arguments, LongKey, LongString, LongDelta };

struct Run {
    std::string label;
    Wire wire;
    Shape shape;
};

std::string body_of(const Run& run)
{
    switch (run.shape) {
    case Shape::Normal:
        return reply_start(run.wire) + normal_end(run.wire);
    case Shape::Event:
        return reply_start(run.wire) + event_of_zeros(run.wire) + normal_end(run.wire);
    case Shape::Details:
        return reasoning_details_of_zeros() + normal_end(run.wire);
    case Shape::Arguments:
        return call_of_zeros(run.wire);
    case Shape::LongKey:
        return reply_start(run.wire) + event_of_one_long(run.wire, Long::Key) + normal_end(run.wire);
    case Shape::LongString:
        return reply_start(run.wire) + event_of_one_long(run.wire, Long::EscapedString)
            + normal_end(run.wire);
    case Shape::LongDelta:
        return reply_start(run.wire) + text_delta_of_one_long_string() + normal_end(run.wire);
    }
    return {};
}

// Answers the first request with `first` and every later one (after a tool ran) with `then`.
class LoopbackProvider {
public:
    LoopbackProvider(std::string content_type, std::string first, std::string then)
        : m_content_type(std::move(content_type))
        , m_first(std::move(first))
        , m_then(std::move(then))
    {
        const auto answer = [this](const httplib::Request&, httplib::Response& response) {
            const bool first = m_requests++ == 0;
            response.set_content(first ? m_first : m_then, m_content_type);
        };
        for (const char* path : {"/chat/completions", "/responses", "/v1/messages", "/api/chat"})
            m_server.Post(path, answer);
        m_server.Post(R"(/v1beta/models/.*)", answer);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LoopbackProvider()
    {
        m_server.stop();
        m_thread.join();
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}", m_port); }
    int requests() const { return m_requests.load(); }

private:
    std::string m_content_type;
    std::string m_first;
    std::string m_then;
    httplib::Server m_server;
    int m_port = 0;
    std::atomic<int> m_requests = 0;
    std::thread m_thread;
};

// A child process started with pipes to its standard input and output.
struct Child {
    pid_t pid = 0;
    int in = -1; // its standard input
    int out = -1; // its standard output
};

Child spawn(const std::vector<std::string>& args)
{
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) die("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    Child child;
    if (posix_spawn(&child.pid, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0)
        die("could not start " + args[0]);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    child.in = in[1];
    child.out = out[0];
    return child;
}

// Up to 4 KiB of what a child prints until it closes its output.
std::string read_all(int fd)
{
    std::string printed;
    char buffer[65536];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        if (printed.size() < 4096) printed.append(buffer, static_cast<size_t>(got));
    return printed;
}

std::string read_line(int fd)
{
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

struct Outcome {
    long peak_kib = 0;
    std::string printed;
};

// Runs the probe with `input` on its standard input; its peak from wait4. The probe is started
// from this process, which never holds a reply: a child's peak counts what its parent held when it
// was started.
Outcome run_probe(const std::string& probe, const std::string& input)
{
    Child child = spawn({probe});
    (void)!::write(child.in, input.data(), input.size());
    ::close(child.in);
    Outcome outcome;
    outcome.printed = read_all(child.out);
    ::close(child.out);
    int status = 0;
    rusage usage {};
    if (::wait4(child.pid, &status, 0, &usage) != child.pid) die("wait4 failed");
    outcome.peak_kib = usage.ru_maxrss;
    return outcome;
}

std::string ending_of(const std::string& printed)
{
    std::string line = printed.substr(0, printed.find('\n'));
    if (line.find(R"("item":"final")") != std::string::npos) return "final";
    const size_t message = line.find(R"("message":")");
    if (message != std::string::npos) line = line.substr(message + 11);
    if (line.size() > 110) line = line.substr(0, 110) + "…";
    return line.empty() ? "(nothing)" : line;
}

const std::vector<Run>& all_runs()
{
    static const std::vector<Run> runs = {
        {"OpenRouter normal", Wire::OpenRouter, Shape::Normal},
        {"OpenRouter 30 MiB event", Wire::OpenRouter, Shape::Event},
        {"OpenRouter 30 MiB reasoning details", Wire::OpenRouter, Shape::Details},
        {"OpenRouter 7.5 MiB arguments", Wire::OpenRouter, Shape::Arguments},
        {"OpenRouter 30 MiB reasoning details key", Wire::OpenRouter, Shape::LongKey},
        {"OpenRouter 30 MiB reasoning details string", Wire::OpenRouter, Shape::LongString},
        {"compatible normal", Wire::Chat, Shape::Normal},
        {"compatible 30 MiB event", Wire::Chat, Shape::Event},
        {"compatible 7.5 MiB arguments", Wire::Chat, Shape::Arguments},
        {"Responses normal", Wire::Responses, Shape::Normal},
        {"Responses 30 MiB output item", Wire::Responses, Shape::Event},
        {"Responses 7.5 MiB arguments", Wire::Responses, Shape::Arguments},
        {"Responses 30 MiB output item key", Wire::Responses, Shape::LongKey},
        {"Responses 30 MiB output item string", Wire::Responses, Shape::LongString},
        {"Responses 30 MiB text delta string", Wire::Responses, Shape::LongDelta},
        {"Anthropic normal", Wire::Anthropic, Shape::Normal},
        {"Anthropic 30 MiB event", Wire::Anthropic, Shape::Event},
        {"Anthropic 7.5 MiB arguments", Wire::Anthropic, Shape::Arguments},
        {"Gemini normal", Wire::Gemini, Shape::Normal},
        {"Gemini 30 MiB event", Wire::Gemini, Shape::Event},
        {"Gemini 7.5 MiB arguments", Wire::Gemini, Shape::Arguments},
        {"Gemini 30 MiB arguments key", Wire::Gemini, Shape::LongKey},
        {"Gemini 30 MiB arguments string", Wire::Gemini, Shape::LongString},
        {"Ollama normal", Wire::Ollama, Shape::Normal},
        {"Ollama 30 MiB deep line", Wire::Ollama, Shape::Event},
        {"Ollama 7.5 MiB arguments", Wire::Ollama, Shape::Arguments},
        {"Ollama 30 MiB arguments key", Wire::Ollama, Shape::LongKey},
        {"Ollama 30 MiB arguments string", Wire::Ollama, Shape::LongString},
    };
    return runs;
}

// The provider of one run, in a process of its own: prints its URL, serves until its standard
// input closes, then prints how many requests it answered.
int serve(size_t index)
{
    const Run& run = all_runs().at(index);
    LoopbackProvider provider(
        std::string(info(run.wire).content_type), body_of(run), reply_start(run.wire) + normal_end(run.wire));
    std::printf("%s\n", provider.url().c_str());
    std::fflush(stdout);
    (void)read_all(0);
    std::printf("%d\n", provider.requests());
    return 0;
}

int compare(const std::string& probe)
{
    std::printf("the model probe against a loopback provider, each shape in a process of its own\n");
    std::printf("  %-44s %8s %8s  %s\n", "", "peak MB", "requests", "ended with");
    const auto mb = [](long kib) { return static_cast<double>(kib) * 1024 / 1e6; };
    bool met = true;
    double normal = 0;
    for (size_t at = 0; at < all_runs().size(); ++at) {
        const Run& run = all_runs()[at];
        Child server = spawn({"/proc/self/exe", "serve", std::to_string(at)});
        const std::string url = read_line(server.out);
        if (url.empty()) die("the provider of " + run.label + " did not start");
        const std::string input = json::to_compact(json::Value(json::Object {
            {"provider", info(run.wire).probe_name}, {"endpoint", url}, {"key", "sk-bench"}, {"model", "m"},
            {"prompt", "Hi"}, {"stream", false}, {"turnLimit", 2}, {"echoTools", json::Array {"echo"}}}));
        const Outcome outcome = run_probe(probe, input);
        ::close(server.in);
        const std::string requests = read_line(server.out);
        ::close(server.out);
        int status = 0;
        ::waitpid(server.pid, &status, 0);
        const double peak = mb(outcome.peak_kib);
        std::printf("  %-44s %8.1f %8s  %s\n", run.label.c_str(), peak, requests.c_str(),
            ending_of(outcome.printed).c_str());
        std::fflush(stdout);
        if (run.shape == Shape::Normal) {
            normal = peak;
            continue;
        }
        met = bench::summary_row(fmt::format("{} {}", bench_name, run.label), bench::figure(peak, "MB", 1),
                  bench::figure(normal, "MB (normal)", 1), peak / goal_mb, "<", 1.0)
            && met;
    }
    return met ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string_view(argv[1]) == "serve") return serve(std::stoul(argv[2]));
    if (argc != 2) die("usage: provider_reply_memory PROBE");
    return compare(argv[1]);
}
