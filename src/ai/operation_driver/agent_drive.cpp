/*
 * Turns the execution context into a run state, then repeats step and audit until the run
 * finishes, stops or fails. Setup loads the project and chooses the first phase; a creation whose
 * scenes all exist ends there without a step. Each round of the loop resets the per-step fields,
 * runs the step for the current phase, and passes the result to the validation pass, which either
 * ends the run or leaves the state ready for another round. Steps hand on their results through
 * the shared AgentDriveState and the project on disk. Sentences about refused writes are appended
 * last, after the loop has ended.
 */
#include "ai/operation_driver/agent_drive.h"

#include "ai/discovery/agent_request_validation.h"
#include "ai/discovery/motion_skills.h"
#include "ai/operation_driver/agent_drive_state.h"
#include "ai/operation_driver/agent_drive_steps.h"
#include "ai/records/left_to_another_change.h"
#include "platform/json/reader.h"
#include "project/load.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace ai {

namespace {

constexpr std::string_view operation_missing_error
    = "The agent operation is missing from the execution context.";
constexpr std::string_view operation_unsupported_error = "The agent operation kind is unsupported.";
constexpr std::string_view no_final_response_error
    = "The agent stream ended without a final response or an accepted project change.";
constexpr std::string_view updated_message = "Updated and validated the requested project files.";
constexpr std::string_view default_run_id = "desktop-run";

// Null stands for both a missing key and a value that is not an object, so callers can chain
// lookups without testing types first. The pointer reaches into `value` and is good only while
// that value stays in place.
const json::Value* member(const json::Value& value, std::string_view key)
{
    return value.is_object() ? value.as_object().find(key) : nullptr;
}

const std::string* string_member(const json::Value& value, std::string_view key)
{
    const json::Value* found = member(value, key);
    return found && found->is_string() ? &found->as_string() : nullptr;
}

// A text that is not JSON is the user's request alone; the parse error is of no use to anyone.
json::Value parse_context(const std::string& text)
{
    auto parsed = json::parse(text);
    if (parsed) return std::move(*parsed);
    // Plain text such as "make it blue" becomes {"userRequest": "make it blue"}. That object has
    // no "operation", so set_up later ends with operation_missing_error.
    return json::Value(json::Object {{"userRequest", text}});
}

// Only absence gives the empty array: a present member is copied as it is, whatever its type. It
// is a copy because the whole context is kept in the state as well.
json::Value member_or_empty_array(const json::Value& context, std::string_view key)
{
    const json::Value* found = member(context, key);
    return found ? *found : json::Value(json::Array {});
}

} // namespace

std::vector<std::string> agent_drive_target_scene_ids(const json::Value& context)
{
    const json::Value* operation = member(context, "operation");
    std::vector<std::string> targets;
    if (operation) {
        if (const json::Value* ids = member(*operation, "targetSceneIds"); ids && ids->is_array())
            for (const json::Value& id : ids->as_array())
                if (id.is_string()) targets.push_back(id.as_string());
        // The single-id fallback applies when the list yields no strings at all. With
        // "targetSceneIds": [7] and "targetSceneId": "intro", the number is skipped and the result
        // is {"intro"}.
        if (!targets.empty()) return targets;
        if (const std::string* id = string_member(*operation, "targetSceneId"); id && !id->empty())
            return {*id};
    }
    // Reached also when there is no operation, or when it names no target.
    if (const json::Value* visual = member(context, "visualEdit"))
        if (const std::string* id = string_member(*visual, "sceneId"); id && !id->empty()) return {*id};
    return {};
}

std::vector<std::string> agent_drive_active_skill_ids(const json::Value& context)
{
    std::vector<std::string> ids;
    const json::Value* listed = member(context, "activeMotionSkillIds");
    if (!listed || !listed->is_array()) return ids;
    for (const json::Value& id : listed->as_array())
        if (id.is_string() && builtin_motion_skill(id.as_string())) ids.push_back(id.as_string());
    return ids;
}

