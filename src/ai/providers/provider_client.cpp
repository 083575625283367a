/*
 * Turns a provider and its runtime configuration into a completion model that agents can run on.
 * The key is settled first, then the configuration's cache is consulted under its mutex, and only
 * a miss builds a new client and stores it there. A configuration without a cache gets a new
 * client on each call.
 */
#include "ai/providers/provider_client.h"

#include "ai/providers/provider_registry.h"
#include "llm/client.h"

#include <fmt/format.h>

namespace ai {

namespace {

struct ClientKind {
    llm::Provider client;
    std::string_view failure; // "Could not initialize {}: {error}"
};

ClientKind client_kind(model::AiProvider provider)
{
    switch (provider) {
    case model::AiProvider::Openrouter:
        return {llm::Provider::OpenRouter, "OpenRouter"};
    case model::AiProvider::Openai:
        return {llm::Provider::OpenAIResponses, "OpenAI"};
    case model::AiProvider::Anthropic:
        return {llm::Provider::Anthropic, "Anthropic"};
    case model::AiProvider::Gemini:
        return {llm::Provider::Gemini, "Gemini"};
    case model::AiProvider::Ollama:
        return {llm::Provider::Ollama, "Ollama"};
    case model::AiProvider::OpenaiCompatible:
        break;
    }
    return {llm::Provider::OpenAIChat, "the OpenAI-compatible endpoint"};
}

} // namespace

std::string_view product_website_url()
{
    return KESTROVAN_PRODUCT_WEBSITE;
}

std::optional<json::Object> provider_extra_parameters(model::AiProvider provider)
{
    if (provider != model::AiProvider::Openrouter) return std::nullopt;
    return json::Object {{"provider", json::Object {{"require_parameters", true}}}};
}

Result<std::shared_ptr<llm::CompletionModel>> provider_completion_model(
    model::AiProvider provider, const AiProviderRuntimeConfig& config)
{
    // A configured key wins. Without one, a provider that requires a key fails before the cache is
    // touched, a compatible server gets the placeholder, and the rest go on with the
    // default-constructed key.
    crypto::SecretString key;
    if (config.api_key) {
        key = config.api_key->duplicate();
    } else if (requires_api_key(provider)) {
        return fail(fmt::format("{} API key is missing.", display_name(provider)));
    } else if (provider == model::AiProvider::OpenaiCompatible) {
        key = crypto::SecretString(compatible_placeholder_token);
    }
    // Held while building, so that overlapping runs of one configuration share one client.
    std::unique_lock<std::mutex> held;
    ProviderModelCache* cache = config.model_cache.get();
    if (cache) {
        held = std::unique_lock(cache->mutex);
        // The cache holds a single model, so provider, address and key must all match; a call with
        // another key misses here and its model replaces the entry.
        if (cache->model && cache->provider == provider && cache->base_url == config.base_url
            && cache->key == key)
            return cache->model;
    }
    const auto kind = client_kind(provider);
    llm::ClientBuilder builder(kind.client);
    // The builder gets a duplicate because the key itself is moved into the cache below.
    builder.api_key(key.duplicate()).base_url(config.base_url);
    if (provider == model::AiProvider::Openrouter)
        builder.app_identity(std::string(openrouter_app_title), std::string(product_website_url()));
    auto model = builder.build();
    if (!model) return fail(fmt::format("Could not initialize {}: {}", kind.failure, model.error()));
    if (cache) {
        // Reached only after a successful build, so a failed one leaves the earlier entry in
        // place.
        cache->model = *model;
        cache->provider = provider;
        cache->key = std::move(key);
        cache->base_url = config.base_url;
    }
    return std::move(*model);
}

} // namespace ai
