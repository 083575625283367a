/*
 * Turns a model's text reply into a plan ready for the timeline, or falls back to a plan built
 * without the model. A reply passes through extraction of its JSON object, strict reading,
 * conversion, a scene count check, completion from briefs and fallback, and the composition
 * contract; the first stage that fails ends the attempt. resolve_director_plan_attempts runs this
 * path on the first reply, then on the recovery reply if there is one, and puts the fallback plan
 * through the same contract.
 */
#include "ai/planning/director_plan_reply.h"

#include "ai/planning/bounded_text.h"
#include "ai/planning/director_composition_contract.h"
#include "ai/planning/fallback_director_plan.h"
#include "platform/text/text.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

namespace ai {

namespace {

constexpr std::string_view no_object_error = "response did not contain one complete JSON object";
constexpr std::string_view fence = "```";
constexpr uint64_t frame_max = std::numeric_limits<uint32_t>::max();
constexpr uint32_t min_shot_seconds = 3;
constexpr uint32_t max_shot_seconds = 15;

uint32_t saturating_frames(uint64_t frames)
{
    return static_cast<uint32_t>(std::min(frames, frame_max));
}

// The text from the first "{" through the last "}", after one Markdown fence is taken off.
Result<std::string_view> reply_object_text(std::string_view reply)
{
    std::string_view text = text::trim(reply);
    if (text.starts_with(fence)) {
        // The rest of the opening line goes with the fence, so a language tag such as json is
        // removed too. A fence with no line break after it is refused.
        const size_t line_end = text.find('\n');
        if (line_end == std::string_view::npos) return fail(std::string(no_object_error));
        text.remove_prefix(line_end + 1);
        // Searched from the end, so backticks inside the JSON text do not cut it short. If the
        // closing fence is absent, the remaining text is used as it is.
        const size_t closing = text.rfind(fence);
        if (closing != std::string_view::npos) text = text.substr(0, closing);
        text = text::trim(text);
    }
    const size_t open = text.find('{');
    const size_t close = text.rfind('}');
    // The order test covers text such as "} then {", where the length computed below would wrap.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return fail(std::string(no_object_error));
    return text.substr(open, close - open + 1);
}

// Positions beyond the fallback's scenes borrow its first one. The fallback must hold at least one
// scene, since front() on an empty vector is undefined.
const DirectorScenePlan& fallback_scene_at(const CreativeDirectorPlan& fallback, size_t position)
{
    return position < fallback.scenes.size() ? fallback.scenes[position] : fallback.scenes.front();
}

void fill_blank(std::string& field, const std::string& replacement)
{
    if (text::is_blank(field)) field = replacement;
}

// Fills one converted scene from its brief, the fallback scene and the batch. The title comes from
// a non-blank explicit brief title, else the model's, else the fallback's. Other blank texts are
// filled in, while non-blank ones from the model are kept.
void complete_scene(DirectorScenePlan& scene, size_t position, const StructuredSceneRequest& batch,
    const DirectorScenePlan& fallback, ShotDurationBounds bounds)
{
    // Null when the batch has no briefs. Otherwise the caller has already matched the scene count
    // to the brief count, so each position has its own brief.
    const StructuredSceneBrief* brief = position < batch.briefs.size() ? &batch.briefs[position] : nullptr;

    std::string_view title = fallback.title;
    if (brief && brief->explicit_title && !text::is_blank(brief->title))
        title = brief->title;
    else if (!text::is_blank(scene.title))
        title = scene.title;
    std::string bounded = bounded_progress_text(title, planned_title_limit);
    scene.title = bounded.empty() ? fmt::format("Scene {}", position + 1) : std::move(bounded);

    // An authored duration is taken exactly, even outside the bounds; only durations from the
    // model or the fallback are clamped.
    if (brief && brief->duration_frames) {
        scene.duration_frames = *brief->duration_frames;
    } else {
        // Zero counts as not given and takes the fallback's length, which is then clamped as well.
        // At 30 fps the bounds are 90 and 450, so 30 becomes 90 and 600 becomes 450.
        const uint32_t frames = scene.duration_frames == 0 ? fallback.duration_frames : scene.duration_frames;
        scene.duration_frames = std::clamp(frames, bounds.min, bounds.max);
    }

    if (text::is_blank(scene.composition)) scene.composition = brief ? brief->brief : batch.direction;
    if (text::is_blank(scene.focal)) scene.focal = director_blank_focal;
    scene.capabilities = director_scene_surfaces(scene.capabilities, scene.layout_strategy);
    if (scene.copy.size() > max_director_copy_lines) scene.copy.resize(max_director_copy_lines);
    fill_blank(scene.motion, fallback.motion);
    fill_blank(scene.camera, fallback.camera);
    fill_blank(scene.continuity, fallback.continuity);
    fill_blank(scene.transition, fallback.transition);
}

uint32_t saturating_scene_total(const std::vector<DirectorScenePlan>& scenes)
{
    uint64_t total = 0;
    for (const DirectorScenePlan& scene : scenes)
        total = std::min(total + scene.duration_frames, frame_max);
    return static_cast<uint32_t>(total);
}

// Kept apart from saturating_scene_total because a capped sum cannot tell a total of exactly
// frame_max, which is allowed, from a larger one.
bool scene_total_overflows(const std::vector<DirectorScenePlan>& scenes)
{
    uint64_t total = 0;
    for (const DirectorScenePlan& scene : scenes)
        total += scene.duration_frames;
    return total > frame_max;
}

} // namespace

ShotDurationBounds shot_duration_bounds(uint32_t fps)
{
    // The floor of 1 matters at 0 fps, where both products are 0. Max is then raised to min, which
    // gives {1, 1} and keeps the min <= max order that std::clamp requires.
    const uint32_t min = std::max<uint32_t>(1, saturating_frames(uint64_t(fps) * min_shot_seconds));
    const uint32_t max = std::max(saturating_frames(uint64_t(fps) * max_shot_seconds), min);
    return {min, max};
}

Result<CreativeDirectorPlan> director_plan_from_output_result(
    std::string_view reply, const StructuredSceneRequest& batch, uint32_t fps)
{
    const CreativeDirectorPlan fallback = fallback_director_plan(batch, fps);
    const std::string_view object_text = TRY(reply_object_text(reply));
    auto compact = read_compact_director_plan(object_text);
    if (!compact) return fail(fmt::format("response did not match the director schema: {}", compact.error()));

    // Adds up the reply's raw durations, before briefs or bounds replace any of them.
    uint64_t model_total = 0;
    for (const CompactDirectorShot& shot : compact->shots)
        model_total += shot.duration;
    if (model_total > frame_max) return fail("director shot durations exceeded the supported frame range");

    // Parts of compact are moved out from here on. Its shared layers stay behind until the
    // completed scenes give the sequence length they are converted with.
    CreativeDirectorPlan plan;
    plan.direction = std::move(compact->direction);
    plan.continuity = std::move(compact->continuity);
    plan.scenes.reserve(compact->shots.size());
    for (CompactDirectorShot& shot : compact->shots)
        plan.scenes.push_back(scene_plan_from_director_shot(std::move(shot)));
    plan.seams.reserve(compact->seams.size());
    for (CompactDirectorSeam& seam : compact->seams)
        plan.seams.push_back(seam_plan_from_director_seam(std::move(seam)));

    const size_t count = plan.scenes.size();
    if (count == 0 || count > max_director_batch_scenes)
        return fail(fmt::format("director batch contained {} scenes; each batch must contain 1 to {}", count,
            max_director_batch_scenes));
    // Scenes are matched to briefs by position alone, so a missing or extra scene would give later
    // ones the wrong title and duration. A batch without briefs has only the limit of 1 to 8.
    if (!batch.briefs.empty() && count != batch.briefs.size())
        return fail(
            fmt::format("director batch returned {} scenes instead of the {} authored scenes supplied", count,
                batch.briefs.size()));

    fill_blank(plan.direction, fallback.direction);
    fill_blank(plan.continuity, fallback.continuity);
    const ShotDurationBounds bounds = shot_duration_bounds(fps);
    for (size_t i = 0; i < count; ++i)
        complete_scene(plan.scenes[i], i, batch, fallback_scene_at(fallback, i), bounds);

    // Layers span the durations the scenes will have, not the model's raw ones, which the briefs and
    // the bounds have just replaced: sized from those, a valid reply's layer would end past the
    // sequence or cover only part of it.
    const uint32_t sequence = saturating_scene_total(plan.scenes);
    plan.shared_layers.reserve(compact->shared_layers.size());
    for (CompactDirectorSharedLayer& layer : compact->shared_layers)
        plan.shared_layers.push_back(shared_layer_plan_from_director_layer(std::move(layer), sequence));

    if (!normalize_director_composition_contract(plan))
        return fail("director plan violated the timeline composition contract");
    return plan;
}

Result<DirectorPlanChoice> resolve_director_plan_attempts(std::string_view first_reply,
    std::optional<std::string_view> recovery_reply, const StructuredSceneRequest& batch, uint32_t fps)
{
    // The error text of a failed attempt is dropped here; a caller that needs it for the recovery
    // prompt gets it from director_plan_from_output_result.
    if (auto plan = director_plan_from_output_result(first_reply, batch, fps))
        return DirectorPlanChoice {std::move(*plan), DirectorPlanSource::FirstReply};
    if (recovery_reply) {
        if (auto plan = director_plan_from_output_result(*recovery_reply, batch, fps))
            return DirectorPlanChoice {std::move(*plan), DirectorPlanSource::Recovery};
    }
    // The fallback keeps every authored duration as written, so a batch whose briefs add up past
    // 32 bits has no plan at all; the run ends instead of going on without one.
    CreativeDirectorPlan plan = fallback_director_plan(batch, fps);
    // Tested before the contract, which also refuses totals beyond 32 bits but answers only false,
    // so the specific error would be lost.
    if (scene_total_overflows(plan.scenes)) return fail(std::string(authored_durations_overflow_error));
    if (!normalize_director_composition_contract(plan))
        return fail("The fallback storyboard plan broke the timeline composition contract.");
    return DirectorPlanChoice {std::move(plan), DirectorPlanSource::Fallback};
}

} // namespace ai
