/*
 * Checks how a discovery pass turns a user message and a project's scenes into a decision (create,
 * edit, clarify or answer), and what it sends to the model and the front end on the way. A test
 * gives the harness its scene ids, adjusts request and config, scripts the model's turns and runs
 * the pass; the model then hands back the requests it saw and the harness the events sent out.
 * Tests of keys, client construction and HTTP call run_with_real_clients, which goes without the
 * script. While the front end is attached, success sends one telemetry event and failure sends
 * none.
 */
#include "ai/discovery/desktop_scene_index.h"
#include "ai/discovery/discovery_pass.h"
#include "ai/discovery/discovery_pass_harness.h"
#include "llm/fake_provider.h"
#include "llm/wire_scripts.h"
#include "platform/text/text.h"
#include "support/scripted_model.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using discovery_test::PassHarness;
using llm::ScriptedTurn;

// Wraps a member list as the argument value of a scripted tool call. An empty list gives the
// object {}, which create_scenes accepts and clarify_request rejects for its missing question.
json::Value args(std::initializer_list<json::Member> members)
{
    return json::Object(members);
}

TEST(DiscoveryPass, AProjectWithoutScenesCreatesWithoutAskingTheModelOrItsKey)
{
    // With no scenes the decision is made before the key is looked at: Anthropic needs a key, the
    // key is removed, and the run still succeeds.
    PassHarness pass({});
    pass.request.provider = model::AiProvider::Anthropic;
    pass.config.api_key.reset();
    const auto decision = pass.run_with_real_clients();
    ASSERT_TRUE(decision) << decision.error();
    EXPECT_EQ(*decision, (ai::DesktopDiscoveryDecision {ai::DiscoveryCreate {}}));
    const auto events = pass.events();
    ASSERT_EQ(events.size(), 1u);
    // The index text has content even without scenes. Its length is taken in Unicode scalars
    // rather than bytes, because catalogCharacters counts in that unit.
    const std::string index = pass.index_text();
    const size_t catalog = text::scalar_count(index);
    EXPECT_EQ(std::count(index.begin(), index.end(), '\n'), 3);
    EXPECT_EQ(events[0],
        fmt::format(R"({{"type":"agentTelemetry","phase":"discovery","runtime":"desktop","scope":"chat",)"
                    R"("resolvedKind":"create","sceneCount":0,"catalogCharacters":{},"inputTokens":0,)"
                    R"("outputTokens":0,"totalTokens":0}})",
            catalog));
}

TEST(DiscoveryPass, ThePromptShowsTheTrimmedTurnAndTheIndexAfterTwoLineFeeds)
{
    PassHarness pass({"intro", "chart"});
    // U+3000 is an ideographic space of three bytes in UTF-8, so trimming has to know Unicode
    // white space and not just the ASCII kind.
    pass.request.message = "  \u3000Make the chart blue\n ";
    pass.script({ScriptedTurn::reply("Sure.")});
    ASSERT_TRUE(pass.run());
    const auto requests = pass.model->requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(requests[0].messages.size(), 1u);
    const std::string& prompt = requests[0].messages[0].text;
    // Without history the conversation part is empty, but the separator behind it stays, so the
    // prompt opens with two line feeds.
    EXPECT_EQ(prompt,
        "\n\n[Current User Turn]\nMake the chart blue\n\n[Compact Scene Index]\n" + pass.index_text());
}

TEST(DiscoveryPass, TheLastTwelveHistoryMessagesAreCompactedIntoTheConversationPart)
{
    PassHarness pass({"intro"});
    // Odd numbers speak as the user, even ones as the assistant. The line feeds and blanks inside
    // the text are there to be squeezed into a single space.
    for (int i = 1; i <= 20; ++i)
        pass.request.history.push_back(
            {i % 2 ? "user" : "assistant", fmt::format("message {}\n\n  line", i)});
    // Index 19 is message 20, the newest one and an assistant turn.
    pass.request.history[19].content = std::string(5000, 'x');
    pass.script({ScriptedTurn::reply("ok")});
    ASSERT_TRUE(pass.run());
    std::string expected = "[Recent Conversation]\n";
    // The last twelve of twenty are 9 to 20. Message 20 is left out of the loop because its
    // shortened form is added below.
    for (int i = 9; i <= 19; ++i)
        expected += fmt::format("{}: message {} line\n", i % 2 ? "user" : "assistant", i);
    // A long message is cut to 2000 characters in total: 1999 of its own plus the ellipsis.
    expected += "assistant: " + std::string(1999, 'x') + "\u2026";
    expected += "\n\n[Current User Turn]\nmake it pop\n\n[Compact Scene Index]\n" + pass.index_text();
    EXPECT_EQ(pass.model->requests()[0].messages[0].text, expected);
}

