#include "ai/desktop_agent_runs/local_agent_run_journal.h"

#include "ai/desktop_agent_runs/journal_event_texts.h"
#include "model/ai_provider_field.h"
#include "platform/file_pieces.h"
#include "platform/files.h"
#include "platform/json/emitter.h"
#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "platform/os_error.h"
#include "platform/secret_string.h"
#include "platform/text/text.h"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace desktop_agent_runs {

namespace {

using Req = PersistedAgentRequest;
using Res = PersistedMotionAgentResult;
using J = LocalAgentRunJournal;

constexpr auto status_names = json::variants<LocalAgentRunStatus>({
    {"running", LocalAgentRunStatus::Running},
    {"succeeded", LocalAgentRunStatus::Succeeded},
    {"partial", LocalAgentRunStatus::Partial},
    {"canceled", LocalAgentRunStatus::Canceled},
    {"failed", LocalAgentRunStatus::Failed},
    {"interrupted", LocalAgentRunStatus::Interrupted},
});

const auto request_fields
    = json::record<Req>("PersistedAgentRequest", json::required("message", &Req::message),
        json::required("provider", &Req::provider, model::AiProviderField {}),
        json::required("model", &Req::model), json::optional("skillSelection", &Req::skill_selection),
        json::defaulted("resolvedSkills", &Req::resolved_skills).omit_empty(),
        json::optional("operation", &Req::operation).null_when_absent());

const auto result_fields = json::record<Res>("PersistedMotionAgentResult",
    json::required("runId", &Res::run_id), json::required("message", &Res::message),
    json::defaulted("partial", &Res::partial), json::required("changed", &Res::changed),
    json::required("changedPaths", &Res::changed_paths),
    json::optional("selectedSceneId", &Res::selected_scene_id).null_when_absent(),
    json::required("provider", &Res::provider, model::AiProviderField {}),
    json::required("model", &Res::model), json::optional("requestId", &Res::request_id).null_when_absent());

// "conversationId" may be missing in older files; it is filled in after reading.
const auto journal_fields = json::record<J>("LocalAgentRunJournal", json::required("schema", &J::schema),
    json::required("runId", &J::run_id), json::defaulted("conversationId", &J::conversation_id),
    json::required("status", &J::status, status_names), json::required("request", &J::request),
    json::required("events", &J::events), json::optional("result", &J::result).null_when_absent(),
    json::optional("error", &J::error).null_when_absent(), json::required("createdAt", &J::created_at),
    json::required("updatedAt", &J::updated_at));

constexpr std::string_view schema_prefix = "kestrovan.desktop-agent-run.v";

// Versions 1 to 5; 5 is the current one.
std::optional<int> schema_version(std::string_view schema)
{
    if (schema.size() != schema_prefix.size() + 1 || !schema.starts_with(schema_prefix)) return std::nullopt;
    const char digit = schema.back();
    if (digit < '1' || digit > '5') return std::nullopt;
    return digit - '0';
}

} // namespace

JSON_DEFINE_RECORD(PersistedAgentRequest, request_fields)
JSON_DEFINE_RECORD(PersistedMotionAgentResult, result_fields)
JSON_DEFINE_READ(LocalAgentRunJournal, journal_fields)

std::string_view status_name(LocalAgentRunStatus status)
{
    return status_names.names()[static_cast<size_t>(status)];
}

PersistedAgentRequest PersistedAgentRequest::from(const model::MotionAgentRequest& request)
{
    return {request.message, request.provider, request.model, request.skill_selection,
        request.resolved_skills, request.operation};
}

PersistedMotionAgentResult PersistedMotionAgentResult::from(const model::MotionAgentResult& result)
{
    return {result.run_id, text::cut_to_bytes(result.message, max_journal_result_message_bytes),
        result.partial, result.changed, result.changed_paths, result.selected_scene_id, result.provider,
        result.model, result.request_id};
}

