#pragma once

// The editor of one target scene of a structured edit: it asks the model for the edit once, turns
// the reply into a candidate (a patch applied to the saved code, or the whole scene), has the front
// end check the candidate as an unsaved draft, and repairs it at most eight times until a check
// finds no error. It writes no file: the edit sequence saves the results when every target
// validated. Blocking; run it on the blocking pool (an edit's gate does).

#include "ai/diagnostics_round_trip/diagnostics_round_trip.h"
#include "ai/editing/edit_event_sender.h"
#include "ai/editing/editor_repair_request.h"
#include "ai/writer/scene_writer_failure.h"
#include "llm/agent.h"
#include "llm/completion.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace ai {

// An edited and validated scene, waiting to be saved.
struct EditedSceneSource {
    std::string scene_id;
    std::string scene_name;
    std::string code_path;
    std::string source;

    friend bool operator==(const EditedSceneSource&, const EditedSceneSource&) = default;
};

using SceneEditorResult = std::variant<EditedSceneSource, SceneWriterFailure>;

// What one editor works on; its gate owns it.
struct SceneEditorTaskInputs {
    // The editor role agent of this scene; the repairs reconfigure it.
    llm::Agent editor_agent;
    // The edit call's prompt, sent unchanged.
    std::string user_message;
    std::string scene_name;
    std::string scene_id;
    std::string code_path;
    // The saved code the first reply's patch applies to.
    std::string current_code;
    uint32_t duration_frames = 0;
    std::string layer;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
    std::vector<std::string> asset_paths;
    std::string run_id;
    // The target's position in the edit's list: part of every call id and request id.
    size_t index = 0;
    std::shared_ptr<const EditorRepairInstructions> repair_instructions;
};

// The run's handles an editor shares with the others.
struct SceneEditorRun {
    EditEventSender events;
    // The run's diagnostics store and cancel flag.
    RunDiagnosticsHandles diagnostics;
    const WaitClock* wait_clock = &steady_wait_clock();
    // The edit's abort: the model calls and the draft wait end early, and the result is not used.
    std::stop_token stop;
};

// "scene-editor-{index}": the call id of the editor's tool events.
std::string scene_editor_call_id(size_t index);

// Runs the task to its end; every model call's usage is added to `usage` (saturating). The caller
// has sent the toolStarted "scene_editor" of the call id.
SceneEditorResult scene_editor_task(
    SceneEditorTaskInputs& inputs, const SceneEditorRun& run, llm::Usage& usage);

} // namespace ai
