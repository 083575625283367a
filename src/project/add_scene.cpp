/*
 * Adds one scene to a project on disk: its metadata in scenes/, its source in code/, and an entry
 * in project.json that names both. add_scene looks up the active root and passes it to
 * add_scene_to_root, which does the work in two phases. The first reads the manifest, settles the
 * id, engine, source and timeline clip, and validates an updated copy of the manifest in memory.
 * The second writes the two new files and then the manifest, recording each one in a ReplacedFiles
 * before its write so that a failure can be undone.
 */
#include "platform/directory_stream.h"
#include "platform/os_error.h"
#include "platform/text/text.h"
#include "project/asset_refs.h"
#include "project/assets_store.h"
#include "project/change_guards.h"
#include "project/file_limits.h"
#include "project/files.h"
#include "project/interrupted_changes.h"
#include "project/load.h"
#include "project/manifest_validation.h"
#include "project/motion_scene.h"
#include "project/open_folders.h"
#include "project/project_file_writes.h"
#include "project/project_lock.h"
#include "project/project_paths.h"
#include "project/scene_rules.h"
#include "project/scenes.h"
#include "project/three_scene_file.h"
#include "project/timeline.h"

#include <algorithm>
#include <fmt/format.h>
#include <span>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace project {

namespace {

constexpr std::string_view new_scene_vibe = "clean editorial motion";

// Stems of the files in `folder` that end with `extension`: a scene whose file is there already,
// listed or not, must not be overwritten, nor deleted when the new scene is taken back.
Result<void> add_file_stems(const fs::path& folder, std::string_view extension, SceneIds& taken)
{
    std::error_code error;
    // The error_code forms of the constructor and of increment report through `error` instead of
    // throwing. A listing that breaks off midway therefore ends the loop and is caught after it.
    fs::directory_iterator it(folder, error);
    // A folder that does not exist holds no names to avoid. The write phase makes it if it is
    // still missing then.
    if (error == std::errc::no_such_file_or_directory) return {};
    // A folder that holds more than a project's scenes leave there is refused at the cost of the
    // bound, before any name past it is held.
    files::EntryBudget budget(max_scene_folder_entries);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        if (!budget.count())
            return fail(listing_limit_error(folder, max_scene_folder_entries, ListingDepth::Folder));
        const std::string name = it->path().filename().string();
        // The strict comparison skips a file named only ".json", whose stem would be empty.
        // "intro.json" has 10 characters, less 5 for the extension, which gives "intro".
        if (name.size() > extension.size() && name.ends_with(extension))
            taken.insert(name.substr(0, name.size() - extension.size()));
    }
    // A partial listing is refused, since an id whose file was not reached would look free.
    if (error) return fail(io_error("list", folder, os_error_text(error.value())));
    return {};
}

// One id names both the metadata file and the code file, so it has to be free in the manifest and
// in both folders. If the manifest lists "intro" and code/ holds a stray "outro.js", both names
// are taken.
Result<std::string> new_scene_id(const fs::path& root, std::string_view name,
    const model::ProjectManifest& manifest, const timeutil::Clock& clock)
{
    SceneIds taken;
    for (const model::SceneRef& scene : manifest.scenes)
        taken.insert(scene.id);
    TRY(add_file_stems(root / "scenes", ".json", taken));
    TRY(add_file_stems(root / "code", ".js", taken));
    std::string id = slugify(name, taken, clock);
    // slugify gives up on its numbered names with a time-based one that it does not compare.
    if (taken.contains(id)) return fail(fmt::format("Scene files for {} exist already.", id));
    return id;
}

// Goes from the most explicit sign to the weakest: the engine asked for, the one named in the
// motion scene, that scene's schema, then the function names found in the code. An engine taken
// from the input is returned as it stands, so the caller has to check it before use.
std::string resolve_engine(const model::AddSceneInput& input)
{
    if (input.engine) return *input.engine;
    if (input.motion_scene) {
        const json::Value* scene_code = input.motion_scene->find("sceneCode");
        const json::Value* engine = scene_code ? scene_code->find("engine") : nullptr;
        if (engine && engine->is_string()) return engine->as_string();
        const json::Value* schema = input.motion_scene->find("schema");
        if (schema && schema->is_string() && schema->as_string() == three_motion_schema)
            return std::string(engine_threejs);
    }
    if (input.code) {
        // The order decides when code mentions both names: canvas2d wins over pixi. Code with
        // neither is taken for three.js, while blank code falls through to the pixi default, as if
        // none had been given.
        if (input.code->find("drawAnimatedFrame") != std::string::npos) return std::string(engine_canvas2d);
        if (input.code->find("drawPixiFrame") != std::string::npos) return std::string(engine_pixi);
        if (!text::is_blank(*input.code)) return std::string(engine_threejs);
    }
    return std::string(engine_pixi);
}

