#include "ai_fixture.h"

#include <gtest/gtest.h>

using namespace ai_test;

namespace {

class AiProviderCommands : public AiFixture { };

std::string status_of(const json::Value& status)
{
    return json::to_compact(status);
}

} // namespace

TEST_F(AiProviderCommands, TheDefaultStateListsSixUnconfiguredProvidersWithOpenRouterActive)
{
    const json::Value list = ok("list_ai_provider_statuses");
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.as_array().size(), 6u);
    EXPECT_EQ(status_of(list.as_array()[0]),
        R"({"provider":"openrouter","name":"OpenRouter","configured":false,"active":true,"persisted":false,)"
        R"("requiresApiKey":true,"baseUrl":"https://openrouter.ai/api/v1","defaultBaseUrl":"https://openrouter.ai/api/v1"})");
    const char* expected[][3] = {
        {"openai", "OpenAI", "https://api.openai.com/v1"},
        {"anthropic", "Anthropic Claude", "https://api.anthropic.com"},
        {"gemini", "Google Gemini", "https://generativelanguage.googleapis.com"},
        {"ollama", "Ollama", "http://127.0.0.1:11434"},
        {"openai_compatible", "Compatible API", "http://127.0.0.1:1234/v1"},
    };
    for (size_t i = 0; i < 5; ++i) {
        const json::Value& status = list.as_array()[i + 1];
        EXPECT_EQ(status.find("provider")->as_string(), expected[i][0]);
        EXPECT_EQ(status.find("name")->as_string(), expected[i][1]);
        EXPECT_FALSE(status.find("active")->as_bool());
        EXPECT_EQ(status.find("requiresApiKey")->as_bool(), i < 3);
        EXPECT_EQ(status.find("baseUrl")->as_string(), expected[i][2]);
        EXPECT_EQ(status.find("defaultBaseUrl")->as_string(), expected[i][2]);
    }
    EXPECT_EQ(status_of(ok("get_active_ai_provider")), status_of(list.as_array()[0]));
    EXPECT_TRUE(ok("get_preferred_ai_model", {{"provider", "openai"}}).is_null());
}

TEST_F(AiProviderCommands, EveryRefusalHasItsTextInCheckOrderAndChangesNothing)
{
    const std::string long_key(513, 'k');
    struct Case {
        const char* command;
        json::Object args;
        std::string error;
    };
    const Case cases[] = {
        // Configure: key format, then a missing key, then the endpoint.
        {"configure_ai_provider", configuration("openrouter", "short12", "not a url"),
            "The OpenRouter API key format is invalid."},
        {"configure_ai_provider", configuration("openai", long_key), "The OpenAI API key format is invalid."},
        {"configure_ai_provider", configuration("openai", "abcd efgh"),
            "The OpenAI API key format is invalid."},
        {"configure_ai_provider", configuration("openai", "abcd\tefghij"),
            "The OpenAI API key format is invalid."},
        {"configure_ai_provider", configuration("openai_compatible", "1234567"),
            "The Compatible API API key format is invalid."},
        {"configure_ai_provider", configuration("openrouter"), "Enter an API key for OpenRouter."},
        {"configure_ai_provider", configuration("anthropic", "   "),
            "Enter an API key for Anthropic Claude."},
        {"configure_ai_provider", configuration("gemini", ""), "Enter an API key for Google Gemini."},
        {"configure_ai_provider", configuration("ollama", {}, ""), "Enter a valid HTTP endpoint for Ollama."},
        {"configure_ai_provider", configuration("ollama", {}, "ftp://127.0.0.1"),
            "Provider endpoints must be HTTP(S) URLs without credentials, query strings, or fragments."},
        {"activate_ai_provider", {{"provider", "gemini"}}, "Configure Google Gemini before selecting it."},
        {"set_preferred_ai_model", {{"provider", "ollama"}, {"model", "a b"}},
            "The preferred model id contains unsupported characters."},
        {"set_preferred_ai_model", {{"provider", "ollama"}, {"model", "http://x"}},
            "The preferred model id contains unsupported characters."},
        {"set_preferred_ai_model", {{"provider", "ollama"}, {"model", std::string(257, 'm')}},
            "The preferred model id contains unsupported characters."},
        {"set_preferred_ai_model", {{"provider", "ollama"}, {"model", "llama3"}},
            "Configure Ollama before choosing a model."},
        {"list_ai_models", {{"provider", "openrouter"}}, "Configure OpenRouter in Settings first."},
    };
    const std::string before = status_of(ok("list_ai_provider_statuses"));
    for (const Case& c : cases) {
        EXPECT_EQ(error(c.command, c.args), c.error) << c.command << " " << json::to_compact(c.args);
        EXPECT_EQ(status_of(ok("list_ai_provider_statuses")), before) << c.command;
    }
    EXPECT_FALSE(std::filesystem::exists(settings_path()));
    EXPECT_EQ(store().size(), 0u);
}

