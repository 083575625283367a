/*
 * Checks how a model's reply becomes the source of a scene and how a source is found inside parsed
 * JSON. A table pairs replies with a frame count and the exact source expected from
 * source_from_model_output; one test compares the results, and another feeds them back in to show
 * that a second conversion only trims. Further tests give scene_source_from_json small values and
 * one deeply nested value, which pins down both the order of its search and its cost. The tests
 * share nothing but constant text, so they can run in any order.
 */
#include "ai/writer/scene_source.h"
#include "platform/json/reader.h"
#include "platform/text/text.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// "frames" overrides the number the reply states: a reply with 10 and frames 90 must give a source
// with 90. "source" is the whole expected text, line feeds included, and "name" labels a failure.
struct ReplyCase {
    const char* name;
    std::string reply;
    uint32_t frames;
    std::string source;
};

// Contains drawPixiFrame, one of the two names that mark a string as a scene source. It ends
// without a line feed, so the fenced rows can show that the one before the closing fence is cut
// off.
const std::string draw = "function drawPixiFrame(app, frame) {\n  return frame;\n}";

// Two tests read this table, so a new row has to hold for both: its exact result, and a second
// conversion unless that result still contains "export" or a code fence.
std::vector<ReplyCase> reply_cases()
{
    // A JSON string is taken only if it holds drawPixiFrame or sceneDurationFrames; "x" under
    // "code" has neither, so that reply stays whole. Rows whose JSON contains a parenthesis
    // followed by a quote need the raw string delimiter j, or the literal would end there. Code
    // and comments before an existing duration line are dropped, so helper() disappears, while a
    // comment after its semicolon stays. A source without the constant gets the line in front,
    // even when it is empty or a refusal.
    return {
        {"fenced file with its language named",
            "```javascript\nconst sceneDurationFrames = 10;\n" + draw + "\n```", 90,
            "const sceneDurationFrames = 90;\n" + draw},
        {"sentence before a fenced file",
            "Here is your scene:\n```js\nconst sceneDurationFrames = 1;\n" + draw + "\n```", 30,
            "const sceneDurationFrames = 30;\n" + draw},
        {"opening fence with no line feed after it", "Sure ```js", 30, "const sceneDurationFrames = 30;\n"},
        {"opening fence with no closing fence", "```js\n" + draw + "\n", 30,
            "const sceneDurationFrames = 30;\n" + draw},
        {"several fenced blocks run from the first to the last fence", "```js\nA\n```\nmiddle\n```js\nB\n```",
            5, "const sceneDurationFrames = 5;\nA\n```\nmiddle\n```js\nB"},
        {"JSON object with the file under code",
            R"({"code": "const sceneDurationFrames = 3;\nfunction drawPixiFrame() {}"})", 60,
            "const sceneDurationFrames = 60;\nfunction drawPixiFrame() {}"},
        {"file under javascript in a nested object is found in the second pass",
            R"({"note": "done", "result": {"meta": 1, "javascript": "function drawPixiFrame() {}"}})", 12,
            "const sceneDurationFrames = 12;\nfunction drawPixiFrame() {}"},
        {"unmarked code member is never chosen",
            R"j({"code": "console.log(1)", "other": "drawPixiFrame();"})j", 7,
            "const sceneDurationFrames = 7;\ndrawPixiFrame();"},
        {"preferred members win over earlier ones",
            R"j({"first": "drawPixiFrame(1)", "text": "drawPixiFrame(2)"})j", 1,
            "const sceneDurationFrames = 1;\ndrawPixiFrame(2)"},
        {"JSON array whose second element holds the file", R"(["hello", "function drawPixiFrame() {}"])", 8,
            "const sceneDurationFrames = 8;\nfunction drawPixiFrame() {}"},
        {"prose around an object carrying the file",
            "Here it is: {\"source\": \"function drawPixiFrame() {}\"} Enjoy.", 4,
            "const sceneDurationFrames = 4;\nfunction drawPixiFrame() {}"},
        {"last closing brace before the first opening one", "} drawPixiFrame {", 2,
            "const sceneDurationFrames = 2;\n} drawPixiFrame {"},
        {"JSON without a marked string stays as it is", R"({"code": "x"})", 2,
            "const sceneDurationFrames = 2;\n{\"code\": \"x\"}"},
        {"JSON string is taken untrimmed", R"({"code": "\n  const sceneDurationFrames = 1; drawPixiFrame"})",
            6, "\n  const sceneDurationFrames = 6; drawPixiFrame"},
        {"export default function becomes a plain declaration",
            "const sceneDurationFrames = 1;\nexport default function drawPixiFrame() {}", 9,
            "const sceneDurationFrames = 9;\nfunction drawPixiFrame() {}"},
        {"export function without default, several blanks and a line feed",
            "const sceneDurationFrames = 1;\nexport   \n function\tdrawPixiFrame() {}", 9,
            "const sceneDurationFrames = 9;\nfunction\tdrawPixiFrame() {}"},
        {"only the first exported draw function is changed",
            "export function drawPixiFrame() {}\nexport function drawPixiFrame() {}", 3,
            "const sceneDurationFrames = 3;\nfunction drawPixiFrame() {}\nexport function drawPixiFrame() "
            "{}"},
        {"export async is left alone", "export async function drawPixiFrame() {}", 3,
            "const sceneDurationFrames = 3;\nexport async function drawPixiFrame() {}"},
        {"a word that merely ends in export is left alone", "reexport function drawPixiFrame() {}", 3,
            "const sceneDurationFrames = 3;\nreexport function drawPixiFrame() {}"},
        {"export inside braces is left alone", "{ export function drawPixiFrame() {} }", 3,
            "const sceneDurationFrames = 3;\n{ export function drawPixiFrame() {} }"},
        {"export inside a comment is left alone, the one after it is changed",
            "// export function drawPixiFrame\n/* export function drawPixiFrame */\nexport function "
            "drawPixiFrame() {}",
            3,
            "const sceneDurationFrames = 3;\n// export function drawPixiFrame\n/* export function "
            "drawPixiFrame */\n"
            "function drawPixiFrame() {}"},
        {"export inside strings is left alone",
            "const a = 'export function drawPixiFrame';\nconst b = `${'`'} export function drawPixiFrame`;",
            3,
            "const sceneDurationFrames = 3;\nconst a = 'export function drawPixiFrame';\n"
            "const b = `${'`'} export function drawPixiFrame`;"},
        {"an escaped quote does not end a string",
            "const a = \"\\\" export function drawPixiFrame\";\nexport function drawPixiFrame() {}", 3,
            "const sceneDurationFrames = 3;\nconst a = \"\\\" export function drawPixiFrame\";\nfunction "
            "drawPixiFrame() {}"},
        {"a closing brace too many keeps the depth at zero", "}}\nexport function drawPixiFrame() {}", 3,
            "const sceneDurationFrames = 3;\n}}\nfunction drawPixiFrame() {}"},
        {"comment block before the duration line is dropped",
            "/* A calm opening. */\nconst sceneDurationFrames = 100;\n" + draw, 50,
            "const sceneDurationFrames = 50;\n" + draw},
        {"function declared before the duration line is dropped",
            "function helper() { return 1; }\nconst sceneDurationFrames = 100;\n" + draw, 50,
            "const sceneDurationFrames = 50;\n" + draw},
        {"a trailing comment after the semicolon stays",
            "const sceneDurationFrames = 100; // four seconds\n" + draw, 48,
            "const sceneDurationFrames = 48; // four seconds\n" + draw},
        {"a duration line without its semicolon ends at its line feed",
            "const sceneDurationFrames = 100\nconst palette = ['#fff'];\n" + draw, 48,
            "const sceneDurationFrames = 48;\nconst palette = ['#fff'];\n" + draw},
        {"a duration line without semicolon or line feed runs to the end", "const sceneDurationFrames = 100",
            48, "const sceneDurationFrames = 48;"},
        {"a source without the duration constant gets the line in front", draw, 4294967295u,
            "const sceneDurationFrames = 4294967295;\n" + draw},
        {"an empty reply", "", 0, "const sceneDurationFrames = 0;\n"},
        {"a reply of Unicode white space only", "\u3000 \n\t\u00a0", 30, "const sceneDurationFrames = 30;\n"},
        {"prose refusal comes through behind the line", "I cannot help with that.", 30,
            "const sceneDurationFrames = 30;\nI cannot help with that."},
    };
}

