#pragma once

// The one owner of an open file descriptor, for plain files and pipes alike: closed exactly once,
// on destruction or reset, unless released.

#include <unistd.h>
#include <utility>

namespace files {

class FileDescriptor {
public:
    FileDescriptor() = default;
    // Adopts `fd` (the result of open(2), pipe2(2)...); a negative value owns nothing.
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    FileDescriptor(FileDescriptor&& other) noexcept
        : m_fd(other.release())
    {
    }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = other.release();
        }
        return *this;
    }
    ~FileDescriptor() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset()
    {
        // close() is not retried on EINTR: on Linux the descriptor is gone either way.
        if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
    }
    // Closes now and returns close(2)'s result, so the caller sees a late write error (network
    // file systems report some only here); the descriptor is gone either way.
    int close() { return ::close(release()); }

private:
    int m_fd = -1;
};

} // namespace files
