// The chat-completions wire format, spoken by OpenRouter and by OpenAI-compatible endpoints.

#include "llm/event_stream_parser.h"
#include "llm/http_model.h"
#include "platform/json/writer.h"

#include <deque>
#include <fmt/format.h>
#include <unordered_map>

namespace llm {

namespace {

// Writes a turn as a chat-completions body and reads the streamed chunks back into text, reasoning
// and tool calls. A chunk of the plain form goes through `take_quick`, others through `take` and
// `take_delta`; both add to the same strings and calls, so the two ways may alternate within a
// reply. Calls are found by the server's index and keep the id they first got, because queued
// items already carry it. `outcome` moves everything out at the end. Reasoning details are merged
// while they stream and are sent back to OpenRouter alone.
json::Value tool_choice_value(const ToolChoice& choice)
{
    switch (choice.mode) {
    case ToolChoiceMode::Auto:
        return "auto";
    case ToolChoiceMode::None:
        return "none";
    case ToolChoiceMode::Required:
        return "required";
    case ToolChoiceMode::Named:
        return json::Object {{"type", "function"}, {"function", json::Object {{"name", choice.name}}}};
    }
    return "auto";
}

// OpenRouter streams reasoning details in pieces that share an "index"; the pieces of one index
// are joined into one detail so it can go back whole.
class ReasoningDetails {
public:
    // Joins `pieces` in. Returns the bytes the details grew by: their texts, and what a new detail
    // costs besides.
    size_t merge(const json::Array& pieces)
    {
        // Counts growth, not size, because `take_delta` adds the result to the reply's running
        // count after each chunk.
        size_t grown = 0;
        for (const auto& piece : pieces) {
            if (!piece.is_object()) continue;
            const auto* index = piece.find("index");
            json::Value* target = nullptr;
            std::string key;
            // The compact text keeps the type apart: the number 0 gives 0, the string "0" keeps
            // its quotes, so they are two different details.
            if (index) {
                // Found by the index's text, not searched for: a reply of many indexes took time
                // with the square of their number.
                key = json::to_compact(*index);
                // The map holds a place in the array, not a pointer, so it stays right when the
                // array grows and moves its elements.
                if (const auto found = m_at.find(key); found != m_at.end())
                    target = &m_details[found->second];
            }
            // The first piece of an index is stored whole and later ones are joined to it. A piece
            // without an index always becomes a detail of its own.
            if (!target) {
                if (index) {
                    grown += record_bytes<json::Value> + key.size();
                    // The size is read before the push below, so it is the place the new detail is
                    // about to get.
                    m_at.emplace(std::move(key), m_details.size());
                }
                m_details.push_back(piece);
                grown += value_bytes(piece);
                continue;
            }
            grown += join(*target, piece);
        }
        return grown;
    }
    bool empty() const { return m_details.empty(); }
    // Leaves the map behind with places in an array that has been moved away, so nothing may be
    // merged afterwards.
    json::Array take() { return std::move(m_details); }

private:
    // Adds one piece to a detail member by member: text "ab" and then "cd" becomes "abcd" and
    // returns 2. A null member leaves the old value as it was.
    static size_t join(json::Value& target, const json::Value& piece)
    {
        size_t grown = 0;
        for (const auto& member : piece.as_object()) {
            auto* old = target.find(member.key);
            // Measured now because `set` below replaces the value. After that call `old` is tested
            // but not read, so it does not matter whether `set` moves the members.
            const size_t before = old ? text_bytes(*old) : 0;
            // Type, format and id name the detail and may be repeated whole in each piece;
            // appending them would double the text, so they are replaced.
            if (old && old->is_string() && member.value.is_string() && member.key != "type"
                && member.key != "format" && member.key != "id") {
                old->as_string() += member.value.as_string();
                grown += member.value.as_string().size();
            } else if (!member.value.is_null()) {
                const size_t after = value_bytes(member.value);
                target.as_object().set(member.key, member.value);
                // Just an increase counts: a value going from 4 bytes to 10 adds 6, from 10 to 4
                // adds nothing. A new member also adds its key, so 6 bytes under "data" add 10.
                grown += after > before ? after - before + (old ? 0 : member.key.size()) : 0;
            }
        }
        return grown;
    }

