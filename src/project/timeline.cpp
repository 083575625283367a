/*
 * Checks and edits a project's timeline: three layer tracks of clips, and seams that join
 * neighbouring clips of the main scene layer. Validation goes from tracks and clips to seams and
 * then to the order of the main clips; each stage fills the index or pair sets that later ones
 * read, and the first failure ends it. An insertion first plans how the new clip meets the main
 * clip that ends last, then adds the clip and, where the two meet, a seam, keeping both lists
 * sorted. Batch placement prepares such insertions and carries a running shift through its caller.
 */
#include "project/timeline.h"

#include "platform/text/text.h"
#include "project/manifest_validation.h"

#include <algorithm>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace project {

namespace {

using model::ProjectManifest;
using model::ProjectTimeline;
using model::TimelineClip;
using model::TimelineClipInput;
using model::TimelineSeam;
using model::TimelineTrack;

constexpr std::string_view layer_background = "background";
constexpr std::string_view layer_scene = "scene";
constexpr std::string_view layer_foreground = "foreground";
constexpr std::string_view role_scene = "scene";
constexpr std::string_view role_persistent = "persistent";
constexpr std::string_view kind_cut = "cut";
constexpr std::string_view kind_dissolve = "dissolve";
constexpr std::string_view kind_wipe = "wipe";

// Held in 64 bits so that it can be compared with sums that lie beyond it.
constexpr uint64_t max_frame = std::numeric_limits<uint32_t>::max();

constexpr std::string_view clip_range_overflow = "Timeline clip range exceeds the supported frame range.";

// Frame sums are taken in 64 bits and refused past the 32-bit range instead of wrapping.
std::optional<uint32_t> checked_end(uint32_t start, uint32_t duration)
{
    const uint64_t end = uint64_t {start} + duration;
    if (end > max_frame) return std::nullopt;
    return static_cast<uint32_t>(end);
}

// The end is exclusive: a clip at frame 10 with 5 frames ends at 15, where the next one may start.
// Two 32-bit values cannot overflow the 64-bit sum, so this also works on clips that have not been
// range checked.
uint64_t wide_end(const TimelineClip& clip)
{
    return uint64_t {clip.start_frame} + clip.duration_frames;
}

std::string quoted(std::string_view text)
{
    return text::quote_debug(text);
}

// The scene layer goes only with the scene role, the two outer layers only with the persistent
// role, and an unknown layer fits no role at all.
bool valid_layer_role(std::string_view layer, std::string_view role)
{
    if (layer == layer_scene) return role == role_scene;
    if (layer == layer_background || layer == layer_foreground) return role == role_persistent;
    return false;
}

bool is_non_cut_kind(std::string_view kind)
{
    return kind == kind_dissolve || kind == kind_wipe;
}

// An absent value passes, and both bounds are included.
bool safe_z_order(const std::optional<int64_t>& z_order)
{
    return !z_order || (*z_order >= -max_safe_z_order && *z_order <= max_safe_z_order);
}

// Blank (empty or white space only) or longer than the byte limit.
bool bad_purpose(std::string_view purpose)
{
    return purpose.size() > max_seam_purpose_bytes || text::is_blank(purpose);
}

// Start, then zOrder (absent as 0), then id byte by byte; std::string_view compares bytes as
// unsigned and puts a proper prefix first.
bool clip_order_before(const TimelineClip& a, const TimelineClip& b)
{
    if (a.start_frame != b.start_frame) return a.start_frame < b.start_frame;
    const int64_t za = a.z_order.value_or(0);
    const int64_t zb = b.z_order.value_or(0);
    if (za != zb) return za < zb;
    return std::string_view(a.id) < std::string_view(b.id);
}

// The id breaks ties, so seams on the same frame have one fixed order that does not depend on when
// they were added.
bool seam_order_before(const TimelineSeam& a, const TimelineSeam& b)
{
    if (a.start_frame != b.start_frame) return a.start_frame < b.start_frame;
    return std::string_view(a.id) < std::string_view(b.id);
}

using ClipPair = std::pair<std::string_view, std::string_view>;

// The standard library has no hash for std::pair. The two halves are mixed unevenly because a pair
// has a direction, outgoing then incoming: a plain xor would give (a, b) and (b, a) the same hash,
// and a pair of equal ids zero.
struct ClipPairHash {
    size_t operator()(const ClipPair& pair) const noexcept
    {
        const size_t first = std::hash<std::string_view> {}(pair.first);
        const size_t second = std::hash<std::string_view> {}(pair.second);
        return first ^ (second + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
    }
};

using ClipPairSet = std::unordered_set<ClipPair, ClipPairHash>;

// ---- Validation ---------------------------------------------------------------------------------

struct ClipIndex {
    // Keys and pointers both borrow from the manifest's clips, so the timeline must not change
    // while the index is in use.
    std::unordered_map<std::string_view, const TimelineClip*> by_id;
    // Counts across the tracks, and is held against the clip limit once they have all been walked.
    size_t count = 0;
};

// Checks one clip against its track and the scene list and enters it in the index. The index is
// shared by the tracks, so an id used on the background track cannot be used again on the scene
// track.
Result<void> validate_clip(const TimelineClip& clip, const TimelineTrack& track,
    const std::unordered_set<std::string_view>& scene_ids, ClipIndex& clips)
{
    if (!valid_timeline_id(clip.id) || clips.by_id.contains(clip.id))
        return fail(fmt::format("Timeline clip id {} is invalid or duplicated.", quoted(clip.id)));
    // Entered before the remaining checks have run. A later failure ends the whole validation, so
    // the seam checks do not meet a clip that was only half checked.
    clips.by_id.emplace(clip.id, &clip);
    ++clips.count;

    if (!scene_ids.contains(clip.scene_id))
        return fail(fmt::format("Timeline clip {} references missing scene {}.", clip.id, clip.scene_id));
    if (clip.layer != track.layer)
        return fail(fmt::format("Timeline clip {} layer must match its track.", clip.id));
    if (!valid_layer_role(clip.layer, clip.role))
        return fail(fmt::format("Timeline clip {} has an invalid {}/{} layer-role pair.", clip.id,
            quoted(clip.layer), quoted(clip.role)));
    // The end may equal the largest 32-bit value: a start of 4294967290 takes 5 frames, while 6
    // are refused.
    if (clip.duration_frames == 0 || !checked_end(clip.start_frame, clip.duration_frames))
        return fail(fmt::format("Timeline clip {} has an invalid frame range.", clip.id));
    if (!safe_z_order(clip.z_order))
        return fail(fmt::format("Timeline clip {} zOrder must be a JavaScript-safe integer.", clip.id));
    return {};
}

Result<void> validate_tracks(
    const ProjectManifest& manifest, const ProjectTimeline& timeline, ClipIndex& clips)
{
    // Together with the layer check in the loop this gives one track per layer: three tracks,
    // three known layers, none used twice.
    if (timeline.tracks.size() != 3)
        return fail("Timeline must contain exactly one background, scene, and foreground track.");

    std::unordered_set<std::string_view> scene_ids;
    for (const auto& scene : manifest.scenes)
        scene_ids.insert(scene.id);

    std::unordered_set<std::string_view> track_ids;
    std::unordered_set<std::string_view> layers;
    for (const auto& track : timeline.tracks) {
        // The insert both tests and records the id; `second` is false when it was already taken.
        if (!valid_timeline_id(track.id) || !track_ids.insert(track.id).second)
            return fail(fmt::format("Timeline track id {} is invalid or duplicated.", quoted(track.id)));
        if (!valid_timeline_layer(track.layer) || !layers.insert(track.layer).second)
            return fail(fmt::format("Timeline layer {} is invalid or duplicated.", quoted(track.layer)));
        for (const auto& clip : track.clips)
            TRY(validate_clip(clip, track, scene_ids, clips));
    }
    return {};
}

// The outgoing and incoming ids of the seams seen so far. `all` serves the duplicate and adjacency
// checks, `non_cut` tells which neighbours may overlap. The ids are views into the manifest's
// seams.
struct SeamPairs {
    ClipPairSet all;
    ClipPairSet non_cut;
};

// A cut sits on the one frame where the outgoing clip ends and the incoming one starts. Any other
// seam must cover their overlap exactly: with an outgoing clip over 0 to 100 and an incoming one
// over 80 to 150, it starts at 80 and lasts 20 frames.
Result<void> validate_seam_geometry(
    const TimelineSeam& seam, const TimelineClip& out, const TimelineClip& in, SeamPairs& pairs)
{
    // Both clips passed the range check, so their ends fit 32 bits; so does the seam's end here.
    const uint64_t out_end = wide_end(out);
    const uint64_t in_end = wide_end(in);
    const uint64_t start = seam.start_frame;
    const uint64_t end = start + seam.duration_frames;

    if (seam.kind == kind_cut) {
        if (start != out_end || start != in.start_frame)
            return fail(
                fmt::format("Hard-cut seam {} must equal the outgoing end and incoming start.", seam.id));
        return {};
    }

    // Recorded before the geometry is proven, which does no harm: a failure below ends the
    // validation before the set is read.
    pairs.non_cut.emplace(seam.outgoing_clip_id, seam.incoming_clip_id);
    const bool inside_out = out.start_frame <= start && end <= out_end;
    const bool inside_in = in.start_frame <= start && end <= in_end;
    if (!inside_out || !inside_in)
        return fail(
            fmt::format("Timeline seam {} does not have enough handles in both main clips.", seam.id));
    // The seam lies inside both clips by now, so this catches one that covers only part of the
    // overlap. In the example above, a seam at 85 with 10 frames ends at 95 instead of 100 and is
    // refused.
    if (end != out_end || start != in.start_frame)
        return fail(
            fmt::format("Timeline seam {} must own the complete main-scene overlap: incoming start must "
                        "equal seam start and outgoing end must equal seam end.",
                seam.id));
    return {};
}

// Checks one seam's own values, then its two clips, then its position. It looks the clips up in
// the index, so the tracks must have been validated first.
Result<void> validate_seam(const TimelineSeam& seam, const ClipIndex& clips,
    std::unordered_set<std::string_view>& seam_ids, SeamPairs& pairs)
{
    if (!valid_timeline_id(seam.id) || !seam_ids.insert(seam.id).second)
        return fail(fmt::format("Timeline seam id {} is invalid or duplicated.", quoted(seam.id)));

    // The kind decides which lengths are allowed: none for a cut, two frames or more for a
    // dissolve or wipe. Other kinds stop here, so the geometry check has only these two cases to
    // tell apart.
    if (seam.kind == kind_cut) {
        if (seam.duration_frames != 0)
            return fail(fmt::format("Hard-cut seam {} must have zero duration.", seam.id));
    } else if (is_non_cut_kind(seam.kind)) {
        if (seam.duration_frames < 2 || !seam.purpose || bad_purpose(*seam.purpose))
            return fail(
                fmt::format("Non-cut seam {} requires at least two frames and a narrative purpose of at "
                            "most 500 characters.",
                    seam.id));
    } else {
        return fail(fmt::format("Timeline seam {} has unsupported kind {}.", seam.id, quoted(seam.kind)));
    }

    // Reached for cuts only in practice: a non-cut seam's purpose was held to the same test above.
    if (seam.purpose && bad_purpose(*seam.purpose))
        return fail(fmt::format("Timeline seam {} has an invalid narrative purpose.", seam.id));

    const auto out = clips.by_id.find(seam.outgoing_clip_id);
    if (out == clips.by_id.end())
        return fail(fmt::format(
            "Timeline seam {} references missing outgoing clip {}.", seam.id, seam.outgoing_clip_id));
    const auto in = clips.by_id.find(seam.incoming_clip_id);
    if (in == clips.by_id.end())
        return fail(fmt::format(
            "Timeline seam {} references missing incoming clip {}.", seam.id, seam.incoming_clip_id));
    // Each clip's layer was matched to its track earlier, so the layer alone shows that both are
    // main clips.
    if (out->second->layer != layer_scene || in->second->layer != layer_scene)
        return fail(fmt::format("Timeline seam {} must connect main scene clips.", seam.id));

    // The pair is directional, so only an exact repeat or a clip joined to itself fails here. A
    // seam from b back to a is a different pair and is left to the adjacency check.
    const ClipPair pair {seam.outgoing_clip_id, seam.incoming_clip_id};
    if (pair.first == pair.second || !pairs.all.insert(pair).second)
        return fail(fmt::format("Timeline seam {} connects an invalid or duplicate pair.", seam.id));

    if (!checked_end(seam.start_frame, seam.duration_frames))
        return fail(fmt::format("Timeline seam {} exceeds the supported frame range.", seam.id));

    return validate_seam_geometry(seam, *out->second, *in->second, pairs);
}

// The main clips in main order: start, zOrder, id. Ids are unique by now, so the order is total.
std::vector<const TimelineClip*> main_order(const ProjectTimeline& timeline)
{
    // Pointers are sorted instead of clips, so the stored order in the manifest stays as it is.
    std::vector<const TimelineClip*> main;
    for (const auto& track : timeline.tracks)
        for (const auto& clip : track.clips)
            if (clip.layer == layer_scene) main.push_back(&clip);
    std::sort(main.begin(), main.end(),
        [](const TimelineClip* a, const TimelineClip* b) { return clip_order_before(*a, *b); });
    return main;
}

// A main clip must hold its incoming window and its outgoing window one after the other; only
// the first non-cut seam in stored order counts on each side.
Result<void> validate_transition_windows(
    const ProjectTimeline& timeline, const std::vector<const TimelineClip*>& main)
{
    std::unordered_map<std::string_view, uint32_t> incoming;
    std::unordered_map<std::string_view, uint32_t> outgoing;
    for (const auto& seam : timeline.seams) {
        if (!is_non_cut_kind(seam.kind)) continue;
        // try_emplace leaves an existing entry alone, which is what makes the first stored seam
        // count.
        incoming.try_emplace(seam.incoming_clip_id, seam.duration_frames);
        outgoing.try_emplace(seam.outgoing_clip_id, seam.duration_frames);
    }
    for (const TimelineClip* clip : main) {
        // A 30-frame clip can hold an incoming window of 20 and an outgoing one of 10, but not 20
        // and 15, since a frame would then belong to both transitions.
        uint64_t windows = 0;
        if (const auto found = incoming.find(clip->id); found != incoming.end()) windows += found->second;
        if (const auto found = outgoing.find(clip->id); found != outgoing.end()) windows += found->second;
        windows = std::min(windows, max_frame);
        if (windows > clip->duration_frames)
            return fail(fmt::format("Adjacent transition windows overlap inside main clip {}.", clip->id));
    }
    return {};
}

// Relies on the main order. Overlapping neighbours need a non-cut seam for that very pair, and
// each seam must join neighbours: with clips a, b and c in this order, a seam from a to c fails.
Result<void> validate_main_sequence(const std::vector<const TimelineClip*>& main, const SeamPairs& pairs)
{
    ClipPairSet consecutive;
    for (size_t i = 1; i < main.size(); ++i) {
        const TimelineClip& a = *main[i - 1];
        const TimelineClip& b = *main[i];
        const ClipPair pair {a.id, b.id};
        consecutive.insert(pair);
        // A clip that starts on the frame where the one before it ends does not overlap it, so
        // touching clips and gaps pass without a seam.
        if (b.start_frame < wide_end(a) && !pairs.non_cut.contains(pair))
            return fail(fmt::format("Overlapping main clips {} and {} require a non-cut seam.", a.id, b.id));
    }
    // Has to wait until the loop has collected the neighbouring pairs.
    for (const auto& pair : pairs.all)
        if (!consecutive.contains(pair))
            return fail("Timeline seams may only connect adjacent main scene clips.");
    return {};
}

// ---- Editing ------------------------------------------------------------------------------------

TimelineTrack* first_track_of(ProjectTimeline& timeline, std::string_view layer)
{
    for (auto& track : timeline.tracks)
        if (track.layer == layer) return &track;
    return nullptr;
}

// Takes the bare tracks, so it also serves callers that hold no whole timeline. Null means that
// the layer has no track; some callers report that as an error, while previous_main_clip treats it
// as having no earlier clip.
const TimelineTrack* first_track_of(std::span<const TimelineTrack> tracks, std::string_view layer)
{
    for (const auto& track : tracks)
        if (track.layer == layer) return &track;
    return nullptr;
}

// The main clip a new one follows: the greatest end, then the greatest id. Ends are compared in
// 64 bits, so a clip whose end overflows is found and reported rather than wrapped to the front.
const TimelineClip* previous_main_clip(const ProjectTimeline& timeline)
{
    const TimelineTrack* track = first_track_of(timeline.tracks, layer_scene);
    if (track == nullptr) return nullptr;
    const TimelineClip* previous = nullptr;
    for (const auto& clip : track->clips) {
        if (previous == nullptr) {
            previous = &clip;
            continue;
        }
        // The clip that reaches furthest need not be the one that starts last: one over 0 to 100
        // wins against one over 50 to 80. For equal ends the greater id wins, so the choice does
        // not depend on stored order.
        const uint64_t end = wide_end(clip);
        const uint64_t best = wide_end(*previous);
        if (end > best || (end == best && std::string_view(clip.id) > std::string_view(previous->id)))
            previous = &clip;
    }
    return previous;
}

// Searches the three layers alike, since clip ids are unique across the timeline and not per
// track.
bool has_clip(const ProjectTimeline& timeline, std::string_view id)
{
    for (const auto& track : timeline.tracks)
        for (const auto& clip : track.clips)
            if (clip.id == id) return true;
    return false;
}

bool has_seam(const ProjectTimeline& timeline, std::string_view id)
{
    return std::ranges::any_of(timeline.seams, [&](const TimelineSeam& seam) { return seam.id == id; });
}

// Counting starts one past the number of seams and steps over ids already in use. With three
// seams, one of them named "cut-4", the result is "cut-5". The loop ends because the list is
// finite.
std::string next_cut_id(const ProjectTimeline& timeline)
{
    for (size_t n = timeline.seams.size() + 1;; ++n) {
        std::string id = fmt::format("cut-{}", n);
        if (!has_seam(timeline, id)) return id;
    }
}

// What insertion adds beside the clip itself, decided before anything changes.
struct MainJoin {
    // Borrowed from the main track's clips, so it must not be used after a clip has been added
    // there. Null when the new clip is the first main clip, and then no seam is made.
    const TimelineClip* previous = nullptr;
    // Exclusive end of `previous`; it has no meaning while that is null.
    uint32_t previous_end = 0;
};

// Decides how a new main clip may meet the furthest-reaching one, and changes nothing. With a
// previous clip over 0 to 100, a start at 100 or later passes without a declared seam, and a start
// at 80 needs one of exactly 20 frames that names the previous clip. A declared seam without an
// overlap is refused.
Result<MainJoin> plan_main_join(const ProjectTimeline& timeline, const TimelineClipInput& request)
{
    const TimelineClip* previous = previous_main_clip(timeline);
    if (previous == nullptr) {
        if (request.incoming_seam) return fail("The first main clip cannot declare an incoming seam.");
        return MainJoin {};
    }
    const auto end = checked_end(previous->start_frame, previous->duration_frames);
    if (!end) return fail(std::string(clip_range_overflow));

    if (!request.incoming_seam) {
        if (request.start_frame < *end)
            return fail(fmt::format("Main clip {} overlaps {} without a host-owned incoming seam.",
                request.clip_id, previous->id));
        return MainJoin {previous, *end};
    }

    const auto& seam = *request.incoming_seam;
    if (seam.outgoing_clip_id != previous->id)
        return fail(fmt::format(
            "Incoming timeline seam {} must reference previous main clip {}.", seam.seam_id, previous->id));
    // Tested ahead of the subtraction below, which is unsigned and would wrap for a clip that
    // starts after the previous end. Only the previous clip's length is compared with the seam
    // here; the new clip's own was compared by validate_timeline_clip_input.
    const bool overlaps = request.start_frame < *end;
    if (!overlaps || *end - request.start_frame != seam.duration_frames
        || seam.duration_frames >= previous->duration_frames)
        return fail(
            fmt::format("Incoming timeline seam {} must own the exact overlap between {} and {} and remain "
                        "shorter than both clips.",
                seam.seam_id, previous->id, request.clip_id));
    return MainJoin {previous, *end};
}

// Turns the plan into the seam to store: the declared one, a generated cut when the clips touch,
// or none for a first clip or a gap. It expects a plan that plan_main_join accepted for the same
// request.
std::optional<TimelineSeam> joining_seam(
    const ProjectTimeline& timeline, const TimelineClipInput& request, const MainJoin& join)
{
    if (join.previous == nullptr) return std::nullopt;
    if (const auto& incoming = request.incoming_seam) {
        // The plan proved that the overlap starts with the new clip and lasts as long as the seam,
        // so this start and length give the exact cover that validate_seam_geometry demands.
        return TimelineSeam {
            .id = incoming->seam_id,
            .outgoing_clip_id = join.previous->id,
            .incoming_clip_id = request.clip_id,
            .kind = incoming->kind,
            .start_frame = request.start_frame,
            .duration_frames = incoming->duration_frames,
            .purpose = std::string(text::trim(incoming->purpose)),
        };
    }
    if (request.start_frame != join.previous_end) return std::nullopt; // a gap stays a gap
    return TimelineSeam {
        .id = next_cut_id(timeline),
        .outgoing_clip_id = join.previous->id,
        .incoming_clip_id = request.clip_id,
        .kind = std::string(kind_cut),
        .start_frame = request.start_frame,
        .duration_frames = 0,
    };
}

} // namespace

// One to 128 bytes of ASCII letters, digits, "-", "." and "_", starting with a letter or digit.
// That start rules out "." and "..", and a path separator is not accepted anywhere. The ranges are
// spelled out, so the answer does not depend on the locale.
bool valid_timeline_id(std::string_view text)
{
    if (text.empty() || text.size() > 128) return false;
    const auto alnum
        = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(text.front())) return false;
    return std::ranges::all_of(
        text.substr(1), [&](char c) { return alnum(c) || c == '-' || c == '.' || c == '_'; });
}

