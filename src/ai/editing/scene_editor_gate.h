#pragma once

// The gates of a structured edit: every target's editor waits for one of the run's three editing
// slots (granted in target order), is refused when the run was cancelled by then, announces the
// edit, runs the editor task holding the slot through validation and repairs, and hands back the
// result with the target's index and the tokens it used. Outcomes come in the order the editors
// finish.

#include "ai/editing/scene_editor_task.h"
#include "llm/completion.h"
#include "platform/tasks.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

namespace ai {

inline constexpr size_t scene_editor_slots = 3;

struct SceneEditorOutcome {
    SceneEditorResult result;
    size_t target_index = 0;
    // What the editor's model calls used; zero when the editor never ran.
    llm::Usage usage;
};

// The failures a gate makes itself.
SceneWriterFailure scene_editor_gate_closed_failure();
SceneWriterFailure scene_editor_gate_canceled_failure(std::string_view scene_name);

// What a gate does once its slot is granted and the run is not cancelled: toolStarted
// "scene_editor" and editProgress "editing", then the editor task.
SceneEditorOutcome scene_editor_gate_body(SceneEditorTaskInputs& inputs, const SceneEditorRun& run);

// Runs one gate per target over `slots` (the run's gate of three permits, granted in target
// order) and hands each outcome to `on_outcome` on the calling thread as the gates finish. Once
// `run.stop` fires, waiting gates give up, running editors end at their next wait, and the call
// returns after every editor has ended and every permit is back (no outcome of that time is
// handed on). True when every gate finished, false when stopped.
bool run_scene_editor_gates(std::vector<SceneEditorTaskInputs> targets, const SceneEditorRun& run,
    std::shared_ptr<tasks::Semaphore> slots, const std::function<void(SceneEditorOutcome)>& on_outcome);

} // namespace ai
