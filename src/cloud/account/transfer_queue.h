#pragma once

// The files of one transfer (an upload or a download of many assets), handed out in order to a few
// connections at once. The first file in order that fails for good decides the transfer's
// failure: once one has failed, no file is handed out any more and every later file's outcome no
// longer counts. Thread-safe; the workers and the caller share one queue.

#include "cloud/account/active_cloud_operation.h"
#include "platform/result.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace cloud {

class TransferQueue {
public:
    // `files` files, indexed from 0; `cancel` set ends the handing out.
    TransferQueue(size_t files, TransferFlag cancel);

    // The next file to send, or none once every file was taken, one failed for good or the
    // transfer was canceled.
    std::optional<size_t> take();
    // A file before this one failed for good: whatever happens to this one no longer counts.
    bool superseded(size_t index) const { return m_failed_index.load(std::memory_order_relaxed) < index; }
    // File `index` failed for good with `text`; only the lowest such file is kept.
    void failed(size_t index, std::string text);
    // Work that came before every file failed: its text is the one reported, and no file counts.
    void stop_first(std::string text);
    // The text of the first failure, if any.
    std::optional<std::string> failure();

    // One connection's share: files taken in order, each given to `send`, until none is handed
    // out; a file whose `send` fails has failed for good.
    void drain(const std::function<Result<void>(size_t index)>& send);
    // `worker` (which drains the queue) on up to `connections` connections at once, one per file at
    // most, and returns once all have ended. The calling thread is one of them, unless `meanwhile`
    // is given: then it runs that instead, and its failure is reported before any file's.
    void run(size_t connections, const std::function<void()>& worker,
        const std::function<Result<void>()>& meanwhile = {});

private:
    const size_t m_files;
    const TransferFlag m_cancel;
    std::mutex m_mutex;
    size_t m_next = 0;
    // The lowest file that failed for good (the count while none), and its text.
    std::atomic<size_t> m_failed_index;
    std::string m_failure;
};

} // namespace cloud