bool valid_timeline_layer(std::string_view text)
{
    return text == layer_background || text == layer_scene || text == layer_foreground;
}

// A project without a timeline passes. The order of the stages matters: seams are looked up in the
// clip index, the sort needs the unique ids that the track stage establishes, and the sequence
// check needs the pairs that the seam stage collects.
Result<void> validate_project_timeline(const ProjectManifest& manifest)
{
    if (!manifest.timeline) return {};
    const ProjectTimeline& timeline = *manifest.timeline;

    if (manifest.schema != project_schema_v2)
        return fail(fmt::format(
            "Timeline {} is only supported by {} projects.", model::timeline_schema_v1, project_schema_v2));
    if (timeline.schema != model::timeline_schema_v1)
        return fail(fmt::format("Unsupported timeline schema {}; expected {}.", quoted(timeline.schema),
            model::timeline_schema_v1));

    // Every clip is checked before the total is, so a broken clip is reported ahead of the limit.
    ClipIndex clips;
    TRY(validate_tracks(manifest, timeline, clips));
    if (clips.count > max_timeline_clips) return fail("A timeline cannot contain more than 1,024 clips.");
    if (timeline.seams.size() > max_timeline_seams)
        return fail("A timeline cannot contain more than 512 seams.");

    // This set and the pair sets hold views into the manifest's seams, so they are good only for
    // the length of this call.
    std::unordered_set<std::string_view> seam_ids;
    SeamPairs pairs;
    for (const auto& seam : timeline.seams)
        TRY(validate_seam(seam, clips, seam_ids, pairs));

    const auto main = main_order(timeline);
    TRY(validate_transition_windows(timeline, main));
    return validate_main_sequence(main, pairs);
}

