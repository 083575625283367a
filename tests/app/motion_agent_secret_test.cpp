// A provider's error that quotes the key it was sent, through the real dispatcher: cut by one of
// the limits on what is kept of an error (each of the six back ends, the key placed so that the cut
// falls just before its last byte), or spelled otherwise (cut, without its first bytes, upper-cased,
// in base64).

#include "ai/desktop_agent_runs/local_agent_run_journal.h"
#include "app/motion_agent_run_harness.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/text/text.h"
#include "support/files.h"
#include "support/secret_runs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace {

using run_test::CallLines;
using run_test::RunHarness;

constexpr std::string_view straddling_key = "sk-straddle-7f3a9c1e5b2d8f4a6c0e9b7d5f3a1c8e";

// The back ends as the application names its providers.
struct ProviderCase {
    model::AiProvider provider;
    std::string_view name;
};
constexpr ProviderCase provider_cases[] = {
    {model::AiProvider::Openrouter, "openrouter"},
    {model::AiProvider::Openai, "openai"},
    {model::AiProvider::Anthropic, "anthropic"},
    {model::AiProvider::Gemini, "gemini"},
    {model::AiProvider::Ollama, "ollama"},
    {model::AiProvider::OpenaiCompatible, "openai_compatible"},
};

// `size` bytes of text ending in the key but for its last byte, which comes next, then more.
std::string key_across(size_t size)
{
    return std::string(size - (straddling_key.size() - 1), 'x') + std::string(straddling_key)
        + " was refused";
}

// A refusal that is not JSON: only its first 300 bytes are kept.
run_test::GatedProvider::Reply plain_refusal(model::AiProvider)
{
    return {401, key_across(300)};
}

// A streamed reply that is one error event of the provider's own form, whose message is kept to
// its first 64 KiB.
run_test::GatedProvider::Reply streamed_error(model::AiProvider provider)
{
    using json::Object;
    const std::string message = key_across(64 * 1024);
    switch (provider) {
    case model::AiProvider::Openrouter:
    case model::AiProvider::OpenaiCompatible:
        return {200,
            sse_data(Object {{"error", Object {{"code", 502}, {"message", message}}},
                {"choices",
                    json::Array {Object {{"index", 0}, {"delta", Object {}}, {"finish_reason", "error"}}}}})};
    case model::AiProvider::Openai:
        return {200,
            sse_event("error",
                Object {{"type", "error"}, {"code", "server_error"}, {"message", message},
                    {"sequence_number", 1}})};
    case model::AiProvider::Anthropic:
        return {200,
            sse_event("error",
                Object {{"type", "error"},
                    {"error", Object {{"type", "overloaded_error"}, {"message", message}}}})};
    case model::AiProvider::Gemini:
        return {200,
            sse_data(
                Object {{"error", Object {{"code", 503}, {"message", message}, {"status", "UNAVAILABLE"}}}},
                "\r\n\r\n")};
    case model::AiProvider::Ollama:
        break;
    }
    return {200, json::to_compact(json::Value(Object {{"error", message}})) + "\n"};
}

// The provider active with the key, on the harness's loopback server, its model listed.
void use_keyed_provider(RunHarness& run, model::AiProvider provider)
{
    auto ai = run.h.state().ai.lock();
    ASSERT_TRUE(ai);
    (*ai)->active_provider = provider;
    ai::AiProviderRuntimeConfig config;
    config.api_key = crypto::SecretString(straddling_key);
    config.base_url = run.provider.url();
    (*ai)->configs[provider] = std::move(config);
    (*ai)->models[provider] = {run_test::listed_model()};
}

} // namespace

TEST(RunMotionAgent, AKeyThatAnErrorsCutFallsInsideReachesNeitherTheReplyNorItsEventsNorTheJournal)
{
    struct CutCase {
        std::string_view name;
        run_test::GatedProvider::Reply (*reply)(model::AiProvider);
    };
    const CutCase cuts[]
        = {{"a refusal cut at 300 bytes", plain_refusal}, {"a streamed error cut at 64 KiB", streamed_error}};
    // Any run of the key's bytes as long as this is a piece of it.
    const std::string_view piece = straddling_key.substr(0, 8);
    for (const ProviderCase& provider : provider_cases) {
        RunHarness run;
        use_keyed_provider(run, provider.provider);
        for (const CutCase& cut : cuts) {
            const std::string context = fmt::format("{}, {}", provider.name, cut.name);
            const auto answer = cut.reply(provider.provider);
            run.provider.answer_by([answer](const json::Value&) { return answer; });
            const std::string run_id = fmt::format("r-{}", cut.reply == plain_refusal ? "plain" : "stream");
            json::Object request = RunHarness::chat_request(run_id);
            request.set("provider", provider.name);
            const CallLines lines = run.run(run_id, std::move(request));

            ASSERT_TRUE(lines.reply_line) << context;
            const std::string reply = json::to_compact(*lines.reply_line);
            EXPECT_EQ(reply.find(piece), std::string::npos) << context;
            EXPECT_NE(reply.find("[redacted]"), std::string::npos) << context;
            const auto types = lines.types();
            ASSERT_FALSE(types.empty()) << context;
            EXPECT_EQ(types.back(), "error") << context;
            for (const json::Value& event : lines.events) {
                const std::string text = json::to_compact(event);
                EXPECT_EQ(text.find(piece), std::string::npos) << context << ": " << text.substr(0, 120);
            }
            EXPECT_EQ(run.journal_status(run_id), "failed") << context;
            const json::Value journal = run.journal(run_id);
            const json::Value* error = journal.find("error");
            ASSERT_TRUE(error && error->is_string()) << context;
            // The reply's text as the journal keeps it: cut to its limit, and scrubbed before.
            ASSERT_FALSE(lines.reply()) << context;
            EXPECT_TRUE(error->as_string()
                == text::cut_to_bytes(lines.reply().error(), desktop_agent_runs::max_journal_error_bytes))
                << context;
            size_t files_read = 0;
            for (const auto& entry :
                std::filesystem::recursive_directory_iterator(run.h.state().agent_conversations_dir)) {
                if (entry.path().filename() != run_id + ".json") continue;
                const std::string bytes
                    = files::read_file(entry.path(), test_support::max_read_bytes).value();
                EXPECT_EQ(bytes.find(piece), std::string::npos) << context;
                ++files_read;
            }
            EXPECT_EQ(files_read, 1u) << context;
        }
    }
}

