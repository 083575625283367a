#pragma once

// The scene editor's first reply turned into the candidate source: a patch is applied to the
// scene's saved code, and only a reply that is no patch is read as the whole scene. Pure.

#include "platform/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ai {

// The candidate of the edit reply. A replace_span, replace_spans or unified_diff patch is applied
// to `current_code`; a reply without a patch becomes the source that ai::source_from_model_output
// reads from it with `duration_frames`. A patch that cannot be applied, or that addresses host
// targets (none are offered to an edit), fails with "{scene} edit patch could not be applied: {e}":
// reading it as source would make the patch text itself the scene.
Result<std::string> scene_edit_reply_candidate(std::string_view reply, std::string_view current_code,
    uint32_t duration_frames, std::string_view scene_name);

} // namespace ai