// Judges the request on its own, without a timeline. Whether the ids are still free and whether
// the seam fits the previous clip is settled in append_timeline_clip.
Result<void> validate_timeline_clip_input(const TimelineClipInput& request)
{
    if (!valid_timeline_id(request.clip_id))
        return fail(fmt::format(
            "Timeline clip id {} must be a stable path-safe identifier.", quoted(request.clip_id)));
    if (!valid_timeline_layer(request.layer))
        return fail(fmt::format("Unsupported timeline layer {}.", quoted(request.layer)));
    if (!valid_layer_role(request.layer, request.role))
        return fail(fmt::format(
            "Timeline layer {} cannot use role {}.", quoted(request.layer), quoted(request.role)));
    if (request.duration_frames < 1) return fail("Timeline clip durationFrames must be positive.");
    if (!checked_end(request.start_frame, request.duration_frames))
        return fail(std::string(clip_range_overflow));
    if (!safe_z_order(request.z_order))
        return fail("Timeline clip zOrder must be a JavaScript-safe integer.");

    if (!request.incoming_seam) return {};
    const auto& seam = *request.incoming_seam;
    if (request.layer != layer_scene || request.role != role_scene)
        return fail("Only an incoming main-scene clip may declare a host transition.");
    if (!valid_timeline_id(seam.seam_id) || !valid_timeline_id(seam.outgoing_clip_id))
        return fail("Incoming timeline seam ids must be stable path-safe identifiers.");
    // A cut cannot be asked for: joining_seam creates one by itself when the new clip starts
    // exactly at the previous end.
    if (!is_non_cut_kind(seam.kind))
        return fail(fmt::format("Incoming timeline seam {} has unsupported host transition {}.", seam.seam_id,
            quoted(seam.kind)));
    // Strictly shorter than the clip, so a 20-frame clip accepts seams of 2 to 19 frames.
    if (seam.duration_frames < 2 || seam.duration_frames >= request.duration_frames)
        return fail(
            fmt::format("Incoming timeline seam {} must use at least two frames and remain shorter than its "
                        "incoming clip.",
                seam.seam_id));
    if (seam.purpose.size() > max_seam_purpose_bytes || text::is_blank(seam.purpose))
        return fail(
            fmt::format("Incoming timeline seam {} requires a concise narrative purpose.", seam.seam_id));
    return {};
}