    json::Array m_details;
    std::unordered_map<std::string, size_t> m_at; // a detail's place by its index's compact text
};

// A call still being streamed. The name and arguments grow piece by piece, while the id stays as
// first set.
struct PendingCall {
    int64_t index = 0;
    std::string id {};
    std::string name {};
    std::string arguments {};
};

class ChatParser : public EventStreamParser {
public:
    // The end of the reply comes from the done marker; `take` does not mark it, not even on a
    // finish reason, as usage may still follow.
    explicit ChatParser(std::string vendor)
        : EventStreamParser(std::move(vendor), {.done_marker = DoneMarker::EndsReply})
    {
    }

protected:
    // The order of the parts is fixed as reasoning, text, calls, however they were mixed in the
    // stream, because each kind was gathered apart.
    Result<TurnOutcome> outcome() override
    {
        TurnOutcome outcome;
        if (!m_reasoning.empty() || !m_details.empty()) {
            Reasoning reasoning {.text = std::move(m_reasoning)};
            // The joined text and the raw details share one part; `write_message` sends back the
            // details and not the text.
            if (!m_details.empty()) reasoning.raw = json::Value(m_details.take());
            outcome.parts.emplace_back(std::move(reasoning));
        }
        if (!m_text.empty()) outcome.parts.emplace_back(Text {std::move(m_text)});
        const bool cut = m_finish == "length";
        const bool calls = !m_calls.empty();
        // Calls come out in the order in which their first fragments arrived, which need not be
        // the order of their indexes.
        for (auto& pending : m_calls) {
            auto arguments = read_arguments(pending.name, pending.arguments);
            // Arguments that do not parse fail the whole reply, unless the token limit cut it.
            // Past the limit of values they fail it in either case.
            if (!arguments && (!cut || arguments_past_limit())) return fail(std::move(arguments).error());
            ToolCall call {.id = std::move(pending.id),
                .name = std::move(pending.name),
                .arguments_text = std::move(pending.arguments)};
            if (arguments) call.arguments = std::move(*arguments);
            outcome.parts.emplace_back(std::move(call));
        }
        outcome.usage = m_usage;
        // Calls are recognised by having been gathered, not by the finish reason, so an endpoint
        // that ends with "stop" after a call still gives ToolCalls. A cut reply gives Length
        // first.
        outcome.stop = cut ? StopReason::Length : calls ? StopReason::ToolCalls : StopReason::Done;
        return outcome;
    }

    Result<void> take(std::string_view, EventValue chunk, ItemQueue& items) override
    {
        // An error can arrive in the middle of a stream, as plain text or as an object with a
        // message. A null member is not an error.
        if (const auto error = chunk.find("error"); error && !error.is_null())
            return reported_error(error.is_string() ? error.as_string() : string_at(error, "message"));
        // Read before the choices because the chunk that carries usage may have none. The counts
        // replace earlier ones; a total of 0 is filled in from the parts, so 120 and 30 give 150.
        if (const auto usage = chunk.find("usage"); usage.is_object()) {
            m_usage.input = unsigned_at(usage, "prompt_tokens");
            m_usage.output = unsigned_at(usage, "completion_tokens");
            m_usage.total = unsigned_at(usage, "total_tokens");
            if (m_usage.total == 0) m_usage.total = saturating_add(m_usage.input, m_usage.output);
        }
        for (const auto choice : chunk.find("choices").elements()) {
            // Just the first choice is followed. A missing index counts as 0; an index of 1, or
            // one that is not an unsigned number, is skipped.
            if (const auto index = choice.find("index");
                index && !(index.is_unsigned() && index.as_unsigned() == 0))
                continue;
            // Taken before the delta is looked at, since the closing chunk may have a reason and
            // no usable delta.
            if (auto reason = string_at(choice, "finish_reason"); !reason.empty())
                m_finish = bounded_text(reason, max_reason_bytes);
            const auto delta = choice.find("delta");
            if (!delta.is_object()) continue;
            TRY(take_delta(delta, items));
        }
        return {};
    }

    // The chunks of text and of one call's arguments, read without the document when they have
    // the usual form: one choice, no finish reason, usage and error null, no reasoning.
    bool take_quick(std::string_view, std::string_view data, ItemQueue& items) override
    {
        // The chunk is read into a local first. On false the document's reading takes the same
        // chunk, so the reply's state must still be untouched.
        ChunkFields fields;
        if (!read_quick(m_layouts, data, fields, read_chunk)) return false;
        take_content(fields.strings[0], items);
        // No id is passed because the quick reading refuses fragments that have one. A call
        // already open keeps its id; a new index gets one made up in `pending_call`.
        if (fields.call)
            take_call_pieces(
                pending_call(static_cast<int64_t>(fields.numbers[0]), {}), {}, fields.strings[1], items);
        return true;
    }

private:
    // What the quick reading takes from a chunk.
    struct ChunkFields {
        std::array<std::string_view, 2> strings {}; // the content, the call's arguments
        std::array<uint64_t, 1> numbers {}; // the call's index
        bool call = false;
    };

