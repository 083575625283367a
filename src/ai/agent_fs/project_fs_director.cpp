// Saving the director's new scenes: each scene is created by the project store and completed as a
// mutation of its own, so the model's writes and other savers interleave between scenes, never
// within one.

#include "ai/agent_fs/director_scene_limits.h"
#include "ai/agent_fs/project_fs_tool.h"
#include "platform/tasks.h"
#include "platform/text/text.h"
#include "project/load.h"
#include "project/project_lock.h"
#include "project/timeline.h"

#include <exception>
#include <fmt/format.h>

namespace fs = std::filesystem;

namespace agent_fs {

namespace {

model::AddSceneInput scene_input(const ProjectFsSceneArgs& scene, std::string title)
{
    model::AddSceneInput input;
    input.name = std::move(title);
    input.duration_frames = scene.duration;
    input.code = scene.source;
    for (const auto& path : scene.asset_paths)
        if (!text::is_blank(path)) input.asset_paths.push_back(path);
    input.engine = scene.engine.value_or("pixi");
    input.timeline_clip = scene.timeline_clip;
    return input;
}

// The batch's frames were planned against the project as the run first loaded it; another window
// may have placed clips since, so each clip is placed against the timeline read under the lock.
std::optional<model::TimelineClipInput> placed_clip(
    const model::LoadedProject& project, const std::optional<model::TimelineClipInput>& clip, uint32_t& shift)
{
    if (!clip) return clip;
    if (project.manifest.timeline) return project::place_batch_clip(*clip, *project.manifest.timeline, shift);
    // The scene store refuses this project with its own text.
    auto legacy = project::legacy_project_timeline(project.manifest.scenes);
    if (!legacy) return clip;
    return project::place_batch_clip(*clip, *legacy, shift);
}

} // namespace

ProjectFsSceneBatchOutcome ProjectFsTool::create_scenes_from_sources(std::vector<ProjectFsSceneArgs> scenes,
    const std::atomic<bool>& cancel, project::ProjectCreationLock* creation) const
{
    ProjectFsSceneBatchOutcome batch;
    uint32_t shift = 0;
    for (const auto& scene : scenes) {
        std::optional<ProjectFsSceneSaveOutcome> outcome;
        if (!cancel.load(std::memory_order_acquire))
            outcome = save_director_scene(scene, shift, creation, cancel);
        if (!outcome) {
            batch.canceled = true;
            break;
        }
        batch.outcomes.push_back(std::move(*outcome));
    }
    return batch;
}

std::string director_scene_duration_message(std::string_view title)
{
    return fmt::format("Director scene {} has an unsupported duration.", title);
}

std::optional<ProjectFsSceneSaveOutcome> ProjectFsTool::save_director_scene(const ProjectFsSceneArgs& scene,
    uint32_t& shift, project::ProjectCreationLock* creation, const std::atomic<bool>& cancel) const
{
    std::string title(text::trim(scene.title));
    if (title.empty() || text::is_blank(scene.source))
        return ProjectFsSceneFailed {"The director produced an empty scene name or source."};
    if (!is_savable_director_scene_duration(scene.duration))
        return ProjectFsSceneFailed {director_scene_duration_message(title)};
    auto permit = begin_mutation();
    if (!permit) return ProjectFsSceneFailed {permit.error()};
    const model::AddSceneInput input = scene_input(scene, title);

    struct Created {
        Result<std::string> code_path;
        Settled settled;
        bool canceled = false;
    };
    // The scene store takes the project's lock itself, so this thread must not hold it while it
    // waits: the load, the creation, the manifest check and the re-attachment run as one task.
    std::optional<std::set<std::string, std::less<>>> known;
    std::optional<Created> created;
    std::string join_error;
    try {
        created = tasks::spawn_blocking([&]() -> Created {
            // A creation run saves only into a folder whose creation lock it holds: a folder swapped
            // in since its last scene may have another run's scenes in the making.
            const std::optional<project::ProjectLock> lock = creation
                ? creation->lock_project_for_save([&] { return cancel.load(std::memory_order_acquire); })
                : std::optional(project::lock_project(m_root));
            if (!lock) return Created {fail(std::string()), {}, true};
            auto before = project::load_project_from_root(m_root);
            if (!before) return Created {fail(before.error()), {}};
            known.emplace();
            for (const auto& loaded : before->scenes)
                known->insert(loaded.scene.id);
            model::AddSceneInput placed = input;
            uint32_t placed_shift = shift;
            placed.timeline_clip = placed_clip(*before, input.timeline_clip, placed_shift);
            auto project = m_create_scene(m_root, placed);
            std::optional<std::string> code_path;
            if (project) {
                for (const auto& loaded : project->scenes)
                    if (!known->contains(loaded.scene.id)) {
                        code_path = loaded.scene.code_path;
                        break;
                    }
                if (!code_path)
                    return Created {
                        fail(fmt::format("The director created no new scene for {}.", title)), {}};
            } else {
                // A creation that failed after "project.json" listed the scene still made it.
                code_path = newly_committed_scene_code_path(*known);
                if (!code_path)
                    return Created {
                        fail(fmt::format("Could not save director scene {}: {}", title, project.error())),
                        {}};
            }
            shift = placed_shift;
            auto settled = settle(
                project ? std::optional<Result<model::LoadedProject>>(std::move(project)) : std::nullopt);
            return Created {std::move(*code_path), std::move(settled)};
        }).get();
    } catch (const std::exception& error) {
        join_error = error.what();
    }
    if (created && created->canceled) return std::nullopt;
    if (!created) {
        const auto code_path = known ? newly_committed_scene_code_path(*known) : std::nullopt;
        if (!code_path)
            return ProjectFsSceneFailed {
                fmt::format("Could not join director scene creation for {}: {}", title, join_error)};
        created = Created {*code_path, [&] {
                               const auto lock = project::lock_project(m_root);
                               return settle(std::nullopt);
                           }()};
    }
    if (!created->code_path) return ProjectFsSceneFailed {created->code_path.error()};

    // A scene on disk is a change of the project whether or not the project still loads: the
    // revision advances and the front end hears of it. It counts as saved only while the project
    // loads, or the pipeline would report a broken save as a saved scene.
    const std::optional<std::string> load_error
        = created->settled.project ? std::nullopt : std::optional(created->settled.project.error());
    (void)finish_mutation(
        created_scene_paths(*created->code_path), "directorCreateScene", std::move(created->settled));
    if (load_error) return ProjectFsSceneFailed {*load_error};
    return ProjectFsSceneSaved {*created->code_path};
}

std::vector<std::string> ProjectFsTool::created_scene_paths(std::string_view code_path)
{
    if (code_path.size() >= 8 && code_path.starts_with("code/") && code_path.ends_with(".js")) {
        const std::string_view id = code_path.substr(5, code_path.size() - 8);
        return {fmt::format("scenes/{}.json", id), std::string(code_path)};
    }
    return {std::string(code_path)};
}

std::optional<std::string> ProjectFsTool::newly_committed_scene_code_path(
    const std::set<std::string, std::less<>>& known) const
{
    const auto manifest = project::read_project_manifest(m_root / "project.json");
    if (!manifest) return std::nullopt;
    for (const auto& entry : manifest->scenes)
        if (!known.contains(entry.id)) return entry.code_path;
    return std::nullopt;
}

} // namespace agent_fs
