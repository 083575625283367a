// The telemetry commands.

#include "app/command_handlers.h"
#include "app/telemetry.h"

namespace app::handlers {

Result<Reply> set_telemetry_consent(Invocation& in)
{
    // A failed read of the argument returns here, before the stored choice is touched or a report
    // started.
    auto enabled = TRY(in.arg<bool>("enabled"));
    return to_reply(telemetry::set_telemetry_consent(in.app(), in.state(), enabled));
}

Result<Reply> get_telemetry_status(Invocation& in)
{
    return to_reply(telemetry::get_telemetry_status(in.state()));
}

} // namespace app::handlers
