/*
 * Reads the patch a model sends as its reply, checks its sizes and writes a patch back to JSON. A
 * reply goes through fixed steps: outer blanks and a code fence are cut, the byte limit is
 * checked, the JSON is parsed whole or from its outermost braces, the value tree is searched for
 * the first value that reads as a patch, and that patch is held to the limits of its mode. Reading
 * and writing use the same field tables, so a key is changed in one place for both.
 */
#include "ai/repair/scene_repair_patch.h"

#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/json/tagged_writer.h"
#include "platform/text/text.h"

#include <fmt/format.h>

namespace ai {

namespace {

using Patch = SceneRepairPatch;

using TR = SceneRepairTargetReplacement;
const auto target_replacement_fields = json::record<TR>("SceneRepairTargetReplacement",
    json::required("targetId", &TR::target_id), json::required("newText", &TR::new_text))
                                           .array_form();

using SR = SceneRepairReplacement;
const auto span_replacement_fields = json::record<SR>("SceneRepairReplacement",
    json::required("oldText", &SR::old_text), json::required("newText", &SR::new_text))
                                         .array_form();

const auto replace_target_fields
    = json::record<Patch::ReplaceTarget>("", json::required("targetId", &Patch::ReplaceTarget::target_id),
        json::required("newText", &Patch::ReplaceTarget::new_text))
          .array_form()
          .expecting("struct variant SceneRepairPatch::ReplaceTarget");
const auto replace_targets_fields = json::record<Patch::ReplaceTargets>(
    "", json::required("replacements", &Patch::ReplaceTargets::replacements))
                                        .array_form()
                                        .expecting("struct variant SceneRepairPatch::ReplaceTargets");
const auto replace_span_fields
    = json::record<Patch::ReplaceSpan>("", json::required("oldText", &Patch::ReplaceSpan::old_text),
        json::required("newText", &Patch::ReplaceSpan::new_text))
          .array_form()
          .expecting("struct variant SceneRepairPatch::ReplaceSpan");
const auto replace_spans_fields = json::record<Patch::ReplaceSpans>(
    "", json::required("replacements", &Patch::ReplaceSpans::replacements))
                                      .array_form()
                                      .expecting("struct variant SceneRepairPatch::ReplaceSpans");
const auto unified_diff_fields
    = json::record<Patch::UnifiedDiff>("", json::required("diff", &Patch::UnifiedDiff::diff))
          .array_form()
          .expecting("struct variant SceneRepairPatch::UnifiedDiff");

// The tags in the order of the variant's alternatives.
constexpr std::string_view mode_names[]
    = {"replace_target", "replace_targets", "replace_span", "replace_spans", "unified_diff"};

// Built from the tables above and therefore defined after them: such objects are initialised in
// the order they stand in the source. Each tag must be paired with the table of the same
// alternative, because writing looks the tag up by the variant's index.
const auto patch_union = json::tagged<SceneRepairPatch>("mode", "SceneRepairPatch",
    json::alternative(mode_names[0], replace_target_fields),
    json::alternative(mode_names[1], replace_targets_fields),
    json::alternative(mode_names[2], replace_span_fields),
    json::alternative(mode_names[3], replace_spans_fields),
    json::alternative(mode_names[4], unified_diff_fields));

constexpr std::string_view code_fence = "```";

// A reply that opens with a code fence loses its opening line and everything from its last fence on.
std::string_view without_fence(std::string_view reply)
{
    if (!reply.starts_with(code_fence)) return reply;
    const size_t feed = reply.find('\n');
    // A lone fence line leaves no content; the caller refuses the empty result.
    if (feed == std::string_view::npos) return {};
    std::string_view rest = reply.substr(feed + 1);
    // Searches from the end, so in a properly closed reply a fence inside a patch text does not
    // cut the patch short. A reply without any closing fence keeps everything after its first
    // line.
    const size_t closing = rest.rfind(code_fence);
    if (closing != std::string_view::npos) rest = rest.substr(0, closing);
    return text::trim(rest);
}

std::optional<SceneRepairPatch> patch_in_text(std::string_view text)
{
    // Text that parses as a whole is searched as it is, and the brace slice is not tried after it.
    // Otherwise the part from the first { to the last } is parsed, so an object with a sentence
    // before and after it is still found, while two objects with prose between them fail.
    if (auto whole = json::parse(text, json::Duplicates::Keep)) return scene_repair_patch_from_json(*whole);
    const size_t open = text.find('{');
    const size_t close = text.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::nullopt;
    auto slice = json::parse(text.substr(open, close - open + 1), json::Duplicates::Keep);
    if (!slice) return std::nullopt;
    return scene_repair_patch_from_json(*slice);
}

bool target_id_fits(const std::string& id)
{
    return !id.empty() && id.size() <= max_repair_patch_target_id_bytes;
}
// Blank text is refused for a target, while the span check below admits even empty text, the form
// a plain deletion takes. Sizes count bytes, not characters.
bool new_target_text_fits(const std::string& text)
{
    return text.size() <= max_repair_patch_text_bytes && !text::is_blank(text);
}
// Blank text passes here, since indentation or a line feed can be the span; empty text would name
// no place in the source.
bool old_text_fits(const std::string& text)
{
    return !text.empty() && text.size() <= max_repair_patch_text_bytes;
}
bool new_span_text_fits(const std::string& text)
{
    return text.size() <= max_repair_patch_text_bytes;
}
bool replacement_count_fits(size_t count)
{
    return count >= 1 && count <= max_repair_patch_replacements;
}

Result<void> check_limits(const Patch::ReplaceTarget& patch)
{
    if (!target_id_fits(patch.target_id) || !new_target_text_fits(patch.new_text))
        return fail(
            "repair_patch_invalid: replace_target targetId is empty/too large or newText is too large");
    return {};
}

Result<void> check_limits(const Patch::ReplaceTargets& patch)
{
    if (!replacement_count_fits(patch.replacements.size()))
        return fail(fmt::format("repair_patch_invalid: replace_targets requires 1-{} replacements",
            max_repair_patch_replacements));
    // One bad item refuses the whole patch; the good items are not kept on their own.
    for (const auto& item : patch.replacements) {
        if (!target_id_fits(item.target_id) || !new_target_text_fits(item.new_text))
            return fail(
                "repair_patch_invalid: replace_targets contains an empty/oversized targetId or oversized "
                "newText");
    }
    return {};
}

Result<void> check_limits(const Patch::ReplaceSpan& patch)
{
    if (!old_text_fits(patch.old_text) || !new_span_text_fits(patch.new_text))
        return fail("repair_patch_invalid: replace_span text is empty or too large");
    return {};
}

Result<void> check_limits(const Patch::ReplaceSpans& patch)
{
    if (!replacement_count_fits(patch.replacements.size()))
        return fail(fmt::format(
            "repair_patch_invalid: replace_spans requires 1-{} replacements", max_repair_patch_replacements));
    for (const auto& item : patch.replacements) {
        if (!old_text_fits(item.old_text) || !new_span_text_fits(item.new_text))
            return fail("repair_patch_invalid: replace_spans text is empty or too large");
    }
    return {};
}

Result<void> check_limits(const Patch::UnifiedDiff& patch)
{
    // Looks at size and blankness only; whether the text has the shape of a diff is not tested
    // here.
    if (patch.diff.size() > max_repair_patch_text_bytes || text::is_blank(patch.diff))
        return fail("repair_patch_invalid: unified diff is empty or too large");
    return {};
}

} // namespace

JSON_DEFINE_RECORD(SceneRepairTargetReplacement, target_replacement_fields)
JSON_DEFINE_RECORD(SceneRepairReplacement, span_replacement_fields)
JSON_DEFINE_READ(SceneRepairPatch, patch_union)

std::string_view SceneRepairPatch::mode() const
{
    // Relies on mode_names having the order of the variant's alternatives; a new alternative needs
    // its name at the same index, or the tag would be wrong or read past the array.
    return mode_names[body.index()];
}

json::Value SceneRepairPatch::to_json() const
{
    return std::visit(
        [this](const auto& variant) {
            using V = std::decay_t<decltype(variant)>;
            // The last branch takes whatever the others leave, so a new alternative needs a branch
            // of its own before it.
            if constexpr (std::is_same_v<V, ReplaceTarget>)
                return json::write_tagged("mode", mode(), replace_target_fields, variant);
            else if constexpr (std::is_same_v<V, ReplaceTargets>)
                return json::write_tagged("mode", mode(), replace_targets_fields, variant);
            else if constexpr (std::is_same_v<V, ReplaceSpan>)
                return json::write_tagged("mode", mode(), replace_span_fields, variant);
            else if constexpr (std::is_same_v<V, ReplaceSpans>)
                return json::write_tagged("mode", mode(), replace_spans_fields, variant);
            else
                return json::write_tagged("mode", mode(), unified_diff_fields, variant);
        },
        body);
}

// Searches depth first, an outer value before its inner ones. An object whose only member "patch"
// holds a replace_span object is no patch itself, but yields the inner one. Limits are not checked
// here, so a patch that is found first but breaks a limit still ends the search.
std::optional<SceneRepairPatch> scene_repair_patch_from_json(const json::Value& value)
{
    if (value.is_object() || value.is_array()) {
        // The reader's messages stay here: a value that is no patch is simply searched further.
        if (auto patch = json::from_buffered(value, patch_union)) return std::move(*patch);
    }
    if (value.is_array()) {
        for (const json::Value& element : value.as_array()) {
            if (auto found = scene_repair_patch_from_json(element)) return found;
        }
    } else if (value.is_object()) {
        for (const json::Member& member : value.as_object()) {
            if (auto found = scene_repair_patch_from_json(member.value)) return found;
        }
    }
    return std::nullopt;
}

// The overload is picked by the alternative held, so an alternative without its own check_limits
// does not compile.
Result<void> validate_scene_repair_patch(const SceneRepairPatch& patch)
{
    return std::visit([](const auto& variant) { return check_limits(variant); }, patch.body);
}

Result<SceneRepairPatch> repair_patch_from_model_output(std::string_view reply)
{
    const std::string_view text = without_fence(text::trim(reply));
    // The limit applies after the fence is cut and before parsing, which also bounds the nesting
    // that the recursive search can meet.
    if (text.empty() || text.size() > max_repair_patch_json_bytes)
        return fail("repair_patch_invalid: patch JSON is empty or too large");
    auto patch = patch_in_text(text);
    if (!patch)
        return fail("repair_patch_invalid: expected one replace_target, replace_targets, replace_span, or "
                    "replace_spans JSON object");
    TRY(validate_scene_repair_patch(*patch));
    return std::move(*patch);
}

} // namespace ai
