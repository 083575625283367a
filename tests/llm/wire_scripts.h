/*
 * Builds complete response bodies for a fake provider to serve. A test fills a FakeTurn, takes a
 * Backend from all_backends and calls its stream pointer, which returns the whole body as one
 * string. The writers emit reasoning, text, calls and then the ending, in that order, and leave
 * out the parts a turn does not have. The event-stream writers share sse_data and sse_event for
 * framing, while the Ollama writer emits one JSON object per line. Nothing is kept between calls,
 * so the same turn gives the same body each time.
 */
#pragma once

// Streams in each vendor's wire format, shaped after recorded ones: the same abstract turn
// (reasoning, text pieces, calls with argument pieces, usage, a normal end or a cut at the
// output-token limit) written as chat-completions, responses, Anthropic, Gemini or Ollama events.

#include "llm/client.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

#include <string>
#include <vector>

// The pieces may split the argument JSON at any character; the chat, responses and Anthropic
// writers send them one by one. Gemini and Ollama carry arguments as an object, so their writers
// join and parse them first.
struct FakeCall {
    std::string id;
    std::string name;
    std::vector<std::string> argument_pieces;
    // Joins the pieces in order: {"q": and "hi"} give {"q":"hi"}. Without pieces the result is an
    // empty string, not an empty object.
    std::string arguments() const
    {
        std::string all;
        for (const auto& piece : argument_pieces)
            all += piece;
        return all;
    }
};

// Tests fill this with designated initializers, which C++ accepts only in declaration order, so
// reordering the fields breaks them. The defaults let a test name just the parts it needs.
struct FakeTurn {
    std::vector<std::string> reasoning {};
    std::vector<std::string> text {};
    std::vector<FakeCall> calls {};
    // The Anthropic and Ollama writers send only input and output, so total does not reach the
    // reader from those streams.
    llm::Usage usage {};
    bool cut = false; // ends at the output-token limit (inside the last call, when there is one)
    bool interleave = false; // argument pieces of the calls alternate (chat-completions only)
    // Also sent as the signature in OpenRouter's reasoning details and as encrypted_content by
    // responses_stream. Without reasoning it is not sent, except by Gemini, which derives a
    // signature for each call from it.
    std::string signature = "sig-1"; // of the reasoning (Anthropic, Gemini)
};

// The blank line in end is what closes an event. Gemini's writer passes the carriage-return form
// instead, so readers get to see both line endings.
inline std::string sse_data(const json::Value& value, std::string_view end = "\n\n")
{
    return "data: " + json::to_compact(value) + std::string(end);
}
// Adds no blank line of its own: the one from sse_data must close the event and data lines
// together.
inline std::string sse_event(std::string_view type, const json::Value& value)
{
    return "event: " + std::string(type) + "\n" + sse_data(value);
}

