#pragma once

// The discovery pass of a chat request: one short model prompt over the compact scene index decides
// whether the turn creates scenes, edits named scenes, is answered in words or needs a question
// back. It builds its own index, tools, client and agent and drops them before it returns; the
// only thing it sends is one telemetry event, once it has a decision.

#include "ai/discovery/discovery_tools.h"
#include "ai/providers/provider_client.h"
#include "ai/providers/provider_state.h"
#include "llm/agent.h"
#include "model/agent_stream_event.h"
#include "model/loaded_project.h"
#include "model/motion_agent_request.h"
#include "platform/result.h"

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace desktop_agent_runs {
class AgentEventSink;
} // namespace desktop_agent_runs

namespace ai {

// Eight lines joined by line feeds, 817 bytes.
extern const std::string_view discovery_agent_preamble;
inline constexpr uint64_t discovery_max_output_tokens = 700;
inline constexpr uint32_t discovery_turn_limit = 4;
inline constexpr size_t discovery_history_messages = 12;
inline constexpr size_t discovery_history_characters = 2000;

// The user message of the prompt: the last 12 history messages as "[Recent Conversation]" (each
// compacted to 2,000 characters), the trimmed message as "[Current User Turn]" and the index as
// "[Compact Scene Index]". Without history it begins with "\n\n[Current User Turn]\n".
std::string discovery_prompt_text(const model::MotionAgentRequest& request, std::string_view index_text);

// The discovery agent on `model`: preamble, 700 output tokens, 4 turns, OpenRouter's extra
// parameters for "openrouter" only, and the five tools over `state`.
llm::Agent discovery_agent(std::shared_ptr<llm::CompletionModel> model, model::AiProvider provider,
    std::string model_id, const DiscoveryToolState& state);

// Runs the prompt and reads the slot once it has ended: the recorded decision, else the model's
// text as the answer. `stop` drops the request, also while the provider holds it without a byte. A failed
// prompt gives "Could not understand the agent request: {error}"; a blank answer or a blank clarifying
// question is refused too, so a run never ends as a success with nothing to show.
Result<DesktopDiscoveryDecision> run_desktop_discovery(
    const llm::Agent& agent, std::string prompt, DiscoveryDecisionSlot& slot, std::stop_token stop);

// Receives the pass's telemetry event; a failure to deliver is the receiver's to ignore.
using DiscoveryEventSender = std::function<void(model::AgentStreamEvent)>;

// The whole pass with its event receiver and model factory named, so the run body's sink and a
// test's scripted model plug in at the same seams.
Result<DesktopDiscoveryDecision> discover_desktop_operation_with(const AiProviderRuntimeConfig& config,
    const model::MotionAgentRequest& request, const model::LoadedProject& project,
    const DiscoveryEventSender& send, std::stop_token stop,
    const ProviderModelFactory& models = provider_completion_model);

// The pass as a run calls it: the provider's configuration, the validated request, the loaded
// project, the run's event sink and its stop token. Takes no lock of the application state; a telemetry event
// the sink cannot deliver is ignored.
Result<DesktopDiscoveryDecision> discover_desktop_operation(const AiProviderRuntimeConfig& config,
    const model::MotionAgentRequest& request, const model::LoadedProject& project,
    const desktop_agent_runs::AgentEventSink& sink, std::stop_token stop,
    const ProviderModelFactory& models = provider_completion_model);

} // namespace ai
