/*
 * Builds the AI provider state at start-up, answers questions about it and turns it back into
 * settings-file form. Start-up layers its sources: file entries with their vault keys first, then
 * environment keys, and last the choice of the active provider from what ended up configured. A
 * provider counts as configured when it has an entry in configs; unread_entries holds those whose
 * key could not be read, so that runtime_metadata can write them back. Functions that take an
 * AiRuntimeState do no locking themselves; cloned_provider_config takes the lock on its own.
 */
#include "ai/providers/provider_state.h"

#include "platform/json/writer.h"
#include "platform/text/text.h"
#include "platform/web_url.h"

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

namespace ai {

namespace {

using ai_provider_store::AiProviderMetadata;
using ai_provider_store::AiProviderStore;
using ai_provider_store::StoredAiProvider;

void report_restore_failure(std::string_view error)
{
    const std::string line = fmt::format("Kestrovan could not restore desktop AI settings: {}\n", error);
    std::fputs(line.c_str(), stderr);
}

// Step 3 of start-up for one entry of the file.
void restore_entry(AiRuntimeState& state, const StoredAiProvider& entry)
{
    const AiProvider provider = entry.provider;
    auto base_url = normalize_base_url(state.endpoints, provider, entry.base_url);
    // An entry with an unacceptable endpoint is dropped without asking the vault, and the next
    // save leaves it out.
    if (!base_url) return;
    auto key = state.store->vault->get(provider);
    // Restored before the key is judged, so a hosted provider without a readable key still has its
    // preference if an environment key configures it later.
    if (entry.preferred_model && safe_model_id(*entry.preferred_model))
        state.preferred_models[provider] = *entry.preferred_model;
    std::optional<crypto::SecretString> found;
    if (!key) {
        // Not knowing a hosted provider's key is not the same as having none: it stays
        // unconfigured here, but its entry is kept for the next save, and the line says why. A
        // local provider works without its key, so a vault it never needed goes unmentioned.
        if (requires_api_key(provider)) {
            report_restore_failure(key.error());
            // The file may list a provider twice; when an earlier entry already configured it,
            // there is nothing to keep.
            if (!state.configs.contains(provider)) state.unread_entries[provider] = entry;
            return;
        }
    } else {
        found = std::move(*key);
    }
    // Here the vault answered that it holds no key, so unlike the unread case the entry is not
    // kept.
    if (requires_api_key(provider) && !found) return;
    // An earlier duplicate entry may have been set aside as unread; this one succeeded and
    // replaces it.
    state.unread_entries.erase(provider);
    state.configs[provider] = AiProviderRuntimeConfig {
        std::move(found), std::move(*base_url), true, std::make_shared<ProviderModelCache>()};
}

// Lets a key from the environment win over the one from the vault, in memory only: the vault is
// not written. An already restored provider keeps its endpoint, persisted flag and model cache;
// any other is configured with its default endpoint and persisted false.
void apply_environment_keys(AiRuntimeState& state, const Environment& environment)
{
    for (AiProvider provider : all_providers) {
        const std::string_view variable = api_key_variable(provider);
        if (variable.empty()) continue;
        std::optional<std::string> value = environment(variable);
        if (!value) continue;
        crypto::SecretString key(text::trim(*value));
        crypto::wipe(*value);
        // A variable holding only white space counts as unset and leaves a vault key in place.
        if (key.empty()) continue;
        if (auto found = state.configs.find(provider); found != state.configs.end()) {
            found->second.api_key = std::move(key);
        } else {
            state.configs[provider] = AiProviderRuntimeConfig {
                std::move(key), state.endpoints.of(provider), false, std::make_shared<ProviderModelCache>()};
        }
    }
}

std::optional<AiProvider> first_configured(const AiRuntimeState& state)
{
    for (AiProvider provider : all_providers) {
        if (state.configs.contains(provider)) return provider;
    }
    return std::nullopt;
}

} // namespace

AiProviderRuntimeConfig AiProviderRuntimeConfig::copy() const
{
    return {api_key ? std::optional(api_key->duplicate()) : std::nullopt, base_url, persisted, model_cache};
}

json::Value AiProviderStatus::to_json() const
{
    return json::Object {
        {"provider", model::to_json(provider)},
        {"name", name},
        {"configured", configured},
        {"active", active},
        {"persisted", persisted},
        {"requiresApiKey", requires_api_key},
        {"baseUrl", base_url},
        {"defaultBaseUrl", default_base_url},
    };
}

Environment process_environment()
{
    return [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise, hence the
        // temporary.
        const char* value = std::getenv(std::string(name).c_str());
        if (!value) return std::nullopt;
        std::string text(value);
        // If repairing the text would change it, it was not valid UTF-8; the value is wiped and
        // treated as unset.
        if (text::to_valid_utf8(text) != text) {
            crypto::wipe(text);
            return std::nullopt;
        }
        return text;
    };
}

AiRuntimeState AiRuntimeState::from_app_config_dir(const std::filesystem::path& config_dir,
    DefaultEndpoints endpoints, std::shared_ptr<ai_provider_store::AiSecretVault> vault,
    const Environment& environment)
{
    AiRuntimeState state;
    state.endpoints = std::move(endpoints);
    if (!vault) vault = std::make_shared<ai_provider_store::SystemAiSecretVault>();
    state.store = AiProviderStore {config_dir / ai_provider_store::ai_providers_file_name, std::move(vault)};

    std::optional<AiProvider> file_active;
    if (auto metadata = state.store->load_metadata(); !metadata) {
        report_restore_failure(metadata.error());
    } else {
        file_active = metadata->active;
        // Reads at most six entries, and duplicates count towards that: with seven in the file,
        // the seventh is ignored.
        const size_t count = std::min<size_t>(metadata->providers.size(), all_providers.size());
        for (size_t i = 0; i < count; ++i)
            restore_entry(state, metadata->providers[i]);
    }
    // Must follow the file's entries, because restore_entry would overwrite a key set here.
    apply_environment_keys(state, environment);

    // The file's choice holds only if that provider is configured by now. If the file names
    // Anthropic but its key was unreadable and only Ollama was restored, Ollama becomes active.
    if (file_active && state.configs.contains(*file_active))
        state.active_provider = *file_active;
    else
        state.active_provider = first_configured(state).value_or(AiProvider::Openrouter);
    return state;
}

AiRuntimeState AiRuntimeState::copy() const
{
    AiRuntimeState other;
    // Configurations are copied one by one because each key has to be duplicated explicitly.
    for (const auto& [provider, config] : configs)
        other.configs.emplace(provider, config.copy());
    other.models = models;
    other.preferred_models = preferred_models;
    other.store = store;
    other.active_provider = active_provider;
    other.unread_entries = unread_entries;
    other.endpoints = endpoints;
    return other;
}

AiProviderStatus provider_status(const AiRuntimeState& state, AiProvider provider)
{
    const auto config = state.configs.find(provider);
    const bool configured = config != state.configs.end();
    const std::string& default_url = state.endpoints.of(provider);
    return AiProviderStatus {
        .provider = provider,
        .name = std::string(display_name(provider)),
        .configured = configured,
        .active = state.active_provider == provider,
        .persisted = configured && config->second.persisted,
        .requires_api_key = requires_api_key(provider),
        .base_url = configured ? config->second.base_url : default_url,
        .default_base_url = default_url,
    };
}

Result<std::string> normalize_base_url(
    const DefaultEndpoints& endpoints, AiProvider provider, std::optional<std::string_view> given)
{
    // Hosted providers ignore the given text, so an edited settings file cannot redirect their
    // requests.
    if (requires_api_key(provider)) return endpoints.of(provider);
    std::string_view text = text::trim(given ? *given : std::string_view(endpoints.of(provider)));
    while (text.ends_with('/'))
        text.remove_suffix(1);
    auto url = web_url::parse(text);
    if (!url) return fail(fmt::format("Enter a valid HTTP endpoint for {}.", display_name(provider)));
    const bool http = url->scheme == "http" || url->scheme == "https";
    if (!http || !url->username.empty() || !url->password.empty() || url->has_query || url->has_fragment)
        return fail(
            "Provider endpoints must be HTTP(S) URLs without credentials, query strings, or fragments.");
    return std::string(text);
}

bool safe_model_id(std::string_view id)
{
    if (id.empty() || id.size() > 256 || id.find("://") != std::string_view::npos) return false;
    constexpr std::string_view punctuation = "+-./:@_";
    for (char c : id) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && punctuation.find(c) == std::string_view::npos) return false;
    }
    return true;
}

