/*
 * Checks how a provider's model list is fetched, read, sorted, cached and turned into reply text.
 * The ModelLists tests configure a provider whose endpoint is a local server, set that server's
 * next answer, run the list_ai_models command and compare the reply, the recorded requests and the
 * cached list. The tests without a server work on AiModelList and on the two readers directly:
 * read_model_list makes one pass and may decline a text, while parse_models works on a parsed
 * document. The rule that ties them together is that read_model_list gives the same models as the
 * general reader or none.
 */
#include "ai/providers/model_list_fetch.h"
#include "ai/providers/model_list_reader.h"
#include "ai/providers/provider_state.h"
#include "ai_fixture.h"
#include "platform/json/flat_document.h"
#include "platform/json/reader.h"
#include "platform/text/text.h"
#include "support/raw_server.h"
#include "support/test_server.h"

#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <random>

using namespace ai_test;

namespace {

// What the provider's server saw of one list request.
struct Seen {
    // The path together with the query, as it stood in the request line.
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;

    // Header names are matched without regard to case, as HTTP has it, and the first match wins. A
    // missing header gives a text instead of an empty string, so a test can tell it from a header
    // sent empty.
    std::string header(const std::string& name) const
    {
        for (const auto& [key, value] : headers) {
            if (text::equals_ignoring_ascii_case(key, name)) return value;
        }
        return "(absent)";
    }
};

// A server that answers every GET with the reply the test set, and records the requests.
class ModelListProvider {
public:
    // The handler captures this, so the object must stay where it was built. The routes are in
    // place before the server starts, so no request can arrive without one.
    ModelListProvider()
    {
        m_server.routes().Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            // The handler runs on a thread of the server while the test may be setting the next
            // reply, so both sides take this lock.
            std::lock_guard lock(m_mutex);
            Seen seen {request.target, {}};
            for (const auto& [key, value] : request.headers)
                seen.headers.emplace_back(key, value);
            m_seen.push_back(std::move(seen));
            response.status = m_status;
            if (m_streamed_bytes == 0) {
                response.set_content(m_body, m_content_type);
                return;
            }
            // Without a declared length: the body, then more elements, 64 KiB at a time.
            std::string more;
            // One element is 14 bytes, so the loop stops at 4,682 of them, 65,548 bytes. Only
            // whole elements go in, so the pieces join into valid list text.
            while (more.size() < (64 << 10))
                more += R"(,{"id":"more"})";
            // The lambda owns its copies of the texts and its own count, because it is called
            // again and again after the handler has returned and the lock is gone.
            response.set_chunked_content_provider(m_content_type,
                [body = m_body, more = std::move(more), total = m_streamed_bytes, sent = size_t {0}](
                    size_t, httplib::DataSink& sink) mutable {
                    // A count of zero marks the first call, so the opening text must hold at least
                    // one byte.
                    const std::string_view piece
                        = sent == 0 ? std::string_view(body) : std::string_view(more);
                    // The total is tested before a piece is written, so the stream may pass it by
                    // less than one piece. A failed write means that the client has stopped
                    // reading, which ends the stream as well.
                    if (sent >= total || !sink.write(piece.data(), piece.size())) {
                        sink.done();
                        return sent < total;
                    }
                    sent += piece.size();
                    return true;
                });
        });
        m_server.start();
    }

    // Sets the answer for the requests that follow, until the next call; a stream set earlier is
    // switched off.
    void reply(int status, std::string body, std::string content_type = "application/json")
    {
        std::lock_guard lock(m_mutex);
        m_status = status;
        m_body = std::move(body);
        m_content_type = std::move(content_type);
        m_streamed_bytes = 0;
    }

    // A list that never ends: `start`, then more elements until `total` bytes have been sent.
    void stream(std::string start, size_t total, int status = 200)
    {
        // Called before the lock is taken, because reply() takes the same mutex and std::mutex
        // cannot be locked twice by one thread. It also sets the byte count to zero, so the total
        // must be stored after it.
        reply(status, std::move(start));
        std::lock_guard lock(m_mutex);
        m_streamed_bytes = total;
    }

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
    size_t m_streamed_bytes = 0;
    std::vector<Seen> m_seen;
};

// Points the first four configurable origins at the test server, so the hosted providers are
// reached there without a base URL of their own. Ollama and compatible servers get theirs through
// configuration() in the tests.
bridge::AppConfig config_with_origin(const std::string& origin)
{
    bridge::AppConfig config = bridge::AppConfig::build();
    for (size_t i = 0; i < 4; ++i)
        config.ai_provider_origins[i] = origin;
    return config;
}

class ModelLists : public AiFixture {
protected:
    // The application must be started with the test origins, so the harness is made here with the
    // fixture's store. The server member is already running at this point, since members are built
    // before the constructor's body.
    ModelLists()
    {
        m_harness
            = std::make_unique<test_support::HeadlessHarness>(m_store, config_with_origin(server.origin()));
    }

    ModelListProvider server;
};

// Puts success and failure in one string, so one comparison checks both which of them came and its
// content.
std::string compact(const Result<json::Value>& reply)
{
    return reply ? json::to_compact(*reply) : "error: " + reply.error();
}

} // namespace

TEST_F(ModelLists, OpenRouterKeepsToolModelsInTheServersOrderWithPrices)
{
    ok("configure_ai_provider", configuration("openrouter", openrouter_key));
    // Each entry tries one rule. A tool model needs the exact word tools in supported_parameters,
    // so Tools does not count. An id is required, and elements that are no objects are skipped. A
    // length of 8192.0 or -1 is no unsigned integer and reads as 0, and a price counts only as a
    // string, so the number 1 becomes null.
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
    EXPECT_EQ(compact(call("list_ai_models", {{"provider", "openrouter"}})),
        R"([{"id":"z/first","name":"Zed First","contextLength":200000,"promptPrice":"0.000003",)"
        R"("completionPrice":"0.000015","toolCapable":true},)"
        R"({"id":"m/float","name":"m/float","contextLength":0,"promptPrice":null,"completionPrice":null,"toolCapable":true},)"
        R"({"id":"b/negative","name":"b/negative","contextLength":0,"promptPrice":null,"completionPrice":null,"toolCapable":true}])");
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    // The server is asked to filter and sort; the tool filter is applied again to what it sends,
    // while its order is kept.
    EXPECT_EQ(seen[0].target, "/api/v1/models?supported_parameters=tools&sort=most-popular");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + std::string(openrouter_key));
    EXPECT_EQ(seen[0].header("X-OpenRouter-Title"), "Kestrovan");
}

