// The run activity labels and the stream failure text on their edge cases.

#include "ai/operation_driver/agent_activity_labels.h"
#include "platform/json/reader.h"

#include <gtest/gtest.h>

namespace {

// Tables of inputs and expected texts pin down how tool arguments, repair prompts and stream
// errors become text for the user. Complete arguments are parsed into JSON before they are
// labeled, while partial arguments are passed as raw text because they may stop in the middle of a
// word. The incremental scanner is checked against the function that reads a whole partial text,
// so a change to the rules of one must be made in the other too.
json::Value parsed(std::string_view text)
{
    auto value = json::parse(text);
    // The throw makes a malformed table row fail the running test with the parser's own text,
    // before the missing value could be dereferenced.
    if (!value) throw std::runtime_error(value.error());
    return std::move(*value);
}

TEST(ToolActivityLabel, NamesTheActionAndItsTargetForEachCase)
{
    // A string path is named first and destination stands in when path is missing or not a string,
    // so path 7 with destination code/b.js shows code/b.js. Scene counts need an array: an empty
    // one gives 0, while a string or a missing key drops the number. Names match by exact case, so
    // Read is echoed without its target, and an unknown name is shown with spaces for underscores.
    // A missing or non-string action gives the word action, but an empty string stays empty.
    const std::vector<std::pair<std::string_view, std::string>> cases {
        {R"({"action":"read","path":"code/intro.js"})", "Inspecting scene \u00b7 code/intro.js"},
        {R"({"action":"read"})", "Inspecting scene"},
        {R"({"action":"read","destination":"code/b.js"})", "Inspecting scene \u00b7 code/b.js"},
        {R"({"action":"read","path":7,"destination":"code/b.js"})", "Inspecting scene \u00b7 code/b.js"},
        {R"({"action":"write","path":"code/a.js"})", "Updating scene \u00b7 code/a.js"},
        {R"({"action":"replace"})", "Updating scene"},
        {R"({"action":"readScenes","paths":["a","b","c"]})", "Inspecting 3 scenes"},
        {R"({"action":"readScenes","paths":"a"})", "Inspecting scenes"},
        {R"({"action":"readScenes"})", "Inspecting scenes"},
        {R"({"action":"readScenes","paths":[]})", "Inspecting 0 scenes"},
        {R"({"action":"writeScenes","writes":[{},{}]})", "Updating 2 scenes"},
        {R"({"action":"writeScenes"})", "Updating scenes"},
        {R"({"action":"diagnostics","path":"code/a.js"})", "Checking scene runtime"},
        {R"({"path":"code/a.js"})", "action"},
        {R"({"action":5})", "action"},
        {R"([1,2])", "action"},
        {R"({"action":"list_all_files"})", "list all files"},
        {R"({"action":"Read","path":"x"})", "Read"},
        {R"({"action":""})", ""},
    };
    for (const auto& [arguments, expected] : cases)
        EXPECT_EQ(ai::tool_activity_label(parsed(arguments)), expected) << arguments;
}

TEST(PartialToolActivityLabel, ReadsOnlyWholeQuotedActionsInOrder)
{
    // The order of the checks matters: a quoted write in the content wins over the read action
    // that comes before it. The writeScenes, readScenes and diagnostics rows lack their closing
    // quote and are recognized all the same, while writ is still too short to tell.
    const std::vector<std::pair<std::string_view, std::string>> cases {
        {R"({"action":"writ)", "Preparing editor action\u2026"},
        {R"({"action":"write")", "Writing scene update\u2026"},
        {R"({"action":"replace","path":"a")", "Writing scene update\u2026"},
        {R"({"action":"writeScenes)", "Writing scene update\u2026"},
        {R"({"action":"readScenes)", "Preparing scene inspection\u2026"},
        {R"({"action":"read",)", "Preparing scene inspection\u2026"},
        {R"({"action":"read","content":"write")", "Writing scene update\u2026"},
        {R"({"action":"diagnostics)", "Preparing runtime check\u2026"},
        {"", "Preparing editor action\u2026"},
    };
    for (const auto& [partial, expected] : cases)
        EXPECT_EQ(ai::partial_tool_activity_label(partial), expected) << partial;
}

TEST(PartialToolActivity, PiecesGiveTheLabelOfTheirWholeTextWhereverTheyAreCut)
{
    // Words cut between pieces, one split over many pieces, and words of every kind after another.
    const std::vector<std::string> texts {
        R"({"action":"writeScenes","writes":[{"path":"a.js"}]})",
        R"({"action":"read","path":"code/intro.js"})",
        R"({"action":"readScenes","paths":["a","b"],"note":"then diagnostics"})",
        R"({"action":"read","content":"x = \"write\"; y = \"replace\""})",
        R"({"action":"diagnostics","path":"a.js","content":"readScenes writ"})",
        R"({"action":"replace","old":"a","new":"b"})",
        R"({"action":"list_all_files","x":"writeScene","y":"\"rea\"d"})",
    };
    for (const auto& text : texts) {
        // Cut in two at every byte, then in pieces of one to four bytes.
        std::vector<std::vector<std::string_view>> cuts;
        // The bound includes text.size(), so the first cut has an empty first piece and the last
        // cut an empty second one; adding nothing must leave the label right as well.
        for (size_t at = 0; at <= text.size(); ++at)
            cuts.push_back({std::string_view(text).substr(0, at), std::string_view(text).substr(at)});
        for (size_t size = 1; size <= 4; ++size) {
            std::vector<std::string_view> pieces;
            // substr shortens the last piece when the length is no multiple of size.
            for (size_t at = 0; at < text.size(); at += size)
                pieces.push_back(std::string_view(text).substr(at, size));
            cuts.push_back(pieces);
        }
        for (const auto& pieces : cuts) {
            // The scanner carries state from one piece to the next, so each way of cutting starts
            // with a new one.
            ai::PartialToolActivity activity;
            size_t so_far = 0;
            for (const auto piece : pieces) {
                activity.add(piece);
                so_far += piece.size();
                // The label is compared after each piece and not just at the end, because it is
                // meant to be right while arguments are still arriving.
                ASSERT_EQ(activity.label(), ai::partial_tool_activity_label(text.substr(0, so_far)))
                    << text << " after " << so_far << " bytes in pieces of " << pieces.front().size();
            }
        }
    }
}

