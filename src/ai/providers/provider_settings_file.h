#pragma once

// The AI provider settings file "ai-providers.json": which providers are configured, their
// endpoints and preferred models, and the active provider. It never holds a key.
//
//   {
//     "schema": "kestrovan.desktop-ai-providers.v1",
//     "active": "ollama",
//     "providers": [ { "provider": "ollama", "baseUrl": "http://127.0.0.1:11434", "preferredModel": "x" } ]
//   }
//
// Reading ignores unknown keys, refuses a key given twice and requires "schema", "active" and each
// entry's "provider" and "baseUrl"; "providers" may be left out and "preferredModel" may be null.

#include "model/ai_provider.h"
#include "platform/json/read_context.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ai_provider_store {

inline constexpr std::string_view ai_providers_schema = "kestrovan.desktop-ai-providers.v1";

struct StoredAiProvider {
    model::AiProvider provider = model::AiProvider::Openrouter;
    std::string base_url;
    std::optional<std::string> preferred_model; // left out of the file when absent

    JSON_RECORD_MEMBERS(StoredAiProvider);
};

struct AiProviderMetadata {
    std::string schema {ai_providers_schema};
    model::AiProvider active = model::AiProvider::Openrouter;
    std::vector<StoredAiProvider> providers;

    JSON_RECORD_MEMBERS(AiProviderMetadata);
};

} // namespace ai_provider_store
