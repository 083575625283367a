// The writers of a run: one pooled writer task per item to write, at most three holding a permit
// of the run's writer gate, polled on the run's thread until every one has finished.

#include "ai/discovery/motion_skills.h"
#include "ai/records/mentioned_asset_path_list.h"
#include "ai/role_agents/role_agent.h"
#include "ai/structured_sequence/structured_sequence_stages.h"
#include "ai/writer/scene_writer_pool.h"
#include "ai/writer/scene_writer_system_prompts.h"

#include <fmt/format.h>

namespace ai::sequence {

namespace {

// The three instruction texts every writer of the run shares.
struct WriterInstructions {
    std::string writer;
    std::string patch_repair;
    std::string full_source_repair;
};

WriterInstructions writer_instructions(const StructuredSceneRequest& request)
{
    const auto& skills = request.active_motion_skill_ids;
    return {role_instructions_with_motion_skills(SCENE_WRITER_SYSTEM_PROMPT, skills, "writer"),
        role_instructions_with_motion_skills(SCENE_PATCH_REPAIR_SYSTEM_PROMPT, skills, "writer"),
        role_instructions_with_motion_skills(SCENE_FULL_SOURCE_REPAIR_SYSTEM_PROMPT, skills, "writer")};
}

SceneWriterTaskInput writer_input(const SequenceRun& run, const DispatchedItems& d, size_t index,
    const WriterInstructions& instructions, const std::vector<std::string>& asset_paths)
{
    const DirectorWriterItem& item = d.items[index];
    llm::Agent agent = run.writer_agent;
    configure_role_agent(agent, instructions.writer, scene_writer_output_tokens);
    return SceneWriterTaskInput {
        .clip = item.clip,
        .writer_message = item.prompt,
        .title = item.title,
        .agent = std::move(agent),
        .writer_call_id = fmt::format("{}-writer-{}", item.clip.role, index),
        .duration_frames = item.duration_frames,
        .progress = d.identities[index],
        .slot = index,
        .canvas_width = run.width(),
        .canvas_height = run.height(),
        .fps = run.fps(),
        .asset_paths = asset_paths,
        .patch_repair_instructions = instructions.patch_repair,
        .full_source_repair_instructions = instructions.full_source_repair,
        .director_brief = item.director_brief,
        .original_brief = item.original_brief,
        .selected_sdk_surfaces = item.selected_sdk_capabilities,
    };
}

} // namespace

StageResult<> run_writers(SequenceRun& run, DispatchedItems& d)
{
    const WriterInstructions instructions = writer_instructions(run.request);
    const std::vector<std::string> asset_paths = mentioned_asset_path_list(run.mentioned_asset_paths);
    // The draft check reads the diagnostics store and the cancel flag; the revision counter belongs
    // to the final audit, which writers never ask for.
    auto context = std::make_shared<const SceneWriterRunContext>(SceneWriterRunContext {run.sink,
        RunDiagnosticsHandles {.cancel_requested = run.handles.cancel_requested,
            .revision = std::make_shared<std::atomic<uint64_t>>(0),
            .diagnostics = run.handles.diagnostics}});
    SceneWriterPool pool(make_writer_gate(), run.handles.cancel_requested, run.abort);
    for (size_t index : d.selection.to_write) {
        SceneWriterPoolTask task
            = scene_writer_pool_task_for(writer_input(run, d, index, instructions, asset_paths), context);
        add_scene_writer_pool_task(pool, std::move(task));
    }
    for (;;) {
        auto finished = poll_scene_writer_tasks(pool);
        if (!finished) {
            if (finished.error() == tasks::WaitError::Stopped) return run_stopped();
            return {};
        }
        run.usage += finished->usage;
        run.send_usage();
        if (finished->outcome)
            d.slots[finished->slot] = std::move(*finished->outcome);
        else
            d.failures[finished->slot] = std::move(finished->outcome.error());
    }
}

} // namespace ai::sequence
