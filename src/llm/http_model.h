#pragma once

// What the five HTTP back ends share: the client, the endpoint, the key, sending one model
// request, wording a refused one, and feeding the reply's bytes to the vendor's parser.

#include "llm/client.h"
#include "llm/completion.h"
#include "platform/http/client.h"
#include "platform/json/emitter.h"
#include "platform/json/flat_document.h"
#include "platform/json/reader.h"
#include "platform/secret_string.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace llm {

// How a reply parser reads its events: the frequent ones member by member where it can (the
// default), or every one through a whole document (what the quick reading must always agree with).
enum class EventReading { Quick, Document };

// Reads one vendor's reply format. `feed` gets the body's bytes as they arrive, split anywhere;
// `finish` is called at the end of the body and fails when the terminal event never came.
class WireParser {
public:
    virtual ~WireParser() = default;
    virtual Result<void> feed(std::string_view chunk, ItemQueue& items) = 0;
    virtual Result<TurnOutcome> finish(ItemQueue& items) = 0;
    // The bytes fed that wait for the rest of their event.
    virtual size_t held_bytes() const { return 0; }
    // What those bytes are part of: "event", or "line" for a format of JSON lines.
    virtual std::string_view held_unit() const { return "event"; }
    // The bytes kept for the reply that no item hands out (signatures, opaque reasoning), which
    // count toward the reply's limit as its text does: a provider could stream them without end.
    virtual size_t kept_bytes() const { return 0; }
};

// What one reply may bring of text, reasoning and call arguments together, with what the parser
// keeps of it besides (signatures, opaque reasoning the provider wants back). Each byte of a reply
// is held several times over (the parser's parts, the items, the history that goes back), so a
// provider that never stops (a model caught in a loop, a proxy gone wrong) took gigabytes; it is
// cut off here instead, with `reply_too_long_error`. The stream itself has no idle limit: a slow
// model may think for minutes, and the user cancels.
inline constexpr size_t max_reply_bytes = 8 * 1024 * 1024;
std::string reply_too_long_error(std::string_view vendor);
// What a reply keeps besides its text, reasoning and arguments (ids, names, types, signatures, the
// records that hold them) counts toward the same limit, with this much room over it: a reply of
// exactly the limit's text is read whole, though the block or item it came in has an id.
inline constexpr size_t reply_record_room = 64 * 1024;
// The longest name or id of one tool call a reply may bring. Real ones are a few dozen characters;
// a name of a megabyte is read as an event, a parsed document and an item, each a copy of it, and
// the history would send it back with every request after. Refused with `call_label_too_long_error`.
inline constexpr size_t max_call_label_bytes = 4 * 1024;
enum class CallLabel { Name, Id };
std::string call_label_too_long_error(std::string_view vendor, CallLabel label);

// The most values and keys the reading of one event may keep, and the calls' arguments of one
// reply may be read into together. A value costs 16 to 56 bytes however few bytes spell it, so a
// 30 MiB event of zeros, or 7.5 MiB of arguments of them, took gigabytes and hundreds of megabytes
// before anything in them was counted. Real replies hold a few thousand: a model's longest output
// could not spell this many. Refused with `values_limit_error`.
inline constexpr size_t max_read_values = 128 * 1024;
enum class ValuesOf { Event, Line, Arguments };
std::string values_limit_error(std::string_view vendor, ValuesOf what);
// The text of a reply whose event (or line) still being received passed the limit of what one
// may hold (`WireParser::held_unit` names which).
std::string held_too_long_error(std::string_view vendor, std::string_view unit);
// The text of a reply whose event (or line) holds a key or string, spelled with escapes or other
// than ASCII bytes, that decodes to more than the reply may still keep: refused before it is built,
// whether or not the member that holds it is read.
std::string string_limit_error(std::string_view vendor, std::string_view unit);

// The most of a provider's error message an error keeps: a refused request's body, or the message
// of an error event in its stream (which the agent's journal then keeps too). A message of
// megabytes was copied whole into the error, the item, the probe's line and the journal; past this
// it is cut, and says so (`text::cut_to_bytes`).
inline constexpr size_t max_error_message_bytes = 64 * 1024;
// The most of a finish or stop reason kept ("stop", "MAX_TOKENS"): a reason past it is no reason
// the parsers know, and is kept cut, with the note, for the texts that show it.
inline constexpr size_t max_reason_bytes = 256;
// The longest thought signature one part of a reply may carry. Real ones are a few kilobytes of
// opaque text that goes back with the history; one is refused before it is copied.
inline constexpr size_t max_signature_bytes = 1024 * 1024;
// The longest model name a reply's events may carry.
inline constexpr size_t max_model_name_bytes = 4 * 1024;
// "{vendor} sent a {member} longer than the limit of {limit}; the rest of the reply was not read."
std::string member_too_long_error(std::string_view vendor, std::string_view member, size_t limit);
// An error message or reason as it is kept: `text` whole within `limit`, else cut with a note.
std::string bounded_text(std::string_view text, size_t limit);

