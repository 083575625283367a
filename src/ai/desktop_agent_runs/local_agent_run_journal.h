#pragma once

// One local agent run on disk: "<runId>.json" in the project's journal folder (journal_store.h).
// It keeps what a later process needs to show the run again: the request as stored, the durable
// progress events, the status with the result or the error, and the two times. Written whole and
// atomically; read back with the four older format versions brought up to the current one.

#include "model/agent_operation.h"
#include "model/agent_stream_event.h"
#include "model/ai_provider.h"
#include "model/motion_agent_request.h"
#include "model/motion_agent_result.h"
#include "model/motion_skill_selection.h"
#include "platform/json/read_context.h"
#include "platform/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace desktop_agent_runs {

inline constexpr std::string_view journal_schema = "kestrovan.desktop-agent-run.v5";

// Every value but Running is terminal.
enum class LocalAgentRunStatus : uint8_t { Running, Succeeded, Partial, Canceled, Failed, Interrupted };

// "running", "succeeded", ...
std::string_view status_name(LocalAgentRunStatus status);

// The stored part of a run request.
struct PersistedAgentRequest {
    std::string message;
    model::AiProvider provider = model::AiProvider::Openrouter;
    std::string model;
    std::optional<model::MotionSkillSelection> skill_selection;
    std::vector<model::ResolvedMotionSkill> resolved_skills;
    std::optional<model::AgentOperation> operation;

    static PersistedAgentRequest from(const model::MotionAgentRequest& request);

    JSON_RECORD_MEMBERS(PersistedAgentRequest);
    friend bool operator==(const PersistedAgentRequest&, const PersistedAgentRequest&) = default;
};

// A run's result without its project, which a resumption loads again.
struct PersistedMotionAgentResult {
    std::string run_id;
    std::string message;
    bool partial = false;
    bool changed = false;
    std::vector<std::string> changed_paths;
    std::optional<std::string> selected_scene_id;
    model::AiProvider provider = model::AiProvider::Openrouter;
    std::string model;
    std::optional<std::string> request_id;

    // The message is cut to `max_journal_result_message_bytes` (`text::cut_to_bytes`).
    static PersistedMotionAgentResult from(const model::MotionAgentResult& result);
    // The result again, with `project` as its project.
    model::MotionAgentResult with_project(model::LoadedProject project) const;

    JSON_RECORD_MEMBERS(PersistedMotionAgentResult);
    friend bool operator==(const PersistedMotionAgentResult&, const PersistedMotionAgentResult&) = default;
};

struct LocalAgentRunJournal {
    std::string schema {journal_schema};
    std::string run_id;
    std::string conversation_id;
    LocalAgentRunStatus status = LocalAgentRunStatus::Running;
    PersistedAgentRequest request;
    std::vector<model::AgentStreamEvent> events;
    std::optional<PersistedMotionAgentResult> result;
    std::optional<std::string> error;
    int64_t created_at = 0;
    int64_t updated_at = 0;

    bool is_terminal() const { return status != LocalAgentRunStatus::Running; }

    // Written only as a whole file, by journal_text.
    JSON_READ_MEMBERS(LocalAgentRunJournal);
    friend bool operator==(const LocalAgentRunJournal&, const LocalAgentRunJournal&) = default;
};

// The file's bytes: the pretty form (two-space indentation) and one final line feed. Cannot fail.
std::string journal_text(const LocalAgentRunJournal& journal);
// The same with the events' texts made earlier by `journal_event_text`, one per event in order
// (the journal's own events are not looked at): a live run rewrites its whole journal after each
// durable event, and the events already written need not be written out again.
std::string journal_text(const LocalAgentRunJournal& journal, std::span<const std::string> event_texts);
// The same into `out`, replacing its content and keeping its room: a live run reuses one buffer,
// so rewriting its journal does not take fresh memory (and fresh pages) every time.
void write_journal_text(
    const LocalAgentRunJournal& journal, std::span<const std::string> event_texts, std::string& out);
// One element of "events" as it stands in the file.
std::string journal_event_text(const model::AgentStreamEvent& event);

// What a journal keeps of texts from outside, which may run to megabytes (a provider's error, a
// model's words in a progress message): each failed run's journal held all of it, and listing the
// runs read every journal whole. Past these a text is cut, saying so (`text::cut_to_bytes`), and
// the oldest events go first, as they do past `kept_events`.
inline constexpr size_t max_journal_event_bytes = 64 * 1024; // one event's text
inline constexpr size_t max_journal_events_bytes = 4 * 1024 * 1024; // all the events' texts
inline constexpr size_t max_journal_error_bytes = 64 * 1024; // the run's error
// The result's message, the model's last words, which a provider may make megabytes long: the
// journal is for showing the run again, and a reply cut there still says what the run did.
inline constexpr size_t max_journal_result_message_bytes = 64 * 1024;
// journal_event_text within `max_journal_event_bytes`: an event past it has each of its strings
// cut to a share of the limit.
std::string bounded_journal_event_text(const model::AgentStreamEvent& event);

// Replaces the file at `path` atomically with the journal; errors are project::atomic_write's.
Result<void> write_journal(const std::filesystem::path& path, const LocalAgentRunJournal& journal);

// Reads a journal, upgrading older versions (schema, blank conversation id to `fallback_conversation_id`,
// only durable events kept) and writing the upgraded record back when anything changed; a failed
// write-back is ignored. A file that does not read is never changed. Errors: "Could not read
// desktop agent run journal {path}: {error}", "Could not parse desktop agent run journal {path}:
// {error}", "Desktop agent run {runId} uses unsupported journal schema "{schema}"."
Result<LocalAgentRunJournal> read_journal(
    const std::filesystem::path& path, std::string_view fallback_conversation_id);

// What a listing takes of a journal: the run, its status, request, result and error, without its
// events, and with the request's message, the result's message and the error each cut to 64 KiB
// as a journal written now keeps them (`text::cut_to_bytes`). Listings read every journal of a
// project, some of them written by older versions that kept messages of megabytes whole: the file
// is read in pieces, its events are passed over unread, and of each string only its first few
// hundred KiB are kept, so a journal costs the listing well under a MiB however large its file.
// Nothing is written back. Errors as read_journal's, besides a file past
// `max_listed_journal_file_bytes`, or whose text without the events is past
// `max_listed_journal_text_bytes`: "Could not read desktop agent run journal {path}: larger than
// the limit of {limit} for listing".
inline constexpr size_t max_listed_journal_file_bytes = 256 * 1024 * 1024;
inline constexpr size_t max_listed_journal_text_bytes = 4 * 1024 * 1024;
Result<LocalAgentRunJournal> read_journal_for_listing(
    const std::filesystem::path& path, std::string_view fallback_conversation_id);

} // namespace desktop_agent_runs
