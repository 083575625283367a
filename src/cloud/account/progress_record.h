#pragma once

// The progress records of one transfer step that reports often (an upload reports every 4 KiB):
// only the completed figure changes from record to record, so everything else is written once.

#include "bridge/channel.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace cloud {

class CloudProgressRecord {
public:
    CloudProgressRecord(std::string_view operation_id, std::string_view phase, uint64_t total,
        bool cancellable, std::string_view message);

    // The same text as cloud_progress_text with these fields and `completed` (capped at the total).
    std::string text(uint64_t completed) const;
    // As report_cloud_progress: a null channel is skipped and a failed delivery ignored.
    void report(const bridge::ChannelPtr& channel, uint64_t completed) const;

private:
    std::string m_head; // up to and including "completedBytes":
    std::string m_tail; // from the comma after the completed figure
    uint64_t m_total;
};

} // namespace cloud
