// Gemini's generateContent wire format: each event a whole response snapshot of new parts.

#include "llm/event_stream_parser.h"
#include "llm/gemini_schema.h"
#include "llm/http_model.h"
#include "platform/json/writer.h"

#include <fmt/format.h>

namespace llm {

namespace {

constexpr std::string_view vendor = "Gemini";

// The stream has no end event: the chunk that carries a finish reason ends the reply, though a
// usage-only chunk may still follow it.
class GeminiParser : public EventStreamParser {
public:
    GeminiParser()
        : EventStreamParser(std::string(vendor), {})
    {
    }

protected:
    // Called from `finish`, once a finish reason has marked the reply ended. It moves the parts
    // out, so it can give the reply only once. The two finish reasons tested first fail the turn
    // even when parts were collected.
    Result<TurnOutcome> outcome() override
    {
        if (m_finish == "MALFORMED_FUNCTION_CALL" || m_finish == "UNEXPECTED_TOOL_CALL")
            return fail(fmt::format("{} could not form a valid tool call ({})", vendor, m_finish));
        TurnOutcome outcome;
        bool calls = false;
        for (auto& part : m_parts) {
            if (std::holds_alternative<ToolCall>(part)) calls = true;
            outcome.parts.push_back(std::move(part));
        }
        // A total of 0 is taken as not reported: an input of 10 and an output of 5 then give 15.
        if (m_usage.total == 0) m_usage.total = saturating_add(m_usage.input, m_usage.output);
        outcome.usage = m_usage;
        // The length limit wins over calls: a reply cut at MAX_TOKENS that holds a tool call still
        // stops with `Length`.
        outcome.stop = m_finish == "MAX_TOKENS" ? StopReason::Length
            : calls                             ? StopReason::ToolCalls
                                                : StopReason::Done;
        return outcome;
    }

    Result<void> take(std::string_view, EventValue chunk, ItemQueue& items) override
    {
        if (const auto error = chunk.find("error"); error && !error.is_null())
            return reported_error(error.is_string() ? error.as_string() : string_at(error, "message"));
        // Taken before the candidates are looked at, so a chunk with usage alone still updates the
        // counts.
        if (const auto usage = chunk.find("usageMetadata"); usage.is_object())
            take_usage(unsigned_at(usage, "promptTokenCount"), unsigned_at(usage, "candidatesTokenCount"),
                unsigned_at(usage, "thoughtsTokenCount"), unsigned_at(usage, "totalTokenCount"));
        const auto candidates = chunk.find("candidates").elements();
        if (candidates.empty()) {
            if (auto reason = string_at(chunk.find("promptFeedback"), "blockReason"); !reason.empty())
                return fail(fmt::format(
                    "{} blocked the prompt ({})", vendor, bounded_text(reason, max_reason_bytes)));
            return {};
        }
        const auto candidate = *candidates.begin();
        // Only the first candidate is read. The reply is marked ended before the parts are read,
        // yet the parts of this same chunk are still taken below.
        if (auto reason = string_at(candidate, "finishReason"); !reason.empty()) {
            m_finish = bounded_text(reason, max_reason_bytes);
            mark_ended();
        }
        for (const auto part : candidate.find("content").find("parts").elements())
            TRY(take_part(part, items));
        return {};
    }

    // The chunks of text, read without the document when they have the usual form: one part of
    // plain text or thought in the first candidate, no finish reason, no error.
    bool take_quick(std::string_view, std::string_view data, ItemQueue& items) override
    {
        ChunkFields fields;
        if (!read_quick(m_layouts, data, fields, read_chunk)) return false;
        const auto& counts = fields.numbers;
        // Without this test, a chunk that has no usage would reset the counts to zero.
        if (fields.usage) take_usage(counts[0], counts[1], counts[2], counts[3]);
        take_text(fields.strings[0], fields.thought, {}, items);
        return true;
    }

private:
    // What the quick reading takes from a chunk.
    struct ChunkFields {
        std::array<std::string_view, 1> strings {}; // the text
        std::array<uint64_t, 4> numbers {}; // token counts: prompt, candidates, thoughts, total
        bool thought = false;
        bool usage = false;
    };