// Fails with `call_label_too_long_error` when a call's name or any of its ids is past its bound.
Result<void> check_call_labels(
    std::string_view vendor, std::string_view name, std::initializer_list<std::string_view> ids);

// The bytes of the texts in a value (keys included), as a parser holds them.
size_t text_bytes(const json::Value& value);
// What a value kept whole costs: its texts, and the fixed size of each of its values and members.
// A value of a million empty arrays has no text, and took hundreds of megabytes.
size_t value_bytes(const json::Value& value);

// What a parser keeps for each call, content block or output item of a reply besides its texts:
// the record itself and its entry in the lookup by index (a hashed node and its bucket). Counted
// toward the reply's limit with the record's ids and names: a reply of a million calls with
// one-letter names, or of calls with names of a megabyte, is otherwise all overhead and no text.
template<class Record>
inline constexpr size_t record_bytes = sizeof(Record) + 6 * sizeof(void*);

// Appends a piece of a reply's text, reasoning or call arguments to what came of it before.
// Room is added as a text adds it (doubling), but once that passes half the limit, room for the
// whole limit is taken at once: the copy of a regrowth near the limit held the text twice, a
// peak of twice the limit that a reply cut off at the limit would otherwise reach. Room that is
// never written to costs no memory.
void make_reply_room(std::string& text, size_t needed);
inline void append_reply_piece(std::string& text, std::string_view piece)
{
    if (text.size() + piece.size() > text.capacity()) make_reply_room(text, text.size() + piece.size());
    text.append(piece);
}

struct HttpModelConfig {
    std::string vendor {}; // names the provider in error texts
    std::string endpoint {}; // without a trailing slash
    crypto::SecretString key {};
    std::optional<std::chrono::milliseconds> timeout {};
};

class BodyWriter;

class HttpModel : public CompletionModel {
public:
    HttpModel(http::Client client, HttpModelConfig config);
    Result<std::unique_ptr<TurnReader>> start_turn(const TurnRequest& request, std::stop_token stop) override;

    const std::string& endpoint() const { return m_config.endpoint; }
    const crypto::SecretString& key() const { return m_config.key; }

protected:
    // The URL, headers and authorisation of the request; the body is set by the caller.
    virtual http::Request make_request(const TurnRequest& request) const = 0;
    // The members of the body's top level.
    virtual void write_body(const TurnRequest& request, BodyWriter& body) const = 0;
    virtual std::unique_ptr<WireParser> make_parser() const = 0;

private:
    http::Client m_client;
    HttpModelConfig m_config;
};

// The vendor's message out of an error body: "error.message", a string "error", or "message".
std::string vendor_error_message(std::string_view body);

// A request body written straight into its text. The history, megabytes of text and arguments
// once a call has been made, goes from where the conversation holds it into the body: a tree of
// the body holding a copy of it took as long to build as the text took to write, after the reply
// that the request follows had ended.
//
// A back end writes the members of the top level; the caller opens the object, and closes it
// after the extra request parameters, which replace a member of the same key.
class BodyWriter {
public:
    BodyWriter(std::string& out, const json::Object& extra);
    BodyWriter(const BodyWriter&) = delete;
    BodyWriter& operator=(const BodyWriter&) = delete;

    // Members: key, value, key, value, ... A value is a text, a number, a flag, null, a value
    // tree, or a writer (`[&] { ... }`) that writes it with this.
    void members() { }
    template<class Value, class... Rest>
    void members(std::string_view key, const Value& value, const Rest&... rest)
    {
        static_assert(sizeof...(Rest) % 2 == 0, "keys and values in pairs");
        if (!(m_depth == 1 && m_extra.contains(key))) {
            m_out.key(key);
            this->value(value);
        }
        members(rest...);
    }
    // An object of such members.
    template<class... Members>
    void object(const Members&... members)
    {
        begin_object();
        this->members(members...);
        end_object();
    }
    // An array of what `write_element(element)` writes for each element of `range`.
    template<class Range, class WriteElement>
    void array(const Range& range, WriteElement&& write_element)
    {
        begin_array();
        for (const auto& element : range)
            write_element(element);
        end_array();
    }
    template<class Value>
    void value(const Value& value)
    {
        if constexpr (std::is_invocable_v<const Value&>)
            value();
        else if constexpr (std::is_same_v<Value, bool>)
            m_out.boolean(value);
        else if constexpr (std::is_same_v<Value, std::nullptr_t>)
            m_out.null();
        else if constexpr (std::is_convertible_v<const Value&, std::string_view>)
            m_out.string(value);
        else if constexpr (std::is_same_v<Value, json::Value>)
            m_out.value(value);
        else if constexpr (std::is_integral_v<Value> && std::is_signed_v<Value>)
            m_out.number(static_cast<int64_t>(value));
        else if constexpr (std::is_integral_v<Value>)
            m_out.number(static_cast<uint64_t>(value));
        else if constexpr (std::is_floating_point_v<Value>)
            m_out.number(static_cast<double>(value));
        else
            static_assert(std::is_invocable_v<const Value&>, "a text, number, flag, null, value or writer");
    }

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();