TEST_F(ModelLists, OpenAIDropsNonChatModelsAndSortsByNameWithoutRegardToCase)
{
    ok("configure_ai_provider", configuration("openai", openai_key));
    // Ids that hold an excluded word are dropped whatever their letter case. GPT-A lists
    // capabilities without a tool word, so its tool support is false; entries without capabilities
    // are taken as true. The first length of gpt-a2 is a string, so the second one, 4096, is used.
    server.reply(200, R"({"data":[
        {"id":"gpt-b"},
        {"id":"Text-Embedding-3"}, {"id":"omni-MODERATION-latest"}, {"id":"DALL-E-3"}, {"id":"gpt-image-1"},
        {"id":"whisper-1"}, {"id":"gpt-4o-transcribe"}, {"id":"tts-1"}, {"id":"gpt-realtime"},
        {"id":"gpt-audio"}, {"id":"babbage-002"}, {"id":"Davinci-002"},
        {"id":"GPT-A", "capabilities":["chat"]},
        {"id":"gpt-a2", "name":"gpt-a", "context_length":"128000", "max_context_length":4096},
        {"id":"Gpt-C", "display_name":"Ångström", "capabilities":["Function_Calling"]}
    ]})");
    // GPT-A and gpt-a are equal without case and so keep the server's order. The name Ångström
    // begins with a byte above ASCII and comes last, though its id would sort among the others.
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
    // The name may come from display_name or name, and the length from max_input_tokens or
    // context_length; with neither, the id serves as the name and the length is 0.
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
    // The key travels in x-api-key alone, so there must be no bearer header beside it.
    EXPECT_EQ(seen[0].header("Authorization"), "(absent)");
}

TEST_F(ModelLists, GeminiKeepsGenerateContentModelsWithoutTheModelsPrefix)
{
    ok("configure_ai_provider", configuration("gemini", gemini_key));
    // The prefix models/ is removed only in this exact case, so Models/odd-case stays whole, and a
    // name that is nothing but the prefix leaves an empty id that is still listed. baseModelId
    // goes before name. An entry needs generateContent among its methods and one of the two
    // members for its id.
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
    // Tool support has three answers here: true when the capabilities name tools in any case,
    // false when they are given without it, even as an empty list, and null when the member is
    // missing. The id comes from model, or else from name; an entry with neither is dropped.
    server.reply(200, R"({"models":[
        {"model":"qwen3:8b","name":"ignored","capabilities":["completion","TOOLS"]},
        {"name":"Llama3:8b","capabilities":["completion","vision"]},
        {"name":"gemma3","context_length":8192},
        {"model":"Alpha","capabilities":[]},
        {"capabilities":["tools"]}
    ]})");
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
    // The server keeps its records, so the first request is still there and the second one is at
    // index 1.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer " + std::string(ollama_key));
}

TEST_F(ModelLists, ACompatibleServerWithoutCapabilitiesLeavesToolSupportOpenAndSortsStably)
{
    ok("configure_ai_provider", configuration("openai_compatible", {}, server.origin() + "/v1"));
    // In lower case the first three names are equal, so they must keep the order second, first,
    // third. The name B comes before them, and so does Sam, being a prefix of the others.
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
        EXPECT_TRUE(model.find("toolCapable")->is_null());
    }
    EXPECT_EQ(ids, (std::vector<std::string> {"b", "a-shorter", "second", "first", "third"}));
    EXPECT_EQ(reply->as_array()[4].find("contextLength")->as_unsigned(), 32768u);
    EXPECT_EQ(server.seen().at(0).target, "/v1/models");
}

TEST_F(ModelLists, RefusedAndUnreadableRepliesHaveTheirTextsAndKeepTheCache)
{
    ok("configure_ai_provider", configuration("openai", openai_key));
    server.reply(200, R"({"data":[{"id":"gpt-kept"}]})");
    ASSERT_TRUE(call("list_ai_models", {{"provider", "openai"}}));
    const std::string cached = json::to_compact(json::Value(json::Array {}));

    struct Case {
        int status;
        std::string body;
        std::string content_type;
        std::string error;
    };
    // The message is taken from error.message, from a top-level message, or from error itself when
    // it is a string; the 429 case shows that message goes before a string error. A message of 7
    // is no string, so the general sentence is used. A redirect is reported and not followed. A
    // valid reply with nothing left after filtering, or with no array under data, is an error as
    // well.
    const Case cases[] = {
        {401, R"({"error":{"message":"Incorrect API key provided.","type":"invalid_request_error"}})",
            "application/json", "OpenAI request failed (401 Unauthorized): Incorrect API key provided."},
        {429, R"({"message":"Slow down.","error":"ignored"})", "application/json",
            "OpenAI request failed (429 Too Many Requests): Slow down."},
        {403, R"({"error":"Forbidden here."})", "application/json",
            "OpenAI request failed (403 Forbidden): Forbidden here."},
        {599, R"({"error":{"message":7}})", "application/json",
            "OpenAI request failed (599 <unknown status code>): The provider returned an unexpected error."},
        // A refusal whose body is no JSON (a proxy's page, a redirect) still names its status.
        {502, "<html><body>Bad gateway</body></html>", "text/html",
            "OpenAI request failed (502 Bad Gateway): The provider returned an unexpected error."},
        {302, "", "text/plain",
            "OpenAI request failed (302 Found): The provider returned an unexpected error."},
        {200, R"({"data":[{"id":"text-embedding-3-small"}]})", "application/json",
            "OpenAI returned no usable models."},
        {200, R"({"data":{}})", "application/json", "OpenAI returned no usable models."},
    };
    for (const Case& c : cases) {
        server.reply(c.status, c.body, c.content_type);
        EXPECT_EQ(error("list_ai_models", {{"provider", "openai"}}), c.error) << c.body;
        // The lock ends with each pass of the loop, before the next command needs the state.
        auto state = harness().state().ai.lock();
        ASSERT_TRUE(state);
        ASSERT_EQ((*state)->models[ai::AiProvider::Openai].size(), 1u);
        EXPECT_EQ((*state)->models[ai::AiProvider::Openai][0].id, "gpt-kept");
    }

    // Configuring the provider again empties its cache.
    ok("configure_ai_provider", configuration("openai", openai_key));
    auto state = harness().state().ai.lock();
    ASSERT_TRUE(state);
    EXPECT_FALSE((*state)->models.contains(ai::AiProvider::Openai));
}

TEST_F(ModelLists, ARefusalThatQuotesTheKeyItReceivedNamesItRedactedForEveryProvider)
{
    struct Case {
        std::string_view provider;
        std::string_view key;
        std::string base_url;
    };
    // The providers do not all send their key in the same header, so the masking is tried for each
    // of them. The hosted four have no base URL here and use the origins set in the fixture.
    const Case cases[] = {
        {"openrouter", openrouter_key, ""},
        {"openai", openai_key, ""},
        {"anthropic", anthropic_key, ""},
        {"gemini", gemini_key, ""},
        {"ollama", ollama_key, server.origin()},
        {"openai_compatible", openai_key, server.origin() + "/v1"},
    };
    for (const Case& c : cases) {
        // An empty base URL is passed as absent, so that the provider's own origin applies.
        ok("configure_ai_provider",
            configuration(c.provider, c.key,
                c.base_url.empty() ? std::optional<std::string_view> {}
                                   : std::optional<std::string_view> {c.base_url}));
        // A self-hosted server or a proxy that echoes the credential, in the error and at the top.
        const std::string quoted
            = fmt::format(R"({{"error":{{"message":"Key {0} is not valid; {0} was revoked."}}}})", c.key);
        // The key stands twice in the message, so masking just the first occurrence would fail.
        server.reply(401, quoted);
        const std::string text = error("list_ai_models", {{"provider", c.provider}});
        // Two checks are needed: the key must be gone, and the sentence around it must survive, so
        // that the reason for the refusal can still be read.
        EXPECT_EQ(text.find(c.key), std::string::npos) << c.provider << ": " << text;
        EXPECT_NE(text.find("Key [redacted] is not valid; [redacted] was revoked."), std::string::npos)
            << c.provider << ": " << text;
    }
}

