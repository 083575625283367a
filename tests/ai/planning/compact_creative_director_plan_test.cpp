/*
 * Checks the reader that turns a director's JSON reply into a compact plan of shots, shared layers
 * and seams. Records may come as objects or as arrays in field order, optional values may be left
 * out, and any breach of the rules fails the whole reply with a message that gives line and
 * column. The reader checks shape and number range only; values that make no sense in a plan, such
 * as a zero duration, pass through as written.
 */
#include "ai/planning/compact_creative_director_plan.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using ai::CompactCreativeDirectorPlan;
using ai::DirectorLayoutStrategy;
using ai::read_compact_director_plan;

// Holds just the four keys a shot cannot do without; the other seven have defaults.
constexpr std::string_view minimal_shot
    = R"({"title":"Dawn","duration":180,"composition":"harbour","motion":"rise"})";

// The text before the shot is 43 characters long, so a shot starts at column 44. The columns
// expected in the rejection table rest on this, and changing the wrapper shifts them all: the six
// characters of "shot" with its quotes end at 43 + 6 = 49.
std::string reply_with_shot(std::string_view shot)
{
    return std::string(R"({"direction":"d","continuity":"c","shots":[)") + std::string(shot) + "]}";
}

TEST(CompactDirectorPlanReader, AReplyWithOnlyTheRequiredKeysTakesEveryDefault)
{
    const auto plan = read_compact_director_plan(reply_with_shot(minimal_shot));
    // The assertion has to stop the test here, because the lines below read through plan and would
    // have no value to look at. The streamed error tells why the reading failed.
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(plan->direction, "d");
    EXPECT_EQ(plan->continuity, "c");
    EXPECT_TRUE(plan->shared_layers.empty());
    EXPECT_TRUE(plan->seams.empty());
    ASSERT_EQ(plan->shots.size(), 1u);
    const ai::CompactDirectorShot& shot = plan->shots[0];
    EXPECT_EQ(shot.title, "Dawn");
    EXPECT_EQ(shot.duration, 180u);
    EXPECT_EQ(shot.composition, "harbour");
    EXPECT_EQ(shot.motion, "rise");
    EXPECT_TRUE(shot.copy.empty());
    EXPECT_TRUE(shot.capabilities.empty());
    EXPECT_EQ(shot.focal, "");
    EXPECT_EQ(shot.camera, "");
    EXPECT_EQ(shot.continuity, "");
    EXPECT_EQ(shot.transition, "");
    EXPECT_EQ(shot.layout, DirectorLayoutStrategy::Measured);
}

// Besides covering the keys, the reply uses the largest u32 for a duration and the largest u64 for
// a seam number, so a narrower type or a detour through double would show. "Dissolve " keeps its
// capital and trailing blank: the reader does not tidy texts.
TEST(CompactDirectorPlanReader, ReadsEveryKeyOfEveryRecord)
{
    const auto plan = read_compact_director_plan(R"({"direction":"thesis","continuity":"motif","shots":[
        {"title":"A","duration":0,"composition":"c","copy":["one","two"],"focal":"f","layout":"yoga_static",
         "motion":"m","camera":"cam","continuity":"in","transition":"out","capabilities":["charts"]},
        {"title":"","duration":4294967295,"composition":"","layout":"freeform","motion":""}],
      "sharedLayers":[{"title":"Field","purpose":"p","layer":"background","composition":"v","motion":"mm",
        "interaction":"i"},{"title":"Notes","purpose":"p2","layer":"foreground","composition":"v2","motion":"m2"}],
      "seams":[{"after":18446744073709551615,"kind":"Dissolve ","duration":12,"purpose":"why"}]})");
    ASSERT_TRUE(plan.has_value()) << plan.error();
    ASSERT_EQ(plan->shots.size(), 2u);
    // The initialiser follows the field order, which is also the order the array form uses.
    EXPECT_EQ(plan->shots[0],
        (ai::CompactDirectorShot {"A", 0, "c", {"one", "two"}, "f", DirectorLayoutStrategy::YogaStatic, "m",
            "cam", "in", "out", {"charts"}}));
    EXPECT_EQ(plan->shots[1].duration, 4294967295u);
    EXPECT_EQ(plan->shots[1].layout, DirectorLayoutStrategy::Freeform);
    ASSERT_EQ(plan->shared_layers.size(), 2u);
    EXPECT_EQ(plan->shared_layers[0],
        (ai::CompactDirectorSharedLayer {"Field", "p", "background", "v", "mm", "i"}));
    EXPECT_EQ(plan->shared_layers[1].interaction, "");
    ASSERT_EQ(plan->seams.size(), 1u);
    EXPECT_EQ(plan->seams[0], (ai::CompactDirectorSeam {18446744073709551615ull, "Dissolve ", 12, "why"}));
}

