#pragma once

// The provider commands of the settings screen. Each takes the AI state lock for its whole work,
// credential-store calls and settings-file write included; the four that change something edit a
// copy, save it, and only then make it the live state. Every "{}" of the texts is the provider's
// display name.

#include "ai/providers/provider_state.h"
#include "platform/json/read_context.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ai {

// The "configuration" argument of configure_ai_provider. Null or a missing key means none.
struct AiProviderConfiguration {
    AiProvider provider = AiProvider::Openrouter;
    std::optional<crypto::SecretString> api_key;
    std::optional<std::string> base_url;

    JSON_READ_MEMBERS(AiProviderConfiguration);
};

// Stores a new key (trimmed, 8 to 512 bytes, no white space) in the vault, sets the endpoint, drops
// the cached model list and makes the provider active. Errors in check order: "The {} API key
// format is invalid.", "Enter an API key for {}.", the endpoint texts, the vault texts, the save
// texts; after a failed save the vault holds the previous key again (or none).
Result<AiProviderStatus> configure_ai_provider(GuardedAiState& ai, AiProviderConfiguration configuration);

// "Configure {} before selecting it." for a provider that is not configured.
Result<AiProviderStatus> activate_ai_provider(GuardedAiState& ai, AiProvider provider);

// Removes the stored key, configuration, model list and preferred model; the first still configured
// provider (else "openrouter") becomes active when the cleared one was. Allowed for a provider that
// is not configured. After a failed save the vault holds the previous key again. A vault that
// cannot read or delete the key changes nothing and fails with "Could not clear {name}: the system
// keyring may still hold its saved key. {vault's text}".
Result<void> clear_ai_provider(GuardedAiState& ai, AiProvider provider);

Result<AiProviderStatus> get_active_ai_provider(GuardedAiState& ai);

// Six statuses, in provider order.
Result<std::vector<AiProviderStatus>> list_ai_provider_statuses(GuardedAiState& ai);

// The provider need not be configured.
Result<std::optional<std::string>> get_preferred_ai_model(GuardedAiState& ai, AiProvider provider);

// Stores the trimmed id. Errors: "The preferred model id contains unsupported characters." (checked
// before the lock), "Configure {} before choosing a model.", the save texts.
Result<void> set_preferred_ai_model(GuardedAiState& ai, AiProvider provider, std::string_view model);

} // namespace ai