TEST_F(ModelLists, AnOversizedListOrModelIdIsRefusedAndTheCacheKept)
{
    ok("configure_ai_provider", configuration("openai_compatible", {}, server.origin() + "/v1"));
    server.reply(200, R"({"data":[{"id":"kept"}]})");
    ASSERT_TRUE(call("list_ai_models", {{"provider", "openai_compatible"}}));

    // The expected texts state the limits as numbers, so they must be changed together with the
    // constants.
    const std::string too_large
        = "Could not read the Compatible API model list: the reply is larger than 32 MiB.";
    const std::string long_id
        = "Could not parse the Compatible API model list: a model id is longer than 1024 bytes.";
    // The id alone fills the limit, and the 20 bytes of JSON around it take the body past it. The
    // id is also over its own limit, but the size is checked first, which the expected error
    // shows.
    std::string declared = R"({"data":[{"id":")" + std::string(ai::max_model_list_bytes, 'x') + R"("}]})";
    const auto id_list
        = [](size_t length) { return R"({"data":[{"id":")" + std::string(length, 'i') + R"("}]})"; };

    server.reply(200, std::move(declared));
    EXPECT_EQ(error("list_ai_models", {{"provider", "openai_compatible"}}), too_large);
    // No length is declared for this one, so the limit must be kept by counting what arrives. The
    // total is 1 MiB above it.
    server.stream(R"({"data":[{"id":"first"})", ai::max_model_list_bytes + (1 << 20));
    EXPECT_EQ(error("list_ai_models", {{"provider", "openai_compatible"}}), too_large);
    server.reply(200, id_list(ai::max_model_id_bytes + 1));
    EXPECT_EQ(error("list_ai_models", {{"provider", "openai_compatible"}}), long_id);
    {
        auto state = harness().state().ai.lock();
        ASSERT_TRUE(state);
        const auto& kept = (*state)->models[ai::AiProvider::OpenaiCompatible];
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].id, "kept");
    }

    // At the limits themselves the list is read.
    server.reply(200, id_list(ai::max_model_id_bytes));
    EXPECT_TRUE(call("list_ai_models", {{"provider", "openai_compatible"}}));
    std::string padded = R"({"data":[{"id":"padded"}]})";
    // Spaces before the last brace are valid JSON and bring the body to exactly the limit, so a
    // check that is off by one would refuse it.
    padded.insert(padded.size() - 1, ai::max_model_list_bytes - padded.size(), ' ');
    server.reply(200, std::move(padded));
    EXPECT_EQ(compact(call("list_ai_models", {{"provider", "openai_compatible"}})),
        R"([{"id":"padded","name":"padded","contextLength":0,"promptPrice":null,"completionPrice":null,"toolCapable":null}])");
}

namespace {

// A list of `count` one-letter models in the provider's form; `general` puts a fraction where the
// first model's length is read, which leaves the reply to the general reader.
std::string one_letter_list(ai::AiProvider provider, size_t count, bool general)
{
    // The two forms differ in the list's key and in the member that holds the id.
    const bool ollama = provider == ai::AiProvider::Ollama;
    std::string text = ollama ? R"({"models":[)" : R"({"data":[)";
    const std::string_view model = ollama ? R"({"name":"a"})" : R"({"id":"a"})";
    // One more byte for each comma, and 64 for the longer first element and the closing brackets,
    // so the text of some hundred thousand models is not moved while it grows.
    text.reserve(text.size() + count * (model.size() + 1) + 64);
    for (size_t i = 0; i < count; ++i) {
        if (i) text += ',';
        // One such length is enough to hand the whole text over, so the other elements stay alike.
        if (i == 0 && general)
            text += ollama ? R"({"name":"a","context_length":1.5})" : R"({"id":"a","context_length":1.5})";
        else
            text += model;
    }
    return text + "]}";
}

} // namespace

TEST_F(ModelLists, AListOfMoreModelsThanTheLimitIsRefusedAndTheCacheKept)
{
    struct Case {
        ai::AiProvider provider;
        std::string id;
        std::string name;
    };
    const Case cases[] = {
        {ai::AiProvider::Ollama, "ollama", "Ollama"},
        {ai::AiProvider::OpenaiCompatible, "openai_compatible", "Compatible API"},
    };
    for (const Case& c : cases) {
        ok("configure_ai_provider", configuration(c.id, {}, server.origin() + "/v1"));
        server.reply(200, one_letter_list(c.provider, 1, false));
        ASSERT_TRUE(call("list_ai_models", {{"provider", c.id}}));
        for (bool general : {false, true}) {
            SCOPED_TRACE(c.id + (general ? " (general reader)" : " (one-pass reader)"));
            // Locks the state only while it counts; a lock held longer would be in the way of the
            // commands between the two calls.
            const auto cached_size = [&] {
                auto state = harness().state().ai.lock();
                return state ? (*state)->models[c.provider].size() : size_t {0};
            };
            // The count is 1 on the first pass. The second pass finds the 100,000 models that the
            // first one stored at its end.
            const size_t before = cached_size();
            // About 1.3 MB at most, far below the limit on bytes, so only the number of models can
            // be the reason for the refusal.
            server.reply(200, one_letter_list(c.provider, ai::max_model_list_models + 1, general));
            EXPECT_EQ(error("list_ai_models", {{"provider", c.id}}),
                "Could not read the " + c.name + " model list: the reply lists more than 100000 models.");
            EXPECT_EQ(cached_size(), before);
            // At the limit itself the list is read.
            server.reply(200, one_letter_list(c.provider, ai::max_model_list_models, general));
            const auto reply = call("list_ai_models", {{"provider", c.id}});
            ASSERT_TRUE(reply) << reply.error();
            EXPECT_EQ(reply->as_array().size(), ai::max_model_list_models);
        }
    }
}

namespace {

// "{head}{element},{element},…{tail}" with `count` elements.
std::string repeated(std::string_view head, std::string_view element, size_t count, std::string_view tail)
{
    std::string text(head);
    text.reserve(text.size() + count * (element.size() + 1) + tail.size());
    for (size_t i = 0; i < count; ++i) {
        if (i) text += ',';
        text += element;
    }
    return text += tail;
}

} // namespace