model::MotionAgentResult PersistedMotionAgentResult::with_project(model::LoadedProject project) const
{
    return {run_id, message, partial, changed, changed_paths, selected_scene_id, std::move(project), provider,
        model, request_id};
}

// The journal's texts are on their way to the disk: each part of the file passes the scrubber
// once, when it is made (an event's text is kept and written again with every rewrite).
std::string journal_event_text(const model::AgentStreamEvent& event)
{
    std::string out;
    event.serialize(out, json::TextLayout::Pretty, model::AgentStreamEvent::journal_event_depth);
    return crypto::scrub(std::move(out));
}

namespace {

// Each string of `value` cut to `limit` bytes.
void cut_strings(json::Value& value, size_t limit)
{
    if (value.is_string() && value.as_string().size() > limit)
        value = json::Value(text::cut_to_bytes(value.as_string(), limit));
    if (value.is_array())
        for (auto& element : value.as_array())
            cut_strings(element, limit);
    if (value.is_object())
        for (auto& member : value.as_object())
            cut_strings(member.value, limit);
}

} // namespace

std::string bounded_journal_event_text(const model::AgentStreamEvent& event)
{
    std::string text = journal_event_text(event);
    if (text.size() <= max_journal_event_bytes) return text;
    // A durable event holds a dozen strings at most, besides its numbers.
    constexpr size_t share = max_journal_event_bytes / 32;
    auto value = json::parse(event.body());
    if (!value) return text;
    cut_strings(*value, share);
    auto cut = model::AgentStreamEvent::deserialize(json::to_compact(*value));
    if (!cut) return text;
    return journal_event_text(*cut);
}

std::string journal_text(const LocalAgentRunJournal& journal, std::span<const std::string> event_texts)
{
    std::string out;
    write_journal_text(journal, event_texts, out);
    return out;
}

namespace {

void member(std::string& out, std::string_view key)
{
    out += "\n  ";
    json::write_string(key, out);
    out += ": ";
}

template<class Value>
void record(std::string& out, const Value& value)
{
    json::Emitter emitter(out, json::TextLayout::Pretty, 1);
    json::emit_value(emitter, value);
}

// The layout of the record writer's pretty text, written piece by piece so the event texts can be
// copied in (or written out) as they are. The parts before and after the events are written into
// strings of their own: a JSON writer grows the string it writes into, and growing one that
// already holds 500 events would copy them all for every key.
void write_head(const LocalAgentRunJournal& journal, std::string& head)
{
    head.assign("{");
    member(head, "schema");
    json::write_string(journal.schema, head);
    head += ',';
    member(head, "runId");
    json::write_string(journal.run_id, head);
    head += ',';
    member(head, "conversationId");
    json::write_string(journal.conversation_id, head);
    head += ',';
    member(head, "status");
    json::write_string(status_name(journal.status), head);
    head += ',';
    member(head, "request");
    record(head, journal.request);
    head += ',';
    member(head, "events");
    head = crypto::scrub(std::move(head));
}

void write_tail(const LocalAgentRunJournal& journal, std::string& tail)
{
    tail.assign(",");
    member(tail, "result");
    record(tail, journal.result);
    tail += ',';
    member(tail, "error");
    record(tail, journal.error);
    tail += ',';
    member(tail, "createdAt");
    fmt::format_to(std::back_inserter(tail), "{}", journal.created_at);
    tail += ',';
    member(tail, "updatedAt");
    fmt::format_to(std::back_inserter(tail), "{}", journal.updated_at);
    tail += "\n}\n";
    tail = crypto::scrub(std::move(tail));
}

constexpr std::string_view events_open = "[\n    ";
constexpr std::string_view events_close = "\n  ]";

} // namespace

