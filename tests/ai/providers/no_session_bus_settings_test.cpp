// Without a session bus the system credential store cannot say whether a provider's key is there:
// the keyring's files may hold it for the next session that has one. A save of the settings in such
// a process keeps the provider's entry as it was read. Runs in a forked child, because GLib keeps
// the first session bus a process reaches for the rest of its life.

#include "../../support/child_process.h"
#include "ai/providers/provider_commands.h"
#include "ai/providers/provider_key_vault.h"
#include "ai/providers/provider_state.h"
#include "platform/files.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

constexpr std::string_view settings_before = R"({
  "schema": "kestrovan.desktop-ai-providers.v1",
  "active": "openai",
  "providers": [
    {
      "provider": "openai",
      "baseUrl": "https://api.openai.com/v1",
      "preferredModel": "gpt-4.1"
    },
    {
      "provider": "ollama",
      "baseUrl": "http://127.0.0.1:11434"
    }
  ]
}
)";

} // namespace

TEST(AiProviderSettingsWithoutASessionBus, AnUnrelatedSaveKeepsTheEntryWhoseKeyCouldNotBeRead)
{
    test_support::TempDir config;
    ASSERT_TRUE(
        files::atomic_write(config.path() / ai_provider_store::ai_providers_file_name, settings_before));
    const std::string outcome = test_support::run_in_child([&] {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        auto vault = std::make_shared<ai_provider_store::SystemAiSecretVault>(
            std::make_shared<credentials::SecretServiceStore>());
        ai::GuardedAiState ai("poisoned",
            ai::AiRuntimeState::from_app_config_dir(config.path(),
                ai::DefaultEndpoints::from_origins({"https://openrouter.ai", "https://api.openai.com",
                    "https://api.anthropic.com", "https://generativelanguage.googleapis.com",
                    "http://127.0.0.1:11434", "http://127.0.0.1:8080"}),
                vault, [](std::string_view) { return std::optional<std::string>(); }));
        auto saved = ai::set_preferred_ai_model(ai, ai::AiProvider::Ollama, "llama3");
        return saved ? std::string("saved") : "not saved: " + saved.error();
    });
    EXPECT_EQ(outcome, "saved");
    auto text = files::read_file(
        config.path() / ai_provider_store::ai_providers_file_name, test_support::max_read_bytes);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, R"({
  "schema": "kestrovan.desktop-ai-providers.v1",
  "active": "ollama",
  "providers": [
    {
      "provider": "openai",
      "baseUrl": "https://api.openai.com/v1",
      "preferredModel": "gpt-4.1"
    },
    {
      "provider": "ollama",
      "baseUrl": "http://127.0.0.1:11434",
      "preferredModel": "llama3"
    }
  ]
}
)");
}
