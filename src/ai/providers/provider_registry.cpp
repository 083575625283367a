/*
 * Answers fixed questions about each provider from one table indexed by the enum's value, and
 * joins the build's origins with the table's paths to give the default endpoints.
 */
#include "ai/providers/provider_registry.h"

namespace ai {

namespace {

struct ProviderFacts {
    std::string_view display_name;
    std::string_view api_key_variable;
    std::string_view endpoint_path;
};

// The rows must stay in enumerator order, since facts_of casts the provider to an index without a
// bounds check.
constexpr std::array<ProviderFacts, 6> facts {{
    {"OpenRouter", "OPENROUTER_API_KEY", "/api/v1"},
    {"OpenAI", "OPENAI_API_KEY", "/v1"},
    {"Anthropic Claude", "ANTHROPIC_API_KEY", ""},
    {"Google Gemini", "GEMINI_API_KEY", ""},
    {"Ollama", "", ""},
    {"Compatible API", "", "/v1"},
}};

const ProviderFacts& facts_of(AiProvider provider)
{
    return facts[static_cast<size_t>(provider)];
}

} // namespace

std::string_view display_name(AiProvider provider)
{
    return facts_of(provider).display_name;
}

bool requires_api_key(AiProvider provider)
{
    // Relies on the hosted providers having the lowest enum values, ending with Gemini.
    return static_cast<size_t>(provider) <= static_cast<size_t>(AiProvider::Gemini);
}

std::string_view api_key_variable(AiProvider provider)
{
    return facts_of(provider).api_key_variable;
}

std::string_view default_endpoint_path(AiProvider provider)
{
    return facts_of(provider).endpoint_path;
}

DefaultEndpoints DefaultEndpoints::from_origins(const std::array<std::string, 6>& origins)
{
    DefaultEndpoints endpoints;
    for (AiProvider provider : all_providers) {
        std::string origin = origins[static_cast<size_t>(provider)];
        while (origin.ends_with('/'))
            origin.pop_back();
        endpoints.m_urls[static_cast<size_t>(provider)]
            = origin + std::string(default_endpoint_path(provider));
    }
    return endpoints;
}

} // namespace ai
