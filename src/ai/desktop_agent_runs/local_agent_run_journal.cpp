#include "ai/desktop_agent_runs/local_agent_run_journal.h"

#include "ai/desktop_agent_runs/journal_event_texts.h"
#include "model/ai_provider_field.h"
#include "platform/file_pieces.h"
#include "platform/files.h"
#include "platform/json/emitter.h"
#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "platform/text/text.h"

#include <algorithm>
#include <fmt/format.h>
#include <iterator>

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
    return {result.run_id, result.message, result.partial, result.changed, result.changed_paths,
        result.selected_scene_id, result.provider, result.model, result.request_id};
}

model::MotionAgentResult PersistedMotionAgentResult::with_project(model::LoadedProject project) const
{
    return {run_id, message, partial, changed, changed_paths, selected_scene_id, std::move(project), provider,
        model, request_id};
}

std::string journal_event_text(const model::AgentStreamEvent& event)
{
    std::string out;
    event.serialize(out, json::TextLayout::Pretty, model::AgentStreamEvent::journal_event_depth);
    return out;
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
    auto bytes = files::read_file(path);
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

} // namespace desktop_agent_runs
