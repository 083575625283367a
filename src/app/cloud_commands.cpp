// The cloud account commands: each hands the cloud context and the configured endpoints to the
// cloud module and turns its result into the reply.

#include "app/command_handlers.h"
#include "cloud/account/account_status.h"

namespace app::handlers {

Result<Reply> cloud_get_account(Invocation& in)
{
    auto status = TRY(cloud::cloud_get_account(in.cloud(), cloud::endpoints(in.app().config())));
    return Reply::json(status.to_json());
}

} // namespace app::handlers