    // Accepts a chunk or gives it up as a whole. One `seen` serves all levels: 1 choices, 2 the
    // choice's index, 4 delta, 8 content, 16 tool calls, 64 the call's index, 128 function, 256
    // arguments. A new member needs a bit of its own.
    static bool read_chunk(json::Scanner& scanner, ChunkFields& fields)
    {
        using json::Scanner;
        unsigned seen = 0; // a repeated member is the document's to settle
        // True the first time a bit is asked for. With `seen` at 4, bit 8 passes and leaves 12;
        // asked again, 12 already has the bit and the chunk is given up.
        const auto once = [&seen](unsigned bit) { return !(std::exchange(seen, seen | bit) & bit); };
        // For members the quick reading does not carry over: null means nothing is lost, and
        // another value sends the chunk to the document.
        const auto null_only = [&] { return scanner.null_next() && scanner.null(); };
        const auto read_fragment = [&] {
            return scanner.object([&](std::string_view key) {
                if (Scanner::is(key, "index")) return once(64) && scanner.unsigned_integer(fields.numbers[0]);
                if (Scanner::is(key, "type")) return scanner.skip();
                if (!Scanner::is(key, "function") || !once(128)) return false; // an id or a name is rare
                return scanner.object([&](std::string_view inner) {
                    // A name beside the arguments gives false, so the fragment that names a call
                    // goes through the document, where the name's length is checked.
                    return Scanner::is(inner, "arguments") && once(256) && scanner.string(fields.strings[1]);
                });
            });
        };
        const auto read_delta = [&] {
            return scanner.object([&](std::string_view key) {
                // A null content leaves the string empty, the same as no content, and
                // `take_content` ignores it.
                if (Scanner::is(key, "content"))
                    return once(8)
                        && (scanner.null_next() ? scanner.null() : scanner.string(fields.strings[0]));
                if (Scanner::is(key, "tool_calls")) {
                    // Allows exactly one element: the first finds false, a second finds true and
                    // stops the reading, and an empty array leaves `one` false. The fragment must
                    // also have had both its index and its arguments.
                    bool one = false;
                    return once(16)
                        && scanner.array([&] { return !std::exchange(one, true) && read_fragment(); }) && one
                        && (seen & 64) && (seen & 256);
                }
                if (Scanner::is(key, "reasoning") || Scanner::is(key, "reasoning_content")
                    || Scanner::is(key, "reasoning_details"))
                    return null_only();
                return scanner.skip();
            });
        };
        const auto read_choice = [&] {
            return scanner.object([&](std::string_view key) {
                if (Scanner::is(key, "index")) {
                    // Starts at 1 so that just a 0 really read from the chunk can pass. Other
                    // choices go to the document's reading, which skips them.
                    uint64_t index = 1;
                    return once(2) && scanner.unsigned_integer(index) && index == 0;
                }
                // A finish reason has to reach `m_finish`, which the quick reading does not set.
                if (Scanner::is(key, "finish_reason")) return null_only();
                if (Scanner::is(key, "delta")) return once(4) && read_delta();
                return scanner.skip();
            });
        };
        const bool read = scanner.object([&](std::string_view key) {
            if (Scanner::is(key, "error") || Scanner::is(key, "usage")) return null_only();
            if (!Scanner::is(key, "choices")) return scanner.skip();
            bool one = false;
            return once(1) && scanner.array([&] { return !std::exchange(one, true) && read_choice(); })
                && one;
        });
        fields.call = seen & 16;
        // A delta is required but may be empty; such a chunk counts as read and queues nothing.
        return read && (seen & 4);
    }

