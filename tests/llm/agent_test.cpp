// The multi-turn loop and the tool interface, driven by the scripted model.

#include "echo_tool.h"
#include "item_text.h"
#include "llm/agent.h"
#include "support/scripted_model.h"

#include <gtest/gtest.h>
#include <limits>

namespace {

using llm::ScriptedTurn;

// Shared, so that the test keeps its own handle to the model the agent uses and can read the
// recorded requests after the run.
std::shared_ptr<llm::ScriptedModel> scripted(std::vector<ScriptedTurn> turns)
{
    return std::make_shared<llm::ScriptedModel>(std::move(turns));
}

json::Value q(std::string text)
{
    return json::Object {{"q", std::move(text)}};
}

TEST(TurnLimit, TheLastAllowedTurnsCallsRunAndOneMoreRequestFailsWithMaxTurns)
{
    // Turns 1 and 2 each ask for a tool, and a third request would be needed to play the reply.
    // The limit of 2 stops before it, so the text "never" must not appear.
    auto model = scripted({ScriptedTurn::call("c1", "echo", q("a")), ScriptedTurn::call("c2", "echo", q("b")),
        ScriptedTurn::reply("never")});
    auto tool = std::make_shared<EchoTool>();
    auto agent = llm::AgentBuilder(model, "m").default_max_turns(8).tool(tool).build();
    // The limit given for this one stream wins over the builder's default of 8; with 8 the script
    // would run to its end.
    auto stream = agent.stream("go", {}, 2);
    const auto items = drain(stream);
    EXPECT_EQ(tool->calls, 2);
    EXPECT_EQ(model->requests().size(), 2u);
    ASSERT_FALSE(items.empty());
    // The error comes last, so the item before it is the result of c2. This proves that the calls
    // of the last allowed turn still run.
    EXPECT_EQ(items[items.size() - 2], R"(result:c2:echo:{"q":"b"})");
    EXPECT_TRUE(items.back().starts_with("error:")) << items.back();
    EXPECT_NE(items.back().find("max turns"), std::string::npos);
}

TEST(TurnLimit, TheAgentsDefaultAppliesToTheNonStreamedPrompt)
{
    auto model = scripted({ScriptedTurn::call("c1", "echo", q("a")), ScriptedTurn::reply("done")});
    auto agent
        = llm::AgentBuilder(model, "m").default_max_turns(1).tool(std::make_shared<EchoTool>()).build();
    // With a limit of 1 the single request is spent on the tool call, and the request that would
    // carry its result back is refused. The roomy agent below has the one extra turn that this
    // exchange needs.
    auto result = agent.prompt("go");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("max turns"), std::string::npos);

    auto enough = scripted({ScriptedTurn::call("c1", "echo", q("a")), ScriptedTurn::reply("done")});
    auto roomy
        = llm::AgentBuilder(enough, "m").default_max_turns(2).tool(std::make_shared<EchoTool>()).build();
    EXPECT_EQ(roomy.prompt("go"), "done");
}

TEST(Loop, UsageIsReportedPerTurnAndSummedWithoutWrapping)
{
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    // The first and third counters are chosen to overflow: max - 1 plus 5 and max plus 8 must both
    // stop at max, while the middle one adds up normally, 2 + 3 = 5.
    auto model = scripted(
        {ScriptedTurn::call("c1", "echo", q("a"), {max - 1, 2, max}), ScriptedTurn::reply("ok", {5, 3, 8})});
    auto agent
        = llm::AgentBuilder(model, "m").default_max_turns(2).tool(std::make_shared<EchoTool>()).build();
    auto stream = agent.stream("go");
    const auto items = drain(stream);
    EXPECT_EQ(items.back(), fmt::format("final:ok:{}/5/{}", max, max));
    // The per-turn item holds the second turn's own numbers, untouched by the capped total.
    EXPECT_NE(std::find(items.begin(), items.end(), "usage:5/3/8"), items.end());
}

