/*
 * Checks the five tools the discovery model can call: their published schemas, how they read
 * argument text, what they reply and which decision they leave behind. The Tools fixture builds a
 * small scene index and creates the tools over its state, so a call through a tool and a later
 * look at the state meet in the same decision slot. Replies are compared as the exact text the
 * model would get, with failures marked by a leading "!". Three tools record a decision and the
 * first one stays; find_scenes and get_scene_context just read the index.
 */
#include "ai/discovery/desktop_scene_index.h"
#include "ai/discovery/discovery_fixture.h"
#include "ai/discovery/discovery_tools.h"
#include "platform/json/writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdexcept>

namespace {

using discovery_test::chat_request;
using discovery_test::demo_project;

// Reply text, or "!" + the failure text, as the model would see it.
std::string call(llm::Tool& tool, std::string arguments)
{
    auto reply = tool.call(std::move(arguments));
    // The mark keeps a failed call apart from a refusal, which is a normal reply with accepted set
    // to false.
    return reply ? *reply : "!" + reply.error();
}

std::optional<ai::DesktopDiscoveryDecision> recorded(const ai::DiscoveryToolState& state)
{
    // The first star unwraps the result of lock(), the second reaches the optional decision, which
    // is copied out while the lock is held. The unwrapping is unchecked, so call this on a lock
    // that is not poisoned.
    return **state.decision->lock();
}

// Three scenes named so that searches have something to tell apart.
struct Tools {
    // Both members work on the same decision: the tools are built from this state, and tests read
    // the state after calling them.
    ai::DiscoveryToolState state;
    std::vector<std::shared_ptr<llm::Tool>> tools;

    explicit Tools(size_t extra_scenes = 0)
    {
        // S-numbers follow the position in this list: S1 is intro, S2 chart, S3 outro. The intro
        // names no engine and shows up as "pixi" in replies.
        std::vector<discovery_test::DemoScene> scenes
            = {{"intro", "Logo intro reveal", 90, std::nullopt, "Logo pops in"},
                {"chart", "Chart", 120, "canvas2d", "Bar chart grows"},
                {"outro", "Outro", 60, "threejs", "Thanks"}};
        // Extra scenes continue the numbering, so extra-0 is S4 and 17 extras end at S20.
        for (size_t i = 0; i < extra_scenes; ++i)
            scenes.push_back({fmt::format("extra-{}", i), fmt::format("Extra {}", i), 30});
        // The index is a temporary and only its state is kept, which is enough to build and run
        // the tools.
        state = ai::desktop_scene_index(demo_project(scenes), chat_request()).state;
        tools = ai::discovery_tools(state);
    }
    llm::Tool& named(std::string_view name)
    {
        for (auto& tool : tools)
            if (tool->name() == name) return *tool;
        // Throwing makes a misspelt tool name in a test table stop the test, since a reference has
        // no empty value to return.
        throw std::logic_error("no such tool");
    }
};

TEST(DiscoveryTools, NamesDescriptionsAndSchemasAreExact)
{
    Tools t;
    // The schemas are compared as compact text, so the order of their keys counts, and so does the
    // order of the tools.
    const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
        {"create_scenes",
            "Choose Kestrovan's existing creative-director pipeline for a request to add new scenes.",
            R"({"type":"object","properties":{"reason":{"type":"string","maxLength":240}},"additionalProperties":false})"},
        {"begin_edit_scene",
            "Lock one or more existing scenes as the edit target using their opaque S-numbers.",
            R"({"type":"object","properties":{"sceneRef":{"type":"string","pattern":"^S[1-9][0-9]*$"},"sceneRefs":{"type":"array","items":{"type":"string","pattern":"^S[1-9][0-9]*$"},"minItems":1,"maxItems":12},"strategy":{"type":"string","enum":["focusedPatch","rebuildTarget"]}},"additionalProperties":false})"},
        {"find_scenes", "Search bounded scene names and briefs when the target is unclear.",
            R"({"type":"object","properties":{"query":{"type":"string","minLength":1,"maxLength":120}},"required":["query"],"additionalProperties":false})"},
        {"get_scene_context", "Read bounded metadata for one scene ref without exposing source code.",
            R"({"type":"object","properties":{"sceneRef":{"type":"string","pattern":"^S[1-9][0-9]*$"}},"required":["sceneRef"],"additionalProperties":false})"},
        {"clarify_request", "Ask one concise question when safe execution needs missing information.",
            R"({"type":"object","properties":{"question":{"type":"string","minLength":1,"maxLength":300},"candidateSceneRefs":{"type":"array","maxItems":8,"items":{"type":"string","pattern":"^S[1-9][0-9]*$"}}},"required":["question"],"additionalProperties":false})"},
    };
    // The sizes must agree before the loop, which uses the length of one list to index the other.
    ASSERT_EQ(t.tools.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(t.tools[i]->name(), std::get<0>(expected[i]));
        EXPECT_EQ(t.tools[i]->description(), std::get<1>(expected[i]));
        EXPECT_EQ(json::to_compact(t.tools[i]->parameters()), std::get<2>(expected[i]));
    }
}

