#pragma once

// The AI provider state of the process: one configuration per configured provider, the cached
// model lists, the preferred model of each provider and the active provider, with the settings
// file and key vault that make it survive restarts. It lives in AppState::ai behind its own lock.
//
// Every change is made on a copy (`copy()`) that is saved first and becomes the live state only
// once the save succeeded, so a failed save leaves the live state exactly as it was.

#include "ai/providers/model_list.h"
#include "ai/providers/provider_registry.h"
#include "ai/providers/provider_settings_store.h"
#include "platform/guarded.h"
#include "platform/json/value.h"
#include "platform/result.h"
#include "platform/secret_string.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace llm {
class CompletionModel;
}

namespace ai {

inline constexpr std::string_view ai_state_poisoned_text = "AI provider state lock was poisoned.";

// The model client last built for one provider configuration, kept so that the runs that follow
// reuse its connections instead of opening a new one each. It serves only a request whose
// provider, key and endpoint are the ones it was built with, so a changed key is never sent stale.
struct ProviderModelCache {
    std::mutex mutex;
    std::shared_ptr<llm::CompletionModel> model;
    AiProvider provider = AiProvider::Openrouter;
    crypto::SecretString key;
    std::string base_url;
};

struct AiProviderRuntimeConfig {
    // Absent only for the two providers that need no key.
    std::optional<crypto::SecretString> api_key;
    // As `normalize_base_url` returned it: never ends with "/".
    std::string base_url;
    // From the settings file, or configured while the state has a store.
    bool persisted = false;
    // Shared by the copies of this configuration. The state's configurations have one; one made
    // anew (configured again, cleared) starts with an empty one, and the client with the old key
    // goes with the last run that still uses it. None: every model is built anew.
    std::shared_ptr<ProviderModelCache> model_cache {};

    // A second owner of the key, for a request or a run; erased when that copy goes. It shares
    // the model cache.
    AiProviderRuntimeConfig copy() const;
};

struct AiProviderStatus {
    AiProvider provider = AiProvider::Openrouter;
    std::string name;
    bool configured = false;
    bool active = false;
    bool persisted = false;
    bool requires_api_key = false;
    std::string base_url;
    std::string default_base_url;

    json::Value to_json() const;
};

// Reads one environment variable; nothing when it is unset or not valid UTF-8.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
Environment process_environment();

struct AiRuntimeState {
    std::map<AiProvider, AiProviderRuntimeConfig> configs;
    std::map<AiProvider, AiModelList> models;
    std::map<AiProvider, std::string> preferred_models;
    std::optional<ai_provider_store::AiProviderStore> store;
    AiProvider active_provider = AiProvider::Openrouter;
    // Entries of the settings file whose key the vault could not read at start-up (a locked
    // keyring, a Secret Service not yet running). They stay out of `configs` but are written back
    // as read by every save, so the provider's endpoint, preferred model and stored key come back
    // at the next start; configuring or clearing the provider drops its entry here.
    std::map<AiProvider, ai_provider_store::StoredAiProvider> unread_entries;
    // The build's default endpoints, which statuses report and normalisation falls back to.
    DefaultEndpoints endpoints;

    // The start-up state: the settings file "ai-providers.json" in `config_dir`, the keys of the
    // providers it lists from `vault` (the system credential store when null), then the four key
    // variables of `environment`. It cannot fail: a bad file or entry costs what it held, and load
    // or vault failures are reported as one line each on standard error.
    static AiRuntimeState from_app_config_dir(const std::filesystem::path& config_dir,
        DefaultEndpoints endpoints, std::shared_ptr<ai_provider_store::AiSecretVault> vault = nullptr,
        const Environment& environment = process_environment());

    // The three maps (keys duplicated), the store (sharing its vault) and the rest.
    AiRuntimeState copy() const;
};

using GuardedAiState = Guarded<AiRuntimeState>;

// The status of one provider; never carries the key.
AiProviderStatus provider_status(const AiRuntimeState& state, AiProvider provider);

// The endpoint to store for `provider`: the default one for the hosted providers whatever is
// given; for the local ones the given text (or the default when none), trimmed and without
// trailing "/", which must be an absolute http(s) URL without credentials, query or fragment.
// Returns the text as written, not a re-serialisation.
Result<std::string> normalize_base_url(
    const DefaultEndpoints& endpoints, AiProvider provider, std::optional<std::string_view> given);

// 1 to 256 bytes of ASCII letters, digits and "+-./:@_", never containing "://".
bool safe_model_id(std::string_view id);

// The provider's configuration, copied under the lock. Errors: the poisoned-lock text, or
// "Configure {name} in Settings first.".
Result<AiProviderRuntimeConfig> cloned_provider_config(GuardedAiState& ai, AiProvider provider);

// What the settings file says of `state`: its configured providers in provider order (and the
// entries kept from start-up, see `unread_entries`) and its active provider.
ai_provider_store::AiProviderMetadata runtime_metadata(const AiRuntimeState& state);

// Saves the state's metadata through its store; a state without a store saves nothing.
Result<void> persist_runtime_metadata(const AiRuntimeState& state);

} // namespace ai
