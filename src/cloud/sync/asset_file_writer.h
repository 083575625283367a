#pragma once

// The second thread of a verified download (a revision's assets, a My Library asset): the
// receiving thread copies each chunk into a large buffer and hands full buffers over; this thread
// hashes them and writes them to the asset's temporary file while the socket is read on. One
// writer serves a whole download, file after file, so its thread and buffers are made once and
// the receiving thread waits for it only to learn a finished file's digest. A file handed over
// with `end` is hashed and written while the receiving thread goes on with the next one; its
// digest is fetched later with `digest`.
//
// Thread: `begin`, `append`, `end`, `digest`, `finish` and `abandon` are called from one receiving
// thread, one file at a time (`begin`, any `append`s, then `end`, `finish` or `abandon`). Files
// ended with `end` have their digests fetched in the order they ended, and all of them before the
// next `abandon` or `finish`.

#include "platform/file_descriptor.h"
#include "platform/result.h"
#include "platform/tasks.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

namespace cloud {

// Writes `bytes` whole to `fd`, the file that is to be `target`, or fails with the write's error text.
Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& target);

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
    // Hands over the last bytes and the file's end without waiting for them to be written.
    Result<void> end();
    // Waits until every byte of the oldest ended file whose digest was not fetched yet is written
    // and returns the lower-case hexadecimal SHA-256 of them all, or the write's error text.
    Result<std::string> digest();
    // `end`, then `digest`.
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
        uint64_t number = 0; // Begin: the file's number, counted from 1
    };

    Result<void> hand_over();
    Result<void> push_end(bool keep);
    void run();

    tasks::BoundedQueue<Piece> m_full;
    tasks::BoundedQueue<std::string> m_free;
    tasks::BoundedQueue<Result<std::string>> m_ended;
    std::string m_current;
    bool m_open = false;
    uint64_t m_file = 0; // the number of the file begun last
    // Written by the thread before m_failed_file names the file it failed. A later file's bytes
    // reach the thread only after that file began, so the text is never written while read.
    std::string m_error;
    std::atomic<uint64_t> m_failed_file {0};
    std::jthread m_thread; // last: joined before the queues go
};

} // namespace cloud
