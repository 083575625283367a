/*
 * Prepares a run's writer in two steps: a project-file tool narrowed to what the operation may
 * touch, then a language-model agent that holds a copy of that tool. The tool has to be confined
 * before it reaches build_writer_agent, which adds no restriction of its own. Both steps read the
 * same WriterAgentInputs and pass failures back as a Result.
 */
#include "ai/runs/writer_agent.h"

#include "ai/discovery/motion_skills.h"

#include <variant>

namespace ai {

namespace {

Result<agent_fs::ProjectFsTool> confine(agent_fs::ProjectFsTool tool, const WriterAgentInputs& inputs)
{
    // A canvas edit is bound to the file and the code the preview was made from, whatever the
    // operation's targets say.
    if (inputs.visual_edit)
        return std::move(tool).restrict_to_scene_edit(
            inputs.visual_edit->code_path, inputs.visual_edit->expected_code_hash);
    // An operation body that is not an edit has no target scene, so its tool goes back
    // unrestricted.
    const auto* edit = std::get_if<model::AgentEditOperation>(&inputs.operation.body);
    if (!edit) return tool;
    for (const auto& scene : inputs.scenes)
        if (scene.scene.id == edit->target_scene_id)
            return std::move(tool).restrict_to_scene_path(scene.scene.code_path);
    // Reached also when no scenes are loaded; failing here keeps an edit from running with an
    // unrestricted tool.
    return fail("A selected-scene edit requires an active scene.");
}

} // namespace

Result<agent_fs::ProjectFsTool> configure_run_project_fs_tool(const WriterAgentInputs& inputs)
{
    auto tool = agent_fs::ProjectFsTool::new_(
        inputs.root, inputs.events, inputs.changed_paths, inputs.handles.revision, inputs.handles.diagnostics)
                    .with_cancellation(inputs.handles.cancel_requested, inputs.no_abort);
    if (inputs.diagnostics_wait) tool = std::move(tool).with_diagnostics_wait(*inputs.diagnostics_wait);
    if (inputs.own_writes) tool = std::move(tool).with_own_writes(inputs.own_writes);
    return confine(std::move(tool), inputs);
}

std::string writer_agent_preamble(std::span<const std::string> active_skill_ids)
{
    return role_instructions_with_motion_skills(WRITER_AGENT_PREAMBLE, active_skill_ids, "writer");
}

Result<llm::Agent> build_writer_agent(
    const WriterAgentInputs& inputs, const agent_fs::ProjectFsTool& tool, const ProviderModelFactory& models)
{
    // A provider failure returns here, before a builder exists.
    auto model = TRY(models(inputs.provider, inputs.config));
    llm::AgentBuilder builder(std::move(model), inputs.model_id);
    builder.preamble(writer_agent_preamble(inputs.active_skill_ids));
    if (auto extra = provider_extra_parameters(inputs.provider)) builder.additional_params(std::move(*extra));
    builder.default_max_turns(writer_agent_turn_limit);
    // The agent owns this copy, so the caller's tool need not outlive it.
    builder.tool(std::make_shared<agent_fs::ProjectFsTool>(tool));
    return builder.build();
}

} // namespace ai
