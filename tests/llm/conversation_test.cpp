// One conversation (text, a tool call, its result, a final text) against every back end's
// loopback provider: the same items everywhere (pieces cut where the body's reads cut them), and
// requests that carry what each vendor needs.

#include "echo_tool.h"
#include "fake_provider.h"
#include "item_text.h"
#include "llm/agent.h"
#include "request_view.h"
#include "wire_scripts.h"

#include <gtest/gtest.h>

namespace {

// Both tests build their client with this key, and the first compares it with the key each
// recorded request presents.
constexpr const char* test_key = "sk-test-key-4242";

struct Case {
    Backend backend;
    bool byte_by_byte;
};

// Google Test needs parameter names that are unique and made of letters, digits or underscores, so
// a back end's name must fit that too; the suffix keeps its two cases apart.
std::string case_name(const testing::TestParamInfo<Case>& info)
{
    return info.param.backend.name + (info.param.byte_by_byte ? "SplitAtEveryByte" : "Whole");
}

std::vector<Case> cases()
{
    std::vector<Case> out;
    // Each back end gives two neighbouring cases, first with the body written whole, then with one
    // byte per write.
    for (const auto& backend : all_backends())
        for (bool split : {false, true})
            out.push_back(Case {backend, split});
    return out;
}

class Conversation : public testing::TestWithParam<Case> { };

TEST_P(Conversation, GivesTheSameItemsAndSendsResultsForTheRightCall)
{
    const auto& [backend, split] = GetParam();
    FakeProvider provider;
    FakeTurn first {.text = {"Let me look."},
        .calls = {FakeCall {"call_1", "echo", {R"({"q":"hi"})"}}},
        .usage = {10, 5, 15}};
    FakeTurn second {.text = {"Do", "ne"}, .usage = {20, 2, 22}};
    // Replies go out in the order they are pushed: the first request gets the tool call, the
    // second the closing text. A third would get the provider's status 500.
    provider.push_body(backend.stream(first), backend.content_type, split);
    provider.push_body(backend.stream(second), backend.content_type, split);

    // The base URL ends in a slash here but not in the other test, and the recorded path must
    // still equal `backend.path`, so joining the two may not double the slash.
    auto model = llm::ClientBuilder(backend.provider)
                     .api_key(crypto::SecretString(test_key))
                     .base_url(provider.url() + "/")
                     .build();
    ASSERT_TRUE(model) << model.error();
    auto tool = std::make_shared<EchoTool>();
    auto agent = llm::AgentBuilder(*model, "m-1")
                     .preamble("Be brief.")
                     .additional_params(json::Object {{"seed", 7}})
                     .default_max_turns(3)
                     .tool(tool)
                     .build();
    auto stream = agent.stream("Hello");
    // The first turn's usage comes before the whole call and its result. The final item holds only
    // the last turn's text, while its usage adds both turns: 10+20=30, 5+2=7 and 15+22=37.
    const std::vector<std::string> expected = {
        "text:Let me look.",
        "call-name:call_1:echo",
        R"(call-args:call_1:{"q":"hi"})",
        "usage:10/5/15",
        R"(call:call_1:echo:{"q":"hi"})",
        R"(result:call_1:echo:{"q":"hi"})",
        "text:Do",
        "text:ne",
        "usage:20/2/22",
        "final:Done:30/7/37",
    };
    // A body sent byte by byte may cut a text in other places than the list does, so both sides
    // are joined before they are compared.
    EXPECT_EQ(joined_pieces(drain(stream)), joined_pieces(expected));
    EXPECT_EQ(tool->calls, 1);

    const auto requests = provider.requests();
    // Stops the test here on a wrong count, because the checks below index requests 0 and 1.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.path, backend.path);
        EXPECT_EQ(request_view::presented_key(backend.provider, request), test_key);
        EXPECT_EQ(request_view::preamble(backend.provider, request.json), "Be brief.");
        EXPECT_EQ(
            request_view::tool_names(backend.provider, request.json), std::vector<std::string> {"echo"});
        // The extra parameter must stand at the top level of the body for every back end, in the
        // second request as well as the first.
        const auto* seed = request.json.find("seed");
        ASSERT_NE(seed, nullptr);
        EXPECT_EQ(*seed, json::Value(7));
    }
    if (backend.provider == llm::Provider::Gemini) {
        EXPECT_EQ(requests[0].query, "alt=sse");
    }
    // The tool has not run when the first request goes out, so only the second may carry a result,
    // filed under the id of the call it answers.
    EXPECT_EQ(request_view::tool_result(backend.provider, requests[0].json, "call_1"), std::nullopt);
    EXPECT_EQ(request_view::tool_result(backend.provider, requests[1].json, "call_1"), R"({"q":"hi"})");
}

TEST_P(Conversation, TheNonStreamedPromptRunsTheSameLoopToItsFinalText)
{
    const auto& [backend, split] = GetParam();
    FakeProvider provider;
    // A turn with a call and no text must still lead to a second request; the text of that reply,
    // sent as two pieces, comes back as one string.
    provider.push_body(backend.stream(FakeTurn {
                           .calls = {FakeCall {"call_7", "echo", {R"({"q":"x"})"}}}, .usage = {1, 1, 2}}),
        backend.content_type, split);
    provider.push_body(
        backend.stream(FakeTurn {.text = {"All ", "done"}, .usage = {1, 1, 2}}), backend.content_type, split);
    auto model = llm::ClientBuilder(backend.provider)
                     .api_key(crypto::SecretString(test_key))
                     .base_url(provider.url())
                     .build();
    ASSERT_TRUE(model) << model.error();
    auto tool = std::make_shared<EchoTool>();
    auto agent = llm::AgentBuilder(*model, "m-1").default_max_turns(4).tool(tool).build();
    auto text = agent.prompt("Go");
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "All done");
    EXPECT_EQ(tool->calls, 1);
}

INSTANTIATE_TEST_SUITE_P(AllBackEnds, Conversation, testing::ValuesIn(cases()), case_name);

} // namespace
