#pragma once

// Per-call channels from the core to the page. A message is delivered by running
// "window.__KESTROVAN_CHANNEL__(<id>, <message>)" in the page, on the main thread, in send order.

#include "bridge/bridge.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace shell {

// Where channel scripts run: the main window's page. Main thread only.
class ScriptTarget {
public:
    virtual ~ScriptTarget() = default;
    virtual void evaluate(const std::string& script) = 0;
};

// Counts the pages one web view has loaded. A channel belongs to the page that made the call it
// came with: once another page starts loading (a reload included), nothing listens for it any
// more. Advanced on the main thread; read from any thread.
class PageEpoch {
public:
    uint64_t current() const { return m_value.load(std::memory_order_acquire); }
    void advance() { m_value.fetch_add(1, std::memory_order_acq_rel); }

private:
    std::atomic<uint64_t> m_value {0};
};

// Any thread may send. Messages wait in this channel's own queue, which the main thread drains in
// order; a channel whose target is gone, or whose page was replaced, drops its messages and
// reports the failed delivery.
class PageChannel final : public bridge::Channel, public std::enable_shared_from_this<PageChannel> {
public:
    // `epoch` and `page`: the target's page counter and its value when the call arrived (no
    // counter: the channel lives as long as its target).
    PageChannel(uint64_t id, std::weak_ptr<ScriptTarget> target,
        std::shared_ptr<const PageEpoch> epoch = nullptr, uint64_t page = 0);

private:
    void deliver(std::string message) override;
    bool try_deliver(std::string message) override;
    bool try_deliver_shared(bridge::SharedMessage message) override;

    void drain(ScriptTarget& target);

    const uint64_t m_id;
    const std::weak_ptr<ScriptTarget> m_target;
    const std::shared_ptr<const PageEpoch> m_epoch;
    const uint64_t m_page;
    std::mutex m_mutex;
    // Shared texts: an event that also went to other channels and to a run's replay stays one copy.
    std::deque<bridge::SharedMessage> m_queue;
    // A drain is posted and has not yet taken the queue.
    bool m_drain_queued = false;
};

} // namespace shell
