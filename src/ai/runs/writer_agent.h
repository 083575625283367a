#pragma once

// The run's writer agent: one language-model agent on the request's provider and model, told what
// to do by the writer preamble and the run's active motion skills, allowed a fixed number of turns
// and given one tool, the project-file tool "project_fs", confined to what the run's operation may
// touch. The run body builds the tool first and the agent later; the driver gets the tool itself
// and the agent a copy, and copies share the run's state, so the driver sees what the agent's calls
// change.

#include "ai/agent_fs/project_fs_tool.h"
#include "ai/desktop_agent_runs/local_agent_run_handle.h"
#include "ai/desktop_agent_runs/run_context.h"
#include "ai/providers/provider_client.h"
#include "ai/providers/provider_state.h"
#include "llm/agent.h"
#include "model/agent_operation.h"
#include "model/ai_provider.h"
#include "model/loaded_project.h"
#include "model/pixi_canvas_visual_edit_request.h"
#include "platform/result.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ai {

// The writer's standing instructions: an opening paragraph and eight sections, 61 lines with no
// final line break.
extern const std::string_view WRITER_AGENT_PREAMBLE;
inline constexpr uint32_t writer_agent_turn_limit = 8;

// What a run hands over to build its tool and its writer agent. The handles are the run's own and
// are shared, not copied: the tool writes into them for the run body and the driver to read.
struct WriterAgentInputs {
    model::AiProvider provider = model::AiProvider::Openrouter;
    // The run's own copy of the provider's configuration.
    AiProviderRuntimeConfig config {};
    std::string model_id {};
    // In resolution order; unknown ids contribute nothing.
    std::vector<std::string> active_skill_ids {};
    model::AgentOperation operation {};
    std::optional<model::PixiCanvasVisualEditRequest> visual_edit {};
    // The loaded project's scenes; must outlive the call that reads them.
    std::span<const model::LoadedScene> scenes {};
    // The canonical project folder.
    std::filesystem::path root {};
    desktop_agent_runs::AgentEventSink events;
    std::shared_ptr<agent_fs::ProjectFsTool::ChangedPaths> changed_paths {};
    // The tool reads the cancel flag, advances the revision and waits on the diagnostics store.
    desktop_agent_runs::RunHandles handles {};
    std::shared_ptr<std::atomic<bool>> no_abort {};
    // The run's record of its own writes; the tool keeps one of its own when absent.
    std::shared_ptr<agent_fs::OwnWrites> own_writes {};
    // How long the tool waits for the editor's diagnostics; the tool's own default when absent.
    std::optional<agent_fs::DiagnosticsWait> diagnostics_wait {};
};

// The run's project-file tool: made on the run's handles, bound to its cancel-requested and no-abort
// flags, then confined. A canvas edit confines it to the edit's code path and expected code hash
// whatever the operation names; otherwise an edit confines it to the code path of the loaded scene
// whose id is exactly the operation's `targetSceneId` (the other targets play no part), failing
// with "A selected-scene edit requires an active scene." when there is none; a create leaves it
// free.
Result<agent_fs::ProjectFsTool> configure_run_project_fs_tool(const WriterAgentInputs& inputs);

// WRITER_AGENT_PREAMBLE followed by the visual texts of the known skills among `active_skill_ids`;
// the preamble unchanged without one.
std::string writer_agent_preamble(std::span<const std::string> active_skill_ids);

// The writer agent on the provider's client: the model id, the writer preamble, OpenRouter's extra
// request parameters (OpenRouter only), a default turn limit of 8 and a copy of `tool` as its one
// tool; output tokens, temperature and tool choice are left to the client library. Fails, before
// anything is sent, with the provider client's texts: "{display name} API key is missing." or
// "Could not initialize {client}: {error}". `models` makes the client; tests may pass their own.
Result<llm::Agent> build_writer_agent(const WriterAgentInputs& inputs, const agent_fs::ProjectFsTool& tool,
    const ProviderModelFactory& models = provider_completion_model);

} // namespace ai