// A reply left to the general reader, a list or a refusal's body, is read only up to its limits:
// one that goes past them is refused rather than held whole.
TEST_F(ModelLists, RepliesLeftToTheGeneralReaderAndRefusalsAreReadWithinTheirLimits)
{
    struct Format {
        ai::AiProvider provider;
        std::string id;
        std::string name;
        std::string list; // the reply up to its first model
        std::string model;
        std::string escaped; // the same model with an escaped key, which the one-pass reader leaves
    };
    const Format formats[] = {
        {ai::AiProvider::Ollama, "ollama", "Ollama", R"({"models":[)", R"({"name":"a"})",
            R"({"n\u0061me":"a"})"},
        {ai::AiProvider::OpenaiCompatible, "openai_compatible", "Compatible API",
            R"({"object":"list","data":[)", R"({"id":"a"})", R"({"\u0069d":"a"})"},
    };
    // Three values a model, so this many models pass the limit on values.
    const size_t past_values = ai::max_model_list_values / 3 + 1;
    // Forty arrays open and forty close inside the list, and then the list and the object are
    // closed, so the text stays valid to its end.
    const std::string deep_end = ",[" + std::string(39, '[') + std::string(40, ']') + "]}";
    // The refusal holds a real message followed by padding. The 2 taken off below is for the
    // closing quote and brace, so the body has exactly the size asked for.
    const std::string message = R"({"error":{"message":"Overloaded."},"padding":")";
    const auto refusal_of_size
        = [&](size_t size) { return message + std::string(size - message.size() - 2, 'x') + R"("})"; };

    for (const Format& f : formats) {
        // The text stops before the column number, which differs from case to case, so it is
        // compared as a prefix.
        const std::string values_limit
            = fmt::format("Could not parse the {} model list: more values than the "
                          "limit of {} at line 1 column ",
                f.name, ai::max_model_list_values);
        const std::string status_only = f.name
            + " request failed (500 Internal Server Error): The provider returned an unexpected error.";
        struct Case {
            std::string what;
            int status;
            std::string body;
            size_t streamed; // bytes sent in all, when the body goes on past itself
            std::string error; // empty: the list reads as one model "a"
            bool prefix = false; // the error starts with `error`
        };
        // The zeros alone reach the limit on values, and the first model adds to them. An
        // oversized list is an error of its own, but an oversized refusal still names its status
        // and loses only the message. At exactly the limit the message is read. The two short
        // cases come last because a successful read replaces the cached list that the others must
        // leave alone.
        const Case cases[] = {
            {"an escaped key first", 200, repeated(f.list + f.escaped + ",", f.model, past_values, "]}"), 0,
                values_limit, true},
            {"zeros ending in deep nesting", 200,
                repeated(f.list + f.model + ",", "0", ai::max_model_list_values, deep_end), 0, values_limit,
                true},
            {"a refusal past its limit", 500, refusal_of_size(ai::max_refusal_bytes + 1), 0, status_only},
            {"a refusal that goes on past the list's limit", 500, "[0", ai::max_model_list_bytes + (1 << 20),
                status_only},
            {"a refusal at its limit", 500, refusal_of_size(ai::max_refusal_bytes), 0,
                f.name + " request failed (500 Internal Server Error): Overloaded."},
            // Within the limits the same shapes are read.
            {"an escaped key first, short", 200, f.list + f.escaped + "]}", 0, ""},
            {"deep nesting at the end, short", 200, repeated(f.list + f.model + ",", "0", 3, deep_end), 0,
                ""},
        };
        ok("configure_ai_provider", configuration(f.id, {}, server.origin() + "/v1"));
        // Both possible id members are there, so one reply serves either provider.
        server.reply(200, f.list + R"({"name":"kept","id":"kept"}]})");
        ASSERT_TRUE(call("list_ai_models", {{"provider", f.id}}));
        for (const Case& c : cases) {
            SCOPED_TRACE(f.id + ": " + c.what);
            if (c.streamed)
                server.stream(c.body, c.streamed, c.status);
            else
                server.reply(c.status, c.body);
            const std::string outcome = compact(call("list_ai_models", {{"provider", f.id}}));
            if (c.error.empty()) {
                EXPECT_EQ(outcome,
                    R"([{"id":"a","name":"a","contextLength":0,"promptPrice":null,"completionPrice":null,"toolCapable":null}])");
                continue;
            }
            if (c.prefix)
                EXPECT_TRUE(outcome.starts_with("error: " + c.error)) << outcome;
            else
                EXPECT_EQ(outcome, "error: " + c.error);
            auto state = harness().state().ai.lock();
            ASSERT_TRUE(state);
            const auto& kept = (*state)->models[f.provider];
            EXPECT_TRUE(kept.size() == 1 && kept[0].id == "kept") << kept.to_json_text();
        }
    }
}

TEST_F(ModelLists, ABodyThatStopsArrivingIsAReadFailureNotAParseFailure)
{
    // The header promises 1000 bytes and the body ends after 23, inside the list. What did arrive
    // is not valid JSON either, so reading it anyway would give a parse error and hide the real
    // cause.
    test_support::RawServer cut([](int fd, const std::string&) {
        test_support::RawServer::send_all(fd,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n"
            R"({"models":[{"name":"a"})");
    });
    ok("configure_ai_provider", configuration("ollama", {}, cut.origin()));
    const std::string message = error("list_ai_models", {{"provider", "ollama"}});
    EXPECT_TRUE(message.starts_with("Could not read the Ollama model list: ")) << message;
    EXPECT_EQ(message.find("parse"), std::string::npos) << message;
}

TEST_F(ModelLists, AListFromAReplacedEndpointNeverReplacesTheNewEndpointsList)
{
    TestServer endpoints;
    // Set on a server thread and read on the test's thread, hence atomic.
    std::atomic<bool> first_asked {false};
    endpoints.routes().Get("/first/models", [&](const httplib::Request&, httplib::Response& response) {
        first_asked = true;
        // Held until the second endpoint's list has been stored.
        endpoints.held();
        response.set_content(R"({"data":[{"id":"first-model"}]})", "application/json");
    });
    endpoints.routes().Get("/second/models", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"data":[{"id":"second-model"}]})", "application/json");
    });
    endpoints.start();

    ok("configure_ai_provider", configuration("openai_compatible", {}, endpoints.url("/first")));
    // The first request needs its own thread, because its answer is held back until the test has
    // fetched the second list.
    auto slow = std::async(std::launch::async,
        [&] { return ai::list_ai_models_json(harness().state().ai, ai::AiProvider::OpenaiCompatible); });
    // The second configuration may come only after the first request has reached the server;
    // otherwise the slow call could already use the new endpoint and there would be nothing late
    // to refuse.
    test_support::eventually([&] { return first_asked.load(); });
    ok("configure_ai_provider", configuration("openai_compatible", {}, endpoints.url("/second")));
    ok("list_ai_models", {{"provider", "openai_compatible"}});
    // From here the old reply arrives after the new list is stored, which is the order under test.
    endpoints.release();

    // The late call must fail, not return a list that belongs to an endpoint no longer configured.
    const auto late = slow.get();
    EXPECT_EQ(late ? "(succeeded)" : late.error(),
        "The Compatible API configuration changed while its model list was being fetched. Refresh the "
        "provider model list.");
    auto state = harness().state().ai.lock();
    ASSERT_TRUE(state);
    const auto& cached = (*state)->models[ai::AiProvider::OpenaiCompatible];
    // The error alone is not enough: the late list could have been stored before the call failed.
    EXPECT_TRUE(cached.contains_id("second-model"));
    EXPECT_FALSE(cached.contains_id("first-model"));
}

