/*
 * Adds up token usage, builds a message for each role, and joins streamed pieces in the item
 * queue. A piece extends only the newest item, and only if that is of the same kind; otherwise it
 * becomes a new item, so order is kept.
 */
#include "llm/completion.h"

#include <limits>

namespace llm {

Usage& Usage::operator+=(const Usage& other)
{
    input = saturating_add(input, other.input);
    output = saturating_add(output, other.output);
    // Added on its own, not derived from the two sums above.
    total = saturating_add(total, other.total);
    return *this;
}

Message Message::user(std::string text)
{
    Message message;
    message.role = Role::User;
    message.text = std::move(text);
    return message;
}

Message Message::assistant(std::vector<AssistantPart> parts)
{
    Message message;
    message.role = Role::Assistant;
    message.parts = std::move(parts);
    return message;
}

Message Message::tool_results(std::vector<ToolResult> results)
{
    Message message;
    message.role = Role::Tool;
    message.results = std::move(results);
    return message;
}

void ItemQueue::add_text(std::string_view piece)
{
    if (piece.empty()) return;
    // The size is tested first because `back()` needs an item: `m_back` is null before the first
    // block and points to an empty one after `clear()`.
    if (auto* last = m_size == 0 ? nullptr : std::get_if<TextDelta>(&back())) {
        last->text += piece;
        return;
    }
    emplace_back(std::in_place_type<TextDelta>, std::string(piece));
}

void ItemQueue::add_reasoning(std::string_view piece)
{
    if (piece.empty()) return;
    // A whole block stays its own item; a piece after it starts another.
    if (auto* last = m_size == 0 ? nullptr : std::get_if<ReasoningDelta>(&back()); last && !last->block) {
        last->text += piece;
        return;
    }
    emplace_back(std::in_place_type<ReasoningDelta>, std::string(piece));
}

void ItemQueue::add_call_piece(std::string_view call_id, ToolCallDelta::Field field, std::string_view piece)
{
    if (piece.empty()) return;
    // Argument pieces for calls a, b, a make three items.
    if (auto* last = m_size == 0 ? nullptr : std::get_if<ToolCallDelta>(&back());
        last && last->field == field && last->call_id == call_id) {
        last->text += piece;
        return;
    }
    emplace_back(std::in_place_type<ToolCallDelta>, std::string(call_id), field, std::string(piece));
}

} // namespace llm
