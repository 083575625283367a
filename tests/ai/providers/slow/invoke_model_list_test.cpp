// The built command driver lists a hosted provider's models from a loopback server named by its
// origin override, with the key from the environment.

#include "platform/json/writer.h"
#include "support/invoke_driver.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <mutex>

namespace {

// The text is searched for in the driver's error output and replies further down, so it has to be
// one that could not turn up there by chance.
constexpr std::string_view key = "sk-invoke-test-8888888888";

} // namespace

TEST(InvokeDriver, ListsAHostedProvidersModelsThroughItsOriginOverride)
{
    TestServer server;
    // The handler runs on a server thread while the test reads the two strings from its own, so
    // both sides take this lock.
    std::mutex mutex;
    std::string path, authorization;
    server.routes().Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex);
        path = request.target;
        authorization = request.get_header_value("Authorization");
        // The ids arrive unsorted and with a speech model among them; the reply expected below has
        // gpt-A before gpt-b and no whisper-1.
        response.set_content(
            R"({"data":[{"id":"gpt-b"},{"id":"gpt-A"},{"id":"whisper-1"}]})", "application/json");
    });
    server.start();

    test_support::TempDir home;
    // The key is passed with a space on each side, while the header check below expects it without
    // them, so the driver has to trim it.
    auto run = test_support::run_driver(KESTROVAN_INVOKE, home.path(),
        {R"({"id":1,"cmd":"list_ai_models","args":{"provider":"openai"}})",
            R"({"id":2,"cmd":"get_active_ai_provider","args":{}})"},
        {{"KESTROVAN_OPENAI_ORIGIN", server.url("")}, {"OPENAI_API_KEY", " " + std::string(key) + " "}});
    EXPECT_TRUE(run.status.success()) << run.status.text() << ": " << run.err;
    ASSERT_EQ(run.replies.size(), 2u) << run.err;
    // The list is asynchronous, so the status may answer first.
    std::sort(run.replies.begin(), run.replies.end(), [](const json::Value& a, const json::Value& b) {
        // After sorting, replies[0] is the model list and replies[1] the provider status,
        // whichever was printed first.
        return a.find("id")->as_unsigned() < b.find("id")->as_unsigned();
    });
    EXPECT_EQ(json::to_compact(run.replies[0]),
        R"({"id":1,"ok":true,"reply":[)"
        R"({"id":"gpt-A","name":"gpt-A","contextLength":0,"promptPrice":null,"completionPrice":null,"toolCapable":true},)"
        R"({"id":"gpt-b","name":"gpt-b","contextLength":0,"promptPrice":null,"completionPrice":null,"toolCapable":true}]})");
    // The origin is replaced, the provider's path kept; the status shows the overridden endpoint.
    EXPECT_EQ(run.replies[1].find("reply")->find("baseUrl")->as_string(), server.url("/v1"));
    std::lock_guard lock(mutex);
    EXPECT_EQ(path, "/v1/models");
    EXPECT_EQ(authorization, "Bearer " + std::string(key));
    // The key may reach the provider's header but must not show up in the error output or in a
    // reply.
    EXPECT_EQ(run.err.find(key), std::string::npos);
    for (const json::Value& reply : run.replies)
        EXPECT_EQ(json::to_compact(reply).find(key), std::string::npos);
}

TEST(InvokeDriver, RefusesAPlainHttpOriginOverrideOffTheLoopback)
{
    test_support::TempDir home;
    // No command is sent, so the refusal comes from the environment alone.
    auto run = test_support::run_driver(
        KESTROVAN_INVOKE, home.path(), {}, {{"KESTROVAN_GEMINI_ORIGIN", "http://example.com"}});
    EXPECT_FALSE(run.status.success());
    EXPECT_EQ(run.err,
        "kestrovan-invoke: KESTROVAN_GEMINI_ORIGIN may use plain http only for a loopback address.\n");
}
