/*
 * Guards a canvas edit by copying the scene's code file before the run and putting that copy back
 * afterwards if the file still holds the run's own code. The prepare step loads the project,
 * compares the selection with it and only then reads the file, so a stale selection fails before a
 * snapshot exists. The caller keeps the returned snapshot and later hands it to the restore step
 * with the hash of what the run last wrote. The two steps share no other state.
 */
#include "ai/runs/canvas_visual_edit_snapshot.h"

#include "project/file_limits.h"
#include "project/files.h"
#include "project/load.h"
#include "project/project_lock.h"
#include "project/read_stands.h"
#include "three_materializer/three_materializer.h"

#include <fmt/format.h>

namespace ai {

namespace {

// The clip the canvas sampled: the first one with that id, walking the tracks in order.
const model::TimelineClip* selected_clip(const model::LoadedProject& project, std::string_view clip_id)
{
    if (!project.manifest.timeline) return nullptr;
    for (const auto& track : project.manifest.timeline->tracks)
        for (const auto& clip : track.clips)
            if (clip.id == clip_id) return &clip;
    return nullptr;
}

bool is_pixi_scene(const model::LoadedScene& scene)
{
    // A stated engine decides alone, even if the code mentions drawPixiFrame; the text search
    // applies only to a scene that names no engine.
    if (scene.scene.engine) return *scene.scene.engine == "pixi";
    return scene.code.find("drawPixiFrame") != std::string::npos;
}

// read_file's text is "Could not read {path}: {system text}"; the snapshot's own sentence names
// the project-relative path, so only the system's part is kept.
std::string system_part(const std::filesystem::path& path, const std::string& read_error)
{
    // Formatting the error with an empty system text yields exactly the part to cut, so the prefix
    // follows io_error's wording. A text that does not start with it is kept whole.
    const std::string prefix = project::io_error("read", path, "");
    return read_error.starts_with(prefix) ? read_error.substr(prefix.size()) : read_error;
}

Result<void> check_selection(
    const model::LoadedProject& project, const model::PixiCanvasVisualEditRequest& edit)
{
    const model::LoadedScene* scene = nullptr;
    for (const auto& candidate : project.scenes)
        if (candidate.scene.id == edit.scene_id) {
            scene = &candidate;
            break;
        }
    if (!scene) return fail("The selected canvas scene is no longer in this project.");

    const auto* clip = selected_clip(project, edit.timeline_clip_id);
    if (!clip)
        return fail("The selected timeline clip is no longer in this project. Refresh the canvas selection "
                    "and try again.");
    if (clip->scene_id != edit.scene_id)
        return fail("The selected timeline clip no longer targets this scene. Refresh the selection and try "
                    "again.");
    // Frames count from zero: a clip of 90 frames accepts 0 to 89 and refuses 90.
    if (edit.sample_frame >= clip->duration_frames)
        return fail("The selected canvas frame is outside the target scene. Refresh the selection and try "
                    "again.");
    // The snapshot later joins the request's path to the root, so this match ties the file read to
    // the one the selected scene uses.
    if (scene->scene.code_path != edit.code_path)
        return fail("The selected scene code path changed. Refresh the canvas selection and try again.");
    if (!is_pixi_scene(*scene))
        return fail("Direct object manipulation currently supports Pixi scenes only.");
    if (three_materializer::code_hash(scene->code) != edit.expected_code_hash)
        return fail("The scene changed after the canvas preview was created. Refresh the selection and try "
                    "again.");
    return {};
}

} // namespace

Result<std::optional<VisualEditSnapshot>> prepare_visual_edit_snapshot(
    const std::filesystem::path& root, const model::MotionAgentRequest& request)
{
    if (!request.visual_edit) return std::optional<VisualEditSnapshot> {};
    const auto& edit = *request.visual_edit;
    const auto project = TRY(project::load_project_from_root(root));
    TRY(check_selection(project, edit));

    auto file_path = root / edit.code_path;
    auto bytes = project::read_file(file_path, project::max_scene_code_file_bytes);
    if (!bytes)
        return fail(fmt::format("Could not snapshot {} before the canvas edit: {}", edit.code_path,
            system_part(file_path, bytes.error())));
    return VisualEditSnapshot {
        .file_path = std::move(file_path), .code_path = edit.code_path, .saved_bytes = std::move(*bytes)};
}

Result<VisualEditRestoration> restore_visual_edit_snapshot(const std::filesystem::path& root,
    const VisualEditSnapshot& snapshot, const std::optional<std::string>& own_code_hash)
{
    // Held from the read to the reload: another window's save cannot land between the check that
    // the file is still the run's and the write that puts the saved bytes back.
    const auto lock = project::lock_project(root);
    const auto current = TRY(project::read_if_present(snapshot.file_path));
    VisualEditRestoration done;
    // A missing file counts as empty here: it is unchanged if the saved bytes were empty too, and
    // otherwise goes on to the hash test.
    if (current ? *current == snapshot.saved_bytes : snapshot.saved_bytes.empty()) {
        done.what = VisualEditRestore::Unchanged;
    } else if (own_code_hash
        && TRY(project::replace_if_read_stands(
               root, snapshot.file_path, project::ReadMark::hashed(*own_code_hash), snapshot.saved_bytes))
            == project::ReadStanding::Stands) {
        done.what = VisualEditRestore::PutBack;
    } else {
        // Reached when the run wrote nothing here, or when the file no longer stands at the run's
        // hash.
        done.what = VisualEditRestore::LeftAsChangedElsewhere;
    }
    // The reload happens for all three outcomes and still under the lock, so the returned project
    // matches the file state just decided.
    done.project = TRY(project::load_project_from_root(root));
    return done;
}

} // namespace ai
