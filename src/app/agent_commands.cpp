// The agent's diagnostics reports: the front end's answers to a run's requests for findings.

#include "ai/records/agent_diagnostics.h"
#include "app/command_handlers.h"
#include "app/state.h"
#include "model/scene_diagnostic.h"

namespace app::handlers {

namespace {

// The run's report handles, taken under the run table's lock, which is released on return.
ai::FindRun find_run(AppState& state)
{
    return [&state](std::string_view run_id) -> Result<std::optional<ai::DiagnosticsTarget>> {
        auto runs = TRY(state.agent_runs.lock());
        AgentRunControl* control = runs->find(run_id);
        if (!control) return std::optional<ai::DiagnosticsTarget> {};
        return ai::DiagnosticsTarget {control->handles.revision, control->handles.diagnostics};
    };
}

} // namespace

Result<Reply> report_agent_draft_diagnostics(Invocation& in)
{
    auto report = TRY(in.arg<model::AgentDraftDiagnosticsReport>("report"));
    const bool stored = TRY(ai::report_agent_draft_diagnostics(find_run(in.state()), std::move(report)));
    return to_reply(json::Value(stored));
}

Result<Reply> report_agent_diagnostics(Invocation& in)
{
    auto report = TRY(in.arg<model::AgentDiagnosticsReport>("report"));
    const bool stored = TRY(ai::report_agent_diagnostics(find_run(in.state()), std::move(report)));
    return to_reply(json::Value(stored));
}

} // namespace app::handlers