// With openrouter set, the stream also gets comment lines, reasoning_details beside the plain
// reasoning, and a chunk for the signature.
inline std::string chat_stream(const FakeTurn& turn, bool openrouter)
{
    using json::Object, json::Array;
    std::string out;
    // A line that starts with a colon is a comment in an event stream; a reader has to skip it and
    // not parse it as JSON.
    if (openrouter) out += ": OPENROUTER PROCESSING\n\n";
    // Until the ending, finish_reason and usage are present but null, so a reader must check for
    // null and not just for the member.
    auto chunk = [](json::Object delta, json::Value finish = nullptr) {
        return sse_data(Object {{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"},
            {"choices",
                Array {Object {
                    {"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}}},
            {"usage", nullptr}});
    };
    out += chunk(Object {{"role", "assistant"}, {"content", ""}});
    for (const auto& piece : turn.reasoning) {
        // For OpenRouter the same piece goes out twice in one delta, as reasoning and inside
        // reasoning_details. A reader that adds up both would double the text.
        Object delta {{"reasoning", piece}};
        if (openrouter)
            delta.set("reasoning_details",
                Array {Object {
                    {"type", "reasoning.text"}, {"text", piece}, {"format", "unknown"}, {"index", 0}}});
        out += chunk(std::move(delta));
    }
    // The signature comes alone, without text, under the same index 0 as the reasoning pieces it
    // belongs to.
    if (openrouter && !turn.reasoning.empty())
        out += chunk(Object {{"reasoning_details",
            Array {Object {{"type", "reasoning.text"}, {"signature", turn.signature}, {"index", 0}}}}});
    if (openrouter) out += ": OPENROUTER PROCESSING\n\n";
    for (const auto& piece : turn.text)
        out += chunk(Object {{"content", piece}});
    // All calls are opened, with id, name and empty arguments, before the first argument piece.
    // Later pieces carry only the index, which is all that ties them to their call.
    for (size_t i = 0; i < turn.calls.size(); ++i)
        out += chunk(Object {{"tool_calls",
            Array {Object {{"index", i}, {"id", turn.calls[i].id}, {"type", "function"},
                {"function", Object {{"name", turn.calls[i].name}, {"arguments", ""}}}}}}});
    auto piece_chunk = [&](size_t call, const std::string& piece) {
        return chunk(Object {
            {"tool_calls", Array {Object {{"index", call}, {"function", Object {{"arguments", piece}}}}}}});
    };
    if (turn.interleave) {
        // Each round sends the next piece of every call that still has one. Pieces a1, a2, a3 and
        // b1 go out as a1, b1, a2, a3; the fourth round finds nothing and ends the loop, as the
        // first does when there are no calls.
        for (size_t round = 0;; ++round) {
            bool any = false;
            for (size_t i = 0; i < turn.calls.size(); ++i)
                if (round < turn.calls[i].argument_pieces.size()) {
                    out += piece_chunk(i, turn.calls[i].argument_pieces[round]);
                    any = true;
                }
            if (!any) break;
        }
    } else {
        for (size_t i = 0; i < turn.calls.size(); ++i)
            for (const auto& piece : turn.calls[i].argument_pieces)
                out += piece_chunk(i, piece);
    }
    // A cut takes precedence, so a cut turn with calls ends in "length" and not "tool_calls".
    const char* finish = turn.cut ? "length" : turn.calls.empty() ? "stop" : "tool_calls";
    out += chunk(Object {}, finish);
    // Usage follows the finish reason in a chunk whose choices are empty. A reader that stops at
    // finish_reason loses the counts, and one that takes the first choice unchecked has none to
    // take.
    out += sse_data(Object {{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}, {"choices", Array {}},
        {"usage",
            Object {{"prompt_tokens", turn.usage.input}, {"completion_tokens", turn.usage.output},
                {"total_tokens", turn.usage.total}}}});
    out += "data: [DONE]\n\n";
    return out;
}

inline std::string responses_stream(const FakeTurn& turn)
{
    using json::Object, json::Array;
    std::string out;
    uint64_t sequence = 0;
    // Puts type first, then the given members, then a sequence number that starts at 0 and grows
    // by one per event. The type thus appears both in the event line and in the JSON.
    auto event = [&](std::string_view type, Object data) {
        Object full {{"type", std::string(type)}};
        for (auto& member : data)
            full.set(member.key, member.value);
        full.set("sequence_number", sequence++);
        out += sse_event(type, full);
    };
    event("response.created", Object {{"response", Object {{"id", "resp_1"}, {"status", "in_progress"}}}});
    // Position of the current output item, raised once per item: reasoning, text and two calls get
    // 0, 1, 2 and 3. Without reasoning the text gets 0.
    uint64_t index = 0;
    if (!turn.reasoning.empty()) {
        event("response.output_item.added",
            Object {{"output_index", index},
                {"item", Object {{"id", "rs_1"}, {"type", "reasoning"}, {"summary", Array {}}}}});
        // The closing event repeats the whole text already sent in deltas, so a reader must not
        // append it to what it has collected.
        std::string all;
        for (const auto& piece : turn.reasoning) {
            all += piece;
            event("response.reasoning_summary_text.delta",
                Object {
                    {"item_id", "rs_1"}, {"output_index", index}, {"summary_index", 0}, {"delta", piece}});
        }
        event("response.output_item.done",
            Object {{"output_index", index},
                {"item",
                    Object {{"id", "rs_1"}, {"type", "reasoning"},
                        {"summary", Array {Object {{"type", "summary_text"}, {"text", all}}}},
                        {"encrypted_content", turn.signature}}}});
        ++index;
    }
    if (!turn.text.empty()) {
        event("response.output_item.added",
            Object {{"output_index", index},
                {"item",
                    Object {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"},
                        {"content", Array {}}}}});
        std::string all;
        for (const auto& piece : turn.text) {
            all += piece;
            event("response.output_text.delta",
                Object {
                    {"item_id", "msg_1"}, {"output_index", index}, {"content_index", 0}, {"delta", piece}});
        }
        // A cut turn without calls was cut inside this message, so the message gets no closing
        // event. When calls follow, the text was complete and is closed.
        if (!turn.cut || !turn.calls.empty())
            event("response.output_item.done",
                Object {{"output_index", index},
                    {"item",
                        Object {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"},
                            {"content", Array {Object {{"type", "output_text"}, {"text", all}}}}}}});
        ++index;
    }
    for (size_t i = 0; i < turn.calls.size(); ++i, ++index) {
        const auto& call = turn.calls[i];
        // The argument events refer to the call by this id and the output index; the script's own
        // call id appears only in the item events. A reader has to map one to the other.
        const std::string item_id = "fc_" + std::to_string(i + 1);
        event("response.output_item.added",
            Object {{"output_index", index},
                {"item",
                    Object {{"id", item_id}, {"type", "function_call"}, {"call_id", call.id},
                        {"name", call.name}, {"arguments", ""}, {"status", "in_progress"}}}});
        for (const auto& piece : call.argument_pieces)
            event("response.function_call_arguments.delta",
                Object {{"item_id", item_id}, {"output_index", index}, {"delta", piece}});
        // Leaves the last call of a cut turn open. With two calls the first gets both closing
        // events, and the second ends after its argument pieces.
        if (turn.cut && i + 1 == turn.calls.size()) break;
        event("response.function_call_arguments.done",
            Object {{"item_id", item_id}, {"output_index", index}, {"name", call.name},
                {"arguments", call.arguments()}});
        event("response.output_item.done",
            Object {{"output_index", index},
                {"item",
                    Object {{"id", item_id}, {"type", "function_call"}, {"call_id", call.id},
                        {"name", call.name}, {"arguments", call.arguments()}, {"status", "completed"}}}});
    }
    Object usage {{"input_tokens", turn.usage.input}, {"output_tokens", turn.usage.output},
        {"total_tokens", turn.usage.total}};
    // Either ending carries the usage inside response, and no [DONE] line follows.
    if (turn.cut)
        event("response.incomplete",
            Object {{"response",
                Object {{"id", "resp_1"}, {"status", "incomplete"},
                    {"incomplete_details", Object {{"reason", "max_output_tokens"}}}, {"usage", usage}}}});
    else
        event("response.completed",
            Object {{"response", Object {{"id", "resp_1"}, {"status", "completed"}, {"usage", usage}}}});
    return out;
}

inline std::string anthropic_stream(const FakeTurn& turn)
{
    using json::Object, json::Array;
    std::string out;
    // The input count is sent only here. The output count of 1 is superseded by the one in
    // message_delta, so for an output of 3 a reader has to report 3, not 4.
    out += sse_event("message_start",
        Object {{"type", "message_start"},
            {"message",
                Object {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"content", Array {}},
                    {"usage", Object {{"input_tokens", turn.usage.input}, {"output_tokens", 1}}}}}});
    // Written by hand to keep the space after the colon, which to_compact is not asked to produce.
    out += "event: ping\ndata: {\"type\": \"ping\"}\n\n";
    uint64_t index = 0;
    auto delta = [&](Object body) {
        out += sse_event("content_block_delta",
            Object {{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(body)}});
    };
    // Closes the current block and moves index on, so it must run once per block and after its
    // last delta; a delta sent later would carry the next block's index.
    auto stop = [&] {
        out += sse_event("content_block_stop", Object {{"type", "content_block_stop"}, {"index", index++}});
    };
    if (!turn.reasoning.empty()) {
        out += sse_event("content_block_start",
            Object {{"type", "content_block_start"}, {"index", index},
                {"content_block", Object {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}}});
        for (const auto& piece : turn.reasoning)
            delta(Object {{"type", "thinking_delta"}, {"thinking", piece}});
        // The block opens with an empty signature; the real one arrives as the last delta, after
        // all the thinking text.
        delta(Object {{"type", "signature_delta"}, {"signature", turn.signature}});
        stop();
    }
    if (!turn.text.empty()) {
        out += sse_event("content_block_start",
            Object {{"type", "content_block_start"}, {"index", index},
                {"content_block", Object {{"type", "text"}, {"text", ""}}}});
        for (const auto& piece : turn.text)
            delta(Object {{"type", "text_delta"}, {"text", piece}});
        stop();
    }
    for (size_t i = 0; i < turn.calls.size(); ++i) {
        const auto& call = turn.calls[i];
        out += sse_event("content_block_start",
            Object {{"type", "content_block_start"}, {"index", index},
                {"content_block",
                    Object {
                        {"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", Object {}}}}});
        // An empty piece comes before the real ones, so a reader must not take the first fragment
        // for the start of the JSON.
        delta(Object {{"type", "input_json_delta"}, {"partial_json", ""}});
        for (const auto& piece : call.argument_pieces)
            delta(Object {{"type", "input_json_delta"}, {"partial_json", piece}});
        // The last call of a cut turn gets no content_block_stop, yet message_delta and
        // message_stop still follow. Its arguments may be incomplete JSON.
        if (turn.cut && i + 1 == turn.calls.size()) break;
        stop();
    }
    const char* reason = turn.cut ? "max_tokens" : turn.calls.empty() ? "end_turn" : "tool_use";
    out += sse_event("message_delta",
        Object {{"type", "message_delta"},
            {"delta", Object {{"stop_reason", reason}, {"stop_sequence", nullptr}}},
            {"usage", Object {{"output_tokens", turn.usage.output}}}});
    out += "event: message_stop\ndata: {\"type\":\"message_stop\" }\n\n";
    return out;
}

inline std::string gemini_stream(const FakeTurn& turn)
{
    using json::Object, json::Array;
    std::string out;
    // Every chunk carries usage, but the output count comes only with the last. For usage 4, 3, 7
    // the earlier chunks report a total of 4 and the last one 7, so later counts must replace
    // earlier ones.
    auto chunk = [&](Array parts, std::string finish = {}, bool final_usage = false) {
        Object candidate {{"content", Object {{"role", "model"}, {"parts", std::move(parts)}}}};
        if (!finish.empty()) candidate.set("finishReason", finish);
        candidate.set("index", 0);
        Object usage {{"promptTokenCount", turn.usage.input}};
        if (final_usage) {
            usage.set("candidatesTokenCount", turn.usage.output);
            usage.set("totalTokenCount", turn.usage.total);
        } else {
            usage.set("totalTokenCount", turn.usage.input);
        }
        out += sse_data(Object {{"candidates", Array {std::move(candidate)}},
                            {"usageMetadata", std::move(usage)}, {"modelVersion", "gemini-test"}},
            "\r\n\r\n");
    };
    for (size_t i = 0; i < turn.reasoning.size(); ++i) {
        Object part {{"text", turn.reasoning[i]}, {"thought", true}};
        // Only the last reasoning part bears the signature.
        if (i + 1 == turn.reasoning.size()) part.set("thoughtSignature", turn.signature);
        chunk(Array {std::move(part)});
    }
    for (const auto& piece : turn.text)
        chunk(Array {Object {{"text", piece}}});
    if (!turn.calls.empty()) {
        Array parts;
        for (const auto& call : turn.calls) {
            // Arguments that do not parse, such as those of a call cut midway, go out as an empty
            // object.
            auto args = json::parse(call.arguments());
            // All calls share one chunk, each with a signature of its own kind: "call-sig-1" by
            // default, against "sig-1" on the reasoning.
            parts.push_back(
                Object {{"functionCall",
                            Object {{"name", call.name}, {"args", args ? *args : json::Value(Object {})},
                                {"id", call.id}}},
                    {"thoughtSignature", "call-" + turn.signature}});
        }
        chunk(std::move(parts));
    }
    // The reason is STOP even when the turn has calls, so a reader must recognise them by their
    // parts. The empty text part adds nothing to the answer.
    chunk(Array {Object {{"text", ""}}}, turn.cut ? "MAX_TOKENS" : "STOP", true);
    return out;
}

inline std::string ollama_stream(const FakeTurn& turn)
{
    using json::Object, json::Array;
    std::string out;
    // One object per line, with no event framing. Only the line with done set carries the reason
    // and the counts.
    auto line = [&](Object message, bool done = false) {
        Object body {{"model", "m-1"}, {"created_at", "2026-01-01T00:00:00Z"},
            {"message", std::move(message)}, {"done", done}};
        if (done) {
            body.set("done_reason", turn.cut ? "length" : "stop");
            body.set("prompt_eval_count", turn.usage.input);
            body.set("eval_count", turn.usage.output);
        }
        out += json::to_compact(body) + "\n";
    };
    for (const auto& piece : turn.reasoning)
        line(Object {{"role", "assistant"}, {"content", ""}, {"thinking", piece}});
    for (const auto& piece : turn.text)
        line(Object {{"role", "assistant"}, {"content", piece}});
    // Calls are not streamed in pieces: they arrive in one message with their arguments as
    // objects, or as an empty object where the joined text does not parse.
    if (!turn.calls.empty()) {
        Array calls;
        for (size_t i = 0; i < turn.calls.size(); ++i) {
            auto args = json::parse(turn.calls[i].arguments());
            calls.push_back(Object {{"id", turn.calls[i].id},
                {"function",
                    Object {{"index", i}, {"name", turn.calls[i].name},
                        {"arguments", args ? *args : json::Value(Object {})}}}});
        }
        line(Object {{"role", "assistant"}, {"content", ""}, {"tool_calls", std::move(calls)}});
    }
    // The done reason depends on cut alone, so a turn with calls also ends in "stop".
    line(Object {{"role", "assistant"}, {"content", ""}}, true);
    return out;
}

// One back end as the tests see it: how to build it, how it streams, where it is asked.
struct Backend {
    std::string name;
    llm::Provider provider;
    // Gemini's path contains the model name, so it only fits requests for model m-1.
    std::string path;
    std::string content_type;
    // A plain function pointer, which is why chat_stream, with its extra flag, needs the two
    // wrappers below.
    std::string (*stream)(const FakeTurn&);
};

inline std::string openrouter_stream(const FakeTurn& turn)
{
    return chat_stream(turn, true);
}
inline std::string compatible_stream(const FakeTurn& turn)
{
    return chat_stream(turn, false);
}

// Built on first use and kept until the program ends, so tests may hold references to its entries.
inline const std::vector<Backend>& all_backends()
{
    // The order matters: the probe tests take Anthropic by index 3 and Ollama by index 5. An entry
    // inserted before them would silently point those tests at another back end.
    static const std::vector<Backend> backends = {
        {"OpenRouter", llm::Provider::OpenRouter, "/chat/completions", "text/event-stream",
            openrouter_stream},
        {"OpenAIChat", llm::Provider::OpenAIChat, "/chat/completions", "text/event-stream",
            compatible_stream},
        {"OpenAIResponses", llm::Provider::OpenAIResponses, "/responses", "text/event-stream",
            responses_stream},
        {"Anthropic", llm::Provider::Anthropic, "/v1/messages", "text/event-stream", anthropic_stream},
        {"Gemini", llm::Provider::Gemini, "/v1beta/models/m-1:streamGenerateContent", "text/event-stream",
            gemini_stream},
        {"Ollama", llm::Provider::Ollama, "/api/chat", "application/x-ndjson", ollama_stream},
    };
    return backends;
}
