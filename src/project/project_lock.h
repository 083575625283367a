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

#include "platform/file_descriptor.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace project {

// The file inside the project folder that processes lock advisorily.
inline constexpr const char* project_lock_file = ".kestrovan/project.lock";

class ProjectLock {
public:
    struct Shared;
    // Whether taking the lock across processes may make its file (lock_project_to_read's does not).
    enum class LockFile : bool { Create, OnlyExisting };

    ProjectLock(ProjectLock&& other) noexcept;
    ProjectLock& operator=(ProjectLock&& other) noexcept;
    ProjectLock(const ProjectLock&) = delete;
    ProjectLock& operator=(const ProjectLock&) = delete;
    ~ProjectLock();

private:
    friend ProjectLock lock_project(const std::filesystem::path& root);
    friend ProjectLock lock_project_to_read(const std::filesystem::path& root);
    ProjectLock(std::shared_ptr<Shared> shared, const std::filesystem::path& root, LockFile lock_file);
    void release();

    // Declared first so it outlives the lock that refers to it.
    std::shared_ptr<Shared> m_shared;
    std::unique_lock<std::recursive_mutex> m_lock;
};

// Blocks until this thread holds the lock of `root`, the canonical project folder (paths that
// differ only lexically, as "a/b" and "a/./b/", share one lock), and this process holds the
// folder's advisory lock. Released when the result goes.
[[nodiscard]] ProjectLock lock_project(const std::filesystem::path& root);

// The same lock for a reader that changes nothing, not even by making the lock's file: across
// processes it is taken only when ".kestrovan/project.lock" (and its folder) is already there, and
// within the process as lock_project takes it. A change that another process begins meanwhile
// makes the file first, so such a reader may see it half made; it writes nothing, so nothing it
// saw is kept. A lock_project inside this hold shares it and makes no file either.
[[nodiscard]] ProjectLock lock_project_to_read(const std::filesystem::path& root);

// The creation lock of a project folder: a creation run holds it from its check of the titles the
// project already has to its last scene save, so the scenes of two runs never interleave on the
// timeline and no title is saved twice. It is a lock apart from the project lock, which the run
// still takes for each scene inside its hold of this one: the editor's own changes and the model's
// writes go on between the scenes. Shared by every thread and process like the project lock; across
// processes it is an advisory lock on the ".kestrovan" folder itself, so it needs no file of its
// own, and where that folder cannot be locked it holds within the process only. Not re-entrant.
//
// A pull, a managed install or a backup restore may put another folder in the project's place
// while a run holds or waits for this lock. Like the project lock, it is then taken again on the
// folder now in place: by a waiter before it returns, and by a holder before its next save (see
// lock_project_for_save), so every scene a run saves goes into a folder whose creation lock it
// holds.
class ProjectCreationLock {
public:
    struct Shared;

    ProjectCreationLock(ProjectCreationLock&& other) noexcept;
    ProjectCreationLock& operator=(ProjectCreationLock&& other) noexcept;
    ProjectCreationLock(const ProjectCreationLock&) = delete;
    ProjectCreationLock& operator=(const ProjectCreationLock&) = delete;
    ~ProjectCreationLock();

    // The project lock of the folder, for one save of the run that holds this lock, returned once
    // this lock guards the folder now in place. When the folder was swapped since, this lock first
    // moves to the folder in place, waiting without the project lock while another run holds that
    // folder's creation lock, asking `stopped` as lock_project_creation does; nothing once it
    // answers true first. Called with no project lock of the folder held on this thread.
    [[nodiscard]] std::optional<ProjectLock> lock_project_for_save(const std::function<bool()>& stopped);

private:
    friend std::optional<ProjectCreationLock> lock_project_creation(
        const std::filesystem::path& root, const std::function<bool()>& stopped);
    ProjectCreationLock(std::shared_ptr<Shared> shared, std::filesystem::path root, files::FileDescriptor fd);
    void release();

    std::shared_ptr<Shared> m_shared;
    std::filesystem::path m_root;
    files::FileDescriptor m_fd;
};

// Waits until this thread holds the creation lock of `root` (the canonical project folder),
// asking `stopped` every few milliseconds; nothing once it answers true first.
[[nodiscard]] std::optional<ProjectCreationLock> lock_project_creation(
    const std::filesystem::path& root, const std::function<bool()>& stopped);

// How many threads of this process wait for the creation lock of `root` right now, a holder moving
// to a swapped-in folder included. Only tests call it: the wait polls, so the kernel's list of
// locks never shows it, and this count is the one sign that a run stands at the lock.
size_t project_creation_waiters(const std::filesystem::path& root);

} // namespace project
