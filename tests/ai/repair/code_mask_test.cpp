/*
 * Checks a per-byte JavaScript mask that separates code from strings, templates and comments, and
 * then two searches over source text. The mask is built first; matching_code_delimiter takes it
 * together with the source it came from, because a bracket counts only where the mask marks code.
 * find_text works on plain text and needs no mask.
 */
#include "ai/repair/code_mask.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// The mask as text: 'c' for code, '.' for masked bytes.
std::string mask_text(std::string_view source)
{
    const ai::CodeMask mask = ai::javascript_code_mask(source);
    // The mask has one entry per byte, not per character, so é takes two places in an expected
    // string.
    EXPECT_EQ(mask.size(), source.size());
    std::string out;
    for (const uint8_t entry : mask)
        out += entry ? 'c' : '.';
    return out;
}

TEST(JavascriptCodeMask, MasksStringsTemplatesAndCommentsWithTheirDelimiters)
{
    // Both delimiters belong to the masked run: in a='b\'c';d the literal covers bytes 2 to 7,
    // which gives cc......cc. An unclosed literal or comment masks through the last byte. A slash
    // that starts no comment stays code, so a quote in a regular expression begins a string.
    const struct {
        const char* name;
        std::string source;
        std::string expected;
    } cases[] = {
        {"an escaped quote does not close the literal", R"(a='b\'c';d)", "cc......cc"},
        {"comment markers inside a string are not a comment", R"(x="//";y)", "cc....cc"},
        {"a quote inside a comment opens no string", "/* ' */a", ".......c"},
        {"a template substitution is masked with its template", "`a${b}c`;d", "........cc"},
        {"a line comment masks its line feed", "a//b\nc", "c....c"},
        {"an unterminated block comment masks to the end", "a/*b", "c..."},
        {"slash star slash opens a comment without closing it", "/*/x", "...."},
        {"a block comment closes at its first star slash", "/**/x*/", "....ccc"},
        {"a backslash at the end keeps the string open", "a'\\", "c.."},
        {"division and divide-assign stay code", "a/b;c/=2;", "ccccccccc"},
        {"a slash at the very end stays code", "a/", "cc"},
        {"no strings or comments", "let x = 1;", "cccccccccc"},
        {"an empty source", "", ""},
        {"a double quote inside single quotes", R"('"'x)", "...c"},
        {"a regular expression's quote opens a string", "/'/;x", "c...."},
        {"multi-byte characters outside strings are code", "é='é'", "ccc...."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mask_text(c.source), c.expected) << c.name;
}

std::optional<size_t> match(std::string_view source, size_t position, char open = '(', char close = ')')
{
    const ai::CodeMask mask = ai::javascript_code_mask(source);
    return ai::matching_code_delimiter(source, mask, position, open, close);
}

TEST(MatchingCodeDelimiter, CountsOnlyCodeBytesOfTheGivenPair)
{
    EXPECT_EQ(match("f(a, (b), c)", 1), 11u);
    EXPECT_EQ(match("f(a, (b), c)", 5), 7u);
    // The ) at byte 3 is inside a string, so the one at byte 5 closes the call.
    EXPECT_EQ(match("f(')')", 1), 5u);
    EXPECT_EQ(match("f([a, {b})", 1), 9u) << "other bracket kinds are ignored";
    // The brace at 6 is masked, and the pair at 13 and 17 raises and lowers the depth, which
    // leaves 19 as the match.
    EXPECT_EQ(match("{ a: '}', b: { c } }", 0, '{', '}'), 19u);
    EXPECT_FALSE(match("f((a)", 1)) << "one more ( than )";
    EXPECT_FALSE(match("'(' + (a)", 1)) << "a ( inside a string";
    EXPECT_FALSE(match("f(a)", 0)) << "the byte is not the open byte";
    EXPECT_FALSE(match("f(a)", 4)) << "at the end";
    EXPECT_FALSE(match("f(a)", 400)) << "past the end";
}

TEST(MatchingCodeDelimiter, AMaskShorterThanTheSourceIsNeverReadPastItsEnd)
{
    const std::string source = "f(a)";
    // Covers bytes 0 and 1 of four: the opener at 1 has an entry, its closer at 3 has none.
    const ai::CodeMask mask = {1, 1};
    EXPECT_FALSE(ai::matching_code_delimiter(source, mask, 1, '(', ')'));
    EXPECT_FALSE(ai::matching_code_delimiter(source, mask, 3, '(', ')'));
}

TEST(FindText, FindsTheFirstOccurrenceInsideTheBounds)
{
    EXPECT_EQ(ai::find_text("abcabc", "bc", 0), 1u);
    EXPECT_EQ(ai::find_text("abcabc", "bc", 2), 4u);
    // The end bound limits the whole occurrence: bc at 4 would end at 6, past 5. An end beyond the
    // text, such as 900 below, acts as the text's length.
    EXPECT_EQ(ai::find_text("abcabc", "bc", 2, 5), std::string_view::npos);
    // An empty needle finds nothing, unlike std::string_view::find, which would return 0 here.
    EXPECT_EQ(ai::find_text("abc", "", 0), std::string_view::npos);
    EXPECT_EQ(ai::find_text("abc", "c", 9), std::string_view::npos);
    EXPECT_EQ(ai::find_text("abc", "c", 0, 900), 2u);
}

} // namespace