void write_journal_text(
    const LocalAgentRunJournal& journal, std::span<const std::string> event_texts, std::string& out)
{
    std::string head;
    std::string tail;
    write_head(journal, head);
    write_tail(journal, tail);

    size_t size = head.size() + tail.size() + 8;
    for (const std::string& event : event_texts)
        size += event.size() + 6;
    out.clear();
    out.reserve(size);
    out += head;
    if (event_texts.empty()) {
        out += "[]";
    } else {
        out += events_open;
        for (size_t i = 0; i < event_texts.size(); ++i) {
            if (i > 0) out += ",\n    ";
            out += event_texts[i];
        }
        out += events_close;
    }
    out += tail;
}

void write_journal_head(const LocalAgentRunJournal& journal, std::string& head)
{
    write_head(journal, head);
}

Result<void> write_journal_file(const std::filesystem::path& path, const LocalAgentRunJournal& journal,
    const JournalEventTexts& events, std::string& head, std::string& tail, std::filesystem::path temporary)
{
    write_head(journal, head);
    return write_journal_file_with_head(path, journal, events, head, tail, std::move(temporary));
}

Result<void> write_journal_file_with_head(const std::filesystem::path& path,
    const LocalAgentRunJournal& journal, const JournalEventTexts& events, const std::string& head,
    std::string& tail, std::filesystem::path temporary)
{
    write_tail(journal, tail);
    const std::string_view with_events[] = {head, events_open, events.joined(), events_close, tail};
    const std::string_view without_events[] = {head, "[]", tail};
    const std::span<const std::string_view> pieces
        = events.empty() ? std::span<const std::string_view>(without_events) : with_events;
    return files::atomic_write(path, pieces, files::Flush::ToDisk, std::move(temporary));
}

Result<files::Created> create_journal_file(const std::filesystem::path& path,
    const LocalAgentRunJournal& journal, std::optional<files::UnnamedFile> file)
{
    std::string head;
    std::string tail;
    write_head(journal, head);
    write_tail(journal, tail);
    const std::string_view pieces[] = {head, "[]", tail};
    return files::create_new(path, pieces, std::move(file));
}

std::string journal_text(const LocalAgentRunJournal& journal)
{
    std::vector<std::string> events;
    events.reserve(journal.events.size());
    for (const auto& event : journal.events)
        events.push_back(journal_event_text(event));
    return journal_text(journal, events);
}

Result<void> write_journal(const std::filesystem::path& path, const LocalAgentRunJournal& journal)
{
    return files::atomic_write(path, journal_text(journal));
}

Result<LocalAgentRunJournal> read_journal(
    const std::filesystem::path& path, std::string_view fallback_conversation_id)
{
    // Older versions kept texts of megabytes whole: a journal is refused only past what a listing reads.
    auto bytes = files::read_file(path, max_listed_journal_file_bytes);
    if (!bytes) {
        // read_file says "Could not read {path}: {error}"; the journal's text names what it is.
        constexpr std::string_view read_prefix = "Could not read ";
        std::string_view error = bytes.error();
        if (error.starts_with(read_prefix)) error.remove_prefix(read_prefix.size());
        return fail(fmt::format("Could not read desktop agent run journal {}", error));
    }
    auto parsed = json::from_text(*bytes, journal_fields);
    if (!parsed)
        return fail(
            fmt::format("Could not parse desktop agent run journal {}: {}", path.string(), parsed.error()));
    LocalAgentRunJournal journal = std::move(*parsed);

    const auto version = schema_version(journal.schema);
    if (!version) {
        return fail(fmt::format("Desktop agent run {} uses unsupported journal schema {}.", journal.run_id,
            json::quote_json(journal.schema)));
    }
    const bool blank_conversation = text::is_blank(journal.conversation_id);
    const bool transient_events = std::any_of(journal.events.begin(), journal.events.end(),
        [](const model::AgentStreamEvent& event) { return !event.is_durable(); });
    const bool rewrite = *version < 5 || blank_conversation || transient_events;

    journal.schema = journal_schema;
    if (blank_conversation) journal.conversation_id = fallback_conversation_id;
    std::erase_if(journal.events, [](const model::AgentStreamEvent& event) { return !event.is_durable(); });
    // A failed write-back leaves the old file; the next read upgrades it again.
    if (rewrite) (void)write_journal(path, journal);
    return journal;
}

