// A provider that sends many calls, or calls with long names and ids, is bounded like one that
// sends long texts: what the parser keeps for each call counts toward the reply's limit, a call is
// found by its index however many there are, and the results of one turn's calls are bounded
// before they go back in the next request.

#include "fake_provider.h"
#include "item_text.h"
#include "llm/agent.h"
#include "llm/http_model.h"
#include "wire_scripts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hostile_reply_test {
namespace {

using json::Object, json::Array;
using testing::HasSubstr;
using testing::StartsWith;

std::string backend_name(const testing::TestParamInfo<Backend>& info)
{
    return info.param.name;
}

// A tool that answers every call with `reply_bytes` of text, as a read of a large file does.
class LargeReadTool : public llm::Tool {
public:
    explicit LargeReadTool(size_t reply_bytes)
        : m_reply(json::to_compact(Object {{"content", std::string(reply_bytes, 'x')}}))
    {
    }
    std::string name() const override { return "read"; }
    std::string description() const override { return "Reads a file."; }
    json::Value parameters() const override { return Object {{"type", "object"}}; }
    Result<std::string> call(std::string) override
    {
        ++calls;
        return m_reply;
    }
    Result<json::Value> structured_call(std::string arguments) override
    {
        auto reply = TRY(call(std::move(arguments)));
        return json::parse(reply);
    }

    std::atomic<int> calls = 0;

private:
    std::string m_reply;
};

llm::Agent agent_for(const Backend& backend, const FakeProvider& provider, std::shared_ptr<llm::Tool> tool)
{
    auto model = llm::ClientBuilder(backend.provider)
                     .api_key(crypto::SecretString("sk-test"))
                     .base_url(provider.url())
                     .build();
    EXPECT_TRUE(model) << model.error();
    return llm::AgentBuilder(*model, "m-1").default_max_turns(4).tool(std::move(tool)).build();
}

// The start of a reply before its calls, in each wire format.
std::string reply_start(llm::Provider provider)
{
    if (provider != llm::Provider::Anthropic) return {};
    return sse_event("message_start",
        Object {{"type", "message_start"},
            {"message", Object {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}}}});
}