TEST(Loop, AToolRunsAfterItsCallIsHandedOutAndBeforeItsResult)
{
    auto model = scripted({ScriptedTurn::call("c1", "echo", q("a")), ScriptedTurn::reply("ok")});
    auto tool = std::make_shared<EchoTool>();
    auto agent = llm::AgentBuilder(model, "m").default_max_turns(2).tool(tool).build();
    auto stream = agent.stream("go");
    std::vector<std::string> seen;
    bool call_seen_when_run = false;
    // Runs inside the tool and looks at what the reader holds at that moment. The flag becomes
    // true only if the latest item was the call itself, so the tool cannot have started before its
    // call was handed out.
    tool->before_call = [&] { call_seen_when_run = !seen.empty() && seen.back().starts_with("call:c1"); };
    // Items are pulled one at a time instead of through drain, because seen has to grow between
    // the steps of the loop for the hook to have something to look at.
    while (auto item = stream.next()) {
        if (item_text(*item).starts_with("result:")) {
            EXPECT_EQ(tool->calls, 1);
        }
        seen.push_back(item_text(*item));
    }
    EXPECT_TRUE(call_seen_when_run);
}

TEST(Loop, AReaderThatStopsAfterAResultNeverLetsALaterCallRun)
{
    ScriptedTurn two_calls;
    // Both calls belong to one turn, so the second is already known to the loop when the reader
    // stops after the first result.
    two_calls.calls = {{"c1", "first", q("a")}, {"c2", "second", q("b")}};
    auto model = scripted({two_calls, ScriptedTurn::reply("ok")});
    auto first = std::make_shared<EchoTool>("first");
    auto second = std::make_shared<EchoTool>("second");
    auto agent = llm::AgentBuilder(model, "m").default_max_turns(2).tool(first).tool(second).build();
    {
        // The stream lives in its own block, so it is destroyed before the counters are read.
        // Neither leaving early nor the destruction may start the second tool.
        auto stream = agent.stream("go");
        while (auto item = stream.next())
            if (std::holds_alternative<llm::ToolResultItem>(*item)) break;
    }
    EXPECT_EQ(first->calls, 1);
    EXPECT_EQ(second->calls, 0);
    EXPECT_EQ(model->requests().size(), 1u);
}

TEST(Loop, ToolFailuresAndUnknownToolsGoBackToTheModelAsTheirText)
{
    ScriptedTurn calls;
    // One call passes a bare string instead of an object, the other names a tool that was not
    // registered. Neither may end the stream; both answers must reach the model in the next
    // request.
    calls.calls = {{"c1", "echo", json::Value("not an object")}, {"c2", "missing", q("x")}};
    auto model = scripted({calls, ScriptedTurn::reply("ok")});
    auto agent
        = llm::AgentBuilder(model, "m").default_max_turns(2).tool(std::make_shared<EchoTool>()).build();
    auto stream = agent.stream("go");
    const auto items = drain(stream);
    EXPECT_EQ(items.back(), "final:ok:0/0/0");
    const auto requests = model->requests();
    ASSERT_EQ(requests.size(), 2u);
    // The results of a turn travel together as the last message of the following request, in the
    // order of the calls.
    const auto& results = requests[1].messages.back().results;
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].output, R"("not an object")"); // the echo tool answers any JSON
    EXPECT_FALSE(results[0].is_error);
    EXPECT_TRUE(results[1].is_error);
    EXPECT_EQ(results[1].output, "tool \"missing\" is not available");
}

TEST(Loop, HistoryGoesBeforeThePromptAndTheAssistantTurnIsKeptForTheNextRequest)
{
    auto model = scripted({ScriptedTurn::call("c1", "echo", q("a")), ScriptedTurn::reply("ok")});
    auto agent = llm::AgentBuilder(model, "m")
                     .preamble("P")
                     .default_max_turns(2)
                     .tool(std::make_shared<EchoTool>())
                     .build();
    std::vector<llm::Message> history
        = {llm::Message::user("earlier"), llm::Message::assistant({llm::Text {"reply"}})};
    EXPECT_EQ(agent.prompt("now", history), "ok");
    const auto requests = model->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].preamble, "P");
    // Two messages of history plus the prompt. The second request has five, because the
    // assistant's turn with the call and the message with its result are added behind them.
    ASSERT_EQ(requests[0].messages.size(), 3u);
    EXPECT_EQ(requests[0].messages[2].text, "now");
    ASSERT_EQ(requests[1].messages.size(), 5u);
    EXPECT_EQ(requests[1].messages[3].role, llm::Message::Role::Assistant);
    // The result carries the id of the call it answers, which lets the model match the two.
    EXPECT_EQ(requests[1].messages[4].results.at(0).call_id, "c1");
}

