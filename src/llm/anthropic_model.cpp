// Anthropic's messages wire format: typed events over indexed content blocks.

#include "llm/client.h"
#include "llm/event_stream_parser.h"
#include "llm/http_model.h"

#include <deque>
#include <fmt/format.h>
#include <unordered_map>

namespace llm {

namespace {

// Reads the event stream of a reply into queued deltas and one finished outcome, and writes the
// request that asks for it. A content_block_delta in its usual form is read by `take_quick`
// straight from its text, other events by `take` from the parsed document; both hand the piece to
// `take_delta`, which appends it to a block and queues an item. Blocks are kept in order of
// arrival and found by the server's index, so a block has to be started before its deltas count.
// `outcome` moves the gathered strings out, so it belongs after the last event.
constexpr std::string_view vendor = "Anthropic";

// One content block, gathered over several events; `type` decides which members get filled. For a
// tool call `text` is raw JSON in pieces and may not parse before the last one has come. `index`
// is the server's number for the block, not its place in `m_blocks`.
struct Block {
    uint64_t index = 0;
    std::string type {};
    std::string text {}; // text, thinking, or the tool input's JSON text
    std::string signature {};
    std::string id {};
    std::string name {};
    std::string data {}; // redacted thinking
};

// Holds the state of a single reply. Nothing here resets it, so another reply needs another
// parser.
class AnthropicParser : public EventStreamParser {
public:
    AnthropicParser()
        : EventStreamParser(std::string(vendor), {.after_end = AfterEnd::Skip})
    {
    }

protected:
    // Walks the blocks in order of arrival, so the parts keep the order of the reply, and
    // `write_message` later sends them back in that order.
    Result<TurnOutcome> outcome() override
    {
        // Just this one reason counts as cut; a missing or unknown reason falls through to the
        // choice between calls and done.
        const bool cut = m_stop == "max_tokens";
        TurnOutcome outcome;
        bool calls = false;
        for (auto& block : m_blocks) {
            if (block.type == "text") {
                if (!block.text.empty()) outcome.parts.emplace_back(Text {std::move(block.text)});
            } else if (block.type == "thinking") {
                // Kept even when the text is empty, because the signature alone is enough for
                // `write_message` to send the block back.
                outcome.parts.emplace_back(
                    Reasoning {.text = std::move(block.text), .signature = std::move(block.signature)});
            } else if (block.type == "redacted_thinking") {
                outcome.parts.emplace_back(Reasoning {.redacted = std::move(block.data)});
            } else if (block.type == "tool_use") {
                calls = true;
                // Has to run before the name and text are moved into the call below.
                auto arguments = read_arguments(block.name, block.text);
                // Arguments cut short by the token limit may not parse; past the limit of values
                // they are refused whatever the reason the reply ended.
                if (!arguments && (!cut || arguments_past_limit())) return fail(std::move(arguments).error());
                ToolCall call {.id = std::move(block.id),
                    .name = std::move(block.name),
                    .arguments_text = std::move(block.text)};
                // A call cut short keeps its raw text but leaves `arguments` at its default.
                if (arguments) call.arguments = std::move(*arguments);
                // A tool without input may get no argument pieces at all; the empty text is then
                // replaced by an empty object so that it is still valid JSON.
                if (call.arguments_text.empty()) call.arguments_text = "{}";
                outcome.parts.emplace_back(std::move(call));
            }
        }
        // The total is worked out here from the two sums: input 3210 and output 50 give 3260.
        // Saturating, so huge reported counts stop at the maximum and do not wrap to small ones.
        m_usage.total = saturating_add(m_usage.input, m_usage.output);
        outcome.usage = m_usage;
        // A cut reply reports Length even when it holds calls, since the arguments of its last
        // call may be incomplete.
        outcome.stop = cut ? StopReason::Length : calls ? StopReason::ToolCalls : StopReason::Done;
        return outcome;
    }

