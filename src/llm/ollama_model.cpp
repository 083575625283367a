// Ollama's native chat wire format: one JSON object per line, calls arriving whole.

#include "llm/event_stream_parser.h"
#include "llm/http_model.h"
#include "platform/json/writer.h"

#include <fmt/format.h>

namespace llm {

namespace {

// Sends a chat turn to Ollama's `/api/chat` and turns the JSON lines of the reply into streamed
// items and one final outcome. The model class writes the request and makes the parser. For each
// reply line, the parser's quick reading handles plain text and thinking, and declines the rest,
// which needs the full document reading. Both readings store pieces through the same helper, which
// also queues them for the caller. The line marked done brings the usage and the stop reason, and
// the outcome is then built by moving the stored pieces out.
constexpr std::string_view vendor = "Ollama";

class OllamaParser : public EventStreamParser {
public:
    OllamaParser()
        : EventStreamParser(std::string(vendor), {.framing = Framing::JsonLines})
    {
    }

protected:
    // Parts come out as reasoning, then text, then calls, whatever order they arrived in. The
    // stored strings and calls are moved out, so this can give the full result only once.
    Result<TurnOutcome> outcome() override
    {
        TurnOutcome outcome;
        if (!m_reasoning.empty()) outcome.parts.emplace_back(Reasoning {.text = std::move(m_reasoning)});
        if (!m_text.empty()) outcome.parts.emplace_back(Text {std::move(m_text)});
        const bool calls = !m_calls.empty();
        for (auto& call : m_calls)
            outcome.parts.emplace_back(std::move(call));
        // Only the two counts are read from the reply, so the total is made here: 26 in and 290
        // out give 316. A sum too large for the type stays at its maximum instead of wrapping.
        m_usage.total = saturating_add(m_usage.input, m_usage.output);
        outcome.usage = m_usage;
        // Being cut off wins over having calls: a reply with calls and a done reason of "length"
        // stops as Length, with its calls still among the parts.
        outcome.stop = m_cut ? StopReason::Length : calls ? StopReason::ToolCalls : StopReason::Done;
        return outcome;
    }

    // Lines after the last one are still read as JSON, and otherwise ignored.
    Result<void> take(std::string_view, EventValue line, ItemQueue& items) override
    {
        if (ended()) return {};
        // An explicit null counts as no error. The message may be the member itself or sit in an
        // object's "message".
        if (const auto error = line.find("error"); error && !error.is_null())
            return reported_error(error.is_string() ? error.as_string() : string_at(error, "message"));
        if (string_at(line, "model").size() > max_model_name_bytes)
            return fail(member_too_long_error(vendor, "model name", max_model_name_bytes));
        // Read before the done check, so content or calls carried by the final line are still
        // kept.
        if (const auto message = line.find("message"); message.is_object()) {
            take_pieces(string_at(message, "thinking"), string_at(message, "content"), items);
            for (const auto call : message.find("tool_calls").elements())
                TRY(take_call(call, items));
        }
        // Usage and the cut flag come from this line alone. Any done reason other than "length",
        // such as "stop", leaves the flag false.
        if (line.find("done").as_bool()) {
            mark_ended();
            m_cut = string_at(line, "done_reason") == "length";
            m_usage.input = unsigned_at(line, "prompt_eval_count");
            m_usage.output = unsigned_at(line, "eval_count");
        }
        return {};
    }

    // The lines of text and thinking before the last one, read without the document when they
    // have the usual form: no calls, no error, not done.
    bool take_quick(std::string_view, std::string_view data, ItemQueue& items) override
    {
        if (ended()) return false;
        LineFields fields;
        // Nothing is stored or queued until the whole line has passed, so a declined line can be
        // read again from its start without doubling any text.
        if (!read_quick(m_layouts, data, fields, read_line)) return false;
        // A model name past its bound is the document's reading to refuse.
        if (fields.strings[2].size() > max_model_name_bytes) return false;
        take_pieces(fields.strings[0], fields.strings[1], items);
        return true;
    }

private:
    // What the quick reading takes from a line.
    struct LineFields {
        std::array<std::string_view, 3> strings {}; // the thinking, the content, the model
        std::array<uint64_t, 0> numbers {};
    };

