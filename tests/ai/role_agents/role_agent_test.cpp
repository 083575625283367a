// Role agents against each back end's loopback provider: what a role request tells the vendor, what
// the writer agent keeps, and the two failure texts.

#include "ai/role_agents/role_agent.h"
#include "llm/echo_tool.h"
#include "llm/fake_provider.h"
#include "llm/request_view.h"
#include "llm/wire_scripts.h"
#include "support/scripted_model.h"

#include <gtest/gtest.h>

namespace {

// Extra request parameters given only to the OpenRouter writer agent; a later test looks for them
// in the body of a role request.
const json::Object openrouter_parameters {{"provider", json::Object {{"require_parameters", true}}}};

// Reads the output limit from the place where each vendor's request format keeps it: at the top
// level for some, inside a nested object for Gemini and Ollama. A limit that is missing or not an
// unsigned number comes back as 0, which fails a comparison with the configured value.
uint64_t max_tokens_on_the_wire(llm::Provider provider, const json::Value& body)
{
    const json::Value* value = nullptr;
    switch (provider) {
    case llm::Provider::OpenRouter:
    case llm::Provider::OpenAIChat:
    case llm::Provider::Anthropic:
        value = body.find("max_tokens");
        break;
    case llm::Provider::OpenAIResponses:
        value = body.find("max_output_tokens");
        break;
    case llm::Provider::Gemini:
        value = request_view::at(body.find("generationConfig"), "maxOutputTokens");
        break;
    case llm::Provider::Ollama:
        value = request_view::at(body.find("options"), "num_predict");
        break;
    }
    return value && value->is_unsigned() ? value->as_unsigned() : 0;
}

// Holds the loopback provider that the built agents send to, so it has to outlive them. The tests
// declare it before any agent for that reason.
struct World {
    FakeProvider provider;
    std::shared_ptr<EchoTool> project_fs = std::make_shared<EchoTool>("project_fs");

    // The run's writer agent as the local run builds it.
    llm::Agent writer_agent(const Backend& backend)
    {
        auto model = llm::ClientBuilder(backend.provider).base_url(provider.url()).build();
        EXPECT_TRUE(model) << model.error();
        llm::AgentBuilder builder(*model, "m-1");
        // These starting values all differ from what a role is given later: 64000 tokens, eight
        // turns and one tool. A setting that leaks through into a role request is therefore
        // visible.
        builder.preamble("You are the writer.").max_tokens(64000).default_max_turns(8).tool(project_fs);
        if (backend.provider == llm::Provider::OpenRouter) builder.additional_params(openrouter_parameters);
        return builder.build();
    }
};

class RoleAgent : public testing::TestWithParam<Backend> { };

// Sends one request from the role and one from the writer it was copied from, then compares the
// two bodies. This shows both that the role's settings reach the vendor and that changing the copy
// leaves the writer alone.
TEST_P(RoleAgent, OffersNoToolsSendsItsPreambleAndLimitAndLeavesTheWriterAgentItsTool)
{
    const Backend& backend = GetParam();
    World world;
    const auto writer = world.writer_agent(backend);
    // The role starts as a copy, and only the copy is configured.
    auto role = writer;
    ai::configure_role_agent(role, "Plan the sequence.", 4000);

    // The reply has to be queued before the request is sent. Its text comes in two pieces that
    // split the word "direction", so the expected JSON appears only if the pieces are joined
    // without a separator.
    world.provider.push_body(
        backend.stream(FakeTurn {.text = {"{\"dir", "ection\":1}"}}), backend.content_type);
    auto reply = ai::run_streamed_role_prompt(role, "Creative director", "{\"batch\":1}");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->text, "{\"direction\":1}");

    world.provider.push_body(backend.stream(FakeTurn {.text = {"ok"}}), backend.content_type);
    // The stream is read to its end, so the writer's request is complete before the recorded
    // requests are examined.
    auto writer_stream = writer.stream("write");
    while (writer_stream.next()) { }

