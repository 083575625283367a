#pragma once

// A TCP listener on 127.0.0.1 only, on a port the system picks, close-on-exec: the one-shot
// callback a browser reaches at the end of a sign-in. Errors are the system's wording
// ("Address already in use (os error 98)"); the caller puts its own sentence around them.

#include "platform/file_descriptor.h"
#include "platform/result.h"

#include <cstdint>
#include <optional>

namespace net {

class LoopbackListener {
public:
    // Binds and listens. Only the loopback address, so nothing beyond this machine can call in.
    static Result<LoopbackListener> open();

    // The port the system picked, read back from the socket.
    Result<uint16_t> port() const;
    // Makes `accept_waiting` return at once when nobody is waiting.
    Result<void> set_non_blocking();
    // A connection that waits in the queue (blocking, close-on-exec), nothing when none waits
    // (non-blocking listener), or the error.
    Result<std::optional<files::FileDescriptor>> accept_waiting();

    int fd() const { return m_fd.get(); }

private:
    explicit LoopbackListener(files::FileDescriptor fd)
        : m_fd(std::move(fd))
    {
    }
    files::FileDescriptor m_fd;
};

} // namespace net
