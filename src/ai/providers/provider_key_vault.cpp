/*
 * Keeps provider API keys in a credential store. get, set and delete_ follow one path: entry()
 * pairs the store with the provider's account name, the store call runs, and a failure comes back
 * as a sentence that names the credential and ends with the store's own error. No key is cached
 * here, so each call reaches the store.
 */
#include "ai/providers/provider_key_vault.h"

#include <array>
#include <fmt/format.h>

namespace ai_provider_store {

std::string_view credential_label(model::AiProvider provider)
{
    // Indexed by the enum's value, so the order must match the enumerators. The wording differs
    // from display_name: "Gemini" here, "Google Gemini" there.
    static constexpr std::array<std::string_view, 6> labels {
        "OpenRouter", "OpenAI", "Anthropic", "Gemini", "Ollama", "compatible API"};
    return labels[static_cast<size_t>(provider)];
}

SystemAiSecretVault::SystemAiSecretVault(std::shared_ptr<credentials::CredentialStore> store)
    : m_store(store ? std::move(store) : std::make_shared<credentials::SecretServiceStore>())
{
}

SystemAiSecretVault::Entry SystemAiSecretVault::entry(model::AiProvider provider) const
{
    // The pointer is borrowed from m_store, so an Entry must not outlive this vault.
    return {m_store.get(), model::ai_provider_name(provider)};
}

Result<std::optional<crypto::SecretString>> SystemAiSecretVault::get(model::AiProvider provider)
{
    const Entry e = entry(provider);
    auto key = e.store->read(ai_provider_service, e.account);
    if (!key)
        return fail(fmt::format(
            "Could not read the saved {} credential: {}", credential_label(provider), key.error()));
    return std::move(*key);
}

Result<void> SystemAiSecretVault::set(model::AiProvider provider, const crypto::SecretString& key)
{
    const Entry e = entry(provider);
    auto written = e.store->write(ai_provider_service, e.account, key);
    if (!written)
        return fail(fmt::format("Could not save the {} credential in the system vault: {}",
            credential_label(provider), written.error()));
    return {};
}

Result<void> SystemAiSecretVault::delete_(model::AiProvider provider)
{
    const Entry e = entry(provider);
    auto removed = e.store->remove(ai_provider_service, e.account);
    if (!removed)
        return fail(fmt::format(
            "Could not remove the saved {} credential: {}", credential_label(provider), removed.error()));
    return {};
}

} // namespace ai_provider_store
