/*
 * Checks how a model's free-form reply becomes a scene source whose duration line carries the
 * requested frame count. One table of replies with expected sources drives the direct checks, the
 * check that a second conversion settles, and the comparison of the owned and viewed entry points.
 * A slower routine kept here serves as a reference for replies that are hard to scan. That
 * reference still takes the JSON search and the duration line text from `ai`, so only the expected
 * values written out in the tests hold those two parts.
 */
#include "ai/scene_source/scene_source.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/text.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

// The conversion as it was before the scan for an exported draw function learned to skip drafts
// without any "export": every byte went through the comment and string state machine. Kept to hold
// the faster routine to the same results.
namespace byte_walk {

// Returns a view into `reply`, so the reply must outlive the result. Without a fence the reply
// comes back as it is, not trimmed here, because the caller has already trimmed it.
std::string_view fenced_candidate(std::string_view reply)
{
    const size_t open = reply.find("```");
    if (open == std::string_view::npos) return reply;
    std::string_view rest = reply.substr(open + 3);
    // What follows the opening fence on its line, such as `js`, is skipped along with the line
    // feed. When no line feed follows, as in "Sure ```js", there is no content and the result is
    // empty.
    const size_t info_end = rest.find('\n');
    rest = info_end == std::string_view::npos ? std::string_view() : rest.substr(info_end + 1);
    // Searching from the back makes the text run to the last fence, so fences between the first
    // and the last stay in the source. A reply cut off before its closing fence keeps everything
    // up to its end.
    const size_t close = rest.rfind("```");
    if (close != std::string_view::npos) rest = rest.substr(0, close);
    return text::trim(rest);
}

std::optional<std::string> source_from_json_text(std::string_view candidate)
{
    auto value = json::parse(candidate);
    // A plain source is not JSON, so a failed parse is an ordinary outcome that tells the caller
    // to try something else.
    if (!value) return std::nullopt;
    const auto found = ai::scene_source_from_json(*value);
    if (!found) return std::nullopt;
    // The result gets its own string because `value` is destroyed on return.
    return std::string(*found);
}

// Tries the candidate as JSON in two passes: first the whole text, which also covers arrays and
// bare strings, then the span from the first `{` to the last `}`, which cuts away prose around an
// object. If neither holds a marked string, the candidate itself is the source.
std::string reply_source(std::string_view candidate)
{
    if (auto whole = source_from_json_text(candidate)) return std::move(*whole);
    const size_t open = candidate.find('{');
    const size_t close = candidate.rfind('}');
    // The order check matters because `close - open + 1` is unsigned. In "} drawPixiFrame {" the
    // closing brace is at 0 and the opening one at 16, so the length would wrap around to a huge
    // number.
    if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
        if (auto inner = source_from_json_text(candidate.substr(open, close - open + 1)))
            return std::move(*inner);
    }
    return std::string(candidate);
}

bool is_scan_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Tells whether a byte can belong to an identifier, `$` included, so that `reexport` and `$export`
// are not read as the keyword. Bytes outside ASCII do not count as word bytes.
bool is_word_byte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' || c == '_';
}

// Demands at least one blank, which is what rejects `exportfunction` and `functiondrawPixiFrame`.
// The returned position may equal the size of the source; callers can still hand it to `substr`,
// which then gives an empty view instead of throwing.
std::optional<size_t> after_spaces(std::string_view source, size_t at)
{
    if (at >= source.size() || !is_scan_space(source[at])) return std::nullopt;
    while (at < source.size() && is_scan_space(source[at]))
        ++at;
    return at;
}

// Matches `export`, an optional `default`, `function` and the name, with blanks between them,
// starting exactly at `at`. It returns where `function` begins, so the caller can erase everything
// before it: for "export default function drawPixiFrame" at 0 that is 15. The name is compared by
// its 13 bytes only, so `drawPixiFrameX` matches as well.
std::optional<size_t> exported_draw_function(std::string_view source, size_t at)
{
    if (source.substr(at, 6) != "export") return std::nullopt;
    if (at > 0 && is_word_byte(source[at - 1])) return std::nullopt;
    auto next = after_spaces(source, at + 6);
    if (!next) return std::nullopt;
    if (source.substr(*next, 7) == "default") {
        next = after_spaces(source, *next + 7);
        if (!next) return std::nullopt;
    }
    const size_t function_at = *next;
    // Any other word here ends the match, which is why `export async function` keeps its `export`.
    if (source.substr(function_at, 8) != "function") return std::nullopt;
    next = after_spaces(source, function_at + 8);
    if (!next || source.substr(*next, 13) != "drawPixiFrame") return std::nullopt;
    return function_at;
}