    const auto requests = world.provider.requests();
    // An assertion that stops the test, because the lines below index both entries: 0 is the
    // role's request and 1 the writer's.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(request_view::preamble(backend.provider, requests[0].json), "Plan the sequence.");
    EXPECT_EQ(max_tokens_on_the_wire(backend.provider, requests[0].json), 4000u);
    EXPECT_TRUE(request_view::tool_names(backend.provider, requests[0].json).empty());
    EXPECT_EQ(request_view::preamble(backend.provider, requests[1].json), "You are the writer.");
    EXPECT_EQ(request_view::tool_names(backend.provider, requests[1].json),
        std::vector<std::string> {"project_fs"});
    EXPECT_EQ(role.settings().default_turn_limit, 1u);
    EXPECT_EQ(writer.settings().default_turn_limit, 8u);
}

// The error begins with the caller's label and a fixed phrase, and the vendor's message comes
// somewhere after it. Only the start and that message are checked, which leaves room for the
// wording between them to differ from one back end to another.
TEST_P(RoleAgent, ARefusedRequestNamesTheLabelAndTheVendorsText)
{
    const Backend& backend = GetParam();
    World world;
    auto role = world.writer_agent(backend);
    ai::configure_role_agent(role, "Write.", 24000);
    world.provider.push(FakeReply {.status = 503,
        .content_type = "application/json",
        .body = R"({"error":{"message":"Upstream overloaded"}})"});

    auto reply = ai::run_streamed_role_prompt(role, "Scene writer for Intro", "{}");
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("Scene writer for Intro stream failed: ")) << reply.error();
    EXPECT_NE(reply.error().find("Upstream overloaded"), std::string::npos) << reply.error();
}

// Runs both parameterized tests once for every back end and uses the back end's name in the test
// name, so a failure shows which one broke.
INSTANTIATE_TEST_SUITE_P(EachBackEnd, RoleAgent, testing::ValuesIn(all_backends()),
    [](const testing::TestParamInfo<Backend>& info) { return info.param.name; });

// Relies on the OpenRouter entry being the first of the back ends; reordering that list would
// change what the tests below exercise.
const Backend& openrouter()
{
    return all_backends().front();
}

// Configuring a role replaces the preamble, limit and tools but must keep the model name and the
// extra parameters that came with the copied agent.
TEST(RoleAgentOpenRouter, TheRoleRequestStillCarriesTheWriterAgentsExtraParameters)
{
    World world;
    auto role = world.writer_agent(openrouter());
    ai::configure_role_agent(role, "Repair.", 3000);
    world.provider.push_body(openrouter().stream(FakeTurn {.text = {"patch"}, .usage = {10, 5, 15}}));

    auto reply = ai::run_streamed_role_prompt(role, "Scene repair for Intro on attempt 1", "{}");
    ASSERT_TRUE(reply) << reply.error();
    // The counts scripted into the stream, 10 + 5 = 15, have to come back with the reply.
    EXPECT_EQ(reply->usage, (llm::Usage {10, 5, 15}));
    const auto requests = world.provider.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto* provider = requests[0].json.find("provider");
    // Stops the test here if the key is absent, since the next line dereferences the pointer.
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(*provider, json::Value(json::Object {{"require_parameters", true}}));
    EXPECT_EQ(requests[0].json.find("model")->as_string(), "m-1");
}

// The stream begins normally and fails later, so the error arrives inside a response that has
// already delivered text. The caller gets only the error, and the partial text must not show up in
// it.
TEST(RoleAgentOpenRouter, AnInStreamErrorAfterTextLosesTheTextAndNamesTheLabel)
{
    World world;
    auto role = world.writer_agent(openrouter());
    ai::configure_role_agent(role, "Write.", 24000);
    std::string body = openrouter().stream(FakeTurn {.text = {"const a"}});
    // Keeps the stream up to the chunk with the empty delta, then the error chunk is put in its
    // place. The searched text must match that chunk byte for byte, because a failed search would
    // keep the whole body.
    body = body.substr(0,
        body.find(
            "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
            "\"delta\":{}"));
    body += "data: {\"error\":{\"code\":502,\"message\":\"Upstream overloaded\"},\"choices\":[{\"index\":0,"
            "\"delta\":{},\"finish_reason\":\"error\"}]}\n\n";
    world.provider.push_body(body);

    auto reply = ai::run_streamed_role_prompt(role, "Creative director recovery", "{}");
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("Creative director recovery stream failed: ")) << reply.error();
    EXPECT_NE(reply.error().find("Upstream overloaded"), std::string::npos) << reply.error();
    EXPECT_EQ(reply.error().find("const a"), std::string::npos) << reply.error();
}

