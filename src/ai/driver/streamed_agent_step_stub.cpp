#include "ai/driver/agent_drive_state.h"

namespace ai {

// Stands in until the streamed step's own file lands.
Result<void> run_streamed_agent_step(AgentDriveState&)
{
    return fail("The streamed agent step is not available in this build.");
}

} // namespace ai
