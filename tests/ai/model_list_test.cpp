/*
 * Checks what list_ai_models sends to each provider and how it turns the different replies into
 * one common list. A local HTTP server plays the provider: a test configures a provider, sets the
 * server's reply, calls the command, then compares the compact JSON and the recorded request.
 * Providers differ in the fields read, the filter, the order and the headers that carry the key. A
 * good list is cached per provider in the AI state, where a failed request leaves it alone and a
 * new configuration clears it. Two further tests cover the direct JSON writer and the strictness
 * of the parser.
 */
#include "ai/ai_runtime_state.h"
#include "ai_fixture.h"
#include "http/test_server.h"
#include "platform/text/text.h"

#include <gtest/gtest.h>
#include <mutex>

using namespace ai_test;

namespace {

// What the provider's server saw of one list request.
struct Seen {
    // Path and query together, so a test can check both with one comparison.
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;

    // Header names are matched without regard to case, as HTTP requires, and the first match wins.
    // The "(absent)" text keeps a missing header apart from one sent with an empty value.
    std::string header(const std::string& name) const
    {
        for (const auto& [key, value] : headers) {
            if (text::equals_ignoring_ascii_case(key, name)) return value;
        }
        return "(absent)";
    }
};

// A server that answers every GET with the reply the test set, and records the requests.
class FakeProvider {
public:
    // The handler runs on the server's side while the test goes on, so it shares the reply and the
    // record under m_mutex. The server is started last, when the route is in place and the members
    // the handler reads have been built.
    FakeProvider()
    {
        m_server.routes().Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            Seen seen {request.target, {}};
            for (const auto& [key, value] : request.headers)
                seen.headers.emplace_back(key, value);
            m_seen.push_back(std::move(seen));
            response.status = m_status;
            response.set_content(m_body, m_content_type);
        });
        m_server.start();
    }

    // The reply stays in force for later requests until it is replaced. Its three parts change
    // under one lock, so no request gets a new status with an old body.
    void reply(int status, std::string body, std::string content_type = "application/json")
    {
        std::lock_guard lock(m_mutex);
        m_status = status;
        m_body = std::move(body);
        m_content_type = std::move(content_type);
    }

    // Returns a copy, which later requests don't alter; a test has to call it again to see them.
    std::vector<Seen> seen()
    {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

    std::string origin() const { return m_server.url(""); }

private:
    TestServer m_server;
    std::mutex m_mutex;
    int m_status = 200;
    std::string m_body = "{}";
    std::string m_content_type = "application/json";
    std::vector<Seen> m_seen;
};

// Sends the providers with a built-in origin to the test server. The Ollama and compatible-server
// tests pass their address through configuration() instead.
app::AppConfig config_with_origin(const std::string& origin)
{
    app::AppConfig config = app::AppConfig::build();
    for (size_t i = 0; i < 4; ++i)
        config.ai_provider_origins[i] = origin;
    return config;
}

class ModelLists : public AiFixture {
protected:
    ModelLists()
    {
        // The server is a member, so it is already running when this body starts and its origin is
        // known. The harness must be built with that origin for requests to end up here.
        m_harness
            = std::make_unique<test_support::HeadlessHarness>(m_store, config_with_origin(server.origin()));
    }

    FakeProvider server;
};

// Puts success and failure into one string, so a single comparison covers both and a failed test
// prints the error.
std::string compact(const Result<json::Value>& reply)
{
    return reply ? json::to_compact(*reply) : "error: " + reply.error();
}

} // namespace

