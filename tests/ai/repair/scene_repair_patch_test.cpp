/*
 * Checks how a model's reply becomes a repair patch, from raw text to a validated value and back
 * to JSON. Reading narrows the reply to a JSON text, searches the parsed value for the first
 * well-formed patch, and then applies the count and size limits. Failures come in two kinds, and
 * the tests keep them apart: a general text when no patch is found, and a text specific to the
 * mode when a patch is found but breaks a limit. Limits too large to reach through a reply are
 * tested on patches built directly.
 */
#include "ai/repair/scene_repair_patch.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using ai::SceneRepairPatch;
using Patch = SceneRepairPatch;

// Returned when the reply has usable text but no well-formed patch in it. It differs from the
// limit errors, which name the mode that was read.
constexpr std::string_view no_patch = "repair_patch_invalid: expected one replace_target, replace_targets, "
                                      "replace_span, or replace_spans JSON object";
// Returned before any JSON is parsed, when the text left after trimming and removing a fence is
// empty or above the byte limit.
constexpr std::string_view empty_or_large = "repair_patch_invalid: patch JSON is empty or too large";

// The compact JSON of the patch read from `reply`, or its error text.
std::string reply_outcome(std::string_view reply)
{
    // A patch that was read is written out again, so one string comparison covers the mode and
    // each text. Unknown keys vanish and the keys take the writer's order, which is why replies in
    // different shapes can share one expected value.
    const auto patch = ai::repair_patch_from_model_output(reply);
    return patch ? json::to_compact(patch->to_json()) : patch.error();
}

std::string span_patch(std::string_view old_text, std::string_view new_text)
{
    return json::to_compact(
        Patch {Patch::ReplaceSpan {std::string(old_text), std::string(new_text)}}.to_json());
}

// The strings are owned because many replies and expected texts are joined at run time; views of
// those temporaries would dangle once the table is built.
struct Case {
    const char* name;
    std::string reply;
    std::string expected;
};

// Already in the writer's compact form and key order, so it serves both as input and as its own
// expected output.
const std::string simple = R"({"mode":"replace_span","oldText":"a","newText":"b"})";

