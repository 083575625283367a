/*
 * Judges a repair patch by its own text and target ids, without looking at the source. One check
 * gathers the text the patch would add and searches it for a font size assignment; the other
 * compares the ids the patch names with the resolved targets. Both answer nothing when they have
 * no objection and otherwise a message that begins with a repair_patch code. Nothing here applies
 * or changes the patch.
 */
#include "ai/repair/patch_policy.h"

#include "platform/text/text.h"

#include <algorithm>

namespace ai {

namespace {

template<class Items, class Text>
std::string joined_new_texts(const Items& items, Text&& text_of)
{
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += '\n';
        out += text_of(items[i]);
    }
    return out;
}

std::string added_diff_lines(std::string_view diff)
{
    std::string out;
    bool first = true;
    size_t start = 0;
    while (start <= diff.size()) {
        size_t end = diff.find('\n', start);
        if (end == std::string_view::npos) end = diff.size();
        std::string_view line = diff.substr(start, end - start);
        // A carriage return before the line feed is part of the line ending, not of the line.
        if (end < diff.size() && line.ends_with('\r')) line.remove_suffix(1);
        // Added lines lose their '+', and the "+++ " file line is not taken as one. The `first`
        // flag, rather than a test for empty output, keeps the line feed after a blank first line:
        // "+" then "+a" gives "\na".
        if (line.starts_with('+') && !line.starts_with("+++ ")) {
            if (!first) out += '\n';
            out.append(line.substr(1));
            first = false;
        }
        start = end + 1;
    }
    return out;
}

} // namespace

std::string scene_repair_patch_added_text(const SceneRepairPatch& patch)
{
    using Patch = SceneRepairPatch;
    if (const auto* one = std::get_if<Patch::ReplaceTarget>(&patch.body)) return one->new_text;
    if (const auto* one = std::get_if<Patch::ReplaceSpan>(&patch.body)) return one->new_text;
    if (const auto* many = std::get_if<Patch::ReplaceTargets>(&patch.body))
        return joined_new_texts(many->replacements, [](const auto& item) { return item.new_text; });
    if (const auto* many = std::get_if<Patch::ReplaceSpans>(&patch.body))
        return joined_new_texts(many->replacements, [](const auto& item) { return item.new_text; });
    return added_diff_lines(std::get<Patch::UnifiedDiff>(patch.body).diff);
}

// The span and diff forms carry no ids and give an empty list.
std::vector<std::string> scene_repair_patch_target_ids(const SceneRepairPatch& patch)
{
    using Patch = SceneRepairPatch;
    if (const auto* one = std::get_if<Patch::ReplaceTarget>(&patch.body)) return {one->target_id};
    std::vector<std::string> ids;
    if (const auto* many = std::get_if<Patch::ReplaceTargets>(&patch.body)) {
        for (const auto& item : many->replacements)
            ids.push_back(item.target_id);
    }
    return ids;
}

// The result follows the order of `targets`, not of the patch. Ids that match no target are
// ignored here; applying the patch refuses them.
std::vector<std::string> missing_resolved_target_ids(
    const std::vector<SceneRepairResolvedTarget>& targets, const std::vector<std::string>& target_ids)
{
    std::vector<std::string> missing;
    for (const auto& target : targets) {
        if (std::find(target_ids.begin(), target_ids.end(), target.target_id) == target_ids.end())
            missing.push_back(target.target_id);
    }
    return missing;
}

std::optional<std::string> scene_repair_patch_policy_failure(
    const SceneRepairPatch& patch, const model::SceneDiagnostic& primary)
{
    if (primary.code != pixi_text_physical_size_code) return std::nullopt;
    const std::string added = scene_repair_patch_added_text(patch);
    // Dropping whitespace and case lets one search find the assignment however it is laid out:
    // "label.style.fontSize = 12" becomes "label.style.fontsize=12" and is refused, while a
    // constructor's "fontSize: 12" becomes "fontsize:12" and passes.
    std::string closed_up;
    for (const std::string_view word : text::split_whitespace(added))
        closed_up += word;
    if (text::to_lower_ascii(closed_up).find(".style.fontsize=") == std::string::npos) return std::nullopt;
    return "repair_patch_text_style_runtime_mutation: edit the exact constructor fontSize or owning "
           "transform; do "
           "not assign TextStyle.fontSize after construction or traverse the display tree";
}

bool scene_repair_round_requires_targets(const std::vector<SceneRepairResolvedTarget>& targets)
{
    // Targets that belong only to later diagnostics do not count, and an empty list gives false.
    return std::any_of(targets.begin(), targets.end(),
        [](const SceneRepairResolvedTarget& t) { return t.diagnostic_index == 0; });
}

std::optional<std::string> scene_repair_patch_target_coverage_failure(
    const SceneRepairPatch& patch, const std::vector<SceneRepairResolvedTarget>& targets)
{
    using Patch = SceneRepairPatch;
    // The form is tested before the ids, so a span or diff patch fails here even when `targets` is
    // empty.
    if (!std::holds_alternative<Patch::ReplaceTarget>(patch.body)
        && !std::holds_alternative<Patch::ReplaceTargets>(patch.body))
        return "repair_patch_target_required: use replace_target or replace_targets with the supplied "
               "targetId; do "
               "not send oldText for a host-resolved runtime path";
    // Every target passed in must be named, whatever its diagnostic index. With targets t1, t2, t3
    // and a patch for t2, the message ends in "t1, t3".
    const auto missing = missing_resolved_target_ids(targets, scene_repair_patch_target_ids(patch));
    if (missing.empty()) return std::nullopt;
    std::string list;
    for (size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) list += ", ";
        list += missing[i];
    }
    return "repair_patch_missing_resolved_targets: patch omitted " + list;
}

} // namespace ai
