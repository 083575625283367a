/*
 * Pins down how patches change scene source in each mode: exact text pairs, targets with a known
 * span, and unified diffs. Small helpers turn a Result into one string, so a table row can expect
 * either the patched source or the exact error. The three tables call the routines directly, and
 * the last test sends one equivalent edit through the common dispatcher in every mode. Pairs and
 * targets refer to the source as it was before the patch, while diff hunks are located in order
 * from a moving cursor.
 */
#include "ai/repair/patch_application.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using ai::SceneRepairPatch;
using ai::SceneRepairResolvedTarget;
using Patch = SceneRepairPatch;

// An error gets a prefix, so one expected column serves success and failure; the value is read
// only when the Result holds one.
std::string outcome(const Result<std::string>& result)
{
    return result ? *result : "error: " + result.error();
}

std::string exact(std::string_view source, const std::vector<ai::TextPair>& pairs)
{
    return outcome(ai::apply_exact_scene_replacements(source, pairs));
}

// One row of the exact-replacement table. The order of the pairs gives the 1-based replacement
// number in the errors: with a and z as old texts, a failure on z names replacement 2.
struct ExactCase {
    const char* name;
    std::string source;
    // White space in these texts matters. An exact match inserts the new text untouched, while the
    // indentation fallback trims it and keeps the line's own white space, so "  title.x = 20; "
    // lands after the four spaces, and before the two spaces and the carriage return, that the
    // line already had.
    std::vector<ai::TextPair> pairs;
    std::string expected;
};

// An old text must match the source exactly once. With no exact match, a pair of single-line texts
// may still match one whole line after trimming; two such lines are refused as ambiguous. A
// failure on one pair gives an error in place of the source, even when an earlier pair matched.
TEST(ApplyExactSceneReplacements, EachCaseGivesItsSourceOrItsText)
{
    // Holds 25 words, one more than the 24 that the error preview keeps, so the expected preview
    // ends at twentyfour.
    const std::string long_old
        = "one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
          "fifteen sixteen seventeen eighteen nineteen twenty twentyone twentytwo "
          "twentythree twentyfour twentyfive";
    // Pairs are located on the unchanged source, so a to b and b to a turn "a b" into "b a";
    // applied one after the other, the first would leave "b b" and make the second ambiguous.
    // Spans are half-open: cd at 2 to 4 may touch ab at 0 to 2, but abc at 0 to 3 shares byte 2
    // with cd and is refused. Occurrences are counted without overlap, so aa matches once in
    // xaaay.
    const ExactCase cases[] = {
        {"the new text is used as it arrives", "a = 1;\nb = 2;\n", {{"b = 2;", "  b = 3;  "}},
            "a = 1;\n  b = 3;  \n"},
        {"two equal characters in a run of three match once at the start", "xaaay", {{"aa", "B"}}, "xBay"},
        {"an empty new text deletes", "keep drop keep", {{" drop", ""}}, "keep keep"},
        {"identical texts are refused", "abc", {{"b", "b"}},
            "error: repair_patch_no_change: replacement 1 has identical oldText and newText"},
        {"two exact occurrences", "f(); f();", {{"f();", "g();"}},
            "error: repair_patch_old_text_not_unique: replacement 1 oldText matched 2 locations"},
        {"the position is the pair's", "a b c", {{"a", "A"}, {"z", "Z"}},
            "error: repair_patch_old_text_not_found: replacement 2 oldText was not found in the latest "
            "source; "
            "attempted span began with \"z\""},
        {"indentation fallback keeps the line's indentation and trailing white space",
            "function f() {\n    title.x = 10;  \r\n}\n", {{"\ttitle.x = 10;", "  title.x = 20; "}},
            "function f() {\n    title.x = 20;  \r\n}\n"},
        {"the fallback compares whole trimmed lines", "    title.x = 10; title.y = 2;\n",
            {{"\ttitle.x = 10;", "x"}},
            "error: repair_patch_old_text_not_found: replacement 1 oldText was not found in the latest "
            "source; "
            "attempted span began with \"title.x = 10;\""},
        {"the fallback refuses two matching lines", "  a();\n\ta();\n", {{" a(); ", "b();"}},
            "error: repair_patch_old_text_not_unique: replacement 1 oldText matched 2 lines after "
            "indentation "
            "normalization"},
        {"a two-line old text gets no fallback", "  a();\n  b();\n", {{"a();\nb();", "c();"}},
            "error: repair_patch_old_text_not_found: replacement 1 oldText was not found in the latest "
            "source; "
            "attempted span began with \"a(); b();\""},
        {"a new text with a line feed switches the fallback off", "    a();\n", {{"\ta();", "a();\nb();"}},
            "error: repair_patch_old_text_not_found: replacement 1 oldText was not found in the latest "
            "source; "
            "attempted span began with \"a();\""},
        {"the preview holds the first 24 words", "source", {{long_old, "x"}},
            "error: repair_patch_old_text_not_found: replacement 1 oldText was not found in the latest "
            "source; "
            "attempted span began with \"one two three four five six seven eight nine ten eleven twelve "
            "thirteen "
            "fourteen fifteen sixteen seventeen eighteen nineteen twenty twentyone twentytwo twentythree "
            "twentyfour\""},
        {"the preview escapes quotes and controls", "source", {{"say \"hi\"\x01", "x"}},
            "error: repair_patch_old_text_not_found: replacement 1 oldText was not found in the latest "
            "source; "
            "attempted span began with \"say \\\"hi\\\"\\u{1}\""},
        {"touching spans are both applied", "abcd", {{"cd", "CD"}, {"ab", "AB"}}, "ABCD"},
        {"overlapping spans are refused", "abcd", {{"abc", "X"}, {"cd", "Y"}},
            "error: repair_patch_overlapping_spans: replace_spans targets must not overlap"},
        {"the same old text twice overlaps", "abcd", {{"bc", "X"}, {"bc", "Y"}},
            "error: repair_patch_overlapping_spans: replace_spans targets must not overlap"},
        {"matches are found on the unchanged source", "a b", {{"a", "b"}, {"b", "a"}}, "b a"},
        {"a white-space old text with no exact match finds nothing", "ab", {{"  ", "x"}},
            "error: repair_patch_old_text_not_found: replacement 1 oldText was not found in the latest "
            "source; "
            "attempted span began with \"\""},
    };
    for (const ExactCase& c : cases)
        EXPECT_EQ(exact(c.source, c.pairs), c.expected) << c.name;
}

