#pragma once

// Where the AI provider settings live: the settings file's path and the key vault. Copies of the
// AI state share one vault. Loading and saving are synchronous; callers serialise them (the AI
// state lock).

#include "ai/providers/provider_key_vault.h"
#include "ai/providers/provider_settings_file.h"
#include "platform/result.h"

#include <cstdint>
#include <filesystem>
#include <memory>

namespace ai_provider_store {

inline constexpr std::string_view ai_providers_file_name = "ai-providers.json";
inline constexpr uint64_t max_ai_providers_file_bytes = 262'144;

struct AiProviderStore {
    std::filesystem::path path;
    std::shared_ptr<AiSecretVault> vault;

    // The file's settings; a missing file gives the defaults (active "openrouter", no providers).
    // Errors: "Could not inspect desktop AI settings at {path}: {cause}", "The saved desktop AI
    // settings file is unexpectedly large." (over 262,144 bytes), "Could not read desktop AI
    // settings at {path}: {cause}", "The saved desktop AI settings are invalid: {reader message}",
    // "The saved desktop AI settings use unsupported schema {schema}.".
    Result<AiProviderMetadata> load_metadata() const;

    // Pretty JSON (two spaces) and one line feed, with the schema tag whatever `metadata` says,
    // replacing the file atomically; the write's error text is returned unchanged and the previous
    // file stays intact.
    Result<void> save_metadata(AiProviderMetadata metadata) const;
};

} // namespace ai_provider_store
