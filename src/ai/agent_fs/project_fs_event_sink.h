#pragma once

// Where the tool sends its "projectChanged" and "projectInvalid" events: the run's event sink.

#include "ai/desktop_agent_runs/local_agent_run_handle.h"

namespace agent_fs {

using ProjectFsEventSink = desktop_agent_runs::AgentEventSink;

} // namespace agent_fs
