/*
 * Moves the hashing and writing of incoming bytes onto a second thread, linked to the caller by
 * three queues. Buffers circulate: append() takes one from m_free and fills it, hand_over() passes
 * it on through m_full, and run() hashes it, writes it and sends it back. Begin and end marks
 * travel through m_full too, so run() meets them in order with the bytes they enclose. It answers
 * an end mark with one digest or error text on m_ended.
 */
#include "cloud/sync/asset_file_writer.h"

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/os_error.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace cloud {

namespace fs = std::filesystem;

Result<void> write_all(int fd, std::string_view bytes, const fs::path& target)
{
    // A write may take only part of the bytes, so the loop goes on with the rest; one interrupted
    // by a signal is repeated with the same bytes.
    while (!bytes.empty()) {
        const ssize_t count = files::write_to(fd, bytes.data(), bytes.size(), target);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return fail(os_error_text(errno));
        bytes.remove_prefix(static_cast<size_t>(count));
    }
    return {};
}

AssetFileWriter::AssetFileWriter()
    // Every buffer, plus the begin and end marks of two files, fit without waiting.
    : m_full(buffer_count + 4)
    , m_free(buffer_count)
    // A file ended while the previous one's digest is still to be fetched.
    , m_ended(2)
{
    for (size_t i = 0; i < buffer_count; ++i) {
        std::string buffer;
        buffer.reserve(buffer_bytes);
        (void)m_free.push(std::move(buffer));
    }
    m_thread = std::jthread([this] { run(); });
}

AssetFileWriter::~AssetFileWriter()
{
    // Closing m_full makes the pop in run() come back empty, which ends its loop so that the
    // thread can be joined.
    m_full.close(true);
    m_free.close(true);
    m_ended.close(true);
}

void AssetFileWriter::begin(files::FileDescriptor file, fs::path path)
{
    m_open = true;
    // Counting up before use makes the first file number 1, so the initial 0 in m_failed_file
    // matches no file.
    Piece piece {Piece::Kind::Begin, {}, std::move(file), std::move(path), ++m_file};
    (void)m_full.push(std::move(piece));
}

Result<void> AssetFileWriter::append(std::string_view chunk)
{
    // The acquire pairs with the release store in run(), so the error text is complete once the
    // numbers match. An earlier file's failure carries another number and does not stop this one.
    if (m_failed_file.load(std::memory_order_acquire) == m_file) return fail(m_error);
    while (!chunk.empty()) {
        // Without a buffer of its own (a fresh string's small inline room does not count).
        if (m_current.capacity() < buffer_bytes) {
            auto next = m_free.pop();
            if (!next) return fail(m_error);
            m_current = std::move(*next);
        }
        // With 200 KiB buffered, a 100 KiB chunk gives 56 KiB, the full buffer is handed over, and
        // the next round puts the other 44 KiB into a new one.
        const size_t take = std::min(buffer_bytes - m_current.size(), chunk.size());
        m_current.append(chunk.data(), take);
        chunk.remove_prefix(take);
        if (m_current.size() == buffer_bytes) TRY(hand_over());
    }
    return {};
}

Result<void> AssetFileWriter::hand_over()
{
    Piece piece;
    piece.bytes = std::move(m_current);
    // A fresh string has too little capacity to pass for a buffer, so append() fetches another
    // from m_free.
    m_current = std::string();
    if (!m_full.push(std::move(piece))) return fail(m_error);
    return {};
}

Result<void> AssetFileWriter::end()
{
    if (!m_current.empty()) TRY(hand_over());
    return push_end(true);
}

Result<std::string> AssetFileWriter::digest()
{
    auto ended = m_ended.pop();
    if (!ended) return fail(m_error);
    return std::move(*ended);
}

Result<std::string> AssetFileWriter::finish()
{
    TRY(end());
    return digest();
}

void AssetFileWriter::abandon()
{
    // Once the file has ended, push_end() fails and no digest is awaited, as no further mark was
    // sent.
    if (push_end(false)) (void)digest();
}

Result<void> AssetFileWriter::push_end(bool keep)
{
    if (!m_open) return fail(m_error);
    m_open = false;
    // A partly filled buffer of an abandoned file is simply reused.
    if (!m_current.empty()) m_current.clear();
    Piece piece;
    piece.kind = keep ? Piece::Kind::End : Piece::Kind::Abandon;
    if (!m_full.push(std::move(piece))) return fail(m_error);
    return {};
}

void AssetFileWriter::run()
{
    files::FileDescriptor file;
    fs::path path;
    uint64_t number = 0;
    std::optional<crypto::Sha256> hash;
    std::optional<std::string> error;
    while (auto piece = m_full.pop()) {
        switch (piece->kind) {
        case Piece::Kind::Begin:
            file = std::move(piece->file);
            path = std::move(piece->path);
            number = piece->number;
            hash.emplace();
            error.reset();
            break;
        case Piece::Kind::Bytes:
            // After a failed write the file's later pieces are skipped, but their buffers still go
            // back, so append() does not run out of them.
            if (!error) {
                hash->update(piece->bytes);
                if (auto written = write_all(file.get(), piece->bytes, path); !written) {
                    error = files::io_error("write", path, written.error());
                    m_error = *error;
                    m_failed_file.store(number, std::memory_order_release);
                }
            }
            // Clearing keeps the capacity by which append() recognises a usable buffer.
            piece->bytes.clear();
            (void)m_free.push(std::move(piece->bytes));
            break;
        case Piece::Kind::End:
        case Piece::Kind::Abandon: {
            const bool kept = piece->kind == Piece::Kind::End && !error;
            (void)m_ended.push(error ? fail(*error) : Result<std::string>(hash->finish_hex()));
            if (kept)
                // Starts writing the file back now, while later files download, so the flush
                // before the swap finds little left to do; that flush reports any failure.
                (void)::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
            file.reset();
            hash.reset();
            break;
        }
        }
    }
}

} // namespace cloud
