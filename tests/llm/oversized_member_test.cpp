// A provider that sends a member far longer than what it holds (an error message, a reason, a
// signature, a model name, a text spelled in escapes) is answered within a bound: the member is
// measured before any of it is copied, and kept cut with a note or refused with a text that
// names its limit.

#include "fake_provider.h"
#include "item_text.h"
#include "llm/agent.h"
#include "llm/http_model.h"
#include "wire_scripts.h"

#include <gtest/gtest.h>

namespace oversized_member_test {
namespace {

using json::Object, json::Array;

// The three UTF-8 bytes of the single character U+2026, written as escapes so the expected text
// does not depend on how the source file is encoded.
constexpr std::string_view ellipsis = "\xE2\x80\xA6";

// `text` cut at `limit` bytes, as an error keeps it.
std::string cut(const std::string& text, size_t limit, std::string_view bound)
{
    // Counts bytes, not characters, which is harmless here because the texts passed in are plain
    // ASCII. The note is added whatever the length, so callers pass only texts longer than
    // `limit`, and the note comes on top of the bytes kept.
    return text.substr(0, limit) + std::string(ellipsis) + " (cut: longer than the limit of "
        + std::string(bound) + ")";
}

// One server-sent event holding a single candidate. Without `finish` the chunk carries no finish
// reason at all, so it reads as the middle of a reply.
std::string gemini_chunk(Array parts, std::optional<std::string> finish = std::nullopt)
{
    Object candidate {{"content", Object {{"role", "model"}, {"parts", std::move(parts)}}}, {"index", 0}};
    if (finish) candidate.set("finishReason", *finish);
    return sse_data(Object {{"candidates", Array {std::move(candidate)}}});
}

// The newline ends the record: a line of this format is complete only once its newline has
// arrived.
std::string ollama_line(const json::Value& value)
{
    return json::to_compact(value) + "\n";
}

// One row of a table: the body a provider sends and what must come of it. The finish reason test
// uses the same type but leaves `error` empty, since its replies succeed.
struct Case {
    std::string name;
    llm::Provider provider;
    std::string body;
    // Held without the "error:" that item_text puts before it; the tests add that when they
    // compare.
    std::string error; // the turn's error, whole
};

// Whether the provider holds the reply open after the body: a refusal must end the turn at once.
enum class Hold { Open, Closed };

// The last item of a turn against a provider that sends `body`.
std::string last_item(llm::Provider provider, std::string body, Hold hold = Hold::Open)
{
    // Runs a body through the whole path of client, agent and stream rather than the parser alone.
    // The reply is queued before the stream starts, so it is there when the request comes.
    FakeProvider fake;
    // The content type and the keep-alive follow the framing: a bare newline between JSON lines, a
    // comment line between server-sent events. Neither carries an item, so what keeps an open
    // reply alive cannot change the result.
    fake.push(FakeReply {
        .content_type = provider == llm::Provider::Ollama ? "application/x-ndjson" : "text/event-stream",
        .body = std::move(body),
        .hold_open = hold == Hold::Open,
        .keep_alive = provider == llm::Provider::Ollama ? "\n" : ": keep-alive\n\n"});
    auto model
        = llm::ClientBuilder(provider).api_key(crypto::SecretString("sk-test")).base_url(fake.url()).build();
    EXPECT_TRUE(model) << model.error();
    // An ASSERT cannot be used in a function that returns a value, so a failed build is reported
    // by the EXPECT above and then leaves with an empty string, which matches no expected item.
    if (!model) return {};
    auto stream = llm::AgentBuilder(*model, "m-1").default_max_turns(1).build().stream("Hi");
    std::string last;
    // Reads the stream to its end and keeps overwriting `last`, so pieces that arrived before the
    // error or the final response do not matter to the caller.
    while (auto item = stream.next())
        last = item_text(*item);
    return last;
}

std::vector<Case> error_cases()
{
    // Both are 1 MiB but of different letters, so a message and a reason cannot be taken for each
    // other in a failure.
    const std::string message(1024 * 1024, 'e');
    const std::string reason(1024 * 1024, 'r');
    // The limit comes from the library's constant while its wording is spelled by hand, so
    // changing the constant means changing the wording here and for the reason below.
    const std::string kept = cut(message, llm::max_error_message_bytes, "64 KiB");
    const std::string kept_reason = cut(reason, llm::max_reason_bytes, "256 bytes");
    const std::string anthropic_start = sse_event(
        "message_start", Object {{"type", "message_start"}, {"message", Object {{"id", "msg_1"}}}});
    // Each body puts the long text where that provider's format carries it, and each expected
    // error is the provider's own opening words followed by the cut text. The Gemini block reason
    // also has its closing bracket after the note, so the cut applies to the member and not to the
    // finished sentence.
    return {
        {"an Anthropic error event", llm::Provider::Anthropic,
            anthropic_start
                + sse_event("error",
                    Object {{"type", "error"},
                        {"error", Object {{"type", "overloaded_error"}, {"message", message}}}}),
            "Anthropic reported an error: " + kept},
        {"a responses error event", llm::Provider::OpenAIResponses,
            sse_event("error", Object {{"type", "error"}, {"code", "server_error"}, {"message", message}}),
            "OpenAI reported an error: " + kept},
        {"a failed response", llm::Provider::OpenAIResponses,
            sse_event("response.failed",
                Object {{"type", "response.failed"},
                    {"response",
                        Object {
                            {"status", "failed"}, {"error", Object {{"code", "x"}, {"message", message}}}}}}),
            "OpenAI reported that the response failed: " + kept},
        {"an incomplete response's reason", llm::Provider::OpenAIResponses,
            sse_event("response.incomplete",
                Object {{"type", "response.incomplete"},
                    {"response",
                        Object {
                            {"status", "incomplete"}, {"incomplete_details", Object {{"reason", reason}}}}}}),
            "OpenAI ended the response early: " + kept_reason},
        {"an OpenAI-compatible error", llm::Provider::OpenAIChat,
            sse_data(Object {{"error", Object {{"message", message}, {"code", 500}}}}),
            "The OpenAI-compatible endpoint reported an error: " + kept},
        {"an OpenRouter error", llm::Provider::OpenRouter,
            sse_data(Object {{"error", Object {{"message", message}, {"code", 502}}}}),
            "OpenRouter reported an error: " + kept},
        {"a Gemini error", llm::Provider::Gemini,
            sse_data(
                Object {{"error", Object {{"code", 500}, {"message", message}, {"status", "INTERNAL"}}}}),
            "Gemini reported an error: " + kept},
        {"a Gemini block reason", llm::Provider::Gemini,
            sse_data(Object {{"promptFeedback", Object {{"blockReason", reason}}}}),
            "Gemini blocked the prompt (" + kept_reason + ")"},
        {"an Ollama error", llm::Provider::Ollama, ollama_line(Object {{"error", message}}),
            "Ollama reported an error: " + kept},
    };
}

TEST(OversizedMembers, AnErrorMessageOrReasonPastItsLimitIsKeptCutWithANote)
{
    for (const auto& c : error_cases()) {
        SCOPED_TRACE(c.name);
        // Uses the default Hold::Open, so the error has to come from the event itself and not from
        // the end of the body.
        EXPECT_EQ(last_item(c.provider, c.body), "error:" + c.error);
    }
}

std::vector<Case> refused_cases()
{
    // One byte past the limit, the smallest size that must be refused.
    // MembersAtTheirLimitsAreTaken uses exactly the limit, and the two together pin the boundary.
    const std::string signature(llm::max_signature_bytes + 1, 's');
    const std::string model(llm::max_model_name_bytes + 1, 'm');
    // Unlike an error message, a refused signature is not quoted even in part: the text names only
    // the provider, the member and the limit.
    const std::string gemini_signature = "Gemini sent a thought signature longer than the limit of 1 MiB; "
                                         "the rest of the reply was not read.";
    const std::string anthropic_signature
        = "Anthropic sent a thinking signature longer than the limit of 1 MiB; "
          "the rest of the reply was not read.";
    const std::string anthropic_start = sse_event(
        "message_start", Object {{"type", "message_start"}, {"message", Object {{"id", "msg_1"}}}});
    // A signature can arrive in the event that opens the block or in a later delta. This one takes
    // it as a parameter, so one case can overfill it here while another opens with an empty one
    // and leaves the excess to the delta.
    const auto thinking_start = [&](const std::string& start_signature) {
        return anthropic_start
            + sse_event("content_block_start",
                Object {{"type", "content_block_start"}, {"index", 0},
                    {"content_block",
                        Object {{"type", "thinking"}, {"thinking", ""}, {"signature", start_signature}}}});
    };
    const auto signature_delta = [](const std::string& piece) {
        return sse_event("content_block_delta",
            Object {{"type", "content_block_delta"}, {"index", 0},
                {"delta", Object {{"type", "signature_delta"}, {"signature", piece}}}});
    };
    // The three Gemini cases put the same signature on a text, a thought and a call part, so the
    // limit is shown to hold whichever kind of part carries it.
    return {
        {"a signature on a Gemini text part", llm::Provider::Gemini,
            gemini_chunk(Array {Object {{"text", "hi"}, {"thoughtSignature", signature}}}), gemini_signature},
        {"a signature on a Gemini thought part", llm::Provider::Gemini,
            gemini_chunk(Array {Object {{"text", "hm"}, {"thought", true}, {"thoughtSignature", signature}}}),
            gemini_signature},
        {"a signature on a Gemini call part", llm::Provider::Gemini,
            gemini_chunk(Array {Object {{"functionCall", Object {{"name", "lookup"}, {"args", Object {}}}},
                             {"thoughtSignature", signature}}},
                "STOP"),
            gemini_signature},
        {"a signature at the start of an Anthropic thinking block", llm::Provider::Anthropic,
            thinking_start(signature), anthropic_signature},
        {"an Anthropic signature piece", llm::Provider::Anthropic,
            thinking_start("") + signature_delta(signature), anthropic_signature},
        {"an Ollama model name", llm::Provider::Ollama,
            ollama_line(Object {{"model", model},
                {"message", Object {{"role", "assistant"}, {"content", "hi"}}}, {"done", false}}),
            "Ollama sent a model name longer than the limit of 4 KiB; the rest of the reply was not read."},
    };
}

TEST(OversizedMembers, ASignatureOrModelNamePastItsLimitEndsTheTurnWithTheLimitsText)
{
    for (const auto& c : refused_cases()) {
        SCOPED_TRACE(c.name);
        // The Gemini and Ollama bodies carry readable text beside the long member, yet the turn
        // must still end in the error and not in a final response.
        EXPECT_EQ(last_item(c.provider, c.body), "error:" + c.error);
    }
}

// Members within their limits are taken as before: the turn ends with its text.
TEST(OversizedMembers, MembersAtTheirLimitsAreTaken)
{
    // Exactly at the limits, which are therefore inclusive.
    const std::string signature(llm::max_signature_bytes, 's');
    const std::string model(llm::max_model_name_bytes, 'm');
    // The reply is complete, so the provider closes it. No usage is sent, which is why the three
    // counts are zero.
    EXPECT_EQ(last_item(llm::Provider::Gemini,
                  gemini_chunk(Array {Object {{"text", "hi"}, {"thoughtSignature", signature}}}, "STOP"),
                  Hold::Closed),
        "final:hi:0/0/0");
    // The name is repeated on both lines, as the format does, so it must be accepted each time.
    // The first line brings the text and the second, with `done` true, ends the reply.
    EXPECT_EQ(last_item(llm::Provider::Ollama,
                  ollama_line(Object {{"model", model},
                      {"message", Object {{"role", "assistant"}, {"content", "hi"}}}, {"done", false}})
                      + ollama_line(Object {{"model", model},
                          {"message", Object {{"role", "assistant"}, {"content", ""}}}, {"done", true}}),
                  Hold::Closed),
        "final:hi:0/0/0");
}

// A reason of a megabyte is no reason the parsers know: the reply ends as one without a reason
// they know does.
TEST(OversizedMembers, AFinishReasonOfAMegabyteEndsTheReplyAsAnUnknownReasonDoes)
{
    const std::string reason(1024 * 1024, 'r');
    const std::string anthropic_start = sse_event(
        "message_start", Object {{"type", "message_start"}, {"message", Object {{"id", "msg_1"}}}});
    // Each reply carries the text "hi" and then the long reason in the provider's own place for
    // it. `error` stays empty because no error is expected.
    const std::vector<Case> cases = {
        {"Gemini", llm::Provider::Gemini, gemini_chunk(Array {Object {{"text", "hi"}}}, reason), {}},
        {"OpenAI-compatible", llm::Provider::OpenAIChat,
            sse_data(
                Object {{"choices", Array {Object {{"index", 0}, {"delta", Object {{"content", "hi"}}}}}}})
                + sse_data(Object {{"choices",
                    Array {Object {{"index", 0}, {"delta", Object {}}, {"finish_reason", reason}}}}})
                + "data: [DONE]\n\n",
            {}},
        {"Anthropic", llm::Provider::Anthropic,
            anthropic_start
                + sse_event("content_block_start",
                    Object {{"type", "content_block_start"}, {"index", 0},
                        {"content_block", Object {{"type", "text"}, {"text", "hi"}}}})
                + sse_event("message_delta",
                    Object {{"type", "message_delta"}, {"delta", Object {{"stop_reason", reason}}}})
                + sse_event("message_stop", Object {{"type", "message_stop"}}),
            {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The parser is driven directly first, because the stop reason and the bytes it keeps
        // cannot be seen through the agent's items.
        auto parser = llm::make_wire_parser(c.provider);
        llm::ItemQueue items;
        ASSERT_TRUE(parser->feed(c.body, items));
        auto outcome = parser->finish(items);
        // The error is shortened for the failure output, which could otherwise run to a megabyte.
        ASSERT_TRUE(outcome) << outcome.error().substr(0, 300);
        EXPECT_EQ(outcome->stop, llm::StopReason::Done);
        // The reason alone is 1,048,576 bytes, so staying within 4096 shows that it was not
        // stored.
        EXPECT_LE(parser->kept_bytes(), 4096u);
        // The same body again through the agent, where the reader gets an ordinary final response.
        EXPECT_EQ(last_item(c.provider, c.body, Hold::Closed), "final:hi:0/0/0");
    }
}

// A text spelled in escapes is bounded by the bytes that spell it too: one spelled in more than
// twice what the reply may keep is refused before it is decoded; a shorter one reads as it did.
TEST(OversizedMembers, ATextSpelledInEscapesPastTwiceTheReplysLimitIsRefusedBeforeItIsDecoded)
{
    // Each escape takes six bytes on the wire and decodes to one character of two UTF-8 bytes, so
    // the spelled text is three times as long as the decoded one.
    const auto escaped = [](size_t characters) {
        std::string spelled;
        spelled.reserve(characters * 6);
        for (size_t i = 0; i < characters; ++i)
            spelled += "\\u00e9";
        return spelled;
    };
    // The JSON is written by hand because a JSON writer would escape the backslashes again, and
    // the text would then decode to the letters of the escapes instead of the characters they
    // name.
    const auto chat_event = [](const std::string& spelled) {
        return R"(data: {"choices":[{"index":0,"delta":{"content":")" + spelled
            + R"("},"finish_reason":null}]})" + std::string("\n\n");
    };
    const auto ollama = [](const std::string& spelled) {
        return R"({"model":"m","message":{"role":"assistant","content":")" + spelled + R"("},"done":false})"
            + std::string("\n");
    };
    constexpr size_t room = llm::max_reply_bytes + llm::reply_record_room;
    // The division rounds down and the one added takes the spelling past the bound. With a room of
    // 100, 200 / 6 + 1 is 34 escapes, or 204 bytes against a bound of 200, while the decoded text
    // is only 68. The decoded text would fit the room, so only the check on the spelled length can
    // refuse it.
    const std::string over = escaped(2 * room / 6 + 1); // 5.4 MiB of text, 16 MiB of escapes
    const std::string within = escaped(1024 * 1024); // 2 MiB of text, 6 MiB of escapes
    for (const bool lines : {false, true}) {
        SCOPED_TRACE(lines ? "JSON lines" : "server-sent events");
        // The unary plus turns each lambda into a plain function pointer, which gives both
        // branches one type. It works only while neither lambda captures anything.
        const auto wrap = lines ? +ollama : +chat_event;
        {
            auto parser = llm::make_wire_parser(lines ? llm::Provider::Ollama : llm::Provider::OpenAIChat);
            llm::ItemQueue items;
            auto fed = parser->feed(wrap(over), items);
            ASSERT_FALSE(fed);
            EXPECT_EQ(fed.error(),
                llm::string_limit_error(
                    lines ? "Ollama" : "The OpenAI-compatible endpoint", lines ? "line" : "event"));
            // The refusal covers the whole text: no first part of it reaches the queue.
            EXPECT_TRUE(items.empty());
        }
        // A fresh parser and queue, so nothing from the refused reply bears on the accepted one.
        auto parser = llm::make_wire_parser(lines ? llm::Provider::Ollama : llm::Provider::OpenAIChat);
        llm::ItemQueue items;
        ASSERT_TRUE(parser->feed(wrap(within), items));
        // Stops the test if the queue is empty, since front() is read next.
        ASSERT_EQ(items.size(), 1u);
        const auto* text = std::get_if<llm::TextDelta>(&items.front());
        ASSERT_NE(text, nullptr);
        // 1,048,576 characters of two bytes each: the size after decoding, not the 6 MiB that
        // spelled it.
        EXPECT_EQ(text->text.size(), 2u * 1024 * 1024);
    }
}

} // namespace
} // namespace oversized_member_test
