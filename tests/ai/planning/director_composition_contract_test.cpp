/*
 * Checks the function that brings a director plan into line with the timeline rules, changing the
 * plan in place and answering whether it could. Plans with contradictory seams, layers or
 * durations are refused, while unsupported seam kinds, surplus layers and untidy texts are
 * repaired. Seam overlaps shorten the sequence, so seam starts and the background's length follow
 * from the scene durations minus those overlaps. A plan of two or more scenes also ends up with
 * exactly one background layer across the whole span, either the director's own or a default one.
 */
#include "ai/planning/director_composition_contract.h"
#include "plan_fixtures.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace planning_test;
using ai::CreativeDirectorPlan;

TEST(CompositionContract, AnswersFalseForThePlansItCannotRepair)
{
    const struct {
        const char* name;
        // Builds the plan only when its case runs, so plans that need several statements can sit
        // in the table beside the short ones.
        std::function<CreativeDirectorPlan()> make;
    } cases[] = {
        {"no scenes", [] { return plan_of({}); }},
        {"no scenes with a seam",
            [] {
                auto plan = plan_of({});
                plan.seams = {seam(1, "dissolve", 4)};
                return plan;
            }},
        {"one scene with a seam",
            [] {
                auto plan = plan_of({90});
                // A seam joins two scenes, so a single scene leaves no place for one, not even for
                // a cut without frames.
                plan.seams = {seam(1, "cut", 0, "")};
                return plan;
            }},
        {"four scenes with four seams",
            [] {
                auto plan = plan_of({90, 90, 90, 90});
                // Four scenes have three boundaries, so a fourth seam is one too many; it also has
                // to repeat a boundary.
                plan.seams = {seam(1, "wipe", 4), seam(2, "wipe", 4), seam(3, "wipe", 4), seam(3, "wipe", 4)};
                return plan;
            }},
        {"a seam after scene 0",
            [] {
                auto plan = plan_of({90, 90});
                plan.seams = {seam(0, "dissolve", 4)};
                return plan;
            }},
        {"a seam after the last scene",
            [] {
                auto plan = plan_of({90, 90});
                // Seam positions count from 1 and name the scene before the boundary, so with two
                // scenes only 1 is valid.
                plan.seams = {seam(2, "dissolve", 4)};
                return plan;
            }},
        {"two seams after the same scene",
            [] {
                auto plan = plan_of({90, 90, 90});
                plan.seams = {seam(1, "dissolve", 4), seam(1, "wipe", 4)};
                return plan;
            }},
        {"a dissolve of one frame",
            [] {
                auto plan = plan_of({90, 90});
                // An overlap of a single frame is refused, while the 4 frames used in other cases
                // are long enough.
                plan.seams = {seam(1, "dissolve", 1)};
                return plan;
            }},
        {"a dissolve as long as the shorter scene",
            [] {
                auto plan = plan_of({90, 30});
                // The overlap must be shorter than both scenes: 30 frames would use up the whole
                // second scene.
                plan.seams = {seam(1, "dissolve", 30)};
                return plan;
            }},
        {"a dissolve with a blank purpose",
            [] {
                auto plan = plan_of({90, 90});
                plan.seams = {seam(1, "dissolve", 4, " \n")};
                return plan;
            }},
        {"a cut starting at 0 after a first scene",
            [] {
                auto plan = plan_of({90, 90});
                // The start must equal the nominal end of the scene before it, which is 90 here,
                // not 0.
                plan.seams = {seam(1, "cut", 0, "")};
                return plan;
            }},
        {"a cut with frames",
            [] {
                auto plan = plan_of({90, 90});
                // The start of 90 is right, so the two frames are the only ground for refusal; the
                // next case does the same for the purpose.
                plan.seams = {seam(1, "cut", 2, "", 90)};
                return plan;
            }},
        {"a cut with a purpose",
            [] {
                auto plan = plan_of({90, 90});
                plan.seams = {seam(1, "cut", 0, "why", 90)};
                return plan;
            }},
        {"a middle scene too short for both of its overlaps",
            [] {
                auto plan = plan_of({60, 30, 60});
                // Each overlap alone fits into the 30 frames of the middle scene, but together
                // they need 20 + 15 = 35.
                plan.seams = {seam(1, "dissolve", 20), seam(2, "wipe", 15)};
                return plan;
            }},
        {"a one-scene plan with five layers",
            [] {
                auto plan = plan_of({90});
                // With one scene no background is added and surplus layers are not dropped, so a
                // fifth layer makes the plan fail. Plans of several scenes drop the surplus
                // instead.
                for (int i = 0; i < 5; ++i)
                    plan.shared_layers.push_back(layer("Layer " + std::to_string(i), "foreground", 0, 90));
                return plan;
            }},
        {"a midground layer",
            [] {
                auto plan = plan_of({90});
                plan.shared_layers = {layer("Haze", "midground", 0, 90)};
                return plan;
            }},
        {"a layer titled like a scene",
            [] {
                auto plan = plan_of({90});
                // Titles are compared by a key that ignores case and punctuation, so "intro" and
                // "Intro!" count as the same name.
                plan.scenes[0].title = "intro";
                plan.shared_layers = {layer("Intro!", "foreground", 0, 90)};
                return plan;
            }},
        {"two layers with one key",
            [] {
                auto plan = plan_of({90});
                // The layers differ in length, which does not help: the key alone decides whether
                // two of them clash.
                plan.shared_layers
                    = {layer("Notes", "foreground", 0, 90), layer("NOTES", "foreground", 0, 45)};
                return plan;
            }},
        {"a layer title of white space only",
            [] {
                auto plan = plan_of({90});
                plan.shared_layers = {layer(" \t ", "foreground", 0, 90)};
                return plan;
            }},
        {"a layer without visual brief",
            [] {
                auto plan = plan_of({90});
                plan.shared_layers = {layer("Notes", "foreground", 0, 90)};
                plan.shared_layers[0].visual_brief = " ";
                return plan;
            }},
        {"a layer ending past the span",
            [] {
                auto plan = plan_of({90, 90});
                // The layer would end at 10 + 175 = 185, past the 180 frames of the two scenes.
                plan.shared_layers = {layer("Notes", "foreground", 10, 175)};
                return plan;
            }},
        {"a layer of no frames",
            [] {
                auto plan = plan_of({90});
                plan.shared_layers = {layer("Notes", "foreground", 10, 0)};
                return plan;
            }},
        {"a layer whose end passes 32 bits",
            [] {
                auto plan = plan_of({90});
                // In 32 bits the end would wrap round to 1 and seem to lie inside the 90 frames,
                // so the sum has to be formed in a wider type.
                plan.shared_layers = {layer("Notes", "foreground", 4294967295u, 2)};
                return plan;
            }},
        {"a role other than persistent",
            [] {
                auto plan = plan_of({90});
                plan.shared_layers = {layer("Notes", "foreground", 0, 90, "accent")};
                return plan;
            }},
        {"scene durations past 32 bits",
            [] {
                return plan_of({4294967295u, 1});
            }},
        {"scene durations past 32 bits ending with an empty scene",
            [] {
                // The limit is passed at the second scene and the last one adds nothing, so a
                // check that looks only at the final addition would let a wrapped total through.
                return plan_of({4294967295u, 1, 0});
            }},
    };
    for (const auto& c : cases) {
        CreativeDirectorPlan plan = c.make();
        EXPECT_FALSE(ai::normalize_director_composition_contract(plan)) << c.name;
    }
}