// The first rows follow the steps from reply to JSON text. A leading fence loses its whole first
// line, so a fence and patch on one line leave nothing and give the empty-or-large error.
// Otherwise the text from the first opening brace to the last closing one is tried. A brace in the
// prose thus moves the start: "Use {x} here:" makes the slice begin at "{x}", which is not JSON.
std::vector<Case> reading_cases()
{
    // The later rows follow the search through the parsed value, in document order and at any
    // depth. An object with a mode that cannot be read as a patch is passed over and its members
    // are searched, so a valid patch inside it is still found. Unknown keys are ignored, but a
    // repeated own key, a wrong type or a null rules the object out. A well-formed patch with a
    // bad value, such as an empty targetId, fails with its mode's own message.
    return {
        {"a bare patch object", simple, simple},
        {"a fenced block with a language tag", "```json\n" + simple + "\n```", simple},
        {"a fence without a line feed leaves nothing", "```" + simple, std::string(empty_or_large)},
        {"a fence that never closes keeps everything after its first line", "```json\n" + simple, simple},
        {"prose around one patch object is cut at the braces",
            "Here is the fix: " + simple + " Hope it helps.", simple},
        {"a brace in the prose before the object spoils the slice", "Use {x} here: " + simple,
            std::string(no_patch)},
        {"a closing brace before the opening one takes no slice", "} and then {", std::string(no_patch)},
        {"white space only", " \n\t ", std::string(empty_or_large)},
        {"a patch nested under any key", R"({"patch":)" + simple + "}", simple},
        {"an array whose second element is the patch", R"([1, )" + simple + "]", simple},
        {"the first of two patches in document order",
            R"([{"mode":"replace_span","oldText":"x","newText":"y"},)" + simple + "]",
            R"({"mode":"replace_span","oldText":"x","newText":"y"})"},
        {"a patch missing newText is passed over and its members searched",
            R"({"mode":"replace_span","oldText":"a","note":)" + simple + "}", simple},
        {"a patch missing newText with nothing inside", R"({"mode":"replace_span","oldText":"a"})",
            std::string(no_patch)},
        {"a mode in another letter case", R"({"mode":"Replace_Span","oldText":"a","newText":"b"})",
            std::string(no_patch)},
        {"a mode given as a number", R"({"mode":3,"oldText":"a","newText":"b"})", std::string(no_patch)},
        {"a null newText", R"({"mode":"replace_span","oldText":"a","newText":null})", std::string(no_patch)},
        {"a number as newText", R"({"mode":"replace_span","oldText":"a","newText":5})",
            std::string(no_patch)},
        {"a repeated mode", R"({"mode":"replace_span","mode":"replace_span","oldText":"a","newText":"b"})",
            std::string(no_patch)},
        {"a repeated own key", R"({"mode":"replace_span","oldText":"a","oldText":"c","newText":"b"})",
            std::string(no_patch)},
        {"an unknown key beside the patch",
            R"({"why":"it was broken","mode":"replace_span","oldText":"a","newText":"b"})", simple},
        {"mode after the other keys", R"({"oldText":"a","newText":"b","mode":"replace_span"})", simple},
        {"the positional form", R"(["replace_span","a","b"])", simple},
        {"the positional form with an extra element", R"(["replace_span","a","b","c"])",
            std::string(no_patch)},
        {"positional replacement items",
            R"({"mode":"replace_spans","replacements":[["a","b"],{"oldText":"c","newText":"d"}]})",
            R"({"mode":"replace_spans","replacements":[{"oldText":"a","newText":"b"},{"oldText":"c","newText":"d"}]})"},
        {"a replacement item with a repeated key",
            R"({"mode":"replace_spans","replacements":[{"oldText":"a","oldText":"a","newText":"b"}]})",
            std::string(no_patch)},
        {"an empty newText is a deletion", R"({"mode":"replace_span","oldText":"a","newText":""})",
            R"({"mode":"replace_span","oldText":"a","newText":""})"},
        {"a white-space old text passes parsing", R"({"mode":"replace_span","oldText":"  ","newText":"x"})",
            R"({"mode":"replace_span","oldText":"  ","newText":"x"})"},
        {"a blank replace_target newText", R"({"mode":"replace_target","targetId":"T1","newText":"   "})",
            "repair_patch_invalid: replace_target targetId is empty/too large or newText is too large"},
        {"an empty targetId", R"({"mode":"replace_target","targetId":"","newText":"x"})",
            "repair_patch_invalid: replace_target targetId is empty/too large or newText is too large"},
        {"a targetId of one space is kept as it is",
            R"({"mode":"replace_target","targetId":" ","newText":"x"})",
            R"({"mode":"replace_target","targetId":" ","newText":"x"})"},
        {"a unified diff is accepted though the message does not name it",
            R"({"mode":"unified_diff","diff":"@@\n-a\n+b"})",
            R"({"mode":"unified_diff","diff":"@@\n-a\n+b"})"},
        {"a blank diff", R"({"mode":"unified_diff","diff":" \n "})",
            "repair_patch_invalid: unified diff is empty or too large"},
        {"texts are returned untrimmed",
            R"({"mode":"replace_target","targetId":"T1","newText":"  fontSize: 32  "})",
            R"({"mode":"replace_target","targetId":"T1","newText":"  fontSize: 32  "})"},
        {"a JSON text that is only a string", R"("replace_span")", std::string(no_patch)},
        {"invalid JSON without braces", "not json at all", std::string(no_patch)},
    };
}

TEST(RepairPatchFromModelOutput, ReadsEachReplyAsThePartsSay)
{
    for (const Case& c : reading_cases())
        EXPECT_EQ(reply_outcome(c.reply), c.expected) << c.name;
}

// Writes a patch whose list repeats one item `count` times; zero gives an empty list. Because the
// items are identical, the passing case of twelve also shows that reading does not refuse repeated
// targetIds.
std::string replacements(std::string_view mode, size_t count, std::string_view item)
{
    std::string out = R"({"mode":")" + std::string(mode) + R"(","replacements":[)";
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        out += item;
    }
    return out + "]}";
}

TEST(RepairPatchFromModelOutput, TwelveReplacementsPassAndThirteenOrNoneFailWithTheCountText)
{
    for (const std::string_view mode : {"replace_spans", "replace_targets"}) {
        const std::string item = mode == "replace_spans" ? R"({"oldText":"a","newText":"b"})"
                                                         : R"({"targetId":"T1","newText":"b"})";
        // The count error names the mode that was read, so it is built for each mode. Thirteen
        // items and none give the same text.
        const std::string count_text
            = "repair_patch_invalid: " + std::string(mode) + " requires 1-12 replacements";
        EXPECT_TRUE(ai::repair_patch_from_model_output(replacements(mode, 12, item))) << mode;
        EXPECT_EQ(reply_outcome(replacements(mode, 13, item)), count_text);
        EXPECT_EQ(reply_outcome(replacements(mode, 0, item)), count_text);
    }
}