// Proposes a clip that follows everything on the main track and shares the scene's id. Clips over
// 0 to 100 and 50 to 80 give a start of 100, an empty track gives 0. No seam is declared; inserted
// into the same timeline, the clip touches the one before it and gets a cut.
Result<TimelineClipInput> default_main_timeline_clip(
    std::span<const TimelineTrack> tracks, const model::SceneRef& scene)
{
    const TimelineTrack* track = first_track_of(tracks, layer_scene);
    if (track == nullptr) return fail("Timeline is missing its main scene track.");

    uint32_t start = 0;
    for (const auto& clip : track->clips) {
        const auto end = checked_end(clip.start_frame, clip.duration_frames);
        if (!end) return fail(std::string(clip_range_overflow));
        start = std::max(start, *end);
    }
    return TimelineClipInput {
        .clip_id = scene.id,
        .layer = std::string(layer_scene),
        .role = std::string(role_scene),
        .start_frame = start,
        .duration_frames = scene.duration_frames,
        .z_order = 0,
    };
}

// Lays the scenes end to end on the main track with a cut between neighbours, leaving the outer
// tracks empty. Scenes of 30, 45 and 60 frames become clips at 0, 30 and 75, with "seam-1" at 30
// and "seam-2" at 75.
Result<ProjectTimeline> legacy_project_timeline(std::span<const model::SceneRef> scenes)
{
    ProjectTimeline timeline {
        .schema = std::string(model::timeline_schema_v1),
        .tracks = {
            { .id = "background", .layer = std::string(layer_background) },
            { .id = "scene", .layer = std::string(layer_scene) },
            { .id = "foreground", .layer = std::string(layer_foreground) },
        },
    };
    // Index 1 is the scene track in the list just above, so the two must change together.
    auto& main = timeline.tracks[1].clips;
    main.reserve(scenes.size());

    uint32_t start = 0;
    for (size_t i = 0; i < scenes.size(); ++i) {
        const auto& scene = scenes[i];
        main.push_back(TimelineClip {
            .id = scene.id,
            .scene_id = scene.id,
            .start_frame = start,
            .duration_frames = scene.duration_frames,
            .layer = std::string(layer_scene),
            .role = std::string(role_scene),
            .z_order = 0,
        });
        if (i > 0) {
            timeline.seams.push_back(TimelineSeam {
                .id = fmt::format("seam-{}", i),
                .outgoing_clip_id = scenes[i - 1].id,
                .incoming_clip_id = scene.id,
                .kind = std::string(kind_cut),
                .start_frame = start,
                .duration_frames = 0,
            });
        }
        // Computed after the last scene too, so a final clip that runs past the frame range is
        // refused even though nothing follows it.
        const auto next = checked_end(start, scene.duration_frames);
        if (!next) return fail("Legacy scene order exceeds the supported frame range.");
        start = *next;
    }
    return timeline;
}

