#pragma once

// The small JSON patch a repair round asks the model for instead of a whole new scene, in five
// modes, and the reading of the model's reply into a patch within its limits. Refusals are texts
// that begin with "repair_patch_invalid: "; the repair loops hand them to the model in the next
// round. Pure functions.

#include "platform/json/read_context.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ai {

// The limits of a patch (bytes), and the one limit the messages print.
inline constexpr size_t max_repair_patch_json_bytes = 24000;
inline constexpr size_t max_repair_patch_text_bytes = 24000;
inline constexpr size_t max_repair_patch_target_id_bytes = 32;
inline constexpr size_t max_repair_patch_replacements = 12;

// "newText" for one host-resolved target ("T1", "T2", ...).
struct SceneRepairTargetReplacement {
    std::string target_id;
    std::string new_text;

    JSON_RECORD_MEMBERS(SceneRepairTargetReplacement);
    friend bool operator==(const SceneRepairTargetReplacement&, const SceneRepairTargetReplacement&)
        = default;
};

// "oldText" of the latest source, to be replaced by "newText".
struct SceneRepairReplacement {
    std::string old_text;
    std::string new_text;

    JSON_RECORD_MEMBERS(SceneRepairReplacement);
    friend bool operator==(const SceneRepairReplacement&, const SceneRepairReplacement&) = default;
};

// Tagged by "mode" (the variants' names in snake case). Read from an object whose "mode" stands
// anywhere, or positionally from an array [mode, field values in order]; keys a variant does not
// list are skipped, and a repeated key of its own makes the value no patch.
struct SceneRepairPatch {
    struct ReplaceTarget {
        std::string target_id;
        std::string new_text;
        friend bool operator==(const ReplaceTarget&, const ReplaceTarget&) = default;
    };
    struct ReplaceTargets {
        std::vector<SceneRepairTargetReplacement> replacements;
        friend bool operator==(const ReplaceTargets&, const ReplaceTargets&) = default;
    };
    struct ReplaceSpan {
        std::string old_text;
        std::string new_text;
        friend bool operator==(const ReplaceSpan&, const ReplaceSpan&) = default;
    };
    struct ReplaceSpans {
        std::vector<SceneRepairReplacement> replacements;
        friend bool operator==(const ReplaceSpans&, const ReplaceSpans&) = default;
    };
    struct UnifiedDiff {
        std::string diff;
        friend bool operator==(const UnifiedDiff&, const UnifiedDiff&) = default;
    };

    using Body = std::variant<ReplaceTarget, ReplaceTargets, ReplaceSpan, ReplaceSpans, UnifiedDiff>;
    Body body;

    SceneRepairPatch() = default;
    // From one variant; written out because clang 14 (the fuzz build) has no parenthesised
    // aggregate initialisation.
    template<class Variant>
    requires std::is_constructible_v<Body, Variant&&> SceneRepairPatch(Variant&& variant)
        : body(std::forward<Variant>(variant))
    {
    }

    // "replace_target", "replace_targets", "replace_span", "replace_spans" or "unified_diff".
    std::string_view mode() const;

    // Written with "mode" first, then the variant's keys in order. The product only reads patches;
    // tests compare them by this written form and check that it reads back.
    JSON_RECORD_MEMBERS(SceneRepairPatch);
    friend bool operator==(const SceneRepairPatch&, const SceneRepairPatch&) = default;
};

// The first patch in a value parsed with repeated keys kept (json::Duplicates::Keep): the value
// itself, else depth first through array elements and object members in the order written.
// Nothing when none of them reads as a patch; never fails.
std::optional<SceneRepairPatch> scene_repair_patch_from_json(const json::Value& value);

// The limits of a found patch, checked in the order of its fields; the first violation's text.
Result<void> validate_scene_repair_patch(const SceneRepairPatch& patch);

// The model's reply as a patch: trimmed, one leading code fence removed, parsed whole (or, when the
// whole is no JSON, from its first "{" to its last "}"), searched, and checked against the limits.
Result<SceneRepairPatch> repair_patch_from_model_output(std::string_view reply);

} // namespace ai
