/*
 * Carries a whole edit from target ids to a saved and reloaded project. It resolves the targets,
 * prepares an agent and a message for each, runs the editors through the gates, and gathers
 * sources by target index and failures as they arrive. Only a run without failures reaches the
 * save, which holds the project lock over the comparison, the backup, the writes and the reload.
 * The revision is raised and the change announced after that, so no announcement goes out for a
 * save that was undone.
 */
#include "ai/editing/structured_scene_edit_sequence.h"

#include "ai/discovery/motion_skills.h"
#include "ai/editing/edit_save_backup.h"
#include "ai/editing/scene_edit_targets.h"
#include "ai/editing/scene_editor_gate.h"
#include "ai/editing/scene_editor_system_prompts.h"
#include "ai/records/agent_progress.h"
#include "ai/records/left_to_another_change.h"
#include "ai/records/mentioned_asset_path_list.h"
#include "ai/role_agents/role_agent.h"
#include "ai/writer/scene_editor_prompt.h"
#include "ai/writer/scene_writer_system_prompts.h"
#include "project/load.h"
#include "project/project_lock.h"
#include "project/read_stands.h"
#include "project/scenes.h"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace ai {

namespace fs = std::filesystem;

namespace {

using model::AgentStreamEvent;

constexpr std::string_view writer_role = "writer";
constexpr uint64_t editor_output_tokens = 24000;

// An editProgress of the run itself: no attempt, line count or target nodes.
AgentStreamEvent run_progress(std::string_view stage, std::string message, const model::LoadedScene& first,
    std::string_view run_id, bool started)
{
    AgentStreamEvent::EditProgress progress;
    progress.stage = std::string(stage);
    progress.message = std::move(message);
    progress.scene_name = first.scene.name;
    progress.scene_id = first.scene.id;
    progress.run_id = std::string(run_id);
    // Stages that open work carry a start time; the closing "error" and "saved" events leave it
    // unset.
    if (started) progress.started_at = progress_now_ms();
    progress.updated_at = progress_now_ms();
    return AgentStreamEvent {std::move(progress)};
}

// Two names A and B give "Updated and validated 2 scenes: A, B."
std::string summary(const std::vector<std::string>& names)
{
    if (names.size() == 1) return fmt::format("Updated and validated scene {}.", names.front());
    return fmt::format("Updated and validated {} scenes: {}.", names.size(), fmt::join(names, ", "));
}

// The editors worked from each target's code as the edit read it at its start. A target that
// another change saved since keeps that change, and since the edit is all or nothing, none of its
// scenes is saved then; the failure names every such scene.
Result<void> require_targets_unchanged(
    const project::ProjectLock& lock, const fs::path& root, const std::vector<model::LoadedScene>& targets)
{
    std::vector<std::string> sentences;
    for (const model::LoadedScene& target : targets) {
        // A failure to read the file ends the comparison with that error at once, whereas a
        // changed target is noted and the remaining ones are still compared.
        const auto standing = TRY(
            project::read_standing(lock, root / target.scene.code_path, project::ReadMark::of(target.code)));
        if (standing == project::ReadStanding::ChangedMeanwhile)
            sentences.push_back(left_to_another_change_text(target.scene.name, "edit"));
    }
    if (sentences.empty()) return {};
    // Needed only when some targets were unchanged: with one changed out of three, the text has
    // its sentence and this one. When all changed, each is already named.
    if (sentences.size() < targets.size()) sentences.emplace_back("None of this edit's scenes were saved.");
    return fail(fmt::format("{}", fmt::join(sentences, " ")));
}

// Saves every edited scene in target order and reloads the project, all under one hold of the
// project's lock, provided no target changed since the edit read it; a failure writes back what
// the saves changed and is the run's error.
Result<model::LoadedProject> save_edited_scenes(const fs::path& root,
    const std::vector<model::LoadedScene>& targets, const std::vector<EditedSceneSource>& edited,
    const std::vector<std::string>& asset_paths)
{
    // Held until the function returns, so the writes that undo makes are covered too.
    const auto lock = project::lock_project(root);
    // Must run under the same lock as the saves; with a gap between them, another change could
    // land after the comparison and be overwritten.
    TRY(require_targets_unchanged(lock, root, targets));
    // Taken after the comparison and before the first write, so it holds the files as the edit
    // found them. If it fails, nothing has been written yet.
    const EditSaveBackup backup = TRY(EditSaveBackup::take(root, targets));
    // Both a failed save and a failed reload end here. When the restore fails as well, the two
    // errors are joined, because the folder may then hold a mix of old and new scenes.
    auto undo = [&](std::string error) -> Result<model::LoadedProject> {
        if (auto restored = backup.restore(); !restored)
            return fail(fmt::format(
                "{} The scenes saved before it could not be restored: {}", error, restored.error()));
        return fail(std::move(error));
    };
    for (const EditedSceneSource& scene : edited) {
        auto saved
            = project::save_scene_code_with_assets_to_root(root, scene.scene_id, scene.source, asset_paths);
        if (!saved) return undo(std::move(saved).error());
    }
    // Loaded while the lock is still held, so the project announced later is the one these saves
    // produced.
    auto reloaded = project::load_project_from_root(root);
    if (!reloaded) return undo(std::move(reloaded).error());
    return reloaded;
}

} // namespace

