// The cloud account commands beyond the account status: browser sign-in and its cancel, devices,
// sign-out, workspace deletion and the cloud's web pages. Each hands the cloud context, the application
// handle and the configured endpoints to the cloud module and turns its result into the reply.

#include "app/command_handlers.h"
#include "cloud/account/devices.h"
#include "cloud/account/sign_in.h"
#include "cloud/account/web_links.h"
#include "cloud/sync/workspace_deletion.h"

namespace app::handlers {

namespace {

cloud::CloudEndpoints endpoints_of(const Invocation& in)
{
    return cloud::endpoints(in.app().config());
}

} // namespace

Result<Reply> cloud_open_pricing(Invocation& in)
{
    return to_reply(cloud::cloud_open_pricing(in.app(), endpoints_of(in)));
}

Result<Reply> cloud_open_url(Invocation& in)
{
    auto url = TRY(in.arg<std::string>("url"));
    return to_reply(cloud::cloud_open_url(in.app(), endpoints_of(in), url));
}

Result<Reply> cloud_revoke_device(Invocation& in)
{
    auto session_id = TRY(in.arg<std::string>("sessionId"));
    return to_reply(cloud::cloud_revoke_device(in.cloud(), endpoints_of(in), session_id));
}

Result<Reply> cloud_list_devices(Invocation& in)
{
    auto devices = TRY(cloud::cloud_list_devices(in.cloud(), endpoints_of(in)));
    json::Array list;
    list.reserve(devices.size());
    for (const auto& device : devices)
        list.push_back(device.to_json());
    return Reply::json(json::Value(std::move(list)));
}

Result<Reply> cloud_sign_out(Invocation& in)
{
    return to_reply(cloud::cloud_sign_out(in.cloud(), endpoints_of(in)));
}

Result<Reply> cloud_cancel_sign_in(Invocation& in)
{
    return to_reply(cloud::cloud_cancel_sign_in(in.cloud()));
}

Result<Reply> cloud_sign_in(Invocation& in)
{
    auto status = TRY(cloud::cloud_sign_in(in.app(), in.cloud(), endpoints_of(in)));
    return Reply::json(status.to_json());
}

Result<Reply> cloud_cancel_workspace_deletion(Invocation& in)
{
    return to_reply(cloud::cloud_cancel_workspace_deletion(in.cloud(), endpoints_of(in)));
}

Result<Reply> cloud_request_workspace_deletion(Invocation& in)
{
    auto status = TRY(cloud::cloud_request_workspace_deletion(in.cloud(), endpoints_of(in)));
    return Reply::json(status.to_json());
}

} // namespace app::handlers