TEST(RepairPatchFromModelOutput, EachLimitHoldsAtItsBoundAndFailsJustOverIt)
{
    const std::string id32(32, 'T');
    const std::string id33(33, 'T');
    const std::string text24k(24000, 'x');
    const std::string text24k1(24001, 'x');
    // Builds the JSON by joining strings without escaping, which works because the ids and texts
    // used here hold no quotes, backslashes or control characters.
    const auto target = [](const std::string& id, const std::string& text) {
        return R"({"mode":"replace_target","targetId":")" + id + R"(","newText":")" + text + "\"}";
    };
    // The id under test sits in the second item, after a valid one, so a check that looked at the
    // first item alone would fail this test.
    const auto targets = [](const std::string& id) {
        return R"({"mode":"replace_targets","replacements":[{"targetId":"T1","newText":"x"},{"targetId":")"
            + id + R"(","newText":"y"}]})";
    };
    EXPECT_TRUE(ai::repair_patch_from_model_output(target(id32, "x")));
    EXPECT_EQ(reply_outcome(target(id33, "x")),
        "repair_patch_invalid: replace_target targetId is empty/too large or newText is too large");
    EXPECT_TRUE(ai::repair_patch_from_model_output(targets(id32)));
    EXPECT_EQ(reply_outcome(targets(id33)),
        "repair_patch_invalid: replace_targets contains an empty/oversized targetId or oversized newText");

    // A reply of exactly 24,000 bytes after trimming is read; one byte more is not.
    const std::string frame = R"({"mode":"replace_span","oldText":"a","newText":""})";
    // Grows the patch to the limit by adding to newText: two characters from the end is the spot
    // just before the closing quote and brace. The frame is 50 bytes long, so 23,950 letters bring
    // it to 24,000.
    std::string exact = frame;
    exact.insert(exact.size() - 2, std::string(24000 - frame.size(), 'n'));
    ASSERT_EQ(exact.size(), 24000u);
    // The white space around the patch takes the raw reply over 24,000 bytes, and it still passes
    // because trimming comes before the size check.
    EXPECT_TRUE(ai::repair_patch_from_model_output("\n  " + exact + "  \n"));
    std::string over = exact;
    // One more letter makes 24,001 bytes. The error is the one for the whole reply, not the one
    // for newText, since newText itself is still below its own limit.
    over.insert(over.size() - 2, "n");
    EXPECT_EQ(reply_outcome(over), empty_or_large);
}