Result<AiProviderRuntimeConfig> cloned_provider_config(GuardedAiState& ai, AiProvider provider)
{
    auto state = TRY(ai.lock());
    const auto config = state->configs.find(provider);
    if (config == state->configs.end())
        return fail(fmt::format("Configure {} in Settings first.", display_name(provider)));
    // The caller gets its own copy, so it can go on using the configuration after the lock is
    // released.
    return config->second.copy();
}

AiProviderMetadata runtime_metadata(const AiRuntimeState& state)
{
    AiProviderMetadata metadata;
    metadata.active = state.active_provider;
    // Walking the fixed list gives a stable order and at most one entry per provider, which keeps
    // the file within the six entries start-up reads. A live configuration wins over a kept entry,
    // as when an environment key configured a provider whose vault key was unreadable.
    for (AiProvider provider : all_providers) {
        if (const auto config = state.configs.find(provider); config != state.configs.end()) {
            const auto preferred = state.preferred_models.find(provider);
            metadata.providers.push_back(StoredAiProvider {provider, config->second.base_url,
                preferred != state.preferred_models.end() ? std::optional(preferred->second) : std::nullopt});
        } else if (const auto kept = state.unread_entries.find(provider);
                   kept != state.unread_entries.end()) {
            metadata.providers.push_back(kept->second);
        }
    }
    return metadata;
}

Result<void> persist_runtime_metadata(const AiRuntimeState& state)
{
    // Without a store this reports success, so the caller's change still goes ahead in memory.
    if (!state.store) return {};
    return state.store->save_metadata(runtime_metadata(state));
}

} // namespace ai