TEST_F(ModelLists, OpenRouterKeepsToolModelsInTheServersOrderWithPrices)
{
    ok("configure_ai_provider", configuration("openrouter", openrouter_key));
    // Three of the seven entries survive. A model needs "tools" in exactly that case, so "Tools"
    // is dropped, and an entry that isn't an object or has no id is skipped without spoiling the
    // rest.
    server.reply(200, R"({"data":[
        {"id":"z/first","name":"Zed First","context_length":200000,"supported_parameters":["tools","temperature"],
         "pricing":{"prompt":"0.000003","completion":"0.000015"}},
        {"id":"a/no-tools","supported_parameters":["temperature"]},
        {"id":"a/capital","supported_parameters":["Tools"]},
        {"id":"m/float","context_length":8192.0,"supported_parameters":["tools"],"pricing":{"prompt":1}},
        "not an object",
        {"name":"no id","supported_parameters":["tools"]},
        {"id":"b/negative","context_length":-1,"supported_parameters":["tools"]}
    ]})");
    // A context length counts only as a non-negative integer: 8192.0 and -1 both become 0. A price
    // counts only as a string, so the number 1 becomes null. A missing name falls back to the id.
    EXPECT_EQ(compact(call("list_ai_models", {{"provider", "openrouter"}})),
        R"([{"id":"z/first","name":"Zed First","contextLength":200000,"promptPrice":"0.000003",)"
        R"("completionPrice":"0.000015","toolCapable":true},)"
        R"({"id":"m/float","name":"m/float","contextLength":0,"promptPrice":null,"completionPrice":null,"toolCapable":true},)"
        R"({"id":"b/negative","name":"b/negative","contextLength":0,"promptPrice":null,"completionPrice":null,"toolCapable":true}])");
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    // The server is asked for tool models in order of popularity. The command keeps that order but
    // still applies the tools filter itself.
    EXPECT_EQ(seen[0].target, "/api/v1/models?supported_parameters=tools&sort=most-popular");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + std::string(openrouter_key));
    EXPECT_EQ(seen[0].header("X-OpenRouter-Title"), "Kestrovan");
}

TEST_F(ModelLists, OpenAIDropsNonChatModelsAndSortsByNameWithoutRegardToCase)
{
    ok("configure_ai_provider", configuration("openai", openai_key));
    // Eleven of the fifteen ids belong to kinds that don't chat and are dropped whatever their
    // case, as "DALL-E-3" and "omni-MODERATION-latest" show.
    server.reply(200, R"({"data":[
        {"id":"gpt-b"},
        {"id":"Text-Embedding-3"}, {"id":"omni-MODERATION-latest"}, {"id":"DALL-E-3"}, {"id":"gpt-image-1"},
        {"id":"whisper-1"}, {"id":"gpt-4o-transcribe"}, {"id":"tts-1"}, {"id":"gpt-realtime"},
        {"id":"gpt-audio"}, {"id":"babbage-002"}, {"id":"Davinci-002"},
        {"id":"GPT-A", "capabilities":["chat"]},
        {"id":"gpt-a2", "name":"gpt-a", "context_length":"128000", "max_context_length":4096},
        {"id":"Gpt-C", "display_name":"Ångström", "capabilities":["Function_Calling"]}
    ]})");
    // Without a capability list a model counts as tool capable here; with one, the list decides,
    // so ["chat"] gives false and "Function_Calling" gives true despite its capitals. The context
    // length "128000" is a string and is ignored, so 4096 from max_context_length is used.
    // "Ångström" comes last because its first letter lies beyond the ASCII range.
    EXPECT_EQ(compact(call("list_ai_models", {{"provider", "openai"}})),
        R"([{"id":"GPT-A","name":"GPT-A","contextLength":0,"promptPrice":null,"completionPrice":null,"toolCapable":false},)"
        R"({"id":"gpt-a2","name":"gpt-a","contextLength":4096,"promptPrice":null,"completionPrice":null,"toolCapable":true},)"
        R"({"id":"gpt-b","name":"gpt-b","contextLength":0,"promptPrice":null,"completionPrice":null,"toolCapable":true},)"
        R"({"id":"Gpt-C","name":"Ångström","contextLength":0,"promptPrice":null,"completionPrice":null,"toolCapable":true}])");
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/models");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + std::string(openai_key));
    EXPECT_EQ(seen[0].header("X-OpenRouter-Title"), "(absent)");
}