Result<std::optional<StructuredEditOutcome>> generate_structured_scene_edit_sequence(
    const desktop_agent_runs::RunContext& context, const StructuredEditInputs& edit, std::stop_token stop,
    const StructuredEditSettings& settings)
{
    const std::vector<std::string> skill_ids = motion_skill_ids_from_contracts(edit.skill_contracts);
    // Built once and shared read-only by all the editors. The fields are filled by position: patch
    // repair first, full source repair second.
    const auto instructions = std::make_shared<const EditorRepairInstructions>(EditorRepairInstructions {
        role_instructions_with_motion_skills(SCENE_PATCH_REPAIR_SYSTEM_PROMPT, skill_ids, writer_role),
        role_instructions_with_motion_skills(
            SCENE_FULL_SOURCE_REPAIR_SYSTEM_PROMPT, skill_ids, writer_role)});
    // These copies serve twice: the editors work from their code, and the save compares the files
    // with it. An error here ends the run before any event is sent.
    const std::vector<model::LoadedScene> targets
        = TRY(resolve_edit_targets(edit.target_scene_ids, edit.project));
    // Stands for the whole edit in the run-wide events; front() requires a non-empty list from the
    // resolver.
    const model::LoadedScene& first = targets.front();

    const EditEventSender events(context.sink);
    events.send(run_progress("editing",
        targets.size() == 1 ? fmt::format("Editing scene {}…", first.scene.name)
                            : fmt::format("Editing {} scenes in parallel…", targets.size()),
        first, context.run_id, true));
    // The draft checks and the saves get this same list, so a scene is saved with the asset paths
    // it was validated with.
    const std::vector<std::string> asset_paths = mentioned_asset_path_list(edit.mentioned_asset_paths);
    for (const model::LoadedScene& target : targets)
        events.send(run_progress(
            "inspecting", fmt::format("Reading {}", target.scene.name), target, context.run_id, true));

    const uint32_t width = edit.project.manifest.canvas.width;
    const uint32_t height = edit.project.manifest.canvas.height;
    const uint32_t fps = edit.project.manifest.fps;
    std::vector<SceneEditorTaskInputs> editors;
    for (size_t index = 0; index < targets.size(); ++index) {
        const model::LoadedScene& target = targets[index];
        // Without a visual edit, or when its scene is not this target, the editor gets the code
        // prompt and a null visual edit.
        const bool visual = edit.visual_edit && edit.visual_edit->scene_id == target.scene.id;
        // A copy for each editor, since configuring changes the agent and the repairs do so again,
        // while the writer agent is only borrowed.
        llm::Agent agent = edit.writer_agent;
        configure_role_agent(agent,
            role_instructions_with_motion_skills(
                visual ? SCENE_CANVAS_EDIT_SYSTEM_PROMPT : SCENE_CODE_EDITOR_SYSTEM_PROMPT, skill_ids,
                writer_role),
            editor_output_tokens);
        std::string message
            = structured_scene_editor_prompt(edit.user_request, target, visual ? &*edit.visual_edit : nullptr,
                width, height, fps, edit.available_assets, edit.mentioned_asset_paths);
        // The scene's fields are copied and not moved, because the save reads the targets again.
        // The index travels along so that the result finds its slot.
        editors.push_back(
            SceneEditorTaskInputs {std::move(agent), std::move(message), target.scene.name, target.scene.id,
                target.scene.code_path, target.code, target.scene.duration_frames, edit_target_layer(target),
                width, height, fps, asset_paths, std::string(context.run_id), index, instructions});
    }

    // One slot for each target, as editors can end in any order: if targets 2, 0 and 1 finish in
    // that order, the outcome still lists 0, 1, 2. A failed target leaves its slot empty.
    std::vector<std::optional<EditedSceneSource>> results(targets.size());
    std::vector<SceneWriterFailure> failures;
    llm::Usage usage;
    {
        // An abort shuts the events first, so that nothing reaches the front end once it returned;
        // the callback goes once the editors have ended, so saving can never be cut short.
        std::optional<std::stop_callback<std::function<void()>>> shut_on_abort;
        // If the stop was already requested, the constructor runs the callback at once, so the
        // sender is shut before any editor starts.
        shut_on_abort.emplace(stop, std::function<void()>([&events] { events.shut(); }));
        const SceneEditorRun run {events, context.handles, settings.wait_clock, stop};
        const bool finished = run_scene_editor_gates(std::move(editors), run,
            std::make_shared<tasks::Semaphore>(scene_editor_slots), [&](SceneEditorOutcome outcome) {
                // Failed editors count too. The event carries the running total, not this editor's
                // share. The handler changes usage, failures and results without a lock, so its
                // calls must not overlap.
                usage += outcome.usage;
                // A total below input plus output is raised to their sum: input 100, output 20 and
                // total 0 are sent as 120.
                events.send(AgentStreamEvent {AgentStreamEvent::Usage {usage.input, usage.output,
                    std::max(usage.total, llm::saturating_add(usage.input, usage.output))}});
                if (auto* failure = std::get_if<SceneWriterFailure>(&outcome.result))
                    failures.push_back(std::move(*failure));
                else
                    results[outcome.target_index] = std::get<EditedSceneSource>(std::move(outcome.result));
            });
        // Removed before the stop is read below. The other way round, an abort between the two
        // would shut the events while the edit went on to save. The reset also waits for a
        // callback running on another thread, and a later abort no longer has any effect here.
        shut_on_abort.reset();
        if (!finished || stop.stop_requested()) return std::optional<StructuredEditOutcome> {};
    }

    // One failure is enough to save nothing. The first to arrive is reported, which need not be
    // the first in target order.
    if (!failures.empty()) {
        const SceneWriterFailure& failure = failures.front();
        AgentStreamEvent event = run_progress("error", failure.message, first, context.run_id, false);
        // The get can't throw, because run_progress always puts an EditProgress in the event.
        std::get<AgentStreamEvent::EditProgress>(event.data).diagnostic = failure.diagnostic;
        events.send(std::move(event));
        return fail(fmt::format("Scene edit could not be validated: {}", failure.message));
    }

    StructuredEditOutcome outcome;
    std::vector<EditedSceneSource> edited;
    // Without failures, a finished run has filled every slot, which the unchecked dereference
    // relies on. The id, name and path are copied before the whole result is moved away.
    for (auto& result : results) {
        outcome.scene_ids.push_back(result->scene_id);
        outcome.scene_names.push_back(result->scene_name);
        outcome.code_paths.push_back(result->code_path);
        edited.push_back(std::move(*result));
    }
    model::LoadedProject reloaded = TRY(save_edited_scenes(edit.project_root, targets, edited, asset_paths));
    // Must come before the project is moved into the event below. Scenes are found by id, and a
    // missing one adds an empty string so that the lists keep equal length.
    for (const std::string& id : outcome.scene_ids) {
        auto saved = std::ranges::find_if(
            reloaded.scenes, [&](const model::LoadedScene& scene) { return scene.scene.id == id; });
        outcome.saved_codes.push_back(saved == reloaded.scenes.end() ? std::string() : saved->code);
    }
    // fetch_add returns the old value, so a revision of 7 becomes 8 and 8 is announced. Being
    // atomic, it gives two concurrent increments different numbers.
    const uint64_t new_revision = context.handles.revision->fetch_add(1) + 1;
    events.send(AgentStreamEvent {
        AgentStreamEvent::ProjectChanged {new_revision, outcome.code_paths.front(), std::move(reloaded)}});
    outcome.message = summary(outcome.scene_names);
    events.send(run_progress("saved", outcome.message, first, context.run_id, false));
    outcome.usage = usage;
    return std::optional<StructuredEditOutcome> {std::move(outcome)};
}

} // namespace ai