TEST_F(ModelLists, AnUnconfiguredProviderSendsNothingAndAClosedPortCannotBeReached)
{
    EXPECT_EQ(
        error("list_ai_models", {{"provider", "gemini"}}), "Configure Google Gemini in Settings first.");
    EXPECT_TRUE(server.seen().empty());
    const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
    ok("configure_ai_provider", configuration("ollama", {}, closed));
    const std::string message = error("list_ai_models", {{"provider", "ollama"}});
    EXPECT_TRUE(message.starts_with("Could not reach Ollama: could not connect to 127.0.0.1")) << message;
}

TEST(AiModelText, TheDirectTextIsTheCompactFormOfTheValue)
{
    // Quotes, a tab, a newline, a backslash, two control characters and a letter beyond ASCII need
    // care in the text. The first length is the largest a 64-bit unsigned integer holds, and all
    // three answers for tool support and both states of a price occur.
    const std::vector<ai::AiModel> models {
        {"a/\"quoted\"", "Tab\tnew\nline \u00e9 \\ /", 18446744073709551615ull, "0.1", std::nullopt, false},
        {"b", "\x01\x1f", 0, std::nullopt, "2", std::nullopt},
        {"c", "", 7, std::nullopt, std::nullopt, true},
    };
    json::Array values;
    for (const ai::AiModel& model : models)
        values.push_back(model.to_json());
    EXPECT_EQ(ai::AiModelList(models).to_json_text(), json::to_compact(json::Value(std::move(values))));
    EXPECT_EQ(ai::AiModelList().to_json_text(), "[]");
}

namespace {

std::string compact_values(const std::vector<ai::AiModel>& models)
{
    json::Array values;
    for (const ai::AiModel& model : models)
        values.push_back(model.to_json());
    return json::to_compact(json::Value(std::move(values)));
}

// `models` in the order a stable sort of their lower-case names, compared as bytes, gives.
std::vector<ai::AiModel> stably_sorted_by_lower_case_name(const std::vector<ai::AiModel>& models)
{
    // Each key carries its original index, so the models can be picked out after the sort.
    std::vector<std::pair<std::string, size_t>> keys;
    for (size_t i = 0; i < models.size(); ++i)
        keys.emplace_back(text::to_lower(models[i].name), i);
    // Only the names are compared, not the indexes: equal names keep their order because the sort
    // is stable. std::string compares bytes as unsigned, so text beyond ASCII comes after ASCII.
    std::stable_sort(
        keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ai::AiModel> sorted;
    for (const auto& key : keys)
        sorted.push_back(models[key.second]);
    return sorted;
}

} // namespace

// Texts of every length around the sixteen-byte blocks, each with a byte to escape (or beyond
// ASCII) at every place, and texts that end at the end of the list's buffer.
TEST(AiModelList, ItsTextIsTheCompactFormWhateverTheTextsHold)
{
    std::vector<ai::AiModel> models;
    // Lengths from 0 to 40 go past one and two blocks of sixteen and leave every possible
    // remainder between.
    for (size_t size = 0; size <= 40; ++size) {
        const std::string plain(size, 'x');
        models.push_back({plain, plain, size, plain, std::nullopt, size % 2 == 0});
        for (size_t at = 0; at < size; ++at) {
            // The first five must be escaped in JSON, 0x7f need not be, and 0xc3 begins a two-byte
            // character.
            for (const char special : {'"', '\\', '\n', '\x01', '\x1f', '\x7f', '\xc3'}) {
                std::string text = plain;
                text[at] = special;
                // 0xc3 alone is not valid UTF-8, so the second byte of é follows it and the text
                // becomes one byte longer.
                if (special == '\xc3') text.insert(at + 1, 1, '\xa9');
                // The two models between them put the text in the id, the name and both prices, so
                // each text member meets each special byte.
                models.push_back({text, plain, 0, std::nullopt, text, std::nullopt});
                models.push_back({plain, text, at, text, std::nullopt, false});
            }
        }
    }
    // Lengths 0, 1, 15, 16 and 17: the empty text, then both sides of a full block.
    for (const std::string tail : {"", "a", "0123456789abcde", "0123456789abcdef", "0123456789abcdef!"})
        models.push_back({tail, tail, 1, tail, tail, true});
    const ai::AiModelList list(models);
    EXPECT_EQ(list.to_json_text(), compact_values(models));
    EXPECT_EQ(list.to_vector(), models);
    EXPECT_EQ(ai::AiModelList().to_json_text(), "[]");
}

TEST(AiModelList, CopiesAndLookUpsGiveWhatWasAdded)
{
    const ai::AiModel first {"a/one", "One", 5, "0.1", std::nullopt, true};
    const ai::AiModel second {"b/two", "", 0, std::nullopt, "", std::nullopt};
    ai::AiModelList list {first, second};
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], first);
    EXPECT_EQ(list[1], second);
    // The id must match as a whole: a prefix of it and a model's name are not found.
    EXPECT_TRUE(list.contains_id("b/two"));
    EXPECT_FALSE(list.contains_id("b/tw"));
    EXPECT_FALSE(list.contains_id("One"));
    EXPECT_EQ(list, (ai::AiModelList {first, second}));
    EXPECT_NE(list, (ai::AiModelList {second, first}));
    EXPECT_NE(list, (ai::AiModelList {first}));
    // An absent price and an empty one are different models.
    EXPECT_NE(list, (ai::AiModelList {first, {"b/two", "", 0, std::nullopt, std::nullopt, std::nullopt}}));
    EXPECT_TRUE(ai::AiModelList().empty());
}

