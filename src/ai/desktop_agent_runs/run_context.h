#pragma once

// The handles of one live run that its long stages need: which run it is, where its events go, the
// store of its diagnostics reports, and how it is stopped and counted. The run command makes them
// and its control record holds the same shared handles, so a copy of the record refers to the same
// run.

#include "ai/desktop_agent_runs/local_agent_run_handle.h"
#include "ai/records/agent_diagnostics.h"
#include "platform/guarded.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

namespace desktop_agent_runs {

// The shared state of one live run: its control record makes each handle once, and every holder
// of a copy (the run body, the driver, the stages, the project-file tool) refers to the same one.
struct RunHandles {
    // Set by a cancel; read between the steps that cannot be aborted.
    std::shared_ptr<std::atomic<bool>> cancel_requested {};
    // The stop source of the stage that runs now; a stage that must not be aborted puts a fresh one in.
    std::shared_ptr<Guarded<std::stop_source>> abort_slot {};
    // The project's revision, advanced with each change the run saves.
    std::shared_ptr<std::atomic<uint64_t>> revision {};
    // The store the report commands fill and the run's diagnostics waits read.
    std::shared_ptr<Guarded<ai::AgentDiagnosticsState>> diagnostics {};
};

struct RunContext {
    std::string run_id {};
    AgentEventSink sink;
    RunHandles handles {};
};

} // namespace desktop_agent_runs
