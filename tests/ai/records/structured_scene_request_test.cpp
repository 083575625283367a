/*
 * Checks how a storyboard text is taken apart into a direction and a brief for each scene. The
 * first tests read single lines and settle what counts as a scene heading, which title and
 * duration it gives, and when the title is explicit. The later ones pass whole texts, where two or
 * more headings are needed before anything is split: the text ahead of the first heading becomes
 * the direction, and each brief runs from its heading to the next. More than 64 headings give an
 * error instead of a request.
 */
#include "ai/records/structured_scene_request.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using ai::StructuredSceneHeading;

// Puts the parsed parts into one string, so that a table row can state them together and a failed
// row shows all of them. A missing duration has its own words and cannot be mistaken for a
// duration of 0.
std::string describe(const std::optional<StructuredSceneHeading>& heading)
{
    if (!heading) return "not a heading";
    return fmt::format("title {}; {}; {}", heading->title,
        heading->duration_frames ? fmt::format("duration {}", *heading->duration_frames) : "no duration",
        heading->explicit_title ? "explicit" : "not explicit");
}

// A plain scene needs a number and a final scene must not have one. Markdown marks and quotes
// around the title are removed. After a colon, an unquoted title that ends in a full stop is read
// but is not explicit, while the same kind of title in a full pair of quotes is.
TEST(StructuredSceneHeading, ReadsTheExampleLines)
{
    // The duration is the end of the range minus its start: 180 to 360 gives 180, and +10 to 40
    // gives 30. An empty range such as 90 to 90, a range with the word "frames", or an end of
    // 4294967296, one more than 32 bits hold, gives no duration but still a heading. A parenthesis
    // that is never closed makes the line no heading at all.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SCENE 1: Opening", "title Opening; no duration; explicit"},
        {"## **Scene 3 (180\u2013360f) \u2014 Product reveal**",
            "title Product reveal; duration 180; explicit"},
        {"> FINAL SCENE: \u201cThanks for watching!\u201d",
            "title Thanks for watching!; no duration; explicit"},
        {"Scene 2: The camera pulls back. Logo fades in.",
            "title The camera pulls back. Logo fades in.; no duration; not explicit"},
        {"Scene 2 Opening", "not a heading"},
        {"SCENE: Opening", "not a heading"},
        {"FINAL SCENE 7: Outro", "not a heading"},
        {"SCENE 4 (0-90 frames) \u2014 Outro", "title Outro; no duration; explicit"},
        {"SCENE 5 (90\u201390f): Hold", "title Hold; no duration; explicit"},
        {"SCENE 5 (+10-40F): Build", "title Build; duration 30; explicit"},
        {"SCENE 5 (10\u201340f \u2014 Build", "not a heading"},
        {"> ### **Scene 1: Intro", "title Intro; no duration; explicit"},
        {"__Scene 1 - Intro__", "title Intro; no duration; explicit"},
        {"Scene 1: Intro\r\n", "title Intro; no duration; explicit"},
        {"SCENE 1:", "not a heading"},
        {"SCENE 1: \"\"", "not a heading"},
        {"Scene 9: 'Quoted: yes.'", "title Quoted: yes.; no duration; explicit"},
        {"Scene 9: \"half quoted.", "title half quoted.; no duration; not explicit"},
        {"Scene 9 (4294967295-4294967296): Overflow", "title Overflow; no duration; explicit"},
        {"scene 12 \u2013 lower case", "title lower case; no duration; explicit"},
        {"SCEN", "not a heading"},
        {"######", "not a heading"},
    };
    for (const auto& [line, expected] : cases)
        EXPECT_EQ(describe(ai::structured_scene_heading(line)), expected) << line;
}

TEST(StructuredSceneHeading, AColonTitleIsExplicitUpToSeventyTwoCharacters)
{
    const std::string title72(72, 'x');
    const std::string title73(73, 'x');
    EXPECT_TRUE(ai::structured_scene_heading("Scene 1: " + title72)->explicit_title);
    EXPECT_FALSE(ai::structured_scene_heading("Scene 1: " + title73)->explicit_title);
    // The length limit belongs to the colon form; after a dash the same 73 characters are still
    // explicit.
    EXPECT_TRUE(ai::structured_scene_heading("Scene 1 - " + title73)->explicit_title);
    // Characters, not bytes: 72 two-byte letters are still a short title.
    std::string wide;
    for (int i = 0; i < 72; ++i)
        wide += "\u00e9";
    EXPECT_TRUE(ai::structured_scene_heading("Scene 1: " + wide)->explicit_title);
}

