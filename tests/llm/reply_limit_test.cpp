// A reply is bounded while it streams: once its text, reasoning and call arguments together pass
// the limit, the back end stops reading, closes the connection and ends the turn with the limit's
// text, whatever form the provider sends it in; a reply of exactly the limit is read whole.

#include "echo_tool.h"
#include "fake_provider.h"
#include "item_text.h"
#include "llm/agent.h"
#include "llm/http_model.h"
#include "wire_scripts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdexcept>

namespace reply_limit_test {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

constexpr size_t piece_bytes = 256 * 1024;

std::string backend_name(const testing::TestParamInfo<Backend>& info)
{
    return info.param.name;
}

// Pieces of `total` bytes together, none longer than `piece_bytes`.
std::vector<std::string> pieces(size_t total, char fill)
{
    std::vector<std::string> out;
    for (; total > piece_bytes; total -= piece_bytes)
        out.emplace_back(piece_bytes, fill);
    out.emplace_back(total, fill);
    return out;
}

// A call whose arguments are {"q":"..."} and `total` bytes long.
FakeCall call_of(size_t total)
{
    const std::string open = R"({"q":")", close = R"("})";
    FakeCall call {.id = "call-1", .name = "echo", .argument_pieces = {}};
    call.argument_pieces.push_back(open);
    for (auto& piece : pieces(total - open.size() - close.size(), 'a'))
        call.argument_pieces.push_back(std::move(piece));
    call.argument_pieces.push_back(close);
    return call;
}

struct OverLimit {
    std::string name;
    FakeTurn turn;
};

// Each part alone stays under the limit where there are several; together they pass it.
std::vector<OverLimit> over_limit_turns()
{
    constexpr size_t half = llm::max_reply_bytes / 2;
    return {
        {"text", FakeTurn {.text = pieces(llm::max_reply_bytes + 1, 't')}},
        {"reasoning and text", FakeTurn {.reasoning = pieces(half, 'r'), .text = pieces(half + 1, 't')}},
        {"text and call arguments", FakeTurn {.text = pieces(half, 't'), .calls = {call_of(half + 1)}}},
    };
}

struct Fixture {
    FakeProvider provider;
    std::shared_ptr<EchoTool> tool = std::make_shared<EchoTool>();

