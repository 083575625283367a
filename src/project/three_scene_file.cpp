/*
 * Runs the 3D solver for one scene and stores what it returns. The file-level entry point reads
 * the scene file, the manifest and the code file, settles on a scene list entry and a start frame,
 * and hands them to the in-memory step. That step checks its input, calls the worker and gives
 * back metadata with the new document and its stamp. The scene file is written only after this has
 * succeeded and the project's scene files have been checked with the new bytes. The stamp travels
 * in the metadata's extra members, where the currency check finds it again.
 */
#include "project/three_scene_file.h"

#include "model/project_manifest.h"
#include "project/asset_refs.h"
#include "project/file_limits.h"
#include "project/files.h"
#include "project/load.h"
#include "project/manifest_validation.h"
#include "project/motion_scene.h"
#include "project/open_folders.h"
#include "project/project_file_writes.h"
#include "project/project_paths.h"
#include "project/scene_rules.h"
#include "project/three_materialization.h"
#include "three_materializer/three_materializer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace fs = std::filesystem;

namespace project {

namespace {

constexpr std::string_view stamp_key = "threeMaterialization";

// Takes exactly two components, "scenes" and one name ending in ".json". The path is compared as
// written, without normalising, so "./scenes/a.json" and "scenes/a/b.json" are both refused.
bool is_scene_file_path(const fs::path& path)
{
    auto component = path.begin();
    if (component == path.end() || *component != "scenes") return false;
    // The first step must land on a file name and the second on the end.
    if (++component == path.end() || ++component != path.end()) return false;
    return path.extension() == ".json";
}

// "dur" in whole frames, half away from zero, saturating at the 32-bit range; nothing when the
// document has no finite positive length.
std::optional<uint32_t> document_duration_frames(const std::optional<json::Value>& document)
{
    if (!document) return std::nullopt;
    const json::Value* dur = document->find("dur");
    if (!dur || !dur->is_number()) return std::nullopt;
    const double value = dur->to_double();
    if (!std::isfinite(value) || value <= 0) return std::nullopt;
    const double frames = std::round(value);
    constexpr double most = std::numeric_limits<uint32_t>::max();
    // The comparison comes before the cast because converting a double outside the 32-bit range is
    // undefined behaviour. A length of 2.5 gives 3 frames.
    return frames >= most ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(frames);
}

// With scenes of 30, 45 and 60 frames the third starts at 75. The sum is kept in 64 bits and
// clamped once at the end, so a long list cannot wrap to a small start.
uint32_t start_frame_in_manifest(const model::ProjectManifest& manifest, std::string_view scene_id)
{
    uint64_t sum = 0;
    for (const model::SceneRef& scene : manifest.scenes) {
        if (scene.id == scene_id) break;
        sum += scene.duration_frames;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
}

} // namespace

Result<model::SceneMetadata> materialize_three_scene(const fs::path& root, model::SceneMetadata metadata,
    const model::SceneRef& entry, std::string_view code, const model::CanvasSpec& canvas, uint32_t frame_rate,
    uint32_t start_frame, const timeutil::Clock& clock)
{
    // The context below dereferences the document, so its absence has to end the call here.
    if (!document_duration_frames(metadata.motion_scene))
        return fail("Three scene motionScene.dur is required before materialization.");
    if (scene_engine(entry, metadata.motion_scene) != engine_threejs)
        return fail("Scene " + metadata.id + " is not a Three.js scene.");

    TRY(validate_scene_ref(entry));
    TRY(validate_metadata(metadata, entry, canvas, frame_rate));
    TRY(validate_asset_paths(root, metadata.asset_paths));
    TRY(validate_scene_code_contract(code, entry, metadata.motion_scene));

    // `previous_document` points into `metadata`, so the stored document has to stay in place
    // until the new one has been built from it.
    const ThreeMaterializationContext context {
        .scene_id = metadata.id,
        .code = std::string(code),
        .previous_document = &*metadata.motion_scene,
        .canvas = {canvas.width, canvas.height, canvas.aspect_ratio},
        .frame_rate = frame_rate,
    };
    const json::Value result
        = TRY(three_materializer::materialize(three_materialize_request(context, start_frame)));
    json::Value document = TRY(materialized_three_document(result, context));

    // The stamp hashes `document`, so it is made before the move below empties it.
    json::Value stamp = three_materialization_stamp(code, document);
    metadata.motion_scene = std::move(document);
    metadata.updated_at = now(clock);
    metadata.extra.insert_or_assign(std::string(stamp_key), std::move(stamp));
    // The solver's document has replaced the one checked before the run, so the metadata has to
    // pass the same check again.
    TRY(validate_metadata(metadata, entry, canvas, frame_rate));
    // The scene file holds the document indented, which may take several times the worker's
    // compact bytes; a file past the limit of scene files would never open again.
    TRY(scene_file_text(root / entry.scene_path, metadata));
    return metadata;
}

Result<std::vector<std::string>> materialize_three_scene_file_at(const fs::path& root,
    std::string_view scene_path, std::optional<uint32_t> start_frame, const timeutil::Clock& clock)
{
    const fs::path relative(scene_path);
    if (!is_scene_file_path(relative)) return fail("materializeThree requires a scenes/<id>.json path.");

    const ProjectFile scene_file = TRY(existing_project_file(root, scene_path));
    model::SceneMetadata metadata = TRY(read_scene_metadata(scene_file.canonical));
    // The id, not the path, names the code file and the provisional entry below, so the two must
    // agree before anything is derived from it.
    if (relative.stem().string() != metadata.id)
        return fail("The Three scene path must match its metadata id.");

    const fs::path manifest_file = TRY(canonical_project_file(root, root / "project.json"));
    const model::ProjectManifest manifest = TRY(read_project_manifest(manifest_file));
    TRY(validate_manifest(manifest));

    const fs::path code_file = TRY(canonical_project_file(root, root / "code" / (metadata.id + ".js")));
    const std::string code = TRY(read_scene_code(code_file));

    const std::optional<uint32_t> duration = document_duration_frames(metadata.motion_scene);
    if (!duration) return fail("Three scene motionScene.dur is required before materialization.");

    const auto listed = std::find_if(manifest.scenes.begin(), manifest.scenes.end(),
        [&](const model::SceneRef& scene) { return scene.id == metadata.id; });
    // The entry is a copy in both cases. For an unlisted scene its paths follow from the id and
    // its length from the stored document.
    const model::SceneRef entry = listed != manifest.scenes.end()
        ? *listed
        : model::SceneRef {
            .id = metadata.id,
            .name = metadata.name,
            .scene_path = "scenes/" + metadata.id + ".json",
            .code_path = "code/" + metadata.id + ".js",
            .duration_frames = *duration,
            .engine = std::string(engine_threejs),
            .entry_function = std::string(entry_function_for_engine(engine_threejs)),
        };
    const uint32_t start = start_frame ? *start_frame : start_frame_in_manifest(manifest, metadata.id);
    // The old metadata is moved in and replaced by the result; a failure returns here, ahead of
    // the write.
    metadata = TRY(materialize_three_scene(
        root, std::move(metadata), entry, code, manifest.canvas, manifest.fps, start, clock));
    // The project's other scene files and this one's new bytes, as the next load counts them; a
    // scene not listed yet is counted as the list that takes it will count it.
    model::ProjectManifest counted = manifest;
    // `listed` is an iterator into `manifest`, not into the copy, so it stays valid when `counted`
    // grows.
    if (listed == manifest.scenes.end()) counted.scenes.push_back(entry);
    const SceneFileWrite write {
        metadata.id, scene_file.entry, TRY(scene_file_text(scene_file.canonical, metadata))};
    TRY(check_scene_files(root, counted, std::span(&write, 1)));
    // Written beneath "scenes" as opened now, after every check and the solver's run: a folder
    // swapped for a link meanwhile reaches nothing elsewhere.
    const files::Folder project_folder = TRY(open_project_root(root));
    const files::Folder scenes = TRY(open_own_folder(project_folder, "scenes", "write"));
    TRY(write_scene_file_in(scenes, write));
    return std::vector<std::string> {std::string(scene_path)};
}

bool three_materialization_is_current(const model::SceneMetadata& metadata, std::string_view code)
{
    // A missing stamp or document is passed on as null instead of being decided here.
    const auto stamp = metadata.extra.find(stamp_key);
    return three_stamp_is_current(stamp != metadata.extra.end() ? &stamp->second : nullptr, code,
        metadata.motion_scene ? &*metadata.motion_scene : nullptr);
}

} // namespace project