// Builds an offered target whose span length is taken from its text, so the two agree. A stale
// case comes from pairing the target with a source that differs at that place.
SceneRepairResolvedTarget target(std::string id, std::string current, size_t start)
{
    SceneRepairResolvedTarget out;
    out.target_id = std::move(id);
    // Must come before the move below, because the end of the span needs current.size(). For T1 at
    // 4 with 12 bytes the span is 4 to 16.
    out.source_span = {start, start + current.size()};
    out.current_source = std::move(current);
    return out;
}

// Here the first text of a pair is a target id and the second is the new text. The span alone
// decides the place: the bytes there must still equal current_source, and a copy of the text
// elsewhere does not help. An id may be used once and must be among the offered targets, but the
// pairs need not follow source order.
TEST(ApplyResolvedSceneReplacements, EachCaseGivesItsSourceOrItsText)
{
    const std::string source = "a({ fontSize: 12 }); b({ fontSize: 14 });";
    const std::vector<SceneRepairResolvedTarget> targets
        = {target("T1", "fontSize: 12", 4), target("T2", "fontSize: 14", 25)};
    // Guards the hand-counted offset 25: if the source above is edited, this stops the test before
    // the rows fail with misleading stale errors.
    ASSERT_EQ(source.substr(25, 12), "fontSize: 14");
    const struct {
        const char* name;
        std::string source;
        std::vector<ai::TextPair> pairs;
        // Each row brings its own targets, so a span can disagree with the source. In the row with
        // the changed span, byte 18 now starts fontSize: 13. In the é row the empty span 1 to 1
        // equals the empty current text, so what makes it stale is its place between the two bytes
        // of the character. In the overlap row both targets match, at 0 to 4 and 2 to 6, but they
        // share bytes 2 and 3.
        std::vector<SceneRepairResolvedTarget> targets;
        std::string expected;
    } cases[] = {
        {"both targets", source, {{"T2", "fontSize: 40"}, {"T1", "fontSize: 32"}}, targets,
            "a({ fontSize: 32 }); b({ fontSize: 40 });"},
        {"the new text is not trimmed", source, {{"T1", " fontSize: 32 "}}, targets,
            "a({  fontSize: 32  }); b({ fontSize: 14 });"},
        {"a repeated id", source, {{"T1", "fontSize: 32"}, {"T1", "fontSize: 33"}}, targets,
            "error: repair_patch_target_not_unique: replacement 2 repeats targetId \"T1\""},
        {"an id not offered", source, {{"T1", "fontSize: 32"}, {"T9", "fontSize: 1"}}, targets,
            "error: repair_patch_target_not_found: replacement 2 targetId \"T9\" was not supplied for the "
            "latest "
            "source"},
        {"no targets offered", source, {{"T1", "fontSize: 32"}}, {},
            "error: repair_patch_target_not_found: replacement 1 targetId \"T1\" was not supplied for the "
            "latest "
            "source"},
        {"a changed span is stale though the text occurs elsewhere", "fontSize: 12; a({ fontSize: 13 });",
            {{"T1", "fontSize: 32"}}, {target("T1", "fontSize: 12", 18)},
            "error: repair_patch_target_stale: replacement 1 targetId \"T1\" no longer matches the latest "
            "source"},
        {"a span past the end is stale", "short", {{"T1", "x"}}, {target("T1", "fontSize: 12", 4)},
            "error: repair_patch_target_stale: replacement 1 targetId \"T1\" no longer matches the latest "
            "source"},
        {"a span inside a character is stale", "é", {{"T1", "x"}}, {target("T1", "", 1)},
            "error: repair_patch_target_stale: replacement 1 targetId \"T1\" no longer matches the latest "
            "source"},
        {"an unchanged new text", source, {{"T2", "fontSize: 14"}}, targets,
            "error: repair_patch_no_change: replacement 1 targetId \"T2\" has unchanged newText"},
        {"overlapping targets", "abcdef", {{"T1", "X"}, {"T2", "Y"}},
            {target("T1", "abcd", 0), target("T2", "cdef", 2)},
            "error: repair_patch_overlapping_spans: replace_targets targets must not overlap"},
        {"an id is quoted for debugging", source, {{"T\n1", "x"}}, targets,
            "error: repair_patch_target_not_found: replacement 1 targetId \"T\\n1\" was not supplied for the "
            "latest "
            "source"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(ai::apply_resolved_scene_replacements(c.source, c.pairs, c.targets)), c.expected)
            << c.name;
}

std::string diff(std::string_view source, std::string_view diff_text)
{
    return outcome(ai::apply_unified_diff(source, diff_text));
}

// The context and removed lines of a hunk form one block that must occur in the source without
// gaps. The search starts at a cursor left behind the previous hunk, so a hunk for a that follows
// one for d finds nothing. A hunk with only additions has nothing to search for and inserts at the
// cursor, which is the top of the source for the first hunk.
TEST(ApplyUnifiedDiff, EachCaseGivesItsSourceOrItsText)
{
    const std::string source = "a\nb\nc\nd\n";
    const struct {
        const char* name;
        // The final line feed follows this text and not the diff: a terminated source stays
        // terminated despite the missing-newline marker, and an unterminated one gains nothing.
        // Carriage returns are dropped from diff lines but remain part of source lines, so a
        // source line of a plus carriage return does not equal the context a.
        std::string source;
        // The first character of a line decides its role, so a blank context line needs its space.
        // Written empty it is skipped: the old lines become a and b, which are not neighbours in a
        // source of a, blank, b.
        std::string diff;
        // For the overlong unsupported line, which has 101 characters, the error keeps the x and
        // 78 y and ends with an ellipsis, 80 characters in total.
        std::string expected;
    } cases[] = {
        {"lines before the first header are skipped", source,
            "--- a/x.js\n+++ b/x.js\nprose\n@@ -2 +2 @@\n-b\n+B\n", "a\nB\nc\nd\n"},
        {"header numbers are never read", source, "@@ -90,1 +90,1 @@\n c\n-d\n+D\n", "a\nb\nc\nD\n"},
        {"two hunks in source order", source, "@@\n-a\n+A\n@@\n-d\n+D\n", "A\nb\nc\nD\n"},
        {"two hunks out of order", source, "@@\n-d\n+D\n@@\n-a\n+A\n",
            "error: repair_patch_diff_context_not_found: diff context was not found in the latest source"},
        {"context lines only", source, "@@\n a\n b\n",
            "error: repair_patch_empty_diff: unified diff did not contain a change hunk"},
        {"no hunk header", source, "-a\n+A\n",
            "error: repair_patch_empty_diff: unified diff did not contain a change hunk"},
        {"a first hunk of additions inserts at the top", source, "@@\n+top\n", "top\na\nb\nc\nd\n"},
        {"a later hunk of additions inserts at the cursor", source, "@@\n-b\n+B\n@@\n+after\n",
            "a\nB\nafter\nc\nd\n"},
        {"a blank context line written as a space matches a blank line", "a\n\nb\n", "@@\n \n-b\n+B\n",
            "a\n\nB\n"},
        {"a blank context line written empty is skipped", "a\n\nb\n", "@@\n-a\n\n-b\n+x\n",
            "error: repair_patch_diff_context_not_found: diff context was not found in the latest source"},
        {"a file header inside a hunk is unsupported", source, "@@\n-a\n+A\ndiff --git a/y b/y\n",
            "error: repair_patch_unsupported_diff_line: diff --git a/y b/y"},
        {"an unsupported line is cut to 80 characters", source,
            "@@\n-a\n" + std::string("x") + std::string(100, 'y') + "\n",
            "error: repair_patch_unsupported_diff_line: x" + std::string(78, 'y') + "…"},
        {"the missing-newline marker is skipped", "a\nb", "@@\n-b\n+B\n\\ No newline at end of file\n",
            "a\nB"},
        {"a source with a final line feed keeps exactly one", "a\n",
            "@@\n-a\n+b\n\\ No newline at end of file\n", "b\n"},
        {"a source without one gets none", "a", "@@\n-a\n+b\n", "b"},
        {"a diff with CRLF endings applies to LF source", source, "@@\r\n-b\r\n+B\r\n", "a\nB\nc\nd\n"},
        {"CRLF source lines keep their carriage returns and miss LF context", "a\r\nb\r\n", "@@\n-a\n+A\n",
            "error: repair_patch_diff_context_not_found: diff context was not found in the latest source"},
        {"more old lines than the source has", "a\n", "@@\n-a\n-b\n-c\n+x\n",
            "error: repair_patch_diff_context_not_found: diff context was not found in the latest source"},
        {"removing and adding back the same line succeeds", source, "@@\n-a\n+a\n", source},
        {"an empty source is one empty line", "", "@@\n-\n+x\n", "x"},
    };
    // Unlike an exact pair with identical texts, a diff that removes a line and adds it back is
    // not refused; that row expects the source itself.
    for (const auto& c : cases)
        EXPECT_EQ(diff(c.source, c.diff), c.expected) << c.name;
}

// One edit written in five forms must give one result. The text fontSize: 12 occurs once in the
// source, which the two span modes need.
TEST(ApplySceneRepairPatchWithTargets, DispatchesEveryModeToItsRoutine)
{
    const std::string source = "const t = new PIXI.Text({ text: 'Hi', style: { fontSize: 12 } });\n";
    // The offset is searched for, so the target's span stays right if the source line is edited.
    const size_t at = source.find("fontSize: 12");
    const std::vector<SceneRepairResolvedTarget> targets = {target("T1", "fontSize: 12", at)};
    const std::string expected = "const t = new PIXI.Text({ text: 'Hi', style: { fontSize: 40 } });\n";
    // The diff drops the final line feed of source and expected and adds its own, so each hunk
    // line ends in exactly one. The ReplaceSpan entry must stay third, because the last check
    // picks it by index 2.
    const Patch patches[] = {
        Patch {Patch::ReplaceTarget {"T1", "fontSize: 40"}},
        Patch {Patch::ReplaceTargets {{{"T1", "fontSize: 40"}}}},
        Patch {Patch::ReplaceSpan {"fontSize: 12", "fontSize: 40"}},
        Patch {Patch::ReplaceSpans {{{"fontSize: 12", "fontSize: 40"}}}},
        Patch {Patch::UnifiedDiff {"@@\n-" + source.substr(0, source.size() - 1) + "\n+"
            + expected.substr(0, expected.size() - 1) + "\n"}},
    };
    for (const Patch& patch : patches)
        EXPECT_EQ(outcome(ai::apply_scene_repair_patch_with_targets(source, patch, targets)), expected)
            << patch.mode();
    // The span modes ignore the targets.
    EXPECT_EQ(outcome(ai::apply_scene_repair_patch_with_targets(source, patches[2], {})), expected);
}

} // namespace
