// The workspace head subscription commands: subscribe starts a realtime subscription on the real
// WebSocket client, unsubscribe stops the registered one.

#include "app/command_handlers.h"
#include "cloud/realtime/soup_realtime_client.h"
#include "cloud/realtime/workspace_head_subscription.h"

namespace app::handlers {

Result<Reply> cloud_unsubscribe_workspace(Invocation& in)
{
    const auto subscription_id = TRY(in.arg<std::string>("subscriptionId"));
    return Reply::json(json::Value(TRY(cloud::cloud_unsubscribe_workspace(in.cloud(), subscription_id))));
}

Result<Reply> cloud_subscribe_workspace(Invocation& in)
{
    const auto subscription_id = TRY(in.arg<std::string>("subscriptionId"));
    auto on_change = TRY(in.channel("onChange"));
    const cloud::RealtimeConnector connector
        = [](const std::string& url) -> Result<std::unique_ptr<cloud::RealtimeClient>> {
        return TRY(cloud::SoupRealtimeClient::connect(url));
    };
    const bool started = TRY(cloud::cloud_subscribe_workspace(in.cloud(), in.app(),
        cloud::endpoints(in.app().config()), subscription_id, std::move(on_change), connector));
    return Reply::json(json::Value(started));
}

} // namespace app::handlers