TEST_F(AiProviderCommands, AProviderIdMustBeOneOfTheSixExactly)
{
    EXPECT_EQ(error("activate_ai_provider", {{"provider", "OpenAI"}}).find("unknown variant `OpenAI`")
            != std::string::npos,
        true);
    EXPECT_NE(error("configure_ai_provider", {{"configuration", json::Object {{"provider", "mistral"}}}})
                  .find("unknown variant `mistral`"),
        std::string::npos);
}

TEST_F(AiProviderCommands, KeysOfEightAndFiveHundredTwelveBytesAreAcceptedAndStoredTrimmed)
{
    const json::Value status = ok("configure_ai_provider", configuration("openai", "  12345678 \n"));
    EXPECT_EQ(status_of(status),
        R"({"provider":"openai","name":"OpenAI","configured":true,"active":true,"persisted":true,)"
        R"("requiresApiKey":true,"baseUrl":"https://api.openai.com/v1","defaultBaseUrl":"https://api.openai.com/v1"})");
    EXPECT_EQ(stored_key("openai"), "12345678");
    const std::string long_key(512, 'k');
    ok("configure_ai_provider", configuration("gemini", long_key));
    EXPECT_EQ(stored_key("gemini"), long_key);
}

TEST_F(AiProviderCommands, ConfigureWritesTheFileActivatesAndKeepsThePreferredModel)
{
    ok("configure_ai_provider", configuration("ollama"));
    EXPECT_EQ(settings_text(), R"({
  "schema": "kestrovan.desktop-ai-providers.v1",
  "active": "ollama",
  "providers": [
    {
      "provider": "ollama",
      "baseUrl": "http://127.0.0.1:11434"
    }
  ]
}
)");
    EXPECT_TRUE(
        ok("set_preferred_ai_model", {{"provider", "ollama"}, {"model", "  llama3.1:8b \t"}}).is_null());
    EXPECT_EQ(ok("get_preferred_ai_model", {{"provider", "ollama"}}), json::Value("llama3.1:8b"));
    ok("configure_ai_provider", configuration("openai", openai_key, "whatever, not even a URL"));
    ok("configure_ai_provider", configuration("ollama", {}, "  http://127.0.0.1:9999/// "));
    EXPECT_EQ(ok("get_preferred_ai_model", {{"provider", "ollama"}}), json::Value("llama3.1:8b"));
    EXPECT_EQ(settings_text(), R"({
  "schema": "kestrovan.desktop-ai-providers.v1",
  "active": "ollama",
  "providers": [
    {
      "provider": "openai",
      "baseUrl": "https://api.openai.com/v1"
    },
    {
      "provider": "ollama",
      "baseUrl": "http://127.0.0.1:9999",
      "preferredModel": "llama3.1:8b"
    }
  ]
}
)");
    EXPECT_EQ(stored_key("openai"), openai_key);
    EXPECT_EQ(stored_key("ollama"), "");

    const std::string activated = status_of(ok("activate_ai_provider", {{"provider", "openai"}}));
    EXPECT_EQ(activated, status_of(ok("get_active_ai_provider")));
    EXPECT_NE(settings_text().find(R"("active": "openai")"), std::string::npos);
}

TEST_F(AiProviderCommands, ReconfiguringWithoutAKeyKeepsTheKeyAndLeavesTheStoreAlone)
{
    ok("configure_ai_provider", configuration("anthropic", anthropic_key));
    store().fail_with("the store must not be asked");
    const json::Value status = ok("configure_ai_provider", configuration("anthropic", "  "));
    EXPECT_TRUE(status.find("persisted")->as_bool());
    store().fail_with(std::nullopt);
    EXPECT_EQ(stored_key("anthropic"), anthropic_key);
}

