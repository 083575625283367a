#pragma once

// The application without a window with its AI provider keys in a memory credential store, and
// the checks every AI test makes: the keys it used never appear in a reply, an error, a line on
// standard error or the settings file.

#include "ai/providers/provider_key_vault.h"
#include "platform/credentials/credential_store.h"
#include "platform/files.h"
#include "support/files.h"
#include "support/headless_harness.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ai_test {

// Keys that pass the format check; none is a substring of another.
inline constexpr std::string_view openrouter_key = "sk-or-test-1111111111";
inline constexpr std::string_view openai_key = "sk-openai-test-2222222222";
inline constexpr std::string_view anthropic_key = "sk-ant-test-3333333333";
inline constexpr std::string_view gemini_key = "AIza-test-4444444444";
inline constexpr std::string_view ollama_key = "ollama-test-5555555555";

// Every text this fixture sees; scanned for keys when the test ends.
class AiFixture : public ::testing::Test {
protected:
    AiFixture()
        : m_store(std::make_shared<credentials::MemoryCredentialStore>())
        , m_harness(std::make_unique<test_support::HeadlessHarness>(m_store))
    {
    }

    void TearDown() override
    {
        expect_no_key_in(m_seen, "a reply");
        if (std::filesystem::exists(settings_path())) expect_no_key_in(settings_text(), "ai-providers.json");
    }

    test_support::HeadlessHarness& harness() { return *m_harness; }
    credentials::MemoryCredentialStore& store() { return *m_store; }
    std::filesystem::path settings_path() { return m_harness->home() / "config" / "ai-providers.json"; }

    std::string settings_text()
    {
        auto text = files::read_file(settings_path(), test_support::max_read_bytes);
        return text ? *text : "(no file: " + text.error() + ")";
    }

    void write_settings(std::string_view text)
    {
        std::filesystem::create_directories(settings_path().parent_path());
        auto written = files::atomic_write(settings_path(), text);
        ASSERT_TRUE(written) << written.error();
    }

    // Starts the application again on the same folders and store; returns what it wrote to
    // standard error meanwhile.
    std::string restart()
    {
        ::testing::internal::CaptureStderr();
        m_harness->restart();
        std::string err = ::testing::internal::GetCapturedStderr();
        expect_no_key_in(err, "standard error");
        return err;
    }

    Result<json::Value> call(std::string_view command, json::Object args = {})
    {
        const json::Value line = m_harness->reply_line(command, std::move(args));
        m_seen += json::to_compact(line);
        if (const json::Value* error = line.find("error")) return fail(error->as_string());
        const json::Value* reply = line.find("reply");
        return reply ? *reply : json::Value();
    }

    std::string error(std::string_view command, json::Object args = {})
    {
        auto reply = call(command, std::move(args));
        return reply ? "(succeeded: " + json::to_compact(*reply) + ")" : reply.error();
    }

    json::Value ok(std::string_view command, json::Object args = {})
    {
        auto reply = call(command, std::move(args));
        EXPECT_TRUE(reply) << command << ": " << reply.error();
        return reply ? *reply : json::Value();
    }

    // The key stored for `provider` ("" when there is none).
    std::string stored_key(std::string_view provider)
    {
        auto key = m_store->read(ai_provider_store::ai_provider_service, provider);
        EXPECT_TRUE(key) << key.error();
        return key && *key ? std::string((*key)->view()) : std::string();
    }

    static json::Object configuration(std::string_view provider, std::optional<std::string_view> key = {},
        std::optional<std::string_view> base_url = {})
    {
        json::Object configuration {{"provider", provider}};
        if (key) configuration.set("apiKey", std::string(*key));
        if (base_url) configuration.set("baseUrl", std::string(*base_url));
        return json::Object {{"configuration", std::move(configuration)}};
    }

    static void expect_no_key_in(std::string_view text, std::string_view where)
    {
        for (std::string_view key : {openrouter_key, openai_key, anthropic_key, gemini_key, ollama_key})
            EXPECT_EQ(text.find(key), std::string_view::npos) << "a key reached " << where;
    }

    std::string m_seen;
    std::shared_ptr<credentials::MemoryCredentialStore> m_store;
    std::unique_ptr<test_support::HeadlessHarness> m_harness;
};

} // namespace ai_test
