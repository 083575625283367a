/*
 * Turns tool arguments, prompts and errors into short display texts. Complete arguments are read
 * as JSON, where a missing or mistyped member leads to a plainer label, while arguments still
 * arriving are searched as raw text for known action words. That search carries a short tail and
 * the kinds found so far from one piece to the next, so one object serves one call and takes its
 * pieces in order.
 */
#include "ai/operation_driver/agent_activity_labels.h"

#include "platform/json/reader.h"

#include <algorithm>
#include <fmt/format.h>

namespace ai {

namespace {

// The result points into the JSON value and is valid only as long as that value is.
const std::string* string_member(const json::Value& value, std::string_view key)
{
    const json::Value* member = value.find(key);
    return member && member->is_string() ? &member->as_string() : nullptr;
}

// A missing list differs from an empty one: the first gives "Updating scenes", the second
// "Updating 0 scenes".
std::optional<size_t> array_size(const json::Value& value, std::string_view key)
{
    const json::Value* member = value.find(key);
    if (!member || !member->is_array()) return std::nullopt;
    return member->as_array().size();
}

std::string with_target(std::string_view head, const std::string* target)
{
    if (!target) return std::string(head);
    return fmt::format("{} \u00b7 {}", head, *target);
}

std::string counted(std::string_view verb, std::optional<size_t> count)
{
    if (!count) return fmt::format("{} scenes", verb);
    return fmt::format("{} {} scenes", verb, *count);
}

} // namespace

std::string tool_activity_label(const json::Value& arguments)
{
    const std::string* given = string_member(arguments, "action");
    const std::string action = given ? *given : std::string("action");
    const std::string* target = string_member(arguments, "path");
    // Used only without a "path" string, so the path wins when both are given.
    if (!target) target = string_member(arguments, "destination");

    if (action == "read") return with_target("Inspecting scene", target);
    if (action == "write" || action == "replace") return with_target("Updating scene", target);
    if (action == "readScenes") return counted("Inspecting", array_size(arguments, "paths"));
    if (action == "writeScenes") return counted("Updating", array_size(arguments, "writes"));
    if (action == "diagnostics") return "Checking scene runtime";
    // An action not listed above is shown by its own name, "move_file" as "move file"; a call
    // without one reads "action".
    std::string label = action;
    std::ranges::replace(label, '_', ' ');
    return label;
}

namespace {

// Whole JSON string values only: a half-arrived "writ… must not announce a write yet. Of the kinds
// found, the first in this order names the call.
enum ActionKind : unsigned { Writes = 1, Reads = 2, Checks = 4 };
struct ActionWord {
    std::string_view text;
    ActionKind kind;
};
// The short words include their quotes, as a bare write would also match inside writeScenes or in
// ordinary scene text.
constexpr ActionWord action_words[] = {{"writeScenes", Writes}, {"\"write\"", Writes},
    {"\"replace\"", Writes}, {"readScenes", Reads}, {"\"read\"", Reads}, {"diagnostics", Checks}};
// Derived from the table, so a longer word widens the kept tail by itself. It is 11 now, which
// makes the span below 10.
constexpr size_t longest_action_word
    = std::ranges::max(action_words, {}, [](const ActionWord& word) { return word.text.size(); }).text.size();

} // namespace

void PartialToolActivity::add(std::string_view piece)
{
    // A word found in the text before ends there; one that ends in this piece starts in it or in
    // the last bytes before it, which the kept tail and the piece's first bytes hold.
    constexpr size_t span = longest_action_word - 1;
    // Pieces ending in "wri and starting with teScenes" match here: the tail supplies the first
    // three letters and the new piece the rest.
    const std::string joint = m_tail + std::string(piece.substr(0, span));
    for (const auto& word : action_words) {
        if (!(m_seen & word.kind)
            && (piece.find(word.text) != std::string_view::npos
                || joint.find(word.text) != std::string::npos))
            m_seen |= word.kind;
    }
    // A piece shorter than the span lies whole inside joint, so the end of joint is the end of all
    // text so far. The min keeps the subtraction from wrapping while fewer than 10 bytes have
    // arrived.
    m_tail = piece.size() >= span ? std::string(piece.substr(piece.size() - span))
                                  : joint.substr(joint.size() - std::min(joint.size(), span));
}

std::string_view PartialToolActivity::label() const
{
    // Kinds are only ever added, so a label can move from inspection to update as text arrives,
    // but not back.
    if (m_seen & Writes) return "Writing scene update\u2026";
    if (m_seen & Reads) return "Preparing scene inspection\u2026";
    if (m_seen & Checks) return "Preparing runtime check\u2026";
    return "Preparing editor action\u2026";
}

std::string partial_tool_activity_label(std::string_view partial_arguments)
{
    PartialToolActivity activity;
    activity.add(partial_arguments);
    return std::string(activity.label());
}

std::optional<std::string> proactive_pass_activity_label(uint8_t phase, std::string_view prompt)
{
    auto parsed = json::parse(prompt);
    if (!parsed) return std::nullopt;
    constexpr uint8_t repair_pass = 2;
    if (phase != repair_pass) return std::nullopt;
    const json::Value* scenes = parsed->find("repairScenes");
    if (!scenes || !scenes->is_array()) return std::nullopt;
    const json::Array& entries = scenes->as_array();
    if (entries.empty()) return std::nullopt;
    // A single entry must have a name to get a label; several are only counted, and their names
    // are not looked at.
    if (entries.size() == 1) {
        const std::string* name = string_member(entries.front(), "name");
        if (!name) return std::nullopt;
        return fmt::format("Repairing scene code \u00b7 {}", *name);
    }
    return fmt::format("Repairing {} scene files", entries.size());
}

std::string agent_stream_error_message(std::string_view error, uint64_t turn_limit)
{
    // Only this copy is lowered, for the search; the user sees the error as it came. Just A to Z
    // change, whatever the locale, so other UTF-8 bytes stay intact.
    std::string lowered(error);
    std::ranges::transform(lowered, lowered.begin(),
        [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    // Both spellings occur as plain substrings, so "Max_Turns exceeded" matches as well.
    if (lowered.find("max turns") != std::string::npos || lowered.find("max_turns") != std::string::npos)
        return fmt::format("The agent stopped after the {}-turn limit for this phase to prevent runaway "
                           "token usage. Any accepted scene changes were kept. Review the timeline, then "
                           "continue with a focused request.",
            turn_limit);
    return fmt::format("The agent stream failed: {}", error);
}

} // namespace ai