TEST_F(AiProviderCommands, ClearingTheActiveProviderFallsBackToTheFirstConfiguredOne)
{
    ok("configure_ai_provider", configuration("gemini", gemini_key));
    ok("configure_ai_provider", configuration("ollama"));
    ok("configure_ai_provider", configuration("openai", openai_key));
    ok("set_preferred_ai_model", {{"provider", "openai"}, {"model", "gpt-x"}});
    EXPECT_TRUE(ok("clear_ai_provider", {{"provider", "openai"}}).is_null());
    EXPECT_EQ(ok("get_active_ai_provider").find("provider")->as_string(), "gemini");
    EXPECT_TRUE(ok("get_preferred_ai_model", {{"provider", "openai"}}).is_null());
    EXPECT_EQ(stored_key("openai"), "");
    ok("clear_ai_provider", {{"provider", "gemini"}});
    EXPECT_EQ(ok("get_active_ai_provider").find("provider")->as_string(), "ollama");
    ok("clear_ai_provider", {{"provider", "ollama"}});
    const json::Value active = ok("get_active_ai_provider");
    EXPECT_EQ(active.find("provider")->as_string(), "openrouter");
    EXPECT_FALSE(active.find("configured")->as_bool());
    EXPECT_EQ(settings_text(), R"({
  "schema": "kestrovan.desktop-ai-providers.v1",
  "active": "openrouter",
  "providers": []
}
)");
    // Clearing what is not configured is allowed and still rewrites the file.
    std::filesystem::remove(settings_path());
    EXPECT_TRUE(ok("clear_ai_provider", {{"provider", "anthropic"}}).is_null());
    EXPECT_TRUE(std::filesystem::exists(settings_path()));
    EXPECT_EQ(store().size(), 0u);
}

TEST_F(AiProviderCommands, AFailingSaveLeavesStatusesFileAndStoreAsBefore)
{
    ok("configure_ai_provider", configuration("openai", openai_key));
    ok("configure_ai_provider", configuration("ollama"));
    ok("set_preferred_ai_model", {{"provider", "ollama"}, {"model", "llama3"}});
    const std::string statuses = status_of(ok("list_ai_provider_statuses"));
    const std::string file = settings_text();

    // A folder where the temporary file would go makes every save fail; the rename cannot replace
    // a folder either, so put one in place of the settings file itself.
    const auto saved = settings_path().string() + ".kept";
    std::filesystem::rename(settings_path(), saved);
    std::filesystem::create_directories(settings_path() / "blocker");

    for (auto [command, args] : std::initializer_list<std::pair<const char*, json::Object>> {
             {"configure_ai_provider", configuration("openai", "sk-replacement-key-999")},
             {"configure_ai_provider", configuration("anthropic", anthropic_key)},
             {"activate_ai_provider", {{"provider", "openai"}}},
             {"clear_ai_provider", {{"provider", "openai"}}},
             {"set_preferred_ai_model", {{"provider", "ollama"}, {"model", "other"}}},
         }) {
        EXPECT_NE(error(command, args).find(settings_path().string()), std::string::npos) << command;
        EXPECT_EQ(status_of(ok("list_ai_provider_statuses")), statuses) << command;
        EXPECT_EQ(stored_key("openai"), openai_key) << command;
        EXPECT_EQ(stored_key("anthropic"), "") << command;
    }
    EXPECT_EQ(ok("get_preferred_ai_model", {{"provider", "ollama"}}), json::Value("llama3"));
    std::filesystem::remove_all(settings_path());
    std::filesystem::rename(saved, settings_path());
    EXPECT_EQ(settings_text(), file);
}