TEST_F(ModelLists, AnthropicSendsItsKeyHeadersAndKeepsTheServersOrder)
{
    ok("configure_ai_provider", configuration("anthropic", anthropic_key));
    // The ids are out of alphabetical order on purpose, to show that this list isn't sorted. Name
    // and context length each come from either of two members, and the third model has neither,
    // which leaves its id and 0.
    server.reply(200, R"({"data":[
        {"id":"claude-z","display_name":"Claude Z","max_input_tokens":200000},
        {"id":"claude-a","name":"Claude A","context_length":100000},
        {"id":"claude-b"}
    ]})");
    EXPECT_EQ(compact(call("list_ai_models", {{"provider", "anthropic"}})),
        R"([{"id":"claude-z","name":"Claude Z","contextLength":200000,"promptPrice":null,"completionPrice":null,"toolCapable":true},)"
        R"({"id":"claude-a","name":"Claude A","contextLength":100000,"promptPrice":null,"completionPrice":null,"toolCapable":true},)"
        R"({"id":"claude-b","name":"claude-b","contextLength":0,"promptPrice":null,"completionPrice":null,"toolCapable":true}])");
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/models?limit=1000");
    EXPECT_EQ(seen[0].header("x-api-key"), anthropic_key);
    EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
    // The key travels in x-api-key alone; a bearer header must not be sent as well.
    EXPECT_EQ(seen[0].header("Authorization"), "(absent)");
}

TEST_F(ModelLists, GeminiKeepsGenerateContentModelsWithoutTheModelsPrefix)
{
    ok("configure_ai_provider", configuration("gemini", gemini_key));
    // A model needs generateContent among its methods. The id is baseModelId if there is one,
    // otherwise the name without "models/". That prefix is matched by case, so "Models/odd-case"
    // stays whole, and "models/" alone leaves an empty id that is still listed, while an entry
    // without any name is dropped.
    server.reply(200, R"({"models":[
        {"name":"models/gemini-pro","displayName":"Gemini Pro","inputTokenLimit":1048576,
         "supportedGenerationMethods":["generateContent","countTokens"]},
        {"name":"models/embedding-001","supportedGenerationMethods":["embedContent"]},
        {"name":"models/base-named","baseModelId":"gemini-base","supportedGenerationMethods":["generateContent"]},
        {"name":"Models/odd-case","supportedGenerationMethods":["generateContent"]},
        {"name":"models/","supportedGenerationMethods":["generateContent"]},
        {"displayName":"no id","supportedGenerationMethods":["generateContent"]}
    ]})");
    EXPECT_EQ(compact(call("list_ai_models", {{"provider", "gemini"}})),
        R"([{"id":"gemini-pro","name":"Gemini Pro","contextLength":1048576,"promptPrice":null,"completionPrice":null,"toolCapable":true},)"
        R"({"id":"gemini-base","name":"gemini-base","contextLength":0,"promptPrice":null,"completionPrice":null,"toolCapable":true},)"
        R"({"id":"Models/odd-case","name":"Models/odd-case","contextLength":0,"promptPrice":null,"completionPrice":null,"toolCapable":true},)"
        R"({"id":"","name":"","contextLength":0,"promptPrice":null,"completionPrice":null,"toolCapable":true}])");
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1beta/models?pageSize=1000");
    EXPECT_EQ(seen[0].header("x-goog-api-key"), gemini_key);
    EXPECT_EQ(seen[0].header("Authorization"), "(absent)");
}

TEST_F(ModelLists, OllamaReadsCapabilitiesAndSendsNoKeyWhenItHasNone)
{
    ok("configure_ai_provider", configuration("ollama", {}, server.origin()));
    // The id comes from "model" and only then from "name", so "ignored" never appears. The last
    // entry has neither and is dropped.
    server.reply(200, R"({"models":[
        {"model":"qwen3:8b","name":"ignored","capabilities":["completion","TOOLS"]},
        {"name":"Llama3:8b","capabilities":["completion","vision"]},
        {"name":"gemma3","context_length":8192},
        {"model":"Alpha","capabilities":[]},
        {"capabilities":["tools"]}
    ]})");
    // Tool support has three values here: true if the list holds "tools" in any case, false if
    // there is a list without it, even an empty one, and null if there is no list at all.
    EXPECT_EQ(compact(call("list_ai_models", {{"provider", "ollama"}})),
        R"([{"id":"Alpha","name":"Alpha","contextLength":0,"promptPrice":null,"completionPrice":null,"toolCapable":false},)"
        R"({"id":"gemma3","name":"gemma3","contextLength":8192,"promptPrice":null,"completionPrice":null,"toolCapable":null},)"
        R"({"id":"Llama3:8b","name":"Llama3:8b","contextLength":0,"promptPrice":null,"completionPrice":null,"toolCapable":false},)"
        R"({"id":"qwen3:8b","name":"qwen3:8b","contextLength":0,"promptPrice":null,"completionPrice":null,"toolCapable":true}])");
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/api/tags");
    EXPECT_EQ(seen[0].header("Authorization"), "(absent)");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");

    ok("configure_ai_provider", configuration("ollama", ollama_key, server.origin()));
    ASSERT_TRUE(call("list_ai_models", {{"provider", "ollama"}}));
    seen = server.seen();
    // Two requests in total: configuring sends none, and the second call asks the server again
    // instead of answering from the cache.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer " + std::string(ollama_key));
}

