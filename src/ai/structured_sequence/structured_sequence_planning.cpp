// The director planning stage: one request per batch of at most eight briefs, one recovery request
// for an unusable reply, the deterministic fallback when that does not help, then the merge.

#include "ai/discovery/agent_prompt_context.h"
#include "ai/discovery/motion_skills.h"
#include "ai/plan_run/build_summary.h"
#include "ai/plan_run/scene_progress_reporting.h"
#include "ai/planning/director_batches.h"
#include "ai/planning/director_plan_reply.h"
#include "ai/planning/director_system_prompt.h"
#include "ai/planning/fallback_director_plan.h"
#include "ai/role_agents/role_agent.h"
#include "ai/structured_sequence/structured_sequence_stages.h"
#include "ai/writer/explainer_style_profile.h"
#include "platform/json/writer.h"

#include <fmt/format.h>

namespace ai::sequence {

namespace {

// Asks the director model for a plan of each storyboard batch, one batch after another, and merges
// the answers into one plan for the sequence. PlanningStage::run makes the batches and counts how
// each turned out, while plan_batch sends the request and reads the reply. A reply that cannot be
// read goes to recover_batch, which asks once more and then settles for the deterministic plan. A
// first request that fails outright ends the run instead. The requests share one director agent,
// and token usage and planning notes collect in the SequenceRun.
constexpr std::string_view plan_stage = "creative_director_plan";
constexpr std::string_view director_tool = "creative_director";
// Applies to the recovery request as well, since both go through the same configured agent.
constexpr uint64_t director_max_output_tokens = 4000;

constexpr std::string_view multi_batch_composition
    = "This is one storyboard batch. Return sharedLayers:[] and seams:[]; the host creates composition-wide "
      "continuity after all batches merge.";
constexpr std::string_view single_batch_composition
    = "sharedLayers and seams may describe this complete sequence; prefer clean cuts.";
constexpr std::string_view authored_batch_instruction
    = "Plan only requestedShots. Preserve count, order, every non-null title, and supplied durations; choose "
      "a concise title of at most 120 characters when title is null. storyboardBatch is continuity context "
      "only. Return compact strict JSON.";
// Chosen when the batch has no briefs, which leaves the number of shots to the director.
constexpr std::string_view open_batch_instruction
    = "Plan the complete request as one to eight distinct shots. Choose count, order, concise titles, and "
      "durations. Return compact strict JSON.";

// Where one batch stands in the storyboard.
struct BatchPlace {
    size_t number = 0; // from 1
    size_t count = 0;
    size_t first_index = 0;
    size_t brief_count = 0;

    // Scene numbers count from 1 over the whole storyboard. A batch with first index 8 and three
    // briefs covers scenes 9 to 11; one without briefs reports 0 as its last scene.
    size_t first_scene_number() const { return first_index + 1; }
    size_t last_scene_number() const { return brief_count == 0 ? 0 : first_index + brief_count; }
};

// Null stands both for no neighbour and for a neighbour whose title the request did not set
// explicitly, so the director is not shown an unconfirmed title as fixed.
json::Value neighbour_title(const StructuredSceneRequest& request, std::optional<size_t> position)
{
    if (!position || *position >= request.briefs.size()) return json::Value();
    const StructuredSceneBrief& brief = request.briefs[*position];
    return brief.explicit_title ? json::Value(brief.title) : json::Value();
}

// The shots come from the batch, but neighbours and the total come from the run's whole request,
// because the batch does not hold the briefs around it.
std::string batch_message(
    const SequenceRun& run, const StructuredSceneRequest& batch, const BatchPlace& place)
{
    // The test for zero keeps the unsigned subtraction from wrapping in the first batch.
    const auto previous = place.first_index == 0 ? std::nullopt : std::optional(place.first_index - 1);
    // The next scene sits at first_index + brief_count: after a first batch of eight that is
    // position 8, the ninth brief. Past the last brief the lookup gives null.
    json::Object storyboard {
        {"batchNumber", place.number},
        {"batchCount", place.count},
        {"firstSceneNumber", place.first_scene_number()},
        {"lastSceneNumber", place.last_scene_number()},
        {"totalAuthoredScenes", run.request.briefs.size()},
        {"previousSceneTitle", neighbour_title(run.request, previous)},
        {"nextSceneTitle", neighbour_title(run.request, place.first_index + place.brief_count)},
    };
    json::Object message {
        {"userDirection", batch.direction},
        {"styleProfile", professional_explainer_style_profile()},
        {"storyboardBatch", std::move(storyboard)},
        {"requestedShots", director_requested_shots(batch)},
        {"sceneViewport", scene_viewport_context(run.width(), run.height())},
        {"mentionedAssetPaths", run.mentioned_asset_paths},
        {"batchComposition", place.count > 1 ? multi_batch_composition : single_batch_composition},
        {"instruction", batch.briefs.empty() ? open_batch_instruction : authored_batch_instruction},
    };
    return json::to_compact(json::Value(std::move(message)));
}

std::string batch_label(const BatchPlace& place)
{
    if (place.count == 1) return "Planning the complete scene sequence";
    return fmt::format("Planning storyboard batch {}/{} · scenes {}–{}", place.number, place.count,
        place.first_scene_number(), place.last_scene_number());
}

// Elapsed time counts from the start of the run, not of the batch, in line with the stage's
// closing event.
void send_warning(SequenceRun& run, std::string_view message)
{
    emit_director_progress(run.sink, run.run_id, run.director_events, plan_stage, "warning", message,
        run.started_at, elapsed_ms_since(run.started_at), std::nullopt);
}

AgentTokenUsage token_usage(const llm::Usage& usage)
{
    return {usage.input, usage.output, usage.total};
}

// The batch's outcome besides its plan.
enum class BatchOutcome { Accepted, Recovered, FellBack };

// The outcome defaults to Accepted, so the path where the first reply is usable fills in only the
// plan.
struct PlannedBatch {
    CreativeDirectorPlan plan;
    BatchOutcome outcome = BatchOutcome::Accepted;
};

// Serves a single planning run. It refers to the caller's SequenceRun, which must outlive it, and
// configures its own agent object built from the writer agent.
class PlanningStage {
public:
    explicit PlanningStage(SequenceRun& run)
        : m_run(run)
        , m_director(run.writer_agent)
    {
        configure_role_agent(m_director,
            role_instructions_with_motion_skills(
                DIRECTOR_SYSTEM_PROMPT, run.request.active_motion_skill_ids, "director"),
            director_max_output_tokens);
    }