// In the export rows the keyword goes only from the first matching declaration at brace depth
// zero, outside strings, comments and longer words. One row begins with two unmatched closing
// braces: if the depth fell to -2, the export behind them would not be at zero and would stay.
TEST(SceneSourceFromModelOutput, EveryReplyShapeGivesItsSourceWithTheDurationForced)
{
    for (const ReplyCase& c : reply_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ai::source_from_model_output(c.reply, c.frames), c.source);
    }
}

TEST(SceneSourceFromModelOutput, ConvertingASourceAgainChangesNothingButTheWhiteSpaceAroundIt)
{
    for (const ReplyCase& c : reply_cases()) {
        SCOPED_TRACE(c.name);
        const std::string once = ai::source_from_model_output(c.reply, c.frames);
        // A source that still holds another exported draw function or a fence is a reply shape of
        // its own.
        if (once.find("export") != std::string::npos || once.find("```") != std::string::npos) continue;
        // The first conversion keeps white space that came out of a JSON string; the second sees
        // plain text and trims it. For the empty reply the first gives the duration line with a
        // line feed, the second the same line without it.
        EXPECT_EQ(ai::source_from_model_output(once, c.frames), text::trim(once));
    }
}

TEST(SceneSourceFromModelOutput, ASourceWhoseFirstLineIsTheDurationLineOnlyHasItsNumberReplaced)
{
    // Neither end of this source has white space, so here a second conversion must give the same
    // bytes without any trimming: 120 becomes 75, and 75 stays.
    const std::string source = "const sceneDurationFrames = 120;\n" + draw + "\nconst x = 1;";
    const std::string once = ai::source_from_model_output(source, 75);
    EXPECT_EQ(once, "const sceneDurationFrames = 75;\n" + draw + "\nconst x = 1;");
    EXPECT_EQ(ai::source_from_model_output(once, 75), once);
}