TEST_F(AiProviderCommands, AFailingStoreRefusesConfigureAndClearWithTheVaultTexts)
{
    ok("configure_ai_provider", configuration("openai", openai_key));
    const std::string statuses = status_of(ok("list_ai_provider_statuses"));
    store().fail_with("keyring is locked");
    EXPECT_EQ(error("configure_ai_provider", configuration("openrouter", openrouter_key)),
        "Could not read the saved OpenRouter credential: keyring is locked");
    EXPECT_EQ(error("clear_ai_provider", {{"provider", "openai_compatible"}}),
        "Could not clear Compatible API: the system keyring may still hold its saved key. Could not read "
        "the saved compatible API credential: keyring is locked");
    EXPECT_EQ(status_of(ok("list_ai_provider_statuses")), statuses);
    store().fail_with(std::nullopt);
    // A key that can be read but not deleted stays, and so does its provider.
    store().fail_changes_with("keyring is read-only");
    EXPECT_EQ(error("clear_ai_provider", {{"provider", "openai"}}),
        "Could not clear OpenAI: the system keyring may still hold its saved key. Could not remove the saved "
        "OpenAI credential: keyring is read-only");
    EXPECT_EQ(status_of(ok("list_ai_provider_statuses")), statuses);
    store().fail_changes_with(std::nullopt);
    EXPECT_EQ(stored_key("openai"), openai_key);
}

TEST_F(AiProviderCommands, APoisonedLockIsReportedByEveryCommand)
{
    try {
        auto guard = harness().state().ai.lock();
        throw std::runtime_error("abandoned mid-change");
    } catch (const std::runtime_error&) {
    }
    const std::string poisoned = "AI provider state lock was poisoned.";
    EXPECT_EQ(error("list_ai_provider_statuses"), poisoned);
    EXPECT_EQ(error("get_active_ai_provider"), poisoned);
    EXPECT_EQ(error("get_preferred_ai_model", {{"provider", "openai"}}), poisoned);
    EXPECT_EQ(error("configure_ai_provider", configuration("ollama")), poisoned);
    EXPECT_EQ(error("activate_ai_provider", {{"provider", "openai"}}), poisoned);
    EXPECT_EQ(error("clear_ai_provider", {{"provider", "openai"}}), poisoned);
    EXPECT_EQ(error("list_ai_models", {{"provider", "openai"}}), poisoned);
    // The argument check comes before the lock.
    EXPECT_EQ(error("set_preferred_ai_model", {{"provider", "ollama"}, {"model", "a b"}}),
        "The preferred model id contains unsupported characters.");
    EXPECT_EQ(error("set_preferred_ai_model", {{"provider", "ollama"}, {"model", "ok"}}), poisoned);
}

// The endpoint rules, through configure (the reply's baseUrl is what is stored).
TEST_F(AiProviderCommands, EndpointsOfTheLocalProvidersAreCheckedAndKeptAsWritten)
{
    const std::string refused
        = "Provider endpoints must be HTTP(S) URLs without credentials, query strings, or fragments.";
    struct Case {
        const char* provider;
        const char* given;
        std::string expected; // the stored endpoint, or the error
    };
    const Case cases[] = {
        {"ollama", "  http://127.0.0.1:11434/// ", "http://127.0.0.1:11434"},
        {"openai_compatible", "HTTP://LOCALHOST:1234/V1/", "HTTP://LOCALHOST:1234/V1"},
        {"openai_compatible", "https://[::1]:443/v1", "https://[::1]:443/v1"},
        {"ollama", "http://user@host", refused},
        {"ollama", "http://:secret@host", refused},
        {"ollama", "http://host/?", refused},
        {"ollama", "http://host/?a=1", refused},
        {"ollama", "http://host/#", refused},
        {"ollama", "ws://host", refused},
        {"ollama", "localhost:11434", refused},
        {"ollama", "", "Enter a valid HTTP endpoint for Ollama."},
        {"ollama", "127.0.0.1:11434", "Enter a valid HTTP endpoint for Ollama."},
        {"openai_compatible", "http://exa mple.com", "Enter a valid HTTP endpoint for Compatible API."},
        {"openai_compatible", "http://host:70000", "Enter a valid HTTP endpoint for Compatible API."},
        {"openai", "not a url at all", "https://api.openai.com/v1"},
        {"anthropic", "http://user:pw@evil?x#y", "https://api.anthropic.com"},
    };
    for (const Case& c : cases) {
        const bool hosted
            = std::string_view(c.provider) == "openai" || std::string_view(c.provider) == "anthropic";
        auto reply = call("configure_ai_provider",
            configuration(c.provider, hosted ? std::optional(openai_key) : std::nullopt, c.given));
        const std::string got = reply ? reply->find("baseUrl")->as_string() : reply.error();
        EXPECT_EQ(got, c.expected) << c.provider << " " << json::quote_json(c.given);
    }
}
