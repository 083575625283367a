/*
 * Opens a TCP socket on the loopback address and hands out the connections that reach it. The
 * descriptor is the only state, so the port is asked from the kernel each time. A caller that
 * polls calls set_non_blocking before accept_waiting, which otherwise blocks until someone
 * connects.
 */
#include "platform/loopback_listener.h"

#include "platform/os_error.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace net {

Result<LoopbackListener> LoopbackListener::open()
{
    files::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(os_error_text(errno));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets bind choose a free port, which only getsockname can tell afterwards.
    address.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return fail(os_error_text(errno));
    if (::listen(fd.get(), SOMAXCONN) != 0) return fail(os_error_text(errno));
    return LoopbackListener(std::move(fd));
}

Result<uint16_t> LoopbackListener::port() const
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    if (::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return fail(os_error_text(errno));
    return ntohs(address.sin_port);
}

Result<void> LoopbackListener::set_non_blocking()
{
    // The present flags are read first because F_SETFL replaces the whole set.
    const int flags = ::fcntl(m_fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(m_fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(os_error_text(errno));
    return {};
}

Result<std::optional<files::FileDescriptor>> LoopbackListener::accept_waiting()
{
    for (;;) {
        // On Linux an accepted socket does not inherit O_NONBLOCK, so it reads in blocking mode.
        const int fd = ::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return std::optional<files::FileDescriptor>(files::FileDescriptor(fd));
        // A signal that interrupts the wait is neither a connection nor a failure, so the call is
        // repeated.
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<files::FileDescriptor>();
        return fail(os_error_text(errno));
    }
}

} // namespace net