    Result<void> take(std::string_view event_type, EventValue data, ItemQueue& items) override
    {
        // The type inside the data wins; the event's own name is used just when the data gives
        // none.
        std::string_view type = string_at(data, "type");
        if (type.empty()) type = event_type;
        if (type == "content_block_delta") {
            // A delta whose index no content_block_start has opened is dropped without failing the
            // reply.
            Block* block = block_at(unsigned_at(data, "index"));
            const auto delta = data.find("delta");
            if (!block || !delta) return {};
            const auto kind = delta_kind(string_at(delta, "type"));
            // `piece_key` names the one member that holds the piece for this kind. Kinds not known
            // here are ignored, so a delta type added later does not end the reply.
            if (kind != DeltaKind::Other)
                return take_delta(*block, kind, string_at(delta, piece_key(kind)), items);
            return {};
        }
        if (type == "error") return reported_error(string_at(data.find("error"), "message"));
        // The usage sits inside the message here but at the top level of message_delta;
        // `take_usage` merges the two.
        if (type == "message_start") {
            take_usage(data.find("message").find("usage"));
            return {};
        }
        if (type == "message_delta") {
            // An event without a stop reason leaves an earlier one standing. The text comes from
            // the server, so it is bounded before it is stored.
            if (auto reason = string_at(data.find("delta"), "stop_reason"); !reason.empty())
                m_stop = bounded_text(reason, max_reason_bytes);
            take_usage(data.find("usage"));
            return {};
        }
        // The reply is marked as ended by this event, not by the stop reason that comes before it.
        if (type == "message_stop") {
            mark_ended();
            return {};
        }
        if (type == "content_block_start") {
            const auto content = data.find("content_block");
            if (!content) return {};
            // Measured before any of it is copied.
            if (string_at(content, "signature").size() > max_signature_bytes)
                return fail(member_too_long_error(vendor, "thinking signature", max_signature_bytes));
            if (string_at(content, "type") == "tool_use")
                TRY(check_call_labels(vendor, string_at(content, "name"), {string_at(content, "id")}));
            Block block {
                .index = unsigned_at(data, "index"), .type = std::string(string_at(content, "type"))};
            // A start event may already carry text. It is queued as a delta at once, so that the
            // items joined together match the block's text.
            if (block.type == "text") {
                block.text = string_at(content, "text");
                if (!block.text.empty()) items.push_back(TextDelta {block.text});
            } else if (block.type == "thinking") {
                block.text = string_at(content, "thinking");
                block.signature = string_at(content, "signature");
                if (!block.text.empty()) items.push_back(ReasoningDelta {block.text});
            } else if (block.type == "redacted_thinking") {
                // The data is kept for sending back and is not shown: the item has an empty text
                // and just the block flag.
                block.data = string_at(content, "data");
                items.push_back(ReasoningDelta {.text = {}, .block = true});
            } else if (block.type == "tool_use") {
                // The start event's own input is not read; the arguments come from the deltas
                // alone. The id has to be stored now because each later argument piece is queued
                // under it.
                block.id = string_at(content, "id");
                block.name = string_at(content, "name");
                items.push_back(ToolCallDelta {block.id, ToolCallDelta::Field::Name, block.name});
            }
            // Counts the record itself besides its strings, so a reply of very many empty blocks
            // still grows toward the limit.
            keep(record_bytes<Block> + block.type.size() + block.signature.size() + block.data.size()
                + block.id.size() + block.name.size());
            // The pointer stays valid because a deque does not move its elements when one is added
            // at the end. If index 1 is started twice, both blocks become parts of the outcome,
            // but the deltas go to the first.
            Block& kept = m_blocks.emplace_back(std::move(block));
            // The first block of an index is the one its deltas go to.
            m_block_at.try_emplace(kept.index, &kept);
            return {};
        }
        return {}; // ping, content_block_stop and event types added later
    }