// Walks the source once, tracking comments, strings and brace depth, and turns the first exported
// draw function at the top level into a plain declaration. Later exports stay. A comment or string
// that is not closed swallows the rest of the text, so nothing after it is changed.
void remove_draw_function_export(std::string& source)
{
    enum class State { Code, LineComment, BlockComment, String };
    State state = State::Code;
    char quote = 0;
    size_t depth = 0;
    const std::string_view view = source;
    for (size_t i = 0; i < view.size(); ++i) {
        const char c = view[i];
        switch (state) {
        case State::LineComment:
            if (c == '\n') state = State::Code;
            continue;
        case State::BlockComment:
            if (c == '*' && i + 1 < view.size() && view[i + 1] == '/') {
                // Steps over the slash too, so that it cannot be read as the start of another
                // comment.
                ++i;
                state = State::Code;
            }
            continue;
        case State::String:
            // The byte after a backslash is skipped whatever it is, so an escaped quote does not
            // end the string.
            if (c == '\\')
                ++i;
            else if (c == quote)
                state = State::Code;
            continue;
        case State::Code:
            break;
        }
        if (c == '/' && i + 1 < view.size() && (view[i + 1] == '/' || view[i + 1] == '*')) {
            state = view[i + 1] == '/' ? State::LineComment : State::BlockComment;
            ++i;
        } else if (c == '"' || c == '\'' || c == '`') {
            state = State::String;
            // Only the same character closes the string again. Backticks are treated like the
            // other quotes, without parsing `${...}`: in `${'`'} the inner backtick ends the first
            // string, and the quote after it opens the next.
            quote = c;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            // Without this guard a surplus `}` would wrap the unsigned depth to its maximum, and
            // an export after it would no longer be seen as top level.
            if (depth > 0) --depth;
        } else if (c == 'e' && depth == 0) {
            if (const auto function_at = exported_draw_function(view, i)) {
                // With `export default function` at 0, bytes 0 to 14 go and `function` moves to
                // the front. The return must follow at once: `view` still has the old length and
                // no longer matches the changed string.
                source.erase(i, *function_at - i);
                return;
            }
        }
    }
}

// Removes whatever stands before the first duration declaration, such as a comment block or a
// helper function. A source without the declaration is left whole.
void drop_text_before_duration_line(std::string& source)
{
    // When only white space comes first, it is kept. That is how a JSON string starting with a
    // line feed and two blanks retains them.
    if (text::trim_start(source).starts_with(ai::scene_duration_declaration)) return;
    const size_t at = source.find(ai::scene_duration_declaration);
    if (at != std::string::npos) source.erase(0, at);
}

// Forces the requested frame count by rewriting the first duration declaration, or by putting a
// new line in front when there is none. Text after the replaced part, such as a trailing comment,
// stays.
void stamp_duration_line(std::string& source, uint32_t duration_frames)
{
    const std::string line = ai::scene_duration_line(duration_frames);
    const size_t at = source.find(ai::scene_duration_declaration);
    if (at == std::string::npos) {
        source.insert(0, line + '\n');
        return;
    }
    const size_t semicolon = source.find(';', at);
    const size_t line_feed = source.find('\n', at);
    size_t end = source.size();
    // The semicolon counts only if it is on the declaration's own line. For "const
    // sceneDurationFrames = 100" followed by a `palette` line, the first semicolon belongs to
    // `palette`, and using it would delete that line. The line feed itself is not replaced, and
    // with neither mark the declaration runs to the end.
    if (semicolon != std::string::npos && (line_feed == std::string::npos || semicolon < line_feed))
        end = semicolon + 1;
    else if (line_feed != std::string::npos)
        end = line_feed;
    source.replace(at, end - at, line);
}

// Unwraps from the outside in: trim, fence, JSON, then edits to the owned string. The export scan
// runs before leading text is dropped, so braces, quotes and comments in that text still affect
// its state, and the one export it changes may lie in the part that is then removed. Swapping the
// two steps could give different results.
std::string source_from_model_output(std::string_view reply, uint32_t duration_frames)
{
    std::string source = reply_source(fenced_candidate(text::trim(reply)));
    if (!source.empty()) remove_draw_function_export(source);
    drop_text_before_duration_line(source);
    stamp_duration_line(source, duration_frames);
    return source;
}

} // namespace byte_walk

// One reply with the frame count asked for and the exact source expected. The name appears in the
// trace of a failure.
struct ReplyCase {
    const char* name;
    std::string reply;
    uint32_t frames;
    std::string source;
};