// Covers the other failure text: the stream ends without reporting an error, so the message has no
// "stream failed" part and is compared in full.
TEST(RoleAgentOpenRouter, AStreamThatEndsWithoutAFinalResponseSaysSoWithTheLabel)
{
    World world;
    auto role = world.writer_agent(openrouter());
    ai::configure_role_agent(role, "Plan.", 4000);
    // A stopped request yields nothing more, so the loop sees the end before any final response.
    std::stop_source stop;
    stop.request_stop();

    auto reply = ai::run_streamed_role_prompt(role, "Creative director", "{}", stop.get_token());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Creative director stream ended without a final response.");
}

// Uses a scripted model instead of a provider, so the request can be examined before it is turned
// into any vendor's format.
TEST(RoleAgentScripted, ConfiguringTwiceLeavesOnlyTheSecondPreambleAndLimitAndOneTurn)
{
    // The second turn is there to be left over: it would be consumed only if the agent went on
    // after the tool call.
    auto model = std::make_shared<llm::ScriptedModel>(std::vector<llm::ScriptedTurn> {
        llm::ScriptedTurn::call("c1", "project_fs", json::Object {}), llm::ScriptedTurn::reply("late")});
    auto writer = llm::AgentBuilder(model, "m-1")
                      .preamble("writer")
                      .default_max_turns(8)
                      .tool(std::make_shared<EchoTool>("project_fs"))
                      .build();
    // These two settings must be made before the copy below, so that the role inherits them and
    // configuring it has something to clear.
    writer.settings().tool_choice = llm::ToolChoice {llm::ToolChoiceMode::Required};
    writer.settings().output_schema = json::Object {{"type", "object"}};
    auto role = writer;
    // The second call has to replace the first one's preamble and limit; if they were added
    // together, the request below would show both preambles.
    ai::configure_role_agent(role, "patch repair", 3000);
    ai::configure_role_agent(role, "full-source repair", 24000);
    EXPECT_FALSE(role.settings().tool_choice);
    EXPECT_FALSE(role.settings().output_schema);
    EXPECT_TRUE(writer.settings().tool_choice);
    EXPECT_FALSE(writer.tools().tools().empty());

    // A model that asks for a call gets no second turn: the one-turn limit ends the request.
    auto reply = ai::run_streamed_role_prompt(role, "Scene repair for Intro on attempt 7", "{}");
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("Scene repair for Intro on attempt 7 stream failed: "))
        << reply.error();
    const auto requests = model->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].preamble, "full-source repair");
    EXPECT_EQ(requests[0].max_tokens, 24000u);
    EXPECT_TRUE(requests[0].tools.empty());
    EXPECT_FALSE(requests[0].tool_choice);
    // One of the two scripted turns is still unused, which confirms that the tool call led to no
    // second request.
    EXPECT_EQ(model->remaining(), 1u);
}

// Reasoning pieces are streamed along with the text but must stay out of the result, which holds
// only the joined text pieces and the usage.
TEST(RoleAgentScripted, TextAndReasoningPiecesBeforeTheFinalResponseYieldExactlyThatResponse)
{
    llm::ScriptedTurn turn = llm::ScriptedTurn::reply("", {7, 3, 10});
    turn.reasoning = {"think", "ing"};
    turn.text = {"const ", "sceneDurationFrames = 90;"};
    auto model = std::make_shared<llm::ScriptedModel>(std::vector<llm::ScriptedTurn> {turn});
    auto role = llm::AgentBuilder(model, "m-1").build();
    ai::configure_role_agent(role, "Write.", 24000);

    auto reply = ai::run_streamed_role_prompt(role, "Scene writer for Intro", "{}");
    ASSERT_TRUE(reply) << reply.error();
    // Compares text and usage together, so a stray reasoning piece or a changed count would fail.
    EXPECT_EQ(*reply, (ai::RoleFinalResponse {"const sceneDurationFrames = 90;", {7, 3, 10}}));
}

} // namespace
