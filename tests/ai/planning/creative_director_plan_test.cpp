/*
 * Checks the full plan that is built from a compact director reply, or from the user's brief when
 * there is no director. Shots, layers and seams are converted one by one, small filters sort
 * layers and seams by name, and the scene starts are then worked out from durations and seams. The
 * JSON written from these records is compared as text, so key order matters as much as the values.
 */
#include "ai/planning/creative_director_plan.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using ai::DirectorLayoutStrategy;
using Names = std::vector<std::string>;

// Sets only a title and a length; texts and lists stay empty and the layout keeps its default.
ai::DirectorScenePlan scene_of(uint32_t frames)
{
    ai::DirectorScenePlan scene;
    scene.title = "S";
    scene.duration_frames = frames;
    return scene;
}

// Blanks and capitals stay as held, and an empty interaction is still written as a key with an
// empty text.
TEST(DirectorSharedLayerPlan, IsWrittenWithEveryKeyInFieldOrderAndItsTextsAsHeld)
{
    const ai::DirectorSharedLayerPlan layer {" Field ", "p", 3, 90, "Background", "persistent", "v", "m", ""};
    EXPECT_EQ(json::to_compact(layer.to_json()),
        R"({"title":" Field ","purpose":"p","startFrame":3,"durationFrames":90,"layer":"Background",)"
        R"("role":"persistent","visualBrief":"v","motionBrief":"m","interactionBrief":""})");
    const std::string one = json::to_compact(layer.to_json());
    EXPECT_EQ(json::to_compact(json::to_value(std::vector {layer, layer})), "[" + one + "," + one + "]");
    EXPECT_EQ(json::to_compact(json::to_value(std::vector<ai::DirectorSharedLayerPlan> {})), "[]");
}

// The director gives no start, so it is 0 at this stage. The seam number is the largest u64 and
// has to appear digit for digit, which it would not after passing through a double.
TEST(DirectorSeamPlan, IsWrittenBeforeNormalisationWithTheKindAsTheDirectorSpelledIt)
{
    const ai::DirectorSeamPlan seam
        = ai::seam_plan_from_director_seam({18446744073709551615ull, " Dissolve ", 12, ""});
    EXPECT_EQ(json::to_compact(seam.to_json()),
        R"({"afterSceneIndex":18446744073709551615,"kind":" Dissolve ","startFrame":0,"durationFrames":12,)"
        R"("purpose":""})");
}

// At most two surfaces are kept, picked in a fixed order and not in the order given: " Charts "
// and "PALETTE" come out as palette, charts. A yoga_static scene always gets layout first, which
// leaves room for one more.
TEST(DirectorSceneSurfaces, KeepsLayoutForYogaStaticScenesOnlyAndFirst)
{
    const struct {
        const char* name;
        Names capabilities;
        DirectorLayoutStrategy layout;
        Names expected;
    } cases[] = {
        {"yoga_static without capabilities", {}, DirectorLayoutStrategy::YogaStatic, {"layout"}},
        {"yoga_static keeps one further surface", {"charts", "palette"}, DirectorLayoutStrategy::YogaStatic,
            {"layout", "palette"}},
        {"measured drops layout", {"layout", "motion"}, DirectorLayoutStrategy::Measured, {"motion"}},
        {"measured loses the layout slot to nothing", {"layout", "palette", "motion"},
            DirectorLayoutStrategy::Measured, {"palette"}},
        {"freeform drops layout in capitals", {"LAYOUT"}, DirectorLayoutStrategy::Freeform, {}},
        {"any case and blanks are recognised", {" Charts ", "PALETTE"}, DirectorLayoutStrategy::Measured,
            {"palette", "charts"}},
    };
    for (const auto& c : cases) {
        const Names surfaces = ai::director_scene_surfaces(c.capabilities, c.layout);
        EXPECT_EQ(surfaces, c.expected) << c.name;
        // Applying the function to its own result must change nothing, so a plan that passes
        // through it twice keeps its surfaces.
        EXPECT_EQ(ai::director_scene_surfaces(surfaces, c.layout), surfaces) << c.name << " applied again";
    }
}

// A focal of blanks only counts as missing and takes the composition. The title keeps its blanks,
// the duration stays 0, and the capabilities go through the same selection as
// director_scene_surfaces, so charts gives way to layout and palette.
TEST(ScenePlanFromDirectorShot, TakesTheShotOverAndFillsABlankFocalWithTheComposition)
{
    ai::CompactDirectorShot shot {" T ", 0, "wide harbour", {"a"}, "  ", DirectorLayoutStrategy::YogaStatic,
        "m", "", "c", "t", {"charts", "palette"}};
    const ai::DirectorScenePlan scene = ai::scene_plan_from_director_shot(shot);
    EXPECT_EQ(scene.title, " T ");
    EXPECT_EQ(scene.focal, "wide harbour");
    EXPECT_EQ(scene.composition, "wide harbour");
    EXPECT_EQ(scene.capabilities, (Names {"layout", "palette"}));
    EXPECT_EQ(scene.layout_strategy, DirectorLayoutStrategy::YogaStatic);
    EXPECT_EQ(scene.duration_frames, 0u);

    shot.focal = "lighthouse";
    EXPECT_EQ(ai::scene_plan_from_director_shot(shot).focal, "lighthouse");
}

