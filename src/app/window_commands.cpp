// The window commands.

#include "app/command_handlers.h"
#include "app/windows.h"

namespace app::handlers {

Result<Reply> open_new_window(Invocation& in)
{
    return to_reply(app::open_new_window(in.app()));
}

} // namespace app::handlers