TEST_F(ModelLists, ACompatibleServerWithoutCapabilitiesLeavesToolSupportOpenAndSortsStably)
{
    // The address already ends in /v1, and the request goes to /v1/models, so only the last part
    // is added to it.
    ok("configure_ai_provider", configuration("openai_compatible", {}, server.origin() + "/v1"));
    // "Same", "same" and "SAME" are equal once case is ignored and must keep the reply's order:
    // second, first, third. Sorting ties by id would put first ahead of second. "Sam" precedes
    // them as the shorter prefix.
    server.reply(200, R"({"data":[
        {"id":"second","name":"Same"},
        {"id":"first","display_name":"same"},
        {"id":"third","name":"SAME","max_context_length":32768},
        {"id":"b","name":"B"},
        {"id":"a-shorter","name":"Sam"}
    ]})");
    auto reply = call("list_ai_models", {{"provider", "openai_compatible"}});
    ASSERT_TRUE(reply) << reply.error();
    std::vector<std::string> ids;
    for (const json::Value& model : reply->as_array()) {
        ids.push_back(model.find("id")->as_string());
        // Null means unknown, which differs from the OpenAI provider, where a missing capability
        // list counts as true.
        EXPECT_TRUE(model.find("toolCapable")->is_null());
    }
    EXPECT_EQ(ids, (std::vector<std::string> {"b", "a-shorter", "second", "first", "third"}));
    EXPECT_EQ(reply->as_array()[4].find("contextLength")->as_unsigned(), 32768u);
    EXPECT_EQ(server.seen().at(0).target, "/v1/models");
}

TEST_F(ModelLists, RefusedAndUnreadableRepliesHaveTheirTextsAndKeepTheCache)
{
    ok("configure_ai_provider", configuration("openai", openai_key));
    // Fills the cache with one model that each failing reply below must leave in place.
    server.reply(200, R"({"data":[{"id":"gpt-kept"}]})");
    ASSERT_TRUE(call("list_ai_models", {{"provider", "openai"}}));
    const std::string cached = json::to_compact(json::Value(json::Array {}));

    struct Case {
        int status;
        std::string body;
        std::string content_type;
        std::string error;
    };
    // The message is taken from error.message, from a top-level message, which wins over a plain
    // error string, or from that string. If none is text, as with the number 7, a fixed sentence
    // is used. The HTML reply with status 502 ends as a parse error, so the body is parsed before
    // the status is judged. A list that is empty after filtering and a data member that isn't an
    // array give the same text.
    const Case cases[] = {
        {401, R"({"error":{"message":"Incorrect API key provided.","type":"invalid_request_error"}})",
            "application/json", "OpenAI request failed (401 Unauthorized): Incorrect API key provided."},
        {429, R"({"message":"Slow down.","error":"ignored"})", "application/json",
            "OpenAI request failed (429 Too Many Requests): Slow down."},
        {403, R"({"error":"Forbidden here."})", "application/json",
            "OpenAI request failed (403 Forbidden): Forbidden here."},
        {599, R"({"error":{"message":7}})", "application/json",
            "OpenAI request failed (599 <unknown status code>): The provider returned an unexpected error."},
        {502, "<html><body>Bad gateway</body></html>", "text/html",
            "Could not parse the OpenAI model list: expected value at line 1 column 1"},
        {200, R"({"data":[{"id":"text-embedding-3-small"}]})", "application/json",
            "OpenAI returned no usable models."},
        {200, R"({"data":{}})", "application/json", "OpenAI returned no usable models."},
    };
    for (const Case& c : cases) {
        server.reply(c.status, c.body, c.content_type);
        EXPECT_EQ(error("list_ai_models", {{"provider", "openai"}}), c.error) << c.body;
        // Taken inside the loop so that the lock is released before the next pass calls the
        // command again.
        auto state = harness().state().ai.lock();
        ASSERT_TRUE(state);
        // This has to stop the test on failure, since the next line reads the first element.
        ASSERT_EQ((*state)->models[ai::AiProvider::Openai].size(), 1u);
        EXPECT_EQ((*state)->models[ai::AiProvider::Openai][0].id, "gpt-kept");
    }

    // Configuring the provider again empties its cache.
    ok("configure_ai_provider", configuration("openai", openai_key));
    auto state = harness().state().ai.lock();
    ASSERT_TRUE(state);
    EXPECT_FALSE((*state)->models.contains(ai::AiProvider::Openai));
}