// The layer starts at 0 and takes the length of the sequence from the caller, since the director
// states neither. An unfamiliar layer name such as "midground" is kept.
TEST(SharedLayerPlanFromDirectorLayer, IsPersistentAndSpansTheGivenSequence)
{
    const ai::DirectorSharedLayerPlan layer
        = ai::shared_layer_plan_from_director_layer({"Field", "p", "midground", "v", "m", ""}, 420);
    EXPECT_EQ(
        layer, (ai::DirectorSharedLayerPlan {"Field", "p", 0, 420, "midground", "persistent", "v", "m", ""}));
}

TEST(FallbackScenePlanFromBrief, NamesCompletesAndTimesAScenePlannedWithoutTheDirector)
{
    // The last field says whether the heading is a real title. Here it is false, so the heading is
    // ignored and index 2 gives "Scene 3"; without a duration in the brief the default of 180
    // applies.
    const ai::StructuredSceneBrief untitled {"A long heading sentence", "brief text", std::nullopt, false};
    const ai::DirectorScenePlan scene = ai::fallback_scene_plan_from_brief(2, untitled, 180);
    EXPECT_EQ(scene.title, "Scene 3");
    EXPECT_EQ(scene.composition, "brief text");
    EXPECT_EQ(scene.duration_frames, 180u);
    EXPECT_EQ(scene.focal, "One dominant visual metaphor with subordinate copy and annotations.");
    EXPECT_EQ(scene.motion, ai::fallback_scene_motion);
    EXPECT_EQ(scene.camera, ai::fallback_scene_camera);
    EXPECT_EQ(scene.continuity, ai::fallback_scene_continuity);
    EXPECT_EQ(scene.transition, ai::fallback_scene_transition);
    EXPECT_TRUE(scene.copy.empty());
    EXPECT_TRUE(scene.capabilities.empty());
    EXPECT_EQ(scene.layout_strategy, DirectorLayoutStrategy::Measured);

    // A title is limited to 120 characters, ellipsis included, so 130 x become 119 and the
    // ellipsis. The brief's own 45 frames win over the default.
    const ai::StructuredSceneBrief titled {std::string(130, 'x'), "b", 45, true};
    const ai::DirectorScenePlan named = ai::fallback_scene_plan_from_brief(0, titled, 180);
    EXPECT_EQ(named.title, std::string(119, 'x') + "…");
    EXPECT_EQ(named.duration_frames, 45u);
}

// A heading that is not a title and a missing duration are written as null, so the keys are there
// in both cases. Unlike the fallback plan, this value keeps a title of 130 characters whole.
TEST(RecoveryShotValue, ShowsTheTitleAndDurationOnlyWhenTheBriefHasThem)
{
    EXPECT_EQ(json::to_compact(ai::recovery_shot_value({"Heading", "the section", std::nullopt, false})),
        R"({"title":null,"brief":"the section","durationFrames":null})");
    EXPECT_EQ(json::to_compact(ai::recovery_shot_value({std::string(130, 'y'), "s", 240, true})),
        R"({"title":")" + std::string(130, 'y') + R"(","brief":"s","durationFrames":240})");
}

// The whole name must match once trimmed, so "transitions" and "background-2" fail. The transition
// filter looks at the role and the background filter at the layer.
TEST(PlanFilters, MatchTrimmedNamesInAnyAsciiCase)
{
    const auto layer = [](std::string layer_text, std::string role) {
        ai::DirectorSharedLayerPlan out;
        out.layer = std::move(layer_text);
        out.role = std::move(role);
        return out;
    };
    EXPECT_TRUE(ai::is_transition_layer(layer("", " TransItion ")));
    EXPECT_FALSE(ai::is_transition_layer(layer("", "transitions")));
    EXPECT_TRUE(ai::is_background_layer(layer(" BACKGROUND", "")));
    EXPECT_FALSE(ai::is_background_layer(layer("background-2", "")));

    const auto seam = [](std::string kind) { return ai::DirectorSeamPlan {1, std::move(kind), 0, 0, ""}; };
    EXPECT_TRUE(ai::is_supported_seam_kind(seam(" Dissolve ")));
    EXPECT_TRUE(ai::is_supported_seam_kind(seam("WIPE")));
    EXPECT_TRUE(ai::is_supported_seam_kind(seam("cut")));
    EXPECT_FALSE(ai::is_supported_seam_kind(seam("fade")));
    EXPECT_FALSE(ai::is_supported_seam_kind(seam("")));
    EXPECT_FALSE(ai::is_supported_seam_kind(seam("   ")));
}