// Has neither a duration line nor an export, so cases can combine it with either and still expect
// it back unchanged.
const std::string draw = "function drawPixiFrame(app, frame) {\n  return frame;\n}";

// Shared by three tests, so a new case must also hold up when its result is converted again and
// when its reply is cut at any byte.
std::vector<ReplyCase> reply_cases()
{
    // The raw strings marked `j` contain `)"`, which would end a plain `R"(` literal early. The
    // frame counts include both ends of `uint32_t`, 0 and 4294967295.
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

TEST(SceneSourceFromModelOutput, EveryReplyShapeGivesItsSourceWithTheDurationForced)
{
    for (const ReplyCase& c : reply_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ai::source_from_model_output(c.reply, c.frames), c.source);
    }
}

// The second conversion trims its input, while the first can leave white space at the ends: an
// empty reply gives the duration line plus a line feed, and converting that again loses the line
// feed. Hence the comparison with the trimmed text.
TEST(SceneSourceFromModelOutput, ConvertingASourceAgainChangesNothingButTheWhiteSpaceAroundIt)
{
    for (const ReplyCase& c : reply_cases()) {
        SCOPED_TRACE(c.name);
        const std::string once = ai::source_from_model_output(c.reply, c.frames);
        // A source that still holds another exported draw function or a fence is a reply shape of
        // its own.
        if (once.find("export") != std::string::npos || once.find("```") != std::string::npos) continue;
        EXPECT_EQ(ai::source_from_model_output(once, c.frames), text::trim(once));
    }
}

TEST(SceneSourceFromModelOutput, ASourceWhoseFirstLineIsTheDurationLineOnlyHasItsNumberReplaced)
{
    const std::string source = "const sceneDurationFrames = 120;\n" + draw + "\nconst x = 1;";
    const std::string once = ai::source_from_model_output(source, 75);
    EXPECT_EQ(once, "const sceneDurationFrames = 75;\n" + draw + "\nconst x = 1;");
    // Exact equality is right here without trimming, since this source has no white space at
    // either end.
    EXPECT_EQ(ai::source_from_model_output(once, 75), once);
}

// The cases fix the search order: array elements in turn, each searched to its full depth, and
// preferred members such as `code` before others, even when they come later in the object. A
// preferred member whose string has no marker does not stop the search, and the markers are
// case-sensitive.
TEST(SceneSourceFromJson, ChoosesTheFirstMarkedStringDepthFirst)
{
    struct Case {
        const char* json;
        // Empty when no string in the value carries a marker.
        std::optional<std::string> found;
    };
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
        // Must stop the test, because the value is dereferenced below and a failed parse has none.
        ASSERT_TRUE(value) << value.error();
        const auto found = ai::scene_source_from_json(*value);
        // Comparing presence first and stopping on a mismatch makes the dereference of `c.found`
        // below valid whenever `found` is set.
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
    text += "1";
    for (int i = 0; i < 120; ++i)
        text += "}";
    auto value = json::parse(text);
    ASSERT_TRUE(value) << value.error();
    EXPECT_FALSE(ai::scene_source_from_json(*value));
    // With no marked string to take out, the JSON text itself becomes the source and must come
    // through unaltered behind the new line.
    EXPECT_EQ(ai::source_from_model_output(text, 1), "const sceneDurationFrames = 1;\n" + text);
}