TEST(DiscoveryPass, TheScriptedModelSeesTheDiscoveryAgent)
{
    for (const auto provider :
        {model::AiProvider::Openrouter, model::AiProvider::Openai, model::AiProvider::Ollama}) {
        PassHarness pass({"intro"});
        pass.request.provider = provider;
        pass.request.model = "vendor/model-x";
        pass.script({ScriptedTurn::reply("hello")});
        ASSERT_TRUE(pass.run());
        const auto request = pass.model->requests().at(0);
        EXPECT_EQ(request.model, "vendor/model-x");
        EXPECT_EQ(request.preamble, ai::discovery_agent_preamble);
        // Comparing with the constant alone would still pass after an edit to that constant, so
        // size, opening words and line count are pinned separately.
        EXPECT_EQ(request.preamble.size(), 817u);
        EXPECT_TRUE(request.preamble.starts_with("You are the primary Kestrovan project agent. Decide how"));
        EXPECT_FALSE(request.preamble.ends_with('\n'));
        EXPECT_EQ(std::count(request.preamble.begin(), request.preamble.end(), '\n'), 7);
        EXPECT_EQ(request.max_tokens, std::optional<uint64_t>(700));
        std::vector<std::string> names;
        for (const auto& tool : request.tools)
            names.push_back(tool.name);
        EXPECT_EQ(names,
            (std::vector<std::string> {
                "create_scenes", "begin_edit_scene", "find_scenes", "get_scene_context", "clarify_request"}));
        // Of these three providers OpenRouter alone gets an extra request field; for the others
        // the object must stay empty.
        if (provider == model::AiProvider::Openrouter)
            EXPECT_EQ(
                json::to_compact(json::Value(request.extra)), R"({"provider":{"require_parameters":true}})");
        else
            EXPECT_TRUE(request.extra.empty());
    }
}

TEST(DiscoveryPass, TheModelGetsFourTurnsAtMost)
{
    PassHarness pass({"intro"});
    // Five calls are scripted for four allowed turns, so the run stops at its own limit and not
    // because the script ran out. find_scenes records no decision that could be returned instead.
    std::vector<ScriptedTurn> turns;
    for (int i = 0; i < 5; ++i)
        turns.push_back(ScriptedTurn::call(fmt::format("c{}", i), "find_scenes", args({{"query", "intro"}})));
    pass.script(turns);
    const auto decision = pass.run();
    ASSERT_FALSE(decision);
    EXPECT_EQ(decision.error(), "Could not understand the agent request: " + llm::max_turns_error(4));
    EXPECT_EQ(pass.model->requests().size(), 4u);
    EXPECT_TRUE(pass.events().empty());
}

TEST(DiscoveryPass, TheFirstRecordedDecisionStandsAndTheTextIsDropped)
{
    PassHarness pass({"intro", "chart", "outro"});
    // Recording a decision does not end the conversation: the model still gets its second and
    // third turns. S2 is the second scene, chart, and the later create_scenes call cannot replace
    // that edit.
    pass.script({ScriptedTurn::call("c1", "begin_edit_scene", args({{"sceneRef", "S2"}})),
        ScriptedTurn::call("c2", "create_scenes", args({})), ScriptedTurn::reply("Editing the chart.")});
    const auto decision = pass.run();
    ASSERT_TRUE(decision) << decision.error();
    // The call named no strategy, so focusedPatch was filled in.
    EXPECT_EQ(*decision, (ai::DesktopDiscoveryDecision {ai::DiscoveryEdit {{"chart"}, "focusedPatch"}}));
    const auto events = pass.events();
    ASSERT_EQ(events.size(), 1u);
    // sceneCount is the size of the project, three, and not the number of scenes being edited.
    EXPECT_EQ(events[0],
        fmt::format(R"({{"type":"agentTelemetry","phase":"discovery","runtime":"desktop","scope":"chat",)"
                    R"("resolvedKind":"edit","sceneCount":3,"catalogCharacters":{}}})",
            text::scalar_count(pass.index_text())));
}