// Upper-casing can change a text's length, so an offset found in the upper-cased form is applied
// to the line itself only where it starts a character, and the title keeps the line's own bytes.
TEST(StructuredSceneHeading, OffsetsFromTheUpperCasedTextAreAppliedToTheLineItself)
{
    // In the "ﬁ" row the upper-cased words end at offset 11, but in the line itself byte 11 is the
    // last "e" of "scene" and not the colon, so no title can be read there.
    const std::vector<std::pair<std::string, std::string>> cases = {
        // "ſ" (two bytes) upper-cases to "S" (one): the offset after the digits lands on the digit.
        {"\u017fcene 1: Intro", "not a heading"},
        {"\u017fcene 12345", "not a heading"},
        // "ﬁ" (three bytes) upper-cases to "FI" (two).
        {"\ufb01nal scene: Outro", "not a heading"},
        // "ß" upper-cases to "SS": the title is cut from the line, not from its upper-cased form.
        {"FINAL SCENE: Stra\u00dfe", "title Stra\u00dfe; no duration; explicit"},
        {"scene 3 \u2014 \u00df\u00df", "title \u00df\u00df; no duration; explicit"},
    };
    for (const auto& [line, expected] : cases)
        EXPECT_EQ(describe(ai::structured_scene_heading(line)), expected) << line;
}

TEST(CreateSceneRequest, FewerThanTwoHeadingsKeepTheWholeTextAsDirection)
{
    // A single heading is not split off: its line stays in the direction along with the text
    // around it. Only the ends are trimmed, and an empty text is accepted too.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  A launch video\nwith three beats  \n", "A launch video\nwith three beats"},
        {"Intro text\nSCENE 1: Only one\nbody\n", "Intro text\nSCENE 1: Only one\nbody"},
        {"", ""},
    };
    for (const auto& [text, direction] : cases) {
        const auto request = ai::create_scene_request(text);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->direction, direction);
        EXPECT_TRUE(request->briefs.empty());
        EXPECT_TRUE(request->active_motion_skill_ids.empty());
    }
}

TEST(CreateSceneRequest, SplitsTheStoryboardIntoBriefsThatBeginWithTheirHeadings)
{
    // The lines end in \r\n to show that the endings inside a brief are kept, while the blank
    // lines before the next heading are dropped.
    const std::string text
        = "Brand: Acme. Calm tone.\r\n\r\n## SCENE 1 (0-90f) \u2014 Hook\r\nA bold claim.\r\n"
          "\r\nFINAL SCENE: \u201cBuy now!\u201d\r\nLogo and URL.\r\n";
    const auto request = ai::create_scene_request(text);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->direction, "Brand: Acme. Calm tone.");
    ASSERT_EQ(request->briefs.size(), 2u);
    // The brief keeps the heading line with its markup; only the title is cleaned. The range 0-90f
    // gives the 90 frames.
    EXPECT_EQ(request->briefs[0],
        (ai::StructuredSceneBrief {"Hook", "## SCENE 1 (0-90f) \u2014 Hook\r\nA bold claim.", 90, true}));
    EXPECT_EQ(request->briefs[1],
        (ai::StructuredSceneBrief {
            "Buy now!", "FINAL SCENE: \u201cBuy now!\u201d\r\nLogo and URL.", std::nullopt, true}));
}

TEST(CreateSceneRequest, TwoHeadingsWithoutTextBeforeGiveAnEmptyDirection)
{
    // The second heading is the last line, with no body and no newline after it, and still gives a
    // brief.
    const auto request = ai::create_scene_request("Scene 1: A\nfirst\nScene 2: B");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->direction, "");
    ASSERT_EQ(request->briefs.size(), 2u);
    EXPECT_EQ(request->briefs[0].brief, "Scene 1: A\nfirst");
    EXPECT_EQ(request->briefs[1].brief, "Scene 2: B");
}

// Makes one heading for each scene, numbered from 1, so the number of headings is exactly the
// argument. The bodies do not look like headings and cannot add to it.
std::string storyboard(size_t scenes)
{
    std::string text = "Direction\n";
    for (size_t i = 1; i <= scenes; ++i)
        text += fmt::format("SCENE {}: Beat {}\nBody {}\n", i, i, i);
    return text;
}

TEST(CreateSceneRequest, SixtyFourHeadingsGiveSixtyFourBriefsAndSixtyFiveAreRefused)
{
    const auto accepted = ai::create_scene_request(storyboard(64));
    ASSERT_TRUE(accepted);
    ASSERT_EQ(accepted->briefs.size(), 64u);
    // Index 63 is scene 64, so the last scene at the limit is kept, in order and with its body.
    EXPECT_EQ(accepted->briefs[63].title, "Beat 64");
    EXPECT_EQ(accepted->briefs[63].brief, "SCENE 64: Beat 64\nBody 64");

    // One scene over the limit refuses the whole text rather than cutting it to 64, and the error
    // gives the number found.
    const auto refused = ai::create_scene_request(storyboard(65));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
        "This storyboard contains 65 authored scenes; the desktop currently supports at most 64 scenes in "
        "one "
        "creation run. Split the storyboard into consecutive requests so no scene is silently discarded.");
}

} // namespace