// In the array form only values at the end can be left out. The shot has to spell out its copy,
// focal and layout, optional as they are in an object, because the required motion comes after
// them; camera and what follows take their defaults. A layout may also be an object with the name
// as its key and null as its value.
TEST(CompactDirectorPlanReader, AcceptsTheArrayFormsAndTheObjectFormOfALayoutStrategy)
{
    const auto plan = read_compact_director_plan(R"(["d","c",[["T",30,"comp",[],"",{"yoga_static":null},"m"]],
        [["L","p","foreground","v","m"]],[[1,"wipe",4,"why"]]])");
    ASSERT_TRUE(plan.has_value()) << plan.error();
    ASSERT_EQ(plan->shots.size(), 1u);
    EXPECT_EQ(plan->shots[0].title, "T");
    EXPECT_EQ(plan->shots[0].layout, DirectorLayoutStrategy::YogaStatic);
    EXPECT_EQ(plan->shots[0].camera, "");
    EXPECT_EQ(plan->shared_layers[0].layer, "foreground");
    EXPECT_EQ(plan->seams[0].after, 1u);

    // Direction, continuity and shots are enough at the top level; the layers and seams at the end
    // may be missing.
    const auto short_plan = read_compact_director_plan(R"(["d","c",[]])");
    ASSERT_TRUE(short_plan.has_value()) << short_plan.error();
    EXPECT_TRUE(short_plan->shots.empty());
}