    StageResult<CreativeDirectorPlan> run()
    {
        emit_director_progress(m_run.sink, m_run.run_id, m_run.director_events, plan_stage, "start",
            "Planning the sequence", m_run.started_at, 0, std::nullopt);
        const std::vector<StructuredSceneRequest> batches = director_request_batches(m_run.request);
        std::vector<CreativeDirectorPlan> plans;
        plans.reserve(batches.size());
        size_t recovered = 0;
        size_t fell_back = 0;
        for (size_t i = 0; i < batches.size(); ++i) {
            // The first index is right only while every batch before this one holds exactly
            // director_batch_size briefs; a batcher that made uneven batches would shift scene
            // numbers and neighbour titles.
            const BatchPlace place {i + 1, batches.size(), i * director_batch_size, batches[i].briefs.size()};
            // A stop or an error in any batch leaves at once, and the plans gathered so far are
            // dropped.
            PlannedBatch planned = STAGE_TRY(plan_batch(batches[i], place));
            if (planned.outcome == BatchOutcome::Recovered) ++recovered;
            if (planned.outcome == BatchOutcome::FellBack) ++fell_back;
            plans.push_back(std::move(planned.plan));
        }
        // A single batch passes through the merge too, so there is one way to the final plan. The
        // merge's own reason is replaced by a fixed error.
        auto merged = merged_director_batch_plan(m_run.request, std::move(plans), m_run.fps());
        if (!merged) return run_error(merge_batches_error);
        // Only a fallback turns the closing status into a warning; a recovered batch still counts
        // as complete. The usage attached here is the director's alone, while send_usage follows
        // for the run.
        emit_director_progress(m_run.sink, m_run.run_id, m_run.director_events, plan_stage,
            fell_back == 0 ? "complete" : "warning", approval_message(batches.size(), recovered, fell_back),
            m_run.started_at, elapsed_ms_since(m_run.started_at), token_usage(m_director_usage));
        m_run.send_usage();
        return std::move(*merged);
    }

private:
    // A fallback outranks a recovery in the text: with three batches, one recovered and one fallen
    // back, it reports fallback in 1/3 and does not mention the recovery.
    static std::string approval_message(size_t batch_count, size_t recovered, size_t fell_back)
    {
        if (fell_back > 0)
            return fmt::format("Sequence plan preserved all scenes with deterministic fallback in {}/{} "
                               "planning batches",
                fell_back, batch_count);
        if (recovered > 0)
            return fmt::format(
                "Sequence plan recovered and approved across {} planning batches", batch_count);
        if (batch_count <= 1) return "Sequence plan approved";
        return fmt::format("Sequence plan approved across {} planning batches", batch_count);
    }

