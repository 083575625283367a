#pragma once

// The write side of a streamed, verified download: the bytes received are gathered into large
// buffers on the receiving thread and handed to a second thread that hashes and writes them, so the
// socket is read on while the previous bytes go to disk. Every cloud download that checks a
// SHA-256 (revision assets, My Library) writes through it.

#include "platform/crypto.h"
#include "platform/file_descriptor.h"
#include "platform/result.h"
#include "platform/tasks.h"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

namespace cloud {

// Writes `bytes` whole to `fd`, or the write's error text.
Result<void> write_all(int fd, std::string_view bytes);

// One file being received. Buffers go back and forth between two queues, so a file allocates a
// few and reuses them. `append` and `finish` are called from one (receiving) thread.
class HashingFileWriter {
public:
    static constexpr size_t buffer_bytes = 256 * 1024;
    static constexpr size_t buffer_count = 4;

    // Writes into `file`; `path` names it in the write's error text.
    HashingFileWriter(files::FileDescriptor file, std::filesystem::path path);
    ~HashingFileWriter();
    HashingFileWriter(const HashingFileWriter&) = delete;
    HashingFileWriter& operator=(const HashingFileWriter&) = delete;

    // A failed write stops the receiver at the next chunk with "Could not write {path}: {error}".
    Result<void> append(std::string_view chunk);

    // Hands over the last bytes, waits for the thread and returns the lower-case hexadecimal
    // SHA-256 of everything written, or the write's error text. The file stays open.
    Result<std::string> finish();

private:
    Result<void> hand_over();
    void run();

    files::FileDescriptor m_file;
    std::filesystem::path m_path;
    tasks::BoundedQueue<std::string> m_full;
    tasks::BoundedQueue<std::string> m_free;
    std::string m_current;
    crypto::Sha256 m_hash;
    std::string m_error; // written by the thread before m_failed is raised
    std::atomic<bool> m_failed {false};
    std::jthread m_thread; // last: joined before the queues go
};

} // namespace cloud