namespace {

constexpr std::string_view quoted_key = "sk-proj-Q7fZ3kLm9XvB2nRt8YwE5aJc1HdG6pUs";

// The characters of the base64 of "user:" and the key that only the key's bytes decide.
std::string encoded_key_part()
{
    const std::string encoded = crypto::base64_encode("user:" + std::string(quoted_key));
    return encoded.substr(7, encoded.size() - 7 - 4);
}

// A refusal quoting the key four ways: cut and followed by more, without its first bytes,
// upper-cased, and as a basic authorization's base64.
std::string refusal_text()
{
    return fmt::format("Invalid API key '{}...'. Tried {} and {}. Basic {} was refused.",
        quoted_key.substr(0, 18), quoted_key.substr(6), test_support::upper_ascii(quoted_key),
        crypto::base64_encode("user:" + std::string(quoted_key)));
}

void use_provider_with_key(RunHarness& run, model::AiProvider provider, std::string_view key)
{
    auto ai = run.h.state().ai.lock();
    ASSERT_TRUE(ai);
    (*ai)->active_provider = provider;
    ai::AiProviderRuntimeConfig config;
    config.api_key = crypto::SecretString(key);
    config.base_url = run.provider.url();
    (*ai)->configs[provider] = std::move(config);
    (*ai)->models[provider] = {run_test::listed_model()};
}

// The first leak of the key (or of its base64) in `text`; empty when none.
std::string leak_in(std::string_view text)
{
    std::string leak = test_support::leaked_run(text, quoted_key);
    return leak.empty() ? test_support::leaked_run(text, encoded_key_part()) : leak;
}

} // namespace

TEST(RunMotionAgent, AKeyThatARefusalQuotesInOtherSpellingsReachesNeitherTheReplyNorItsEventsNorTheJournal)
{
    struct BodyCase {
        std::string_view name;
        std::string body;
    };
    const BodyCase bodies[] = {
        {"JSON",
            json::to_compact(
                json::Value(json::Object {{"error", json::Object {{"message", refusal_text()}}}}))},
        {"HTML", "<html><body><h1>401</h1><p>" + refusal_text() + "</p></body></html>"},
    };
    for (const ProviderCase& provider : provider_cases) {
        RunHarness run;
        use_provider_with_key(run, provider.provider, quoted_key);
        for (const BodyCase& body : bodies) {
            const std::string context = fmt::format("{}, {}", provider.name, body.name);
            run.provider.answer_by([reply = run_test::GatedProvider::Reply {401, body.body}](
                                       const json::Value&) { return reply; });
            const std::string run_id = fmt::format("r-{}", body.name);
            json::Object request = RunHarness::chat_request(run_id);
            request.set("provider", provider.name);
            const CallLines lines = run.run(run_id, std::move(request));

            ASSERT_TRUE(lines.reply_line) << context;
            ASSERT_FALSE(lines.reply()) << context;
            const std::string reply = json::to_compact(*lines.reply_line);
            EXPECT_EQ(leak_in(reply), "") << context << ": " << reply;
            EXPECT_NE(reply.find("[redacted]"), std::string::npos) << context << ": " << reply;
            for (const json::Value& event : lines.events) {
                const std::string text = json::to_compact(event);
                EXPECT_EQ(leak_in(text), "") << context << ": " << text.substr(0, 300);
            }
            EXPECT_EQ(run.journal_status(run_id), "failed") << context;
            size_t files_read = 0;
            for (const auto& entry :
                std::filesystem::recursive_directory_iterator(run.h.state().agent_conversations_dir)) {
                if (entry.path().filename() != run_id + ".json") continue;
                const std::string bytes
                    = files::read_file(entry.path(), test_support::max_read_bytes).value();
                EXPECT_EQ(leak_in(bytes), "") << context;
                ++files_read;
            }
            EXPECT_EQ(files_read, 1u) << context;
        }
    }
}