// Each row: tool, argument text, what the model gets back.
TEST(DiscoveryTools, ArgumentTextsAreReadByShapeOnly)
{
    struct Case {
        std::string tool;
        std::string arguments;
        std::string expected;
    };
    // The "!" comes from the call helper; the rest is the tool's own prefix for argument text it
    // could not read.
    const std::string p = "!failed to parse tool arguments: ";
    // Schema limits are not enforced: a reason of 1000 characters passes a maxLength of 240.
    // Arrays are read by position, so ["S2"] fills sceneRef, yet [] is an error. A null sceneRef
    // counts as absent while a null sceneRefs does not. Columns count from 1 and point at where
    // reading stopped: with sceneRef given twice, the second key fills columns 18 to 27, and 27 is
    // reported.
    const std::vector<Case> cases = {
        {"create_scenes", "{}", R"({"accepted":true})"},
        {"create_scenes", "null", R"({"accepted":true})"},
        {"create_scenes", R"({"reason":")" + std::string(1000, 'r') + R"("})", R"({"accepted":true})"},
        {"create_scenes", "[]",
            p + "invalid length 0, expected struct CreateScenesArgs with 1 element at line 1 column 2"},
        {"create_scenes", R"(["why", 2])", p + "trailing characters at line 1 column 9"},
        {"create_scenes", "7",
            p + "invalid type: integer `7`, expected struct CreateScenesArgs at line 1 column 1"},
        {"begin_edit_scene", "{}", R"({"accepted":false,"reason":"unknown_scene_ref"})"},
        {"begin_edit_scene", R"({"sceneRef":null,"sceneRefs":["S1"]})",
            R"({"accepted":true,"sceneIds":["intro"],"strategy":"focusedPatch"})"},
        {"begin_edit_scene", R"({"sceneRefs":null})",
            p + "invalid type: null, expected a sequence at line 1 column 17"},
        {"begin_edit_scene", R"({"sceneRef":"S1","strategy":"wholeThing"})",
            R"({"accepted":false,"reason":"invalid_strategy"})"},
        {"begin_edit_scene", R"([null, ["S3"], "rebuildTarget"])",
            R"({"accepted":true,"sceneIds":["outro"],"strategy":"rebuildTarget"})"},
        {"begin_edit_scene", R"(["S2"])",
            R"({"accepted":true,"sceneIds":["chart"],"strategy":"focusedPatch"})"},
        {"begin_edit_scene", "[]",
            p + "invalid length 0, expected struct BeginEditSceneArgs with 3 elements at line 1 column 2"},
        {"begin_edit_scene", R"({"sceneRef":"S1","sceneRef":"S2"})",
            p + "duplicate field `sceneRef` at line 1 column 27"},
        {"find_scenes", "{}", p + "missing field `query` at line 1 column 2"},
        {"find_scenes", "null", p + "invalid type: null, expected struct FindScenesArgs at line 1 column 4"},
        {"find_scenes", R"({"query":"a","query":"b"})", p + "duplicate field `query` at line 1 column 20"},
        {"find_scenes", R"({"query":"chart","limit":1})",
            R"([{"sceneRef":"S2","name":"Chart","summary":"Bar chart grows","engine":"canvas2d"}])"},
        {"find_scenes", R"({"query":""})",
            R"([{"sceneRef":"S1","name":"Logo intro reveal","summary":"Logo pops in","engine":"pixi"},{"sceneRef":"S2","name":"Chart","summary":"Bar chart grows","engine":"canvas2d"},{"sceneRef":"S3","name":"Outro","summary":"Thanks","engine":"threejs"}])"},
        {"find_scenes", R"({"query":")" + std::string(500, 'q') + R"("})", "[]"},
        {"find_scenes", R"({"query":5})",
            p + "invalid type: integer `5`, expected a string at line 1 column 10"},
        {"find_scenes", R"({"query":"x"} x)", p + "trailing characters at line 1 column 15"},
        {"find_scenes", "{\"query\":\"x\"} \n\t", "[]"},
        {"find_scenes", "\"chart\"",
            p + "invalid type: string \"chart\", expected struct FindScenesArgs at line 1 column 7"},
        {"get_scene_context", R"(["S3"])",
            R"({"sceneRef":"S3","name":"Outro","summary":"Thanks","engine":"threejs"})"},
        {"get_scene_context", R"({"sceneRef":"s1"})", R"({"error":"unknown_scene_ref"})"},
        {"get_scene_context", "{}", p + "missing field `sceneRef` at line 1 column 2"},
        {"clarify_request", R"({"question":null})",
            p + "invalid type: null, expected a string at line 1 column 16"},
        {"clarify_request", R"({"question":""})", R"({"accepted":true})"},
        {"clarify_request", "{}", p + "missing field `question` at line 1 column 2"},
        {"clarify_request", "true",
            p + "invalid type: boolean `true`, expected struct ClarifyRequestArgs at line 1 column 4"},
    };
    for (const auto& c : cases) {
        // New tools per row, so a decision recorded by an earlier row cannot affect a later one.
        Tools t;
        EXPECT_EQ(call(t.named(c.tool), c.arguments), c.expected) << c.tool << " " << c.arguments;
    }
}

