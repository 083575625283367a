#pragma once

// The fixed registry of the six language-model providers, in the order of every status list, of
// the settings file and of every search for the first configured provider.

#include "model/ai_provider.h"

#include <array>
#include <string>
#include <string_view>

namespace ai {

using model::AiProvider;

inline constexpr std::array<AiProvider, 6> all_providers {AiProvider::Openrouter, AiProvider::Openai,
    AiProvider::Anthropic, AiProvider::Gemini, AiProvider::Ollama, AiProvider::OpenaiCompatible};

// "OpenRouter", "OpenAI", "Anthropic Claude", "Google Gemini", "Ollama", "Compatible API": the name
// in every user-facing message of the provider commands and model lists.
std::string_view display_name(AiProvider provider);

// The four hosted providers need an API key; Ollama and compatible servers do not.
bool requires_api_key(AiProvider provider);

// "OPENROUTER_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GEMINI_API_KEY"; empty for the two
// local providers.
std::string_view api_key_variable(AiProvider provider);

// The path that follows each provider's default origin: "/api/v1", "/v1", "", "", "", "/v1".
std::string_view default_endpoint_path(AiProvider provider);

// The default endpoint of each provider: the build's origin (scheme, host and port, no trailing
// "/") followed by the provider's fixed path. It is the one endpoint of the hosted providers and
// the fallback of the local ones.
class DefaultEndpoints {
public:
    DefaultEndpoints() = default;
    // Origins in provider order.
    static DefaultEndpoints from_origins(const std::array<std::string, 6>& origins);

    const std::string& of(AiProvider provider) const { return m_urls[static_cast<size_t>(provider)]; }

private:
    std::array<std::string, 6> m_urls;
};

} // namespace ai
