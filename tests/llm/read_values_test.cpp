// What a reply makes the client read is bounded by the number of values, not only by the bytes it
// keeps: an event (or line) of small values that no quick reading takes, or calls' arguments of
// them, end the turn with a text that names the limit before they are built, whatever member holds
// them. And a call's name or id is bounded on every path that sets it, also where no item hands it
// out.

#include "echo_tool.h"
#include "fake_provider.h"
#include "item_text.h"
#include "llm/agent.h"
#include "llm/http_model.h"
#include "support/json_texts.h"
#include "wire_scripts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace read_values_test {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

std::string backend_name(const testing::TestParamInfo<Backend>& info)
{
    return info.param.name;
}

// The limit the texts name: an event's values, and the values of a reply's arguments together.
constexpr size_t values_limit = 128 * 1024;

bool is_lines(const Backend& backend)
{
    return backend.provider == llm::Provider::Ollama;
}

struct Run {
    std::vector<std::string> items; // each shortened to 300 bytes
    int tool_calls = 0;
    size_t requests = 0;
    bool closed = false;
};

// Streams `body`, and with `hold_open` holds the reply open after it: only the client's close
// ends it.
Run run_reply(const Backend& backend, std::string body, bool hold_open = true)
{
    FakeProvider provider;
    provider.push(FakeReply {.content_type = backend.content_type,
        .body = std::move(body),
        .hold_open = hold_open,
        .keep_alive = is_lines(backend) ? "\n" : ": keep-alive\n\n"});
    auto tool = std::make_shared<EchoTool>();
    auto model = llm::ClientBuilder(backend.provider)
                     .api_key(crypto::SecretString("sk-test"))
                     .base_url(provider.url())
                     .build();
    EXPECT_TRUE(model) << model.error();
    auto stream = llm::AgentBuilder(*model, "m-1").default_max_turns(2).tool(tool).build().stream("Hi");
    Run run;
    while (auto item = stream.next())
        run.items.push_back(item_text(*item).substr(0, 300));
    run.tool_calls = tool->calls.load();
    run.requests = provider.requests().size();
    run.closed = !hold_open || provider.wait_for_close();
    return run;
}

void expect_refused(const Run& run, std::string_view text)
{
    ASSERT_FALSE(run.items.empty());
    EXPECT_THAT(run.items.back(), StartsWith("error:"));
    EXPECT_THAT(run.items.back(), HasSubstr(text));
    EXPECT_EQ(run.tool_calls, 0);
    EXPECT_EQ(run.requests, 1u);
    EXPECT_TRUE(run.closed);
}

// An event that no quick reading takes, in each wire format, with a member nobody reads holding
// `values`: one more than an event may keep.
std::vector<std::pair<std::string, std::string>> events_of_values(
    llm::Provider provider, const std::string& values)
{
    switch (provider) {
    case llm::Provider::OpenRouter:
        return {{"unknown member",
                    R"(data: {"choices":[{"index":0,"delta":{"content":"hi"},"finish_reason":null}],)"
                    R"("usage":{"prompt_tokens":1},"x":)"
                        + values + "}\n\n"},
            {"reasoning details",
                R"(data: {"choices":[{"index":0,"delta":{"reasoning_details":[{"type":"reasoning.text",)"
                R"("text":"t","index":0,"x":)"
                    + values + "}]},\"finish_reason\":null}]}\n\n"}};
    case llm::Provider::OpenAIChat:
        return {{"unknown member",
            R"(data: {"choices":[{"index":0,"delta":{"content":"hi"},"finish_reason":null}],)"
            R"("usage":{"prompt_tokens":1},"x":)"
                + values + "}\n\n"}};
    case llm::Provider::OpenAIResponses:
        return {{"output item",
            "event: response.output_item.added\n"
            R"(data: {"type":"response.output_item.added","output_index":0,"item":{"id":"msg_1",)"
            R"("type":"message","x":)"
                + values + "}}\n\n"}};
    case llm::Provider::Anthropic:
        return {{"unknown member",
            "event: message_start\n"
            R"(data: {"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant"},)"
            R"("x":)"
                + values + "}\n\n"}};
    case llm::Provider::Gemini:
        return {
            {"unknown member", R"(data: {"usageMetadata":{"promptTokenCount":1},"x":)" + values + "}\n\n"}};
    case llm::Provider::Ollama: {
        // Nested deeper than the quick reading goes.
        const std::string nested = std::string(40, '[') + values + std::string(40, ']');
        return {{"deep member",
            R"({"model":"m-1","message":{"role":"assistant","content":"","x":)" + nested
                + R"(},"done":false})"
                  "\n"}};
    }
    }
    return {};
}

class ReadValues : public testing::TestWithParam<Backend> { };

