#pragma once

// The steps of every durable write of this process (platform/write_watch.h) while a WriteLog
// lives: which steps each target took, in order, and what the file held when it took its name. A
// crash of the machine is what the flushes guard against, and no test can cause one; their order
// is what a test can see.

#include "platform/write_watch.h"
#include "support/files.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace test_support {

// Every flush of `folder` fails with `error` while this lives (test builds only).
class FailingFolderFlushes {
public:
    FailingFolderFlushes(const std::filesystem::path& folder, int error)
    {
        files::fail_folder_flushes(folder, error);
    }
    ~FailingFolderFlushes() { files::fail_folder_flushes({}, 0); }
    FailingFolderFlushes(const FailingFolderFlushes&) = delete;
    FailingFolderFlushes& operator=(const FailingFolderFlushes&) = delete;
};

class WriteLog {
public:
    struct Step {
        files::WriteStep step;
        std::filesystem::path target;
        std::string named; // the target's bytes once named
    };

    WriteLog()
    {
        m_watching = files::watch_writes([this](files::WriteStep step, const std::filesystem::path& target) {
            std::string named = step == files::WriteStep::Named ? read_text(target) : "";
            std::lock_guard lock(m_mutex);
            m_steps.push_back({step, target, std::move(named)});
        });
    }
    ~WriteLog() { files::watch_writes({}); }
    WriteLog(const WriteLog&) = delete;
    WriteLog& operator=(const WriteLog&) = delete;

    // False in builds without the test hooks, where nothing is seen.
    bool watching() const { return m_watching; }

    // Every step taken so far, in order.
    std::vector<Step> all() const
    {
        std::lock_guard lock(m_mutex);
        return m_steps;
    }

    // The steps taken at `target` so far.
    std::vector<Step> at(const std::filesystem::path& target) const
    {
        std::lock_guard lock(m_mutex);
        std::vector<Step> out;
        for (const Step& step : m_steps)
            if (step.target == target) out.push_back(step);
        return out;
    }

    // The same, the steps alone.
    std::vector<files::WriteStep> steps_at(const std::filesystem::path& target) const
    {
        std::vector<files::WriteStep> out;
        for (const Step& step : at(target))
            out.push_back(step.step);
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Step> m_steps;
    bool m_watching = false;
};

} // namespace test_support
