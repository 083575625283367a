#pragma once

// A one-way stream of messages from the core to the page, created by the page for one call.
// A leaf header (platform only), so modules below the application core, such as a run's event
// delivery, can take channels without linking the core.
//
// Thread-safe: any thread may send; the page receives messages in the order they were sent.
// Sending never blocks: it hands the message over and returns, so it may be called under locks.

#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/secret_string.h"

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
    // Every message leaves the core here, so it passes `crypto::scrub` first: no live secret
    // reaches the page, however the message was made.
    void send(std::string message) { deliver(crypto::scrub(std::move(message))); }
    // The same, telling whether the message can still arrive: false once the page the channel
    // was made for has gone or was reloaded. Channels that cannot tell report true.
    bool try_send(std::string message) { return try_deliver(crypto::scrub(std::move(message))); }
    // The same for a shared text (never null), copied only when it held a secret.
    bool try_send_shared(SharedMessage message)
    {
        if (auto scrubbed = crypto::scrubbed(*message))
            message = std::make_shared<const std::string>(std::move(*scrubbed));
        return try_deliver_shared(std::move(message));
    }
    void send(const json::Value& message) { send(json::to_compact(message)); }

protected:
    // What a channel does with a scrubbed message, as `send`, `try_send` and `try_send_shared`
    // describe it.
    virtual void deliver(std::string message) = 0;
    virtual bool try_deliver(std::string message)
    {
        deliver(std::move(message));
        return true;
    }
    // Channels that can hold on to the text override this; the others get their own copy.
    virtual bool try_deliver_shared(SharedMessage message) { return try_deliver(*message); }
};
using ChannelPtr = std::shared_ptr<Channel>;

} // namespace bridge