    // The content_block_delta events, read without the document when they have the usual form.
    bool take_quick(std::string_view event_type, std::string_view data, ItemQueue& items) override
    {
        // Returning false hands the event to the document's reading, so nothing may be queued or
        // appended before the last check has passed; otherwise the piece would be taken twice.
        if (!json::Scanner::is(event_type, "content_block_delta")) return false;
        DeltaFields fields;
        if (!read_quick(m_layouts, data, fields, read_delta)) return false;
        Block* block = block_at(fields.numbers[0]);
        // A signature is measured with the rest of its block's, which may refuse it: the
        // document's reading takes those.
        if (!block || fields.kind == DeltaKind::Signature) return false;
        (void)take_delta(*block, fields.kind, fields.strings[0], items);
        // The result dropped above cannot be a failure: `take_delta` fails for signatures alone,
        // and those were turned away before it.
        return true;
    }

private:
    enum class DeltaKind { Text, Arguments, Thinking, Signature, Other };

    // What the quick reading takes from a content_block_delta event.
    struct DeltaFields {
        std::array<std::string_view, 1> strings {}; // the piece
        std::array<uint64_t, 1> numbers {}; // the block's index
        DeltaKind kind = DeltaKind::Other;
    };

    // Reads the event in one pass and gives false for a form it does not expect. `seen` has bit 1
    // for the type, 2 for the index and 4 for the delta.
    static bool read_delta(json::Scanner& scanner, DeltaFields& fields)
    {
        std::string_view type, kind_name;
        std::string_view& piece = fields.strings[0];
        unsigned seen = 0; // a repeated member is the document's to settle
        const bool read = scanner.object([&](std::string_view key) {
            // `exchange` sets the bit and returns the old value: the first "type" finds 0 and is
            // read, a second finds the bit set and gives the event up.
            if (json::Scanner::is(key, "type"))
                return !(std::exchange(seen, seen | 1) & 1) && scanner.string(type);
            if (json::Scanner::is(key, "index"))
                return !(std::exchange(seen, seen | 2) & 2) && scanner.unsigned_integer(fields.numbers[0]);
            if (!json::Scanner::is(key, "delta")) return scanner.skip();
            if (std::exchange(seen, seen | 4) & 4) return false;
            unsigned delta_seen = 0;
            // The delta's type may come after its piece, so the key is remembered and compared
            // with the type once the whole object has been read.
            std::string_view piece_name;
            return scanner.object([&](std::string_view inner) {
                if (json::Scanner::is(inner, "type")) {
                    if (std::exchange(delta_seen, delta_seen | 1) & 1) return false;
                    return scanner.string(kind_name);
                }
                if (json::Scanner::is(inner, "text") || json::Scanner::is(inner, "partial_json")
                    || json::Scanner::is(inner, "thinking")) {
                    // One piece per delta; another is a form left to the document.
                    if (std::exchange(delta_seen, delta_seen | 2) & 2) return false;
                    piece_name = inner;
                    return scanner.string(piece);
                }
                return !json::Scanner::is(inner, "signature") && scanner.skip();
            }) && (kind_name.empty() || piece_name == piece_key(delta_kind(kind_name)));
        });
        // 7 means that type, index and delta were all there; an event without an index stops at 5.
        // The type in the data is checked besides the event's name because `take` goes by the
        // data.
        if (!read || seen != 7 || !json::Scanner::is(type, "content_block_delta")) return false;
        fields.kind = delta_kind(kind_name);
        // A default `string_view` has a null pointer, so this turns away a delta in which no piece
        // was read.
        return fields.kind != DeltaKind::Other && piece.data() != nullptr;
    }

    // Both readings use this mapping. An unknown name gives Other, which `take` ignores and the
    // quick reading refuses.
    static DeltaKind delta_kind(std::string_view name)
    {
        if (json::Scanner::is(name, "text_delta")) return DeltaKind::Text;
        if (json::Scanner::is(name, "input_json_delta")) return DeltaKind::Arguments;
        if (json::Scanner::is(name, "thinking_delta")) return DeltaKind::Thinking;
        if (json::Scanner::is(name, "signature_delta")) return DeltaKind::Signature;
        return DeltaKind::Other;
    }
    // The counterpart of `delta_kind`. A kind added here also needs its key among those
    // `read_delta` accepts, or its events are read through the document alone.
    static std::string_view piece_key(DeltaKind kind)
    {
        switch (kind) {
        case DeltaKind::Text:
            return "text";
        case DeltaKind::Arguments:
            return "partial_json";
        case DeltaKind::Thinking:
            return "thinking";
        case DeltaKind::Signature:
            return "signature";
        case DeltaKind::Other:
            break;
        }
        return {};
    }

