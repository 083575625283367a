/*
 * Restarts the application over a prepared settings file, key store and environment, then checks
 * which AI providers come back, which one is active and what is written to standard error. A test
 * first puts the saved state in place, through put_key, write_settings, setenv or the ordinary
 * commands, and then calls restart(), whose result is compared with the expected message. The
 * commands that follow show the restored state, and settings_text() shows what the next save makes
 * of it. Keys live in the store and the rest in the file, so a provider can lack its key and still
 * keep its entry.
 */
#include "ai_fixture.h"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace ai_test;

namespace {

class AiProviderStartup : public AiFixture {
protected:
    // The variables belong to the whole process, so a key set by one test would configure a
    // provider in the next test run in it. Removing a name that was not set does no harm.
    ~AiProviderStartup() override
    {
        for (const char* name :
            {"OPENROUTER_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GEMINI_API_KEY"})
            ::unsetenv(name);
    }

    // Puts a key in the store without going through a command, so that the following restart finds
    // it as if an earlier run had saved it. A failed ASSERT leaves only this helper, not the test
    // that called it.
    void put_key(std::string_view provider, std::string_view key)
    {
        auto written
            = store().write(ai_provider_store::ai_provider_service, provider, crypto::SecretString(key));
        ASSERT_TRUE(written) << written.error();
    }

    // Asks for the list afresh on each call, so the answer reflects the state at that moment. The
    // entry is returned as a copy because the list ends with the call; an unknown provider gives a
    // default value.
    json::Value status(std::string_view provider)
    {
        const json::Value list = ok("list_ai_provider_statuses");
        for (const json::Value& entry : list.as_array()) {
            if (entry.find("provider")->as_string() == provider) return entry;
        }
        return {};
    }

    bool configured(std::string_view provider) { return status(provider).find("configured")->as_bool(); }
    std::string active() { return ok("get_active_ai_provider").find("provider")->as_string(); }
};

// The tests append the message and a newline and compare the whole output, so a second line or a
// missing newline fails too.
constexpr std::string_view line_prefix = "Kestrovan could not restore desktop AI settings: ";

} // namespace

TEST_F(AiProviderStartup, WithoutASettingsFileNothingIsConfiguredAndNothingIsSaid)
{
    EXPECT_EQ(restart(), "");
    EXPECT_EQ(active(), "openrouter");
    EXPECT_FALSE(configured("openrouter"));
    EXPECT_FALSE(std::filesystem::exists(settings_path()));
}

