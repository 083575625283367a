/*
 * Checks two text helpers: one squeezes progress texts into a limit, the other turns scene titles
 * into keys for comparison. Both work on characters rather than bytes, which the tables test with
 * multi-byte text.
 */
#include "ai/planning/bounded_text.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Takes a string piece because std::string's own repeat takes a single char and could not repeat
// "é".
std::string repeated(std::string_view piece, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

// The ellipsis counts towards the limit: 241 x under a limit of 240 keep 239 and add one. White
// space is collapsed first, so blank text stays empty even at limit 0, where "abc" leaves the
// ellipsis alone.
TEST(BoundedProgressText, CollapsesWhiteSpaceAndCutsLongTextsToTheirLimitInCharacters)
{
    const struct {
        const char* name;
        std::string text;
        size_t limit;
        std::string expected;
    } cases[] = {
        {"runs of white space become one space", "  a\n\tb  ", 240, "a b"},
        {"a text of exactly the limit is unchanged", repeated("x", 240), 240, repeated("x", 240)},
        {"one character over keeps limit minus one and an ellipsis", repeated("x", 241), 240,
            repeated("x", 239) + "…"},
        {"multi-byte characters count once", repeated("é", 241), 240, repeated("é", 239) + "…"},
        {"four-byte characters count once", repeated("😀", 5), 4, repeated("😀", 3) + "…"},
        {"white space only gives an empty text", " \n\t\u3000 ", 240, ""},
        {"white space only stays empty under a limit of zero", "   ", 0, ""},
        {"a limit of zero gives the ellipsis alone", "abc", 0, "…"},
        {"no-break spaces are white space too", "a\u00a0\u00a0b", 10, "a b"},
        {"the cut keeps a space before the ellipsis", "ab cd", 4, "ab …"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ai::bounded_progress_text(c.text, c.limit), c.expected) << c.name;
}

// Characters are filtered before lower-casing. A typed combining mark drops out, but the U+0307
// that lower-casing "İ" produces stays.
TEST(NormalizedSceneName, KeepsLettersAndDigitsLowerCasedOneCharacterAtATime)
{
    const struct {
        const char* name;
        std::string title;
        std::string expected;
    } cases[] = {
        {"punctuation and spaces drop out", "Intro: The Map!", "introthemap"},
        {"a plain lower-case title", "intro the map", "introthemap"},
        {"digits stay", "Scene 12", "scene12"},
        {"no letters or digits give the empty key", "— !? —", ""},
        {"each capital sigma lower-cases alone", "ΣΑΣ", "σασ"},
        {"a dotted capital I has a two-character lower case", "İ", "i\u0307"},
        {"a script without case keeps its letters", "東京 タワー", "東京タワー"},
        {"combining marks drop out", "e\u0301", "e"},
        {"other numeric characters stay", "Ⅻ ½", "ⅻ½"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ai::normalized_scene_name(c.title), c.expected) << c.name;
}

} // namespace
