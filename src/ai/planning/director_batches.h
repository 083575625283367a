#pragma once

// The storyboard cut into director batches of at most eight briefs, the requested-shot entries of a
// batch's director message, and the user message of the single recovery call. Pure.

#include "ai/records/structured_scene_request.h"
#include "platform/json/value.h"

#include <string>
#include <string_view>
#include <vector>

namespace ai {

inline constexpr size_t director_batch_size = 8;

// Consecutive runs of at most 8 briefs, each with everything else of the request copied; a request
// without briefs is its own single batch. Never empty.
std::vector<StructuredSceneRequest> director_request_batches(const StructuredSceneRequest& request);

// One {"title", "brief", "duration"} per brief: the title only when its flag is set, the explicit
// duration, null otherwise. Texts are not trimmed or shortened.
json::Value director_requested_shots(const StructuredSceneRequest& batch);

// {"recoveryAttempt":1,"maxRecoveryAttempts":1,"validationError","userDirection","requestedScenes",
// "instruction"} as compact JSON: the error bounded to 600 characters on one line, the direction
// as stored.
std::string director_plan_recovery_prompt(
    std::string_view validation_error, const StructuredSceneRequest& batch);

} // namespace ai