TEST_F(AiProviderStartup, AFileOfExactlyTheLimitIsReadAndOneByteMoreIsRefused)
{
    const std::string body = R"({"schema":"kestrovan.desktop-ai-providers.v1","active":"ollama",)"
                             R"("providers":[{"provider":"ollama","baseUrl":"http://127.0.0.1:11434"}]})";
    // Spaces after the closing brace are JSON white space, so the file grows to exactly 256 KiB
    // while its content stays the same.
    std::string at_limit = body + std::string(262'144 - body.size(), ' ');
    ASSERT_EQ(at_limit.size(), 262'144u);
    write_settings(at_limit);
    EXPECT_EQ(restart(), "");
    EXPECT_EQ(active(), "ollama");

    // This text would still parse, so the refusal can come only from its 262,145 bytes. The file
    // is refused whole: the active provider returns to the default.
    write_settings(at_limit + " ");
    EXPECT_EQ(
        restart(), std::string(line_prefix) + "The saved desktop AI settings file is unexpectedly large.\n");
    EXPECT_EQ(active(), "openrouter");
    EXPECT_FALSE(configured("ollama"));
}

TEST_F(AiProviderStartup, EachBadFileGivesItsOwnLineOnStandardError)
{
    struct Case {
        std::string file;
        std::string line;
    };
    // The columns count from 1. With the v1 schema the first 45 bytes end at the schema's closing
    // quote, so a missing field is noticed at the brace in column 46. A repeated key is reported
    // at its own closing quote, 72, an unknown variant at the end of its value, 64, and trailing
    // text at its first character, 66, after the brace in 64 and a space.
    const Case cases[] = {
        {R"({"schema":"kestrovan.desktop-ai-providers.v2","active":"ollama"})",
            "The saved desktop AI settings use unsupported schema kestrovan.desktop-ai-providers.v2."},
        {R"({"schema":"kestrovan.desktop-ai-providers.v1"})",
            "The saved desktop AI settings are invalid: missing field `active` at line 1 column 46"},
        {R"({"schema":"kestrovan.desktop-ai-providers.v1","active":"ollama","active":"openai"})",
            "The saved desktop AI settings are invalid: duplicate field `active` at line 1 column 72"},
        {R"({"schema":"kestrovan.desktop-ai-providers.v1","active":"mistral"})",
            "The saved desktop AI settings are invalid: unknown variant `mistral`, expected one of "
            "`openrouter`, "
            "`openai`, `anthropic`, `gemini`, `ollama`, `openai_compatible` at line 1 column 64"},
        {R"({"schema":"kestrovan.desktop-ai-providers.v1","active":"ollama"} x)",
            "The saved desktop AI settings are invalid: trailing characters at line 1 column 66"},
    };
    for (const Case& c : cases) {
        write_settings(c.file);
        EXPECT_EQ(restart(), std::string(line_prefix) + c.line + "\n") << c.file;
        EXPECT_EQ(active(), "openrouter");
    }
    // A folder where the file should be cannot be read.
    std::filesystem::remove(settings_path());
    // create_directories cannot put a folder where a regular file stands, and the last case left
    // one there, hence the removal first.
    std::filesystem::create_directories(settings_path());
    EXPECT_EQ(restart(),
        std::string(line_prefix) + "Could not read desktop AI settings at " + settings_path().string()
            + ": Is a directory (os error 21)\n");
}

TEST_F(AiProviderStartup, AFileWithoutProvidersIsValidAndUnknownKeysAreIgnored)
{
    write_settings(R"({"schema":"kestrovan.desktop-ai-providers.v1","active":"gemini","theme":"dark"})");
    EXPECT_EQ(restart(), "");
    // The file names gemini, but nothing is configured, so the answer is the default rather than
    // the saved choice.
    EXPECT_EQ(active(), "openrouter");
}

TEST_F(AiProviderStartup, OnlyTheFirstSixEntriesCountAndABadEntryCostsItsPreferredModel)
{
    // Gemini gets a key as well, so that its entry can fail only by its place in the list, not for
    // want of a key.
    put_key("openai", openai_key);
    put_key("gemini", gemini_key);
    write_settings(R"({
  "schema": "kestrovan.desktop-ai-providers.v1",
  "active": "gemini",
  "providers": [
    {"provider": "ollama", "baseUrl": "http://127.0.0.1:11434?x=1", "preferredModel": "skipped"},
    {"provider": "openai", "baseUrl": "ignored", "preferredModel": "gpt-4.1", "note": 1},
    {"provider": "anthropic", "baseUrl": "", "preferredModel": "claude-x"},
    {"provider": "openai_compatible", "baseUrl": "http://127.0.0.1:8080/v1/", "preferredModel": " spaced "},
    {"provider": "openai_compatible", "baseUrl": "http://127.0.0.1:9090/v1", "preferredModel": null},
    {"provider": "openrouter", "baseUrl": "x", "preferredModel": "or/model"},
    {"provider": "gemini", "baseUrl": "x", "preferredModel": "seventh"}
  ]
})");
    EXPECT_EQ(restart(), "");
    // The query in the base URL rejects the entry, and its preferred model goes with it.
    EXPECT_FALSE(configured("ollama"));
    EXPECT_TRUE(ok("get_preferred_ai_model", {{"provider", "ollama"}}).is_null());
    EXPECT_TRUE(configured("openai"));
    EXPECT_TRUE(status("openai").find("persisted")->as_bool());
    // For this provider the saved base URL has no effect: the text in the file gives way to the
    // fixed endpoint.
    EXPECT_EQ(status("openai").find("baseUrl")->as_string(), "https://api.openai.com/v1");
    EXPECT_EQ(ok("get_preferred_ai_model", {{"provider", "openai"}}), json::Value("gpt-4.1"));
    // No key in the store: unconfigured, yet its preferred model is known.
    EXPECT_FALSE(configured("anthropic"));
    EXPECT_EQ(ok("get_preferred_ai_model", {{"provider", "anthropic"}}), json::Value("claude-x"));
    // The later entry replaces the earlier; the unsafe preferred model was never loaded.
    EXPECT_EQ(status("openai_compatible").find("baseUrl")->as_string(), "http://127.0.0.1:9090/v1");
    EXPECT_TRUE(ok("get_preferred_ai_model", {{"provider", "openai_compatible"}}).is_null());
    EXPECT_FALSE(configured("openrouter"));
    // The seventh entry is ignored, so "gemini" is not configured and the first configured wins.
    EXPECT_FALSE(configured("gemini"));
    EXPECT_EQ(active(), "openai");

    // The next save drops what is not configured, preferred models included.
    ok("activate_ai_provider", {{"provider", "openai"}});
    // The whole text is compared, indentation and final newline included. Anthropic and OpenRouter
    // had preferred models but no key, so they are gone, and OpenAI's entry now holds the base URL
    // in use instead of the one read.
    EXPECT_EQ(settings_text(), R"({
  "schema": "kestrovan.desktop-ai-providers.v1",
  "active": "openai",
  "providers": [
    {
      "provider": "openai",
      "baseUrl": "https://api.openai.com/v1",
      "preferredModel": "gpt-4.1"
    },
    {
      "provider": "openai_compatible",
      "baseUrl": "http://127.0.0.1:9090/v1"
    }
  ]
}
)");
}

