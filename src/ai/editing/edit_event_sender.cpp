#include "ai/editing/edit_event_sender.h"

namespace ai {

EditEventSender::EditEventSender(desktop_agent_runs::AgentEventSink sink)
    : m_sink(std::move(sink))
{
}

Result<void> EditEventSender::send_checked(model::AgentStreamEvent event) const
{
    // Held across the send so that shut() cannot return while a send is half done.
    std::lock_guard lock(m_state->mutex);
    if (m_state->shut) return {};
    return m_sink.send(std::move(event));
}

void EditEventSender::shut() const
{
    std::lock_guard lock(m_state->mutex);
    m_state->shut = true;
}

} // namespace ai
