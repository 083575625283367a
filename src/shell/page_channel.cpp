#include "shell/page_channel.h"

#include "shell/main_thread.h"
#include "shell/transport.h"

namespace shell {

PageChannel::PageChannel(uint64_t id, std::weak_ptr<ScriptTarget> target)
    : m_id(id)
    , m_target(std::move(target))
{
}

void PageChannel::send(std::string message)
{
    if (m_target.expired()) return;
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(message));
        // One drain at a time carries everything queued before it runs, so messages never
        // overtake each other however many threads send.
        if (m_drain_queued) return;
        m_drain_queued = true;
    }
    post_to_main<ScriptTarget>(
        m_target, [self = shared_from_this()](ScriptTarget& target) { self->drain(target); });
}

void PageChannel::drain(ScriptTarget& target)
{
    std::deque<std::string> messages;
    {
        std::lock_guard lock(m_mutex);
        messages.swap(m_queue);
        m_drain_queued = false;
    }
    if (messages.empty()) return;
    // One evaluation for everything queued: a transfer sends a record per 4 KiB chunk, and one
    // script per record would keep the page busy parsing scripts instead of showing progress.
    target.evaluate(
        messages.size() == 1 ? channel_script(m_id, messages.front()) : channel_batch_script(m_id, messages));
}

} // namespace shell
