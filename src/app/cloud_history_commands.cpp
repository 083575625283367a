// The cloud history commands: listing, comparing and restoring revisions, and pulling the head
// revision into the open project. Each hands the cloud context and the configured endpoints to
// the cloud sync module.

#include "app/command_handlers.h"
#include "cloud/sync/cloud_revision.h"
#include "cloud/sync/project_pull.h"
#include "cloud/sync/revision_comparison.h"

namespace app::handlers {

Result<Reply> cloud_list_revisions(Invocation& in)
{
    const auto revisions = TRY(cloud::cloud_list_revisions(in.cloud(), cloud::endpoints(in.app().config())));
    json::Array out;
    out.reserve(revisions.size());
    for (const auto& revision : revisions)
        out.push_back(revision.to_json());
    return Reply::json(json::Value(std::move(out)));
}

Result<Reply> cloud_restore_revision(Invocation& in)
{
    const auto selected = TRY(in.arg<std::string>("selectedRevisionId"));
    const auto revision
        = TRY(cloud::cloud_restore_revision(in.cloud(), cloud::endpoints(in.app().config()), selected));
    return Reply::json(revision.to_json());
}

Result<Reply> cloud_compare_revision(Invocation& in)
{
    const auto selected = TRY(in.arg<std::string>("selectedRevisionId"));
    const auto comparison
        = TRY(cloud::cloud_compare_revision(in.cloud(), cloud::endpoints(in.app().config()), selected));
    return Reply::json(comparison.to_json());
}

Result<Reply> cloud_pull_project(Invocation& in)
{
    const auto operation_id = TRY(in.arg<std::string>("operationId"));
    auto on_progress = TRY(in.channel("onProgress"));
    auto result = TRY(cloud::cloud_pull_project(
        in.cloud(), cloud::endpoints(in.app().config()), operation_id, std::move(on_progress)));
    return Reply::json(result.to_json());
}

} // namespace app::handlers
