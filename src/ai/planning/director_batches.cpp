/*
 * Cuts a request into batches of consecutive briefs and writes the JSON values and recovery
 * message built from a batch. Each batch is a complete StructuredSceneRequest, so
 * director_requested_shots and director_plan_recovery_prompt treat an uncut request and a slice of
 * a larger one alike. Whether a batch has briefs also decides which instruction the recovery
 * message carries.
 */
#include "ai/planning/director_batches.h"

#include "ai/planning/bounded_text.h"
#include "ai/planning/creative_director_plan.h"
#include "platform/json/writer.h"

#include <algorithm>

namespace ai {

namespace {

// Used when the batch has no briefs, so the model picks the shot count. The limit of eight written
// out here has to agree with max_director_batch_scenes, which the reply check enforces.
constexpr std::string_view open_batch_instruction
    = "Return a fresh compact director JSON object using exactly "
      "direction,continuity,shots,sharedLayers,seams. "
      "Plan one to eight shots. Each shot uses "
      "title,duration,composition,copy,focal,motion,camera,continuity,"
      "transition,capabilities. Each shared layer uses title,purpose,layer,composition,motion,interaction. "
      "Each "
      "exceptional seam uses after,kind,duration,purpose; omit clean cuts. Return JSON only.";

// The key requestedScenes named here must match the one pushed in director_plan_recovery_prompt.
// The demand to keep the count is enforced later, when director_plan_from_output_result rejects a
// reply whose scene count differs from the brief count.
constexpr std::string_view authored_batch_instruction
    = "Return a fresh compact director JSON object using exactly "
      "direction,continuity,shots,sharedLayers,seams. "
      "Preserve requestedScenes count, order, non-null titles, and supplied durations; choose concise titles "
      "when "
      "title is null. Each shot uses "
      "title,duration,composition,copy,focal,motion,camera,continuity,transition,"
      "capabilities. Each shared layer uses title,purpose,layer,composition,motion,interaction. Each "
      "exceptional "
      "seam uses after,kind,duration,purpose; omit clean cuts. Return JSON only.";

} // namespace

std::vector<StructuredSceneRequest> director_request_batches(const StructuredSceneRequest& request)
{
    // With no briefs the loop below would not run and the result would be empty, leaving an open
    // request without a batch to plan.
    if (request.briefs.empty()) return {request};
    std::vector<StructuredSceneRequest> batches;
    // Division rounded up: 17 briefs give (17 + 7) / 8 = 3 batches, holding 8, 8 and 1 briefs.
    batches.reserve((request.briefs.size() + director_batch_size - 1) / director_batch_size);
    for (size_t first = 0; first < request.briefs.size(); first += director_batch_size) {
        const size_t last = std::min(first + director_batch_size, request.briefs.size());
        // Everything but the briefs is copied whole, so fields the request gains travel with it.
        StructuredSceneRequest batch = request;
        // Replaces the full list that came with the copy by the half-open range from first to
        // last; last is capped at the brief count, so a short final batch stays in range.
        batch.briefs.assign(request.briefs.begin() + static_cast<std::ptrdiff_t>(first),
            request.briefs.begin() + static_cast<std::ptrdiff_t>(last));
        batches.push_back(std::move(batch));
    }
    return batches;
}

json::Value director_requested_shots(const StructuredSceneRequest& batch)
{
    json::Array shots;
    shots.reserve(batch.briefs.size());
    for (const StructuredSceneBrief& brief : batch.briefs)
        shots.push_back(brief_shot_value(brief, "duration"));
    return shots;
}

std::string director_plan_recovery_prompt(
    std::string_view validation_error, const StructuredSceneRequest& batch)
{
    json::Array scenes;
    scenes.reserve(batch.briefs.size());
    for (const StructuredSceneBrief& brief : batch.briefs)
        scenes.push_back(recovery_shot_value(brief));

    json::Object prompt;
    prompt.reserve(6);
    prompt.push_back("recoveryAttempt", 1);
    prompt.push_back("maxRecoveryAttempts", 1);
    prompt.push_back("validationError", bounded_progress_text(validation_error, recovery_error_limit));
    prompt.push_back("userDirection", batch.direction);
    prompt.push_back("requestedScenes", std::move(scenes));
    prompt.push_back("instruction",
        std::string(batch.briefs.empty() ? open_batch_instruction : authored_batch_instruction));
    return json::to_compact(json::Value(std::move(prompt)));
}

} // namespace ai
