#pragma once

// One repair of a scene editor, run by the shared repair loop with the editor's own parts: its
// editProgress "repairing" and "scene_repair" tool events with the "scene-edit-repair-…" call ids,
// and its repair message. At most eight repairs per scene; the draft checks between them are the
// editor task's.

#include "ai/editing/scene_editor_task.h"
#include "ai/writer/scene_repair_loop.h"
#include "model/scene_diagnostic.h"

#include <optional>
#include <vector>

namespace ai {

// The task's inputs and handles a repair uses, and its usage record.
struct EditorRepairContext {
    SceneEditorTaskInputs& inputs;
    const SceneEditorRun& run;
    llm::Usage& usage;
};

// After a check that left `related` (never empty, the primary first): the next candidate is in
// `state` when nothing is returned; otherwise the task ends with the failure.
std::optional<SceneWriterFailure> run_editor_repair(
    SceneRepairState& state, std::vector<model::SceneDiagnostic> related, const EditorRepairContext& context);

} // namespace ai
