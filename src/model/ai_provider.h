#pragma once

// The language-model provider of an agent run, written as one of six fixed strings.

#include "platform/json/read_context.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <cstdint>
#include <string_view>

namespace model {

// Declaration order is the order the reader's error lists the names in.
enum class AiProvider : uint8_t { Openrouter, Openai, Anthropic, Gemini, Ollama, OpenaiCompatible };

// "openrouter", "openai", "anthropic", "gemini", "ollama", "openai_compatible".
std::string_view ai_provider_name(AiProvider provider);

// Exactly one of the six names, case-sensitively; another string fails with "unknown variant",
// listing the six; another kind of value with an invalid type.
Result<AiProvider> read_ai_provider(const json::Value& value, const json::ReadContext& cx);
json::Value to_json(AiProvider provider);

} // namespace model
