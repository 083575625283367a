#include "llm/http_model.h"

#include "llm/client.h"
#include "platform/http/read_ahead.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/text.h"

#include <algorithm>
#include <fmt/format.h>

namespace llm {

namespace {

// Error bodies are short; a server that streams megabytes with an error status is cut here.
constexpr size_t max_error_body = max_error_message_bytes;

// An event may spell what it carries in far more bytes than that (an escape takes twelve bytes
// for a character of four), so one still being received may grow to a few times the reply's
// limit before what it carries is known to pass it.
constexpr size_t max_held_event = 4 * max_reply_bytes;

// The bytes of text, reasoning or call arguments an item carries.
size_t carried_bytes(const StreamItem& item)
{
    if (const auto* text = std::get_if<TextDelta>(&item)) return text->text.size();
    if (const auto* reasoning = std::get_if<ReasoningDelta>(&item)) return reasoning->text.size();
    if (const auto* piece = std::get_if<ToolCallDelta>(&item))
        return piece->field == ToolCallDelta::Field::Arguments ? piece->text.size() : 0;
    return 0;
}

class HttpTurnReader : public TurnReader {
public:
    HttpTurnReader(
        std::string vendor, std::unique_ptr<http::ReadAhead> body, std::unique_ptr<WireParser> parser)
        : m_vendor(std::move(vendor))
        , m_parser(std::move(parser))
        , m_body(std::move(body))
    {
    }

    Result<std::optional<TurnOutcome>> read(ItemQueue& items) override
    {
        // The body is received on a thread of its own while the parser reads what came before
        // (on one thread the two took turns); a parser error, or a reply past its limit, stops
        // the transfer and is the turn's error.
        std::optional<std::string> sink_error;
        auto more = m_body->read_some([&](std::string_view chunk) -> Result<void> {
            auto fed = take(chunk, items);
            if (!fed) sink_error = std::move(fed).error();
            return fed;
        });
        if (sink_error) return fail(crypto::scrub(std::move(*sink_error)));
        if (!more) return fail(crypto::scrub(fmt::format("{} stream failed: {}", m_vendor, more.error())));
        if (*more) return std::optional<TurnOutcome>();
        auto outcome = m_parser->finish(items);
        if (!outcome) return fail(crypto::scrub(std::move(outcome).error()));
        return std::optional<TurnOutcome>(std::move(*outcome));
    }

private:
    // Feeds the parser and counts what the chunk added to the reply: the items after the last one
    // waiting, and what that one grew by (a piece joins the waiting piece of its kind).
    Result<void> take(std::string_view chunk, ItemQueue& items)
    {
        const size_t first = items.empty() ? 0 : items.size() - 1;
        const size_t before = items.empty() ? 0 : carried_bytes(items.back());
        TRY(m_parser->feed(chunk, items));
        size_t after = 0;
        for (size_t at = first; at < items.size(); ++at)
            after += carried_bytes(items[at]);
        m_carried += after - before;
        if (auto label = overlong_label(items, first))
            return fail(call_label_too_long_error(m_vendor, *label));
        const bool too_long = m_carried > max_reply_bytes
            || m_carried + m_parser->kept_bytes() > max_reply_bytes + reply_record_room;
        if (too_long) return fail(reply_too_long_error(m_vendor));
        // Nothing of an event still being received has been counted yet: its own limit is named.
        if (m_parser->held_bytes() > max_held_event)
            return fail(held_too_long_error(m_vendor, m_parser->held_unit()));
        return {};
    }

    // The label of a call among the items from `first` that is past its bound. A name that comes
    // in pieces is bounded whole by its parser.
    static std::optional<CallLabel> overlong_label(const ItemQueue& items, size_t first)
    {
        for (size_t at = first; at < items.size(); ++at) {
            const auto* piece = std::get_if<ToolCallDelta>(&items[at]);
            if (!piece) continue;
            if (piece->call_id.size() > max_call_label_bytes) return CallLabel::Id;
            if (piece->field == ToolCallDelta::Field::Name && piece->text.size() > max_call_label_bytes)
                return CallLabel::Name;
        }
        return std::nullopt;
    }

