#pragma once

// A one-way stream of messages from the core to the page, created by the page for one call.
// A leaf header (platform only), so modules below the application core, such as a run's event
// delivery, can take channels without linking the core.
//
// Thread-safe: any thread may send; the page receives messages in the order they were sent.
// Sending never blocks: it hands the message over and returns, so it may be called under locks.

#include "platform/json/value.h"
#include "platform/json/writer.h"

#include <memory>
#include <string>
#include <utility>

namespace bridge {

// One message's text, made once and shared by every channel it goes to and by any buffer that
// keeps it for a later page: an agent event may carry a whole project, megabytes of text.
using SharedMessage = std::shared_ptr<const std::string>;

class Channel {
public:
    virtual ~Channel() = default;
    // `message` is the compact JSON text of one value. A channel whose page has gone away drops it.
    virtual void send(std::string message) = 0;
    // The same, telling whether the message can still arrive: false once the page the channel
    // was made for has gone or was reloaded. Channels that cannot tell report true.
    virtual bool try_send(std::string message)
    {
        send(std::move(message));
        return true;
    }
    // The same for a shared text (never null). Channels that can hold on to the text override
    // this; the others get their own copy.
    virtual bool try_send_shared(SharedMessage message) { return try_send(*message); }
    void send(const json::Value& message) { send(json::to_compact(message)); }
};
using ChannelPtr = std::shared_ptr<Channel>;

} // namespace bridge
