#pragma once

// The completion model of a run's provider, made from its configuration: the one place that maps
// a provider to its client kind, its key rules and its failure texts. The discovery agent and the
// writer agent are built on what it returns. Nothing is sent before the model is used.

#include "ai/providers/provider_state.h"
#include "llm/completion.h"
#include "model/ai_provider.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace ai {

// What an "openai_compatible" server without a configured key is sent as its bearer token.
inline constexpr std::string_view compatible_placeholder_token = "local";
// OpenRouter's application identity.
inline constexpr std::string_view openrouter_app_title = "Kestrovan";
std::string_view product_website_url();

// What every agent request on `provider` adds to its body: OpenRouter is told to route only to
// upstreams that honour every parameter sent; the other providers add nothing.
std::optional<json::Object> provider_extra_parameters(model::AiProvider provider);

// Errors: "{display name} API key is missing." for the four hosted providers without a key;
// "Could not initialize {client}: {error}" when the client library refuses the configuration.
Result<std::shared_ptr<llm::CompletionModel>> provider_completion_model(
    model::AiProvider provider, const AiProviderRuntimeConfig& config);

// The seam through which a caller may hand agents another model (tests give a scripted one).
using ProviderModelFactory = std::function<Result<std::shared_ptr<llm::CompletionModel>>(
    model::AiProvider, const AiProviderRuntimeConfig&)>;

} // namespace ai
