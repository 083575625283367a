// The probe tool as a process: one JSON object in, one JSON line per item out.

#include "../echo_tool.h"
#include "../fake_provider.h"
#include "../wire_scripts.h"
#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// What one run left behind: lines holds the parsed output, raw the same bytes untouched for
// failure messages. code stays empty when the child could not be spawned or waited for, so
// comparing it with an exit code then fails.
struct ProbeRun {
    std::vector<json::Value> lines;
    std::string raw;
    std::optional<int> code;
};

ProbeRun run_probe(const json::Value& input)
{
    process::Options options;
    options.program = KESTROVAN_LLM_PROBE;
    options.stdin_mode = process::Stdio::Piped;
    options.stdout_mode = process::Stdio::Piped;
    auto child = process::Child::spawn(options);
    EXPECT_TRUE(child) << child.error();
    ProbeRun run;
    if (!child) return run;
    EXPECT_TRUE(child->write_stdin(json::to_compact(input)));
    // Closing our end gives the child end of file after the one object. A child that reads stdin
    // to its end would otherwise wait for more input while the loop below waits for its output.
    child->close_stdin();
    auto out = child->take_stdout();
    char buffer[4096];
    // Reads until the child's stdout is closed (0) or the read fails (-1). This comes before wait
    // because a child that writes more than the pipe holds would block and not exit.
    for (ssize_t n; (n = ::read(out.get(), buffer, sizeof buffer)) > 0;)
        run.raw.append(buffer, static_cast<size_t>(n));
    auto status = child->wait();
    EXPECT_TRUE(status);
    if (status) run.code = status->code();
    size_t start = 0;
    // Only text ending in a newline becomes a line; a last fragment without one stays in raw
    // alone. A line that does not parse fails the test and is left out, so the lines after it move
    // down one index.
    for (size_t end; (end = run.raw.find('\n', start)) != std::string::npos; start = end + 1) {
        auto line = json::parse(std::string_view(run.raw).substr(start, end - start));
        EXPECT_TRUE(line) << run.raw;
        if (line) run.lines.push_back(std::move(*line));
    }
    return run;
}

// A missing or non-string item gives an empty string, so such a line shows up as a mismatch in the
// caller's comparison.
std::string item_of(const json::Value& line)
{
    const auto* item = line.find("item");
    return item && item->is_string() ? item->as_string() : std::string();
}

TEST(LlmProbe, PrintsOneLinePerItemAndEchoesToolArguments)
{
    const Backend& backend = all_backends()[3]; // Anthropic
    FakeProvider provider;
    provider.push_body(backend.stream(FakeTurn {.text = {"Checking."},
                           .calls = {FakeCall {"toolu_1", "lookup", {R"({"q":"hi"})"}}},
                           .usage = {4, 3, 7}}),
        backend.content_type);
    // Answers the second request, the one made after the tool has run.
    provider.push_body(backend.stream(FakeTurn {.text = {"Done"}, .usage = {6, 1, 7}}), backend.content_type);
    const json::Value input = json::Object {{"provider", "anthropic"}, {"endpoint", provider.url()},
        {"key", "sk-probe"}, {"model", "m-1"}, {"preamble", "Be brief."}, {"prompt", "Hi"}, {"stream", true},
        {"turnLimit", 2}, {"extra", json::Object {{"metadata", json::Object {{"user_id", "probe"}}}}},
        {"echoTools", json::Array {"lookup"}}};
    const ProbeRun run = run_probe(input);
    EXPECT_EQ(run.code, 0) << run.raw;
    std::vector<std::string> items;
    for (const auto& line : run.lines)
        items.push_back(item_of(line));
    EXPECT_EQ(items,
        (std::vector<std::string> {"text", "toolCallDelta", "toolCallDelta", "usage", "toolCall",
            "toolResult", "text", "usage", "final"}))
        << run.raw;
    ASSERT_EQ(run.lines.size(), 9u);
    EXPECT_EQ(json::to_compact(run.lines[5]),
        R"({"item":"toolResult","callId":"toolu_1","name":"lookup","output":"{\"q\":\"hi\"}","isError":false})");
    // Usage is summed over both replies: input 4 + 6 = 10, output 3 + 1 = 4, total 7 + 7 = 14. The
    // output count of 1 that anthropic_stream puts in message_start is not added on top.
    EXPECT_EQ(json::to_compact(run.lines[8]),
        R"({"item":"final","text":"Done","usage":{"input":10,"output":4,"total":14}})");
    const auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("x-api-key"), "sk-probe");
    EXPECT_NE(requests[0].json.find("metadata"), nullptr);
}

TEST(LlmProbe, WithoutStreamingPrintsOnlyTheEndAndFailsWithTheErrorLine)
{
    const Backend& backend = all_backends()[5]; // Ollama
    FakeProvider provider;
    provider.push_body(
        backend.stream(FakeTurn {.text = {"Hel", "lo"}, .usage = {1, 2, 3}}), backend.content_type);
    provider.push(FakeReply {
        .status = 404, .content_type = "application/json", .body = R"({"error":"model \"m-2\" not found"})"});
    json::Object input {{"provider", "ollama"}, {"endpoint", provider.url()}, {"model", "m-1"},
        {"prompt", "Hi"}, {"stream", false}};
    const ProbeRun ok = run_probe(input);
    EXPECT_EQ(ok.code, 0);
    ASSERT_EQ(ok.lines.size(), 1u) << ok.raw;
    // The two pieces arrive joined even though the reply body is still written as a stream.
    // ollama_stream writes no total, so the 3 has to be worked out as 1 + 2.
    EXPECT_EQ(json::to_compact(ok.lines[0]),
        R"({"item":"final","text":"Hello","usage":{"input":1,"output":2,"total":3}})");

    const ProbeRun refused = run_probe(input);
    // A refusal by the provider exits with 1; input the probe itself rejects exits with 2, as the
    // next test checks.
    EXPECT_EQ(refused.code, 1);
    ASSERT_EQ(refused.lines.size(), 1u) << refused.raw;
    EXPECT_EQ(item_of(refused.lines[0]), "error");
    // Searched in raw, where the quotes inside the JSON string still carry their backslashes.
    EXPECT_NE(refused.raw.find(R"(model \"m-2\" not found)"), std::string::npos) << refused.raw;
}

TEST(LlmProbe, RefusesBadInputWithAnErrorLine)
{
    struct Case {
        json::Value input;
        std::string message;
    };
    // Each input is wrong in the one respect its message names. The last has a well-formed http
    // endpoint, so the limit of 0, just below the range, is what gets reported.
    const std::vector<Case> cases = {
        {json::Array {}, "The probe input must be a JSON object."},
        {json::Object {{"provider", "mystery"}},
            "The provider must be one of openrouter, openai, openai_compatible, anthropic, gemini, ollama."},
        {json::Object {{"provider", "gemini"}, {"endpoint", "file:///etc"}},
            "Could not initialize the client: the endpoint must be an http or https URL"},
        {json::Object {{"provider", "gemini"}, {"endpoint", "http://127.0.0.1:9"}, {"turnLimit", 0}},
            "The turn limit must be a whole number from 1 to 1000."},
    };
    for (const auto& c : cases) {
        const ProbeRun run = run_probe(c.input);
        EXPECT_EQ(run.code, 2);
        ASSERT_EQ(run.lines.size(), 1u) << run.raw;
        EXPECT_EQ(json::to_compact(run.lines[0]),
            json::to_compact(json::Object {{"item", "error"}, {"message", c.message}}));
    }
}

} // namespace
