#include "ai/editing/scene_edit_reply.h"

#include "ai/repair/patch_application.h"
#include "ai/repair/scene_repair_patch.h"
#include "ai/scene_source/scene_source.h"

#include <fmt/format.h>

namespace ai {

namespace {

// The two refusals of ai::repair_patch_from_model_output that mean "this reply holds no patch";
// every other refusal is about a patch that was found (one over the patch limits).
constexpr std::string_view no_patch_found = "repair_patch_invalid: expected one ";
constexpr std::string_view no_patch_text = "repair_patch_invalid: patch JSON is empty or too large";

bool holds_no_patch(std::string_view error)
{
    return error.starts_with(no_patch_found) || error == no_patch_text;
}

} // namespace

Result<std::string> scene_edit_reply_candidate(std::string_view reply, std::string_view current_code,
    uint32_t duration_frames, std::string_view scene_name)
{
    auto patch = repair_patch_from_model_output(reply);
    if (!patch) {
        if (holds_no_patch(patch.error())) return source_from_model_output(reply, duration_frames);
        return fail(fmt::format("{} edit patch could not be applied: {}", scene_name, patch.error()));
    }
    // No targets are offered to an edit, so a target mode fails here with the target-not-found text.
    auto applied = apply_scene_repair_patch_with_targets(current_code, *patch, {});
    if (!applied)
        return fail(fmt::format("{} edit patch could not be applied: {}", scene_name, applied.error()));
    return std::move(*applied);
}

} // namespace ai