namespace {

// The texts a listing shows, as many bytes of each as a journal written now keeps.
constexpr size_t max_listed_text_bytes = 64 * 1024;
// The bytes of a string's text kept by the filter below: an escape ("\u0001") spells one byte in
// six, so a string cut there still decodes to more than `max_listed_text_bytes`, and
// `text::cut_to_bytes` cuts it with its note as it cuts a string read whole.
constexpr size_t kept_string_text_bytes = 6 * max_listed_text_bytes + 16;

// Copies a journal's text piece by piece, passing over the value of its top-level "events" member
// (written as "[]") and cutting each string after `kept_string_text_bytes` of its text, at the
// start of a character or escape. What comes out is read by the journal's own reader, which judges
// it: nothing here needs to be sure the text is JSON, only to follow strings and nesting.
class ListingFilter {
public:
    explicit ListingFilter(std::string& out)
        : m_out(out)
    {
        m_out.clear();
    }

    void take(std::string_view piece)
    {
        for (size_t i = 0; i < piece.size(); ++i) {
            // In a string none of whose bytes are kept now, only an escape or its end matters.
            if (m_in_string && m_escape == 0 && (m_skipping || m_cut)) {
                i = piece.find_first_of("\"\\", i);
                if (i == std::string_view::npos) return;
            }
            take(piece[i]);
        }
    }

private:
    void take(char c)
    {
        if (m_in_string) {
            string_byte(c);
            return;
        }
        if (m_skipping) {
            // Strings inside the events are followed only so that their brackets are not counted.
            if (c == '"') {
                m_in_string = true;
            } else if (c == '[' || c == '{') {
                ++m_depth;
            } else if (c == ']' || c == '}') {
                if (--m_depth == 1) {
                    m_skipping = false;
                    m_out += "[]";
                }
            }
            return;
        }
        if (m_awaiting_value && !is_space(c)) {
            m_awaiting_value = false;
            if (c == '[' && m_key == "events") {
                m_skipping = true;
                ++m_depth;
                return;
            }
        }
        m_out += c;
        switch (c) {
        case '"':
            m_in_string = true;
            m_string_bytes = 0;
            m_cut = false;
            m_after_high_surrogate = false;
            m_safe = m_out.size();
            m_reading_key = m_depth == 1 && m_expect_key;
            if (m_reading_key) m_key.clear();
            break;
        case '{':
        case '[':
            if (++m_depth == 1) m_expect_key = c == '{';
            break;
        case '}':
        case ']':
            --m_depth;
            break;
        case ',':
            if (m_depth == 1) m_expect_key = true;
            break;
        case ':':
            if (m_depth == 1) m_awaiting_value = true;
            break;
        default:
            break;
        }
    }

    static bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

