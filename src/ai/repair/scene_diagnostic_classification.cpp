/*
 * Decides which findings belong to one repair attempt and when a finding has come back. Families
 * are the coarse grouping, made from the easing test, the code or the message head; code groups
 * split a family again, so that one frequent code cannot crowd out the others. The choice of
 * related errors also asks the text-target resolver whether two errors lead to the same place in
 * the source, and builds the source's code mask only when that question comes up.
 */
#include "ai/repair/scene_diagnostic_classification.h"

#include "ai/repair/code_mask.h"
#include "ai/repair/diagnostic_text.h"
#include "ai/repair/scene_repair_target.h"
#include "platform/text/text.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace ai {

namespace {

// Every easing curve joined with a direction, either way round ("quadin", "inquad", ...), spelled
// out so that a finding is checked without building 36 texts for it.
constexpr std::array<std::string_view, 36> easing_aliases {"quadin", "inquad", "quadout", "outquad",
    "quadinout", "inoutquad", "cubicin", "incubic", "cubicout", "outcubic", "cubicinout", "inoutcubic",
    "quartin", "inquart", "quartout", "outquart", "quartinout", "inoutquart", "quintin", "inquint",
    "quintout", "outquint", "quintinout", "inoutquint", "sinein", "insine", "sineout", "outsine", "sineinout",
    "inoutsine", "backin", "inback", "backout", "outback", "backinout", "inoutback"};

// Finds an alias anywhere in the text, also inside a longer word. The aliases are all lower case,
// so the caller must pass lowered text.
bool has_easing_alias(std::string_view lowered)
{
    return std::any_of(easing_aliases.begin(), easing_aliases.end(),
        [&](std::string_view alias) { return contains(lowered, alias); });
}

// The subject a text finding names: what stands between its marker and " is ".
std::string text_finding_subject(const std::string& normalized)
{
    if (const auto subject = text_between(normalized, "essential text ", " is "))
        return std::string(*subject);
    if (const auto subject = text_between(normalized, " text ", " is ")) return std::string(*subject);
    return normalized;
}

// Uses the code as reported, while families compare it lower-cased, so two spellings of one code
// can share a family but form two groups.
std::string code_group(const model::SceneDiagnostic& diagnostic)
{
    return diagnostic.code ? *diagnostic.code : std::string("uncoded");
}

} // namespace

bool scene_diagnostic_is_compilation(const model::SceneDiagnostic& diagnostic)
{
    const std::string phase = text::to_lower_ascii(diagnostic.phase);
    if (phase == "compilation" || phase == "compile") return true;
    const std::string message = text::to_lower_ascii(diagnostic.message);
    // Catches syntax errors that are reported under another phase.
    return contains_any(message, {"unexpected token", "invalid escape", "syntaxerror"});
}

bool scene_diagnostic_is_easing_failure(const model::SceneDiagnostic& diagnostic)
{
    if (diagnostic.code == "sdk_easing_api") return true;
    const std::string message = text::to_lower_ascii(diagnostic.message);
    if (contains_any(message, {"sdk.ease is not a function", "easeinout"})) return true;
    return has_easing_alias(message);
}

// The easing test runs ahead of the code, so a finding whose message mentions an easing alias
// lands in the easing family whatever code it carries.
std::string scene_diagnostic_family(const model::SceneDiagnostic& diagnostic)
{
    if (scene_diagnostic_is_easing_failure(diagnostic)) return "sdk_easing_api";
    if (!diagnostic.code) {
        const std::string message = text::to_lower_ascii(diagnostic.message);
        if (contains_any(message, {"output pixels", "text outside", "text overlap"}))
            return "pixi_text_layout";
        // Keeps what stands before the first bracket or colon, so "TypeError: a.b is not a
        // function" becomes "typeerror" and the details do not split the family. Without either
        // character the whole message is the name.
        const size_t head_end = message.find_first_of("[:");
        return text::collapse_whitespace(std::string_view(message).substr(0, head_end));
    }
    const std::string code = text::to_lower_ascii(*diagnostic.code);
    if (code == "pixi_text_layout" || code == "pixi_text_overlap" || code == "pixi_heading_safe_area"
        || code == "pixi_text_physical_size" || code == "pixi_text_outside_canvas")
        return "pixi_text_layout";
    if (code == "google_font_required" || code == "typography_font_handle_api"
        || code == "literal_font_family_required")
        return "pixi_typography";
    if (code == "morph_path_invalid" || code == "pixi_graphics_path_input_invalid")
        return "pixi_path_geometry";
    if (code.starts_with("layout_")) return "pixi_layout";
    if (code.starts_with("scene_code_undefined_")) return "javascript_undefined_value";
    return code;
}

