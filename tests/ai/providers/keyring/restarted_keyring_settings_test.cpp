// Runs only under the throw-away session bus and keyring that its CTest entry sets up
// (run_with_keyring.sh), whose daemon it stops and starts again: an editor started while the
// keyring cannot be read keeps the providers whose keys it could not read in its settings file, so
// that they are back, key and all, once the keyring is.

#include "ai/providers/provider_state.h"
#include "platform/files.h"
#include "support/files.h"
#include "support/headless_harness.h"
#include "support/keyring_bus.h"
#include "support/throwaway_keyring.h"

#include <gtest/gtest.h>

namespace {

constexpr std::string_view restarted_keyring_key = "sk-keyring-test-8888888888";

json::Value restarted_keyring_reply(
    test_support::HeadlessHarness& app, std::string_view command, json::Object args)
{
    const json::Value line = app.reply_line(command, std::move(args));
    EXPECT_TRUE(line.find("reply")) << json::to_compact(line);
    const json::Value* reply = line.find("reply");
    return reply ? *reply : json::Value();
}

bool restarted_keyring_configured(test_support::HeadlessHarness& app, std::string_view provider)
{
    const json::Value statuses = restarted_keyring_reply(app, "list_ai_provider_statuses", {});
    for (const json::Value& entry : statuses.as_array())
        if (entry.find("provider")->as_string() == provider) return entry.find("configured")->as_bool();
    return false;
}

} // namespace

TEST(AiProviderKeysRestartedKeyring, AStartWhileTheKeyringIsDownKeepsTheProviderForWhenItIsBack)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    test_support::HeadlessHarness app(nullptr);
    restarted_keyring_reply(app, "configure_ai_provider",
        {{"configuration",
            json::Object {{"provider", "openai"}, {"apiKey", std::string(restarted_keyring_key)}}}});
    restarted_keyring_reply(app, "set_preferred_ai_model", {{"provider", "openai"}, {"model", "gpt-4.1"}});
    restarted_keyring_reply(
        app, "configure_ai_provider", {{"configuration", json::Object {{"provider", "ollama"}}}});

    // The keyring's daemon ends; the one the bus starts in its place stays locked.
    ASSERT_TRUE(test_support::stop_keyring_daemon());
    ::testing::internal::CaptureStderr();
    app.restart();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Could not read the saved OpenAI credential"), std::string::npos) << err;
    EXPECT_EQ(err.find(restarted_keyring_key), std::string::npos) << err;
    EXPECT_FALSE(restarted_keyring_configured(app, "openai"));
    // An unrelated change saves the settings: the OpenAI entry stays as it was read.
    restarted_keyring_reply(app, "set_preferred_ai_model", {{"provider", "ollama"}, {"model", "llama3"}});
    auto file = files::read_file(app.home() / "config" / "ai-providers.json", test_support::max_read_bytes);
    ASSERT_TRUE(file) << file.error();
    EXPECT_NE(file->find(R"("preferredModel": "gpt-4.1")"), std::string::npos) << *file;

    // With the keyring back, so is the provider, with its key and its preferred model.
    ASSERT_TRUE(test_support::restart_keyring_daemon());
    app.restart();
    EXPECT_TRUE(restarted_keyring_configured(app, "openai"));
    EXPECT_EQ(restarted_keyring_reply(app, "get_preferred_ai_model", {{"provider", "openai"}}),
        json::Value("gpt-4.1"));
    auto config = ai::cloned_provider_config(app.state().ai, ai::AiProvider::Openai);
    ASSERT_TRUE(config) << config.error();
    ASSERT_TRUE(config->api_key);
    EXPECT_EQ(config->api_key->view(), restarted_keyring_key);
}