TEST(CompositionContract, DropsUnsupportedSeamsAndStoresKindsTrimmedInLowerCase)
{
    CreativeDirectorPlan plan = plan_of({90, 90, 90});
    // Only dissolve survives. The other two share a boundary, yet they do not count as duplicates
    // because unsupported kinds are dropped before that rule applies. The start is 90 + 90 - 10 =
    // 170.
    plan.seams = {seam(2, " Dissolve ", 10), seam(1, "fade", 10), seam(1, "", 10)};
    ASSERT_TRUE(ai::normalize_director_composition_contract(plan));
    ASSERT_EQ(plan.seams.size(), 1u);
    EXPECT_EQ(plan.seams[0].kind, "dissolve");
    EXPECT_EQ(plan.seams[0].start_frame, 170u);
}

TEST(CompositionContract, StampsSeamStartsFromTheOverlapsAndSortsThem)
{
    CreativeDirectorPlan plan = plan_of({60, 30, 60});
    // The seams are given in reverse order. After sorting, the first starts at 60 - 20 = 40 and
    // the second at 60 + 30 - 20 - 10 = 60, because every earlier overlap moves later scenes
    // forward.
    plan.seams = {seam(2, "wipe", 10, "  pull\n  focus  "), seam(1, "dissolve", 20)};
    ASSERT_TRUE(ai::normalize_director_composition_contract(plan));
    ASSERT_EQ(plan.seams.size(), 2u);
    EXPECT_EQ(plan.seams[0].after_scene_index, 1u);
    EXPECT_EQ(plan.seams[0].start_frame, 40u);
    EXPECT_EQ(plan.seams[1].start_frame, 60u);
    // Runs of white space inside a purpose shrink to one blank, and the outer ones go.
    EXPECT_EQ(plan.seams[1].purpose, "pull focus");
    ASSERT_EQ(plan.shared_layers.size(), 1u);
    EXPECT_EQ(plan.shared_layers[0].duration_frames, 120u); // the span, not the nominal 150
}