std::string scene_diagnostic_fingerprint(const model::SceneDiagnostic& diagnostic)
{
    const std::string phase = text::to_lower_ascii(diagnostic.phase);
    const std::string code
        = diagnostic.code ? text::to_lower_ascii(*diagnostic.code) : std::string("uncoded");
    std::string_view message = diagnostic.message;
    // The marker is searched before lower-casing, in the case written here. When it is absent,
    // find gives npos and the whole message stays.
    message = message.substr(0, message.find(" Repair response rejected:"));
    const std::string normalized = text::to_lower_ascii(text::collapse_whitespace(message));

    std::string location;
    // A text finding is located by its subject instead of its line, so "essential text Title is 9
    // px" and the same text at 10 px both give "title", even after an attempt that moved the line
    // or changed the size.
    if (code.size() >= 10 && code.starts_with("pixi_text_"))
        location = text_finding_subject(normalized);
    else if (code == "uncoded")
        location = normalized;
    else
        location = diagnostic.line ? "line-" + std::to_string(*diagnostic.line) : std::string("unlocated");
    const std::string frame = diagnostic.frame ? std::to_string(*diagnostic.frame) : std::string("unframed");
    return phase + "|" + code + "|" + location + "|" + frame;
}

std::vector<model::SceneDiagnostic> related_scene_repair_diagnostics(
    std::string_view source, std::vector<model::SceneDiagnostic> diagnostics)
{
    std::vector<model::SceneDiagnostic> errors;
    for (auto& diagnostic : diagnostics)
        if (diagnostic.severity == "error") errors.push_back(std::move(diagnostic));
    if (errors.empty()) return {};

    // Read before the loop below, which moves errors out of this list.
    const std::string family = scene_diagnostic_family(errors.front());
    // The source is masked only for a finding that may resolve to a target: most rounds have none.
    std::optional<CodeMask> mask;
    std::vector<SourceSpan> taken_spans;
    // Code groups in the order of their first member.
    std::vector<std::pair<std::string, std::vector<model::SceneDiagnostic>>> groups;
    for (size_t index = 0; index < errors.size(); ++index) {
        auto& error = errors[index];
        if (scene_diagnostic_family(error) != family) continue;
        if (may_resolve_scene_text_target(error)) {
            if (!mask) mask = javascript_code_mask(source);
            // An error that may resolve but does not is kept; only a further error on a span
            // already taken is left out. The primary is looked at when no span is taken yet, so it
            // cannot be dropped.
            if (const auto target = resolved_scene_text_target(source, *mask, error, index)) {
                if (std::find(taken_spans.begin(), taken_spans.end(), target->source_span)
                    != taken_spans.end())
                    continue;
                taken_spans.push_back(target->source_span);
            }
        }
        const std::string group = code_group(error);
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == group; });
        if (it == groups.end()) {
            groups.emplace_back(group, std::vector<model::SceneDiagnostic> {});
            // emplace_back may move the vector's storage, so the iterator is taken anew.
            it = groups.end() - 1;
        }
        it->second.push_back(std::move(error));
    }

    std::vector<model::SceneDiagnostic> related;
    // Takes one error from each group per round. With five errors A and two errors B the result is
    // A1 B1 A2 B2 A3 A4, and A5 is left out by the limit of six.
    for (size_t round = 0; related.size() < max_related_scene_repair_diagnostics; ++round) {
        bool took = false;
        for (auto& group : groups) {
            if (round >= group.second.size()) continue;
            related.push_back(std::move(group.second[round]));
            took = true;
            if (related.size() == max_related_scene_repair_diagnostics) break;
        }
        // A round that took nothing means that the groups are used up; without this exit, fewer
        // than six errors would keep the loop running forever.
        if (!took) break;
    }
    return related;
}

bool scene_repair_diagnostics_fully_resolved(
    std::string_view source, const std::vector<model::SceneDiagnostic>& diagnostics)
{
    // all_of is true for an empty list, so that case is answered first.
    if (diagnostics.empty()) return false;
    // Decided without masking the source when a finding can never resolve.
    if (!std::all_of(diagnostics.begin(), diagnostics.end(), may_resolve_scene_text_target)) return false;
    const CodeMask mask = javascript_code_mask(source);
    for (size_t index = 0; index < diagnostics.size(); ++index)
        if (!resolved_scene_text_target(source, mask, diagnostics[index], index)) return false;
    return true;
}

std::vector<model::SceneDiagnostic> repair_diagnostics_with_retained_primary(
    std::vector<model::SceneDiagnostic> related, model::SceneDiagnostic primary)
{
    if (related.empty()) {
        related.push_back(std::move(primary));
        return related;
    }
    // Replaces instead of inserting, so a list already at the limit does not grow.
    related.front() = std::move(primary);
    return related;
}

} // namespace ai