    llm::Agent agent(const Backend& backend)
    {
        auto model = llm::ClientBuilder(backend.provider)
                         .api_key(crypto::SecretString("sk-test"))
                         .base_url(provider.url())
                         .build();
        EXPECT_TRUE(model) << model.error();
        return llm::AgentBuilder(*model, "m-1").default_max_turns(4).tool(tool).build();
    }
};

// The items of a stream, each piece of text shortened to its kind and length.
std::vector<std::string> items_of(llm::CompletionStream& stream)
{
    std::vector<std::string> items;
    while (auto item = stream.next()) {
        std::string text = item_text(*item);
        if (text.size() > 200) text = text.substr(0, text.find(':')) + fmt::format(":{} bytes", text.size());
        items.push_back(std::move(text));
    }
    return items;
}

bool is_sse(const Backend& backend)
{
    return backend.provider != llm::Provider::Ollama;
}

class ReplyLimit : public testing::TestWithParam<Backend> { };

TEST_P(ReplyLimit, AReplyPastTheLimitEndsItsTurnWithTheLimitsTextAndClosesTheConnection)
{
    const Backend& backend = GetParam();
    for (const auto& [name, turn] : over_limit_turns()) {
        SCOPED_TRACE(name);
        Fixture f;
        // The provider would go on after the reply; only the client's close ends it.
        f.provider.push(FakeReply {.content_type = backend.content_type,
            .body = backend.stream(turn),
            .hold_open = true,
            .keep_alive = is_sse(backend) ? ": keep-alive\n\n" : "\n"});
        auto stream = f.agent(backend).stream("Hi");
        const auto items = items_of(stream);
        ASSERT_FALSE(items.empty());
        EXPECT_THAT(items.back(), StartsWith("error:"));
        EXPECT_THAT(items.back(), HasSubstr("longer than the limit of 8 MiB"));
        for (const auto& item : items)
            EXPECT_THAT(item, testing::Not(StartsWith("final:")));
        EXPECT_EQ(f.tool->calls.load(), 0);
        EXPECT_EQ(f.provider.requests().size(), 1u);
        EXPECT_TRUE(f.provider.wait_for_close());
    }
}

TEST_P(ReplyLimit, AReplyOfExactlyTheLimitIsReadWhole)
{
    const Backend& backend = GetParam();
    Fixture f;
    f.provider.push_body(
        backend.stream(FakeTurn {.text = pieces(llm::max_reply_bytes, 't')}), backend.content_type);
    auto stream = f.agent(backend).stream("Hi");
    std::optional<llm::StreamItem> last;
    while (auto item = stream.next())
        last = std::move(item);
    ASSERT_TRUE(last);
    const auto* final = std::get_if<llm::FinalResponse>(&*last);
    ASSERT_NE(final, nullptr) << item_text(*last);
    EXPECT_EQ(final->text, std::string(llm::max_reply_bytes, 't'));
}

// One event that never ends holds no text yet; it is cut once it is longer than any event of a
// reply within the limit could be, with a text that names the limit of one event (or line).
TEST_P(ReplyLimit, AnEventThatNeverEndsIsCutOff)
{
    const Backend& backend = GetParam();
    Fixture f;
    std::string body = is_sse(backend) ? R"(data: {"x":")" : R"({"x":")";
    body.append(5 * llm::max_reply_bytes, 'x');
    f.provider.push(
        FakeReply {.content_type = backend.content_type, .body = std::move(body), .hold_open = true});
    auto stream = f.agent(backend).stream("Hi");
    const auto items = items_of(stream);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_THAT(items.back(),
        HasSubstr(is_sse(backend) ? "sent an event longer than the limit of 32 MiB for one event;"
                                  : "sent a line longer than the limit of 32 MiB for one line;"));
    EXPECT_THAT(items.back(), testing::Not(HasSubstr("8 MiB")));
    EXPECT_TRUE(f.provider.wait_for_close());
}

// Data a parser keeps for the reply without handing it out as text, reasoning or arguments: a
// reply that streams it without end, each wire format in its own way.
struct KeptOverLimit {
    std::string name;
    std::string backend;
    std::string body;
};

const Backend& backend_named(std::string_view name)
{
    for (const auto& backend : all_backends())
        if (backend.name == name) return backend;
    throw std::invalid_argument(std::string(name));
}

// Events, each keeping `piece_bytes` of its own, that together pass the limit.
template<class Event>
std::string events_past_limit(std::string start, const Event& event)
{
    const std::string piece(piece_bytes, 'k');
    for (size_t at = 0; at * piece_bytes <= llm::max_reply_bytes; ++at)
        start += event(at, piece);
    return start;
}

std::vector<KeptOverLimit> kept_over_limit_replies()
{
    using json::Object, json::Array;
    const std::string message_start = sse_event("message_start",
        Object {{"type", "message_start"},
            {"message", Object {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}}}});
    const auto block_start = [](size_t index, Object block) {
        return sse_event("content_block_start",
            Object {{"type", "content_block_start"}, {"index", index}, {"content_block", std::move(block)}});
    };
    const auto chat_chunk = [](Object delta) {
        return sse_data(Object {{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"},
            {"choices",
                Array {Object {{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", nullptr}}}}});
    };
    return {
        {"signature deltas", "Anthropic",
            events_past_limit(message_start + block_start(0, Object {{"type", "thinking"}, {"thinking", ""}}),
                [](size_t, const std::string& piece) {
                    return sse_event("content_block_delta",
                        Object {{"type", "content_block_delta"}, {"index", 0},
                            {"delta", Object {{"type", "signature_delta"}, {"signature", piece}}}});
                })},
        {"redacted thinking", "Anthropic",
            events_past_limit(message_start,
                [&](size_t at, const std::string& piece) {
                    return block_start(at, Object {{"type", "redacted_thinking"}, {"data", piece}});
                })},
        {"encrypted reasoning items", "OpenAIResponses",
            events_past_limit({},
                [](size_t at, const std::string& piece) {
                    return sse_event("response.output_item.done",
                        Object {{"type", "response.output_item.done"}, {"output_index", at},
                            {"item",
                                Object {{"id", fmt::format("rs_{}", at)}, {"type", "reasoning"},
                                    {"summary", Array {}}, {"encrypted_content", piece}}}});
                })},
        {"reasoning details", "OpenRouter",
            events_past_limit({},
                [&](size_t, const std::string& piece) {
                    return chat_chunk(Object {{"reasoning_details",
                        Array {Object {{"type", "reasoning.encrypted"}, {"data", piece}, {"index", 0}}}}});
                })},
        // A name may be no longer than its bound, so the names of many calls, each in two pieces.
        {"call name pieces", "OpenAIChat",
            [&] {
                const std::string half(llm::max_call_label_bytes / 2, 'k');
                std::string body;
                for (size_t at = 0;
                     at * llm::max_call_label_bytes <= llm::max_reply_bytes + llm::reply_record_room; ++at)
                    for (int piece = 0; piece < 2; ++piece)
                        body += chat_chunk(Object {{"tool_calls",
                            Array {Object {{"index", at}, {"function", Object {{"name", half}}}}}}});
                return body;
            }()},
        {"thought signatures", "Gemini",
            events_past_limit({},
                [](size_t, const std::string& piece) {
                    return sse_data(Object {{"candidates",
                        Array {Object {
                            {"content",
                                Object {{"role", "model"},
                                    {"parts", Array {Object {{"text", ""}, {"thoughtSignature", piece}}}}}},
                            {"index", 0}}}}});
                })},
    };
}

TEST(KeptReplyData, WhatAParserKeepsBesidesTextCountsTowardTheLimit)
{
    for (const auto& [name, backend_name, body] : kept_over_limit_replies()) {
        SCOPED_TRACE(name);
        const Backend& backend = backend_named(backend_name);
        Fixture f;
        f.provider.push(FakeReply {.content_type = backend.content_type, .body = body, .hold_open = true});
        auto stream = f.agent(backend).stream("Hi");
        const auto items = items_of(stream);
        ASSERT_FALSE(items.empty());
        EXPECT_THAT(items.back(), StartsWith("error:"));
        EXPECT_THAT(items.back(), HasSubstr("longer than the limit of 8 MiB"));
        EXPECT_EQ(f.provider.requests().size(), 1u);
        EXPECT_TRUE(f.provider.wait_for_close());
    }
}

INSTANTIATE_TEST_SUITE_P(EachBackEnd, ReplyLimit, testing::ValuesIn(all_backends()), backend_name);

} // namespace
} // namespace reply_limit_test
