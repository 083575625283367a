/*
 * Each reader takes the parsed body, or the recorded request for the key, and picks the path to
 * look under by provider. The three small helpers carry the lookups: they turn a missing or
 * wrongly typed member into null, an empty string or an empty array, so a chain of lookups needs
 * no checks between its steps. A body of another shape therefore reads as empty rather than
 * failing.
 */
#pragma once

// Reads back what a request told the vendor, in each vendor's own shape: the preamble, the tools
// offered, the result sent for a call, the key presented.

#include "fake_provider.h"
#include "llm/client.h"

#include <optional>
#include <string>
#include <vector>

namespace request_view {

// Passes null on, so that a lookup below a missing member gives null again.
inline const json::Value* at(const json::Value* value, std::string_view key)
{
    return value ? value->find(key) : nullptr;
}
// A missing member, one of another type and an empty string all come back as "", so a caller can't
// tell them apart.
inline std::string text(const json::Value* value)
{
    return value && value->is_string() ? value->as_string() : std::string();
}
inline const json::Array& array(const json::Value* value)
{
    // Static because a reference to it is returned; a local array would be gone by the time the
    // caller loops over it. In the other case the reference points into `value`, which must
    // outlive its use.
    static const json::Array empty;
    return value && value->is_array() ? value->as_array() : empty;
}

inline std::string preamble(llm::Provider provider, const json::Value& body)
{
    switch (provider) {
    case llm::Provider::OpenRouter:
    case llm::Provider::OpenAIChat:
    case llm::Provider::Ollama: {
        const auto& messages = array(body.find("messages"));
        // Only the first message counts: a system message further on is not reported.
        if (messages.empty() || text(messages[0].find("role")) != "system") return {};
        return text(messages[0].find("content"));
    }
    case llm::Provider::OpenAIResponses:
        return text(body.find("instructions"));
    case llm::Provider::Anthropic:
        return text(body.find("system"));
    case llm::Provider::Gemini: {
        const auto& parts = array(at(body.find("systemInstruction"), "parts"));
        return parts.empty() ? std::string() : text(parts[0].find("text"));
    }
    }
    return {};
}

inline std::vector<std::string> tool_names(llm::Provider provider, const json::Value& body)
{
    std::vector<std::string> names;
    // A pointer, so that the Gemini branch can aim it at the nested list and share the loop below.
    const json::Array* tools = &array(body.find("tools"));
    if (provider == llm::Provider::Gemini) {
        // Checked before the first entry is indexed; declarations in later entries are not read.
        if (tools->empty()) return names;
        tools = &array((*tools)[0].find("functionDeclarations"));
    }
    // A tool without a name adds "", so the result keeps one entry per tool, in request order.
    for (const auto& tool : *tools) {
        if (provider == llm::Provider::OpenRouter || provider == llm::Provider::OpenAIChat
            || provider == llm::Provider::Ollama)
            names.push_back(text(at(tool.find("function"), "name")));
        else
            names.push_back(text(tool.find("name")));
    }
    return names;
}

// The output sent back for the call `call_id`, when the request holds one.
inline std::optional<std::string> tool_result(
    llm::Provider provider, const json::Value& body, const std::string& call_id)
{
    // The first match wins. A match whose output is not a string gives "", while nullopt means
    // that no entry carried the id.
    switch (provider) {
    case llm::Provider::OpenRouter:
    case llm::Provider::OpenAIChat:
    case llm::Provider::Ollama:
        for (const auto& message : array(body.find("messages")))
            if (text(message.find("role")) == "tool" && text(message.find("tool_call_id")) == call_id)
                return text(message.find("content"));
        return std::nullopt;
    case llm::Provider::OpenAIResponses:
        for (const auto& item : array(body.find("input")))
            if (text(item.find("type")) == "function_call_output" && text(item.find("call_id")) == call_id)
                return text(item.find("output"));
        return std::nullopt;
    case llm::Provider::Anthropic:
        // Content that is a plain string reads as an empty array here, so such messages are passed
        // over.
        for (const auto& message : array(body.find("messages")))
            for (const auto& block : array(message.find("content")))
                if (text(block.find("type")) == "tool_result" && text(block.find("tool_use_id")) == call_id)
                    return text(block.find("content"));
        return std::nullopt;
    case llm::Provider::Gemini:
        for (const auto& content : array(body.find("contents")))
            for (const auto& part : array(content.find("parts")))
                if (const auto* response = part.find("functionResponse");
                    response && text(response->find("id")) == call_id)
                    return text(at(response->find("response"), "result"));
        return std::nullopt;
    }
    return std::nullopt;
}

// The key the request presented, however the vendor takes it; empty when none.
inline std::string presented_key(llm::Provider provider, const RecordedRequest& request)
{
    switch (provider) {
    case llm::Provider::Anthropic:
        return request.header("x-api-key");
    case llm::Provider::Gemini:
        return request.header("x-goog-api-key");
    default: {
        const std::string value = request.header("Authorization");
        // "Bearer " is 7 characters: "Bearer sk-test" gives "sk-test", and a value without that
        // prefix is returned whole.
        return value.starts_with("Bearer ") ? value.substr(7) : value;
    }
    }
}

} // namespace request_view
