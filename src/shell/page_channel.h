#pragma once

// Per-call channels from the core to the page. A message is delivered by running
// "window.__KESTROVAN_CHANNEL__(<id>, <message>)" in the page, on the main thread, in send order.

#include "app/bridge.h"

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

// Any thread may send. Messages wait in this channel's own queue, which the main thread drains in
// order; a channel whose target is gone drops its messages.
class PageChannel final : public app::Channel, public std::enable_shared_from_this<PageChannel> {
public:
    PageChannel(uint64_t id, std::weak_ptr<ScriptTarget> target);

    using app::Channel::send;
    void send(std::string message) override;

private:
    void drain(ScriptTarget& target);

    const uint64_t m_id;
    const std::weak_ptr<ScriptTarget> m_target;
    std::mutex m_mutex;
    std::deque<std::string> m_queue;
    // A drain is posted and has not yet taken the queue.
    bool m_drain_queued = false;
};

} // namespace shell
