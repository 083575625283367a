/*
 * Translates between providers and their JSON names through one table that the reader and both
 * directions of writing share.
 */
#include "model/ai_provider.h"

#include "platform/json/record.h"

namespace model {

namespace {

constexpr std::pair<std::string_view, AiProvider> provider_names[] = {
    {"openrouter", AiProvider::Openrouter},
    {"openai", AiProvider::Openai},
    {"anthropic", AiProvider::Anthropic},
    {"gemini", AiProvider::Gemini},
    {"ollama", AiProvider::Ollama},
    {"openai_compatible", AiProvider::OpenaiCompatible},
};

constexpr auto providers = json::variants(provider_names);

} // namespace

std::string_view ai_provider_name(AiProvider provider)
{
    // The enum value is the row index, so the rows must keep the enum's declaration order: Gemini
    // is 3 and picks row 3, "gemini".
    return provider_names[static_cast<size_t>(provider)].first;
}

Result<AiProvider> read_ai_provider(const json::Value& value, const json::ReadContext& cx)
{
    return providers.read_as<false>(value, cx);
}

json::Value to_json(AiProvider provider)
{
    return providers.to_value(provider);
}

} // namespace model