    // Walks the chunk once; a member callback that returns false gives the chunk up to `take`. The
    // bits of `seen` are 1 for candidates, 2 usage, 8 content, 16 parts, 32 text, 64 thought, and
    // 256 to 2048 for the four counts. The fields may be half filled on false, and `take_quick`
    // then drops them.
    static bool read_chunk(json::Scanner& scanner, ChunkFields& fields)
    {
        using json::Scanner;
        unsigned seen = 0; // a repeated member is the document's to settle
        // Sets the bit and tells whether it was clear before: with `seen` at 1, `once(2)` gives
        // true and leaves 3, and a second `once(2)` gives false.
        const auto once = [&seen](unsigned bit) { return !(std::exchange(seen, seen | bit) & bit); };
        const auto read_part = [&] {
            return scanner.object([&](std::string_view key) {
                if (Scanner::is(key, "text")) return once(32) && scanner.string(fields.strings[0]);
                // Only a literal true counts; anything else there is the document's to judge.
                if (Scanner::is(key, "thought")) return once(64) && scanner.boolean(fields.thought);
                return false; // a signature or a call
            });
        };
        const auto read_candidate = [&] {
            return scanner.object([&](std::string_view key) {
                // A chunk with a finish reason must go to `take`, which marks the reply ended; the
                // quick reading does not.
                if (Scanner::is(key, "finishReason")) return false;
                if (!Scanner::is(key, "content")) return scanner.skip();
                return once(8) && scanner.object([&](std::string_view inner) {
                    if (!Scanner::is(inner, "parts")) return scanner.skip();
                    bool one = false;
                    // Exactly one part is accepted: a second element returns false, and an empty
                    // array leaves `one` false.
                    return once(16) && scanner.array([&] { return !std::exchange(one, true) && read_part(); })
                        && one;
                });
            });
        };
        const auto read_usage = [&] {
            return scanner.object([&](std::string_view key) {
                static constexpr std::string_view names[]
                    = {"promptTokenCount", "candidatesTokenCount", "thoughtsTokenCount", "totalTokenCount"};
                // Count i goes to `numbers[i]`, so the order of the names must match the order in
                // which `take_quick` passes the counts to `take_usage`. A missing count stays 0.
                for (unsigned i = 0; i < 4; ++i)
                    if (key == names[i])
                        return once(256u << i) && scanner.unsigned_integer(fields.numbers[i]);
                return scanner.skip();
            });
        };
        const bool read = scanner.object([&](std::string_view key) {
            if (Scanner::is(key, "error")) return scanner.null_next() && scanner.null();
            if (Scanner::is(key, "usageMetadata")) return once(2) && read_usage();
            if (!Scanner::is(key, "candidates")) return scanner.skip();
            // Later candidates are skipped, since `take` reads just the first; an empty array
            // leaves `first` true and is refused.
            bool first = true;
            return once(1) && scanner.array([&] {
                return std::exchange(first, false) ? read_candidate() : scanner.skip();
            }) && !first;
        });
        fields.usage = seen & 2;
        // A chunk without text, such as one with usage alone, is left to `take` even if it read
        // well.
        return read && (seen & 32);
    }

    // Turns one part into kept state and items: a call becomes a whole `ToolCall` at once, text
    // and thought go through `take_text`, and a part with neither is passed over.
    Result<void> take_part(EventValue part, ItemQueue& items)
    {
        // Every member is measured before any of it is copied.
        const std::string_view signature_text = string_at(part, "thoughtSignature");
        if (signature_text.size() > max_signature_bytes)
            return fail(member_too_long_error(vendor, "thought signature", max_signature_bytes));
        const auto call = part.find("functionCall");
        if (call.is_object())
            TRY(check_call_labels(vendor, string_at(call, "name"), {string_at(call, "id")}));
        const std::string signature(signature_text);
        // Counted before the arguments are read, because `read_arguments` limits their strings to
        // the room that is left.
        keep(signature.size());
        if (call.is_object()) {
            ToolCall tool {.name = std::string(string_at(call, "name")), .signature = signature};
            tool.item_id = string_at(call, "id"); // Gemini's own id, echoed in the response
            // Calls that come without an id are named call_1, call_2 and so on, counting only such
            // calls. Their `item_id` stays empty, which is how `write_content` knows not to send
            // the made-up id back.
            tool.id = tool.item_id.empty() ? fmt::format("call_{}", ++m_calls) : tool.item_id;
            const auto args = call.find("args");
            tool.arguments = TRY(read_arguments(args));
            tool.arguments_text = compact_arguments(args, tool.arguments);
            // `text_bytes` is taken off because `keep` is for what is not handed out as an item,
            // and the arguments' text goes out in the delta below.
            keep(record_bytes<AssistantPart> + tool.name.size() + tool.item_id.size() + tool.id.size()
                + value_bytes(tool.arguments) - text_bytes(tool.arguments));
            // Both deltas carry the call's id and are built before the call is moved into
            // `m_parts`, since the move may empty the strings they are built from.
            items.push_back(ToolCallDelta {tool.id, ToolCallDelta::Field::Name, tool.name});
            items.push_back(ToolCallDelta {tool.id, ToolCallDelta::Field::Arguments, tool.arguments_text});
            m_parts.emplace_back(std::move(tool));
            return {};
        }
        const auto text_value = part.find("text");
        if (!text_value.is_string()) return {};
        take_text(text_value.as_string(), part.find("thought").as_bool(), signature, items);
        return {};
    }