namespace {

// Whether the clip's planned seam still joins `previous` as the insertion demands: it names it, and
// its length is still exactly their overlap and shorter than it. Another window may have moved or
// trimmed `previous` since the batch was planned, which leaves the name but not the overlap.
bool seam_still_joins(const TimelineClipInput& clip, const TimelineClip& previous, uint64_t previous_end)
{
    if (!clip.incoming_seam || clip.incoming_seam->outgoing_clip_id != previous.id) return false;
    const auto& seam = *clip.incoming_seam;
    // Matches the overlap test in plan_main_join, so the two must change together. The first
    // comparison also keeps the unsigned subtraction from wrapping.
    return clip.start_frame < previous_end && previous_end - clip.start_frame == seam.duration_frames
        && seam.duration_frames < previous.duration_frames;
}

} // namespace

// Moves a planned clip by the shift earlier clips caused, then clears any main overlap that its
// seam no longer covers, adding the distance to `shift` for the following calls. With a shift of 0
// and a previous end of 100, a clip planned at 80 without a fitting seam goes to 100 and the shift
// becomes 20; a clip planned at 130 is then first moved to 150. Clips must therefore come in
// order, each after the one before it was inserted.
TimelineClipInput place_batch_clip(TimelineClipInput clip, const ProjectTimeline& timeline, uint32_t& shift)
{
    clip.start_frame = static_cast<uint32_t>(std::min(uint64_t {clip.start_frame} + shift, max_frame));
    // The outer layers follow the shift to keep their place against the main clips, but do not add
    // to it, since clips there may overlap.
    if (clip.layer != layer_scene) return clip;
    const TimelineClip* previous = previous_main_clip(timeline);
    if (previous == nullptr) return clip;
    const uint64_t end = std::min(wide_end(*previous), max_frame);
    if (seam_still_joins(clip, *previous, end)) return clip;
    // plan_main_join would refuse a seam that no longer fits. Without it the clip still gets a
    // generated cut if it starts exactly at the previous end.
    clip.incoming_seam.reset();
    if (clip.start_frame >= end) return clip;
    // The check above leaves the start below `end`, so the difference is positive.
    shift = static_cast<uint32_t>(std::min(uint64_t {shift} + (end - clip.start_frame), max_frame));
    clip.start_frame = static_cast<uint32_t>(end);
    return clip;
}

