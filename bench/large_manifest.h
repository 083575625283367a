/*
 * Builds one project manifest in memory from fixed patterns and index arithmetic, so every run
 * works on the same data. The first call to manifest() assembles the timeline, appends the scenes
 * and validates the whole before handing it out, and later calls return the same object. Clips
 * refer to scenes, and seams to clips, only by formatted id, so the format strings in the separate
 * functions have to agree. Changing a count or a length moves every start frame derived from it.
 */
#pragma once

// The largest manifest the editor allows: 256 portable scenes and a timeline of 1,024 clips
// (513 main clips joined by 512 seams, 256 background and 255 foreground clips). Shared by the
// benchmarks that measure work over a whole project against reading its "project.json".

#include "model/project_manifest.h"
#include "project/manifest_validation.h"

#include <cstdlib>
#include <fmt/format.h>

namespace large_manifest {

constexpr int scene_count = 256;
constexpr unsigned main_clip_count = 513; // 512 seams join them
constexpr unsigned background_clip_count = 256;
constexpr unsigned foreground_clip_count = 255; // 1,024 clips in all
// Longer than a dissolve, so a clip always starts after the one before it. Only every second seam
// is a dissolve, so no main clip takes part in more than one.
constexpr uint32_t main_clip_frames = 60;
constexpr uint32_t dissolve_frames = 10;

// Engine and entry function come from the same index and must stay paired. Index 4 gives
// "scene-004", 210 frames, "pixi" and "drawPixiFrame". The id format must match the one clip()
// writes.
inline model::SceneRef scene_ref(int index)
{
    static constexpr const char* engines[] = {"canvas2d", "pixi", "threejs"};
    static constexpr const char* entries[] = {"drawAnimatedFrame", "drawPixiFrame", "buildThreeScene"};
    const std::string id = fmt::format("scene-{:03d}", index);
    return {
        .id = id,
        .name = fmt::format("Scene {} \xe2\x80\x94 product reveal, take {}", index + 1, index % 7),
        .scene_path = fmt::format("scenes/{}.json", id),
        .code_path = fmt::format("code/{}.js", id),
        .duration_frames = 90 + static_cast<uint32_t>(index % 5) * 30,
        .engine = engines[index % 3],
        .entry_function = entries[index % 3],
    };
}

// The scene number wraps at scene_count, so main clips 256 and 512 both show "scene-000" and every
// clip refers to a scene that exists. The number must not be negative.
inline model::TimelineClip clip(
    std::string id, int scene, uint32_t start, uint32_t duration, const char* layer, const char* role)
{
    return {
        .id = std::move(id),
        .scene_id = fmt::format("scene-{:03d}", scene % scene_count),
        .start_frame = start,
        .duration_frames = duration,
        .layer = layer,
        .role = role,
    };
}

// Main clips alternate between meeting at a cut and overlapping by a dissolve that owns the
// overlap; the persistent tracks hold clips back to back.
inline model::ProjectTimeline timeline()
{
    model::TimelineTrack background {.id = "track-background", .layer = "background"};
    model::TimelineTrack main {.id = "track-scene", .layer = "scene"};
    model::TimelineTrack foreground {.id = "track-foreground", .layer = "foreground"};
    std::vector<model::TimelineSeam> seams;

    // Carries the start of the latest main clip through the loop. The first clips start at 0, 60,
    // 110, 170 and 220: a cut adds 60 frames and a dissolve adds 50. The last one, "main-512",
    // starts at 28160 and ends at 28220.
    uint32_t start = 0;
    for (unsigned i = 0; i < main_clip_count; ++i) {
        if (i > 0) {
            const bool dissolve = i % 2 == 0;
            // The previous clip is still the last in the track here, so the seam has to be made
            // before the new clip is added.
            const uint32_t previous_end = main.clips.back().start_frame + main_clip_frames;
            start = dissolve ? previous_end - dissolve_frames : previous_end;
            // The incoming id names a clip that is added just below, so both format strings must
            // match. A cut has zero length and no purpose, while a dissolve covers exactly the
            // frames its two clips share.
            seams.push_back({
                .id = fmt::format("seam-{}", i),
                .outgoing_clip_id = main.clips.back().id,
                .incoming_clip_id = fmt::format("main-{}", i),
                .kind = dissolve ? "dissolve" : "cut",
                .start_frame = start,
                .duration_frames = dissolve ? dissolve_frames : 0,
                .purpose = dissolve ? std::optional<std::string>("Carry the product shot into the next beat.")
                                    : std::nullopt,
            });
        }
        main.clips.push_back(
            clip(fmt::format("main-{}", i), static_cast<int>(i), start, main_clip_frames, "scene", "scene"));
    }
    // Clips of 120 frames at multiples of 120 leave no gap or overlap: the background ends at
    // frame 30720 and the foreground, one clip shorter, at 30600.
    for (unsigned i = 0; i < background_clip_count; ++i)
        background.clips.push_back(
            clip(fmt::format("bg-{}", i), static_cast<int>(i), i * 120, 120, "background", "persistent"));
    for (unsigned i = 0; i < foreground_clip_count; ++i)
        foreground.clips.push_back(
            clip(fmt::format("fg-{}", i), static_cast<int>(i), i * 120, 120, "foreground", "persistent"));

    return {
        .schema = "kestrovan.timeline.v1",
        .tracks = {std::move(background), std::move(main), std::move(foreground)},
        .seams = std::move(seams),
    };
}

// The reference stays valid until the process exits and is shared by all callers, so nobody may
// change the manifest through it.
inline const model::ProjectManifest& manifest()
{
    static const model::ProjectManifest built = [] {
        // Contracts and capabilities are taken from the project code rather than spelled out here,
        // so they follow whatever it currently declares.
        model::ProjectManifest m {
            .schema = "kestrovan.project.v2",
            .workspace_id = "6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4d",
            .name = "Launch film",
            .created_at = "2026-01-01T00:00:00.000Z",
            .updated_at = "2026-01-01T00:00:00.000Z",
            .canvas
            = {.width = 1920, .height = 1080, .background = "#0b0d12", .aspect_ratio = "16:9", .fps = 30},
            .fps = 30,
            .timeline = timeline(),
            .contracts = project::current_project_contracts(),
            .capabilities = project::current_portable_project_capabilities(),
        };
        // Covers every id that clip() can produce, from "scene-000" to "scene-255". The scenes
        // must be in place before validation, which sees the finished manifest.
        for (int i = 0; i < scene_count; ++i)
            m.scenes.push_back(scene_ref(i));
        // A benchmark of the failure path would measure nothing useful.
        if (const auto valid = project::validate_manifest(m); !valid) {
            fmt::print(stderr, "benchmark manifest is invalid: {}\n", valid.error());
            std::abort();
        }
        return m;
    }();
    return built;
}

} // namespace large_manifest
