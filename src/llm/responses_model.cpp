// OpenAI's responses wire format: typed events, flat tool declarations, stateless input items.

#include "llm/event_stream_parser.h"
#include "llm/http_model.h"
#include "platform/json/writer.h"

#include <deque>
#include <fmt/format.h>
#include <unordered_map>

namespace llm {

namespace {

constexpr std::string_view vendor = "OpenAI";

struct OutputEntry {
    uint64_t index = 0;
    json::Value item {}; // as added, replaced by the finished item
    std::string text {}; // message text or reasoning summary received so far
    std::string arguments {}; // function-call arguments received so far
    size_t kept = 0; // the bytes of the item counted beyond the text and arguments
    bool done = false;
    // The item's "id" and "call_id", looked up for every delta.
    std::string id {};
    std::string call_id {};
};

class ResponsesParser : public EventStreamParser {
public:
    ResponsesParser()
        : EventStreamParser(
            std::string(vendor), {.after_end = AfterEnd::Skip, .done_marker = DoneMarker::Skipped})
    {
    }

protected:
    Result<TurnOutcome> outcome() override
    {
        TurnOutcome outcome;
        bool calls = false;
        for (auto& entry : m_entries) {
            const auto type = string_at(entry.item, "type");
            // The finished item is not needed once the outcome is made: its texts, which can run
            // to megabytes, are moved out of it rather than copied at the end of the turn.
            if (type == "message") {
                std::string text = entry.done ? finished_text(entry.item) : std::move(entry.text);
                if (!text.empty()) outcome.parts.emplace_back(Text {std::move(text)});
            } else if (type == "reasoning") {
                outcome.parts.emplace_back(
                    Reasoning {.text = std::move(entry.text), .raw = std::move(entry.item)});
            } else if (type == "function_call") {
                calls = true;
                ToolCall call {.id = std::string(string_at(entry.item, "call_id")),
                    .name = std::string(string_at(entry.item, "name")),
                    .item_id = std::string(string_at(entry.item, "id"))};
                call.arguments_text
                    = entry.done ? take_string(entry.item, "arguments") : std::move(entry.arguments);
                auto arguments = read_arguments(call.name, call.arguments_text);
                if (arguments)
                    call.arguments = std::move(*arguments);
                else if (!m_cut || arguments_past_limit())
                    return fail(std::move(arguments).error());
                outcome.parts.emplace_back(std::move(call));
            }
        }
        outcome.usage = m_usage;
        outcome.stop = m_cut ? StopReason::Length : calls ? StopReason::ToolCalls : StopReason::Done;
        return outcome;
    }

    // The delta events, read without the document when they have the usual form.
    bool take_quick(std::string_view, std::string_view data, ItemQueue& items) override
    {
        DeltaFields fields;
        if (!read_quick(m_layouts, data, fields, read_delta)) return false;
        take_delta(fields.kind, fields.strings[0], fields.strings[1], items);
        return true;
    }

    Result<void> take(std::string_view event_type, EventValue data, ItemQueue& items) override
    {
        std::string_view type = string_at(data, "type");
        if (type.empty()) type = event_type;
        if (const auto kind = delta_kind(type); kind != DeltaKind::Other) {
            take_delta(kind, string_at(data, "item_id"), string_at(data, "delta"), items);
            return {};
        }
        if (type == "error") {
            std::string_view message = string_at(data, "message");
            if (const auto error = data.find("error"); error && message.empty())
                message = string_at(error, "message");
            return reported_error(message);
        }
        if (type == "response.failed") {
            const auto message = string_at(data.find("response").find("error"), "message");
            return fail(fmt::format("{} reported that the response failed: {}", vendor,
                message.empty() ? "no message" : bounded_text(message, max_error_message_bytes)));
        }
        if (type == "response.completed" || type == "response.incomplete") {
            mark_ended();
            if (const auto response = data.find("response")) {
                take_usage(response);
                if (type == "response.incomplete") {
                    const auto reason = string_at(response.find("incomplete_details"), "reason");
                    m_cut = reason == "max_output_tokens" || reason == "max_tokens";
                    if (!m_cut)
                        return fail(fmt::format("{} ended the response early: {}", vendor,
                            reason.empty() ? "no reason given" : bounded_text(reason, max_reason_bytes)));
                }
            }
            return {};
        }
        if (type == "response.output_item.added" || type == "response.output_item.done") {
            const uint64_t index = unsigned_at(data, "output_index");
            const auto item = data.find("item");
            if (!item.is_object()) return {};
            // Whichever event brings a call's name and ids, added or done, they are bounded
            // here: the finished item's go to the caller without an item of their own.
            if (string_at(item, "type") == "function_call")
                TRY(check_call_labels(vendor, string_at(item, "name"), {string_at(item, "call_id")}));
            json::Value built = TRY(build_value(item));
            OutputEntry* entry = entry_at(index);
            if (!entry) entry = &add_entry(index);
            set_item(*entry, std::move(built));
            if (type == "response.output_item.done") {
                entry->done = true;
                keep_item(*entry);
                return {};
            }
            if (string_at(item, "type") == "function_call") {
                const std::string call_id(string_at(item, "call_id"));
                items.push_back(ToolCallDelta {
                    call_id, ToolCallDelta::Field::Name, std::string(string_at(item, "name"))});
                if (auto arguments = string_at(item, "arguments"); !arguments.empty()) {
                    append_reply_piece(entry->arguments, arguments);
                    items.add_call_piece(call_id, ToolCallDelta::Field::Arguments, arguments);
                }
            }
            keep_item(*entry);
            return {};
        }
        return {};
    }

private:
    enum class DeltaKind { Text, Arguments, Reasoning, Other };