    // A piece is appended to its block in place; an empty one hands out no item. Only a signature
    // past its bound fails.
    Result<void> take_delta(Block& block, DeltaKind kind, std::string_view piece, ItemQueue& items)
    {
        switch (kind) {
        case DeltaKind::Text:
            append_reply_piece(block.text, piece);
            items.add_text(piece);
            break;
        case DeltaKind::Arguments:
            append_reply_piece(block.text, piece);
            // Queued under the block's id, so pieces of several calls can be told apart.
            items.add_call_piece(block.id, ToolCallDelta::Field::Arguments, piece);
            break;
        case DeltaKind::Thinking:
            append_reply_piece(block.text, piece);
            items.add_reasoning(piece);
            break;
        case DeltaKind::Signature:
            // One piece is measured before it is copied; the pieces together count toward the
            // reply's limit as they come.
            if (piece.size() > max_signature_bytes)
                return fail(member_too_long_error(vendor, "thinking signature", max_signature_bytes));
            block.signature += piece;
            keep(piece.size());
            break;
        case DeltaKind::Other:
            break;
        }
        return {};
    }

    // Null for an index not yet started; callers have to check.
    Block* block_at(uint64_t index)
    {
        const auto found = m_block_at.find(index);
        return found == m_block_at.end() ? nullptr : found->second;
    }

    // Input is replaced just when "input_tokens" is there, so a later event with output alone
    // keeps the first count. With 10 input tokens, 200 written to the cache and 3000 read from it,
    // the input is 3210. Output reported as 5 and then 40 ends as 40, not 45.
    void take_usage(EventValue usage)
    {
        if (!usage.is_object()) return;
        if (usage.find("input_tokens"))
            m_usage.input = saturating_add(saturating_add(unsigned_at(usage, "input_tokens"),
                                               unsigned_at(usage, "cache_creation_input_tokens")),
                unsigned_at(usage, "cache_read_input_tokens"));
        // Cumulative over the message, not a delta.
        if (usage.find("output_tokens")) m_usage.output = unsigned_at(usage, "output_tokens");
    }

    std::deque<Block> m_blocks {}; // where they are: `m_block_at` points into it
    // A delta names its block by index; searched through the blocks, a reply of many blocks took
    // time with the square of their number.
    std::unordered_map<uint64_t, Block*> m_block_at {};
    Usage m_usage {};
    std::string m_stop {};
    json::LearnedLayouts<DeltaFields> m_layouts;
};

// The wire's word for Required is "any". The return after the switch covers a value outside the
// enum and falls back to auto.
json::Value tool_choice_value(const ToolChoice& choice)
{
    switch (choice.mode) {
    case ToolChoiceMode::Auto:
        return json::Object {{"type", "auto"}};
    case ToolChoiceMode::None:
        return json::Object {{"type", "none"}};
    case ToolChoiceMode::Required:
        return json::Object {{"type", "any"}};
    case ToolChoiceMode::Named:
        return json::Object {{"type", "tool"}, {"name", choice.name}};
    }
    return json::Object {{"type", "auto"}};
}

// The HTTP side of the format. It adds no state to its base, and its methods are const, so what
// changes during a reply lives in the parser.
class AnthropicModel : public HttpModel {
public:
    using HttpModel::HttpModel;

protected:
    // The turn is not used: address and headers are the same for each request, and `write_body`
    // writes what differs.
    http::Request make_request(const TurnRequest&) const override
    {
        http::Request request;
        // The version segment is added here, so the configured endpoint has to end before it.
        request.url = endpoint() + "/v1/messages";
        request.headers.emplace_back("Accept", "text/event-stream");
        request.headers.emplace_back("anthropic-version", "2023-06-01");
        // The key goes in its own header, not as a bearer token; without a key the header is left
        // out.
        if (!key().empty()) request.headers.emplace_back("x-api-key", std::string(key().view()));
        return request;
    }