TEST(DiscoveryPass, WithoutARecordedDecisionTheFinalTextIsTheAnswer)
{
    struct Case {
        std::string name;
        std::vector<ScriptedTurn> turns;
        ai::DesktopDiscoveryDecision expected;
    };
    // A failed parse goes back to the model as a tool reply and records nothing, so the text after
    // it becomes the answer, with its blanks kept. Candidate refs resolve in the order given: S2,
    // S1 becomes chart, intro. After a recorded decision the final text may be empty.
    const std::vector<Case> cases = {
        {"find then text",
            {ScriptedTurn::call("c1", "find_scenes", args({{"query", "chart"}})),
                ScriptedTurn::reply("It is S2.")},
            {ai::DiscoveryAnswer {"It is S2."}}},
        {"invalid strategy then text",
            {ScriptedTurn::call(
                 "c1", "begin_edit_scene", args({{"sceneRef", "S1"}, {"strategy", "everything"}})),
                ScriptedTurn::reply("Which way?")},
            {ai::DiscoveryAnswer {"Which way?"}}},
        {"unreadable arguments then text",
            {ScriptedTurn::call("c1", "clarify_request", args({})), ScriptedTurn::reply("  Hello  ")},
            {ai::DiscoveryAnswer {"  Hello  "}}},
        {"clarify",
            {ScriptedTurn::call("c1", "clarify_request",
                 args({{"question", "Which one?"}, {"candidateSceneRefs", json::Array {"S2", "S1"}}})),
                ScriptedTurn::reply("")},
            {ai::DiscoveryClarify {"Which one?", {"chart", "intro"}}}},
        {"create", {ScriptedTurn::call("c1", "create_scenes", args({})), ScriptedTurn::reply("")},
            {ai::DiscoveryCreate {}}},
    };
    for (const auto& c : cases) {
        PassHarness pass({"intro", "chart"});
        pass.script(c.turns);
        const auto decision = pass.run();
        ASSERT_TRUE(decision) << c.name << ": " << decision.error();
        EXPECT_EQ(*decision, c.expected) << c.name;
        const auto events = pass.events();
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_NE(
            events[0].find(fmt::format(R"("resolvedKind":"{}")", c.expected.kind_name())), std::string::npos)
            << events[0];
        // One search covers inputTokens, outputTokens and totalTokens, which the event of a pass
        // without scenes does carry.
        EXPECT_EQ(events[0].find("Tokens"), std::string::npos) << events[0];
    }
}

TEST(DiscoveryPass, AnEventTheFrontEndCannotReceiveDoesNotChangeTheDecision)
{
    PassHarness pass({"intro"});
    // From here on events cannot be delivered. The pass must treat that as a lost message and not
    // as a failure of its own.
    pass.lose_the_front_end();
    pass.script({ScriptedTurn::call("c1", "create_scenes", args({})), ScriptedTurn::reply("")});
    const auto decision = pass.run();
    ASSERT_TRUE(decision) << decision.error();
    EXPECT_EQ(*decision, (ai::DesktopDiscoveryDecision {ai::DiscoveryCreate {}}));
    EXPECT_TRUE(pass.events().empty());
}

// A blank final text without a decision, or a question back that asks nothing, would end the run
// as a success with nothing to show: the pass fails instead, and sends nothing.
TEST(DiscoveryPass, ABlankAnswerOrABlankQuestionFailsThePass)
{
    struct Case {
        std::vector<ScriptedTurn> turns;
        std::string error;
    };
    // Blank includes U+3000, as in the trimming of the user turn. In the last row the text "Well?"
    // does not rescue the pass: the empty question is already the recorded decision, and it
    // outranks the final text.
    const std::vector<Case> cases = {
        {{ScriptedTurn::reply("")},
            "Could not understand the agent request: the model gave neither an answer nor a decision."},
        {{ScriptedTurn::reply(" \n\t\u3000")},
            "Could not understand the agent request: the model gave neither an answer nor a decision."},
        {{ScriptedTurn::call("c1", "clarify_request", args({{"question", "  "}})),
             ScriptedTurn::reply("Well?")},
            "Could not understand the agent request: the model asked back with an empty question."},
    };
    for (const auto& c : cases) {
        PassHarness pass({"intro"});
        pass.script(c.turns);
        const auto decision = pass.run();
        ASSERT_FALSE(decision);
        EXPECT_EQ(decision.error(), c.error);
        EXPECT_TRUE(pass.events().empty());
    }
}

TEST(DiscoveryPass, AFailingPromptFailsWithTheLibrarysTextAndSendsNothing)
{
    PassHarness pass({"intro"});
    // The scripted failure stands for an error during the prompt; its text is passed on behind the
    // pass's own prefix.
    pass.script({ScriptedTurn::failure("provider went away")});
    const auto decision = pass.run();
    ASSERT_FALSE(decision);
    EXPECT_EQ(decision.error(), "Could not understand the agent request: provider went away");
    EXPECT_TRUE(pass.events().empty());
}

TEST(DiscoveryPass, AHostedProviderWithoutAKeyFailsBeforeAnyTraffic)
{
    struct Case {
        model::AiProvider provider;
        std::string error;
    };
    const std::vector<Case> cases = {
        {model::AiProvider::Anthropic, "Anthropic Claude API key is missing."},
        {model::AiProvider::Gemini, "Google Gemini API key is missing."},
        {model::AiProvider::Openrouter, "OpenRouter API key is missing."},
        {model::AiProvider::Openai, "OpenAI API key is missing."},
    };
    for (const auto& c : cases) {
        // The project has a scene, so the shortcut for empty projects does not apply and the key
        // check is reached.
        PassHarness pass({"intro"});
        pass.request.provider = c.provider;
        pass.config.api_key.reset();
        const auto decision = pass.run_with_real_clients();
        ASSERT_FALSE(decision);
        EXPECT_EQ(decision.error(), c.error);
        EXPECT_TRUE(pass.events().empty());
    }
}

