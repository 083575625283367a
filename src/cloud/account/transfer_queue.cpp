/*
 * Hands out file indexes under a mutex to workers that call drain, and keeps the text of the
 * lowest failed index. A failure recorded by failed or stop_first makes take return nothing, which
 * ends every drain loop.
 */
#include "cloud/account/transfer_queue.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

namespace cloud {

TransferQueue::TransferQueue(size_t files, TransferFlag cancel)
    : m_files(files)
    , m_cancel(std::move(cancel))
    , m_failed_index(files)
{
}

std::optional<size_t> TransferQueue::take()
{
    std::lock_guard lock(m_mutex);
    if (m_next >= m_files || m_failed_index.load() < m_files || m_cancel->load(std::memory_order_relaxed))
        return std::nullopt;
    return m_next++;
}

void TransferQueue::failed(size_t index, std::string text)
{
    std::lock_guard lock(m_mutex);
    // If file 5 fails and then file 3, the text of 3 replaces that of 5; the reverse order keeps
    // 3.
    if (index >= m_failed_index.load()) return;
    m_failure = std::move(text);
    m_failed_index.store(index);
}

void TransferQueue::stop_first(std::string text)
{
    std::lock_guard lock(m_mutex);
    m_failure = std::move(text);
    // Index 0 makes every later call of failed return early, so this text stays.
    m_failed_index.store(0);
}

std::optional<std::string> TransferQueue::failure()
{
    std::lock_guard lock(m_mutex);
    if (m_failed_index.load() >= m_files) return std::nullopt;
    return m_failure;
}

void TransferQueue::drain(const std::function<Result<void>(size_t index)>& send)
{
    while (const auto index = take())
        if (auto sent = send(*index); !sent) failed(*index, std::move(sent).error());
}

void TransferQueue::run(
    size_t connections, const std::function<void()>& worker, const std::function<Result<void>()>& meanwhile)
{
    std::vector<std::jthread> helpers;
    const size_t count = std::min(connections, m_files);
    for (size_t i = meanwhile ? 0 : 1; i < count; ++i)
        helpers.emplace_back([&worker] { worker(); });
    if (!meanwhile)
        worker();
    else if (auto done = meanwhile(); !done)
        stop_first(std::move(done).error());
}

} // namespace cloud
