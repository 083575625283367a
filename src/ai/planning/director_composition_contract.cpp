/*
 * Checks a director plan against the timeline rules and adjusts it in place, working with two
 * lengths: the nominal total, where scenes lie end to end, and the span, where dissolves and wipes
 * overlap them. Seams are checked first against nominal starts, because the span can only be
 * worked out from valid seams. Layers come last, since they are fitted to the span. The helpers
 * rely on this order and on the lower-cased kinds and checked indices that earlier steps leave
 * behind.
 */
#include "ai/planning/director_composition_contract.h"

#include "ai/planning/bounded_text.h"
#include "platform/text/text.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

namespace ai {

namespace {

// Held as 64 bits so that sums of 32-bit frame counts can be compared with it before they are
// narrowed.
constexpr uint64_t frame_max = std::numeric_limits<uint32_t>::max();
constexpr size_t max_layers = 4;
// One less than max_layers, which keeps a slot for the background that settle_background appends.
constexpr size_t max_layers_beside_background = 3;
constexpr uint32_t min_overlap_frames = 2;

std::string trimmed_lower(std::string_view text)
{
    return text::to_lower_ascii(text::trim(text));
}

bool has_text(std::string_view text)
{
    return !text::is_blank(text);
}

// Start and duration are left unset here; settle_background stamps them on whichever background it
// ends up with.
DirectorSharedLayerPlan default_background()
{
    DirectorSharedLayerPlan layer;
    layer.title = default_background_title;
    layer.purpose = default_background_purpose;
    layer.layer = "background";
    layer.role = "persistent";
    layer.visual_brief = default_background_visual_brief;
    layer.motion_brief = default_background_motion_brief;
    layer.interaction_brief = default_background_interaction_brief;
    return layer;
}

// A layer's key as step 12 will see it: of its bounded title.
std::string layer_key(const DirectorSharedLayerPlan& layer)
{
    return normalized_scene_name(bounded_progress_text(layer.title, planned_title_limit));
}

// The default background's title, numbered from 2 while a scene or a kept layer holds its key, so a
// storyboard that names a scene like the background still gets its plan.
std::string free_background_title(const CreativeDirectorPlan& plan)
{
    // Scene titles are keyed as they stand and layer titles after bounding, the same way the final
    // duplicate check builds its keys. A title found free here would otherwise still collide
    // there.
    std::unordered_set<std::string> taken;
    for (const DirectorScenePlan& scene : plan.scenes)
        taken.insert(normalized_scene_name(scene.title));
    for (const DirectorSharedLayerPlan& layer : plan.shared_layers)
        taken.insert(layer_key(layer));
    std::string title(default_background_title);
    for (size_t number = 2; taken.contains(normalized_scene_name(title)); ++number)
        title = fmt::format("{} {}", default_background_title, number);
    return title;
}

// Finds the first complete, persistent background that starts at 0 and covers the whole sequence
// by either measure. With two 90-frame scenes and a 10-frame dissolve, a layer of 180 (nominal) or
// 170 (span) frames qualifies. The pointer refers into plan.shared_layers and is good only until
// that vector changes.
const DirectorSharedLayerPlan* background_template(
    const CreativeDirectorPlan& plan, uint32_t nominal_total, uint32_t span)
{
    for (const DirectorSharedLayerPlan& layer : plan.shared_layers) {
        if (!is_background_layer(layer)) continue;
        if (!text::equals_ignoring_ascii_case(text::trim(layer.role), "persistent")) continue;
        if (layer.start_frame != 0) continue;
        if (layer.duration_frames != nominal_total && layer.duration_frames != span) continue;
        if (has_text(layer.title) && has_text(layer.purpose) && has_text(layer.visual_brief)
            && has_text(layer.motion_brief))
            return &layer;
    }
    return nullptr;
}

void settle_background(CreativeDirectorPlan& plan, uint32_t nominal_total, uint32_t span)
{
    const DirectorSharedLayerPlan* found = background_template(plan, nominal_total, span);
    // Copied before the erase below, which may move or destroy the element found points to. After
    // this line found serves only as a yes or no.
    DirectorSharedLayerPlan background = found ? *found : default_background();
    // Every background goes, including the one just copied, so the push at the end leaves exactly
    // one.
    std::erase_if(plan.shared_layers, is_background_layer);
    if (plan.shared_layers.size() > max_layers_beside_background)
        plan.shared_layers.resize(max_layers_beside_background);
    // Chosen after the surplus layers are cut, so that a dropped layer does not keep a name
    // occupied.
    if (!found) background.title = free_background_title(plan);
    background.layer = "background";
    background.role = "persistent";
    background.start_frame = 0;
    background.duration_frames = span;
    plan.shared_layers.push_back(std::move(background));
}

// Checks each seam and puts its kind and purpose into final form. after_scene_index counts from 1
// and names the scene before the seam, so scenes[after - 1] and scenes[after] are its two sides;
// with three scenes only 1 and 2 are valid.
bool check_seams(CreativeDirectorPlan& plan, const std::vector<uint32_t>& nominal_starts)
{
    const std::vector<DirectorScenePlan>& scenes = plan.scenes;
    std::unordered_set<uint64_t> boundaries;
    for (DirectorSeamPlan& seam : plan.seams) {
        // overlaps_fit compares the kind with "cut" exactly, so it depends on this lower-casing
        // having been done.
        seam.kind = trimmed_lower(seam.kind);
        const uint64_t after = seam.after_scene_index;
        if (after == 0 || after >= scenes.size()) return false;
        // A second seam on the same boundary fails the plan; overlaps_fit could otherwise keep
        // only one of the two durations.
        if (!boundaries.insert(after).second) return false;
        if (seam.kind == "cut") {
            // A cut has to sit on the nominal start of the scene after it: for two 90-frame scenes
            // that is frame 90. It has no length and no purpose text.
            if (seam.start_frame != nominal_starts[after] || seam.duration_frames != 0
                || has_text(seam.purpose))
                return false;
        } else {
            // An overlap must be strictly shorter than both neighbours. Between scenes of 90 and
            // 60 frames, 2 to 59 frames are accepted.
            const uint32_t frames = seam.duration_frames;
            if (frames < min_overlap_frames || frames >= scenes[after - 1].duration_frames
                || frames >= scenes[after].duration_frames || !has_text(seam.purpose))
                return false;
        }
        seam.purpose = bounded_progress_text(seam.purpose, planned_purpose_limit);
    }
    std::stable_sort(
        plan.seams.begin(), plan.seams.end(), [](const DirectorSeamPlan& a, const DirectorSeamPlan& b) {
            return a.after_scene_index < b.after_scene_index;
        });
    return true;
}

// Makes sure the overlaps at both ends of a scene do not meet inside it. A 60-frame scene with 30
// frames incoming and 31 outgoing fails, although each passes check_seams alone; 30 and 30 just
// fit. The indexing is unguarded and needs check_seams to have passed.
bool overlaps_fit(const CreativeDirectorPlan& plan)
{
    std::vector<uint32_t> incoming(plan.scenes.size(), 0);
    std::vector<uint32_t> outgoing(plan.scenes.size(), 0);
    for (const DirectorSeamPlan& seam : plan.seams) {
        if (seam.kind == "cut") continue;
        outgoing[seam.after_scene_index - 1] = seam.duration_frames;
        incoming[seam.after_scene_index] = seam.duration_frames;
    }
    for (size_t i = 0; i < plan.scenes.size(); ++i)
        if (saturating_frame_add(incoming[i], outgoing[i]) > plan.scenes[i].duration_frames) return false;
    return true;
}

bool check_layer(DirectorSharedLayerPlan& layer, uint32_t nominal_total, uint32_t span,
    std::unordered_set<std::string>& keys)
{
    // Texts are bounded before the tests below, so emptiness and the duplicate key are judged on
    // what the plan will really hold.
    layer.title = bounded_progress_text(layer.title, planned_title_limit);
    layer.purpose = bounded_progress_text(layer.purpose, planned_purpose_limit);
    layer.visual_brief = bounded_progress_text(layer.visual_brief, layer_visual_brief_limit);
    layer.motion_brief = bounded_progress_text(layer.motion_brief, layer_motion_brief_limit);
    layer.interaction_brief = bounded_progress_text(layer.interaction_brief, layer_interaction_brief_limit);
    layer.layer = trimmed_lower(layer.layer);
    layer.role = trimmed_lower(layer.role);
    uint64_t end = uint64_t(layer.start_frame) + layer.duration_frames;
    if (end > frame_max) return false;
    // A layer made for the nominal length follows the overlaps: with a total of 180 and a span of
    // 170 it shrinks to 170. Left alone it would fail the end test further down.
    if (layer.start_frame == 0 && end == nominal_total) {
        layer.duration_frames = span;
        end = span;
    }
    if (layer.title.empty() || layer.purpose.empty() || layer.visual_brief.empty()
        || layer.motion_brief.empty())
        return false;
    // keys already holds the scenes and the layers checked before this one, so a layer may share
    // its name with neither.
    if (!keys.insert(normalized_scene_name(layer.title)).second) return false;
    if (layer.layer != "background" && layer.layer != "foreground") return false;
    if (layer.role != "persistent") return false;
    if (end > span) return false;
    return layer.duration_frames != 0;
}

} // namespace

bool normalize_director_composition_contract(CreativeDirectorPlan& plan)
{
    // Unsupported entries are dropped before anything is counted, so they cannot push the plan
    // over the seam or layer limits.
    std::erase_if(plan.shared_layers, is_transition_layer);
    std::erase_if(plan.seams, [](const DirectorSeamPlan& seam) { return !is_supported_seam_kind(seam); });
    // Scenes have one boundary fewer than their number. The empty test must come first, because
    // size() - 1 on an empty vector wraps to a huge value.
    if (plan.scenes.empty() || plan.seams.size() > plan.scenes.size() - 1) return false;

    // The total is summed exactly, so a plan whose scenes add up past 32 bits fails even where the
    // saturated running start of its last scene would hide it.
    std::vector<uint32_t> nominal_starts;
    nominal_starts.reserve(plan.scenes.size());
    uint64_t total = 0;
    for (const DirectorScenePlan& scene : plan.scenes) {
        nominal_starts.push_back(static_cast<uint32_t>(std::min(total, frame_max)));
        total += scene.duration_frames;
    }
    if (total > frame_max) return false;
    const auto nominal_total = static_cast<uint32_t>(total);

    if (!check_seams(plan, nominal_starts)) return false;
    if (!overlaps_fit(plan)) return false;

    const std::vector<uint32_t> starts = relative_scene_start_frames(plan.scenes, 0, 0, plan.seams);
    // Replaces the nominal starts with overlapped ones, which is why check_seams has to run
    // earlier. It also means a plan goes through once: a cut that follows a dissolve no longer
    // sits on its nominal start and would fail a second pass.
    for (DirectorSeamPlan& seam : plan.seams)
        seam.start_frame = starts[seam.after_scene_index];
    const uint64_t span_end = uint64_t(starts.back()) + plan.scenes.back().duration_frames;
    if (span_end > frame_max) return false;
    const auto span = static_cast<uint32_t>(span_end);

    if (plan.scenes.size() >= 2) settle_background(plan, nominal_total, span);
    // With two or more scenes settle_background already keeps the count within four, so this limit
    // decides only for a single scene, whose layers arrive uncut.
    if (plan.shared_layers.size() > max_layers) return false;

    std::unordered_set<std::string> keys;
    // Insert results are ignored, so scenes may share a title among themselves; only layers have
    // to be unique.
    for (const DirectorScenePlan& scene : plan.scenes)
        keys.insert(normalized_scene_name(scene.title));
    for (DirectorSharedLayerPlan& layer : plan.shared_layers)
        if (!check_layer(layer, nominal_total, span, keys)) return false;

    // Titles settle the remaining ties. They differ because check_layer refused equal keys, so the
    // final order does not depend on the order in the reply.
    std::stable_sort(plan.shared_layers.begin(), plan.shared_layers.end(),
        [](const DirectorSharedLayerPlan& a, const DirectorSharedLayerPlan& b) {
            return std::tie(a.start_frame, a.layer, a.role, a.title)
                < std::tie(b.start_frame, b.layer, b.role, b.title);
        });
    return true;
}

} // namespace ai