// No reply within 24,000 bytes holds a longer text, so the text limits are checked on patches.
TEST(ValidateSceneRepairPatch, EachTextLimitHoldsAtItsBoundAndFailsJustOverIt)
{
    // One text exactly at the limit and one a byte over it, shared by the modes below so that each
    // is tested on both sides of the same bound.
    const std::string at(24000, 'x');
    const std::string over(24001, 'x');
    const std::string target_text
        = "repair_patch_invalid: replace_target targetId is empty/too large or newText is too large";
    const std::string targets_text
        = "repair_patch_invalid: replace_targets contains an empty/oversized targetId or oversized newText";
    const std::string span_text = "repair_patch_invalid: replace_span text is empty or too large";
    const std::string spans_text = "repair_patch_invalid: replace_spans text is empty or too large";
    const std::string diff_text = "repair_patch_invalid: unified diff is empty or too large";
    // The patches are built directly, without the reader and its limit on the whole reply. The
    // span with both texts at 24,000 bytes passes, so the limit applies to each text and not to
    // their sum. In some list cases the bad item comes second, after a valid one, so the whole
    // list has to be checked. The last diff holds an em space and a line feed, which count as
    // blank although the em space is not ASCII.
    const struct {
        const char* name;
        Patch patch;
        std::string expected;
    } cases[] = {
        {"target newText at the bound", Patch {Patch::ReplaceTarget {"T1", at}}, "ok"},
        {"target newText over the bound", Patch {Patch::ReplaceTarget {"T1", over}}, target_text},
        {"targets newText at the bound", Patch {Patch::ReplaceTargets {{{"T1", at}}}}, "ok"},
        {"targets newText over the bound", Patch {Patch::ReplaceTargets {{{"T1", "a"}, {"T2", over}}}},
            targets_text},
        {"targets empty targetId", Patch {Patch::ReplaceTargets {{{"", "a"}}}}, targets_text},
        {"span oldText at the bound", Patch {Patch::ReplaceSpan {at, at}}, "ok"},
        {"span oldText over the bound", Patch {Patch::ReplaceSpan {over, "a"}}, span_text},
        {"span empty oldText", Patch {Patch::ReplaceSpan {"", "a"}}, span_text},
        {"span newText over the bound", Patch {Patch::ReplaceSpan {"a", over}}, span_text},
        {"spans oldText over the bound", Patch {Patch::ReplaceSpans {{{"a", "b"}, {over, "c"}}}}, spans_text},
        {"spans newText over the bound", Patch {Patch::ReplaceSpans {{{"a", over}}}}, spans_text},
        {"diff at the bound", Patch {Patch::UnifiedDiff {at}}, "ok"},
        {"diff over the bound", Patch {Patch::UnifiedDiff {over}}, diff_text},
        {"diff of white space", Patch {Patch::UnifiedDiff {"\u2003\n"}}, diff_text},
    };
    for (const auto& c : cases) {
        const auto checked = ai::validate_scene_repair_patch(c.patch);
        EXPECT_EQ(checked ? "ok" : checked.error(), c.expected) << c.name;
    }
}

// Blank and oversized texts share one message, so the wording does not tell which rule was broken.
// A blank newText is refused for targets, while replace_span accepts an empty one as a deletion.
TEST(ValidateSceneRepairPatch, ABlankTargetTextFailsWithTheSizeWording)
{
    // U+3000 is Unicode white space, so this newText is blank.
    const auto checked = ai::validate_scene_repair_patch(Patch {Patch::ReplaceTargets {{{"T1", "\u3000"}}}});
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(),
        "repair_patch_invalid: replace_targets contains an empty/oversized targetId or oversized newText");
}

TEST(SceneRepairPatchFromJson, TheWrittenFormOfEveryModeReadsBackAsTheSamePatch)
{
    // One patch for each mode, including a span with an empty newText and a diff with line feeds,
    // which must survive JSON escaping.
    const Patch patches[] = {
        Patch {Patch::ReplaceTarget {"T1", "fontSize: 40"}},
        Patch {Patch::ReplaceTargets {{{"T1", "a"}, {"T2", "b"}}}},
        Patch {Patch::ReplaceSpan {"old", ""}},
        Patch {Patch::ReplaceSpans {{{"a", "b"}}}},
        Patch {Patch::UnifiedDiff {"@@\n-a\n+b\n"}},
    };
    for (const Patch& patch : patches) {
        const std::string text = json::to_compact(patch.to_json());
        // The mode must be the first key written. Reading accepts it in any position, so the round
        // trip below would not notice a change in the writer's order.
        EXPECT_TRUE(text.starts_with(R"({"mode":")" + std::string(patch.mode()) + "\"")) << text;
        // Duplicate keys are kept, so a key written twice would still be visible in the parsed
        // value instead of being settled by the parser.
        const auto value = json::parse(text, json::Duplicates::Keep);
        ASSERT_TRUE(value) << text;
        const auto found = ai::scene_repair_patch_from_json(*value);
        ASSERT_TRUE(found) << text;
        EXPECT_EQ(*found, patch) << text;
        EXPECT_EQ(span_patch("a", "b"), R"({"mode":"replace_span","oldText":"a","newText":"b"})");
    }
}

TEST(SceneRepairPatchFromJson, ScalarsAndEmptyContainersHoldNoPatch)
{
    // Naming a mode is not enough to make a patch: the bare string "replace_span" is a scalar, and
    // the nested array holds a mode without the texts that the positional form needs. The search
    // has to end without a result for these values.
    for (const char* text :
        {"null", "true", "12", R"("replace_span")", "[]", "{}", R"([["replace_span"]])"}) {
        const auto value = json::parse(text, json::Duplicates::Keep);
        ASSERT_TRUE(value) << text;
        EXPECT_FALSE(ai::scene_repair_patch_from_json(*value)) << text;
    }
}

} // namespace