// Where the new scene goes in the scene list.
Result<size_t> insertion_index(
    const model::ProjectManifest& manifest, const std::optional<std::string>& after)
{
    // Without a scene to follow, the new one goes to the end.
    if (!after) return manifest.scenes.size();
    const auto found = std::find_if(manifest.scenes.begin(), manifest.scenes.end(),
        [&](const model::SceneRef& scene) { return scene.id == *after; });
    if (found == manifest.scenes.end())
        return fail(fmt::format("Scene {} is not in the active project.", *after));
    // One past the scene found: with scenes a, b, c and `after` set to b, the index is 2 and c
    // moves to 3. The largest result equals the list's size, which insert accepts.
    return static_cast<size_t>(found - manifest.scenes.begin()) + 1;
}

// The frame at which the scene at `index` starts when scenes play one after another: durations 90,
// 120 and 60 with index 2 give 210. `index` must not exceed the number of scenes.
uint32_t frames_before(const model::ProjectManifest& manifest, size_t index)
{
    uint64_t sum = 0;
    for (size_t i = 0; i < index; ++i)
        sum += manifest.scenes[i].duration_frames;
    // The sum is kept in 64 bits so that it cannot wrap before it is capped at the largest 32-bit
    // value.
    return static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
}

} // namespace

// Each check comes before the first write of the scene's files, so a refusal up to that point
// needs nothing undone. The result is the project as loaded again from disk, not the copy built
// here.
Result<model::LoadedProject> add_scene_to_root(
    const fs::path& root, const model::AddSceneInput& input, const timeutil::Clock& clock)
{
    TRY(validate_name(input.name, "Scene name"));
    if (input.duration_frames < min_scene_duration_frames
        || input.duration_frames > max_scene_duration_frames)
        return fail("Scene duration must be between 1 and 18,000 frames.");
    TRY(validate_asset_paths(root, input.asset_paths));

    const auto lock = lock_project(root);
    // A change a killed process left half-way is settled first, so that its held copies never
    // stand beside this one's.
    TRY(finish_interrupted_changes(root));
    const fs::path manifest_file = TRY(canonical_project_file(root, root / "project.json"));
    // The bytes as read are what a failed addition puts back.
    const std::string manifest_bytes = TRY(read_file(manifest_file, max_project_manifest_file_bytes));
    const model::ProjectManifest manifest
        = TRY(parse_json_text(manifest_bytes, manifest_file, model::ProjectManifest::from_text));
    TRY(validate_manifest(manifest));
    const model::AssetsManifest assets = TRY(ensure_assets_manifest_current(root));

    if (input.timeline_clip) {
        if (manifest.schema != project_schema_v2)
            return fail(fmt::format("Explicit timeline clips require a {} project.", project_schema_v2));
        TRY(validate_timeline_clip_input(*input.timeline_clip));
    }
    // This counts the scenes before the addition, so a project one short of the limit can still
    // take one more.
    if (manifest.scenes.size() >= max_project_scenes)
        return fail("A project cannot contain more than 256 scenes.");

    const std::string name(text::trim(input.name));
    const std::string id = TRY(new_scene_id(root, input.name, manifest, clock));

    const std::string engine = resolve_engine(input);
    if (!valid_scene_engine(engine))
        return fail(fmt::format("Unsupported scene engine {}.", text::quote_debug(engine)));
    const std::string_view required_entry = entry_function_for_engine(engine);
    // The entry function follows from the engine. The input may leave it out or repeat the
    // required name, but any other name is refused.
    const std::string entry_function = input.entry_function.value_or(std::string(required_entry));
    if (entry_function != required_entry)
        return fail(fmt::format("Scene engine {} must use entry function {}.", text::quote_debug(engine),
            text::quote_debug(required_entry)));

    // Blank code counts as no code, by the same test resolve_engine uses, so the default source
    // matches the engine chosen there.
    const std::string source = input.code && !text::is_blank(*input.code)
        ? *input.code
        : default_scene_code(name, input.duration_frames, engine);
    TRY(validate_code(source));

    // One stamp serves the scene's creation and update times and the manifest's update time, so
    // the three agree.
    const std::string stamp = now(clock);
    const std::string scene_path = "scenes/" + id + ".json";
    const std::string code_path = "code/" + id + ".js";
    TRY(check_new_project_file(root, scene_path));
    TRY(check_new_project_file(root, code_path));

    std::vector<std::string> handles = TRY(asset_handles_for_paths(input.asset_paths, assets.assets, id));
    // The default motion scene needs `handles`, so it is built before they are moved into the
    // metadata below.
    json::Value motion_scene = input.motion_scene ? *input.motion_scene
                                                  : TRY(default_motion_scene(id, name, input.duration_frames,
                                                      engine, code_path, input.asset_paths, handles));

    const model::SceneRef entry {
        .id = id,
        .name = name,
        .scene_path = scene_path,
        .code_path = code_path,
        .duration_frames = input.duration_frames,
        .engine = engine,
        .entry_function = entry_function,
    };
    model::SceneMetadata metadata {
        .schema = std::string(expected_scene_schema(manifest.schema)),
        .id = id,
        .name = name,
        .vibe = std::string(new_scene_vibe),
        .asset_paths = input.asset_paths,
        .asset_handles = std::move(handles),
        .created_at = stamp,
        .updated_at = stamp,
        .motion_scene = std::move(motion_scene),
        .extra = {},
    };
    // Runs ahead of the checks below, so that they judge the metadata as this call leaves it.
    TRY(synchronize_motion_scene(metadata, entry, manifest.canvas, manifest.fps));
    TRY(validate_scene_ref(entry));
    TRY(validate_metadata(metadata, entry, manifest.canvas, manifest.fps));
    TRY(validate_scene_code_contract(source, entry, metadata.motion_scene));

    const size_t index = TRY(insertion_index(manifest, input.after_scene_id));
    // The changes go into a copy, leaving `manifest` as it was read for the steps that still need
    // the old scene list.
    model::ProjectManifest updated = manifest;
    // An explicit clip needs a timeline to join. It is built from the old scene list because the
    // new scene's clip is appended separately below. A project with neither a timeline nor an
    // explicit clip stays without one.
    if (input.timeline_clip && !updated.timeline)
        updated.timeline = TRY(legacy_project_timeline(manifest.scenes));
    updated.scenes.insert(updated.scenes.begin() + static_cast<std::ptrdiff_t>(index), entry);
    if (updated.timeline) {
        const model::TimelineClipInput clip = input.timeline_clip
            ? *input.timeline_clip
            : TRY(default_main_timeline_clip(updated.timeline->tracks, entry));
        TRY(append_timeline_clip(updated, id, clip));
    }
    updated.updated_at = stamp;
    TRY(validate_manifest(updated));

    // A 3D scene is materialized in memory, so its metadata file is written once, complete.
    if (engine == engine_threejs) {
        // The metadata is moved into the call and is valid again only once the result is assigned
        // back, so the failure path must not read it. The frame count covers the scenes ahead of
        // the new one in the updated list.
        auto materialized = materialize_three_scene(root, std::move(metadata), entry, source, manifest.canvas,
            manifest.fps, frames_before(updated, index), clock);
        if (!materialized)
            return fail("The editor could not materialize the new Three scene, so no scene was added: "
                + materialized.error());
        metadata = std::move(*materialized);
    }
    // The scene's file counted with the scene list it joins, and that list, as the open counts them.
    SceneFileWrite scene_file {id, root / scene_path, TRY(scene_file_text(root / scene_path, metadata))};
    TRY(check_scene_files(root, updated, std::span(&scene_file, 1)));
    const fs::path manifest_target = TRY(project_write_target(root, root / "project.json"));
    const std::string manifest_text = TRY(project_manifest_text(manifest_target, updated));

    // Everything is checked; from here on the files are written, and taken back on failure, the
    // scene list first, since it names the other two. Every change lands beneath the folders
    // opened here, once checked: a folder swapped for a link since reaches nothing elsewhere.
    const files::Folder root_folder = TRY(open_project_root(root));
    const files::Folder data_folder = TRY(open_own_folder(root_folder, ".kestrovan", "create directory"));
    // Declared outside the lambda so that the folders it opens are still open when undo runs after
    // it has returned, and before `written` so that they outlive it.
    files::Folder scenes_folder;
    files::Folder code_folder;
    ReplacedFiles written(root_folder, data_folder, scene_addition_held);
    // Gathering the writes in a lambda lets each TRY leave early and still arrive at the single
    // undo below.
    const auto write = [&]() -> Result<void> {
        scenes_folder = TRY(open_or_make_own_folder(root_folder, "scenes", "create directory"));
        const std::string scene_name = id + ".json";
        scene_file.target = scenes_folder / scene_name;
        // Recorded before the write, so that even a write that fails partway is known to undo. The
        // nullopt says there were no earlier bytes to put back, unlike the manifest further down.
        TRY(written.replaced(scenes_folder, scene_name, std::nullopt));
        TRY(write_scene_file_in(scenes_folder, scene_file));

        code_folder = TRY(open_or_make_own_folder(root_folder, "code", "create directory"));
        const std::string code_name = id + ".js";
        TRY(written.replaced(code_folder, code_name, std::nullopt));
        TRY(write_project_file_in(ProjectFileKind::SceneCode, code_folder, code_name, source));

        // The manifest goes last: until it is written, project.json does not name the new files,
        // and by then both are in place.
        TRY(written.replaced(root_folder, "project.json", manifest_bytes));
        TRY(write_project_manifest_text_in(root_folder, manifest_text));
        return written.keep();
    };
    // A failure of keep arrives here too, since its result is what the lambda returns.
    if (auto done = write(); !done) return fail(written.undo(done.error()));
    // The change has been kept by now, so an error from this load is returned without undoing the
    // addition.
    return load_project_from_root(root);
}

Result<model::LoadedProject> add_scene(
    ActiveRoot& state, const model::AddSceneInput& input, const timeutil::Clock& clock)
{
    const fs::path root = TRY(active_root(state));
    return add_scene_to_root(root, input, clock);
}

} // namespace project
