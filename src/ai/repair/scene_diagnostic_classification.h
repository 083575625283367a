#pragma once

// How the repair loops sort the renderer's findings: compile and easing failures, the repair
// family a finding belongs to (one repair attempt presents one family only), a stable fingerprint
// that notices the same problem coming back, and the related errors one attempt shows the model,
// the first of them being the primary. Text tests lower-case ASCII letters only; codes are
// compared exactly as reported. All functions are pure and never fail.

#include "model/scene_diagnostic.h"

#include <string>
#include <vector>

namespace ai {

// The most related errors one repair attempt presents.
inline constexpr size_t max_related_scene_repair_diagnostics = 6;

bool scene_diagnostic_is_compilation(const model::SceneDiagnostic& diagnostic);
bool scene_diagnostic_is_easing_failure(const model::SceneDiagnostic& diagnostic);

// "sdk_easing_api", "pixi_text_layout", "pixi_typography", "pixi_path_geometry", "pixi_layout",
// "javascript_undefined_value", another lower-cased code, or the message head of an uncoded one.
std::string scene_diagnostic_family(const model::SceneDiagnostic& diagnostic);

// "{phase}|{code}|{location}|{frame}", lower-cased, with text a rejected repair appended to the
// message left out.
std::string scene_diagnostic_fingerprint(const model::SceneDiagnostic& diagnostic);

// The errors of the first error's family, taken round-robin from their code groups, at most six;
// an error whose text target resolves to the span of an earlier one is dropped. The first error is
// always first (the primary). Empty when there is no error.
std::vector<model::SceneDiagnostic> related_scene_repair_diagnostics(
    std::string_view source, std::vector<model::SceneDiagnostic> diagnostics);

// True when every diagnostic resolves to a source text target; false for an empty list.
bool scene_repair_diagnostics_fully_resolved(
    std::string_view source, const std::vector<model::SceneDiagnostic>& diagnostics);

// The list with its first element replaced by `primary`, or only `primary` when it is empty.
std::vector<model::SceneDiagnostic> repair_diagnostics_with_retained_primary(
    std::vector<model::SceneDiagnostic> related, model::SceneDiagnostic primary);

} // namespace ai
