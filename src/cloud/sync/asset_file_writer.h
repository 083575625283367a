#pragma once

// The second thread of a verified download (a revision's assets, a My Library asset): the
// receiving thread copies each chunk into a large buffer and hands full buffers over; this thread
// hashes them and writes them to the asset's temporary file while the socket is read on. One
// writer serves a whole download, file after file, so its thread and buffers are made once and
// the receiving thread waits for it only to learn a finished file's digest.
//
// Thread: `begin`, `append`, `finish` and `abandon` are called from one receiving thread, one
// file at a time (`begin`, any `append`s, then `finish` or `abandon`).

#include "platform/file_descriptor.h"
#include "platform/result.h"
#include "platform/tasks.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

namespace cloud {

// Writes `bytes` whole to `fd`, or fails with the write's error text.
Result<void> write_all(int fd, std::string_view bytes);

class AssetFileWriter {
public:
    static constexpr size_t buffer_bytes = 256 * 1024;
    // Enough for a few files of a typical size in flight, so the receiving thread rarely waits.
    static constexpr size_t buffer_count = 8;

    AssetFileWriter();
    // Drops whatever is still queued and ends the thread.
    ~AssetFileWriter();
    AssetFileWriter(const AssetFileWriter&) = delete;
    AssetFileWriter& operator=(const AssetFileWriter&) = delete;

    // The next file: its bytes go to `file` (named `path` in error texts), which the writer closes.
    void begin(files::FileDescriptor file, std::filesystem::path path);
    // A failed write of this file stops it at the next chunk with the write's error text.
    Result<void> append(std::string_view chunk);
    // Hands over the last bytes, waits until every byte of the file is written and returns the
    // lower-case hexadecimal SHA-256 of them all, or the write's error text.
    Result<std::string> finish();
    // Gives the file up and waits until the thread no longer uses it.
    void abandon();

private:
    struct Piece {
        enum class Kind { Begin, Bytes, End, Abandon };
        Kind kind = Kind::Bytes;
        std::string bytes; // Bytes: a buffer, given back once written
        files::FileDescriptor file; // Begin
        std::filesystem::path path; // Begin
    };

    Result<void> hand_over();
    Result<std::string> end_file(bool keep);
    void run();

    tasks::BoundedQueue<Piece> m_full;
    tasks::BoundedQueue<std::string> m_free;
    tasks::BoundedQueue<Result<std::string>> m_ended;
    std::string m_current;
    bool m_open = false;
    std::string m_error; // written by the thread before m_failed is raised
    std::atomic<bool> m_failed {false};
    std::jthread m_thread; // last: joined before the queues go
};

} // namespace cloud