// A model whose one turn ends with the given parts and no calls.
class PartsModel : public llm::CompletionModel {
public:
    explicit PartsModel(std::vector<llm::AssistantPart> parts)
        : m_parts(std::move(parts))
    {
    }
    // Each turn gets its own copy of the parts, since the reader gives them away when it is read.
    Result<std::unique_ptr<llm::TurnReader>> start_turn(const llm::TurnRequest&, std::stop_token) override
    {
        return std::unique_ptr<llm::TurnReader>(std::make_unique<Reader>(m_parts));
    }

private:
    struct Reader : llm::TurnReader {
        explicit Reader(std::vector<llm::AssistantPart> parts)
            : parts(std::move(parts))
        {
        }
        // Finishes on the first read and puts nothing in the queue, so the text under test can
        // only come from the parts of the outcome. They are moved out, which makes a reader good
        // for one read.
        Result<std::optional<llm::TurnOutcome>> read(llm::ItemQueue&) override
        {
            return std::optional<llm::TurnOutcome>(
                llm::TurnOutcome {.parts = std::move(parts), .usage = {1, 2, 3}});
        }
        std::vector<llm::AssistantPart> parts;
    };
    std::vector<llm::AssistantPart> m_parts;
};

// The final response's text is every text part of the last turn joined in order, with reasoning
// and empty or signed parts among them.
TEST(Loop, TheFinalResponseJoinsTheTextPartsOfTheLastTurn)
{
    using llm::Reasoning, llm::Text;
    struct Case {
        std::vector<llm::AssistantPart> parts;
        std::string text;
    };
    // In the second row the reasoning "r" and the signatures are left out, and a, b and c are
    // joined without separators. A turn without text parts gives an empty text, not an error.
    const std::vector<Case> cases = {
        {{Text {"one"}}, "one"},
        {{Text {"a", "sig-1"}, Reasoning {.text = "r"}, Text {"b"}, Text {"c", "sig-2"}}, "abc"},
        {{Text {"", "sig-1"}, Text {"b"}, Text {""}, Text {"c"}}, "bc"},
        {{Reasoning {.text = "only thinking"}}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        auto agent = llm::AgentBuilder(std::make_shared<PartsModel>(c.parts), "m").build();
        auto stream = agent.stream("go");
        const auto items = drain(stream);
        ASSERT_FALSE(items.empty());
        // With a single turn, the total equals the usage 1/2/3 that the reader reports.
        EXPECT_EQ(items.back(), "final:" + c.text + ":1/2/3") << c.text;
    }
}

TEST(Agent, ARoleCopyWithItsOwnEmptyToolSetOffersNoToolsWhileTheOriginalStillDoes)
{
    // Both agents play from this one script, so the turns go out in the order of the prompts: the
    // role first, then the writer.
    auto model = scripted({ScriptedTurn::reply("role"), ScriptedTurn::reply("writer")});
    auto writer
        = llm::AgentBuilder(model, "m")
              .preamble("writer")
              .additional_params(json::Object {{"provider", json::Object {{"require_parameters", true}}}})
              .default_max_turns(8)
              .tool(std::make_shared<EchoTool>())
              .build();
    writer.settings().tool_choice = llm::ToolChoice {llm::ToolChoiceMode::Required};
    writer.settings().output_schema = json::Object {{"type", "object"}};
    // The settings are copied by value: the changes to role below must not show in writer, which
    // the checks at the end confirm.
    llm::Agent role = writer;
    role.settings().preamble = "director";
    role.settings().max_tokens = 4000;
    // The role gets a new, empty set. Copies share their tool set, so emptying the one it already
    // has would take the echo tool from the writer too.
    role.set_tools(std::make_shared<llm::ToolSet>());
    role.settings().tool_choice.reset();
    role.settings().default_turn_limit = 1;
    role.settings().output_schema.reset();

    EXPECT_EQ(role.prompt("plan"), "role");
    EXPECT_EQ(writer.prompt("write"), "writer");
    const auto requests = model->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].tools.empty());
    EXPECT_EQ(requests[0].preamble, "director");
    EXPECT_EQ(requests[0].max_tokens, 4000u);
    EXPECT_FALSE(requests[0].tool_choice);
    // What the role does not override comes along with the copy, here the additional parameters.
    EXPECT_EQ(requests[0].extra, writer.settings().extra);
    ASSERT_EQ(requests[1].tools.size(), 1u);
    EXPECT_EQ(requests[1].tools[0].name, "echo");
    EXPECT_EQ(requests[1].preamble, "writer");
    EXPECT_EQ(writer.settings().output_schema, json::Value(json::Object {{"type", "object"}}));
}