TEST(ProactivePassActivityLabel, NamesTheScenesOfARepairPassOnly)
{
    struct Case {
        uint8_t phase;
        std::string_view prompt;
        std::optional<std::string> expected;
    };
    // Phase 2 is the one phase here that gives a label: the same two-scene prompt yields nothing
    // under 0 and 1. One named scene is shown by name and two by their count. An empty list, a
    // name that is no string or a prompt that is no JSON gives nullopt, not an error or an empty
    // label.
    const std::vector<Case> cases {
        {2, R"({"repairScenes":[{"name":"Intro"}]})", "Repairing scene code \u00b7 Intro"},
        {2, R"({"repairScenes":[{"name":"A"},{"name":"B"}]})", "Repairing 2 scene files"},
        {0, R"({"repairScenes":[{"name":"A"},{"name":"B"}]})", std::nullopt},
        {1, R"({"repairScenes":[{"name":"A"},{"name":"B"}]})", std::nullopt},
        {2, R"({"repairScenes":[]})", std::nullopt},
        {2, R"({"repairScenes":[{"name":3}]})", std::nullopt},
        {2, R"({"repairScenes":{"name":"A"}})", std::nullopt},
        {2, R"({"other":1})", std::nullopt},
        {2, "not json", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ai::proactive_pass_activity_label(c.phase, c.prompt), c.expected) << c.prompt;
}

TEST(AgentStreamErrorMessage, GivesTheTurnLimitTextOnlyForTheTurnLimitError)
{
    const std::string limit8
        = "The agent stopped after the 8-turn limit for this phase to prevent runaway token "
          "usage. Any accepted scene changes were kept. Review the timeline, then continue "
          "with a focused request.";
    // This error text holds no number, so the 8 in the expected message must come from the second
    // argument.
    EXPECT_EQ(ai::agent_stream_error_message("MaxTurnError: MAX_TURNS reached", 8), limit8);
    EXPECT_EQ(ai::agent_stream_error_message("reached max turns (8)", 8), limit8);
    // The hyphenated spelling does not count as the turn limit and falls through to the general
    // text, which keeps the error as it came.
    EXPECT_EQ(ai::agent_stream_error_message("hit max-turns", 8), "The agent stream failed: hit max-turns");
    EXPECT_EQ(ai::agent_stream_error_message("HTTP 500: upstream", 2),
        "The agent stream failed: HTTP 500: upstream");
}

} // namespace