    // Items are queued as reasoning, then text, then calls when one chunk carries several of them.
    Result<void> take_delta(EventValue delta, ItemQueue& items)
    {
        size_t reasoned = 0;
        // Endpoints differ in what they call this member, so both names are read into the same
        // text.
        for (const char* key : {"reasoning", "reasoning_content"}) {
            if (auto piece = string_at(delta, key); !piece.empty()) {
                append_reply_piece(m_reasoning, piece);
                items.add_reasoning(piece);
                reasoned += piece.size();
            }
        }
        // The details repeat the reasoning beside them, already counted; the rest (signatures,
        // encrypted reasoning, details without a reasoning text) is kept besides.
        if (const auto details = delta.find("reasoning_details"); details.is_array()) {
            // With 40 bytes of reasoning in this chunk, details that grew by 100 add 60 to the
            // count, and details that grew by 30 add nothing, so a repeated text is not counted
            // twice.
            const size_t grown = m_details.merge(TRY(build_value(details)).as_array());
            keep(grown > reasoned ? grown - reasoned : 0);
        }
        take_content(string_at(delta, "content"), items);
        for (const auto fragment : delta.find("tool_calls").elements()) {
            // A fragment without an index takes the number of calls so far: with calls 0 and 1
            // open it opens call 2.
            const auto index_value = fragment.find("index");
            const int64_t index = index_value.is_unsigned() ? static_cast<int64_t>(index_value.as_unsigned())
                                                            : static_cast<int64_t>(m_calls.size());
            // Bounded before the call is made: a fragment of an id alone hands out no item that
            // the reply's reader would bound.
            TRY(check_call_labels(vendor_name(), {}, {string_at(fragment, "id")}));
            PendingCall& call = pending_call(index, string_at(fragment, "id"));
            const auto function = fragment.find("function");
            // The call has been opened by now, so an id sent ahead of its function is not lost.
            if (!function) continue;
            const auto name = string_at(function, "name");
            // A name may come in pieces, handed out before the next one comes: bounded whole.
            if (call.name.size() + name.size() > max_call_label_bytes)
                return fail(call_label_too_long_error(vendor_name(), CallLabel::Name));
            take_call_pieces(call, name, string_at(function, "arguments"), items);
        }
        return {};
    }

    // Finds the call of an index or opens it, and makes sure that it has an id before an item is
    // queued for it.
    PendingCall& pending_call(int64_t index, std::string_view id)
    {
        // One lookup both finds and reserves the entry; the null is replaced at once below, so no
        // later lookup can meet it.
        auto [found, added] = m_call_at.try_emplace(index, nullptr);
        if (added) {
            found->second = &m_calls.emplace_back(PendingCall {.index = index});
            // Counts the record even without text, so fragments that each open a new index still
            // grow toward the limit.
            keep(record_bytes<PendingCall>);
        }
        PendingCall& call = *found->second;
        // Set once. If the first fragment of index 3 has no id, the call becomes "call_3", and an
        // id that comes later is ignored because items may already carry the first.
        if (call.id.empty()) {
            call.id = id.empty() ? fmt::format("call_{}", index) : std::string(id);
            keep(call.id.size());
        }
        return call;
    }

    // The name is queued before the arguments, and empty pieces queue nothing. Both readings end
    // here, so a call grows the same way in either.
    void take_call_pieces(PendingCall& call, std::string_view name, std::string_view piece, ItemQueue& items)
    {
        if (!name.empty()) {
            call.name += name;
            keep(name.size());
            items.add_call_piece(call.id, ToolCallDelta::Field::Name, name);
        }
        if (!piece.empty()) {
            append_reply_piece(call.arguments, piece);
            items.add_call_piece(call.id, ToolCallDelta::Field::Arguments, piece);
        }
    }

    // Shared by both readings; the check keeps empty pieces, common in chunks that carry calls,
    // from becoming items.
    void take_content(std::string_view piece, ItemQueue& items)
    {
        if (piece.empty()) return;
        append_reply_piece(m_text, piece);
        items.add_text(piece);
    }

    std::string m_text {};
    std::string m_reasoning {};
    ReasoningDetails m_details {};
    std::deque<PendingCall> m_calls {}; // where they are: `m_call_at` points into it
    // A fragment names its call by index; searched through the calls, fragments that each opened
    // a new index took time with the square of their number.
    std::unordered_map<int64_t, PendingCall*> m_call_at {};
    std::string m_finish {};
    Usage m_usage {};
    json::LearnedLayouts<ChunkFields> m_layouts;
};

// The HTTP side, for OpenRouter and for compatible endpoints. `m_openrouter` decides the name
// given to the parser and whether reasoning details go back.
class ChatModel : public HttpModel {
public:
    ChatModel(
        http::Client client, HttpModelConfig config, std::string title, std::string url, bool openrouter)
        : HttpModel(std::move(client), std::move(config))
        , m_title(std::move(title))
        , m_url(std::move(url))
        , m_openrouter(openrouter)
    {
    }

protected:
    http::Request make_request(const TurnRequest&) const override
    {
        http::Request request;
        // No version segment is added, so the configured endpoint has to contain it if the server
        // wants one.
        request.url = endpoint() + "/chat/completions";
        request.headers.emplace_back("Accept", "text/event-stream");
        if (!m_url.empty()) request.headers.emplace_back("HTTP-Referer", m_url);
        if (!m_title.empty()) {
            // The same title under both names, so a server that knows either of them finds it.
            request.headers.emplace_back("X-OpenRouter-Title", m_title);
            request.headers.emplace_back("X-Title", m_title);
        }
        // The request gets a copy of the key, so the model keeps its own for the next turn.
        if (!key().empty()) request.bearer = key().duplicate();
        return request;
    }