    void write_body(const TurnRequest& turn, BodyWriter& body) const override
    {
        // The API requires a token limit, so a default is sent when the turn sets none. The chat
        // format leaves the member out instead.
        body.members(
            "model", turn.model, "max_tokens", turn.max_tokens.value_or(anthropic_default_max_tokens));
        // The preamble is a member of its own in this format, not a first message.
        if (!turn.preamble.empty()) body.members("system", turn.preamble);
        body.members("messages", [&] {
            body.array(turn.messages, [&](const Message& message) { write_message(body, message); });
        });
        if (!turn.tools.empty())
            body.members("tools", [&] {
                body.array(turn.tools, [&](const ToolDefinition& tool) {
                    body.object(
                        "name", tool.name, "description", tool.description, "input_schema", tool.parameters);
                });
            });
        if (turn.tool_choice) body.members("tool_choice", tool_choice_value(*turn.tool_choice));
        if (turn.temperature) body.members("temperature", *turn.temperature);
        // The parser reads events alone, so the reply has to be streamed.
        body.members("stream", true);
    }

    std::unique_ptr<WireParser> make_parser() const override { return std::make_unique<AnthropicParser>(); }

private:
    // Writes exactly one object for a message of any role, so it fits as the element writer of the
    // messages array.
    static void write_message(BodyWriter& body, const Message& message)
    {
        if (message.role == Message::Role::User) {
            body.object("role", "user", "content", message.text);
            return;
        }
        // This format has no tool role: the results go back inside one user message, so three
        // results make one message with three blocks, each tied to its call by id.
        if (message.role == Message::Role::Tool) {
            body.object("role", "user", "content", [&] {
                body.array(message.results, [&](const ToolResult& result) {
                    body.begin_object();
                    body.members(
                        "type", "tool_result", "tool_use_id", result.call_id, "content", result.output);
                    if (result.is_error) body.members("is_error", true);
                    body.end_object();
                });
            });
            return;
        }
        body.object("role", "assistant", "content", [&] {
            body.begin_array();
            for (const auto& part : message.parts) {
                // Empty text is left out because the API refuses empty text blocks.
                if (const auto* text = std::get_if<Text>(&part); text && !text->text.empty())
                    body.object("type", "text", "text", text->text);
                // Thinking goes back unchanged, signature included, or the next request is refused.
                if (const auto* reasoning = std::get_if<Reasoning>(&part)) {
                    // Redacted data goes first in the choice. Reasoning with neither data nor
                    // signature, such as the chat format's parser produces, writes nothing.
                    if (!reasoning->redacted.empty())
                        body.object("type", "redacted_thinking", "data", reasoning->redacted);
                    else if (!reasoning->signature.empty())
                        body.object("type", "thinking", "thinking", reasoning->text, "signature",
                            reasoning->signature);
                }
                // The input is written as a JSON value here, where the chat format sends it as a
                // string of JSON.
                if (const auto* call = std::get_if<ToolCall>(&part))
                    body.object("type", "tool_use", "id", call->id, "name", call->name, "input",
                        [&] { write_arguments(body, *call); });
            }
            body.end_array();
        });
    }
};

} // namespace

std::shared_ptr<CompletionModel> make_anthropic_model(http::Client client, HttpModelConfig config)
{
    return std::make_shared<AnthropicModel>(std::move(client), std::move(config));
}

// Gives a parser without a model or client. The reading is set before the caller can feed it an
// event.
std::unique_ptr<WireParser> make_anthropic_parser(EventReading reading)
{
    auto parser = std::make_unique<AnthropicParser>();
    parser->set_reading(reading);
    return parser;
}

} // namespace llm