// The order is that of a stable sort of the full lower-case names compared as bytes: names equal
// in their first sixteen bytes, equal but for case, shorter than a word, with zero bytes, and
// beyond ASCII.
TEST(AiModelList, SortingByNameIsTheStableOrderOfTheLowerCaseNames)
{
    // The shared beginning "vendor: family m" is sixteen bytes, so those names differ only after
    // the first block, and by bytes 10 comes before 2. The lengths given with the zero bytes keep
    // them, as a plain literal would end there.
    const std::vector<std::string> names = {"Vendor: Family Model 2", "vendor: family model 10", "", "a", "A",
        std::string("a\0", 2), std::string("a\0b", 3), "ab", "Vendor: Family Model 2",
        "vendor: family model 2", "Vendor: Family Model", "vendor: family mode", "0123456789abcdef",
        "0123456789ABCDEF", "0123456789abcdeF0", "0123456789abcdef", "Émile", "émile", "Zeta", "zeta",
        "\xc3\x89", "z\xc3\xa9ta", "ZÉTA", "vendor: family model 2 with a much longer tail, part one",
        "vendor: family model 2 with a much longer tail, part One", "B", "b", "\x7f", "~"};
    std::vector<ai::AiModel> models;
    // The id and the length record the original place, so two models with equal names can be told
    // apart after the sort.
    for (size_t i = 0; i < names.size(); ++i)
        models.push_back({"id-" + std::to_string(i), names[i], i, std::nullopt, std::nullopt, std::nullopt});
    const std::vector<ai::AiModel> expected = stably_sorted_by_lower_case_name(models);

    ai::AiModelList list(models);
    list.sort_by_name();
    EXPECT_EQ(list.to_vector(), expected);
    EXPECT_EQ(list.to_json_text(), compact_values(expected));
}

TEST_F(ModelLists, MembersTheListDoesNotUseAreStillCheckedAsJson)
{
    ok("configure_ai_provider", configuration("openrouter", openrouter_key));
    struct Case {
        std::string body;
        std::string result;
    };
    // The first three bodies fail inside members the list has no use for, and the columns point at
    // the spot: the q after the backslash is at 75, the bracket after the comma at 78, the last
    // digit of 1e999 at 69. The last body is valid, and of repeated members the last one counts.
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

namespace {

// Each text is read under the rules of each provider, as they differ in list keys, id members and
// filters.
constexpr ai::AiProvider all_providers[]
    = {ai::AiProvider::Openrouter, ai::AiProvider::Openai, ai::AiProvider::Anthropic, ai::AiProvider::Gemini,
        ai::AiProvider::Ollama, ai::AiProvider::OpenaiCompatible};

// Replies valid as JSON, each holding models in both list keys so every provider's rules meet them.
const std::string valid_replies[] = {
    // Escapes, \u escapes with a surrogate pair, text beyond ASCII as it is.
    R"({"data":[{"id":"a\"b\\c\/d\n\b\f\r\t","name":"T\tab \u00e9\u2603 \ud83d\ude00","display_name":"Ångström",
        "supported_parameters":["tools"],"capabilities":["TOOLS"],"pricing":{"prompt":"\u0030.1","completion":"2\n"}}],
      "models":[{"name":"models/\u65e5\u672c","model":"日本語","displayName":"Émile \"q\"",
        "supportedGenerationMethods":["generateContent"],"capabilities":["Function_Calling"]}]})",
    // Missing members, null members, empty objects and strings.
    R"({"data":[{"id":"x"},{"name":"y"},{},{"id":""},{"id":null,"name":"n"},
        {"id":"a","name":null,"display_name":null,"context_length":null,"max_input_tokens":null,"pricing":null,
         "capabilities":null,"supported_parameters":null}],
      "models":[{},{"name":null,"model":null},{"name":"","supportedGenerationMethods":["generateContent"]}]})",
    // Members of the wrong type, and numbers of every kind.
    R"({"data":[{"id":7,"name":"seven"},{"id":"b","name":["n"],"context_length":"12","supported_parameters":"tools"},
        {"id":"c","context_length":12.0,"max_context_length":5,"supported_parameters":["tools"],"pricing":[1]},
        {"id":"d","context_length":-3,"max_input_tokens":1e3,"supported_parameters":[["tools"],"tools"],
         "pricing":{"prompt":1,"completion":null}},
        {"id":"e","context_length":-0,"max_context_length":18446744073709551615,"capabilities":{"tools":true}},
        {"id":"f","context_length":18446744073709551616,"max_input_tokens":0,"capabilities":[1,"x","tool_use"]},
        {"id":"g","context_length":12345678901234567890123456,"max_context_length":0.5E-3,"capabilities":["function_callings"]},
        {"id":"h","context_length":1.0e1,"max_context_length":100000000000000000000000000000000000001,"capabilities":[]}],
      "models":[{"name":"m","inputTokenLimit":-1,"context_length":42,"supportedGenerationMethods":{"generateContent":1}},
        {"baseModelId":5,"name":"models/five","inputTokenLimit":65536,"supportedGenerationMethods":["a","generateContent"]}]})",
    // Nested values to skip, and elements that are not objects.
    R"({"object":"list","data":["string",1,null,true,false,[],{},[{"id":"inner"}],
        {"id":"deep","architecture":{"a":[{"b":[1,2,{"c":null,"d":[[[]]]}]}],"e":{}},"top_provider":{"x":{"y":{"z":[true]}}},
         "supported_parameters":["max_tokens",{"tools":1},["tools"],"tools"],"description":"a \"long\" text \u00e9"}],
      "models":[[],{"name":"models/m","extra":{"models":[{"name":"not-me"}]},"supportedGenerationMethods":["generateContent"]}],
      "extra":{"data":[{"id":"nested-list-is-not-the-list"}]}})",
    // Repeated members: the last one counts, for lists too.
    R"({"data":[{"id":"early"}],"data":[{"id":"first","id":"a/b","name":"N","name":"Last","name":3,
        "supported_parameters":["tools"],"supported_parameters":["temperature"],"pricing":{"prompt":"1"},"pricing":{"completion":"2"},
        "capabilities":["tools"],"capabilities":null},
        {"id":"c/d","supported_parameters":["temperature"],"supported_parameters":["tools"],"pricing":{"prompt":"1","prompt":"3"},
         "context_length":5,"context_length":"x","max_context_length":1,"max_context_length":9}],
      "models":{"name":"replaced"},"models":[{"name":"n1","model":"m1","model":2}]})",
    R"({"data":[{"id":"gone","supported_parameters":["tools"]}],"data":{},"models":[{"name":"gone"}],"models":[]})",
    // White space everywhere, and keys with escapes.
    " \r\n\t{ \"d\\u0061ta\" :\n [ { \"\\u0069d\" : \"esc-key\" , \"supported_parameters\" : [ "
    "\"tool\\u0073\" ] ,"
    " \"na\\/me\" : \"not name\" , \"context_length\" : 10 } , { } ] , \"models\" : [ { \"name\" : "
    "\"models/x\" ,"
    " \"supportedGenerationMethods\" : [ \"generateContent\" ] } ] } \n",
    // Objects written alike and then not: keys that begin as an earlier one does, the same key
    // spaced otherwise, members in another order or fewer of them, and a key longer than a block.
    R"({"data":[{"id":"a","name":"A","context_length":1,"capabilities":["tools"]},)"
    R"({"id":"b","name":"B","context_length":2,"capabilities":["x"]},)"
    R"({"id":"c","name":"C","context_length":3,"capabilities":[]},)"
    R"({"idx":"d","id":"d2","name" :"D","context_length":4},{"name":"E","id":"e"},)"
    R"({"id":"f","name":"F","context_length_":5,"context_length":6,"extra":{"id":"no","name":"no"}},)"
    R"({"id":"g","a_member_whose_key_runs_past_thirty_two_bytes":1,"name":"G"},)"
    R"({"id":"h","a_member_whose_key_runs_past_thirty_two_bytes":2,"name":"H"},)"
    R"({"id":"i","a_member_whose_key_runs_past_thirty_two_bytes_":3,"name":"I"},{"id":"j"},{"i":"k"}],)"
    R"("models":[{"name":"models/a","supportedGenerationMethods":["generateContent"]},)"
    R"({"name":"models/b","supportedGenerationMethods":["generateContent"]},{"model":"m","name":"models/c"}]})",
    // OpenAI's excluded ids and capability words in any case.
    R"({"data":[{"id":"Text-Embedding-3"},{"id":"gpt-4o"},{"id":"DALL-E-3","capabilities":["tools"]},{"id":"o3","capabilities":["chat"]},
        {"id":"x","capabilities":["TOOL"]},{"id":"y","capabilities":["Tool_Use"]}]})",
    // Not an object at the top, or an object without a list.
    R"([{"id":"a"}])",
    R"("data")",
    "null",
    R"({})",
    R"({"error":{"message":"no"}})",
};