// A scene starts where the one before it ends, less the overlap of the seam between them: 0 + 90 -
// 12 = 78. Seams are numbered by the scene before them, counted from one.
TEST(RelativeSceneStartFrames, MovesStartsBackByOverlapsAndNeverByCuts)
{
    using Seams = std::vector<ai::DirectorSeamPlan>;
    const std::vector<ai::DirectorScenePlan> two = {scene_of(90), scene_of(120)};
    // Cuts are passed over in the search, so in the seventh row the wipe of 10 counts and the
    // later one of 20 does not: 90 - 10 = 80. "Cut" with a capital overlaps, so kinds must be
    // normalised before this call. With an offset of 3, seam 4 is the one after the first scene
    // here. Results stop at 0 and at the u32 maximum instead of wrapping.
    const struct {
        const char* name;
        std::vector<ai::DirectorScenePlan> scenes;
        uint32_t base;
        uint64_t offset;
        Seams seams;
        std::vector<uint32_t> expected;
    } cases[] = {
        {"a dissolve overlaps", two, 0, 0, {{1, "dissolve", 0, 12, ""}}, {0, 78}},
        {"a cut moves nothing", two, 0, 0, {{1, "cut", 0, 12, ""}}, {0, 90}},
        {"a kind other than exactly cut overlaps", two, 0, 0, {{1, "Cut", 0, 12, ""}}, {0, 78}},
        {"a seam after scene 0 changes nothing", two, 0, 0, {{0, "wipe", 0, 12, ""}}, {0, 90}},
        {"a seam past the last scene changes nothing", two, 0, 0, {{2, "wipe", 0, 12, ""}}, {0, 90}},
        {"a long wipe saturates at zero", two, 0, 0, {{1, "wipe", 0, 200, ""}}, {0, 0}},
        {"the first matching seam counts", two, 0, 0,
            {{1, "cut", 0, 0, ""}, {1, "wipe", 0, 10, ""}, {1, "wipe", 0, 20, ""}}, {0, 80}},
        {"the base shifts every start", two, 1000, 0, {}, {1000, 1090}},
        {"the offset renumbers the seams", two, 0, 3, {{4, "wipe", 0, 10, ""}}, {0, 80}},
        {"starts saturate", {scene_of(4294967295u), scene_of(5)}, 10, 0, {}, {10, 4294967295u}},
        {"no scenes", {}, 0, 0, {{1, "wipe", 0, 10, ""}}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ai::relative_scene_start_frames(c.scenes, c.base, c.offset, c.seams), c.expected) << c.name;
}

// Both briefs use the key names of the director's reply, not those of the plan: the layer's visual
// brief is written as composition. Its frames, layer and role are left out.
TEST(DirectorBriefs, EchoTheScenePlanAndTheLayerPlanInTheirKeyOrder)
{
    ai::DirectorScenePlan scene = scene_of(90);
    scene.copy = {"Hello"};
    scene.capabilities = {"layout"};
    scene.layout_strategy = DirectorLayoutStrategy::YogaStatic;
    EXPECT_EQ(json::to_compact(ai::scene_director_brief(scene)),
        R"({"title":"S","composition":"","copy":["Hello"],"focal":"","layout":"yoga_static","motion":"",)"
        R"("camera":"","continuity":"","transition":"","capabilities":["layout"]})");
    const ai::DirectorSharedLayerPlan layer {"Field", "p", 0, 90, "background", "persistent", "v", "m", ""};
    EXPECT_EQ(json::to_compact(ai::shared_layer_director_brief(layer)),
        R"({"title":"Field","purpose":"p","composition":"v","motion":"m","interaction":""})");
}

// Changing the copy's list and clip id must not reach the original, and assigning the original
// back must make the two equal again, the JSON brief included.
TEST(DirectorWriterItem, IsCopiedWhole)
{
    ai::DirectorWriterItem item;
    item.title = "T";
    item.director_brief = ai::scene_director_brief(scene_of(30));
    item.selected_sdk_capabilities = {"motion"};
    item.clip.clip_id = "desktop-run-main-1";
    item.duration_frames = 30;
    ai::DirectorWriterItem copy = item;
    copy.selected_sdk_capabilities.push_back("palette");
    copy.clip.clip_id = "other";
    EXPECT_EQ(item.selected_sdk_capabilities, (Names {"motion"}));
    EXPECT_EQ(item.clip.clip_id, "desktop-run-main-1");
    copy = item;
    EXPECT_EQ(copy, item);
}

} // namespace

namespace {

// The flag alone is not enough: a title of blanks and a tab is treated as missing, and index 4
// gives "Scene 5".
TEST(FallbackScenePlanFromBrief, NumbersABriefWhoseFlaggedTitleIsBlank)
{
    const ai::StructuredSceneBrief blank {" \t ", "b", std::nullopt, true};
    EXPECT_EQ(ai::fallback_scene_plan_from_brief(4, blank, 30).title, "Scene 5");
}

} // namespace