    // Each report replaces the one before and is not added to it. Thought tokens count as output:
    // 20 candidate and 30 thought tokens give an output of 50.
    void take_usage(uint64_t prompt, uint64_t candidates, uint64_t thoughts, uint64_t total)
    {
        m_usage.input = prompt;
        m_usage.output = saturating_add(candidates, thoughts);
        m_usage.total = total;
    }

    // Joins a piece to the last part when that is of the same kind and has no signature yet; a
    // signature closes its part. The text "Hel", then "lo" signed S, then "!" gives two parts:
    // "Hello" with S, and "!" with none. `write_content` relies on this to send each signature
    // back with the text it came with.
    void take_text(std::string_view text, bool thought, const std::string& signature, ItemQueue& items)
    {
        if (thought) {
            items.add_reasoning(text);
            auto* last = m_parts.empty() ? nullptr : std::get_if<Reasoning>(&m_parts.back());
            if (last && last->signature.empty()) {
                append_reply_piece(last->text, text);
                last->signature = signature;
            } else {
                keep(record_bytes<AssistantPart>);
                m_parts.emplace_back(Reasoning {.text = std::string(text), .signature = signature});
            }
            return;
        }
        items.add_text(text);
        auto* last = m_parts.empty() ? nullptr : std::get_if<Text>(&m_parts.back());
        if (last && last->signature.empty()) {
            append_reply_piece(last->text, text);
            last->signature = signature;
        } else if (!text.empty() || !signature.empty()) {
            // An empty unsigned piece makes no new part, while an empty piece with a signature
            // does, so that the signature is not lost.
            keep(record_bytes<AssistantPart>);
            m_parts.emplace_back(Text {std::string(text), signature});
        }
    }