TEST_F(AiProviderStartup, EnvironmentKeysAreTrimmedBlankOnesIgnoredAndNeverSaved)
{
    // The stored key differs from the one in the environment, so the checks can tell which of the
    // two is used.
    put_key("openai", openai_key);
    write_settings(R"({"schema":"kestrovan.desktop-ai-providers.v1","active":"openai",
        "providers":[{"provider":"openai","baseUrl":"x"}]})");
    // The keys hold no provider name: a live key masks any run of eight of its bytes in a reply.
    ::setenv("OPENAI_API_KEY", "  env-openai-key-aaaaaaaa \n", 1);
    ::setenv("ANTHROPIC_API_KEY", "\tenv-second-key-bbbbbbbb ", 1);
    ::setenv("GEMINI_API_KEY", " \t\n ", 1);
    ::setenv("OPENROUTER_API_KEY", "", 1);
    // The variables are set before the restart because they are read at start. Gemini's value is
    // blank once trimmed and OpenRouter's is empty, and both count as no key at all.
    EXPECT_EQ(restart(), "");

    // The stored key stays persisted but the environment's is used; the store is not touched.
    EXPECT_TRUE(status("openai").find("persisted")->as_bool());
    EXPECT_EQ(stored_key("openai"), openai_key);
    auto openai = ai::cloned_provider_config(harness().state().ai, ai::AiProvider::Openai);
    ASSERT_TRUE(openai);
    EXPECT_EQ(openai->api_key->view(), "env-openai-key-aaaaaaaa");

    EXPECT_TRUE(configured("anthropic"));
    // Configured without being persisted: the key comes from the environment alone and the store
    // has none.
    EXPECT_FALSE(status("anthropic").find("persisted")->as_bool());
    auto anthropic = ai::cloned_provider_config(harness().state().ai, ai::AiProvider::Anthropic);
    ASSERT_TRUE(anthropic);
    EXPECT_EQ(anthropic->api_key->view(), "env-second-key-bbbbbbbb");
    EXPECT_FALSE(configured("gemini"));
    EXPECT_FALSE(configured("openrouter"));
    EXPECT_EQ(active(), "openai");

    // An environment-only provider is written like any other, without its key.
    ok("activate_ai_provider", {{"provider", "anthropic"}});
    EXPECT_EQ(settings_text(), R"({
  "schema": "kestrovan.desktop-ai-providers.v1",
  "active": "anthropic",
  "providers": [
    {
      "provider": "openai",
      "baseUrl": "https://api.openai.com/v1"
    },
    {
      "provider": "anthropic",
      "baseUrl": "https://api.anthropic.com"
    }
  ]
}
)");
    EXPECT_EQ(settings_text().find("env-"), std::string::npos);
    EXPECT_EQ(stored_key("anthropic"), "");

    // Reconfiguring an environment provider without a key keeps it unsaved.
    EXPECT_FALSE(ok("configure_ai_provider", configuration("anthropic")).find("persisted")->as_bool());
    EXPECT_EQ(stored_key("anthropic"), "");
}

