/*
 * Fails every drive with one fixed error, reading neither the inputs nor the settings.
 */
#include "ai/driver/agent_drive.h"

#include "ai/driver/agent_drive_state.h"

namespace ai {

Result<AgentDriveOutcome> drive_agent(AgentDriveInputs, const AgentDriveSettings&)
{
    return fail("The agent operation driver is not available in this build.");
}

} // namespace ai
