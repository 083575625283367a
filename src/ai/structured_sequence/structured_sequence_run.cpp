/*
 * Drives one run through planning, writer dispatch and completion, all over a single SequenceRun.
 * The plan moves into dispatch and the dispatched items move on into completion. The first stage
 * that ends the run skips the later ones, and its ending becomes either an error or a stopped
 * answer.
 */
#include "ai/structured_sequence/structured_sequence_run.h"

#include "ai/structured_sequence/structured_sequence_stages.h"

#include <fmt/format.h>

namespace ai {

namespace sequence {

void SequenceRun::send(model::AgentStreamEvent::Data event) const
{
    (void)sink.send(model::AgentStreamEvent {std::move(event)});
}

void SequenceRun::send_usage() const
{
    const AgentTokenUsage totals
        = director_token_totals(AgentTokenUsage {usage.input, usage.output, usage.total});
    send(model::AgentStreamEvent::Usage {totals.input_tokens, totals.output_tokens, totals.total_tokens});
}

uint64_t elapsed_ms_since(uint64_t since)
{
    const uint64_t now = progress_now_ms();
    // Unsigned subtraction would wrap if the clock read earlier: since 500 and now 480 give 0, not
    // a huge number.
    return now > since ? now - since : 0;
}

std::string outcome_message(std::string summary, size_t planning_note_count)
{
    if (planning_note_count == 0) return summary;
    return fmt::format(
        "{} Planning used deterministic fallback in {} batch(es); every authored scene brief was "
        "preserved.",
        summary, planning_note_count);
}

} // namespace sequence

Result<StructuredSequenceAnswer> generate_structured_scene_sequence(
    const desktop_agent_runs::RunContext& context, const llm::Agent& writer_agent,
    const StructuredSceneRequest& request, const model::LoadedProject& project,
    const json::Value& available_assets, const json::Value& mentioned_asset_paths,
    const agent_fs::ProjectFsTool& tool, const std::shared_ptr<SceneProgressList>& progress,
    std::stop_token abort)
{
    using namespace sequence;
    // The values are positional and must follow SequenceRun's field order; the two zeros are
    // started_at and director_events.
    SequenceRun run {context.run_id, writer_agent, request, project, available_assets, mentioned_asset_paths,
        tool, context.sink, context.handles, progress, std::move(abort), 0, 0, {}, {}};
    run.started_at = progress_now_ms();

    // STAGE_TRY returns from its enclosing function, so the lambda catches a stage's ending here,
    // before it is turned into this function's own result type.
    auto answer = [&]() -> StageResult<StructuredSequenceOutcome> {
        CreativeDirectorPlan plan = STAGE_TRY(plan_sequence(run));
        DispatchedItems dispatched = STAGE_TRY(dispatch_writers(run, std::move(plan)));
        if (dispatched.selection.to_write.empty()) return finish_without_writers(run, dispatched);
        return complete_sequence(run, std::move(dispatched));
    }();
    if (answer) return StructuredSequenceAnswer(std::move(*answer));
    // An abort counts as a successful Result holding StructuredSequenceStopped; only error texts
    // reach fail().
    if (std::holds_alternative<RunStopped>(answer.error()))
        return StructuredSequenceAnswer(StructuredSequenceStopped {});
    return fail(std::get<std::string>(std::move(answer.error())));
}

} // namespace ai
