#pragma once

// The agent's past work as the front end lists it: each run is one exchange of a user message
// and an assistant reply; runs sharing a conversation id form one conversation. Built from the
// project's journals on every call; nothing else is stored.

#include "ai/desktop_agent_runs/local_agent_run_journal.h"
#include "model/ai_provider.h"
#include "platform/json/read_context.h"
#include "platform/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop_agent_runs {

struct AgentConversationSummary {
    std::string id;
    std::string title;
    int64_t created_at = 0;
    int64_t updated_at = 0;
    uint64_t message_count = 0;
    uint64_t run_count = 0;
    std::string last_message_preview;
    std::string last_status;
    bool active = false;
    bool truncated = false;
    model::AiProvider provider = model::AiProvider::Openrouter;
    std::string model;

    JSON_RECORD_MEMBERS(AgentConversationSummary);
    friend bool operator==(const AgentConversationSummary&, const AgentConversationSummary&) = default;
};

struct AgentConversationMessage {
    std::string id;
    std::string role;
    std::string text;
    // Left out when absent.
    std::optional<std::string> status;

    JSON_RECORD_MEMBERS(AgentConversationMessage);
    friend bool operator==(const AgentConversationMessage&, const AgentConversationMessage&) = default;
};

struct AssistantMessage {
    std::string text;
    std::string status;
};

// The assistant's side of one run, by its journal status.
AssistantMessage assistant_message(const LocalAgentRunJournal& journal);

// White space runs collapsed to one space, cut to `max_chars` scalars with a final "…".
std::string compact_text(std::string_view text, size_t max_chars);

// Active conversations first, then the most recently updated, then by id.
Result<std::vector<AgentConversationSummary>> list_conversations(
    const std::filesystem::path& agent_conversations_dir, const std::filesystem::path& project_folder);

// What the messages' texts may take of a listing's reply: a project keeps a hundred finished runs
// and any number said to be running, each with two texts of up to 64 KiB.
inline constexpr size_t max_listed_message_bytes = 8 * 1024 * 1024;

// Two messages per run, oldest run first; only the runs of `conversation_id` when given. When
// their texts, as JSON strings, come to more than `max_listed_message_bytes`, each gets an equal
// share of that (what the shorter ones leave over goes to the longer), and a text past its share
// is cut to it, saying so (`text::cut_to_bytes`).
Result<std::vector<AgentConversationMessage>> list_messages(
    const std::filesystem::path& agent_conversations_dir, const std::filesystem::path& project_folder,
    const std::optional<std::string>& conversation_id);

} // namespace desktop_agent_runs