    // The string member `key` of `value`, moved out; empty when it is not a string.
    static std::string take_string(json::Value& value, std::string_view key)
    {
        auto* member = value.find(key);
        return member && member->is_string() ? std::move(member->as_string()) : std::string();
    }

    // The text of a finished message item: its content pieces' texts, joined.
    static std::string finished_text(json::Value& item)
    {
        std::string text;
        auto* content = item.find("content");
        if (!content || !content->is_array()) return text;
        for (auto& piece : content->as_array()) {
            if (text.empty())
                text = take_string(piece, "text");
            else
                text += string_at(piece, "text");
        }
        return text;
    }

    // What the quick reading takes from a delta event.
    struct DeltaFields {
        std::array<std::string_view, 2> strings {}; // the item id, the piece
        std::array<uint64_t, 0> numbers {};
        DeltaKind kind = DeltaKind::Other;
        // "output_index" and "sequence_number" (which counts the events) are skipped.
        static constexpr bool skips_numbers_after = true;
    };

    static bool read_delta(json::Scanner& scanner, DeltaFields& fields)
    {
        using json::Scanner;
        std::string_view type;
        unsigned seen = 0; // a repeated member is the document's to settle
        const auto once = [&seen](unsigned bit) { return !(std::exchange(seen, seen | bit) & bit); };
        const bool read = scanner.object([&](std::string_view key) {
            // Any other type is the document's: an event that carries a whole item (of megabytes,
            // once a call is done) is then not read through first.
            if (Scanner::is(key, "type"))
                return once(1) && scanner.string(type) && delta_kind(type) != DeltaKind::Other;
            if (Scanner::is(key, "item_id")) return once(2) && scanner.string(fields.strings[0]);
            if (Scanner::is(key, "delta")) return once(4) && scanner.string(fields.strings[1]);
            return scanner.skip();
        });
        // Without its own type the event's would count; that form is the document's.
        if (!read || !(seen & 1) || type.empty()) return false;
        fields.kind = delta_kind(type);
        return fields.kind != DeltaKind::Other;
    }

    static DeltaKind delta_kind(std::string_view type)
    {
        using json::Scanner;
        if (Scanner::is(type, "response.output_text.delta") || Scanner::is(type, "response.refusal.delta"))
            return DeltaKind::Text;
        if (Scanner::is(type, "response.function_call_arguments.delta")) return DeltaKind::Arguments;
        if (Scanner::is(type, "response.reasoning_summary_text.delta")
            || Scanner::is(type, "response.reasoning_text.delta"))
            return DeltaKind::Reasoning;
        return DeltaKind::Other;
    }

    void take_delta(DeltaKind kind, std::string_view item_id, std::string_view delta, ItemQueue& items)
    {
        switch (kind) {
        case DeltaKind::Text: {
            if (delta.empty()) return;
            auto* entry = entry_of_item(item_id);
            if (!entry) {
                // Text of an item that was never announced still belongs to the reply, after the rest.
                entry = &add_entry(uint64_t(1) << 32 | m_entries.size());
                set_item(*entry, json::Object {{"id", std::string(item_id)}, {"type", "message"}});
                keep_item(*entry);
            }
            append_reply_piece(entry->text, delta);
            items.add_text(delta);
            return;
        }
        case DeltaKind::Arguments: {
            auto* entry = entry_of_item(item_id);
            if (delta.empty() || !entry) return;
            append_reply_piece(entry->arguments, delta);
            items.add_call_piece(entry->call_id, ToolCallDelta::Field::Arguments, delta);
            return;
        }
        case DeltaKind::Reasoning:
            if (delta.empty()) return;
            if (auto* entry = entry_of_item(item_id)) append_reply_piece(entry->text, delta);
            items.add_reasoning(delta);
            return;
        case DeltaKind::Other:
            return;
        }
    }

    OutputEntry& add_entry(uint64_t index)
    {
        OutputEntry& entry = m_entries.emplace_back(OutputEntry {.index = index});
        m_entry_at.emplace(index, &entry);
        keep(record_bytes<OutputEntry> + record_bytes<std::string_view>);
        return entry;
    }

    // The item as added or finished, and the ids its deltas find it by.
    void set_item(OutputEntry& entry, json::Value value)
    {
        entry.item = std::move(value);
        entry.call_id = string_at(entry.item, "call_id");
        const auto id = string_at(entry.item, "id");
        if (id == entry.id && m_entry_of_item.contains(entry.id)) return;
        // The lookup's key views the entry's own id, so it goes before the id changes.
        if (const auto found = m_entry_of_item.find(entry.id);
            found != m_entry_of_item.end() && found->second == &entry)
            m_entry_of_item.erase(found);
        entry.id = id;
        m_entry_of_item.try_emplace(entry.id, &entry);
    }

