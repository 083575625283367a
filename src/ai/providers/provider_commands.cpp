/*
 * Carries out the commands that read and change the AI provider settings: key, endpoint, active
 * provider and preferred model. Each command works on the live state under its lock. A change is
 * made on a copy, which is saved and only then moved over the live state, so a failed save leaves
 * the live state as it was. The key vault lies outside that copy, so the commands that touch it
 * write it first and try to put the old key back when the save fails.
 */
#include "ai/providers/provider_commands.h"

#include "platform/json/record.h"
#include "platform/json/secret_reader.h"
#include "platform/text/text.h"

#include <fmt/format.h>

namespace ai {

namespace {

struct ProviderId {
    template<bool Take>
    Result<AiProvider> read_as(json::ValueRef<Take> value, const json::ReadContext& cx) const
    {
        return model::read_ai_provider(value, cx);
    }
};

using C = AiProviderConfiguration;

const auto configuration_fields
    = json::record<C>("AiProviderConfiguration", json::required("provider", &C::provider, ProviderId {}),
        json::optional("apiKey", &C::api_key, json::SecretText {}), json::optional("baseUrl", &C::base_url));

// Counts the pieces between white space: "ab cd" gives two, so it contains some. White space at
// the ends is not what this looks for, so the caller trims first.
bool contains_white_space(std::string_view text)
{
    return text::split_whitespace(text).size() != 1;
}

// The trimmed key when one was given; a blank one counts as none.
Result<std::optional<crypto::SecretString>> new_key(
    AiProvider provider, const std::optional<crypto::SecretString>& given)
{
    if (!given) return std::nullopt;
    const std::string_view trimmed = text::trim(given->view());
    // Giving no key here, rather than failing the length check below, lets a blank field keep the
    // current key in configure_ai_provider.
    if (trimmed.empty()) return std::nullopt;
    // The length is counted in bytes after trimming: 8 to 512 pass, so a 7-byte key is refused
    // however much space surrounds it.
    if (trimmed.size() < 8 || trimmed.size() > 512 || contains_white_space(trimmed))
        return fail(fmt::format("The {} API key format is invalid.", display_name(provider)));
    return std::optional(crypto::SecretString(trimmed));
}

// Puts the vault back as it was before a command whose save failed; the undo's own failure is not
// reported, as the save error is the one the user must see.
void restore_previous_key(ai_provider_store::AiSecretVault& vault, AiProvider provider,
    const std::optional<crypto::SecretString>& previous)
{
    if (previous)
        (void)vault.set(provider, *previous);
    else
        (void)vault.delete_(provider);
}

std::string kept_key_text(AiProvider provider, std::string_view error)
{
    return fmt::format("Could not clear {}: the system keyring may still hold its saved key. {}",
        display_name(provider), error);
}

// Saves `next` and, when that worked, makes it the live state.
Result<void> persist_and_swap(AiRuntimeState& live, AiRuntimeState next)
{
    TRY(persist_runtime_metadata(next));
    live = std::move(next);
    return {};
}

} // namespace

JSON_DEFINE_READ(AiProviderConfiguration, configuration_fields)

Result<AiProviderStatus> configure_ai_provider(GuardedAiState& ai, AiProviderConfiguration configuration)
{
    const AiProvider provider = configuration.provider;
    auto state = TRY(ai.lock());
    const auto existing = state->configs.find(provider);
    // Points into the live map, so it may be used only until the swap near the end replaces that
    // map.
    const AiProviderRuntimeConfig* current = existing != state->configs.end() ? &existing->second : nullptr;

    std::optional<crypto::SecretString> fresh_key = TRY(new_key(provider, configuration.api_key));
    configuration.api_key.reset();
    const bool key_given = fresh_key.has_value();
    // A newly given key wins over the current one. The current one is duplicated, not moved,
    // because the live state must stay whole if a later step fails.
    std::optional<crypto::SecretString> key = key_given ? std::move(fresh_key)
        : current && current->api_key                   ? std::optional(current->api_key->duplicate())
                                                        : std::nullopt;
    if (requires_api_key(provider) && !key)
        return fail(fmt::format("Enter an API key for {}.", display_name(provider)));

    std::optional<std::string_view> endpoint;
    if (configuration.base_url)
        endpoint = *configuration.base_url;
    else if (current)
        endpoint = current->base_url;
    // Settled before the vault is written, so an address that is refused leaves the stored key
    // untouched.
    std::string base_url = TRY(normalize_base_url(state->endpoints, provider, endpoint));

    std::optional<crypto::SecretString> previous;
    const bool writes_vault = state->store && key_given;
    if (writes_vault) {
        previous = TRY(state->store->vault->get(provider));
        TRY(state->store->vault->set(provider, *key));
    }

    bool persisted = false;
    // Without a store nothing counts as persisted. With one, a new key, a provider that needs no
    // key or an already persisted entry does; changing only the address of a provider whose
    // required key was never persisted keeps this false.
    if (state->store) persisted = key_given || !requires_api_key(provider) || (current && current->persisted);

    AiRuntimeState next = state->copy();
    // The entry gets a new model cache, so later runs on it do not pick up a client built for the
    // old settings.
    next.configs[provider] = AiProviderRuntimeConfig {
        std::move(key), std::move(base_url), persisted, std::make_shared<ProviderModelCache>()};
    // The cached list was fetched with the earlier settings and may not fit the new endpoint or
    // key.
    next.models.erase(provider);
    next.unread_entries.erase(provider);
    next.active_provider = provider;
    if (auto saved = persist_and_swap(*state, std::move(next)); !saved) {
        if (writes_vault) restore_previous_key(*state->store->vault, provider, previous);
        return fail(saved.error());
    }
    return provider_status(*state, provider);
}

Result<AiProviderStatus> activate_ai_provider(GuardedAiState& ai, AiProvider provider)
{
    auto state = TRY(ai.lock());
    if (!state->configs.contains(provider))
        return fail(fmt::format("Configure {} before selecting it.", display_name(provider)));
    AiRuntimeState next = state->copy();
    next.active_provider = provider;
    TRY(persist_and_swap(*state, std::move(next)));
    return provider_status(*state, provider);
}

Result<void> clear_ai_provider(GuardedAiState& ai, AiProvider provider)
{
    auto state = TRY(ai.lock());
    std::optional<crypto::SecretString> previous;
    if (state->store) {
        // A key that could not be read or deleted may still be in the keyring: the provider stays
        // as it is, and the reply says why.
        auto read = state->store->vault->get(provider);
        if (!read) return fail(kept_key_text(provider, read.error()));
        previous = std::move(*read);
        if (auto removed = state->store->vault->delete_(provider); !removed)
            return fail(kept_key_text(provider, removed.error()));
    }
    AiRuntimeState next = state->copy();
    next.configs.erase(provider);
    next.models.erase(provider);
    next.preferred_models.erase(provider);
    next.unread_entries.erase(provider);
    // The cleared provider is already gone from the copy's configs, so the search cannot choose it
    // again. The first configured one in all_providers order wins, and Openrouter stands when none
    // is configured.
    if (next.active_provider == provider) {
        next.active_provider = AiProvider::Openrouter;
        for (AiProvider candidate : all_providers) {
            if (next.configs.contains(candidate)) {
                next.active_provider = candidate;
                break;
            }
        }
    }
    if (auto saved = persist_and_swap(*state, std::move(next)); !saved) {
        // A previous key is present only when a store exists, so the store needs no check of its
        // own here.
        if (previous) (void)state->store->vault->set(provider, *previous);
        return fail(saved.error());
    }
    return {};
}

Result<AiProviderStatus> get_active_ai_provider(GuardedAiState& ai)
{
    auto state = TRY(ai.lock());
    return provider_status(*state, state->active_provider);
}

Result<std::vector<AiProviderStatus>> list_ai_provider_statuses(GuardedAiState& ai)
{
    auto state = TRY(ai.lock());
    std::vector<AiProviderStatus> statuses;
    // Goes over all_providers rather than the configs, so a provider without a configuration gets
    // a status too, and one lock covers the whole list.
    for (AiProvider provider : all_providers)
        statuses.push_back(provider_status(*state, provider));
    return statuses;
}

Result<std::optional<std::string>> get_preferred_ai_model(GuardedAiState& ai, AiProvider provider)
{
    auto state = TRY(ai.lock());
    const auto found = state->preferred_models.find(provider);
    // Having no preference is a success with an empty value, not an error.
    if (found == state->preferred_models.end()) return std::optional<std::string> {};
    return std::optional(found->second);
}

Result<void> set_preferred_ai_model(GuardedAiState& ai, AiProvider provider, std::string_view model)
{
    const std::string_view id = text::trim(model);
    if (!safe_model_id(id)) return fail("The preferred model id contains unsupported characters.");
    auto state = TRY(ai.lock());
    if (!state->configs.contains(provider))
        return fail(fmt::format("Configure {} before choosing a model.", display_name(provider)));
    AiRuntimeState next = state->copy();
    next.preferred_models[provider] = std::string(id);
    return persist_and_swap(*state, std::move(next));
}

} // namespace ai
