/*
 * Checks how a storyboard is cut into batches of at most eight briefs and how a batch becomes JSON
 * for a model. Each batch keeps the storyboard's direction and skill ids, and its briefs are
 * written out as a list of requested shots. After a rejected reply, the recovery prompt carries
 * the error, the direction and the same briefs. Apart from the long-error test, the JSON is
 * compared as whole strings, so key order, nulls and escaping are fixed too.
 */
#include "ai/planning/director_batches.h"
#include "plan_fixtures.h"
#include "platform/json/writer.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace planning_test;

// The blanks around the direction make any trimming during the split show up in the equality
// check.
ai::StructuredSceneRequest storyboard_of(size_t briefs)
{
    ai::StructuredSceneRequest out = request(" the whole direction ", {});
    out.active_motion_skill_ids = {"kinetic-type"};
    for (size_t i = 0; i < briefs; ++i)
        out.briefs.push_back(brief("brief " + std::to_string(i)));
    return out;
}

TEST(DirectorRequestBatches, CutsBriefsIntoRunsOfEightAndCopiesEverythingElse)
{
    const struct {
        size_t briefs;
        // Batch sizes in order: 17 briefs give 8, 8 and a rest of 1, while 0 briefs still give one
        // empty batch rather than none.
        std::vector<size_t> sizes;
    } cases[] = {{17, {8, 8, 1}}, {8, {8}}, {9, {8, 1}}, {1, {1}}, {64, {8, 8, 8, 8, 8, 8, 8, 8}}, {0, {0}}};
    for (const auto& c : cases) {
        const ai::StructuredSceneRequest whole = storyboard_of(c.briefs);
        const auto batches = ai::director_request_batches(whole);
        std::vector<size_t> sizes;
        // Runs on across the batches instead of restarting, so a skipped, repeated or reordered
        // brief fails the comparison.
        size_t next = 0;
        for (const auto& batch : batches) {
            sizes.push_back(batch.briefs.size());
            EXPECT_EQ(batch.direction, whole.direction);
            EXPECT_EQ(batch.active_motion_skill_ids, whole.active_motion_skill_ids);
            for (const auto& one : batch.briefs)
                EXPECT_EQ(one, whole.briefs[next++]);
        }
        EXPECT_EQ(sizes, c.sizes) << c.briefs;
        EXPECT_EQ(next, c.briefs);
    }
}

TEST(DirectorRequestedShots, ShowTitlesAndDurationsOnlyWhereTheBriefHasThem)
{
    const auto batch = request("d", {brief("first", 240, "Opening"), brief("second")});
    EXPECT_EQ(json::to_compact(ai::director_requested_shots(batch)),
        R"([{"title":"Opening","brief":"first","duration":240},{"title":null,"brief":"second","duration":null}])");
    EXPECT_EQ(json::to_compact(ai::director_requested_shots(request("d", {}))), "[]");
}

constexpr std::string_view open_instruction
    = "Return a fresh compact director JSON object using exactly "
      "direction,continuity,shots,sharedLayers,seams. "
      "Plan one to eight shots. Each shot uses "
      "title,duration,composition,copy,focal,motion,camera,continuity,"
      "transition,capabilities. Each shared layer uses title,purpose,layer,composition,motion,interaction. "
      "Each "
      "exceptional seam uses after,kind,duration,purpose; omit clean cuts. Return JSON only.";
// Expected when the batch has briefs; the open text above goes with an empty batch, where the
// model picks the number of shots.
constexpr std::string_view authored_instruction
    = "Return a fresh compact director JSON object using exactly "
      "direction,continuity,shots,sharedLayers,seams. "
      "Preserve requestedScenes count, order, non-null titles, and supplied durations; choose concise titles "
      "when "
      "title is null. Each shot uses "
      "title,duration,composition,copy,focal,motion,camera,continuity,transition,"
      "capabilities. Each shared layer uses title,purpose,layer,composition,motion,interaction. Each "
      "exceptional "
      "seam uses after,kind,duration,purpose; omit clean cuts. Return JSON only.";

TEST(DirectorPlanRecoveryPrompt, IsCompactJsonWithTheBoundedErrorAndTheBatchsScenes)
{
    // Pins the lengths, so a blank lost where two literals join stops the build.
    static_assert(open_instruction.size() == 398);
    static_assert(authored_instruction.size() == 495);
    const auto batch
        = request("  Keep the blanks  ", {brief("first", 240, "Opening \"A\""), brief("second")});
    // The line break in the error comes out as a blank, while the direction keeps its outer
    // blanks. The frame count is keyed durationFrames here but duration in the requested shots.
    EXPECT_EQ(ai::director_plan_recovery_prompt("response did not contain\none complete JSON object", batch),
        R"({"recoveryAttempt":1,"maxRecoveryAttempts":1,)"
        R"("validationError":"response did not contain one complete JSON object",)"
        R"("userDirection":"  Keep the blanks  ","requestedScenes":[)"
        R"({"title":"Opening \"A\"","brief":"first","durationFrames":240},)"
        R"({"title":null,"brief":"second","durationFrames":null}],"instruction":")"
            + std::string(authored_instruction) + R"("})");

    EXPECT_EQ(ai::director_plan_recovery_prompt("bad", request("d", {})),
        R"({"recoveryAttempt":1,"maxRecoveryAttempts":1,"validationError":"bad","userDirection":"d",)"
        R"("requestedScenes":[],"instruction":")"
            + std::string(open_instruction) + R"("})");
}

TEST(DirectorPlanRecoveryPrompt, CutsALongErrorToSixHundredCharacters)
{
    const std::string error = std::string(350, 'e') + "\n\n" + std::string(349, 'f');
    const std::string prompt = ai::director_plan_recovery_prompt(error, request("d", {}));
    // The two line breaks first collapse to one blank. The cut then keeps 350 + 1 + 248 = 599
    // characters and the ellipsis makes 600; it counts characters, not bytes, as the ellipsis
    // takes three bytes in UTF-8.
    const std::string expected = std::string(350, 'e') + " " + std::string(248, 'f') + "…";
    EXPECT_NE(prompt.find(R"("validationError":")" + expected + R"(",)"), std::string::npos);
}

} // namespace