namespace {

json::Value active_skills_value(const std::vector<std::string>& ids)
{
    json::Array skills;
    for (const std::string& id : ids)
        skills.emplace_back(json::Object {{"id", id}});
    return json::Value(std::move(skills));
}

// The state after setup, or the outcome that ends the run before any step (every storyboard scene
// exists already), or the setup's error text.
using Setup = std::variant<AgentDriveState, AgentDriveOutcome>;

Result<Setup> set_up(AgentDriveInputs inputs, const AgentDriveSettings& settings)
{
    json::Value context = parse_context(inputs.execution_context);
    std::string user_request;
    if (const std::string* text = string_member(context, "userRequest")) user_request = *text;
    json::Value available_assets = member_or_empty_array(context, "availableAssets");
    json::Value mentioned_asset_paths = member_or_empty_array(context, "mentionedAssetPaths");

    // Loaded before the operation is checked, so an unreadable project is reported ahead of a
    // missing or unsupported operation.
    model::LoadedProject first_project = TRY(project::load_project_from_root(inputs.project_root));

    const json::Value* operation = member(context, "operation");
    const std::string* kind = operation ? string_member(*operation, "kind") : nullptr;
    // A missing operation, one that is not an object and a kind that is not a string all end here
    // with the same error.
    if (!kind) return fail(std::string(operation_missing_error));
    const bool edit = *kind == "edit";

    std::vector<std::string> targets = agent_drive_target_scene_ids(context);
    std::optional<std::string> first_target_id;
    // Order matters in the target list: its first entry becomes the scene id that the progress
    // events carry.
    if (!targets.empty()) first_target_id = targets.front();
    std::optional<std::string> selected_scene_name;
    if (const json::Value* selected = member(context, "selectedScene"))
        if (const std::string* name = string_member(*selected, "name")) selected_scene_name = *name;

    std::vector<std::string> skill_ids = agent_drive_active_skill_ids(context);
    json::Value skills = active_skills_value(skill_ids);

    std::optional<StructuredSceneRequest> structured_request;
    if (*kind == "create") {
        structured_request = TRY(create_scene_request(user_request));
        structured_request->active_motion_skill_ids = skill_ids;
        // When the storyboard is already complete, the outcome takes the place of the state and
        // drive_agent returns it without entering the loop.
        if (auto done = storyboard_check(*structured_request, first_project)) return Setup(std::move(*done));
    } else if (!edit) {
        return fail(std::string(operation_unsupported_error));
    }

    std::string run_id(default_run_id);
    // An id that safe_run_id rejects is silently replaced by the default and does not fail the
    // run.
    if (const std::string* id = string_member(context, "runId"); id && safe_run_id(*id)) run_id = *id;

    // Worked out before the initializer below, which moves `targets` away ahead of setting
    // `.phase`; a test made there would find the list empty. A "create" is always structured, an
    // "edit" with one target is too, and an "edit" with none starts streamed.
    const bool structured = structured_request.has_value() || (edit && !targets.empty());
    return Setup(AgentDriveState {
        .writer_agent = std::move(inputs.writer_agent),
        .project_root = std::move(inputs.project_root),
        .sink = std::move(inputs.sink),
        .handles = std::move(inputs.handles),
        .tool = std::move(inputs.tool),
        .wait_clock = settings.wait_clock,
        .execution_context = std::move(context),
        .user_request = std::move(user_request),
        .available_assets = std::move(available_assets),
        .mentioned_asset_paths = std::move(mentioned_asset_paths),
        .edit = edit,
        .target_scene_ids = std::move(targets),
        .selected_scene_name = std::move(selected_scene_name),
        .first_target_id = std::move(first_target_id),
        .active_skill_ids = std::move(skill_ids),
        .active_skills = std::move(skills),
        .structured_request = std::move(structured_request),
        .first_project = std::move(first_project),
        .run_id = std::move(run_id),
        .current_prompt = std::move(inputs.execution_context),
        .progress_identities = std::make_shared<SceneProgressList>("Scene progress list lock was poisoned."),
        .phase = structured ? AgentDrivePhase::Structured : AgentDrivePhase::Streamed,
        .abort_registration = std::move(inputs.abort_registration),
    });
}

bool cancel_requested(const AgentDriveState& state)
{
    // A run without a cancel flag counts as not canceled.
    return state.handles.cancel_requested && state.handles.cancel_requested->load();
}

// The stop exit: the run ends stopped with the project as it is now on disk.
Result<AgentDriveOutcome> stop_exit(AgentDriveState& state)
{
    // If the reload fails, the run ends with an error instead of a stopped outcome. The usage
    // returned leaves out a step that was cut short, because drive_steps adds a step's tokens only
    // once it has passed its checks.
    state.canceled = true;
    auto project = project::load_project_from_root(state.project_root);
    if (!project)
        return fail(fmt::format("The agent was stopped while the project was invalid: {}", project.error()));
    return AgentDriveOutcome {std::move(*project), "", state.usage_totals, true, state.partial};
}

// Must run before every step. Without the reset, a changes_accepted left from the first step would
// let a later step that produced nothing pass the check for a final response. The usage totals,
// the pending message and the audit counters belong to the whole run and are not touched here.
Result<void> step_head(AgentDriveState& state)
{
    state.step_project = TRY(project::load_project_from_root(state.project_root));
    state.step_scene_count = state.step_project->scenes.size();
    state.step_revision = state.handles.revision ? state.handles.revision->load() : 0;
    state.turn_limit
        = state.phase == AgentDrivePhase::RepairPass ? repair_pass_turn_limit : first_step_turn_limit;
    state.step_usage = {};
    state.final_reply.clear();
    state.final_reply_seen = false;
    state.changes_accepted = false;
    return {};
}

Result<void> run_step(AgentDriveState& state)
{
    // The phase is tested first, so a repair pass is streamed even in a creation, whose
    // structured_request is still set. Within the structured phase, the presence of that request
    // separates creation from edit.
    if (state.phase != AgentDrivePhase::Structured) return run_streamed_agent_step(state);
    if (state.structured_request) return run_structured_creation_step(state);
    return run_structured_edit_step(state);
}

AgentDriveOutcome finish(AgentDriveState& state, model::LoadedProject project)
{
    std::string message;
    // A pending message wins even when changes were accepted, and in that case the "saving" and
    // "saved" events are not sent from here. Both structured steps set one, so the fixed text
    // serves a streamed step whose change was accepted with no message pending.
    if (state.pending_message) {
        message = *state.pending_message;
    } else if (state.changes_accepted) {
        send_locked_edit_progress(state, "saving",
            "All target-scene checks passed; finalizing the local edit…", std::nullopt, std::nullopt);
        send_locked_edit_progress(
            state, "saved", "The validated scene edit is saved.", std::nullopt, std::nullopt);
        message = updated_message;
    } else {
        message = state.final_reply;
    }
    return AgentDriveOutcome {
        std::move(project), std::move(message), state.usage_totals, state.canceled, state.partial};
}

Result<AgentDriveOutcome> drive_steps(AgentDriveState& state)
{
    while (true) {
        // Catches a cancel raised before the first step or during the previous validation pass,
        // before another step is started.
        if (cancel_requested(state)) return stop_exit(state);
        TRY(step_head(state));

        // The stage takes the registration out of the state; a copy tells afterwards whether it
        // was aborted, since an aborted stage counts as stopped whatever it answered.
        const std::optional<std::stop_token> stage_registration = state.abort_registration;
        auto stepped = run_step(state);
        // The "before" view belongs to the step alone; step_head loads a new one for the next
        // round.
        state.step_project.reset();
        if (!stepped) {
            if (stage_registration && stage_registration->stop_requested()) return stop_exit(state);
            return fail(std::move(stepped).error());
        }

        // A stopped step returns success with `canceled` set, so this test has to come before the
        // one for a final response, which would turn the stop into an error.
        if (cancel_requested(state) || state.canceled) return stop_exit(state);
        if (!state.final_reply_seen && !state.changes_accepted)
            return fail(std::string(no_final_response_error));
        // Added before the audit because both finish and stop_exit report usage_totals.
        state.usage_totals += state.step_usage;

        // A clean audit and a stop leave the loop, and an error returns through TRY. The remaining
        // answer, a prepared repair, falls through to the next round. The loop has no bound of its
        // own and relies on the validation pass to stop asking for repairs.
        ValidationEnd validated = TRY(run_validation_pass(state));
        if (auto* clean = std::get_if<ValidationClean>(&validated))
            return finish(state, std::move(clean->project));
        if (std::holds_alternative<ValidationStopped>(validated)) return stop_exit(state);
    }
}

// A write the tool refused because another change saved its scene after the run read it is said
// at the end of the run, whichever way it ends; a stopped run's text is the run command's.
Result<AgentDriveOutcome> saying_scenes_left(const AgentDriveState& state, Result<AgentDriveOutcome> outcome)
{
    if (!state.tool || (outcome && outcome->canceled)) return outcome;
    const std::vector<std::string> names = state.tool->scenes_left_to_another_change();
    if (names.empty()) return outcome;
    std::vector<std::string> said;
    // The run's own text comes first and the scene sentences follow, joined by single spaces. An
    // error stays an error and a success stays a success; only the text grows. With an empty
    // message, the scene sentences alone become the message.
    if (!outcome) said.push_back(std::move(outcome).error());
    if (outcome && !outcome->message.empty()) said.push_back(std::move(outcome->message));
    for (const std::string& name : names)
        said.push_back(left_to_another_change_text(name, "run"));
    std::string text = fmt::format("{}", fmt::join(said, " "));
    if (!outcome) return fail(std::move(text));
    outcome->message = std::move(text);
    return outcome;
}

} // namespace

Result<AgentDriveOutcome> drive_agent(AgentDriveInputs inputs, const AgentDriveSettings& settings)
{
    Setup setup = TRY(set_up(std::move(inputs), settings));
    if (auto* done = std::get_if<AgentDriveOutcome>(&setup)) return std::move(*done);
    AgentDriveState& state = std::get<AgentDriveState>(setup);
    // The steps have finished by the time the tool is asked for its refused writes, since
    // arguments are evaluated before the function body runs. `state` refers into `setup`, which
    // therefore has to live until this returns.
    return saying_scenes_left(state, drive_steps(state));
}

} // namespace ai
