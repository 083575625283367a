#pragma once

// The structured creation run: a storyboard request becomes validated scenes on the timeline. The
// creative director plans the sequence in batches of at most eight briefs (one recovery request and
// a deterministic fallback per batch), the plan becomes one writer item per main scene and shared
// layer with its clip and skip rules, at most three writers run at once, a partial sequence is
// re-timed and its background cropped, and the new scenes are saved one by one through the
// project-file tool. The save holds the project's creation lock (project/project_lock.h), so a run
// in another window saves before or after this one, never between its scenes, and the titles are
// looked at again once it is held. Progress goes out through the run's event sink.
//
// Blocks its calling thread (the run's command task) until the run ends. Aborting through `abort`
// stops every wait (director stream, the writers' channel, the writers' own waits), joins the writer
// jobs and answers stopped without sending anything more; the progress list keeps the phases last
// stored. From the save on the run no longer watches `abort`: it puts a fresh stop source into the
// context's `abort_slot`, and only its `cancel_requested`, read between scenes, stops the save.

#include "ai/agent_fs/project_fs_tool.h"
#include "ai/desktop_agent_runs/local_agent_run_handle.h"
#include "ai/desktop_agent_runs/run_context.h"
#include "ai/records/agent_diagnostics.h"
#include "ai/records/agent_progress.h"
#include "ai/records/structured_scene_request.h"
#include "llm/agent.h"
#include "model/loaded_project.h"
#include "platform/guarded.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace ai {

inline constexpr std::string_view merge_batches_error
    = "The host could not merge the ordered storyboard planning batches.";
inline constexpr std::string_view abort_handle_poisoned_error = "Agent abort handle lock was poisoned.";

// What a run that finished hands back (also a canceled one).
struct StructuredSequenceOutcome {
    std::vector<std::string> saved_titles; // in item order
    std::vector<std::string> failures; // writer failures and dropped layers in item order, then saves
    std::vector<std::string> planning_notes; // one per batch planned without the director
    std::string message; // the build summary's line, with the fallback sentence when there are notes
    llm::Usage usage; // every model call of the run
    uint64_t total_count = 0; // planned main scenes and shared layers

    friend bool operator==(const StructuredSequenceOutcome&, const StructuredSequenceOutcome&) = default;
};

// The run was aborted before its save began.
struct StructuredSequenceStopped {
    friend bool operator==(const StructuredSequenceStopped&, const StructuredSequenceStopped&) = default;
};

using StructuredSequenceAnswer = std::variant<StructuredSequenceOutcome, StructuredSequenceStopped>;

// The run's copies of its progress identities, shared with the driver, which reads them after the
// run (also after an abort).
using SceneProgressList = Guarded<std::vector<SceneProgressIdentity>>;

// The run; its error texts are a transport failure of a batch's first director request, the merge
// error, the authored-duration overflow of a fallback plan, the shared-layer range error and the
// poisoned abort slot. `project` is the project as loaded just before the call; `available_assets`
// and `mentioned_asset_paths` are the run context's values (an empty array when it has none).
Result<StructuredSequenceAnswer> generate_structured_scene_sequence(
    const desktop_agent_runs::RunContext& context, const llm::Agent& writer_agent,
    const StructuredSceneRequest& request, const model::LoadedProject& project,
    const json::Value& available_assets, const json::Value& mentioned_asset_paths,
    const agent_fs::ProjectFsTool& tool, const std::shared_ptr<SceneProgressList>& progress,
    std::stop_token abort);

} // namespace ai