TEST_F(ModelLists, AnUnconfiguredProviderSendsNothingAndAClosedPortCannotBeReached)
{
    EXPECT_EQ(
        error("list_ai_models", {{"provider", "gemini"}}), "Configure Google Gemini in Settings first.");
    // The missing configuration is noticed before anything goes out to the network.
    EXPECT_TRUE(server.seen().empty());
    const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
    ok("configure_ai_provider", configuration("ollama", {}, closed));
    const std::string message = error("list_ai_models", {{"provider", "ollama"}});
    // Only the beginning is compared, because the port that follows is chosen at run time.
    EXPECT_TRUE(message.starts_with("Could not reach Ollama: could not connect to 127.0.0.1")) << message;
}

TEST(AiModelText, TheDirectTextIsTheCompactFormOfTheValue)
{
    // The values cover what a hand-written JSON writer could get wrong: quotes, backslashes,
    // control characters, non-ASCII text, the largest 64-bit number, which a double can't hold
    // exactly, and both present and absent optional members.
    const std::vector<ai::AiModel> models {
        {"a/\"quoted\"", "Tab\tnew\nline \u00e9 \\ /", 18446744073709551615ull, "0.1", std::nullopt, false},
        {"b", "\x01\x1f", 0, std::nullopt, "2", std::nullopt},
        {"c", "", 7, std::nullopt, std::nullopt, true},
    };
    json::Array values;
    for (const ai::AiModel& model : models)
        values.push_back(model.to_json());
    EXPECT_EQ(ai::models_json(models), json::to_compact(json::Value(std::move(values))));
    EXPECT_EQ(ai::models_json({}), "[]");
}

TEST_F(ModelLists, MembersTheListDoesNotUseAreStillCheckedAsJson)
{
    ok("configure_ai_provider", configuration("openrouter", openrouter_key));
    struct Case {
        std::string body;
        std::string result;
    };
    // None of the broken members appears in the result, yet each fails the whole list. Columns
    // count from 1: 75 is the q after the backslash, 78 the bracket after the comma, and 69 the
    // last digit of 1e999, which is too large for a double. In the last case a repeated member is
    // legal and its last value wins, for the id as well as the name.
    const Case cases[] = {
        {R"({"data":[{"id":"a/b","supported_parameters":["tools"],"description":"bad \q"}]})",
            "error: Could not parse the OpenRouter model list: invalid escape at line 1 column 75"},
        {R"({"data":[{"id":"a/b","supported_parameters":["tools"],"architecture":{"x":[1,]}}]})",
            "error: Could not parse the OpenRouter model list: trailing comma at line 1 column 78"},
        {R"({"data":[{"id":"a/b","supported_parameters":["tools"],"created":1e999}]})",
            "error: Could not parse the OpenRouter model list: number out of range at line 1 column 69"},
        {R"({"data":[{"id":"first","id":"a/b","supported_parameters":["tools"],"name":"N","name":"Last"}],"x":{}})",
            R"([{"id":"a/b","name":"Last","contextLength":0,"promptPrice":null,"completionPrice":null,"toolCapable":true}])"},
    };
    for (const Case& c : cases) {
        server.reply(200, c.body);
        EXPECT_EQ(compact(call("list_ai_models", {{"provider", "openrouter"}})), c.result) << c.body;
    }
}
