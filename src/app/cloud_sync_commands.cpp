// The cloud sync commands: status, preflight, push and the cancel of a running transfer. Each hands
// the cloud context and the configured endpoints to the cloud sync module.

#include "app/command_handlers.h"
#include "cloud/account/transfer_registry.h"
#include "cloud/sync/project_push.h"
#include "cloud/sync/workspace_status.h"

namespace app::handlers {

Result<Reply> cloud_workspace_status(Invocation& in)
{
    auto status = TRY(cloud::cloud_workspace_status(in.cloud(), cloud::endpoints(in.app().config())));
    return Reply::json(status ? status->to_json() : json::Value());
}

Result<Reply> cloud_cancel_sync(Invocation& in)
{
    const auto operation_id = TRY(in.arg<std::string>("operationId"));
    return Reply::json(json::Value(TRY(cloud::cloud_cancel_sync(in.cloud(), operation_id))));
}

Result<Reply> cloud_push_project(Invocation& in)
{
    const auto operation_id = TRY(in.arg<std::string>("operationId"));
    const auto expected_snapshot_hash = TRY(in.arg<std::string>("expectedSnapshotHash"));
    auto on_progress = TRY(in.channel("onProgress"));
    auto result = TRY(cloud::cloud_push_project(in.cloud(), cloud::endpoints(in.app().config()), operation_id,
        expected_snapshot_hash, std::move(on_progress)));
    return Reply::json(result.to_json());
}

Result<Reply> cloud_project_preflight(Invocation& in)
{
    auto preflight = TRY(cloud::cloud_project_preflight(in.cloud(), cloud::endpoints(in.app().config())));
    return Reply::json(preflight.to_json());
}

} // namespace app::handlers
