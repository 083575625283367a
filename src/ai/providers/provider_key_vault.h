#pragma once

// The vault of the language-model providers' API keys: one secret per provider in the system
// credential store, under the service "com.kestrovan.desktop.ai-provider" and the provider's id as
// the account. Keys only ever travel as SecretString; error texts name the provider's credential,
// never the key. Every call blocks until the store answers; any thread may call.

#include "model/ai_provider.h"
#include "platform/credentials/credential_store.h"
#include "platform/result.h"
#include "platform/secret_string.h"

#include <memory>
#include <optional>
#include <string_view>

namespace ai_provider_store {

inline constexpr std::string_view ai_provider_service = "com.kestrovan.desktop.ai-provider";

class AiSecretVault {
public:
    virtual ~AiSecretVault() = default;
    // The provider's key, or nothing when the store has no entry for it.
    virtual Result<std::optional<crypto::SecretString>> get(model::AiProvider provider) = 0;
    // Writes or overwrites the provider's key.
    virtual Result<void> set(model::AiProvider provider, const crypto::SecretString& key) = 0;
    // Removes the provider's key; a missing entry counts as removed.
    virtual Result<void> delete_(model::AiProvider provider) = 0;
};

// The vault over a credential store: the desktop's Secret Service by default (the keychain's
// counterpart on Linux), an in-memory store in tests.
class SystemAiSecretVault final : public AiSecretVault {
public:
    explicit SystemAiSecretVault(std::shared_ptr<credentials::CredentialStore> store = nullptr);

    Result<std::optional<crypto::SecretString>> get(model::AiProvider provider) override;
    Result<void> set(model::AiProvider provider, const crypto::SecretString& key) override;
    Result<void> delete_(model::AiProvider provider) override;

    // One provider's entry in the store.
    struct Entry {
        credentials::CredentialStore* store;
        std::string_view account;
    };
    // libsecret opens the store on each call, so there is no open step to fail here: a store that
    // cannot be reached fails the call itself, with the call's own text.
    Entry entry(model::AiProvider provider) const;

private:
    std::shared_ptr<credentials::CredentialStore> m_store;
};

// The name of the provider's key in the vault's messages: "OpenRouter", "OpenAI", "Anthropic",
// "Gemini", "Ollama", "compatible API".
std::string_view credential_label(model::AiProvider provider);

} // namespace ai_provider_store
