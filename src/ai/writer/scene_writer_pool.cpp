/*
 * Turns one writer item into a gated task with three possible ends and keeps the scene's progress
 * events in step with them. A granted item announces itself, runs its job with the item's own
 * usage counter and reports a failure; a canceled or refused item builds its failure without
 * running the job. The pool does the queueing, so the last functions only add tasks and fetch
 * finished items. The stop token is checked before and after the job, so a stopped item sends no
 * outcome from here.
 */
#include "ai/writer/scene_writer_pool.h"

#include "ai/plan_run/scene_progress_reporting.h"
#include "model/agent_stream_event.h"

#include <fmt/format.h>
#include <optional>
#include <utility>

namespace ai {

namespace {

void report_writing(const SceneWriterPoolTask& task)
{
    emit_scene_progress(task.sink, task.progress,
        {"writing", 0, 0, std::nullopt, std::nullopt, true, std::nullopt}, *task.clock);
    (void)task.sink.send(model::AgentStreamEvent {model::AgentStreamEvent::ToolStarted {
        .call_id = task.call_id,
        .name = "scene_writer",
        .path = fmt::format("Writing {} {} code · {}", task.clip.layer, task.clip.role, task.title),
    }});
}

// The terminal progress of a failed item; a success's "ready" and a cancel's "canceled" were sent
// by the writer job itself.
void report_outcome(const SceneWriterPoolTask& task, const SceneWriterOutcome& outcome)
{
    // The order of the tests gives a failure at most one event here. Any role other than the two
    // tested below, such as "model_code", falls through to the last emit and is reported as
    // "skipped" under its own name.
    if (outcome) return;
    const SceneWriterFailure& failure = outcome.error();
    const std::string_view role = failure.role;
    if (role == scene_failure_canceled) return;
    if (role == scene_failure_system) {
        emit_scene_progress(task.sink, task.progress,
            {"system_error", 0, 0, failure.diagnostic, scene_failure_system, true, std::nullopt},
            *task.clock);
        return;
    }
    emit_scene_progress(task.sink, task.progress,
        {"skipped", 0, max_scene_retry_attempts, failure.diagnostic, role, false, std::nullopt}, *task.clock);
}

WriterPoolItem run_writer_item(SceneWriterPoolTask& task, std::stop_token stop)
{
    // A default outcome holds a value, not a failure, so an item returned by the early stop check
    // must not be read as a written scene.
    WriterPoolItem item {.slot = task.slot, .outcome = SceneWriterOutcome {}, .usage = {}};
    if (stop.stop_requested()) return item;
    report_writing(task);
    item.outcome = task.job(item.usage, stop);
    // A job cut short by the stop may return a failure that says nothing about the scene, so it
    // must not become a terminal event.
    if (stop.stop_requested()) return item;
    report_outcome(task, item.outcome);
    return item;
}

WriterPoolItem canceled_writer_item(const SceneWriterPoolTask& task)
{
    emit_scene_progress(task.sink, task.progress,
        {"canceled", 0, 0, std::nullopt, std::nullopt, false, std::nullopt}, *task.clock);
    return WriterPoolItem {
        .slot = task.slot, .outcome = std::unexpected(canceled_scene_failure(task.title)), .usage = {}};
}

WriterPoolItem refused_writer_item(const SceneWriterPoolTask& task)
{
    return WriterPoolItem {
        .slot = task.slot,
        .outcome = std::unexpected(system_scene_failure(std::string(writer_gate_closed_message))),
        .usage = {},
    };
}

} // namespace

std::shared_ptr<tasks::Semaphore> make_writer_gate()
{
    return std::make_shared<tasks::Semaphore>(writer_gate_permits);
}

GatedTask<WriterPoolItem> scene_writer_pool_task(SceneWriterPoolTask task)
{
    // The three ends share the one task record; only one of them ever runs.
    auto shared = std::make_shared<SceneWriterPoolTask>(std::move(task));
    return GatedTask<WriterPoolItem> {
        .run = [shared](std::stop_token stop) { return run_writer_item(*shared, std::move(stop)); },
        .canceled = [shared] { return canceled_writer_item(*shared); },
        .refused = [shared] { return refused_writer_item(*shared); },
    };
}

SceneWriterJob scene_writer_job(SceneWriterTaskInput input, std::shared_ptr<const SceneWriterRunContext> run)
{
    // The call moves `input` out, which needs `mutable` and means the job can run only once. The
    // captured `run` keeps the shared context alive as long as the job exists.
    return [input = std::move(input), run = std::move(run)](llm::Usage& usage, std::stop_token stop) mutable {
        return scene_writer_task(std::move(input), *run, usage, std::move(stop));
    };
}

SceneWriterPoolTask scene_writer_pool_task_for(
    SceneWriterTaskInput input, std::shared_ptr<const SceneWriterRunContext> run)
{
    SceneWriterPoolTask task {
        .clip = input.clip,
        .title = input.title,
        .call_id = input.writer_call_id,
        .progress = input.progress,
        .sink = run->sink,
        .slot = input.slot,
        .job = {},
        .clock = run->clock,
    };
    // Comes after the fields are filled, because it moves from both `input` and `run`.
    task.job = scene_writer_job(std::move(input), std::move(run));
    return task;
}

bool add_scene_writer_pool_task(SceneWriterPool& pool, SceneWriterPoolTask task)
{
    return pool.add(scene_writer_pool_task(std::move(task)));
}

std::expected<WriterPoolItem, tasks::WaitError> poll_scene_writer_tasks(SceneWriterPool& pool)
{
    return pool.next();
}

} // namespace ai