// Works in two halves: first everything that can be refused, then the changes. `scene_id` is
// stored as given; that it names a listed scene is checked by validate_project_timeline, which
// this method does not call.
Result<void> append_timeline_clip(
    ProjectManifest& manifest, std::string_view scene_id, const TimelineClipInput& request)
{
    TRY(validate_timeline_clip_input(request));
    if (!manifest.timeline) return fail("Timeline must be initialized before inserting a clip.");
    ProjectTimeline& timeline = *manifest.timeline;
    if (has_clip(timeline, request.clip_id))
        return fail(fmt::format("Timeline clip id {} already exists.", request.clip_id));

    // The request passed its own check, so a "scene" layer means a main clip.
    const bool main_clip = request.layer == layer_scene;
    // Stays empty for the outer layers, which take no part in seams.
    MainJoin join;
    if (main_clip) join = TRY(plan_main_join(timeline, request));

    TimelineTrack* target = first_track_of(timeline, request.layer);
    if (target == nullptr) return fail(fmt::format("Timeline is missing its {} track.", request.layer));

    // Refused before anything changes, so a failed insertion leaves the manifest as it was.
    if (request.incoming_seam && join.previous != nullptr
        && has_seam(timeline, request.incoming_seam->seam_id))
        return fail(fmt::format("Timeline seam id {} already exists.", request.incoming_seam->seam_id));
    // Built before the clip is added, because the plan points into the main track's clips and a
    // growing vector may move them.
    auto seam = main_clip ? joining_seam(timeline, request, join) : std::nullopt;

    target->clips.push_back(TimelineClip {
        .id = request.clip_id,
        .scene_id = std::string(scene_id),
        .start_frame = request.start_frame,
        .duration_frames = request.duration_frames,
        .layer = request.layer,
        .role = request.role,
        .z_order = request.z_order,
    });
    // The same order that main_order uses, so the stored main track reads in playing order.
    std::ranges::stable_sort(target->clips, clip_order_before);

    if (seam) {
        timeline.seams.push_back(std::move(*seam));
        std::ranges::stable_sort(timeline.seams, seam_order_before);
    }
    return {};
}

// Takes out the scene's clips on whichever tracks they lie, and the seams that touch them. The
// remaining clips keep their frames, so a gap may stay behind, and the clips on either side of it
// are not joined by a new seam.
void remove_scene_timeline_entries(ProjectManifest& manifest, std::string_view scene_id)
{
    if (!manifest.timeline) return;
    ProjectTimeline& timeline = *manifest.timeline;

    // Holds copies of the ids, not views: erasing clips destroys or moves the strings a view would
    // point at, and the set is still needed for the seams afterwards.
    std::unordered_set<std::string> removed;
    for (const auto& track : timeline.tracks)
        for (const auto& clip : track.clips)
            if (clip.scene_id == scene_id) removed.insert(clip.id);
    if (removed.empty()) return;

    for (auto& track : timeline.tracks)
        std::erase_if(track.clips, [&](const TimelineClip& clip) { return removed.contains(clip.id); });
    // One removed side is enough, since a seam left with a missing clip would fail validation.
    std::erase_if(timeline.seams, [&](const TimelineSeam& seam) {
        return removed.contains(seam.outgoing_clip_id) || removed.contains(seam.incoming_clip_id);
    });
}

} // namespace project
