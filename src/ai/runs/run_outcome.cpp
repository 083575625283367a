// The one terminal outcome of a local run: the body's outcome, a stop request and the canvas
// snapshot's restore, settled together once the body has returned.

#include "ai/runs/run_outcome.h"

#include "ai/operation_driver/agent_drive.h"
#include "ai/records/left_to_another_change.h"
#include "project/load.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace ai {

using desktop_agent_runs::AgentRunTerminal;

namespace {

// Picks the selected scene for the result that replaces a stopped run's failure. The operation's
// scene counts only if it is still in the freshly loaded project: with scenes A and B on disk and
// C selected, the answer is A. A project without scenes gives no selection.
std::optional<std::string> stopped_selected_scene(
    const model::MotionAgentRequest& request, const model::LoadedProject& project)
{
    if (auto selected = request.operation.selected_scene_id()) {
        auto found = std::find_if(project.scenes.begin(), project.scenes.end(),
            [&](const model::LoadedScene& scene) { return scene.scene.id == *selected; });
        if (found != project.scenes.end()) return std::string(*selected);
    }
    if (!project.scenes.empty()) return project.scenes.front().scene.id;
    return std::nullopt;
}

constexpr std::string_view undone_text
    = "The canvas edit was undone, so the selected scene is as it was before the edit.";
constexpr std::string_view left_elsewhere_text
    = "Another change saved the selected scene during this edit, so it was left as that change made it.";

// The run's failure text once the restore is done: a closing sentence that says the accepted
// changes were kept gives way to what the restore did; a scene left to another change is said so,
// unless the failure itself says so already (the edit's save refused to replace that change).
std::string after_restore(std::string text, VisualEditRestore what)
{
    // This test comes first so that a failure which already carries the left-as-is wording is not
    // told the same thing twice.
    if (what == VisualEditRestore::LeftAsChangedElsewhere
        && text.find(left_as_that_change_made_it) != std::string::npos)
        return text;
    std::string_view said;
    if (what == VisualEditRestore::PutBack) said = undone_text;
    if (what == VisualEditRestore::LeftAsChangedElsewhere) said = left_elsewhere_text;
    // A restore result other than the two above has no sentence of its own and leaves the failure
    // text as it was.
    if (said.empty()) return text;
    if (text.ends_with(accepted_changes_kept_text)) {
        // Only the closing sentence is swapped: "X. " followed by the kept text becomes "X. "
        // followed by the restore's sentence.
        text.replace(text.size() - accepted_changes_kept_text.size(), std::string::npos, said);
        return text;
    }
    // Without that closing sentence, a put-back scene contradicts nothing in the text, so it goes
    // unmentioned; a scene left to another change is still appended after a space.
    if (what == VisualEditRestore::PutBack) return text;
    return text + " " + std::string(said);
}

} // namespace

// Works in order: restore, then stop handling, then failure, each step rewriting `outcome` for the
// next. `handles.own_writes` must be set whenever a snapshot is passed, and
// `handles.shared.revision` must always be set.
AgentRunTerminal settle_run_outcome(const std::filesystem::path& root,
    const model::MotionAgentRequest& request, Result<model::MotionAgentResult> outcome, bool stop_requested,
    const std::optional<VisualEditSnapshot>& snapshot, const AgentRunHandles& handles,
    const desktop_agent_runs::AgentEventSink& sink)
{
    bool restored = false;
    bool restore_failed = false;
    bool left_elsewhere = false;
    // A run that succeeded without a stop request skips the restore and keeps its canvas edit.
    if (snapshot && (stop_requested || !outcome)) {
        auto restoration = restore_visual_edit_snapshot(
            root, *snapshot, handles.own_writes->last_hash(snapshot->code_path));
        if (restoration && restoration->what == VisualEditRestore::LeftAsChangedElsewhere) {
            // Nothing was written: the run's changes are no longer in the file to undo.
            left_elsewhere = true;
            if (outcome)
                outcome->project = std::move(restoration->project);
            else
                outcome = fail(after_restore(outcome.error(), restoration->what));
        } else if (restoration) {
            restored = true;
            // `fetch_add` returns the old value, so the 1 is added again: a counter at 4 becomes 5
            // and the event carries 5. The event copies the project, which must happen before the
            // move below.
            const uint64_t revision = handles.shared.revision->fetch_add(1, std::memory_order_relaxed) + 1;
            (void)sink.send(model::AgentStreamEvent {model::AgentStreamEvent::ProjectChanged {
                revision, snapshot->code_path, restoration->project}});
            if (outcome) {
                outcome->project = std::move(restoration->project);
                outcome->changed_paths.clear();
                outcome->changed = false;
            } else {
                outcome = fail(after_restore(outcome.error(), restoration->what));
            }
        } else {
            const std::string before
                = outcome ? std::string("The canvas edit was stopped.") : outcome.error();
            outcome
                = fail(before + " The original scene source could not be restored: " + restoration.error());
            // Keeps a stop request from turning this into a canceled run: the scene may not be
            // back, so the run ends as failed with both errors in its text.
            restore_failed = true;
        }
    }

    bool canceled = false;
    if (stop_requested && !restore_failed) {
        canceled = true;
        if (!outcome) {
            // If this load fails, `outcome` keeps its error and the run ends as failed despite the
            // stop.
            if (auto project = project::load_project_from_root(root)) {
                model::MotionAgentResult result;
                result.run_id = request.run_id;
                result.message
                    = "Stopped by user. The interrupted operation also reported: " + outcome.error();
                // After a restore the paths stay empty, and `changed` is then false; the same
                // happens when the list's lock cannot be had.
                if (!restored) {
                    if (auto paths = handles.changed_paths->lock()) result.changed_paths = **paths;
                }
                result.changed = !result.changed_paths.empty();
                result.selected_scene_id = stopped_selected_scene(request, *project);
                result.project = std::move(*project);
                result.provider = request.provider;
                result.model = request.model;
                outcome = std::move(result);
            }
        } else {
            outcome->message = "Stopped by user.";
            // Needed only here, because a failed outcome already had this sentence worked in by
            // `after_restore`.
            if (left_elsewhere) outcome->message += " " + std::string(left_elsewhere_text);
        }
    }

    if (!outcome) {
        if (auto project = project::load_project_from_root(root)) {
            // The revision is read, not advanced, so after a restore that sent 5 this event
            // normally repeats 5, with an empty path and the project as reloaded from disk.
            const uint64_t revision = handles.shared.revision->load(std::memory_order_relaxed);
            (void)sink.send(model::AgentStreamEvent {
                model::AgentStreamEvent::ProjectChanged {revision, "", std::move(*project)}});
        }
        return AgentRunTerminal::failed(outcome.error());
    }
    return canceled ? AgentRunTerminal::canceled(std::move(*outcome))
                    : AgentRunTerminal::completed(std::move(*outcome));
}

} // namespace ai