TEST(Agent, CopiesShareTheirToolSetUntilOneIsGivenItsOwn)
{
    auto model = scripted({});
    auto agent = llm::AgentBuilder(model, "m").build();
    llm::Agent copy = agent;
    // Added through the copy, yet the count is read through the original: both still refer to the
    // same set, because set_tools was not called on either.
    copy.tools().add(std::make_shared<EchoTool>());
    EXPECT_EQ(agent.tools().tools().size(), 1u);
    EXPECT_EQ(agent.model(), copy.model());
}

TEST(ScriptedModel, AFailingTurnEndsTheStreamWithItsTextAfterItsPieces)
{
    ScriptedTurn failing = ScriptedTurn::failure("provider went away");
    // The failing turn also has text. Its pieces must be handed out first, so that a reader keeps
    // what arrived before the failure.
    failing.text = {"par", "tial"};
    auto model = scripted({failing});
    auto agent = llm::AgentBuilder(model, "m").build();
    auto stream = agent.stream("go");
    EXPECT_EQ(
        drain(stream), (std::vector<std::string> {"text:par", "text:tial", "error:provider went away"}));
    // A failed turn counts as played and is not kept for another attempt.
    EXPECT_EQ(model->remaining(), 0u);
}

TEST(ScriptedModel, RunningOutOfTurnsIsAnError)
{
    // An empty script makes the very first request fail. The error reaches the caller through
    // prompt like one from a real model.
    auto agent = llm::AgentBuilder(scripted({}), "m").build();
    auto result = agent.prompt("go");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the scripted model has no turn left to play");
}

// A tool with an argument record that requires a "query" string.
struct QueryArgs {
    std::string query;
};

// The class passes itself to its base as a template argument, so the base can use read_arguments
// and run without virtual calls. The test enters through call, which the base provides: text in,
// compact JSON text out.
class QueryTool : public llm::TypedTool<QueryTool, QueryArgs> {
public:
    std::string name() const override { return "find"; }
    std::string description() const override { return "Finds."; }
    json::Value parameters() const override { return json::Object {{"type", "object"}}; }
    // The checks go from the outside in: valid JSON, an object, the field present, the field a
    // string. The first one that fails decides the message, so run gets only a complete record.
    static Result<QueryArgs> read_arguments(std::string_view text)
    {
        auto value = TRY(json::parse(text));
        if (!value.is_object()) return fail("invalid type: expected struct QueryArgs");
        const auto* query = value.find("query");
        if (!query) return fail("missing field `query`");
        if (!query->is_string()) return fail("invalid type: expected a string");
        return QueryArgs {query->as_string()};
    }
    Result<json::Value> run(QueryArgs args)
    {
        // A failure from the tool's own work, as opposed to bad arguments. The test expects its
        // text without the prefix that argument errors get.
        if (args.query == "poison") return fail("Discovery state lock was poisoned.");
        return json::Object {{"found", args.query}, {"count", 1}};
    }
};

TEST(TypedTool, ReadsArgumentsRepliesCompactJsonAndReportsFailures)
{
    struct Case {
        std::string arguments;
        std::string expected; // reply, or "!" + error
    };
    // The null rows show which error survives. The text null is tried again as an empty object,
    // which fails with the missing field, but the error of the first attempt is the one reported.
    const std::vector<Case> cases = {
        {R"({ "query" : "logo" })", R"({"found":"logo","count":1})"},
        {"null", "!failed to parse tool arguments: invalid type: expected struct QueryArgs"},
        {"  null \n", "!failed to parse tool arguments: invalid type: expected struct QueryArgs"},
        {"{}", "!failed to parse tool arguments: missing field `query`"},
        {R"({"query":"poison"})", "!Discovery state lock was poisoned."},
    };
    QueryTool tool;
    for (const auto& c : cases) {
        auto reply = tool.call(c.arguments);
        // Folds both outcomes into one text, so a reply cannot pass for an error with the same
        // words.
        const std::string got = reply ? *reply : "!" + reply.error();
        EXPECT_EQ(got, c.expected) << c.arguments;
    }
}

TEST(TypedTool, ANullArgumentTextIsReadAgainAsAnEmptyObject)
{
    // Accepts nothing but an empty object, so the answer 7 can only come from the second attempt.
    std::function<Result<int>(std::string_view)> reader = [](std::string_view text) -> Result<int> {
        if (text == "{}") return 7;
        return fail("invalid type: null");
    };
    EXPECT_EQ(llm::read_tool_arguments<int>(" null ", reader), 7);
    // Only null gets the second attempt. An array fails at once, with the reader's own message.
    EXPECT_EQ(llm::read_tool_arguments<int>("[]", reader).error(), "invalid type: null");
    std::function<Result<int>(std::string_view)> strict
        = [](std::string_view text) -> Result<int> { return fail(text == "{}" ? "second" : "first"); };
    // Here both attempts fail, with different texts, and the first one must be kept: the caller
    // sent null and should not read about an object it never wrote.
    EXPECT_EQ(llm::read_tool_arguments<int>("null", strict).error(), "first");
}

} // namespace