// One event that brings one whole call with empty arguments, in each wire format, as the call at
// `index` of the reply.
std::string call_event(llm::Provider provider, size_t index, const std::string& id, const std::string& name)
{
    switch (provider) {
    case llm::Provider::OpenRouter:
    case llm::Provider::OpenAIChat:
        return sse_data(Object {{"choices",
            Array {Object {{"index", 0},
                {"delta",
                    Object {{"tool_calls",
                        Array {Object {{"index", index}, {"id", id}, {"type", "function"},
                            {"function", Object {{"name", name}, {"arguments", ""}}}}}}}},
                {"finish_reason", nullptr}}}}});
    case llm::Provider::OpenAIResponses:
        return sse_event("response.output_item.added",
            Object {{"type", "response.output_item.added"}, {"output_index", index},
                {"item",
                    Object {{"id", "fc_" + id}, {"type", "function_call"}, {"call_id", id}, {"name", name},
                        {"arguments", ""}}}});
    case llm::Provider::Anthropic:
        return sse_event("content_block_start",
            Object {{"type", "content_block_start"}, {"index", index},
                {"content_block",
                    Object {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", Object {}}}}});
    case llm::Provider::Gemini:
        return sse_data(Object {{"candidates",
            Array {Object {{"content",
                               Object {{"role", "model"},
                                   {"parts",
                                       Array {Object {{"functionCall",
                                           Object {{"name", name}, {"args", Object {}}, {"id", id}}}}}}}},
                {"index", 0}}}}});
    case llm::Provider::Ollama:
        return json::to_compact(Object {{"model", "m-1"},
                   {"message",
                       Object {{"role", "assistant"}, {"content", ""},
                           {"tool_calls",
                               Array {Object {{"id", id},
                                   {"function", Object {{"name", name}, {"arguments", Object {}}}}}}}}},
                   {"done", false}})
            + "\n";
    }
    return {};
}

struct HostileShape {
    std::string name;
    size_t calls;
    // The id and name of the call at an index.
    std::function<std::string(size_t)> id;
    std::function<std::string(size_t)> call_name;
};

// Each shape keeps just past the limit (with its room for records) and no more: calls of no
// text at all keep at least 128 bytes each (their record), long names and ids their text, each
// as long as a single name or id may be.
std::vector<HostileShape> hostile_shapes()
{
    constexpr size_t limit = llm::max_reply_bytes + llm::reply_record_room;
    constexpr size_t long_text = llm::max_call_label_bytes;
    const auto short_id = [](size_t at) { return fmt::format("{}", at % 10); };
    const auto letter = [](size_t) { return std::string("r"); };
    const auto long_id = [](size_t at) { return std::string(long_text - 8, 'i') + fmt::format("{:08}", at); };
    const auto long_name = [](size_t) { return std::string(long_text, 'n'); };
    return {
        {"many tiny calls", limit / 128 + 1, short_id, letter},
        {"calls with long names", limit / long_text + 1, short_id, long_name},
        {"calls with long ids", limit / long_text + 1, long_id, letter},
    };
}

class HostileCalls : public testing::TestWithParam<Backend> { };

TEST_P(HostileCalls, CallsThatKeepMoreThanTheLimitEndTheTurnWithTheLimitsText)
{
    const Backend& backend = GetParam();
    for (const auto& shape : hostile_shapes()) {
        SCOPED_TRACE(shape.name);
        std::string body = reply_start(backend.provider);
        for (size_t at = 0; at < shape.calls; ++at)
            body += call_event(backend.provider, at, shape.id(at), shape.call_name(at));
        FakeProvider provider;
        const bool sse = backend.provider != llm::Provider::Ollama;
        // The provider would go on; only the client's close ends the reply.
        provider.push(FakeReply {.content_type = backend.content_type,
            .body = std::move(body),
            .hold_open = true,
            .keep_alive = sse ? ": keep-alive\n\n" : "\n"});
        auto tool = std::make_shared<LargeReadTool>(1);
        auto stream = agent_for(backend, provider, tool).stream("Hi");
        std::optional<llm::StreamItem> last;
        while (auto item = stream.next())
            last = std::move(item);
        ASSERT_TRUE(last);
        const std::string text = item_text(*last);
        EXPECT_THAT(text.substr(0, 300), StartsWith("error:"));
        EXPECT_THAT(text.substr(0, 300), HasSubstr("longer than the limit of 8 MiB"));
        EXPECT_EQ(tool->calls.load(), 0);
        EXPECT_EQ(provider.requests().size(), 1u);
        EXPECT_TRUE(provider.wait_for_close());
    }
}

INSTANTIATE_TEST_SUITE_P(EachBackEnd, HostileCalls, testing::ValuesIn(all_backends()), backend_name);

// A single call whose name or id is past its bound ends the turn at that call, before the rest of
// the reply is read, with a text that names the bound; one at the bound is taken.
TEST_P(HostileCalls, ANameOrIdPastItsBoundEndsTheTurnWithTheBoundsText)
{
    const Backend& backend = GetParam();
    constexpr size_t bound = llm::max_call_label_bytes;
    struct Case {
        std::string name;
        std::string id;
        std::string call_name;
        std::string refused; // the label named in the error, or empty where the call is taken
    };
    const std::vector<Case> cases = {
        {"a name past the bound", "call_1", std::string(bound + 1, 'n'), "name"},
        {"an id past the bound", std::string(bound + 1, 'i'), "read", "id"},
        {"a megabyte name", "call_1", std::string(1024 * 1024, 'n'), "name"},
        {"a name and an id at the bound", std::string(bound, 'i'), std::string(bound, 'n'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool sse = backend.provider != llm::Provider::Ollama;
        FakeProvider provider;
        provider.push(FakeReply {.content_type = backend.content_type,
            .body = reply_start(backend.provider) + call_event(backend.provider, 0, c.id, c.call_name),
            .hold_open = true,
            .keep_alive = sse ? ": keep-alive\n\n" : "\n"});
        auto tool = std::make_shared<LargeReadTool>(1);
        auto stream = agent_for(backend, provider, tool).stream("Hi");
        if (c.refused.empty()) {
            // Taken: the call is handed out whole, and the reply read on, held open by the provider.
            bool named = false;
            while (auto item = stream.next()) {
                const auto* piece = std::get_if<llm::ToolCallDelta>(&*item);
                if (piece && piece->field == llm::ToolCallDelta::Field::Name) {
                    EXPECT_EQ(piece->call_id.size(), bound);
                    EXPECT_EQ(piece->text, c.call_name);
                    named = true;
                    break;
                }
                EXPECT_THAT(item_text(*item), testing::Not(StartsWith("error:")));
            }
            EXPECT_TRUE(named);
            continue;
        }
        std::optional<llm::StreamItem> last;
        while (auto item = stream.next())
            last = std::move(item);
        ASSERT_TRUE(last);
        const std::string text = item_text(*last);
        EXPECT_THAT(text.substr(0, 300), StartsWith("error:"));
        EXPECT_THAT(text.substr(0, 300),
            HasSubstr(fmt::format("a tool call whose {} is longer than the limit of 4 KiB", c.refused)));
        EXPECT_EQ(tool->calls.load(), 0);
        EXPECT_EQ(provider.requests().size(), 1u);
        EXPECT_TRUE(provider.wait_for_close());
    }
}

// In the chat formats a name may come in pieces, each handed out as it comes: it is bounded
// whole, not piece by piece.
TEST(HostileCallNames, ANameInPiecesPastTheBoundEndsTheTurn)
{
    const auto name_piece = [](const std::string& id, const std::string& piece) {
        return sse_data(Object {{"choices",
            Array {Object {{"index", 0},
                {"delta",
                    Object {{"tool_calls",
                        Array {Object {{"index", 0}, {"id", id}, {"type", "function"},
                            {"function", Object {{"name", piece}}}}}}}},
                {"finish_reason", nullptr}}}}});
    };
    const std::string piece(llm::max_call_label_bytes / 2 + 1, 'n');
    FakeProvider provider;
    provider.push(FakeReply {.content_type = "text/event-stream",
        .body = name_piece("call_1", piece) + name_piece({}, piece),
        .hold_open = true,
        .keep_alive = ": keep-alive\n\n"});
    auto tool = std::make_shared<LargeReadTool>(1);
    auto stream = agent_for(all_backends().front(), provider, tool).stream("Hi");
    std::optional<llm::StreamItem> last;
    while (auto item = stream.next())
        last = std::move(item);
    ASSERT_TRUE(last);
    EXPECT_THAT(item_text(*last).substr(0, 300),
        HasSubstr("a tool call whose name is longer than the limit of 4 KiB"));
    EXPECT_EQ(tool->calls.load(), 0);
    EXPECT_TRUE(provider.wait_for_close());
}

// A piece of arguments for the call at `index`, in the formats whose calls arrive in pieces.
std::string argument_piece(llm::Provider provider, size_t index, const std::string& piece)
{
    switch (provider) {
    case llm::Provider::OpenRouter:
    case llm::Provider::OpenAIChat:
        return sse_data(Object {{"choices",
            Array {Object {{"index", 0},
                {"delta",
                    Object {{"tool_calls",
                        Array {Object {{"index", index}, {"function", Object {{"arguments", piece}}}}}}}},
                {"finish_reason", nullptr}}}}});
    case llm::Provider::OpenAIResponses:
        return sse_event("response.function_call_arguments.delta",
            Object {{"type", "response.function_call_arguments.delta"},
                {"item_id", fmt::format("fc_c{}", index)}, {"output_index", index}, {"delta", piece}});
    case llm::Provider::Anthropic:
        return sse_event("content_block_delta",
            Object {{"type", "content_block_delta"}, {"index", index},
                {"delta", Object {{"type", "input_json_delta"}, {"partial_json", piece}}}});
    default:
        return {};
    }
}

std::string reply_end(llm::Provider provider)
{
    switch (provider) {
    case llm::Provider::OpenRouter:
    case llm::Provider::OpenAIChat:
        return sse_data(Object {{"choices",
                   Array {Object {{"index", 0}, {"delta", Object {}}, {"finish_reason", "tool_calls"}}}}})
            + "data: [DONE]\n\n";
    case llm::Provider::OpenAIResponses:
        return sse_event("response.completed",
            Object {{"type", "response.completed"}, {"response", Object {{"status", "completed"}}}});
    case llm::Provider::Anthropic:
        return sse_event("message_delta",
                   Object {{"type", "message_delta"}, {"delta", Object {{"stop_reason", "tool_use"}}}})
            + sse_event("message_stop", Object {{"type", "message_stop"}});
    default:
        return {};
    }
}

// Calls opened one after another and then given their arguments last first: each piece finds its
// own call among thousands.
TEST(CallLookup, ArgumentPiecesFindTheirCallAmongThousands)
{
    constexpr size_t count = 5000;
    for (const auto provider : {llm::Provider::OpenRouter, llm::Provider::OpenAIChat,
             llm::Provider::OpenAIResponses, llm::Provider::Anthropic}) {
        SCOPED_TRACE(static_cast<int>(provider));
        std::string body = reply_start(provider);
        for (size_t at = 0; at < count; ++at)
            body += call_event(provider, at, fmt::format("c{}", at), "read");
        for (size_t at = count; at-- > 0;) {
            body += argument_piece(provider, at, R"({"n":)");
            body += argument_piece(provider, at, fmt::format("{}}}", at));
        }
        body += reply_end(provider);
        auto parser = llm::make_wire_parser(provider);
        llm::ItemQueue items;
        ASSERT_TRUE(parser->feed(body, items));
        auto outcome = parser->finish(items);
        ASSERT_TRUE(outcome) << outcome.error();
        ASSERT_EQ(outcome->parts.size(), count);
        for (size_t at = 0; at < count; ++at) {
            const auto* call = std::get_if<llm::ToolCall>(&outcome->parts[at]);
            ASSERT_NE(call, nullptr);
            EXPECT_EQ(call->id, fmt::format("c{}", at));
            EXPECT_EQ(call->arguments_text, fmt::format(R"({{"n":{}}})", at)) << at;
        }
    }
}

// How many of the tool's replies a request sends back, whatever the wire format names them.
size_t sent_replies(const RecordedRequest& request, size_t reply_bytes)
{
    const std::string reply(reply_bytes, 'x');
    size_t count = 0;
    for (size_t at = request.body.find(reply); at != std::string::npos; at = request.body.find(reply, at))
        ++count, at += reply.size();
    return count;
}

class TurnResults : public testing::TestWithParam<Backend> { };

// A small reply of many calls that each read a large file: the result that would pass the bound is
// not sent, the calls after it are not run, their results say why, and the next request carries
// at most the bound of results, not all of them.
TEST_P(TurnResults, CallsPastTheBoundOfATurnsResultsAreNotRunAndSayWhy)
{
    const Backend& backend = GetParam();
    constexpr size_t calls = 300;
    constexpr size_t reply_bytes = 100 * 1024;
    FakeTurn turn;
    for (size_t at = 0; at < calls; ++at)
        turn.calls.push_back(
            FakeCall {.id = fmt::format("c{}", at), .name = "read", .argument_pieces = {"{}"}});
    FakeProvider provider;
    provider.push_body(backend.stream(turn), backend.content_type);
    provider.push_body(backend.stream(FakeTurn {.text = {"done"}}), backend.content_type);
    auto tool = std::make_shared<LargeReadTool>(reply_bytes);
    auto stream = agent_for(backend, provider, tool).stream("Hi");

    size_t sent = 0, withheld = 0, refused = 0;
    std::string last;
    const size_t reply_size = json::to_compact(Object {{"content", std::string(reply_bytes, 'x')}}).size();
    while (auto item = stream.next()) {
        last = item_text(*item);
        const auto* result = std::get_if<llm::ToolResultItem>(&*item);
        if (!result) continue;
        if (!result->result.is_error) {
            EXPECT_EQ(withheld + refused, 0u) << "a result was sent after one was refused";
            ++sent;
        } else if (withheld == 0) {
            EXPECT_EQ(result->result.output, llm::result_past_limit_error("read", reply_size));
            ++withheld;
        } else {
            EXPECT_EQ(result->result.output, llm::results_limit_error("read"));
            ++refused;
        }
    }
    EXPECT_THAT(last, StartsWith("final:done"));
    // Results are sent while they fit the bound; the call whose result would pass it ran, but its
    // result was not sent, and no call ran after it.
    EXPECT_EQ(sent, llm::max_turn_result_bytes / reply_bytes);
    EXPECT_EQ(withheld, 1u);
    EXPECT_EQ(refused, calls - sent - withheld);
    EXPECT_EQ(static_cast<size_t>(tool->calls.load()), sent + withheld);
    const auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(sent_replies(requests[1], reply_bytes), sent);
    EXPECT_LT(requests[1].body.size(), llm::max_turn_result_bytes + 256 * 1024);
}

INSTANTIATE_TEST_SUITE_P(EachBackEnd, TurnResults, testing::ValuesIn(all_backends()), backend_name);

} // namespace
} // namespace hostile_reply_test