TEST_F(AiProviderStartup, AStoreThatFailsAtStartKeepsTheProviderForTheNextStart)
{
    ok("configure_ai_provider", configuration("openai", openai_key, {}));
    ok("set_preferred_ai_model", {{"provider", "openai"}, {"model", "gpt-4.1"}});
    ok("configure_ai_provider", configuration("ollama"));
    const std::string file = settings_text();

    store().fail_with("Cannot autolaunch D-Bus without X11 $DISPLAY");
    // Only the provider that needs a key says so; Ollama keeps none.
    EXPECT_EQ(restart(),
        std::string(line_prefix)
            + "Could not read the saved OpenAI credential: Cannot autolaunch D-Bus without X11 $DISPLAY\n");
    // This process cannot use OpenAI, and says so as for a missing key.
    EXPECT_FALSE(configured("openai"));
    EXPECT_TRUE(configured("ollama"));
    EXPECT_EQ(error("list_ai_models", {{"provider", "openai"}}), "Configure OpenAI in Settings first.");

    // An unrelated save keeps the entry as it was read.
    store().fail_with(std::nullopt);
    // The store works again here, but without a restart OpenAI's key is still not loaded. Its
    // entry therefore has to come from what was read at start, or this save would delete it.
    ok("set_preferred_ai_model", {{"provider", "ollama"}, {"model", "llama3"}});
    EXPECT_EQ(settings_text(), R"({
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

    // With the store working again, the provider is back with its key and preferred model.
    EXPECT_EQ(restart(), "");
    EXPECT_TRUE(configured("openai"));
    EXPECT_TRUE(status("openai").find("persisted")->as_bool());
    EXPECT_EQ(ok("get_preferred_ai_model", {{"provider", "openai"}}), json::Value("gpt-4.1"));
    auto openai = ai::cloned_provider_config(harness().state().ai, ai::AiProvider::Openai);
    ASSERT_TRUE(openai);
    EXPECT_EQ(openai->api_key->view(), openai_key);
}

TEST_F(AiProviderStartup, AStoreThatFailsAtStartIsNotMentionedForProvidersThatKeepNoKey)
{
    ok("configure_ai_provider", configuration("ollama"));
    // No key is given for either provider, so a start with a failing store has nothing to report.
    ok("configure_ai_provider", configuration("openai_compatible", {}, "http://127.0.0.1:9090/v1"));
    store().fail_with("Cannot autolaunch D-Bus without X11 $DISPLAY");
    EXPECT_EQ(restart(), "");
    EXPECT_TRUE(configured("ollama"));
    EXPECT_TRUE(configured("openai_compatible"));
}

TEST_F(AiProviderStartup, ClearingAProviderWhoseKeyWasUnreadableDropsItsKeptEntry)
{
    ok("configure_ai_provider", configuration("gemini", gemini_key));
    store().fail_with("locked");
    restart();
    store().fail_with(std::nullopt);
    ok("clear_ai_provider", {{"provider", "gemini"}});
    // Clearing has to remove the entry kept from the failed start as well as the key; otherwise
    // this save would write it back and the provider would return.
    EXPECT_EQ(settings_text(), R"({
  "schema": "kestrovan.desktop-ai-providers.v1",
  "active": "openrouter",
  "providers": []
}
)");
    EXPECT_EQ(stored_key("gemini"), "");
}