    std::vector<AssistantPart> m_parts;
    std::string m_finish;
    Usage m_usage;
    unsigned m_calls = 0;
    json::LearnedLayouts<ChunkFields> m_layouts;
};

// Makes the model name fit one path segment of the URL: "models/a b/c" gives "a%20b%2Fc". The
// prefix is dropped because the URL already has `models/` in it.
std::string encode_model(std::string_view model)
{
    if (model.starts_with("models/")) model.remove_prefix(7);
    // Dots are normally left as they are, but a name of dots alone, such as "..", would read as a
    // step in the path, so it becomes "%2E%2E".
    const bool only_dots = model.find_first_not_of('.') == std::string_view::npos;
    std::string out;
    for (const unsigned char c : model) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '-' || c == '_' || c == '~' || (c == '.' && !only_dots);
        if (plain)
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// ANY serves for both a required call and a named one; the named one adds a list that allows that
// single function.
json::Value tool_config(const ToolChoice& choice)
{
    json::Object config;
    switch (choice.mode) {
    case ToolChoiceMode::Auto:
        config.set("mode", "AUTO");
        break;
    case ToolChoiceMode::None:
        config.set("mode", "NONE");
        break;
    case ToolChoiceMode::Required:
        config.set("mode", "ANY");
        break;
    case ToolChoiceMode::Named:
        config.set("mode", "ANY");
        config.set("allowedFunctionNames", json::Array {choice.name});
        break;
    }
    return json::Object {{"functionCallingConfig", std::move(config)}};
}

// Writes a turn as a Gemini request and pairs it with a fresh `GeminiParser` for the reply.
class GeminiModel : public HttpModel {
public:
    using HttpModel::HttpModel;

protected:
    http::Request make_request(const TurnRequest& turn) const override
    {
        http::Request request;
        // `alt=sse` asks for server-sent events, the framing `GeminiParser` gets from its default
        // options.
        request.url = fmt::format(
            "{}/v1beta/models/{}:streamGenerateContent?alt=sse", endpoint(), encode_model(turn.model));
        request.headers.emplace_back("Accept", "text/event-stream");
        if (!key().empty()) request.headers.emplace_back("x-goog-api-key", std::string(key().view()));
        return request;
    }

    // Writes only members: the object around them is the caller's to open and close. A preamble,
    // tools, tool choice or generation settings that the turn lacks are left out whole.
    void write_body(const TurnRequest& turn, BodyWriter& body) const override
    {
        if (!turn.preamble.empty())
            body.members("systemInstruction", [&] {
                body.object("parts", [&] {
                    body.begin_array();
                    body.object("text", turn.preamble);
                    body.end_array();
                });
            });
        body.members("contents", [&] {
            body.begin_array();
            // Tool results need the message before them, as the id to send back is looked up among
            // its calls.
            const Message* previous = nullptr;
            for (const auto& message : turn.messages) {
                write_content(body, message, previous);
                previous = &message;
            }
            body.end_array();
        });
        if (!turn.tools.empty())
            body.members("tools", [&] {
                body.begin_array();
                body.object("functionDeclarations", [&] {
                    body.array(turn.tools, [&](const ToolDefinition& tool) {
                        body.begin_object();
                        body.members("name", tool.name, "description", tool.description);
                        if (auto parameters = gemini_parameters(tool.parameters))
                            body.members("parameters", *parameters);
                        body.end_object();
                    });
                });
                body.end_array();
            });
        if (turn.tool_choice) body.members("toolConfig", tool_config(*turn.tool_choice));
        // Either setting opens the object, and each is written only if set, so a temperature of 0
        // still goes out.
        if (turn.max_tokens || turn.temperature)
            body.members("generationConfig", [&] {
                body.begin_object();
                if (turn.max_tokens) body.members("maxOutputTokens", *turn.max_tokens);
                if (turn.temperature) body.members("temperature", *turn.temperature);
                body.end_object();
            });
    }

    std::unique_ptr<WireParser> make_parser() const override { return std::make_unique<GeminiParser>(); }

private:
    // The id Gemini gave the call `call_id` answers; empty when the id was made up here.
    static std::string gemini_id(const Message* previous, const std::string& call_id)
    {
        // Only the message right before the results is searched, so results must directly follow
        // the calls they answer for an id to be found.
        if (!previous) return {};
        for (const auto& part : previous->parts)
            if (const auto* call = std::get_if<ToolCall>(&part); call && call->id == call_id)
                return call->item_id;
        return {};
    }

    static void write_content(BodyWriter& body, const Message& message, const Message* previous)
    {
        switch (message.role) {
        case Message::Role::User:
            body.object("role", "user", "parts", [&] {
                body.begin_array();
                body.object("text", message.text);
                body.end_array();
            });
            return;
        case Message::Role::Tool:
            body.object("role", "user", "parts", [&] {
                body.array(message.results, [&](const ToolResult& result) {
                    body.object("functionResponse", [&] {
                        body.begin_object();
                        body.members("name", result.name);
                        if (auto id = gemini_id(previous, result.call_id); !id.empty())
                            body.members("id", id);
                        // The output is wrapped under `error` or `result`, which is how a failed
                        // call is told from one that worked.
                        body.members("response",
                            [&] { body.object(result.is_error ? "error" : "result", result.output); });
                        body.end_object();
                    });
                });
            });
            return;
        case Message::Role::Assistant:
            break;
        }
        // Thought signatures go back on the very part they came with.
        body.object("role", "model", "parts", [&] {
            body.begin_array();
            for (const auto& part : message.parts) {
                const auto* reasoning = std::get_if<Reasoning>(&part);
                // Thoughts without a signature are not sent back. The test comes before
                // `begin_object`, since skipping after it would leave an object open in the array.
                if (reasoning && reasoning->signature.empty()) continue;
                body.begin_object();
                if (const auto* text = std::get_if<Text>(&part)) {
                    body.members("text", text->text);
                    if (!text->signature.empty()) body.members("thoughtSignature", text->signature);
                } else if (reasoning) {
                    body.members(
                        "text", reasoning->text, "thought", true, "thoughtSignature", reasoning->signature);
                } else if (const auto* call = std::get_if<ToolCall>(&part)) {
                    body.members("functionCall", [&] {
                        body.begin_object();
                        body.members("name", call->name, "args", [&] { write_arguments(body, *call); });
                        if (!call->item_id.empty()) body.members("id", call->item_id);
                        body.end_object();
                    });
                    // The signature sits beside `functionCall` in the part, not inside it, just
                    // where `take_part` reads it.
                    if (!call->signature.empty()) body.members("thoughtSignature", call->signature);
                }
                body.end_object();
            }
            body.end_array();
        });
    }
};

} // namespace

std::shared_ptr<CompletionModel> make_gemini_model(http::Client client, HttpModelConfig config)
{
    return std::make_shared<GeminiModel>(std::move(client), std::move(config));
}

// Lets the caller choose how events are read; `make_parser` leaves the default, `Quick`, in place.
std::unique_ptr<WireParser> make_gemini_parser(EventReading reading)
{
    auto parser = std::make_unique<GeminiParser>();
    parser->set_reading(reading);
    return parser;
}

} // namespace llm