    void write_body(const TurnRequest& turn, BodyWriter& body) const override
    {
        body.members("model", turn.model, "messages", [&] {
            write_chat_messages(body, turn, [&](const Message& message) { write_message(body, message); });
        });
        // Without this option a streamed reply carries no token counts, and the usage in the
        // outcome would stay at its defaults.
        body.members("stream", true, "stream_options", [&] { body.object("include_usage", true); });
        if (turn.max_tokens) body.members("max_tokens", *turn.max_tokens);
        if (turn.temperature) body.members("temperature", *turn.temperature);
        if (!turn.tools.empty()) body.members("tools", [&] { write_function_tools(body, turn.tools); });
        if (turn.tool_choice) body.members("tool_choice", tool_choice_value(*turn.tool_choice));
    }

    std::unique_ptr<WireParser> make_parser() const override
    {
        return std::make_unique<ChatParser>(m_openrouter ? "OpenRouter" : "The OpenAI-compatible endpoint");
    }

private:
    // Writes into an open array and may add several elements: a tool message with three results
    // becomes three messages, one for each call id.
    void write_message(BodyWriter& body, const Message& message) const
    {
        switch (message.role) {
        case Message::Role::User:
            body.object("role", "user", "content", message.text);
            return;
        case Message::Role::Tool:
            for (const auto& result : message.results)
                body.object("role", "tool", "tool_call_id", result.call_id, "content", result.output);
            return;
        case Message::Role::Assistant:
            break;
        }
        // `text` may be a view into this string, so it is declared here, where it lives until the
        // body has been written.
        std::string joined;
        const std::string_view text = joined_text<Text>(message.parts, joined);
        const bool calls = has_calls(message);
        // OpenRouter's reasoning details go back as they came, the pieces of every reasoning part.
        const auto details_of = [](const AssistantPart& part) -> const json::Array* {
            const auto* reasoning = std::get_if<Reasoning>(&part);
            return reasoning && reasoning->raw.is_array() ? &reasoning->raw.as_array() : nullptr;
        };
        // Counted first so that the member is left out altogether when no part has details.
        size_t details = 0;
        for (const auto& part : message.parts)
            if (const auto* pieces = details_of(part)) details += pieces->size();
        body.begin_object();
        body.members("role", "assistant", "content", [&] {
            // A message of calls alone has null content; one with neither text nor calls gets an
            // empty string.
            if (text.empty() && calls)
                body.value(nullptr);
            else
                body.value(text);
        });
        if (calls)
            body.members("tool_calls", [&] {
                body.begin_array();
                for (const auto& part : message.parts)
                    if (const auto* call = std::get_if<ToolCall>(&part))
                        body.object("id", call->id, "type", "function", "function", [&] {
                            // The arguments go out as a string of JSON, as this format expects,
                            // not as an object.
                            body.object(
                                "name", call->name, "arguments", [&] { write_arguments_text(body, *call); });
                        });
                body.end_array();
            });
        if (m_openrouter && details > 0)
            body.members("reasoning_details", [&] {
                body.begin_array();
                // The details of all reasoning parts are joined into one flat array, in the order
                // of the parts.
                for (const auto& part : message.parts)
                    if (const auto* pieces = details_of(part))
                        for (const auto& detail : *pieces)
                            body.value(detail);
                body.end_array();
            });
        body.end_object();
    }

    std::string m_title {};
    std::string m_url {};
    bool m_openrouter {};
};

} // namespace

std::shared_ptr<CompletionModel> make_chat_model(
    http::Client client, HttpModelConfig config, std::string title, std::string url)
{
    // Read before `config` is moved from below. The name has to match exactly, or the model
    // behaves as for a compatible endpoint.
    const bool openrouter = config.vendor == "OpenRouter";
    return std::make_shared<ChatModel>(
        std::move(client), std::move(config), std::move(title), std::move(url), openrouter);
}

std::unique_ptr<WireParser> make_chat_parser(bool openrouter, EventReading reading)
{
    // The names are the same as in `make_parser`; keep the two in step, since they are the vendor
    // name that errors are built with.
    auto parser = std::make_unique<ChatParser>(openrouter ? "OpenRouter" : "The OpenAI-compatible endpoint");
    parser->set_reading(reading);
    return parser;
}

} // namespace llm
