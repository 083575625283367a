// The cloud commands that resolve a conflict or undo a link: the two cloud copies, unlinking the
// open project and restoring one of its local backups. Each hands the cloud context (and the
// configured endpoints, where it talks to the cloud) to the cloud sync module.

#include "app/command_handlers.h"
#include "cloud/account/endpoints.h"
#include "cloud/sync/cloud_copy.h"
#include "cloud/sync/local_backup_restore.h"

namespace app::handlers {

Result<Reply> cloud_download_cloud_copy(Invocation& in)
{
    const auto operation_id = TRY(in.arg<std::string>("operationId"));
    auto on_progress = TRY(in.channel("onProgress"));
    auto result = TRY(cloud::cloud_download_cloud_copy(
        in.cloud(), cloud::endpoints(in.app().config()), operation_id, std::move(on_progress)));
    return Reply::json(result.to_json());
}

Result<Reply> cloud_keep_local_as_cloud_copy(Invocation& in)
{
    const auto operation_id = TRY(in.arg<std::string>("operationId"));
    auto on_progress = TRY(in.channel("onProgress"));
    auto result = TRY(cloud::cloud_keep_local_as_cloud_copy(
        in.cloud(), cloud::endpoints(in.app().config()), operation_id, std::move(on_progress)));
    return Reply::json(result.to_json());
}

Result<Reply> cloud_unlink_project(Invocation& in)
{
    return Reply::json(TRY(cloud::cloud_unlink_project(in.cloud())).to_json());
}

Result<Reply> cloud_restore_local_backup(Invocation& in)
{
    const auto backup_path = TRY(in.arg<std::string>("backupPath"));
    return Reply::json(TRY(cloud::cloud_restore_local_backup(in.cloud(), backup_path)).to_json());
}

} // namespace app::handlers