    // Counts what an item holds beyond the text and arguments its deltas brought: every byte of
    // it (ids, names, the encrypted content of reasoning, which goes back as it came), the fixed
    // size of its values, and the ids the entry keeps besides.
    void keep_item(OutputEntry& entry)
    {
        const size_t counted = entry.text.size() + entry.arguments.size() + entry.kept;
        const size_t bytes = value_bytes(entry.item) + entry.id.size() + entry.call_id.size();
        if (bytes <= counted) return;
        entry.kept += bytes - counted;
        keep(bytes - counted);
    }

    // Found by index and by id, not searched for: a reply of many items took time with the square
    // of their number.
    OutputEntry* entry_at(uint64_t index)
    {
        const auto found = m_entry_at.find(index);
        return found == m_entry_at.end() ? nullptr : found->second;
    }
    OutputEntry* entry_of_item(std::string_view item_id)
    {
        const auto found = m_entry_of_item.find(item_id);
        return found == m_entry_of_item.end() ? nullptr : found->second;
    }

    void take_usage(EventValue response)
    {
        const auto usage = response.find("usage");
        if (!usage.is_object()) return;
        m_usage.input = unsigned_at(usage, "input_tokens");
        m_usage.output = unsigned_at(usage, "output_tokens");
        m_usage.total = unsigned_at(usage, "total_tokens");
        if (m_usage.total == 0) m_usage.total = saturating_add(m_usage.input, m_usage.output);
    }

    std::deque<OutputEntry> m_entries {}; // where they are: the lookups point into it
    std::unordered_map<uint64_t, OutputEntry*> m_entry_at {};
    // The first entry of each id; the key views the entry's id.
    std::unordered_map<std::string_view, OutputEntry*> m_entry_of_item {};
    Usage m_usage {};
    bool m_cut = false;
    json::LearnedLayouts<DeltaFields> m_layouts;
};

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
        return json::Object {{"type", "function"}, {"name", choice.name}};
    }
    return "auto";
}

class ResponsesModel : public HttpModel {
public:
    using HttpModel::HttpModel;

protected:
    http::Request make_request(const TurnRequest&) const override
    {
        http::Request request;
        request.url = endpoint() + "/responses";
        request.headers.emplace_back("Accept", "text/event-stream");
        if (!key().empty()) request.bearer = key().duplicate();
        return request;
    }

    void write_body(const TurnRequest& turn, BodyWriter& body) const override
    {
        body.members("model", turn.model);
        if (!turn.preamble.empty()) body.members("instructions", turn.preamble);
        body.members("input", [&] {
            body.begin_array();
            for (const auto& message : turn.messages)
                write_message(body, message);
            body.end_array();
        });
        body.members("stream", true);
        if (turn.max_tokens) body.members("max_output_tokens", *turn.max_tokens);
        if (turn.temperature) body.members("temperature", *turn.temperature);
        if (!turn.tools.empty())
            body.members("tools", [&] {
                body.array(turn.tools, [&](const ToolDefinition& tool) {
                    body.object("type", "function", "name", tool.name, "description", tool.description,
                        "parameters", tool.parameters);
                });
            });
        if (turn.tool_choice) body.members("tool_choice", tool_choice_value(*turn.tool_choice));
    }

    std::unique_ptr<WireParser> make_parser() const override { return std::make_unique<ResponsesParser>(); }

private:
    // A message goes in as one or more items of the input.
    static void write_message(BodyWriter& body, const Message& message)
    {
        switch (message.role) {
        case Message::Role::User:
            body.object("role", "user", "content", message.text);
            return;
        case Message::Role::Tool:
            for (const auto& result : message.results)
                body.object(
                    "type", "function_call_output", "call_id", result.call_id, "output", result.output);
            return;
        case Message::Role::Assistant:
            break;
        }
        for (const auto& part : message.parts) {
            if (const auto* text = std::get_if<Text>(&part); text && !text->text.empty())
                body.object("role", "assistant", "content", text->text);
            // Reasoning items go back as they came, for reasoning models to continue from them.
            if (const auto* reasoning = std::get_if<Reasoning>(&part);
                reasoning && reasoning->raw.is_object())
                body.value(reasoning->raw);
            if (const auto* call = std::get_if<ToolCall>(&part)) {
                body.begin_object();
                body.members("type", "function_call");
                if (!call->item_id.empty()) body.members("id", call->item_id);
                body.members("call_id", call->id, "name", call->name, "arguments",
                    [&] { write_arguments_text(body, *call); });
                body.end_object();
            }
        }
    }
};

} // namespace

std::shared_ptr<CompletionModel> make_responses_model(http::Client client, HttpModelConfig config)
{
    return std::make_shared<ResponsesModel>(std::move(client), std::move(config));
}

std::unique_ptr<WireParser> make_responses_parser(EventReading reading)
{
    auto parser = std::make_unique<ResponsesParser>();
    parser->set_reading(reading);
    return parser;
}

} // namespace llm
