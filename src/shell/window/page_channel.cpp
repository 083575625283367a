#include "shell/window/page_channel.h"

#include "shell/transport/transport.h"
#include "shell/window/main_thread.h"

namespace shell {

PageChannel::PageChannel(
    uint64_t id, std::weak_ptr<ScriptTarget> target, std::shared_ptr<const PageEpoch> epoch, uint64_t page)
    : m_id(id)
    , m_target(std::move(target))
    , m_epoch(std::move(epoch))
    , m_page(page)
{
}

void PageChannel::deliver(std::string message)
{
    (void)try_deliver(std::move(message));
}

bool PageChannel::try_deliver(std::string message)
{
    return try_deliver_shared(std::make_shared<const std::string>(std::move(message)));
}

bool PageChannel::try_deliver_shared(bridge::SharedMessage message)
{
    if (m_target.expired()) return false;
    if (m_epoch && m_epoch->current() != m_page) return false;
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(message));
        // One drain at a time carries everything queued before it runs, so messages never
        // overtake each other however many threads send.
        if (m_drain_queued) return true;
        m_drain_queued = true;
    }
    post_to_main<ScriptTarget>(
        m_target, [self = shared_from_this()](ScriptTarget& target) { self->drain(target); });
    return true;
}

void PageChannel::drain(ScriptTarget& target)
{
    std::deque<bridge::SharedMessage> messages;
    {
        std::lock_guard lock(m_mutex);
        messages.swap(m_queue);
        m_drain_queued = false;
    }
    if (messages.empty()) return;
    // Queued for a page that has since been replaced: the new page has no callback of that id.
    if (m_epoch && m_epoch->current() != m_page) return;
    // One evaluation for everything queued: a transfer sends a record per 4 KiB chunk, and one
    // script per record would keep the page busy parsing scripts instead of showing progress.
    if (messages.size() == 1) {
        target.evaluate(channel_script(m_id, *messages.front()));
        return;
    }
    std::vector<std::string_view> texts;
    texts.reserve(messages.size());
    for (const auto& message : messages)
        texts.emplace_back(*message);
    target.evaluate(channel_batch_script(m_id, texts));
}

} // namespace shell
