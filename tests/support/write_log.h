#pragma once

// The steps of every durable write of this process (platform/write_watch.h) while a WriteLog
// lives: which steps each target took, in order, and what the file held when it took its name. A
// crash of the machine is what the flushes guard against, and no test can cause one; their order
// is what a test can see.

#include "platform/write_watch.h"
#include "support/files.h"

#include <atomic>
#include <cerrno>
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

// Every change of a folder's names is handed to `chooser` while this lives (test builds only):
// its answer is the errno that change fails with, or 0, and it may act on the disk at that
// moment as another program would (platform/write_watch.h).
class ChosenChanges {
public:
    explicit ChosenChanges(files::ChangeChooser chooser)
        : m_active(files::fail_changes(std::move(chooser)))
    {
    }
    ~ChosenChanges() { files::fail_changes({}); }
    ChosenChanges(const ChosenChanges&) = delete;
    ChosenChanges& operator=(const ChosenChanges&) = delete;

    // False in builds without the test hooks, where no change is handed over.
    bool active() const { return m_active; }

private:
    bool m_active = false;
};

// The first removal of a name inside a folder whose own name begins with `prefix` (a held folder
// of that kind) fails with EIO while this lives, as a failing disk fails one unlink.
class FirstRemovalFails {
public:
    explicit FirstRemovalFails(std::string prefix)
        : m_changes(
            [this, prefix = std::move(prefix)](std::string_view what, const std::filesystem::path& path) {
                const bool inside = path.parent_path().filename().string().starts_with(prefix);
                return what == "remove" && inside && !m_failed.exchange(true) ? EIO : 0;
            })
    {
    }

    bool active() const { return m_changes.active(); }
    // Whether the removal came, and failed.
    bool failed() const { return m_failed; }

private:
    std::atomic<bool> m_failed = false;
    ChosenChanges m_changes;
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