// Texts that are not valid JSON: the one-pass reader never makes models of them.
const std::string invalid_replies[] = {
    "",
    " ",
    R"({"data":[{"id":"a","supported_parameters":["tools"],"description":"bad \q"}]})",
    R"({"data":[{"id":"a","architecture":{"x":[1,]}}]})",
    R"({"data":[{"id":"a","created":1e999}]})",
    R"({"data":[{"id":"a"}],})",
    R"({"data":[{"id":"a"},]})",
    R"({"data":[{"id":"a",}]})",
    R"({"data":[{"id":"a"}]} x)",
    R"({"data":[{"id":"a"}]}})",
    R"({"data":[{"id":"a"})",
    R"({"data":[{"id":"a)",
    R"({"data":[{"id" "a"}]})",
    R"({"data":[{id:"a"}]})",
    R"({"data":[{"id":'a'}]})",
    R"({"data":[{"id":"a","context_length":01}]})",
    R"({"data":[{"id":"a","context_length":1.}]})",
    R"({"data":[{"id":"a","context_length":-}]})",
    R"({"data":[{"id":"a","context_length":1e}]})",
    R"({"data":[{"id":"a","context_length":+1}]})",
    R"({"data":[{"id":"a","x":tru}]})",
    R"({"data":[{"id":"a","x":nul}]})",
    R"({"data":[{"id":"a","x":True}]})",
    R"({"data":[{"id":"\ud800"}]})",
    R"({"data":[{"id":"\u12"}]})",
    "{\"data\":[{\"id\":\"tab\there\"}]}",
    "{\"data\":[{\"id\":\"\xff\xfe\"}]}",
    "{\"data\":[{\"id\":\"a\",\"name\":\"\xc3\"}]}",
    std::string(R"({"data":[{"id":"a"}]})") + '\0',
    std::string(200, '[') + std::string(200, ']'),
    R"({"data":[{"id":"a","x":)" + std::string(130, '[') + std::string(130, ']') + "}]}",
};

// The general reader's models for a text, or its error.
Result<ai::AiModelList> general_models(ai::AiProvider provider, std::string_view text)
{
    json::FlatDocument document;
    auto reply = document.read(text);
    if (!reply) return fail(std::move(reply).error());
    return ai::parse_models(provider, *reply);
}

} // namespace

TEST(ModelListReader, AgreesWithTheGeneralReaderOnEveryValidReply)
{
    for (const std::string& text : valid_replies) {
        for (const ai::AiProvider provider : all_providers) {
            const auto general = general_models(provider, text);
            ASSERT_TRUE(general) << general.error() << "\n" << text;
            const auto fast = ai::read_model_list(provider, text);
            // Declining is allowed elsewhere, but not for these replies: the one-pass reader must
            // manage each of them.
            ASSERT_TRUE(fast) << model::to_json(provider).as_string() << "\n" << text;
            EXPECT_EQ(fast->to_json_text(), general->to_json_text())
                << model::to_json(provider).as_string() << "\n"
                << text;
            EXPECT_EQ(*fast, *general);
        }
    }
}

TEST(ModelListReader, LeavesInvalidTextToTheGeneralReader)
{
    for (const std::string& text : invalid_replies) {
        // First makes sure that the text is invalid at all, so that a mistake in the table cannot
        // pass unnoticed.
        ASSERT_FALSE(json::parse(text)) << text;
        for (const ai::AiProvider provider : all_providers)
            EXPECT_FALSE(ai::read_model_list(provider, text)) << text;
    }
}

// Every prefix of the valid replies and every one of them with one byte replaced: whatever the
// general reader makes of the text, the one-pass reader makes the same, or refuses what it refuses.
TEST(ModelListReader, AgreesWithTheGeneralReaderOnCutAndDamagedReplies)
{
    size_t agreed = 0;
    // ASSERT inside the lambda leaves only the lambda, so the loops below wrap each call in
    // ASSERT_NO_FATAL_FAILURE to stop the test at the first difference.
    const auto compare = [&](const std::string& text) {
        for (const ai::AiProvider provider : all_providers) {
            const auto general = general_models(provider, text);
            const auto fast = ai::read_model_list(provider, text);
            // Where the general reader refuses, the one-pass reader must as well; its own models
            // for such a text would hide the error from the user.
            if (!general) {
                ASSERT_FALSE(fast) << text;
                continue;
            }
            ASSERT_TRUE(fast) << general.error() << "\n" << text;
            ASSERT_EQ(*fast, *general) << text;
            ++agreed;
        }
    };
    for (const std::string& reply : valid_replies) {
        for (size_t size = 0; size < reply.size(); ++size)
            ASSERT_NO_FATAL_FAILURE(compare(reply.substr(0, size)));
        for (size_t at = 0; at < reply.size(); ++at) {
            // The five bytes hit different rules: the ends of strings, escapes, the structure,
            // control characters in strings and UTF-8.
            for (const char replacement : {'"', '\\', ',', '\x01', '\xc3'}) {
                std::string damaged = reply;
                damaged[at] = replacement;
                ASSERT_NO_FATAL_FAILURE(compare(damaged));
            }
        }
    }
    // Enough of the damaged texts are still valid for the comparison to mean something.
    EXPECT_GT(agreed, 1000u);
}