TEST_P(ReadValues, AnEventOfMoreValuesThanTheLimitEndsTheTurnWithTheLimitsText)
{
    const Backend& backend = GetParam();
    const std::string values = test_support::json_array_of_zeros(values_limit + 1);
    for (const auto& [name, event] : events_of_values(backend.provider, values)) {
        SCOPED_TRACE(name);
        const auto run = run_reply(backend, event);
        expect_refused(run,
            is_lines(backend)
                ? "sent a line that holds more values than the limit of 131072 for one line"
                : "sent an event that holds more values than the limit of 131072 for one event");
    }
}

// `{"q":[0,0,…]}`: two calls of arguments that are each within the limit, together past it.
constexpr size_t zeros_per_call = values_limit * 3 / 4;

std::string arguments_of_zeros()
{
    return R"({"q":)" + test_support::json_array_of_zeros(zeros_per_call) + "}";
}

// The wire formats that bring arguments as a value in an event: each call in an event of its own.
std::string calls_as_values(llm::Provider provider)
{
    const std::string arguments = arguments_of_zeros();
    std::string body;
    for (const std::string id : {"c1", "c2"}) {
        if (provider == llm::Provider::Gemini)
            body
                += R"(data: {"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"echo",)"
                   R"("args":)"
                + arguments + R"(,"id":")" + id + "\"}}]},\"index\":0}]}\n\n";
        else
            body += R"({"model":"m-1","message":{"role":"assistant","content":"","tool_calls":[{"id":")" + id
                + R"(","function":{"name":"echo","arguments":)" + arguments + "}}]},\"done\":false}\n";
    }
    if (provider == llm::Provider::Gemini)
        return body
            + R"(data: {"candidates":[{"content":{"role":"model","parts":[{"text":""}]},"finishReason":"STOP",)"
              R"("index":0}]})"
              "\n\n";
    return body
        + R"({"model":"m-1","message":{"role":"assistant","content":""},"done":true,"done_reason":"stop"})"
          "\n";
}

TEST_P(ReadValues, ArgumentsOfMoreValuesThanTheLimitAreRefusedAndTheToolNotRun)
{
    const Backend& backend = GetParam();
    std::string body;
    if (backend.provider == llm::Provider::Gemini || backend.provider == llm::Provider::Ollama) {
        body = calls_as_values(backend.provider);
    } else {
        const std::string arguments = arguments_of_zeros();
        FakeTurn turn;
        for (const std::string id : {"c1", "c2"}) {
            FakeCall call {.id = id, .name = "echo", .argument_pieces = {}};
            for (size_t at = 0; at < arguments.size(); at += 64 * 1024)
                call.argument_pieces.push_back(arguments.substr(at, 64 * 1024));
            turn.calls.push_back(std::move(call));
        }
        body = backend.stream(turn);
    }
    // Read once the reply is complete, where the arguments come as text.
    const auto run = run_reply(backend, std::move(body), false);
    expect_refused(run, "sent tool-call arguments that hold more values than the limit of 131072");
}

INSTANTIATE_TEST_SUITE_P(EachBackEnd, ReadValues, testing::ValuesIn(all_backends()), backend_name);

const Backend& read_values_backend(llm::Provider provider)
{
    for (const auto& backend : all_backends())
        if (backend.provider == provider) return backend;
    return all_backends().front();
}

