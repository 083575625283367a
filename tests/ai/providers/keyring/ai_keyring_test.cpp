// Runs only under the throw-away session bus and keyring that its CTest entry sets up
// (run_with_keyring.sh), so it never touches the keyring of the person running the tests.

#include "ai/providers/provider_state.h"
#include "platform/credentials/credential_store.h"
#include "platform/files.h"
#include "support/files.h"
#include "support/headless_harness.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// The key must be unlike anything else in the output, since the test searches for it to prove that
// it does not leak.
constexpr std::string_view keyring_key = "sk-keyring-test-7777777777";

// Gives the reply as text without spaces, which is the form the searches below expect.
std::string reply_text(test_support::HeadlessHarness& app, std::string_view command, json::Object args)
{
    return json::to_compact(app.reply_line(command, std::move(args)));
}

} // namespace

TEST(AiProviderKeys, SurviveARestartInTheRealSecretService)
{
    if (const char* reason = std::getenv("KESTROVAN_KEYRING_SKIP")) GTEST_SKIP() << reason;
    if (!std::getenv("KESTROVAN_THROWAWAY_KEYRING"))
        GTEST_SKIP() << "runs only under run_with_keyring.sh, which starts a private bus and keyring";

    // The application's own choice of store: a null store means the system's Secret Service.
    test_support::HeadlessHarness app(nullptr);
    // Collects the text of every reply, so that one search at the end shows whether the key was
    // ever sent back.
    std::string seen;
    ::testing::internal::CaptureStderr();
    seen += reply_text(app, "configure_ai_provider",
        {{"configuration", json::Object {{"provider", "openrouter"}, {"apiKey", std::string(keyring_key)}}}});
    EXPECT_NE(seen.find(R"("configured":true)"), std::string::npos) << seen;

    // The restarted application has to fetch the key from the keyring, as the settings file does
    // not hold it.
    app.restart();
    auto config = ai::cloned_provider_config(app.state().ai, ai::AiProvider::Openrouter);
    ASSERT_TRUE(config) << config.error();
    ASSERT_TRUE(config->api_key);
    EXPECT_EQ(config->api_key->view(), keyring_key);
    seen += reply_text(app, "list_ai_provider_statuses", {});

    seen += reply_text(app, "clear_ai_provider", {{"provider", "openrouter"}});
    // A second store looks in the service itself, not at what the application believes.
    credentials::SecretServiceStore store;
    auto stored = store.read("com.kestrovan.desktop.ai-provider", "openrouter");
    // A successful read with nothing in it means the item is gone; a failed read would prove
    // nothing.
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_FALSE(*stored);

    app.restart();
    seen += reply_text(app, "get_active_ai_provider", {});
    EXPECT_NE(seen.rfind(R"("configured":false)"), std::string::npos);
    // The capture began before the first command, so it covers both restarts.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find(keyring_key), std::string::npos);
    EXPECT_EQ(seen.find(keyring_key), std::string::npos);
    auto file = files::read_file(app.home() / "config" / "ai-providers.json", test_support::max_read_bytes);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->find(keyring_key), std::string::npos);
}