    static bool read_line(json::Scanner& scanner, LineFields& fields)
    {
        // One bit per member: 1 for done, 2 for message, 4 for model. `std::exchange` returns the
        // mask from before the update, so a first "model" sees 0 and passes, while a second sees 4
        // and makes the reading fail.
        unsigned seen = 0; // a repeated member is the document's to settle
        return scanner.object([&](std::string_view key) {
            if (json::Scanner::is(key, "done")) {
                // Only a scanned false gets through. A done line carries the usage and stop
                // reason, which only `take` reads.
                bool done = true;
                return !(std::exchange(seen, seen | 1) & 1) && scanner.boolean(done) && !done;
            }
            if (json::Scanner::is(key, "error")) return false;
            if (json::Scanner::is(key, "model"))
                return !(std::exchange(seen, seen | 4) & 4) && scanner.string(fields.strings[2]);
            if (!json::Scanner::is(key, "message")) return scanner.skip();
            if (std::exchange(seen, seen | 2) & 2) return false;
            // The message needs its own mask because bits 1 and 2 are used again here. With a
            // shared one, "content" after "done" would look like a repeat.
            unsigned message_seen = 0;
            return scanner.object([&](std::string_view inner) {
                if (json::Scanner::is(inner, "content"))
                    return !(std::exchange(message_seen, message_seen | 1) & 1)
                        && scanner.string(fields.strings[1]);
                if (json::Scanner::is(inner, "thinking"))
                    return !(std::exchange(message_seen, message_seen | 2) & 2)
                        && scanner.string(fields.strings[0]);
                return !json::Scanner::is(inner, "tool_calls") && scanner.skip();
            });
        });
    }

    void take_pieces(std::string_view thinking, std::string_view content, ItemQueue& items)
    {
        if (!thinking.empty()) {
            append_reply_piece(m_reasoning, thinking);
            items.add_reasoning(thinking);
        }
        if (!content.empty()) {
            append_reply_piece(m_text, content);
            items.add_text(content);
        }
    }

    // Stores a whole call for the outcome and queues its name and arguments as deltas under the
    // same id.
    Result<void> take_call(EventValue value, ItemQueue& items)
    {
        const auto function = value.find("function");
        // An entry without a function object is dropped without an error and does not advance the
        // numbering of made-up ids.
        if (!function.is_object()) return {};
        TRY(check_call_labels(vendor, string_at(function, "name"), {string_at(value, "id")}));
        ToolCall call {.name = std::string(string_at(function, "name"))};
        call.id = string_at(value, "id");
        // Numbered by the calls already stored: with two stored, a call without an id becomes
        // "call_3".
        if (call.id.empty()) call.id = fmt::format("call_{}", m_calls.size() + 1);
        const auto arguments = function.find("arguments");
        // Arguments may arrive as JSON text or as a value. Either way both forms are filled in,
        // the missing one being derived from the other.
        if (arguments.is_string()) {
            call.arguments_text = arguments.as_string();
            call.arguments = TRY(read_arguments(call.name, call.arguments_text));
        } else {
            call.arguments = TRY(read_arguments(arguments));
            call.arguments_text = compact_arguments(arguments, call.arguments);
        }
        // The arguments' text counts as the items that hand it out do; the rest of the call here,
        // with what the arguments' value costs beyond its texts.
        keep(record_bytes<ToolCall> + call.id.size() + call.name.size() + value_bytes(call.arguments)
            - text_bytes(call.arguments));
        // The deltas copy from the call, so they must be queued before it is moved into `m_calls`.
        items.push_back(ToolCallDelta {call.id, ToolCallDelta::Field::Name, call.name});
        items.push_back(ToolCallDelta {call.id, ToolCallDelta::Field::Arguments, call.arguments_text});
        m_calls.push_back(std::move(call));
        return {};
    }

