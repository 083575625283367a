#pragma once

// One lock per project folder, shared by every thread of the process: the editor's commands on the
// main thread and the agent's and cloud's file work on the blocking pool. An operation that changes
// a project holds it from its read of "project.json" to its last write, so two changes never
// interleave their reads and writes, and a load never sees one change half made. The lock is
// re-entrant: an operation that holds it may call another routine that takes it again. It does not
// reach other processes.

#include <filesystem>
#include <memory>
#include <mutex>

namespace project {

class ProjectLock {
public:
    ProjectLock(ProjectLock&&) noexcept = default;
    ProjectLock& operator=(ProjectLock&&) noexcept = default;
    ProjectLock(const ProjectLock&) = delete;
    ProjectLock& operator=(const ProjectLock&) = delete;
    ~ProjectLock() = default;

private:
    friend ProjectLock lock_project(const std::filesystem::path& root);
    explicit ProjectLock(std::shared_ptr<std::recursive_mutex> mutex);

    // Declared first so it outlives the lock that refers to it.
    std::shared_ptr<std::recursive_mutex> m_mutex;
    std::unique_lock<std::recursive_mutex> m_lock;
};

// Blocks until this thread holds the lock of `root`, the canonical project folder (paths that
// differ only lexically, as "a/b" and "a/./b/", share one lock). Released when the result goes.
[[nodiscard]] ProjectLock lock_project(const std::filesystem::path& root);

} // namespace project
