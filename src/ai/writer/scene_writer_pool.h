#pragma once

// The writer pool of a structured creation run: one gated task per new main shot and shared
// layer, at most three of them writing at once behind the run's writer gate. Each task announces
// its writing ("writing" progress and the writer's toolStarted), runs its scene writer job, turns a
// failure into the scene's terminal progress and gives its permit back; the run receives every
// finished item, tagged with its slot, in the order they finish (see GatedTaskSet for the
// guarantees on order, cancel and stop).

#include "ai/desktop_agent_runs/local_agent_run_handle.h"
#include "ai/records/agent_progress.h"
#include "ai/scene_source/generated_scene_source.h"
#include "ai/writer/gated_task_set.h"
#include "ai/writer/scene_writer_task.h"
#include "llm/completion.h"
#include "model/timeline.h"
#include "platform/tasks.h"
#include "platform/time.h"

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace ai {

inline constexpr size_t writer_gate_permits = 3;
inline constexpr std::string_view writer_gate_closed_message
    = "The local scene-writer concurrency gate closed unexpectedly.";

// What the pool yields for a finished writer item.
struct WriterPoolItem {
    size_t slot = 0;
    SceneWriterOutcome outcome;
    // The token usage of every model call the item made; all zero when it never wrote.
    llm::Usage usage {};
};

// The work of one writer item once it holds its permit and has announced itself: the scene writer
// task. It adds the usage of each model call to `usage` (saturating) and sends its own progress,
// including a "canceled" or "ready" phase; the pool reports the other failures. Runs on a
// blocking-pool thread; once `stop` fires it ends promptly, storing no phase and sending nothing.
using SceneWriterJob = std::move_only_function<SceneWriterOutcome(llm::Usage& usage, std::stop_token stop)>;

// One writer item, as the run's dispatch builds it in the order of its writer list.
struct SceneWriterPoolTask {
    model::TimelineClipInput clip;
    std::string title;
    // "{role}-writer-{slot}": the writer call's id in the event stream.
    std::string call_id;
    SceneProgressIdentity progress;
    desktop_agent_runs::AgentEventSink sink;
    size_t slot = 0;
    SceneWriterJob job;
    // The clock of the progress events' timestamps; must outlive the run.
    const timeutil::Clock* clock = &timeutil::system_clock();
};

// The real job of a writer item: scene_writer_task with `input`, sharing the run's context.
SceneWriterJob scene_writer_job(SceneWriterTaskInput input, std::shared_ptr<const SceneWriterRunContext> run);

// The pool item of a writer task's input: its clip, title, call id, progress identity and slot, the
// run's sink and clock, and scene_writer_job as its work.
SceneWriterPoolTask scene_writer_pool_task_for(
    SceneWriterTaskInput input, std::shared_ptr<const SceneWriterRunContext> run);

// The pool of one run. Its gate is the run's writer gate, its cancel flag the run's, its stop
// token the run's.
using SceneWriterPool = GatedTaskSet<WriterPoolItem>;

// A new writer gate for one run: a FIFO semaphore of three permits.
std::shared_ptr<tasks::Semaphore> make_writer_gate();

// The gated task of one writer item:
// - granted: "writing" progress (retryable), toolStarted {call id, "scene_writer", "Writing {layer}
//   {role} code · {title}"}, the job, then for a failure with role "system" the "system_error"
//   progress (failureKind "system", retryable) and for any role but "canceled" the "skipped"
//   progress (failureKind the role, retry attempt 8, not retryable), each with the failure's
//   diagnostic; a stopped job's item is dropped without any of these;
// - canceled at the grant: "canceled" progress (not retryable), failure "{title} was canceled."
//   with role "canceled", no diagnostic, zero usage;
// - refused by a closed gate: failure writer_gate_closed_message with its system diagnostic and
//   role "system"; no progress.
GatedTask<WriterPoolItem> scene_writer_pool_task(SceneWriterPoolTask task);

// Adds the item's gated task behind those already added; false after the first poll.
bool add_scene_writer_pool_task(SceneWriterPool& pool, SceneWriterPoolTask task);

// The next finished item, blocking the run's thread until one arrives. WaitError::Closed once
// every item has been yielded; WaitError::Stopped once the run's stop token fired (the pool has
// then stopped and joined its jobs and given every permit back).
std::expected<WriterPoolItem, tasks::WaitError> poll_scene_writer_tasks(SceneWriterPool& pool);

} // namespace ai