    void string_byte(char c)
    {
        const bool plain = m_escape == 0;
        if (plain && c == '"') {
            m_in_string = false;
            if (m_reading_key) {
                m_expect_key = false;
                m_reading_key = false;
            }
            if (!m_skipping) m_out += c;
            return;
        }
        // A character or an escape starts here: the string may be cut before it.
        const bool starts_unit = plain && (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        bool ends_hex_escape = false;
        if (plain && c == '\\') {
            m_escape = -1;
        } else if (m_escape == -1) {
            m_escape = c == 'u' ? 4 : 0;
            m_hex = 0;
        } else if (m_escape > 0) {
            m_hex = m_hex * 16 + hex_value(c);
            ends_hex_escape = --m_escape == 0;
        }
        if (m_skipping) return;
        if (m_reading_key && m_key.size() < 16) m_key += c;
        if (m_cut) return;
        if (starts_unit) {
            // Not between the halves of a surrogate pair.
            if (!m_after_high_surrogate) m_safe = m_out.size();
            m_after_high_surrogate = false;
        }
        if (++m_string_bytes > kept_string_text_bytes) {
            m_out.resize(m_safe);
            m_cut = true;
            return;
        }
        m_out += c;
        if (ends_hex_escape) m_after_high_surrogate = m_hex >= 0xD800 && m_hex <= 0xDBFF;
    }

    static unsigned hex_value(char c)
    {
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
        return 0;
    }

    std::string& m_out;
    int m_depth = 0;
    bool m_in_string = false;
    // -1 after a backslash; the hexadecimal digits still to come of a "\u" escape; 0 otherwise.
    int m_escape = 0;
    unsigned m_hex = 0;
    bool m_after_high_surrogate = false;
    size_t m_string_bytes = 0;
    bool m_cut = false;
    // Where the string being copied may be cut.
    size_t m_safe = 0;
    // The top-level object's keys: whether the next string is one, whether it is being read, the
    // last one read (its first bytes), and whether its value comes next.
    bool m_expect_key = false;
    bool m_reading_key = false;
    std::string m_key;
    bool m_awaiting_value = false;
    bool m_skipping = false;
};

// The journal's text without its events, its strings cut as ListingFilter cuts them.
Result<std::string> listed_text(const std::filesystem::path& path)
{
    auto failed = [&path](std::string_view error) {
        return fail(fmt::format("Could not read desktop agent run journal {}: {}", path.string(), error));
    };
    auto too_large = [&failed](size_t limit) {
        return failed(fmt::format("larger than the limit of {} MiB for listing", limit / (size_t {1} << 20)));
    };
    auto fd = files::open_without_following(path);
    if (!fd) return failed(os_error_text(errno));
    struct stat status { };
    if (::fstat(fd->get(), &status) != 0) return failed(os_error_text(errno));
    if (S_ISDIR(status.st_mode)) return failed(os_error_text(EISDIR));
    if (!S_ISREG(status.st_mode)) return failed("not a regular file");
    if (static_cast<uint64_t>(status.st_size) > max_listed_journal_file_bytes)
        return too_large(max_listed_journal_file_bytes);
    std::string text;
    ListingFilter filter(text);
    std::vector<char> buffer(64 * 1024);
    size_t read = 0;
    for (;;) {
        const ssize_t count = ::read(fd->get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return failed(os_error_text(errno));
        if (count == 0) return text;
        read += static_cast<size_t>(count);
        // A file that grew since it was looked at.
        if (read > max_listed_journal_file_bytes) return too_large(max_listed_journal_file_bytes);
        filter.take(std::string_view(buffer.data(), static_cast<size_t>(count)));
        if (text.size() > max_listed_journal_text_bytes) return too_large(max_listed_journal_text_bytes);
    }
}

} // namespace

Result<LocalAgentRunJournal> read_journal_for_listing(
    const std::filesystem::path& path, std::string_view fallback_conversation_id)
{
    const std::string text = TRY(listed_text(path));
    auto parsed = json::from_text(text, journal_fields);
    if (!parsed)
        return fail(
            fmt::format("Could not parse desktop agent run journal {}: {}", path.string(), parsed.error()));
    LocalAgentRunJournal journal = std::move(*parsed);
    if (!schema_version(journal.schema)) {
        return fail(fmt::format("Desktop agent run {} uses unsupported journal schema {}.", journal.run_id,
            json::quote_json(journal.schema)));
    }
    journal.schema = journal_schema;
    if (text::is_blank(journal.conversation_id)) journal.conversation_id = fallback_conversation_id;
    auto cut = [](std::string& text) {
        if (text.size() > max_listed_text_bytes) text = text::cut_to_bytes(text, max_listed_text_bytes);
    };
    cut(journal.request.message);
    if (journal.result) cut(journal.result->message);
    if (journal.error) cut(*journal.error);
    return journal;
}

} // namespace desktop_agent_runs
