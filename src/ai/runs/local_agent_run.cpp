/*
 * Carries one agent request from a loaded project to its final result. Preparation settles which
 * operation to run, from a locked scope, a discovery pass or the request itself, and may end the
 * run early with an answer. Otherwise the prepared run is turned into a JSON prompt, the writer
 * agent is driven with it, and the outcome is judged by comparing the changed paths and the
 * reloaded project with a snapshot from before the run. The changed-path list is shared with the
 * file tool's side, so it is read and extended under its lock, and structured edits must be added
 * to it before the final check.
 */
#include "ai/runs/local_agent_run.h"

#include "ai/discovery/agent_prompt_context.h"
#include "ai/discovery/discovery_pass.h"
#include "ai/discovery/motion_skills.h"
#include "ai/operation_driver/agent_drive.h"
#include "ai/records/agent_progress.h"
#include "ai/runs/writer_agent.h"
#include "model/agent_stream_event.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "platform/text/text.h"
#include "project/assets_store.h"
#include "project/load.h"
#include "three_materializer/three_materializer.h"

#include <algorithm>
#include <fmt/format.h>

namespace ai {

namespace {

using model::AgentEditOperation;
using model::AgentOperation;
using model::AgentStreamEvent;

constexpr std::string_view planning_text = "Understanding the request and checking the scene index…";

constexpr std::string_view visual_edit_instruction
    = "This is one atomic canvas edit, not a general project request. Read only the selected code file and "
      "apply all objectEdits together. selectedHandle identifies the labeled Pixi object. canvas and "
      "sampleFrame describe the exact logical render sample. localPositionAfter/localScaleAfter are "
      "authoritative source-space targets; never assign rendered world bounds directly to a child inside a "
      "transformed parent. Patch update assignments active at sampleFrame while preserving responsive "
      "rect-based behavior, unrelated source, and the existing scene. For remove:true, permanently remove "
      "only that exact labeled object across the complete scene lifetime: remove its construction or "
      "attachment, object-specific animation/update accesses, and stale state references. sampleFrame "
      "identifies the target but does not limit removal to one frame. Do not merely hide the object with "
      "alpha, visible, or renderable, and preserve its timeline clip, scene, shared assets, shared helpers, "
      "siblings, and objects outside the selected object's subtree. Use project_fs write or replace, then "
      "repair that same file until diagnostics pass.";

constexpr std::string_view create_instruction
    = "This is an authoritative creation operation handled by the professional creative director. The "
      "generic filesystem loop must not create or edit project files.";

// The words selectedScene.codePath refer to keys that selected_scene_context and execution_context
// set; renaming a key there means changing this text as well.
constexpr std::string_view edit_instruction
    = "This is an authoritative edit operation. Edit only selectedScene.codePath; do not create scenes, "
      "inspect other scene files, or reinterpret it as a project-wide build. Read that file, apply the "
      "requested change, and keep repairing the same file until diagnostics pass.";

// The pointer leads into the project's own scene vector, so it must not be used after that project
// is moved from or its scenes are changed. An unknown id gives null.
const model::LoadedScene* find_scene(const model::LoadedProject& project, std::string_view id)
{
    auto found = std::find_if(project.scenes.begin(), project.scenes.end(),
        [&](const model::LoadedScene& scene) { return scene.scene.id == id; });
    return found == project.scenes.end() ? nullptr : &*found;
}

const model::SceneRef* find_manifest_scene(const model::ProjectManifest& manifest, std::string_view id)
{
    auto found = std::find_if(manifest.scenes.begin(), manifest.scenes.end(),
        [&](const model::SceneRef& scene) { return scene.id == id; });
    return found == manifest.scenes.end() ? nullptr : &*found;
}

// The outcome of sending is dropped on purpose, so an event that cannot be delivered does not end
// or fail the run.
void send(const desktop_agent_runs::AgentEventSink& sink, AgentStreamEvent::Data data)
{
    (void)sink.send(AgentStreamEvent {std::move(data)});
}

// Builds the result of a run that ends before the writer agent starts. The fields about changed
// paths and partial work keep their defaults, as no project edit has been driven yet.
model::MotionAgentResult early_result(const model::MotionAgentRequest& request, model::LoadedProject project,
    std::string message, const std::optional<std::string>& selected_scene_id)
{
    model::MotionAgentResult result;
    result.run_id = request.run_id;
    result.message = std::move(message);
    result.selected_scene_id = selected_scene_id;
    result.project = std::move(project);
    result.provider = request.provider;
    result.model = request.model;
    return result;
}

// The chat scope asks the discovery pass what the turn is; an answer or question ends the run, and
// the result then takes the project (the run has no further use for it).
Result<std::optional<model::MotionAgentResult>> settle_chat_operation(const AiProviderRuntimeConfig& config,
    const model::MotionAgentRequest& request, const model::AgentChatScope& scope,
    model::LoadedProject& project, const desktop_agent_runs::AgentEventSink& sink,
    model::MotionAgentRequest& working, std::stop_token stop)
{
    // Sent ahead of the discovery pass, so progress is shown while that pass is still working.
    // Both times come from one clock reading and therefore start out equal.
    AgentStreamEvent::EditProgress planning;
    planning.stage = "planning";
    planning.message = std::string(planning_text);
    planning.run_id = request.run_id;
    planning.started_at = progress_now_ms();
    planning.updated_at = planning.started_at;
    send(sink, std::move(planning));
    send(sink, AgentStreamEvent::ModelStatus {std::string(planning_text)});

    auto discovered = discover_desktop_operation(config, request, project, sink, stop);
    // The request's own failure is only how the stop reached it.
    if (!discovered && stop.stop_requested())
        return early_result(request, std::move(project), "Stopped by user.", scope.selected_scene_id);
    // The stop case has been taken out above, so a failure that gets here is a real one and ends
    // the preparation with its own text.
    auto decision = TRY(std::move(discovered));
    // For create and edit the settled operation is written into the working request and nothing is
    // returned, which tells prepare_local_run to go on.
    if (std::holds_alternative<DiscoveryCreate>(decision.body)) {
        working.operation.body = model::AgentCreateOperation {};
        return std::nullopt;
    }
    if (auto* edit = std::get_if<DiscoveryEdit>(&decision.body)) {
        AgentEditOperation operation;
        // The first scene becomes the main target while the whole list is kept beside it. The test
        // for an empty list is needed because front() on an empty vector is undefined.
        operation.target_scene_id = edit->scene_ids.empty() ? std::string() : edit->scene_ids.front();
        operation.target_scene_ids = edit->scene_ids;
        working.operation.body = std::move(operation);
        // The strategy affects only this status message here; it is not stored in the operation.
        if (edit->strategy == "rebuildTarget")
            send(sink, AgentStreamEvent::ModelStatus {"Preparing a target-only scene rebuild…"});
        return std::nullopt;
    }
    if (auto* answer = std::get_if<DiscoveryAnswer>(&decision.body))
        return early_result(request, std::move(project), answer->text, scope.selected_scene_id);
    // Whatever is left must be a clarifying question: std::get throws for another alternative, so
    // a new kind of decision needs its own branch above this line.
    const auto& clarify = std::get<DiscoveryClarify>(decision.body);
    return early_result(request, std::move(project), clarify.question, scope.selected_scene_id);
}

// Turns a locked scope into an edit without asking the model. The single scene id fills both the
// main target and the target list, so code reading either one sees the same scope, and the
// expected code hash travels along.
AgentEditOperation locked_edit(const model::AgentLockedEditScope& scope)
{
    AgentEditOperation operation;
    operation.source = scope.source == model::AgentLockedEditSource::Canvas
        ? model::AgentEditOperationSource::Canvas
        : model::AgentEditOperationSource::SceneInspector;
    operation.target_scene_id = scope.target_scene_id;
    operation.target_scene_ids = {scope.target_scene_id};
    operation.expected_code_hash = scope.expected_code_hash;
    return operation;
}

// A missing text becomes a default json::Value, so the caller can still set the key instead of
// leaving it out.
json::Value optional_text(const std::optional<std::string>& value)
{
    return value ? json::Value(*value) : json::Value();
}

json::Value root_name(const std::filesystem::path& root)
{
    // A path ending in a separator has no file name: "/work/demo" gives "demo", while
    // "/work/demo/" gives an empty name and so no value. A name that is not valid UTF-8 is left
    // out rather than sent in an altered spelling.
    const std::string name = root.filename().string();
    if (name.empty() || text::to_valid_utf8(name) != name) return {};
    return json::Value(name);
}

json::Value active_project_context(const std::filesystem::path& root, const model::ProjectManifest& manifest)
{
    // Despite the key's name, the entries are the manifest's scenes in manifest order; the
    // timeline's tracks and clips are not read here.
    json::Array timeline;
    timeline.reserve(manifest.scenes.size());
    for (const model::SceneRef& scene : manifest.scenes)
        timeline.push_back(compact_scene_entry(scene));
    json::Object out;
    out.set("rootName", root_name(root));
    out.set("name", manifest.name);
    out.set("canvas", json::to_value(manifest.canvas));
    out.set("sceneViewport", scene_viewport_context(manifest.canvas.width, manifest.canvas.height));
    out.set("fps", json::Value(manifest.fps));
    out.set("timeline", json::Value(std::move(timeline)));
    return json::Value(std::move(out));
}

json::Value selected_scene_context(const model::LoadedProject& project, std::optional<std::string_view> id)
{
    // No id and an id that is not loaded are treated alike: the context gets an empty value and no
    // error is raised.
    const model::LoadedScene* scene = id ? find_scene(project, *id) : nullptr;
    if (!scene) return {};
    json::Array asset_paths;
    for (const std::string& path : scene->metadata.asset_paths)
        asset_paths.emplace_back(path);
    json::Object out;
    out.set("id", scene->scene.id);
    out.set("name", scene->scene.name);
    out.set("durationFrames", json::Value(scene->scene.duration_frames));
    out.set("codePath", scene->scene.code_path);
    out.set("engine", optional_text(scene->scene.engine));
    out.set("entryFunction", optional_text(scene->scene.entry_function));
    out.set("vibe", scene->metadata.vibe);
    out.set("assetPaths", json::Value(std::move(asset_paths)));
    return json::Value(std::move(out));
}

std::string_view instruction_for(const model::MotionAgentRequest& request)
{
    // The visual edit is tested first, so it decides the instruction whatever the operation is.
    // Without one, every operation other than a create gets the edit text.
    if (request.visual_edit) return visual_edit_instruction;
    if (std::holds_alternative<model::AgentCreateOperation>(request.operation.body))
        return create_instruction;
    return edit_instruction;
}

bool contains(const std::vector<std::string>& list, std::string_view item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The result is compared as plain text with entries of the changed-path list, so it must be
// spelled as they are, relative and with forward slashes: "intro" gives "scenes/intro.json".
std::string scene_file(std::string_view id)
{
    return fmt::format("scenes/{}.json", id);
}

std::string code_file(std::string_view id)
{
    return fmt::format("code/{}.js", id);
}

bool same_code(const RunSnapshotBefore& before, const model::LoadedScene& scene)
{
    auto found = before.code_hashes.find(scene.scene.id);
    // A scene without an entry in the snapshot is not the same code, so a scene that appeared
    // since then counts as changed.
    return found != before.code_hashes.end() && found->second == three_materializer::code_hash(scene.code);
}

// A new scene is the run's own when the run wrote one of its files. Another window may create
// scenes in the same project meanwhile; those are neither this run's result nor its fault.
bool is_own_new_scene(
    const RunSnapshotBefore& before, const std::vector<std::string>& changed, const std::string& id)
{
    return !before.ids.contains(id)
        && (contains(changed, scene_file(id)) || contains(changed, code_file(id)));
}

// A scene the run did not create may still be there, gone or moved: another window may delete or
// reorder scenes meanwhile, and that is neither this run's result nor its fault. The run's own
// touch of an old scene is its changed paths naming that scene's record.
bool touched_old_scene_record(const RunSnapshotBefore& before, const std::vector<std::string>& changed)
{
    return std::any_of(before.ids.begin(), before.ids.end(),
        [&](const std::string& id) { return contains(changed, scene_file(id)); });
}

// Accepts a create only if the run made at least one new scene, each of its new scenes has both
// files among the changed paths, and no older scene's record was touched.
Result<void> check_create(const RunSnapshotBefore& before, const model::LoadedProject& reloaded,
    const std::vector<std::string>& changed)
{
    std::vector<std::string> own;
    for (const model::LoadedScene& scene : reloaded.scenes)
        if (is_own_new_scene(before, changed, scene.scene.id)) own.push_back(scene.scene.id);
    // With new scene "a", changed paths holding only "scenes/a.json" make it the run's own but
    // incomplete. For an empty list all_of is true, which is why emptiness is tested separately
    // below.
    const bool complete = std::all_of(own.begin(), own.end(), [&](const std::string& id) {
        return contains(changed, scene_file(id)) && contains(changed, code_file(id));
    });
    const bool intact = !touched_old_scene_record(before, changed);
    if (!own.empty() && complete && intact) return {};
    // Touching an old record takes precedence: a run that did so and also made no scene reports
    // the scope error, not the missing scenes.
    return fail(intact ? "CREATION_PRODUCED_NO_SCENES" : "OUT_OF_SCOPE_MUTATION");
}

// Judged by what the run changed: its changed paths must all belong to its targets. Scenes that
// other windows add, remove or save meanwhile are not the run's doing.
Result<void> check_edit(const AgentEditOperation& edit, const RunSnapshotBefore& before,
    const model::LoadedProject& reloaded, const std::vector<std::string>& changed)
{
    const std::vector<std::string> targets = edit.resolved_target_scene_ids();
    std::vector<std::string> allowed;
    // Each target allows exactly two paths: for "intro" these are "scenes/intro.json" and
    // "code/intro.js". One changed path outside this list fails the whole edit.
    for (const std::string& id : targets) {
        allowed.push_back(scene_file(id));
        allowed.push_back(code_file(id));
    }
    auto is_target = [&](const model::LoadedScene& scene) { return contains(targets, scene.scene.id); };
    const bool paths_allowed = std::all_of(
        changed.begin(), changed.end(), [&](const std::string& path) { return contains(allowed, path); });
    if (!paths_allowed) return fail("OUT_OF_SCOPE_MUTATION");

    // One target with different code is enough; with several targets the others may stay as they
    // were.
    const bool target_changed = std::any_of(reloaded.scenes.begin(), reloaded.scenes.end(),
        [&](const model::LoadedScene& scene) { return is_target(scene) && !same_code(before, scene); });
    // Writing a target again with identical code fails here, because paths changed but no hash
    // did. An empty changed list passes both tests, so a run that wrote nothing is not an error
    // and finish_local_run can report it as such.
    if (!changed.empty() && !target_changed) return fail("EDIT_TARGET_UNCHANGED");
    return {};
}

// The structured edit saves its scenes through the project store, not through the project-file
// tool, so its code files never reach the changed-paths list; without them the result of an edit
// that rewrote its target would say that nothing changed. A target the run itself saved with code
// other than the before-run snapshot's is the run's change; one that another window saved is not.
Result<void> record_changed_targets(
    const PreparedRun& run, const agent_fs::OwnWrites& own_writes, ChangedPathList& changed_paths)
{
    const auto* edit = std::get_if<AgentEditOperation>(&run.request.operation.body);
    if (!edit) return {};
    // The lock is held through the loop, so looking for a path and adding it are one step for
    // others using the list. It is released on return, before finish_local_run locks the same
    // list.
    auto list = changed_paths.lock();
    if (!list) return fail(std::string(changed_paths_poisoned_text));
    for (const std::string& id : edit->resolved_target_scene_ids()) {
        // This is the project as loaded before the run, so the code path is the one the scene had
        // then. A target missing there, or a path already listed, is skipped, which keeps
        // duplicates out.
        const model::LoadedScene* scene = find_scene(run.project, id);
        if (!scene || contains(**list, scene->scene.code_path)) continue;
        const std::optional<std::string> own = own_writes.last_hash(scene->scene.code_path);
        auto before = run.before.code_hashes.find(id);
        // If the run wrote new code and then the original code again, its last hash equals the
        // earlier one and the path is not added. A target without an earlier hash counts as
        // changed once the run has written it.
        if (!own || (before != run.before.code_hashes.end() && before->second == *own)) continue;
        (*list)->push_back(scene->scene.code_path);
    }
    return {};
}

std::optional<std::string> result_selected_scene(const model::AgentOperation& operation,
    const RunSnapshotBefore& before, const model::LoadedProject& reloaded,
    const std::vector<std::string>& changed)
{
    // Walks backwards so that the last of the run's new scenes is selected: if the run added "a"
    // and then "b" follows it in the project, "b" wins.
    for (auto scene = reloaded.scenes.rbegin(); scene != reloaded.scenes.rend(); ++scene)
        if (is_own_new_scene(before, changed, scene->scene.id)) return scene->scene.id;
    // The operation's scene is used only if it still exists after the reload, since it may have
    // been deleted meanwhile. The project's first scene is the next choice, and an empty project
    // selects none.
    if (auto selected = operation.selected_scene_id(); selected && find_scene(reloaded, *selected))
        return std::string(*selected);
    if (!reloaded.scenes.empty()) return reloaded.scenes.front().scene.id;
    return std::nullopt;
}

} // namespace

// Must be taken before the writer agent starts, because the later checks treat every difference
// from it as something that happened during the run. Only ids and code hashes are kept, not the
// code itself.
RunSnapshotBefore RunSnapshotBefore::of(const model::LoadedProject& project)
{
    RunSnapshotBefore before;
    for (const model::LoadedScene& scene : project.scenes) {
        before.ids.insert(scene.scene.id);
        before.code_hashes[scene.scene.id] = three_materializer::code_hash(scene.code);
    }
    return before;
}

Result<RunPreparation> prepare_local_run(const std::filesystem::path& root,
    const AiProviderRuntimeConfig& config, const model::MotionAgentRequest& request,
    const desktop_agent_runs::AgentEventSink& sink)
{
    // Loads the project here and passes an empty stop token, which never reports a stop request.
    return prepare_local_run(root, config, request, sink, project::load_project_from_root(root), {});
}

Result<RunPreparation> prepare_local_run(const std::filesystem::path& root,
    const AiProviderRuntimeConfig& config, const model::MotionAgentRequest& request,
    const desktop_agent_runs::AgentEventSink& sink, Result<model::LoadedProject> loaded, std::stop_token stop)
{
    PreparedRun run;
    run.project = TRY(std::move(loaded));
    run.request = request;
    // Changes go to this copy, while the caller's request stays as it was and is still the one
    // read for the scope below.
    model::MotionAgentRequest& working = run.request;

    // Without a scope the operation that came with the request is used unchanged.
    if (request.request_scope) {
        if (auto* locked = std::get_if<model::AgentLockedEditScope>(&request.request_scope->body)) {
            working.operation.body = locked_edit(*locked);
        } else {
            const auto& chat = std::get<model::AgentChatScope>(request.request_scope->body);
            // An early result has taken run.project by move, so it must be returned at once;
            // nothing below may read the project in that case.
            auto early = TRY(settle_chat_operation(config, request, chat, run.project, sink, working, stop));
            if (early) return RunPreparation {std::move(*early)};
        }
    }

    if (auto* edit = std::get_if<AgentEditOperation>(&working.operation.body)) {
        // A target that is not in the manifest only leaves the name out of this event; whether the
        // selected scene is loaded is tested further down.
        const model::SceneRef* scene = find_manifest_scene(run.project.manifest, edit->target_scene_id);
        send(sink,
            AgentStreamEvent::edit_progress("locating",
                "Locked the target scene and verified its current source…",
                scene ? std::optional<std::string>(scene->name) : std::nullopt, edit->target_scene_id,
                std::nullopt, std::nullopt)
                .data);
    }

    run.before = RunSnapshotBefore::of(run.project);
    if (auto selected = working.operation.selected_scene_id();
        selected && !find_scene(run.project, *selected))
        return fail(fmt::format("Scene {} is not in the active project.", *selected));

    run.assets = TRY(project::list_assets_from_root(root));
    // The comparison is exact, so a mentioned path must be spelled like the asset's relative path.
    // The first one not listed fails the preparation before the writer agent is built.
    for (const std::string& path : working.mentioned_asset_paths) {
        const bool listed = std::any_of(run.assets.begin(), run.assets.end(),
            [&](const model::ProjectAsset& asset) { return asset.relative_path == path; });
        if (!listed) return fail(fmt::format("Mentioned asset {} is not in the active project.", path));
    }

    // Uses the working request, so the skills are chosen for the settled operation and not for the
    // one the request arrived with.
    for (const BuiltinMotionSkill* skill : TRY(active_motion_skills(working)))
        run.skill_ids.emplace_back(skill->id);
    return RunPreparation {std::move(run)};
}

// Builds the prompt's data from the prepared run alone, so it describes the settled operation. The
// root supplies only its folder name, and the time is passed in instead of being read here.
json::Value execution_context(
    const std::filesystem::path& root, const PreparedRun& run, timeutil::TimePoint now)
{
    const model::MotionAgentRequest& request = run.request;
    json::Array skills;
    for (const std::string& id : run.skill_ids)
        skills.emplace_back(id);
    json::Array conversation;
    for (const auto& message : request.history)
        conversation.push_back(json::to_value(message));
    json::Array mentioned;
    for (const std::string& path : request.mentioned_asset_paths)
        mentioned.emplace_back(path);
    json::Array diagnostics;
    for (const auto& diagnostic : request.diagnostics)
        diagnostics.push_back(json::to_value(diagnostic));

    json::Object context;
    context.set("runId", request.run_id);
    context.set("userRequest", request.message);
    context.set("activeMotionSkillIds", json::Value(std::move(skills)));
    context.set("currentTimeUtc", timeutil::format_rfc3339_offset(now));
    context.set("conversation", json::Value(std::move(conversation)));
    context.set("activeProject", active_project_context(root, run.project.manifest));
    context.set("selectedScene", selected_scene_context(run.project, request.operation.selected_scene_id()));
    context.set("operation", json::to_value(request.operation));
    context.set("availableAssets", project_asset_context(run.assets, request.mentioned_asset_paths));
    context.set("mentionedAssetPaths", json::Value(std::move(mentioned)));
    context.set("currentDiagnostics", json::Value(std::move(diagnostics)));
    context.set("visualEdit", request.visual_edit ? json::to_value(*request.visual_edit) : json::Value());
    context.set("instruction", instruction_for(request));
    return json::Value(std::move(context));
}

Result<void> check_run_outcome(const model::AgentOperation& operation, const RunSnapshotBefore& before,
    const model::LoadedProject& reloaded, const std::vector<std::string>& changed_paths)
{
    // Anything that is not an edit is judged by the rules for a create.
    if (auto* edit = std::get_if<AgentEditOperation>(&operation.body))
        return check_edit(*edit, before, reloaded, changed_paths);
    return check_create(before, reloaded, changed_paths);
}

Result<model::MotionAgentResult> finish_local_run(const PreparedRun& run, DrivenRun driven,
    ChangedPathList& changed_paths, const desktop_agent_runs::AgentEventSink& sink)
{
    // Copies the list and lets go of the lock at the end of the block, so the checks and the event
    // below run without holding it.
    std::vector<std::string> changed;
    {
        auto list = changed_paths.lock();
        if (!list) return fail(std::string(changed_paths_poisoned_text));
        changed = **list;
    }
    const model::AgentOperation& operation = run.request.operation;
    // A stopped run may have left its work half done, so it is not held to the rules for a
    // finished one. A failed check returns here, before the usage event is sent.
    if (!driven.stopped) TRY(check_run_outcome(operation, run.before, driven.project, changed));

    model::MotionAgentResult result;
    result.run_id = run.request.run_id;
    // Has to come before driven.project is moved into the result below, since it looks through the
    // reloaded scenes.
    result.selected_scene_id = result_selected_scene(operation, run.before, driven.project, changed);
    if (driven.stopped)
        result.message = "Stopped by user.";
    else if (!text::is_blank(driven.message))
        result.message = std::move(driven.message);
    else
        result.message = changed.empty() ? "No project files were changed." : "Project changes are complete.";
    if (!driven.stopped)
        send(sink, AgentStreamEvent::Usage {driven.input_tokens, driven.output_tokens, driven.total_tokens});
    result.partial = driven.partial;
    // Read before the next line moves the list away; afterwards its contents could no longer be
    // relied on.
    result.changed = !changed.empty();
    result.changed_paths = std::move(changed);
    result.project = std::move(driven.project);
    result.provider = run.request.provider;
    result.model = run.request.model;
    return result;
}

Result<model::MotionAgentResult> run_rig_agent(const std::filesystem::path& root,
    const AiProviderRuntimeConfig& config, const model::MotionAgentRequest& request,
    const desktop_agent_runs::AgentEventSink& sink, const AgentRunHandles& handles,
    Result<model::LoadedProject> loaded)
{
    auto preparation
        = TRY(prepare_local_run(root, config, request, sink, std::move(loaded), handles.abort_registration));
    // An answer, a question or a stop during discovery ends the run here, without a writer agent
    // or an outcome check.
    if (auto* early = std::get_if<model::MotionAgentResult>(&preparation)) return std::move(*early);
    // Refers into the preparation variant, which must stay alive and unassigned until the result
    // is built.
    const PreparedRun& run = std::get<PreparedRun>(preparation);

    const json::Value context = execution_context(root, run, timeutil::system_clock().now());
    WriterAgentInputs inputs {.provider = run.request.provider,
        .config = config.copy(),
        .model_id = run.request.model,
        .active_skill_ids = run.skill_ids,
        .operation = run.request.operation,
        .visual_edit = run.request.visual_edit,
        .scenes = run.project.scenes,
        .root = root,
        .events = sink,
        .changed_paths = handles.changed_paths,
        .handles = handles.shared,
        .no_abort = handles.no_abort,
        .own_writes = handles.own_writes};
    auto tool = std::make_shared<agent_fs::ProjectFsTool>(TRY(configure_run_project_fs_tool(inputs)));
    // Fetched now because the tool pointer is moved into drive_agent below, while the record of
    // the run's own writes is still needed after that call.
    const std::shared_ptr<agent_fs::OwnWrites> own_writes = tool->own_writes();
    std::string prompt = json::to_compact(context);
    auto agent = TRY(build_writer_agent(inputs, *tool));

    auto outcome = TRY(drive_agent(AgentDriveInputs {.writer_agent = std::move(agent),
        .execution_context = std::move(prompt),
        .project_root = root,
        .sink = sink,
        .handles = handles.shared,
        .abort_registration = handles.abort_registration,
        .tool = std::move(tool)}));
    // Must come before finish_local_run, which copies the list and judges the edit by it: without
    // this step a structured edit that rewrote its target would show an empty list. A canceled run
    // keeps the list as the tool left it.
    if (!outcome.canceled) TRY(record_changed_targets(run, *own_writes, *handles.changed_paths));
    return finish_local_run(run,
        DrivenRun {.project = std::move(outcome.project),
            .message = std::move(outcome.message),
            .input_tokens = outcome.usage.input,
            .output_tokens = outcome.usage.output,
            .total_tokens = outcome.usage.total,
            .stopped = outcome.canceled,
            .partial = outcome.partial},
        *handles.changed_paths, sink);
}

} // namespace ai