TEST(SceneSourceFromModelOutput, GivesWhatTheByteWalkGave)
{
    // The word `export` occurs only within a string inside braces, so the draft cannot be passed
    // over for lacking the word, yet nothing in it may change.
    const std::string body
        = "function drawPixiFrame(app, frame) {\n  const label = 'export function drawPixiFrame';\n}";
    // Grows past 40,960 bytes, with "exported" in a comment on each added line. A search for
    // `export` therefore meets a false hit on every one of those lines before it reaches the end.
    std::string large = "const sceneDurationFrames = 3;\n";
    while (large.size() < 40 * 1024)
        large += "  card.position.set(" + std::to_string(large.size()) + ", 1); // exported later\n";
    // Covers unclosed comments and strings, near misses of the keyword, carriage returns and bytes
    // that are not valid UTF-8. The reply with a zero byte needs its length spelled out, since the
    // constructor would otherwise stop at that byte: 31 for the duration line, 1 for the zero and
    // 34 for the function make 66.
    const std::vector<std::string> replies {
        "",
        "   \n\t ",
        "const sceneDurationFrames = 1;\n" + body,
        "const sceneDurationFrames = 1;\nexport function drawPixiFrame() {}",
        "const sceneDurationFrames = 1;\nexport default function drawPixiFrame() {}",
        "const sceneDurationFrames = 1;\r\nexport\r\ndefault\r\nfunction\r\ndrawPixiFrame() {}\r\n",
        "```js\nconst sceneDurationFrames = 2;\nexport default function drawPixiFrame() {}\n```",
        "Here:\n```javascript\nexport function drawPixiFrame() {}\nconst sceneDurationFrames = "
        "2;\n```\nDone.",
        R"({"code": "const sceneDurationFrames = 1;\nexport function drawPixiFrame() {}"})",
        R"(Sure: {"source": "export default function drawPixiFrame() {}"} bye)",
        "const s = 'export function drawPixiFrame';\nexport function drawPixiFrame() {}",
        "const s = \"export function drawPixiFrame\";\nfunction drawPixiFrame() {}",
        "const s = `a ${1} export function drawPixiFrame`;\nfunction drawPixiFrame() {}",
        "// export function drawPixiFrame\nfunction drawPixiFrame() {}",
        "/* export function drawPixiFrame */ export function drawPixiFrame() {}",
        "/* never closed export function drawPixiFrame",
        "const s = 'never closed \\' export function drawPixiFrame",
        "{ export function drawPixiFrame() {} }\nexport function drawPixiFrame() {}",
        "} } export function drawPixiFrame() {}",
        "reexport function drawPixiFrame() {}",
        "$export function drawPixiFrame() {}",
        "exportfunction drawPixiFrame() {}",
        "export functiondrawPixiFrame() {}",
        "export default  function\tdrawPixiFrameX() {}",
        "export const x = 1;\nexport function drawPixiFrame() {}",
        "export",
        "const sceneDurationFrames = 1;\nexport function draw() {}\n\xff\xfe export function drawPixiFrame() "
        "{}",
        "\xc3\x28 export default function drawPixiFrame() {}",
        std::string("const sceneDurationFrames = 1;\n\0export function drawPixiFrame() {}", 66),
        large + "export function drawPixiFrame() {}\n",
        large + body,
        "```\n" + large + "```",
        json::to_compact(json::Object {{"code", large + "export default function drawPixiFrame() {}"}}),
    };
    for (const std::string& reply : replies) {
        SCOPED_TRACE(reply.substr(0, 120));
        // Zero is included as the smallest count; both entry points must agree with the reference
        // for each count.
        for (const uint32_t frames : {0u, 90u}) {
            EXPECT_EQ(ai::source_from_model_output(reply, frames),
                byte_walk::source_from_model_output(reply, frames));
            EXPECT_EQ(ai::source_from_owned_model_output(reply, frames),
                byte_walk::source_from_model_output(reply, frames));
        }
    }
}

// Compares the two entry points with each other rather than with expected text. Cutting replies
// short yields half-open fences, broken JSON and unfinished duration lines without writing each
// one out.
TEST(SceneSourceFromOwnedModelOutput, GivesWhatTheViewedReplyGivesForEveryShapeAndPrefix)
{
    std::vector<std::string> replies;
    for (const ReplyCase& c : reply_cases())
        replies.push_back(c.reply);
    // A patched source is the whole reply: the case that is moved instead of copied, long and short
    // (a short one lives inside the string itself).
    std::string large = "const sceneDurationFrames = 3;\nfunction drawPixiFrame(app, frame) {\n";
    while (large.size() < 40 * 1024)
        large += "  card.position.set(" + std::to_string(large.size()) + ", 1);\n";
    replies.push_back(large + "}\n");
    replies.push_back("const sceneDurationFrames = 3;");
    // White space on both sides means the trimmed source starts after the beginning of the reply
    // and ends before its end.
    replies.push_back("  " + large + "}\n  ");
    for (const std::string& reply : replies) {
        SCOPED_TRACE(reply.substr(0, 120));
        // Short replies are cut at every length, starting with the empty one. Those above 256
        // bytes advance by 997, which means about 42 prefixes for the 40 KB text instead of some
        // 41,000.
        for (size_t size = 0; size <= reply.size(); size += reply.size() > 256 ? 997 : 1) {
            const std::string prefix = reply.substr(0, size);
            EXPECT_EQ(
                ai::source_from_owned_model_output(prefix, 45), ai::source_from_model_output(prefix, 45));
        }
        // Steps of 997 usually miss the full length, so the complete reply is compared separately.
        EXPECT_EQ(ai::source_from_owned_model_output(reply, 45), ai::source_from_model_output(reply, 45));
    }
}

} // namespace