TEST(SceneSourceFromJson, ChoosesTheFirstMarkedStringDepthFirst)
{
    struct Case {
        const char* json;
        std::optional<std::string> found;
    };
    // The mark is case-sensitive. Preferred names go before others, and "code" before "text",
    // whatever their order in the object: the row with "z" first still gives the string under
    // "code". A preferred member without a mark does not end the search, so "plain" under "source"
    // is passed over for the string inside "a".
    const std::vector<Case> cases = {
        {R"("sceneDurationFrames")", "sceneDurationFrames"},
        {R"("drawpixiframe")", std::nullopt},
        {R"(42)", std::nullopt},
        {R"(null)", std::nullopt},
        {R"(true)", std::nullopt},
        {R"([1, ["no", ["drawPixiFrame a"]], "drawPixiFrame b"])", "drawPixiFrame a"},
        {R"({"z": "drawPixiFrame z", "code": {"text": "drawPixiFrame t"}})", "drawPixiFrame t"},
        {R"({"a": {"b": "drawPixiFrame deep"}, "source": "plain"})", "drawPixiFrame deep"},
        {R"({"text": "drawPixiFrame t", "code": "drawPixiFrame c"})", "drawPixiFrame c"},
        {R"({})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto value = json::parse(c.json);
        ASSERT_TRUE(value) << value.error();
        const auto found = ai::scene_source_from_json(*value);
        // Stops on a mismatch, so that neither optional is read below while it is empty.
        ASSERT_EQ(found.has_value(), c.found.has_value());
        if (found) {
            EXPECT_EQ(*found, *c.found);
        }
    }
}

TEST(SceneSourceFromJson, DeeplyNestedPreferredMembersAreSearchedOnce)
{
    // 120 levels of {"code": {...}} with no marked string: searching each preferred member twice
    // would take 2^120 steps.
    std::string text;
    for (int i = 0; i < 120; ++i)
        text += R"({"code": )";
    // The innermost value is a number, so there is no string to find and the search has to go
    // through every level before it gives up.
    text += "1";
    for (int i = 0; i < 120; ++i)
        text += "}";
    auto value = json::parse(text);
    ASSERT_TRUE(value) << value.error();
    EXPECT_FALSE(ai::scene_source_from_json(*value));
    // With nothing found in the JSON, the text itself becomes the source behind the duration line.
    // The same nesting thus also passes through the full conversion, which has to finish as
    // quickly.
    EXPECT_EQ(ai::source_from_model_output(text, 1), "const sceneDurationFrames = 1;\n" + text);
}

} // namespace
