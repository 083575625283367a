// The website import command: the cloud analyses a site, and its logo and images land in the open
// project's assets.

#include "app/command_handlers.h"
#include "cloud/library/website_import.h"

namespace app::handlers {

Result<Reply> cloud_import_website(Invocation& in)
{
    const auto workspace_id = TRY(in.arg<std::string>("workspaceId"));
    const auto url = TRY(in.arg<std::string>("url"));
    auto answer = TRY(
        cloud::cloud_import_website(in.cloud(), cloud::endpoints(in.app().config()), workspace_id, url));
    return Reply::json(std::move(answer));
}

} // namespace app::handlers