// Each row breaks one rule and pins the whole message. The column is where the reader noticed the
// breach: the closing brace for a missing field, the end of the key for an unknown or repeated
// one, the end of the value for a wrong number.
TEST(CompactDirectorPlanReader, RejectsEveryBreachOfTheReadingRulesWithAPositionedMessage)
{
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"a shot without motion", reply_with_shot(R"({"title":"A","duration":1,"composition":"c"})"),
            "missing field `motion` at line 1 column 87"},
        {"a reply without shots", R"({"direction":"d","continuity":"c"})",
            "missing field `shots` at line 1 column 34"},
        {"a shot with a key outside its eleven",
            reply_with_shot(R"({"title":"A","duration":1,"composition":"c","motion":"m","mood":"x"})"),
            "unknown field `mood`, expected one of `title`, `duration`, `composition`, `copy`, `focal`, "
            "`layout`, "
            "`motion`, `camera`, `continuity`, `transition`, `capabilities` at line 1 column 106"},
        {"a sixth top-level key", R"({"direction":"d","continuity":"c","shots":[],"notes":1})",
            "unknown field `notes`, expected one of `direction`, `continuity`, `shots`, `sharedLayers`, "
            "`seams` at "
            "line 1 column 52"},
        {"a key repeated with the same value",
            reply_with_shot(R"({"title":"A","title":"A","duration":1,"composition":"c","motion":"m"})"),
            "duplicate field `title` at line 1 column 63"},
        {"a layout in another letter case",
            reply_with_shot(
                R"({"title":"A","duration":1,"composition":"c","motion":"m","layout":"Measured"})"),
            "unknown variant `Measured`, expected one of `measured`, `yoga_static`, `freeform` at line 1 "
            "column "
            "119"},
        {"a layout outside the three",
            reply_with_shot(
                R"({"title":"A","duration":1,"composition":"c","motion":"m","layout":{"grid":null}})"),
            "unknown variant `grid`, expected one of `measured`, `yoga_static`, `freeform` at line 1 column "
            "116"},
        {"a layout object whose value is not null",
            reply_with_shot(
                R"({"title":"A","duration":1,"composition":"c","motion":"m","layout":{"measured":1}})"),
            "invalid type: integer `1`, expected unit variant at line 1 column 122"},
        {"a duration with a fraction",
            reply_with_shot(R"({"title":"A","duration":180.0,"composition":"c","motion":"m"})"),
            "invalid type: floating point `180.0`, expected u32 at line 1 column 72"},
        {"a duration with an exponent",
            reply_with_shot(R"({"title":"A","duration":1.8e2,"composition":"c","motion":"m"})"),
            "invalid type: floating point `180.0`, expected u32 at line 1 column 72"},
        {"a negative duration",
            reply_with_shot(R"({"title":"A","duration":-30,"composition":"c","motion":"m"})"),
            "invalid value: integer `-30`, expected u32 at line 1 column 70"},
        {"a duration past 32 bits",
            reply_with_shot(R"({"title":"A","duration":4294967296,"composition":"c","motion":"m"})"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 77"},
        {"a duration given as a string",
            reply_with_shot(R"({"title":"A","duration":"180","composition":"c","motion":"m"})"),
            "invalid type: string \"180\", expected u32 at line 1 column 72"},
        {"null for a defaulted list", R"({"direction":"d","continuity":"c","shots":[],"sharedLayers":null})",
            "invalid type: null, expected a sequence at line 1 column 64"},
        {"null for a defaulted text",
            reply_with_shot(R"({"title":"A","duration":1,"composition":"c","motion":"m","focal":null})"),
            "invalid type: null, expected a string at line 1 column 112"},
        {"a string where the copy list belongs",
            reply_with_shot(R"({"title":"A","duration":1,"composition":"c","motion":"m","copy":"line"})"),
            "invalid type: string \"line\", expected a sequence at line 1 column 113"},
        {"one bad copy line",
            reply_with_shot(R"({"title":"A","duration":1,"composition":"c","motion":"m","copy":["a",2]})"),
            "invalid type: integer `2`, expected a string at line 1 column 113"},
        {"a shot that is a string", reply_with_shot(R"("shot")"),
            "invalid type: string \"shot\", expected struct CompactDirectorShot at line 1 column 49"},
        {"a seam without purpose",
            R"({"direction":"d","continuity":"c","shots":[],"seams":[{"after":1,"kind":"cut","duration":0}]})",
            "missing field `purpose` at line 1 column 91"},
        {"a negative seam number",
            R"({"direction":"d","continuity":"c","shots":[],"seams":[{"after":-1,"kind":"cut","duration":0,"purpose":""}]})",
            "invalid value: integer `-1`, expected u64 at line 1 column 65"},
        {"a layer without composition",
            R"({"direction":"d","continuity":"c","shots":[],"sharedLayers":[{"title":"t","purpose":"p","layer":"x","motion":"m"}]})",
            "missing field `composition` at line 1 column 113"},
        {"an array form with too few required values", R"(["d","c"])",
            "invalid length 2, expected struct CompactCreativeDirectorPlan with 5 elements at line 1 column "
            "9"},
        {"an array form with too many values", R"(["d","c",[],[],[],1])",
            "trailing characters at line 1 column 19"},
        {"two objects in a row", R"({"direction":"d","continuity":"c","shots":[]} {"direction":"d"})",
            "trailing characters at line 1 column 47"},
        {"malformed JSON", "{\"direction\":\"d\",\n\"continuity\":}", "expected value at line 2 column 14"},
    };
    for (const auto& c : cases) {
        const auto plan = read_compact_director_plan(c.text);
        // Reading the error of a successful result is not allowed, so an accepted reply ends the
        // test here and the rows after it do not run.
        ASSERT_FALSE(plan.has_value()) << c.name;
        EXPECT_EQ(plan.error(), c.expected) << c.name;
    }
}

// Seam numbers count from one in the plan code, so 0 lies after no shot, yet the reader accepts
// it. Code that uses the plan has to deal with such a seam and with a shot of no frames.
TEST(CompactDirectorPlanReader, ReadsASeamAfterShotZeroAndAZeroDurationAsWritten)
{
    const auto plan
        = read_compact_director_plan(R"({"direction":"","continuity":"","shots":[{"title":"","duration":0,
        "composition":"","motion":""}],"seams":[{"after":0,"kind":"","duration":0,"purpose":""}]})");
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(plan->shots[0].duration, 0u);
    EXPECT_EQ(plan->seams[0].after, 0u);
}

// The written names are the same lower-case spellings the reader accepts, so a layout that is
// written out can be read back.
TEST(DirectorLayoutStrategy, IsWrittenAsItsName)
{
    EXPECT_EQ(ai::director_layout_strategy_name(DirectorLayoutStrategy::Measured), "measured");
    EXPECT_EQ(ai::director_layout_strategy_name(DirectorLayoutStrategy::YogaStatic), "yoga_static");
    EXPECT_EQ(ai::director_layout_strategy_name(DirectorLayoutStrategy::Freeform), "freeform");
    EXPECT_EQ(
        ai::director_layout_strategy_json(DirectorLayoutStrategy::YogaStatic), json::Value("yoga_static"));
}

} // namespace