    // One director request; stopped when the run was aborted while it streamed.
    StageResult<Result<RoleFinalResponse>> ask(std::string prompt, std::string_view label)
    {
        auto reply = run_streamed_role_prompt(m_director, label, std::move(prompt), m_run.abort);
        // Checked before the reply is looked at, so a request cut short by an abort ends as a stop
        // and not as a model failure that would start a recovery. The outer result carries the
        // stop, the inner one the request's own error.
        if (m_run.abort.stop_requested()) return run_stopped();
        if (reply) {
            // Counted twice on purpose: once into the run's total and once into the share shown in
            // the planning event.
            m_run.usage += reply->usage;
            m_director_usage += reply->usage;
        }
        return reply;
    }

    // The path parameter receives the label shown for the call, not a file path.
    void tool_started(const std::string& call_id, std::string path)
    {
        m_run.send(
            model::AgentStreamEvent::ToolStarted {call_id, std::string(director_tool), std::move(path)});
    }
    void tool_finished(const std::string& call_id)
    {
        m_run.send(model::AgentStreamEvent::ToolFinished {call_id, std::string(director_tool)});
    }

    StageResult<PlannedBatch> plan_batch(const StructuredSceneRequest& batch, const BatchPlace& place)
    {
        const size_t scene_count = m_run.project.scenes.size();
        const std::string call_id = fmt::format("creative-director-{}-{}", place.number, scene_count);
        tool_started(call_id, batch_label(place));
        auto first = STAGE_TRY(ask(batch_message(m_run, batch, place), "Creative director"));
        // Recovery is for replies that arrived but could not be read. A request that failed has no
        // reply to mend, so the run ends here, after a warning, the closing tool event and a
        // summary of zeros.
        if (!first) {
            send_warning(m_run, first.error());
            tool_finished(call_id);
            (void)emit_scene_build_summary(m_run.sink, 0, 0, 0, 0, false);
            return run_error(first.error());
        }
        auto plan = director_plan_from_output_result(first->text, batch, m_run.fps());
        PlannedBatch planned;
        if (plan) {
            planned.plan = std::move(*plan);
        } else {
            // The recovery's tool call opens and closes inside this one: the batch's call starts,
            // the recovery's starts and finishes, then the batch's finishes.
            planned = STAGE_TRY(recover_batch(batch, place, plan.error(), scene_count));
        }
        tool_finished(call_id);
        return planned;
    }

    // Past this point a model failure no longer ends the run: a failed request and a second
    // unreadable reply both lead to the fallback plan. A stop still leaves at once.
    StageResult<PlannedBatch> recover_batch(const StructuredSceneRequest& batch, const BatchPlace& place,
        const std::string& invalid, size_t scene_count)
    {
        send_warning(m_run,
            fmt::format(
                "Director batch {}/{} was invalid ({}); retrying once", place.number, place.count, invalid));
        const std::string call_id
            = fmt::format("creative-director-recovery-{}-{}", place.number, scene_count);
        tool_started(
            call_id, fmt::format("Repairing storyboard batch {}/{} · 1/1", place.number, place.count));
        // The reader's complaint about the first reply goes into the prompt, so the model is told
        // what to correct.
        auto recovery
            = STAGE_TRY(ask(director_plan_recovery_prompt(invalid, batch), "Creative director recovery"));
        // Sent before the result is examined, so that success, failure and fallback alike close
        // the call.
        tool_finished(call_id);
        std::string note;
        if (!recovery) {
            note
                = fmt::format("Director batch {}/{} recovery failed ({}); preserving every authored scene in "
                              "this batch with deterministic planning",
                    place.number, place.count, recovery.error());
        } else {
            auto plan = director_plan_from_output_result(recovery->text, batch, m_run.fps());
            if (plan) return PlannedBatch {std::move(*plan), BatchOutcome::Recovered};
            note = fmt::format(
                "Director batch {}/{} remained invalid ({}); preserving every authored scene in "
                "this batch with deterministic planning",
                place.number, place.count, plan.error());
        }
        // The note travels with the run into the final outcome, where the notes are also counted
        // for the message. A successful recovery adds none.
        m_run.planning_notes.push_back(note);
        send_warning(m_run, note);
        // The placeholder reply fails the reader, so the choice lands on the batch's fallback plan.
        auto fallback = resolve_director_plan_attempts("invalid", std::nullopt, batch, m_run.fps());
        // With no fallback plan there is nothing left to try for this batch, so the error ends the
        // run.
        if (!fallback) return run_error(fallback.error());
        return PlannedBatch {std::move(fallback->plan), BatchOutcome::FellBack};
    }

    SequenceRun& m_run;
    llm::Agent m_director;
    // Sum over the first and recovery requests of all batches, kept apart from the run's usage for
    // the closing planning event.
    llm::Usage m_director_usage;
};

} // namespace

StageResult<CreativeDirectorPlan> plan_sequence(SequenceRun& run)
{
    return PlanningStage(run).run();
}

} // namespace ai::sequence