TEST(CompositionContract, AcceptsACutOnlyAtTheNominalStartWithoutFramesOrPurpose)
{
    CreativeDirectorPlan plan = plan_of({90, 60, 30});
    // The cut is checked against the nominal start 90 + 60 = 150, which ignores overlaps. The wipe
    // itself starts at 90 - 10 = 80.
    plan.seams = {seam(2, "cut", 0, " ", 150), seam(1, "wipe", 10)};
    ASSERT_TRUE(ai::normalize_director_composition_contract(plan));
    EXPECT_EQ(plan.seams[0].start_frame, 80u);
    // The cut is stamped with the start after the wipe's overlap.
    EXPECT_EQ(plan.seams[1].start_frame, 140u);
    // A blank purpose is allowed on a cut and is stored as an empty text.
    EXPECT_EQ(plan.seams[1].purpose, "");
}

TEST(CompositionContract, GivesAMultiSceneSequenceExactlyTheDefaultBackground)
{
    CreativeDirectorPlan plan = plan_of({90, 60});
    ASSERT_TRUE(ai::normalize_director_composition_contract(plan));
    // Without seams nothing overlaps, so the default background runs for the full 90 + 60 = 150
    // frames.
    const ai::DirectorSharedLayerPlan expected {std::string(ai::default_background_title),
        std::string(ai::default_background_purpose), 0, 150, "background", "persistent",
        std::string(ai::default_background_visual_brief), std::string(ai::default_background_motion_brief),
        std::string(ai::default_background_interaction_brief)};
    ASSERT_EQ(plan.shared_layers.size(), 1u);
    EXPECT_EQ(plan.shared_layers[0], expected);

    // A single scene has no boundary to carry a background across, so none is added.
    CreativeDirectorPlan single = plan_of({90});
    ASSERT_TRUE(ai::normalize_director_composition_contract(single));
    EXPECT_TRUE(single.shared_layers.empty());
}

TEST(CompositionContract, KeepsThreeLayersBesideTheBackgroundAndDropsTransitions)
{
    CreativeDirectorPlan plan = plan_of({90, 90});
    // Five foreground layers compete for three places, since the added background takes one of the
    // four. The first ones in the given order stay.
    for (int i = 1; i <= 5; ++i)
        plan.shared_layers.push_back(layer("Note " + std::to_string(i), "foreground", 0, 180));
    // Recognised after trimming and lower-casing. It is dropped, whereas another role such as
    // "accent" makes the whole plan fail.
    plan.shared_layers.push_back(layer("Sweep", "foreground", 0, 180, " Transition "));
    ASSERT_TRUE(ai::normalize_director_composition_contract(plan));
    ASSERT_EQ(plan.shared_layers.size(), 4u);
    EXPECT_EQ(plan.shared_layers[0].layer, "background");
    EXPECT_EQ(plan.shared_layers[1].title, "Note 1");
    EXPECT_EQ(plan.shared_layers[3].title, "Note 3");
}