    // Writes the extra parameters (the last of a repeated key) and closes the top level.
    void finish();

private:
    json::Emitter m_out;
    const json::Object& m_extra;
    size_t m_depth = 1;
};

// The text of an assistant message's parts of one kind (`Text` or `Reasoning`) as one text:
// viewed where there is a single one, as a turn's text is, else joined into `joined`.
template<class Part>
std::string_view joined_text(const std::vector<AssistantPart>& parts, std::string& joined)
{
    std::string_view first;
    bool several = false;
    for (const auto& part : parts) {
        const auto* piece = std::get_if<Part>(&part);
        if (!piece || piece->text.empty()) continue;
        if (first.empty()) {
            first = piece->text;
            continue;
        }
        if (!several) joined = first;
        several = true;
        joined += piece->text;
    }
    return several ? std::string_view(joined) : first;
}

// What the chat-style formats (chat completions, Ollama) take alike: the messages, the preamble
// first as a system message, and the tools as functions.
template<class WriteMessage>
void write_chat_messages(BodyWriter& body, const TurnRequest& turn, const WriteMessage& write_message)
{
    body.begin_array();
    if (!turn.preamble.empty()) body.object("role", "system", "content", turn.preamble);
    for (const auto& message : turn.messages)
        write_message(message);
    body.end_array();
}
void write_function_tools(BodyWriter& body, const std::vector<ToolDefinition>& tools);

// Whether an assistant message holds a call.
bool has_calls(const Message& message);
// A call's arguments as the object vendors take back: {} where the model sent anything else.
void write_arguments(BodyWriter& body, const ToolCall& call);
// A call's arguments as the text vendors take back: the one they came in, else the value written.
void write_arguments_text(BodyWriter& body, const ToolCall& call);

// The string member `key`, or empty.
std::string_view string_at(const json::Value& value, std::string_view key);

// Reads an argument text into a value: an empty text is {}. A text past `limits` fails with
// `values_limit_error`.
Result<json::Value> parse_arguments(
    std::string_view vendor, const std::string& name, std::string_view text, json::Limits limits = {});
// The number of values in a value, itself included, as `json::Limits` counts them.
size_t value_count(const json::Value& value);

// The compact text of arguments that came as a value in an event: `source` as it was read there,
// `arguments` what it reads as ({} for anything but an object).
std::string compact_arguments(json::FlatValue source, const json::Value& arguments);

// Factories of the back ends (defined in their own files).
std::shared_ptr<CompletionModel> make_chat_model(
    http::Client client, HttpModelConfig config, std::string title, std::string url);
std::shared_ptr<CompletionModel> make_responses_model(http::Client client, HttpModelConfig config);
std::shared_ptr<CompletionModel> make_anthropic_model(http::Client client, HttpModelConfig config);
std::shared_ptr<CompletionModel> make_gemini_model(http::Client client, HttpModelConfig config);
std::shared_ptr<CompletionModel> make_ollama_model(http::Client client, HttpModelConfig config);

// The reply parser of one back end on its own, for reading recorded streams from memory.
std::unique_ptr<WireParser> make_wire_parser(Provider provider, EventReading reading = EventReading::Quick);
std::unique_ptr<WireParser> make_chat_parser(bool openrouter, EventReading reading = EventReading::Quick);
std::unique_ptr<WireParser> make_responses_parser(EventReading reading = EventReading::Quick);
std::unique_ptr<WireParser> make_anthropic_parser(EventReading reading = EventReading::Quick);
std::unique_ptr<WireParser> make_gemini_parser(EventReading reading = EventReading::Quick);
std::unique_ptr<WireParser> make_ollama_parser(EventReading reading = EventReading::Quick);

} // namespace llm
