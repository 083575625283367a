#include "model/agent_text_stream.h"

#include <string>
#include <utility>

namespace model {

namespace {

using TextDelta = AgentStreamEvent::TextDelta;

std::string_view text_tag()
{
    static const std::string_view tag = AgentStreamEvent {TextDelta {}}.tag();
    return tag;
}

// The JSON form of a text piece, in the typed event's keys and order.
json::Value text_piece(std::string text)
{
    return json::Object {{"type", std::string(text_tag())}, {"delta", std::move(text)}};
}

// The text of `event` when it is a text piece: the string of its "delta", in the object or the
// array form; null for any other event.
std::string* text_of(json::Value& event)
{
    if (event.is_object()) {
        const json::Value* type = event.find("type");
        json::Value* delta = event.find("delta");
        if (!type || !type->is_string() || type->as_string() != text_tag()) return nullptr;
        return delta && delta->is_string() ? &delta->as_string() : nullptr;
    }
    if (!event.is_array()) return nullptr;
    json::Array& items = event.as_array();
    if (items.size() != 2 || !items[0].is_string() || items[0].as_string() != text_tag()) return nullptr;
    return items[1].is_string() ? &items[1].as_string() : nullptr;
}

} // namespace

std::vector<AgentStreamEvent> AgentTextStream::pass(AgentStreamEvent event)
{
    std::vector<AgentStreamEvent> out;
    if (auto* text = std::get_if<TextDelta>(&event.data)) {
        // Scrubbed before it is written into the event's JSON.
        std::string now = m_text.push(text->delta);
        crypto::wipe(text->delta);
        if (now.empty()) return out;
        text->delta = std::move(now);
    } else if (auto held = finish()) {
        out.push_back(std::move(*held));
    }
    out.push_back(std::move(event));
    return out;
}

std::vector<json::Value> AgentTextStream::pass(json::Value event)
{
    std::vector<json::Value> out;
    if (std::string* text = text_of(event)) {
        std::string now = m_text.push(*text);
        crypto::wipe(*text);
        if (now.empty()) return out;
        *text = std::move(now);
    } else if (auto held = finish_json()) {
        out.push_back(std::move(*held));
    }
    out.push_back(std::move(event));
    return out;
}

std::optional<AgentStreamEvent> AgentTextStream::finish()
{
    if (!m_text.holding()) return std::nullopt;
    std::string rest = m_text.finish();
    if (rest.empty()) return std::nullopt;
    return AgentStreamEvent {TextDelta {std::move(rest)}};
}

std::optional<json::Value> AgentTextStream::finish_json()
{
    auto held = finish();
    if (!held) return std::nullopt;
    return text_piece(std::move(std::get<TextDelta>(held->data).delta));
}

} // namespace model