    std::string m_text;
    std::string m_reasoning;
    std::vector<ToolCall> m_calls;
    Usage m_usage;
    bool m_cut = false;
    json::LearnedLayouts<LineFields> m_layouts;
};

class OllamaModel : public HttpModel {
public:
    using HttpModel::HttpModel;

protected:
    http::Request make_request(const TurnRequest&) const override
    {
        http::Request request;
        request.url = endpoint() + "/api/chat";
        request.headers.emplace_back("Accept", "application/x-ndjson");
        // With an empty key no bearer is set. Otherwise the request gets a duplicate, and the
        // model keeps its key for later turns.
        if (!key().empty()) request.bearer = key().duplicate();
        return request;
    }

    void write_body(const TurnRequest& turn, BodyWriter& body) const override
    {
        body.members("model", turn.model, "messages", [&] {
            write_chat_messages(body, turn, [&](const Message& message) { write_message(body, message); });
        });
        body.members("stream", true);
        // Ollama has no tool choice; "none" is honoured by offering no tools.
        const bool no_tools = turn.tool_choice && turn.tool_choice->mode == ToolChoiceMode::None;
        if (!turn.tools.empty() && !no_tools)
            body.members("tools", [&] { write_function_tools(body, turn.tools); });
        // The object is left out when neither option is set. The tests are for presence, so a
        // temperature of 0 is still sent.
        if (turn.temperature || turn.max_tokens)
            body.members("options", [&] {
                body.begin_object();
                if (turn.temperature) body.members("temperature", *turn.temperature);
                if (turn.max_tokens) body.members("num_predict", *turn.max_tokens);
                body.end_object();
            });
    }

    std::unique_ptr<WireParser> make_parser() const override { return std::make_unique<OllamaParser>(); }

private:
    static void write_message(BodyWriter& body, const Message& message)
    {
        switch (message.role) {
        case Message::Role::User:
            body.object("role", "user", "content", message.text);
            return;
        case Message::Role::Tool:
            // Each result becomes a message of its own, so a tool message with three results
            // writes three objects and one with none writes nothing.
            for (const auto& result : message.results)
                body.object("role", "tool", "content", result.output, "tool_name", result.name,
                    "tool_call_id", result.call_id);
            return;
        case Message::Role::Assistant:
            break;
        }
        // The joined texts are views that may point into these buffers, so the buffers must
        // outlive the writing below.
        std::string joined, joined_thinking;
        const std::string_view thinking = joined_text<Reasoning>(message.parts, joined_thinking);
        body.begin_object();
        // Content is written even when empty, as in a message that holds only calls; thinking and
        // calls are left out when there are none.
        body.members("role", "assistant", "content", joined_text<Text>(message.parts, joined));
        if (!thinking.empty()) body.members("thinking", thinking);
        if (has_calls(message))
            body.members("tool_calls", [&] {
                body.begin_array();
                for (const auto& part : message.parts)
                    if (const auto* call = std::get_if<ToolCall>(&part))
                        body.object("id", call->id, "function", [&] {
                            body.object(
                                "name", call->name, "arguments", [&] { write_arguments(body, *call); });
                        });
                body.end_array();
            });
        body.end_object();
    }
};

} // namespace

std::shared_ptr<CompletionModel> make_ollama_model(http::Client client, HttpModelConfig config)
{
    return std::make_shared<OllamaModel>(std::move(client), std::move(config));
}

// Gives out a parser without a model, with the reading chosen by the caller before any data
// reaches it.
std::unique_ptr<WireParser> make_ollama_parser(EventReading reading)
{
    auto parser = std::make_unique<OllamaParser>();
    parser->set_reading(reading);
    return parser;
}

} // namespace llm