// One key or string of an event that decodes to more than a reply may hold (8 MiB and 64 KiB for
// the rest), where a value is built of what the event brought, or a text delta decoded: the reply
// ends with a text that names the limit, and no tool runs. A key the event holds as it stands is
// measured where the value is built, and ends the reply as the bytes it would have kept do; one
// spelled with escapes would be built already when the event is read, and is refused there. (What either
// spares is memory, which bench/provider_reply_memory measures.)
TEST(LongKeysAndStrings, OneKeyOrStringPastWhatTheReplyMayHoldEndsTheReplyAndNoToolRuns)
{
    // Past the 8 MiB and 64 KiB a reply may hold.
    constexpr size_t long_bytes = 8 * 1024 * 1024 + 256 * 1024;
    const std::string key_member = "\"" + std::string(long_bytes, 'k') + "\":0";
    // "\n" for each byte.
    std::string escapes(2 * long_bytes, '\\');
    for (size_t at = 1; at < escapes.size(); at += 2)
        escapes[at] = 'n';
    const std::string string_member = R"("x":")" + escapes + '"';
    const auto output_item = [](const std::string& member) {
        return "event: response.output_item.added\n"
               R"(data: {"type":"response.output_item.added","output_index":0,"item":{"id":"msg_1",)"
               R"("type":"message",)"
            + member + "}}\n\n";
    };
    // The most frequent event, which the quick reading takes: a text delta.
    const auto text_delta = [](const std::string& member) {
        return "event: response.output_text.delta\n"
               R"(data: {"type":"response.output_text.delta","item_id":"msg_1","delta":)"
            + member.substr(member.find(':') + 1) + "}\n\n";
    };
    const auto reasoning_details = [](const std::string& member) {
        return R"(data: {"choices":[{"index":0,"delta":{"reasoning_details":[{"type":"reasoning.text",)"
               R"("text":"t","index":0,)"
            + member + "}]},\"finish_reason\":null}]}\n\n";
    };
    const auto gemini_arguments = [](const std::string& member) {
        return R"(data: {"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"echo",)"
               R"("args":{)"
            + member + R"(},"id":"c1"}}]},"index":0}]})" + "\n\n";
    };
    const auto ollama_arguments = [](const std::string& member) {
        return R"({"model":"m-1","message":{"role":"assistant","content":"","tool_calls":[{"id":"c1",)"
               R"("function":{"name":"echo","arguments":{)"
            + member + R"(}}}]},"done":false})" + "\n";
    };
    const std::string reply_limit
        = "sent a reply longer than the limit of 8 MiB for the text, reasoning and tool-call arguments of "
          "one reply; the rest of it was not read.";
    const auto string_limit = [](std::string_view unit) {
        return fmt::format("sent {} that holds a key or string longer than the limit of 8 MiB for one reply; "
                           "the rest of the reply was not read.",
            unit);
    };
    struct Case {
        std::string name;
        llm::Provider provider;
        std::string body;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"a Responses output item with a long key", llm::Provider::OpenAIResponses, output_item(key_member),
            "OpenAI " + reply_limit},
        {"a Responses output item with a long escaped string", llm::Provider::OpenAIResponses,
            output_item(string_member), "OpenAI " + string_limit("an event")},
        {"a Responses text delta of a long escaped string", llm::Provider::OpenAIResponses,
            text_delta(string_member), "OpenAI " + string_limit("an event")},
        {"OpenRouter reasoning details with a long key", llm::Provider::OpenRouter,
            reasoning_details(key_member), "OpenRouter " + reply_limit},
        {"OpenRouter reasoning details with a long escaped string", llm::Provider::OpenRouter,
            reasoning_details(string_member), "OpenRouter " + string_limit("an event")},
        {"Gemini call arguments with a long key", llm::Provider::Gemini, gemini_arguments(key_member),
            "Gemini " + reply_limit},
        {"Ollama call arguments with a long key", llm::Provider::Ollama, ollama_arguments(key_member),
            "Ollama " + reply_limit},
        {"Ollama call arguments with a long escaped string", llm::Provider::Ollama,
            ollama_arguments(string_member), "Ollama " + string_limit("a line")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = run_reply(read_values_backend(c.provider), c.body);
        expect_refused(run, c.text);
    }
}

// The paths where a name or id reaches the caller without an item of its own to bound it.
TEST(CallLabelPaths, ANameOrIdPastTheBoundIsRefusedOnEveryPathThatSetsIt)
{
    using json::Object;
    const std::string long_text(1024 * 1024, 'n');
    const auto item_event = [](std::string_view type, Object item) {
        return sse_event(type, Object {{"type", type}, {"output_index", 0}, {"item", std::move(item)}});
    };
    const auto call_item = [](const std::string& id, const std::string& call_id, const std::string& name) {
        return Object {
            {"id", id}, {"type", "function_call"}, {"call_id", call_id}, {"name", name}, {"arguments", "{}"}};
    };
    const std::string completed
        = sse_event("response.completed", Object {{"type", "response.completed"}, {"response", Object {}}});
    const auto fragment = [](Object call) {
        return sse_data(Object {{"choices",
            json::Array {
                Object {{"index", 0}, {"delta", Object {{"tool_calls", json::Array {std::move(call)}}}},
                    {"finish_reason", nullptr}}}}});
    };
    const std::string chat_end
        = sse_data(Object {{"choices",
              json::Array {Object {{"index", 0}, {"delta", Object {}}, {"finish_reason", "tool_calls"}}}}})
        + "data: [DONE]\n\n";
    struct Case {
        std::string name;
        llm::Provider provider;
        std::string body;
        std::string label;
    };
    const std::vector<Case> cases = {
        {"a name replaced when the item is done", llm::Provider::OpenAIResponses,
            item_event("response.output_item.added", call_item("fc_1", "c1", "echo"))
                + item_event("response.output_item.done", call_item("fc_1", "c1", long_text)) + completed,
            "name"},
        {"a call id that first comes when the item is done", llm::Provider::OpenAIResponses,
            item_event("response.output_item.done", call_item("fc_1", long_text, "echo")) + completed, "id"},
        {"a fragment of an index and an id alone", llm::Provider::OpenAIChat,
            fragment(Object {{"index", 0}, {"id", long_text}}) + chat_end, "id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = run_reply(read_values_backend(c.provider), c.body);
        expect_refused(run, fmt::format("a tool call whose {} is longer than the limit of 4 KiB", c.label));
    }
}

} // namespace
} // namespace read_values_test