TEST(DiscoveryTools, TheRecordingToolsStoreTheirDecisions)
{
    struct Case {
        std::string tool;
        std::string arguments;
        std::optional<ai::DesktopDiscoveryDecision> expected;
    };
    using ai::DesktopDiscoveryDecision;
    // An edit takes sceneRef first, then sceneRefs, dropping repeats and unknown refs: S2 with S1,
    // S2, S9 gives chart, intro. It is refused when no ref resolves or the strategy is not spelled
    // exactly. A clarification drops unknown refs but keeps repeats, so S1, S1, S7 gives intro
    // twice. Its question is stored untrimmed.
    const std::vector<Case> cases = {
        {"create_scenes", R"({"reason":"new scenes"})", DesktopDiscoveryDecision {ai::DiscoveryCreate {}}},
        {"begin_edit_scene", R"({"sceneRef":"S2","sceneRefs":["S1","S2","S9"]})",
            DesktopDiscoveryDecision {ai::DiscoveryEdit {{"chart", "intro"}, "focusedPatch"}}},
        {"begin_edit_scene", R"({"sceneRef":"S1","strategy":"FocusedPatch"})", std::nullopt},
        {"begin_edit_scene", R"({"sceneRef":"S9","strategy":"nonsense"})", std::nullopt},
        {"begin_edit_scene", R"({"sceneRefs":["S7","S8"]})", std::nullopt},
        {"clarify_request", R"({"question":"Which one?","candidateSceneRefs":["S1","S1","S7"]})",
            DesktopDiscoveryDecision {ai::DiscoveryClarify {"Which one?", {"intro", "intro"}}}},
        {"clarify_request", R"({"question":"  untrimmed  "})",
            DesktopDiscoveryDecision {ai::DiscoveryClarify {"  untrimmed  ", {}}}},
        {"find_scenes", R"({"query":"intro"})", std::nullopt},
        {"get_scene_context", R"({"sceneRef":"S1"})", std::nullopt},
    };
    for (const auto& c : cases) {
        Tools t;
        // The reply is ignored here; what counts is the state left behind. An empty optional means
        // the call was refused or was a plain lookup.
        call(t.named(c.tool), c.arguments);
        EXPECT_EQ(recorded(t.state), c.expected) << c.tool << " " << c.arguments;
    }
}

TEST(DiscoveryTools, EditResolvesTwentyRefsBeyondTheSchemaLimit)
{
    // Three named scenes and 17 extras make S1 to S20 resolvable, while the schema announces at
    // most 12 refs.
    Tools t(17);
    std::string refs;
    for (int i = 1; i <= 20; ++i)
        refs += fmt::format("{}\"S{}\"", i == 1 ? "" : ",", i);
    call(t.named("begin_edit_scene"), R"({"sceneRefs":[)" + refs + "]}");
    const auto decision = recorded(t.state);
    // Stops here if nothing was recorded, since the next line looks inside the optional.
    ASSERT_TRUE(decision);
    EXPECT_EQ(std::get<ai::DiscoveryEdit>(decision->body).scene_ids.size(), 20u);
}

