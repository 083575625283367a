// The My Library commands: listing the library, saving a project asset to it and downloading one of
// its assets into the open project. Each hands the cloud context and the configured endpoints
// to the cloud library module.

#include "app/command_handlers.h"
#include "cloud/library/library_download.h"
#include "cloud/library/library_save.h"

namespace app::handlers {

Result<Reply> cloud_download_library_asset(Invocation& in)
{
    const auto sha256 = TRY(in.arg<std::string>("sha256"));
    return Reply::json(asset_list_json(
        TRY(cloud::cloud_download_library_asset(in.cloud(), cloud::endpoints(in.app().config()), sha256))));
}

Result<Reply> cloud_save_asset_to_library(Invocation& in)
{
    const auto relative_path = TRY(in.arg<std::string>("relativePath"));
    const auto saved = TRY(
        cloud::cloud_save_asset_to_library(in.cloud(), cloud::endpoints(in.app().config()), relative_path));
    return Reply::json(saved.to_json());
}

Result<Reply> cloud_list_library_assets(Invocation& in)
{
    return Reply::json(asset_list_json(
        TRY(cloud::cloud_list_library_assets(in.cloud(), cloud::endpoints(in.app().config())))));
}

} // namespace app::handlers
