// The managed agent commands: a cloud-run agent request on the open project, re-attaching to such
// a run, and asking the cloud to stop one. Each hands the cloud context and the configured
// endpoints to the managed-runs module; the two that follow a run reply with its result.

#include "app/command_handlers.h"
#include "cloud/managed_runs/managed_agent_run.h"
#include "model/loaded_project.h"
#include "model/motion_agent_request.h"

namespace app::handlers {

Result<Reply> cloud_cancel_managed_agent(Invocation& in)
{
    const auto run_id = TRY(in.arg<std::string>("runId"));
    const bool canceled
        = TRY(cloud::cloud_cancel_managed_agent(in.cloud(), cloud::endpoints(in.app().config()), run_id));
    return Reply::json(json::Value(canceled));
}

Result<Reply> cloud_resume_managed_agent(Invocation& in)
{
    const auto run_id = TRY(in.arg<std::string>("runId"));
    const auto on_event = TRY(in.channel("onEvent"));
    auto outcome
        = TRY(cloud::resume_managed_agent(in.cloud(), cloud::endpoints(in.app().config()), run_id, on_event));
    return Reply::json_text(std::move(outcome.body));
}

Result<Reply> cloud_run_managed_agent(Invocation& in)
{
    auto request = TRY(in.arg<model::MotionAgentRequest>("request"));
    const auto project = TRY(in.arg<model::LoadedProject>("project"));
    const auto on_event = TRY(in.channel("onEvent"));
    auto outcome = TRY(cloud::run_managed_agent(
        in.cloud(), cloud::endpoints(in.app().config()), std::move(request), project, on_event));
    return Reply::json_text(std::move(outcome.body));
}

} // namespace app::handlers