TEST(CompositionContract, KeepsTheDirectorsBackgroundTextsAndFitsItToTheSpan)
{
    CreativeDirectorPlan plan = plan_of({90, 90});
    plan.seams = {seam(1, "dissolve", 30)};
    // The background claims the nominal 180 frames and is accepted, then shortened to the span of
    // 180 - 30 = 150. Notes ends at 120 and still fits. The background comes second here but sorts
    // first, as it starts at 0.
    plan.shared_layers
        = {layer("Notes", " Foreground ", 20, 100), layer("Tide", " BACKGROUND ", 0, 180, " Persistent ")};
    ASSERT_TRUE(ai::normalize_director_composition_contract(plan));
    ASSERT_EQ(plan.shared_layers.size(), 2u);
    EXPECT_EQ(plan.shared_layers[0].title, "Tide");
    EXPECT_EQ(plan.shared_layers[0].layer, "background");
    EXPECT_EQ(plan.shared_layers[0].role, "persistent");
    EXPECT_EQ(plan.shared_layers[0].duration_frames, 150u);
    EXPECT_EQ(plan.shared_layers[1].layer, "foreground");
    EXPECT_EQ(plan.shared_layers[1].start_frame, 20u);
}

TEST(CompositionContract, ReplacesABackgroundThatDoesNotSpanTheSequence)
{
    CreativeDirectorPlan plan = plan_of({90, 90});
    // This background covers 100 of 180 frames, so it is replaced by the default one rather than
    // stretched.
    plan.shared_layers = {layer("Tide", "background", 0, 100)};
    ASSERT_TRUE(ai::normalize_director_composition_contract(plan));
    ASSERT_EQ(plan.shared_layers.size(), 1u);
    EXPECT_EQ(plan.shared_layers[0].title, ai::default_background_title);
}

TEST(CompositionContract, NamesTheDefaultBackgroundAfterTheFirstFreeNumberWhenASceneHoldsItsTitle)
{
    CreativeDirectorPlan plan = plan_of({90, 90, 90});
    // The scenes hold the plain title and, in another case, the one numbered 2, so the default
    // background has to move on to 3.
    plan.scenes[0].title = "Editorial Continuity Field";
    plan.scenes[2].title = "editorial continuity field 2";
    ASSERT_TRUE(ai::normalize_director_composition_contract(plan));
    ASSERT_EQ(plan.shared_layers.size(), 1u);
    EXPECT_EQ(plan.shared_layers[0].title, "Editorial Continuity Field 3");
}

TEST(CompositionContract, BoundsLayerTextsAndSortsLayersByStartThenLayer)
{
    CreativeDirectorPlan plan = plan_of({300});
    // Late is given first to show the sorting. Both other layers start at 0, where the background
    // goes ahead of the foreground.
    plan.shared_layers = {layer("Late", "foreground", 50, 100),
        layer(std::string(130, 'x'), "background", 0, 300), layer("Early", "foreground", 0, 300)};
    plan.shared_layers[1].purpose = std::string(600, 'p');
    ASSERT_TRUE(ai::normalize_director_composition_contract(plan));
    ASSERT_EQ(plan.shared_layers.size(), 3u);
    // The limits include the ellipsis: 119 + 1 = 120 characters for a title and 499 + 1 = 500 for
    // a purpose.
    EXPECT_EQ(plan.shared_layers[0].title, std::string(119, 'x') + "…");
    EXPECT_EQ(plan.shared_layers[0].purpose, std::string(499, 'p') + "…");
    EXPECT_EQ(plan.shared_layers[1].title, "Early");
    EXPECT_EQ(plan.shared_layers[2].title, "Late");
}

TEST(CompositionContract, AcceptsDuplicateSceneTitles)
{
    CreativeDirectorPlan plan = plan_of({90, 90});
    // Scene titles may repeat among themselves; only a layer title needs a key that no scene or
    // other layer holds.
    plan.scenes[1].title = "Shot 1";
    EXPECT_TRUE(ai::normalize_director_composition_contract(plan));
}

} // namespace
