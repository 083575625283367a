// A scene source, a model reply and renderer findings (NUL-separated): the findings are resolved
// to targets, the reply is read as a patch, checked and applied in whatever mode it names.
// Invariants: no crash or out-of-bounds read; every target inside the source with its own text;
// a refusal carries a repair_patch code; valid UTF-8 in gives valid UTF-8 out.

#include "ai/repair/patch_application.h"
#include "ai/repair/patch_policy.h"
#include "ai/repair/scene_repair_patch.h"
#include "platform/text/text.h"
#include "repair_fuzz_input.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto parts = fuzz::split_parts(input, 3);
    const std::string_view source = parts[0];
    const std::string_view reply = parts[1];
    const auto findings = fuzz::findings_from_lines(parts[2]);

    const auto targets = ai::resolved_scene_repair_targets(source, findings);
    fuzz::check_targets(source, targets, findings.size(), fuzz::is_valid_utf8(source));

    const auto patch = ai::repair_patch_from_model_output(reply);
    if (!patch) {
        fuzz::check(patch.error().starts_with("repair_patch_invalid: "), "a reading refusal without its code",
            patch.error());
        return 0;
    }
    fuzz::check(ai::validate_scene_repair_patch(*patch).has_value(), "a returned patch breaks its limits");

    if (!findings.empty()) {
        if (auto refused = ai::scene_repair_patch_policy_failure(*patch, findings.front()))
            fuzz::check(refused->starts_with("repair_patch_"), "a policy refusal without its code", *refused);
    }
    if (auto uncovered = ai::scene_repair_patch_target_coverage_failure(*patch, targets))
        fuzz::check(
            uncovered->starts_with("repair_patch_"), "a coverage refusal without its code", *uncovered);

    const auto applied = ai::apply_scene_repair_patch_with_targets(source, *patch, targets);
    if (!applied) {
        fuzz::check(applied.error().starts_with("repair_patch_"), "an application refusal without its code",
            applied.error());
        fuzz::check(
            fuzz::is_valid_utf8(applied.error()), "a refusal that is not valid UTF-8", applied.error());
        return 0;
    }
    if (fuzz::is_valid_utf8(source))
        fuzz::check(fuzz::is_valid_utf8(*applied), "valid UTF-8 in gave invalid UTF-8 out");
    return 0;
}
