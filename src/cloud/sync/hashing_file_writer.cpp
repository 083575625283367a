/*
 * Streams bytes to a file while hashing them, with a fixed set of buffers circulating between the
 * caller and a worker thread. hand_over() passes a filled one through m_full; run() hashes and
 * writes it, then returns it through m_free, where the caller waits when the disk falls behind.
 * finish() comes last, as it ends the worker.
 */
#include "cloud/sync/hashing_file_writer.h"

#include "platform/files.h"
#include "platform/os_error.h"

#include <cerrno>
#include <unistd.h>

namespace cloud {

Result<void> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return fail(os_error_text(errno));
        // A write may take fewer bytes than asked: with 4 of 10 taken, the loop goes round for the
        // other 6.
        bytes.remove_prefix(static_cast<size_t>(count));
    }
    return {};
}

HashingFileWriter::HashingFileWriter(files::FileDescriptor file, std::filesystem::path path)
    : m_file(std::move(file))
    , m_path(std::move(path))
    , m_full(buffer_count)
    , m_free(buffer_count)
{
    for (size_t i = 0; i < buffer_count; ++i) {
        std::string buffer;
        buffer.reserve(buffer_bytes);
        (void)m_free.push(std::move(buffer));
    }
    m_current = *m_free.pop();
    m_thread = std::jthread([this] { run(); });
}

HashingFileWriter::~HashingFileWriter()
{
    // run() takes no stop token, so closing the queues is what lets the jthread's own join return.
    m_full.close(true);
    m_free.close(true);
}

Result<void> HashingFileWriter::append(std::string_view chunk)
{
    if (m_failed.load(std::memory_order_acquire)) return fail(m_error);
    while (!chunk.empty()) {
        const size_t room = buffer_bytes - m_current.size();
        const size_t take = std::min(room, chunk.size());
        m_current.append(chunk.data(), take);
        chunk.remove_prefix(take);
        // A 300 KiB chunk on an empty buffer hands over 256 KiB and leaves 44 KiB in m_current.
        if (m_current.size() == buffer_bytes) TRY(hand_over());
    }
    return {};
}

Result<std::string> HashingFileWriter::finish()
{
    if (!m_current.empty()) TRY(hand_over());
    m_full.close();
    // The thread updates m_hash until it ends, so the digest is read after the join.
    m_thread.join();
    if (m_failed.load(std::memory_order_acquire)) return fail(m_error);
    return m_hash.finish_hex();
}

Result<void> HashingFileWriter::hand_over()
{
    if (!m_full.push(std::move(m_current))) return fail(m_error);
    auto next = m_free.pop();
    if (!next) return fail(m_error);
    m_current = std::move(*next);
    m_current.clear();
    return {};
}

void HashingFileWriter::run()
{
    while (auto buffer = m_full.pop()) {
        m_hash.update(*buffer);
        if (auto written = write_all(m_file.get(), *buffer); !written) {
            // Set before the flag and the closes, since the receiving thread reads it after seeing
            // either.
            m_error = files::io_error("write", m_path, written.error());
            m_failed.store(true, std::memory_order_release);
            // Wake the receiving thread, which may wait for a free buffer.
            m_full.close(true);
            m_free.close(true);
            return;
        }
        buffer->clear();
        (void)m_free.push(std::move(*buffer));
    }
}

} // namespace cloud