TEST(DiscoveryPass, AClientTheLibraryRefusesFailsWithTheProvidersConstructionText)
{
    PassHarness pass({"intro"});
    // Ollama gets past the key check without a key, so the bad base URL is what stops it, while
    // the client is being built.
    pass.request.provider = model::AiProvider::Ollama;
    pass.config.api_key.reset();
    pass.config.base_url = "not a url";
    const auto decision = pass.run_with_real_clients();
    ASSERT_FALSE(decision);
    // Only the prefix is compared; the words after it are printed on failure but left open.
    EXPECT_TRUE(decision.error().starts_with("Could not initialize Ollama: ")) << decision.error();
    EXPECT_TRUE(pass.events().empty());
}

TEST(DiscoveryPass, APoisonedDecisionLockFailsThePass)
{
    PassHarness pass({"intro"});
    auto index = ai::desktop_scene_index(pass.project, pass.request);
    // The guard must still be held when the exception is thrown: its destruction during unwinding
    // is what poisons the lock.
    try {
        auto held = index.state.decision->lock();
        throw std::runtime_error("a recording call failed half-way");
    } catch (const std::runtime_error&) {
    }
    auto model
        = std::make_shared<llm::ScriptedModel>(std::vector<ScriptedTurn> {ScriptedTurn::reply("fine")});
    const auto agent = ai::discovery_agent(model, model::AiProvider::Openai, "m", index.state);
    // The agent's tools and this call share one decision lock. The scripted "fine" would otherwise
    // be a valid answer, so the failure can only come from reading the poisoned lock.
    const auto decision = ai::run_desktop_discovery(agent, "prompt", *index.state.decision, {});
    ASSERT_FALSE(decision);
    EXPECT_EQ(decision.error(), "Discovery state lock was poisoned.");
}

// The whole pass over HTTP: a compatible server speaking chat completions with streamed tool calls.
TEST(DiscoveryPass, RunsAgainstAChatCompletionsServerThroughTheCompatibleBackEnd)
{
    FakeProvider server;
    // The tool arguments arrive in two pieces, cut after the colon of sceneRefs. Neither is valid
    // JSON by itself, so the client has to join them before the tool is called.
    server.push_body(
        compatible_stream(FakeTurn {.calls = {FakeCall {"call_1", "begin_edit_scene",
                                        {R"({"sceneRefs":)", R"(["S2","S1"],"strategy":"rebuildTarget"})"}}},
            .usage = {10, 5, 15}}));
    server.push_body(compatible_stream(FakeTurn {.text = {"Rebuilding ", "both."}, .usage = {20, 3, 23}}));
    PassHarness pass({"intro", "chart"});
    pass.request.provider = model::AiProvider::OpenaiCompatible;
    pass.request.model = "local-model";
    // With no key configured the compatible back end still sends an Authorization header, with the
    // word "local" in it, as checked below.
    pass.config.api_key.reset();
    pass.config.base_url = server.url() + "/v1";
    const auto decision = pass.run_with_real_clients();
    ASSERT_TRUE(decision) << decision.error();
    EXPECT_EQ(
        *decision, (ai::DesktopDiscoveryDecision {ai::DiscoveryEdit {{"chart", "intro"}, "rebuildTarget"}}));

    // One request leads to the tool call and one carries its result back, matching the two pushed
    // bodies.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer local");
    const auto& body = requests[0].json;
    EXPECT_EQ(body.find("model")->as_string(), "local-model");
    EXPECT_EQ(body.find("max_tokens")->as_unsigned(), 700u);
    EXPECT_EQ(body.find("provider"), nullptr);
    const auto& messages = body.find("messages")->as_array();
    // The preamble travels as the first message and the prompt as the second.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].find("content")->as_string(), ai::discovery_agent_preamble);
    EXPECT_TRUE(
        messages[1].find("content")->as_string().starts_with("\n\n[Current User Turn]\nmake it pop\n"));
    EXPECT_EQ(body.find("tools")->as_array().size(), 5u);
    // The second request carries the tool's reply back to the model.
    EXPECT_NE(
        requests[1].body.find(R"(accepted\":true,\"sceneIds\":[\"chart\",\"intro\"])"), std::string::npos)
        << requests[1].body;
    ASSERT_EQ(pass.events().size(), 1u);
}

} // namespace