    std::string m_vendor;
    std::unique_ptr<WireParser> m_parser;
    std::unique_ptr<http::ReadAhead> m_body;
    size_t m_carried = 0;
};

// About the size of the request body: its texts, arguments and results, and room for the rest.
// Written into a buffer of this size, a body of megabytes is neither copied nor regrown on the way.
size_t body_size_estimate(const TurnRequest& turn)
{
    size_t size = 16 * 1024 + turn.preamble.size();
    for (const auto& message : turn.messages) {
        size += message.text.size();
        for (const auto& result : message.results)
            size += result.output.size() + 64;
        for (const auto& part : message.parts)
            std::visit(
                [&](const auto& piece) {
                    using Part = std::decay_t<decltype(piece)>;
                    if constexpr (std::is_same_v<Part, Text>)
                        size += piece.text.size() + piece.signature.size() + 64;
                    else if constexpr (std::is_same_v<Part, Reasoning>)
                        size += piece.text.size() + piece.signature.size() + piece.redacted.size() + 64;
                    else
                        size += piece.arguments_text.size() + piece.signature.size() + 128;
                },
                part);
    }
    return size + size / 8; // escapes
}

bool is_http_url(std::string_view url)
{
    return (url.starts_with("http://") && url.size() > 7) || (url.starts_with("https://") && url.size() > 8);
}

} // namespace

HttpModel::HttpModel(http::Client client, HttpModelConfig config)
    : m_client(std::move(client))
    , m_config(std::move(config))
{
}

Result<std::unique_ptr<TurnReader>> HttpModel::start_turn(const TurnRequest& turn, std::stop_token stop)
{
    http::Request request = make_request(turn);
    request.method = "POST";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body.reserve(body_size_estimate(turn));
    {
        // The text is complete once its writer is gone.
        BodyWriter writer(request.body, turn.extra);
        write_body(turn, writer);
        writer.finish();
    }
    auto body = std::make_unique<http::ReadAhead>(std::move(stop));
    request.stop = body->stop_token();
    if (m_config.timeout) request.timeout = m_config.timeout;
    auto opened = m_client.open(std::move(request));
    if (!opened)
        return fail(
            crypto::scrub(fmt::format("{} could not be reached: {}", m_config.vendor, opened.error())));
    if (!http::is_success(opened->status())) {
        const long status = opened->status();
        std::string body;
        (void)opened->read_into([&](std::string_view chunk) -> Result<void> {
            body.append(chunk.substr(0, max_error_body - std::min(body.size(), max_error_body)));
            if (body.size() >= max_error_body) return fail("error body too long");
            return {};
        });
        std::string message = vendor_error_message(body);
        if (message.empty()) message = "no message";
        return fail(crypto::scrub(fmt::format("{} refused the request with status {}: {}", m_config.vendor,
            http::status_text(status), message)));
    }
    body->start(std::move(*opened));
    return std::unique_ptr<TurnReader>(
        std::make_unique<HttpTurnReader>(m_config.vendor, std::move(body), make_parser()));
}

std::string call_label_too_long_error(std::string_view vendor, CallLabel label)
{
    return fmt::format(
        "{} sent a tool call whose {} is longer than the limit of 4 KiB; the rest of the reply was "
        "not read.",
        vendor, label == CallLabel::Name ? "name" : "id");
}

std::string values_limit_error(std::string_view vendor, ValuesOf what)
{
    switch (what) {
    case ValuesOf::Event:
    case ValuesOf::Line: {
        const std::string_view unit = what == ValuesOf::Event ? "event" : "line";
        return fmt::format("{} sent {} {} that holds more values than the limit of {} for one {}; the rest "
                           "of the reply was not read.",
            vendor, what == ValuesOf::Event ? "an" : "a", unit, max_read_values, unit);
    }
    case ValuesOf::Arguments:
        break;
    }
    return fmt::format("{} sent tool-call arguments that hold more values than the limit of {} for the "
                       "calls of one reply.",
        vendor, max_read_values);
}

std::string held_too_long_error(std::string_view vendor, std::string_view unit)
{
    return fmt::format("{} sent {} {} longer than the limit of {} MiB for one {}; the rest of the reply was "
                       "not read.",
        vendor, unit == "event" ? "an" : "a", unit, max_held_event / (1024 * 1024), unit);
}

std::string string_limit_error(std::string_view vendor, std::string_view unit)
{
    return fmt::format("{} sent {} {} that holds a key or string longer than the limit of {} MiB for one "
                       "reply; the rest of the reply was not read.",
        vendor, unit == "event" ? "an" : "a", unit, max_reply_bytes / (1024 * 1024));
}

std::string member_too_long_error(std::string_view vendor, std::string_view member, size_t limit)
{
    const std::string bound = limit % (size_t {1} << 20) == 0 ? fmt::format("{} MiB", limit >> 20)
                                                              : fmt::format("{} KiB", limit >> 10);
    return fmt::format("{} sent a {} longer than the limit of {}; the rest of the reply was not read.",
        vendor, member, bound);
}

std::string bounded_text(std::string_view text, size_t limit)
{
    return text::cut_to_bytes(text, limit);
}

Result<void> check_call_labels(
    std::string_view vendor, std::string_view name, std::initializer_list<std::string_view> ids)
{
    if (name.size() > max_call_label_bytes) return fail(call_label_too_long_error(vendor, CallLabel::Name));
    for (const auto id : ids)
        if (id.size() > max_call_label_bytes) return fail(call_label_too_long_error(vendor, CallLabel::Id));
    return {};
}

std::string reply_too_long_error(std::string_view vendor)
{
    return fmt::format("{} sent a reply longer than the limit of 8 MiB for the text, reasoning and tool-call "
                       "arguments of one reply; the rest of it was not read.",
        vendor);
}

size_t text_bytes(const json::Value& value)
{
    if (value.is_string()) return value.as_string().size();
    size_t bytes = 0;
    if (value.is_array())
        for (const auto& element : value.as_array())
            bytes += text_bytes(element);
    if (value.is_object())
        for (const auto& member : value.as_object())
            bytes += member.key.size() + text_bytes(member.value);
    return bytes;
}

size_t value_bytes(const json::Value& value)
{
    size_t bytes = sizeof(json::Value);
    if (value.is_string()) bytes += value.as_string().size();
    if (value.is_array())
        for (const auto& element : value.as_array())
            bytes += value_bytes(element);
    if (value.is_object())
        for (const auto& member : value.as_object())
            bytes
                += sizeof(json::Member) - sizeof(json::Value) + member.key.size() + value_bytes(member.value);
    return bytes;
}

void make_reply_room(std::string& text, size_t needed)
{
    // More than a read of the body brings, past the limit: what the read that passes it added.
    constexpr size_t overshoot = 256 * 1024;
    size_t room = std::max(needed, 2 * text.capacity());
    if (room > max_reply_bytes / 2) room = std::max(needed, max_reply_bytes + overshoot);
    text.reserve(room);
}

std::string vendor_error_message(std::string_view body)
{
    auto value = json::parse(body);
    if (value && value->is_array() && !value->as_array().empty()) value = value->as_array().front();
    if (value && value->is_object()) {
        if (const auto* error = value->find("error")) {
            if (error->is_string()) return error->as_string();
            if (error->is_object()) {
                if (auto text = string_at(*error, "message"); !text.empty()) return std::string(text);
            }
        }
        if (auto text = string_at(*value, "message"); !text.empty()) return std::string(text);
    }
    // Not JSON: the start of the text, on one line; a secret it cuts in two is masked whole.
    std::string text(body.substr(0, 300));
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return crypto::scrub(std::move(text));
}

BodyWriter::BodyWriter(std::string& out, const json::Object& extra)
    : m_out(out, json::TextLayout::Compact)
    , m_extra(extra)
{
    m_out.begin_object();
}

void BodyWriter::begin_object()
{
    m_out.begin_object();
    ++m_depth;
}

void BodyWriter::end_object()
{
    m_out.end_object();
    --m_depth;
}

void BodyWriter::begin_array()
{
    m_out.begin_array();
    ++m_depth;
}

void BodyWriter::end_array()
{
    m_out.end_array();
    --m_depth;
}

void BodyWriter::finish()
{
    const auto& extra = m_extra.members();
    for (auto member = extra.begin(); member != extra.end(); ++member) {
        const auto same_key = [&](const json::Member& other) { return other.key == member->key; };
        if (std::find_if(std::next(member), extra.end(), same_key) != extra.end()) continue;
        m_out.key(member->key);
        m_out.value(member->value);
    }
    m_out.end_object();
}

void write_function_tools(BodyWriter& body, const std::vector<ToolDefinition>& tools)
{
    body.array(tools, [&](const ToolDefinition& tool) {
        body.object("type", "function", "function", [&] {
            body.object("name", tool.name, "description", tool.description, "parameters", tool.parameters);
        });
    });
}

bool has_calls(const Message& message)
{
    return std::ranges::any_of(
        message.parts, [](const AssistantPart& part) { return std::holds_alternative<ToolCall>(part); });
}

void write_arguments(BodyWriter& body, const ToolCall& call)
{
    if (call.arguments.is_object())
        body.value(call.arguments);
    else
        body.object();
}

void write_arguments_text(BodyWriter& body, const ToolCall& call)
{
    if (call.arguments_text.empty())
        body.value(json::to_compact(call.arguments));
    else
        body.value(call.arguments_text);
}

std::string_view string_at(const json::Value& value, std::string_view key)
{
    const auto* member = value.find(key);
    return member && member->is_string() ? std::string_view(member->as_string()) : std::string_view();
}

Result<json::Value> parse_arguments(
    std::string_view vendor, const std::string& name, std::string_view text, json::Limits limits)
{
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return json::Value(json::Object {});
    auto value = json::parse(text, json::Duplicates::Collapse, limits);
    if (!value && json::is_too_many_values(value.error()))
        return fail(values_limit_error(vendor, ValuesOf::Arguments));
    if (!value)
        return fail(fmt::format(
            "{} sent arguments for tool \"{}\" that are not valid JSON: {}", vendor, name, value.error()));
    return value;
}

size_t value_count(const json::Value& value)
{
    size_t count = 1;
    if (value.is_array())
        for (const auto& element : value.as_array())
            count += value_count(element);
    if (value.is_object())
        for (const auto& member : value.as_object())
            count += value_count(member.value);
    return count;
}

std::string compact_arguments(json::FlatValue source, const json::Value& arguments)
{
    if (!source.is_object()) return json::to_compact(arguments);
    // Vendors write their JSON without white space, so the text the arguments came in is nearly
    // always compact already: copied, where writing it again would escape megabytes once more at
    // the end of the turn, after the last byte.
    if (source.raw_is_compact()) return std::string(source.raw());
    // A large text is written into room sized from its source once, not regrown (and copied) on
    // the way, nor kept in the history with up to twice the room it needs. The writer asks for
    // room for the worst case of the piece it writes next (a few pages), so that much is added; a
    // small text regrows at no cost worth the room.
    constexpr size_t large = 64 * 1024;
    constexpr size_t writer_margin = 32 * 1024;
    std::string text;
    if (source.raw().size() >= large) text.reserve(source.raw().size() + writer_margin);
    json::write_compact(arguments, text);
    // Escapes can spell a text several times longer than it is written; the history keeps no
    // more room than a regrown text would have.
    if (text.capacity() > 2 * text.size() + writer_margin) text.shrink_to_fit();
    return text;
}

// ---------------------------------------------------------------------------------------------
// Builders

ClientBuilder::ClientBuilder(Provider provider)
    : m_provider(provider)
{
}
ClientBuilder& ClientBuilder::api_key(crypto::SecretString key)
{
    m_key = std::move(key);
    return *this;
}
ClientBuilder& ClientBuilder::base_url(std::string endpoint)
{
    m_endpoint = std::move(endpoint);
    return *this;
}
ClientBuilder& ClientBuilder::app_identity(std::string title, std::string url)
{
    m_title = std::move(title);
    m_url = std::move(url);
    return *this;
}

Result<std::shared_ptr<CompletionModel>> ClientBuilder::build()
{
    std::string endpoint = std::move(m_endpoint);
    while (endpoint.ends_with('/'))
        endpoint.pop_back();
    // The endpoint is not repeated: it may carry a password.
    if (!is_http_url(endpoint)) return fail("the endpoint must be an http or https URL");
    if (m_key.view().find_first_of("\r\n") != std::string_view::npos)
        return fail("the API key must not contain a line break");
    for (const auto& text : {m_title, m_url})
        if (text.find_first_of("\r\n") != std::string::npos)
            return fail("the application identity must not contain a line break");
    auto client = http::Client::create();
    if (!client) return fail(std::move(client).error());

    static constexpr const char* vendors[]
        = {"OpenRouter", "OpenAI", "The OpenAI-compatible endpoint", "Anthropic", "Gemini", "Ollama"};
    HttpModelConfig config {
        .vendor = vendors[static_cast<int>(m_provider)],
        .endpoint = std::move(endpoint),
        .key = std::move(m_key),
    };
    switch (m_provider) {
    case Provider::OpenRouter:
        return make_chat_model(std::move(*client), std::move(config), std::move(m_title), std::move(m_url));
    case Provider::OpenAIChat:
        return make_chat_model(std::move(*client), std::move(config), {}, {});
    case Provider::OpenAIResponses:
        return make_responses_model(std::move(*client), std::move(config));
    case Provider::Anthropic:
        return make_anthropic_model(std::move(*client), std::move(config));
    case Provider::Gemini:
        return make_gemini_model(std::move(*client), std::move(config));
    case Provider::Ollama:
        return make_ollama_model(std::move(*client), std::move(config));
    }
    return fail("unknown provider");
}

std::unique_ptr<WireParser> make_wire_parser(Provider provider, EventReading reading)
{
    switch (provider) {
    case Provider::OpenRouter:
        return make_chat_parser(true, reading);
    case Provider::OpenAIChat:
        return make_chat_parser(false, reading);
    case Provider::OpenAIResponses:
        return make_responses_parser(reading);
    case Provider::Anthropic:
        return make_anthropic_parser(reading);
    case Provider::Gemini:
        return make_gemini_parser(reading);
    case Provider::Ollama:
        return make_ollama_parser(reading);
    }
    return nullptr;
}

} // namespace llm
