#pragma once

// The event sink of one structured edit, with an off switch: once the edit is aborted it is shut,
// and every send after that is dropped, so no editor reports anything after the abort returned.
// Copies share the switch. Thread-safe.

#include "ai/desktop_agent_runs/local_agent_run_handle.h"
#include "model/agent_stream_event.h"
#include "platform/result.h"

#include <memory>
#include <mutex>

namespace ai {

class EditEventSender {
public:
    explicit EditEventSender(desktop_agent_runs::AgentEventSink sink);

    // Sends through the run's sink unless shut; the sink's result is ignored (an event that cannot
    // be delivered never stops the edit).
    void send(model::AgentStreamEvent event) const { (void)send_checked(std::move(event)); }
    // The same with the sink's result; a dropped event counts as sent.
    Result<void> send_checked(model::AgentStreamEvent event) const;

    // Drops every later send; returns once no send is under way.
    void shut() const;

private:
    struct State {
        std::mutex mutex;
        bool shut = false;
    };
    desktop_agent_runs::AgentEventSink m_sink;
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace ai
