#pragma once

// Maps the renderer's "text physically too small" findings to the source entry that sets that
// text's font size, offered to the model as repair targets "T1", "T2", .... The message names the
// text by its display path (".../Parent/Text[n]") or as an essential text with a label; the source
// is searched at text level through its code mask and never run or parsed.

#include "ai/repair/code_mask.h"
#include "model/scene_diagnostic.h"
#include "platform/json/read_context.h"
#include "platform/json/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ai {

inline constexpr std::string_view pixi_text_physical_size_code = "pixi_text_physical_size";

struct SceneRepairResolvedTarget {
    std::string target_id; // "T1", "T2", ...; empty when resolved alone
    uint64_t diagnostic_index = 0; // 0 is the round's primary diagnostic
    std::string runtime_path;
    std::string runtime_parent;
    std::optional<uint64_t> child_index; // absent for an essential text
    std::string source_symbol;
    uint64_t start_line = 0; // 1-based
    uint64_t end_line = 0;
    std::string current_source; // the fontSize entry as the source has it
    std::string context; // the constructor holding the entry, or current_source when that is long
    // Where current_source stood in the source it was resolved from; never written.
    SourceSpan source_span;

    // Keys in field order; "childIndex" left out when absent.
    JSON_RECORD_MEMBERS(SceneRepairResolvedTarget);
    friend bool operator==(const SceneRepairResolvedTarget&, const SceneRepairResolvedTarget&) = default;
};

json::Value to_json(const std::vector<SceneRepairResolvedTarget>& targets);

// The font size the renderer reports after "TextStyle fontSize ", when it reads as a number.
std::optional<double> diagnostic_reported_source_font_size(std::string_view message);

// False for a finding that never resolves to a target (another code than
// pixi_text_physical_size_code): a caller need not make the source's code mask for it.
bool may_resolve_scene_text_target(const model::SceneDiagnostic& diagnostic);

// One diagnostic's target with an empty id, or nothing (another code, an unresolvable message, no
// single matching entry). `mask` is the source's code mask.
std::optional<SceneRepairResolvedTarget> resolved_scene_text_target(std::string_view source,
    const CodeMask& mask, const model::SceneDiagnostic& diagnostic, uint64_t diagnostic_index);

// The distinct targets of a round's diagnostics (primary first), numbered "T1", "T2", ... in order;
// a diagnostic that resolves to a span already listed adds nothing. The mask is computed once here.
std::vector<SceneRepairResolvedTarget> resolved_scene_repair_targets(
    std::string_view source, const std::vector<model::SceneDiagnostic>& diagnostics);

// The names F of the declarations "const|let|var <symbol> = F(", distinct, in order.
std::vector<std::string> declared_function_call_names(
    std::string_view source, const CodeMask& mask, std::string_view symbol);

// One if or else branch found in the source.
struct SourceConditionalArm {
    size_t start = 0; // the statement's "if"
    size_t body_start = 0; // right after its "{"
    size_t body_end = 0; // its "}"
    bool is_else = false;
};

// The if and else arms of the statements inside [start, end), nested ones included.
std::vector<SourceConditionalArm> source_conditional_arms(
    std::string_view source, const CodeMask& mask, size_t start, size_t end);

// The (statement start, is-else) pairs of the arms whose body holds `position`, in arm order.
std::vector<std::pair<size_t, bool>> source_branch_path(
    const std::vector<SourceConditionalArm>& arms, size_t position);

// Whether the argument at `index` of a container's addChild arguments can be its child number
// `child_index`, given which earlier arguments are surely, or possibly, added before it.
bool source_argument_can_be_child_index(
    const std::vector<std::vector<std::pair<size_t, bool>>>& paths, size_t index, uint64_t child_index);

} // namespace ai
