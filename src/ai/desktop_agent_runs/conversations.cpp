#include "ai/desktop_agent_runs/conversations.h"

#include "ai/desktop_agent_runs/journal_store.h"
#include "ai/desktop_agent_runs/local_agent_run_handle.h"
#include "model/ai_provider_field.h"
#include "platform/json/record.h"
#include "platform/text/text.h"

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <tuple>

namespace desktop_agent_runs {

namespace {

using S = AgentConversationSummary;
using M = AgentConversationMessage;

constexpr size_t title_chars = 64;
constexpr size_t preview_chars = 96;

const auto summary_fields = json::record<S>("AgentConversationSummary", json::required("id", &S::id),
    json::required("title", &S::title), json::required("createdAt", &S::created_at),
    json::required("updatedAt", &S::updated_at), json::required("messageCount", &S::message_count),
    json::required("runCount", &S::run_count), json::required("lastMessagePreview", &S::last_message_preview),
    json::required("lastStatus", &S::last_status), json::required("active", &S::active),
    json::required("truncated", &S::truncated),
    json::required("provider", &S::provider, model::AiProviderField {}), json::required("model", &S::model));

const auto message_fields = json::record<M>("AgentConversationMessage", json::required("id", &M::id),
    json::required("role", &M::role), json::required("text", &M::text), json::optional("status", &M::status));

// Later by "updatedAt", then "createdAt", then run id.
bool later_than(const LocalAgentRunJournal& a, const LocalAgentRunJournal& b)
{
    return std::tie(a.updated_at, a.created_at, a.run_id) > std::tie(b.updated_at, b.created_at, b.run_id);
}

AgentConversationSummary summarize(const std::vector<const LocalAgentRunJournal*>& runs)
{
    const LocalAgentRunJournal& oldest = *runs.front();
    const LocalAgentRunJournal* latest = runs.front();
    int64_t updated_at = oldest.updated_at;
    bool active = false;
    for (const LocalAgentRunJournal* run : runs) {
        // On a complete tie the later one in the group's order wins.
        if (!later_than(*latest, *run)) latest = run;
        updated_at = std::max(updated_at, run->updated_at);
        active = active || !run->is_terminal();
    }
    const AssistantMessage assistant = assistant_message(*latest);
    const std::string_view preview = latest->is_terminal() ? assistant.text : latest->request.message;
    return {
        .id = oldest.conversation_id,
        .title = compact_text(oldest.request.message, title_chars),
        .created_at = oldest.created_at,
        .updated_at = updated_at,
        .message_count = 2 * runs.size(),
        .run_count = runs.size(),
        .last_message_preview = compact_text(preview, preview_chars),
        .last_status = assistant.status,
        .active = active,
        .truncated = false,
        .provider = latest->request.provider,
        .model = latest->request.model,
    };
}

Result<std::vector<LocalAgentRunJournal>> project_journals(
    const std::filesystem::path& agent_conversations_dir, const std::filesystem::path& project_folder)
{
    const JournalStore store = TRY(journal_store(agent_conversations_dir, project_folder));
    auto journals = TRY(listed_journals(store));
    // A journal that says running is live only while a run holds its lock: the process that wrote
    // it ended (killed, or its last write refused by a full disk), and the run will never end there.
    for (LocalAgentRunJournal& journal : journals) {
        if (journal.is_terminal() || TRY(RunLock::held(store.folder, journal.run_id))) continue;
        journal.status = LocalAgentRunStatus::Interrupted;
        journal.error = std::string(interrupted_text);
    }
    return journals;
}

// The bytes of `byte` in a JSON string at most: a quotation mark or backslash is escaped with a
// backslash, a control character may become "\u00XX", and a character past ASCII "\uXXXX" (or two
// of them) for its two to four bytes.
size_t json_bytes_at_most(unsigned char byte)
{
    if (byte == '"' || byte == '\\') return 2;
    if (byte < 0x20 || byte == 0x7F) return 6;
    return byte < 0x80 ? 1 : 3;
}

size_t json_bytes_at_most(std::string_view text)
{
    size_t bytes = 2;
    for (const char c : text)
        bytes += json_bytes_at_most(static_cast<unsigned char>(c));
    return bytes;
}

// `text` cut so that, as a JSON string with the cut's note, it takes at most `share` bytes.
std::string cut_to_share(std::string_view text, size_t share)
{
    // The note, its "…" escaped, and the quotation marks.
    constexpr size_t note_bytes = 64;
    const size_t room = share > note_bytes ? share - note_bytes : 0;
    size_t kept = 0;
    for (size_t used = 0; kept < text.size(); ++kept) {
        used += json_bytes_at_most(static_cast<unsigned char>(text[kept]));
        if (used > room) break;
    }
    // A whole number of KiB reads better in the note.
    if (kept >= 1024) kept -= kept % 1024;
    return text::cut_to_bytes(text, kept);
}

// Cuts the texts of `messages` to their shares of `max_listed_message_bytes`.
void bound_message_bytes(std::vector<AgentConversationMessage>& messages)
{
    std::vector<size_t> sizes;
    sizes.reserve(messages.size());
    size_t total = 0;
    for (const AgentConversationMessage& message : messages) {
        sizes.push_back(json_bytes_at_most(message.text));
        total += sizes.back();
    }
    if (total <= max_listed_message_bytes) return;
    // The largest share that keeps the total within the limit: the texts below it are whole.
    std::vector<size_t> ascending = sizes;
    std::sort(ascending.begin(), ascending.end());
    size_t left = max_listed_message_bytes;
    size_t share = 0;
    for (size_t i = 0; i < ascending.size(); ++i) {
        const size_t others = ascending.size() - i;
        if (ascending[i] > left / others) {
            share = left / others;
            break;
        }
        left -= ascending[i];
    }
    for (size_t i = 0; i < messages.size(); ++i)
        if (sizes[i] > share) messages[i].text = cut_to_share(messages[i].text, share);
}

} // namespace

JSON_DEFINE_RECORD(AgentConversationSummary, summary_fields)
JSON_DEFINE_RECORD(AgentConversationMessage, message_fields)

std::string compact_text(std::string_view text, size_t max_chars)
{
    return text::bounded(text, max_chars);
}

AssistantMessage assistant_message(const LocalAgentRunJournal& journal)
{
    auto from_result = [&journal](std::string_view fallback) {
        return journal.result ? journal.result->message : std::string(fallback);
    };
    switch (journal.status) {
    case LocalAgentRunStatus::Running:
        return {"Working on this request…", "running"};
    case LocalAgentRunStatus::Succeeded:
        return {from_result("Project changes are complete."), "complete"};
    case LocalAgentRunStatus::Partial:
        return {from_result("Project changes finished with some scenes skipped."), "partial"};
    case LocalAgentRunStatus::Canceled:
        return {from_result("Stopped by user."), "stopped"};
    case LocalAgentRunStatus::Failed:
    case LocalAgentRunStatus::Interrupted:
        break;
    }
    return {journal.error.value_or("The desktop agent run failed."), "error"};
}

Result<std::vector<AgentConversationSummary>> list_conversations(
    const std::filesystem::path& agent_conversations_dir, const std::filesystem::path& project_folder)
{
    const auto journals = TRY(project_journals(agent_conversations_dir, project_folder));
    // Groups keep the order of the sorted journals; ids are compared byte by byte.
    std::map<std::string_view, std::vector<const LocalAgentRunJournal*>> groups;
    for (const auto& journal : journals)
        groups[journal.conversation_id].push_back(&journal);
    std::vector<AgentConversationSummary> summaries;
    summaries.reserve(groups.size());
    for (const auto& [id, runs] : groups)
        summaries.push_back(summarize(runs));
    std::sort(summaries.begin(), summaries.end(), [](const auto& a, const auto& b) {
        if (a.active != b.active) return a.active;
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        return a.id < b.id;
    });
    return summaries;
}

Result<std::vector<AgentConversationMessage>> list_messages(
    const std::filesystem::path& agent_conversations_dir, const std::filesystem::path& project_folder,
    const std::optional<std::string>& conversation_id)
{
    const auto journals = TRY(project_journals(agent_conversations_dir, project_folder));
    std::vector<AgentConversationMessage> messages;
    for (const auto& journal : journals) {
        if (conversation_id && journal.conversation_id != *conversation_id) continue;
        AssistantMessage assistant = assistant_message(journal);
        messages.push_back(
            {fmt::format("{}:user", journal.run_id), "user", journal.request.message, "complete"});
        messages.push_back({fmt::format("{}:assistant", journal.run_id), "assistant",
            std::move(assistant.text), std::move(assistant.status)});
    }
    bound_message_bytes(messages);
    return messages;
}

} // namespace desktop_agent_runs
