#include "cloud/account/progress_record.h"

#include "cloud/account/transfer_registry.h"

#include <algorithm>
#include <charconv>

namespace cloud {

namespace {

constexpr std::string_view completed_key = R"(,"completedBytes":)";

} // namespace

CloudProgressRecord::CloudProgressRecord(std::string_view operation_id, std::string_view phase,
    uint64_t total, bool cancellable, std::string_view message)
    : m_total(total)
{
    // Cut from the one writer of the record, so the two can never disagree on its form. The
    // escaped id cannot hold the key: a quote inside a JSON string is always escaped.
    const std::string whole = cloud_progress_text(operation_id, phase, 0, total, cancellable, message);
    const size_t key = whole.find(completed_key) + completed_key.size();
    m_head = whole.substr(0, key);
    m_tail = whole.substr(key + 1); // past the "0"
}

std::string CloudProgressRecord::text(uint64_t completed) const
{
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, std::min(completed, m_total)).ptr;
    std::string out;
    out.reserve(m_head.size() + sizeof digits + m_tail.size());
    out.append(m_head).append(digits, end).append(m_tail);
    return out;
}

void CloudProgressRecord::report(const bridge::ChannelPtr& channel, uint64_t completed) const
{
    if (!channel) return;
    try {
        channel->send(text(completed));
    } catch (...) {
        // A front end that stopped listening must not stop the transfer.
    }
}

} // namespace cloud
