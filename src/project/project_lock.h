#pragma once

// One lock per project folder, shared by every thread of the process and by every process of the
// editor: the editor's commands on the main thread, the agent's and cloud's file work on the
// blocking pool, and the other windows (`open_new_window` starts a process of its own). An operation
// that changes a project holds it from its read of "project.json" to its last write, so two changes
// never interleave their reads and writes, and a load never sees one change half made.
//
// Inside the process a mutex serialises the threads; across processes the first holder in the
// process also takes an advisory lock (flock) on ".kestrovan/project.lock" in the folder, created
// when missing, and drops it when its last hold in the process ends. A process that is killed
// loses its advisory lock with it. A folder where that file cannot be made (read-only media, no
// permission, a folder that does not exist) is locked within the process only: nobody can change
// it there anyway. The lock is re-entrant: an operation that holds it may call another routine that
// takes it again.

#include <filesystem>
#include <memory>
#include <mutex>

namespace project {

// The file inside the project folder that processes lock advisorily.
inline constexpr const char* project_lock_file = ".kestrovan/project.lock";

class ProjectLock {
public:
    struct Shared;

    ProjectLock(ProjectLock&& other) noexcept;
    ProjectLock& operator=(ProjectLock&& other) noexcept;
    ProjectLock(const ProjectLock&) = delete;
    ProjectLock& operator=(const ProjectLock&) = delete;
    ~ProjectLock();

private:
    friend ProjectLock lock_project(const std::filesystem::path& root);
    ProjectLock(std::shared_ptr<Shared> shared, const std::filesystem::path& root);
    void release();

    // Declared first so it outlives the lock that refers to it.
    std::shared_ptr<Shared> m_shared;
    std::unique_lock<std::recursive_mutex> m_lock;
};

// Blocks until this thread holds the lock of `root`, the canonical project folder (paths that
// differ only lexically, as "a/b" and "a/./b/", share one lock), and this process holds the
// folder's advisory lock. Released when the result goes.
[[nodiscard]] ProjectLock lock_project(const std::filesystem::path& root);

} // namespace project