TEST(DiscoveryTools, TheFirstDecisionStandsWhileLaterCallsStillReplyAccepted)
{
    Tools t;
    EXPECT_EQ(call(t.named("create_scenes"), "{}"), R"({"accepted":true})");
    EXPECT_EQ(call(t.named("begin_edit_scene"), R"({"sceneRef":"S3","strategy":"rebuildTarget"})"),
        R"({"accepted":true,"sceneIds":["outro"],"strategy":"rebuildTarget"})");
    // The reply does not tell the model that an earlier decision stands; the unchanged state below
    // is the only sign of it.
    EXPECT_EQ(call(t.named("clarify_request"), R"({"question":"?"})"), R"({"accepted":true})");
    EXPECT_EQ(recorded(t.state), (ai::DesktopDiscoveryDecision {ai::DiscoveryCreate {}}));

    // The same with an edit first, which shows that being first decides and not the kind of
    // decision.
    Tools edit_first;
    call(edit_first.named("begin_edit_scene"), R"({"sceneRef":"S2"})");
    call(edit_first.named("clarify_request"), R"({"question":"?"})");
    EXPECT_EQ(recorded(edit_first.state),
        (ai::DesktopDiscoveryDecision {ai::DiscoveryEdit {{"chart"}, "focusedPatch"}}));
}

TEST(DiscoveryTools, FindScenesMatchesEveryLowerCasedWordInsideNamesAndSummaries)
{
    struct Case {
        size_t extra;
        std::string query;
        std::vector<std::string> refs;
    };
    // Words match as parts of words and in any order, so "log" finds "Logo". A query of blanks has
    // no words and matches everything. Results stop at eight, in index order: with 17 extras
    // "extra" fits S4 to S20 but returns S4 to S11, and S10 comes after S9 because position
    // decides, not the text of the ref.
    const std::vector<Case> cases = {
        {0, "Intro LOGO", {"S1"}},
        {0, "log", {"S1"}},
        {0, "   ", {"S1", "S2", "S3"}},
        {0, "canvas2d", {}}, // engines take no part
        {0, "S2", {}}, // nor do refs
        {0, "CHART grows", {"S2"}},
        {17, "  ", {"S1", "S2", "S3", "S4", "S5", "S6", "S7", "S8"}},
        {17, "extra", {"S4", "S5", "S6", "S7", "S8", "S9", "S10", "S11"}},
        {0, "\u00c9CLAIR", {}},
    };
    for (const auto& c : cases) {
        Tools t(c.extra);
        // structured_call takes the same argument text but gives the reply as a JSON value, so the
        // rows can be walked without parsing.
        auto reply
            = t.named("find_scenes").structured_call(json::to_compact(json::Object {{"query", c.query}}));
        ASSERT_TRUE(reply) << reply.error();
        std::vector<std::string> refs;
        for (const auto& row : reply->as_array())
            refs.push_back(row.find("sceneRef")->as_string());
        EXPECT_EQ(refs, c.refs) << c.query;
    }
}

TEST(DiscoveryTools, APoisonedDecisionLockFailsOnlyTheRecordingTools)
{
    Tools t;
    // Throwing while the guard is held poisons the lock as the guard is destroyed on the way to
    // the handler.
    try {
        auto held = t.state.decision->lock();
        throw std::runtime_error("a recording call failed half-way");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(t.state.decision->is_poisoned());
    // The arguments are fine, so the message comes without the parsing prefix. It is a failure of
    // the call and not a reply with accepted set to false.
    EXPECT_EQ(call(t.named("create_scenes"), "{}"), "!Discovery state lock was poisoned.");
    EXPECT_EQ(
        call(t.named("begin_edit_scene"), R"({"sceneRef":"S1"})"), "!Discovery state lock was poisoned.");
    EXPECT_EQ(call(t.named("clarify_request"), R"({"question":"?"})"), "!Discovery state lock was poisoned.");
    // A refusal never reaches the lock.
    EXPECT_EQ(call(t.named("begin_edit_scene"), R"({"sceneRef":"S9"})"),
        R"({"accepted":false,"reason":"unknown_scene_ref"})");
    // A lookup needs just the index, so it goes on working after the lock is poisoned.
    EXPECT_EQ(call(t.named("get_scene_context"), R"({"sceneRef":"S2"})"),
        R"({"sceneRef":"S2","name":"Chart","summary":"Bar chart grows","engine":"canvas2d"})");
}

TEST(DiscoveryTools, AnEmptyIndexResolvesNoRef)
{
    // S1 is a well-formed ref, but without scenes there is nothing for it to name. The edit is
    // refused in the usual reply and does not fail.
    const auto state = ai::desktop_scene_index(demo_project({}), chat_request()).state;
    ai::BeginEditSceneTool tool(state);
    EXPECT_EQ(call(tool, R"({"sceneRef":"S1"})"), R"({"accepted":false,"reason":"unknown_scene_ref"})");
}

} // namespace