// A list as long as a hosted provider's, its objects written alike with now and then one that is
// not, read by both readers, and its sorted form against a stable sort of the lower-case names.
TEST(ModelListReader, AgreesWithTheGeneralReaderOnALongListAndSortsItStably)
{
    std::string text = R"({"object":"list","data":[)";
    // Acme and acme, like the two spellings of vendor: family, become equal in lower case, which
    // gives the sort ties to keep in order.
    const char* vendors[] = {"Acme", "acme", "Émile", "vendor: family", "Vendor: Family", "z"};
    for (size_t i = 0; i < 600; ++i) {
        if (i) text += ',';
        // Multiplying by 37 and taking the remainder by 101 scatters the numbers, so the list does
        // not arrive sorted. Ties do occur: 0 gives Acme Model 0 and 505 gives acme Model 0, and
        // the sorted list must keep them in that order.
        const std::string name = std::string(vendors[i % 6]) + " Model " + std::to_string(i * 37 % 101);
        // Twelve of the 600 objects, 7, 57 and so on to 557, have their members in another order
        // and fewer of them, which breaks the pattern of their neighbours.
        if (i % 50 == 7)
            text += R"({"name":")" + name + R"(","id":"odd-)" + std::to_string(i) + R"("})";
        else
            text += R"({"id":"local/model-)" + std::to_string(i)
                + R"(","object":"model","created":1735689600,"owned_by":"owner","name":")" + name
                + R"(","context_length":)" + std::to_string(4096 * i) + "}";
    }
    text += "]}";
    for (const ai::AiProvider provider : all_providers) {
        const auto general = general_models(provider, text);
        ASSERT_TRUE(general) << general.error();
        const auto fast = ai::read_model_list(provider, text);
        ASSERT_TRUE(fast);
        EXPECT_EQ(*fast, *general);
    }
    auto models = general_models(ai::AiProvider::OpenaiCompatible, text);
    ASSERT_TRUE(models);
    ASSERT_EQ(models->size(), 600u);
    std::vector<std::pair<std::string, size_t>> keys;
    for (size_t i = 0; i < models->size(); ++i)
        keys.emplace_back(text::to_lower((*models)[i].name), i);
    std::stable_sort(
        keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ai::AiModel> expected;
    for (const auto& key : keys)
        expected.push_back((*models)[key.second]);
    // Sorts in place, so the expected order had to be taken from the list before this.
    models->sort_by_name();
    EXPECT_EQ(models->to_vector(), expected);
}

// Names of every length around the sixteen bytes the order starts from, many alike in their
// beginnings, in either case, with bytes past ASCII, zero bytes and repeats: the sorted list is a
// stable sort of the lower-case names.
TEST(ModelListReader, SortsNamesOfEveryKindAsAStableSortOfTheirLowerCaseForms)
{
    const std::string pieces[] = {"a", "A", "b", "B", " ", "z", "Z", "é", "É", std::string(1, '\0'), "\x7f"};
    // The seed is fixed, so each run tests the same 5,000 names and a failure can be repeated.
    std::mt19937 random(7);
    std::vector<ai::AiModel> models;
    for (size_t i = 0; i < 5000; ++i) {
        // The shared beginning is 15 bytes long, so within the first block only the sixteenth byte
        // of such names can differ.
        std::string name = i % 3 == 0 ? "vendor: family " : "";
        // From 0 to 23 pieces. Odd entries draw only from a, A, b and B and so give many names
        // that are equal in lower case; even ones draw from all the pieces.
        const size_t length = random() % 24;
        for (size_t piece = 0; piece < length; ++piece)
            name += pieces[random() % (i % 2 ? 4 : std::size(pieces))];
        ai::AiModel model;
        model.id = "id-" + std::to_string(i);
        model.name = std::move(name);
        models.push_back(std::move(model));
    }
    const std::vector<ai::AiModel> expected = stably_sorted_by_lower_case_name(models);
    for (const size_t count : {0, 1, 2, 17, 5000}) {
        ai::AiModelList list(std::vector<ai::AiModel>(models.begin(), models.begin() + count));
        list.sort_by_name();
        std::vector<ai::AiModel> wanted;
        // Leaving the later models out of the full stable order gives the stable order of the
        // first count models, so one sort serves all five sizes. The number behind id- is the
        // original place.
        for (const auto& model : expected)
            if (std::stoul(model.id.substr(3)) < count) wanted.push_back(model);
        EXPECT_EQ(list.to_vector(), wanted) << count;
    }
}

// Nesting at the limit either reader takes: the one-pass reader may leave it, never differ.
TEST(ModelListReader, DeepNestingIsReadAlikeOrLeft)
{
    // The arrays stand inside an object, a list and the outer object, so the whole depth runs from
    // 127 to 131.
    for (size_t levels : {124, 125, 126, 127, 128}) {
        const std::string text = R"({"data":[{"id":"a","x":)" + std::string(levels, '[')
            + std::string(levels, ']') + R"(,"supported_parameters":["tools"]}]})";
        for (const ai::AiProvider provider : all_providers) {
            const auto general = general_models(provider, text);
            const auto fast = ai::read_model_list(provider, text);
            // Two outcomes are ruled out: models for a text the general reader refuses, and models
            // that differ from its own. A one-pass reader that declines is no failure here.
            if (!general) {
                EXPECT_FALSE(fast) << levels;
            } else if (fast) {
                EXPECT_EQ(*fast, *general) << levels;
            }
        }
    }
}

TEST_F(ModelLists, AnInvalidListHasTheStrictReadersErrorText)
{
    ok("configure_ai_provider", configuration("openrouter", openrouter_key));
    for (const std::string& text : invalid_replies) {
        server.reply(200, text);
        // The expected text is taken from json::parse on the same reply, so the command must
        // report exactly what the strict reader says, whatever the list contains before the
        // mistake.
        EXPECT_EQ(error("list_ai_models", {{"provider", "openrouter"}}),
            "Could not parse the OpenRouter model list: " + json::parse(text).error())
            << text;
    }
}

TEST_F(ModelLists, TheReplyIsTheGeneralReadersModelsSortedByName)
{
    ok("configure_ai_provider", configuration("openai_compatible", {}, server.origin() + "/v1"));
    for (const std::string& text : valid_replies) {
        // The list is taken unsorted from the general reader and sorted here by plain means, so
        // the command's own sorting is checked against something independent of it.
        auto models = general_models(ai::AiProvider::OpenaiCompatible, text);
        ASSERT_TRUE(models);
        std::vector<std::pair<std::string, size_t>> keys;
        for (size_t i = 0; i < models->size(); ++i)
            keys.emplace_back(text::to_lower((*models)[i].name), i);
        std::stable_sort(
            keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<ai::AiModel> sorted;
        for (const auto& key : keys)
            sorted.push_back((*models)[key.second]);
        server.reply(200, text);
        const auto reply = call("list_ai_models", {{"provider", "openai_compatible"}});
        // A reply without a single usable model is an error for the command, not an empty list.
        if (sorted.empty()) {
            EXPECT_EQ(compact(reply), "error: Compatible API returned no usable models.") << text;
        } else {
            EXPECT_EQ(compact(reply), ai::AiModelList(sorted).to_json_text()) << text;
        }
    }
}