namespace {

// A tool whose reply is a JSON text of as many bytes as its argument "n" asks for.
class SizedReplyTool : public llm::Tool {
public:
    std::string name() const override { return "sized"; }
    std::string description() const override { return "Replies with n bytes."; }
    json::Value parameters() const override { return json::Object {{"type", "object"}}; }
    Result<std::string> call(std::string arguments) override
    {
        ++calls;
        const auto value = json::parse(arguments);
        if (!value || !value->find("n")) return fail("n is required");
        // The two quotes count towards the size: for n = 1024 the text holds 1022 letters. The
        // argument must be at least 2, because the subtraction is unsigned.
        return "\"" + std::string(value->find("n")->as_unsigned() - 2, 'x') + "\"";
    }
    // Goes through call, so the counter rises by one whichever entry the agent uses.
    Result<json::Value> structured_call(std::string arguments) override
    {
        return json::parse(TRY(call(std::move(arguments))));
    }

    std::atomic<int> calls = 0;
};

json::Value sized(size_t bytes)
{
    return json::Object {{"n", uint64_t {bytes}}};
}

} // namespace

TEST(TurnResults, AResultThatWouldPassTheBoundIsNotSentAndTheModelIsToldItsSize)
{
    constexpr size_t small = 1024;
    // Over the bound by itself, so no order of calls could make it fit.
    constexpr size_t large = llm::max_turn_result_bytes + 1024;
    struct Case {
        const char* name;
        std::vector<size_t> replies; // one call each, in one turn
        size_t withheld_at; // the call whose result is not sent
    };
    // In the second row the first reply takes half of the bound and the next one half plus 1024,
    // so the sum passes it although neither does alone. The third reply is small, yet it must not
    // run either.
    const Case cases[] = {
        // One result alone past the bound, between two that fit.
        {"alone", {small, large, small}, 1},
        // Each result fits, but not the second beside the first.
        {"together", {llm::max_turn_result_bytes / 2, llm::max_turn_result_bytes / 2 + small, small}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        llm::ScriptedTurn turn;
        for (size_t at = 0; at < c.replies.size(); ++at)
            turn.calls.push_back({"c" + std::to_string(at), "sized", sized(c.replies[at])});
        auto model = scripted({turn, ScriptedTurn::reply("done")});
        auto tool = std::make_shared<SizedReplyTool>();
        auto agent = llm::AgentBuilder(model, "m").default_max_turns(2).tool(tool).build();
        EXPECT_EQ(agent.prompt("go"), "done");

        // What the model received: the results before the one past the bound whole, that one as
        // a short error that names its size, and no call run after it.
        const auto requests = model->requests();
        ASSERT_EQ(requests.size(), 2u);
        const llm::Message& results = requests[1].messages.back();
        // Each call gets an answer, including the one that was not run, so that no call id is left
        // open for the model.
        ASSERT_EQ(results.results.size(), c.replies.size());
        size_t received = 0;
        for (size_t at = 0; at < c.replies.size(); ++at) {
            const llm::ToolResult& result = results.results[at];
            // The error texts count as well, because they are sent to the model too and the total
            // must stay within the bound with them.
            received += result.output.size();
            if (at < c.withheld_at) {
                EXPECT_FALSE(result.is_error);
                EXPECT_EQ(result.output.size(), c.replies[at]);
            } else if (at == c.withheld_at) {
                EXPECT_TRUE(result.is_error);
                // The message names the size the reply would have had, which is known only because
                // the tool did run.
                EXPECT_EQ(result.output, llm::result_past_limit_error("sized", c.replies[at]));
            } else {
                EXPECT_TRUE(result.is_error);
                EXPECT_EQ(result.output, llm::results_limit_error("sized"));
            }
        }
        EXPECT_LE(received, llm::max_turn_result_bytes);
        // One run for each result before the withheld one, plus the withheld one itself: 2 of the
        // 3 calls in both rows.
        EXPECT_EQ(static_cast<size_t>(tool->calls.load()), c.withheld_at + 1);
    }
}
