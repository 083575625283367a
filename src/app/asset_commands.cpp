// The asset commands of the active project.

#include "app/command_handlers.h"
#include "model/project_asset.h"
#include "project/active.h"
#include "project/asset_import.h"
#include "project/assets_store.h"

namespace app::handlers {

// Kept out of an unnamed namespace because the cloud library handlers link against it. No assets
// gives an empty array, and the order of the input is kept.
json::Value asset_list_json(const std::vector<model::ProjectAsset>& assets)
{
    json::Array list;
    list.reserve(assets.size());
    for (const auto& asset : assets)
        list.push_back(asset.to_json());
    return list;
}

Result<Reply> import_assets(Invocation& in)
{
    auto source_paths = TRY(in.arg<std::vector<std::string>>("sourcePaths"));
    // Left out, it reaches the import as an empty optional; sourcePaths is required.
    auto video_metadata = TRY(in.optional_arg<json::Extra>("videoMetadata"));
    return Reply::json(
        asset_list_json(TRY(project::import_assets(in.state().project_root, source_paths, video_metadata))));
}

Result<Reply> read_source_asset_bytes(Invocation& in)
{
    auto path = TRY(in.arg<std::string>("path"));
    // The contents go back as a bytes reply, not as JSON. No project root is involved, unlike in
    // read_project_asset.
    return Reply::bytes(TRY(project::read_source_asset_bytes(path)));
}

Result<Reply> read_project_asset(Invocation& in)
{
    auto relative_path = TRY(in.arg<std::string>("relativePath"));
    return Reply::bytes(TRY(project::read_project_asset(in.state().project_root, relative_path)));
}

Result<Reply> list_assets(Invocation& in)
{
    // With no active root the command ends here with that error, before the store is asked.
    auto root = TRY(project::active_root(in.state().project_root));
    return Reply::json(asset_list_json(TRY(project::list_assets_from_root(root))));
}

} // namespace app::handlers
