#include "project/project_lock.h"

#include "platform/file_descriptor.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace project {

// The lock of one folder within this process. `depth` and `fd` change only while `mutex` is held.
struct ProjectLock::Shared {
    std::recursive_mutex mutex;
    int depth = 0;
    int fd = -1;
};

namespace {

std::string key_of(const fs::path& root)
{
    std::string key = root.lexically_normal().native();
    while (key.size() > 1 && key.ends_with('/'))
        key.pop_back();
    return key;
}

// The in-process state of each folder's lock, one registry per kind of lock. It holds weak
// references, so the state of a folder that nobody is working on goes away; the next lock of it
// makes a fresh one.
template<class Shared>
std::shared_ptr<Shared> shared_of(const fs::path& root)
{
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<Shared>> locks;
    const std::string key = key_of(root);
    std::lock_guard guard(mutex);
    if (auto found = locks.find(key); found != locks.end())
        if (auto existing = found->second.lock()) return existing;
    // Forget folders whose locks are gone, so the map stays as small as the set in use.
    std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
    auto fresh = std::make_shared<Shared>();
    locks[key] = fresh;
    return fresh;
}

// The folder of the lock file (".kestrovan"), made when missing and opened relative to the project
// folder, never through a symbolic link, so that a link planted in the project cannot make this
// create or lock anything elsewhere. -1 when it cannot be opened.
int open_state_folder(const fs::path& root)
{
    const files::FileDescriptor folder {::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!folder) return -1;
    const std::string inner = fs::path(project_lock_file).parent_path().native();
    if (::mkdirat(folder.get(), inner.c_str(), 0777) != 0 && errno != EEXIST) return -1;
    return ::openat(folder.get(), inner.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// ".kestrovan/project.lock", opened as its folder is; -1 when it cannot be opened.
int open_lock_file(const fs::path& root)
{
    const files::FileDescriptor state {open_state_folder(root)};
    if (!state) return -1;
    const std::string name = fs::path(project_lock_file).filename().native();
    int fd = ::openat(state.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A lock file that another user made can still be locked through a read-only descriptor.
    if (fd < 0 && errno == EACCES)
        fd = ::openat(state.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    return fd;
}

// Waits for the advisory lock. A descriptor that cannot be locked (a file system without flock)
// is given up, leaving the lock within the process.
int lock_across_processes(int fd)
{
    if (fd < 0) return -1;
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether `fd` is still the lock file found at `root`. A pull or a managed install swaps another
// folder into the project's place while it holds the lock; a process that waited meanwhile then
// holds the lock of the old folder, now a backup, which nobody working on the project takes.
bool locks_the_folder_in_place(const fs::path& root, int fd)
{
    struct stat held { };
    struct stat current { };
    if (::fstat(fd, &held) != 0) return false;
    const fs::path path = root / project_lock_file;
    // Only a lock file that is no longer there counts as replaced; a path the kernel cannot look
    // up at all (too long, say) keeps the lock that was opened relative to the folder.
    if (::fstatat(AT_FDCWD, path.c_str(), &current, AT_SYMLINK_NOFOLLOW) != 0)
        return errno != ENOENT && errno != ENOTDIR;
    return held.st_dev == current.st_dev && held.st_ino == current.st_ino;
}

// The advisory lock of the folder now at `root`, taken again as long as the folder was replaced
// while this process waited; -1 when there is none to take.
int lock_folder(const fs::path& root)
{
    while (true) {
        const int fd = lock_across_processes(open_lock_file(root));
        if (fd < 0 || locks_the_folder_in_place(root, fd)) return fd;
        ::close(fd);
    }
}

} // namespace

ProjectLock::ProjectLock(std::shared_ptr<Shared> shared, const fs::path& root)
    : m_shared(std::move(shared))
    , m_lock(m_shared->mutex)
{
    if (m_shared->depth++ == 0) m_shared->fd = lock_folder(root);
}

ProjectLock::ProjectLock(ProjectLock&& other) noexcept
    : m_shared(std::move(other.m_shared))
    , m_lock(std::move(other.m_lock))
{
}

ProjectLock& ProjectLock::operator=(ProjectLock&& other) noexcept
{
    if (this != &other) {
        release();
        m_shared = std::move(other.m_shared);
        m_lock = std::move(other.m_lock);
    }
    return *this;
}

ProjectLock::~ProjectLock()
{
    release();
}

void ProjectLock::release()
{
    if (!m_lock.owns_lock()) return;
    // Closing the only descriptor of the lock file drops the advisory lock.
    if (--m_shared->depth == 0 && m_shared->fd >= 0) ::close(std::exchange(m_shared->fd, -1));
    m_lock.unlock();
}

ProjectLock lock_project(const fs::path& root)
{
    return ProjectLock(shared_of<ProjectLock::Shared>(root), root);
}

// The creation lock of one folder within this process; every field changes only under `mutex`.
struct ProjectCreationLock::Shared {
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
    size_t waiting = 0;
};

namespace {

// How often a wait for the creation lock asks whether it should stop, and looks again at a lock
// that another process holds (flock cannot wait and be stopped at once).
constexpr std::chrono::milliseconds creation_poll {10};

enum class Locked : bool { No, Yes };

// Takes the advisory lock on the state folder, or gives the folder up (-1) where it cannot be
// locked at all; Locked::No when `stopped` answered true first (the descriptor is then closed).
Locked lock_state_folder(files::FileDescriptor& fd, const std::function<bool()>& stopped)
{
    while (fd) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return Locked::Yes;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            fd.reset();
            return Locked::Yes;
        }
        if (stopped()) {
            fd.reset();
            return Locked::No;
        }
        std::this_thread::sleep_for(creation_poll);
    }
    return Locked::Yes;
}

} // namespace

ProjectCreationLock::ProjectCreationLock(std::shared_ptr<Shared> shared, files::FileDescriptor fd)
    : m_shared(std::move(shared))
    , m_fd(std::move(fd))
{
}

ProjectCreationLock::ProjectCreationLock(ProjectCreationLock&& other) noexcept = default;

ProjectCreationLock& ProjectCreationLock::operator=(ProjectCreationLock&& other) noexcept
{
    if (this != &other) {
        release();
        m_shared = std::move(other.m_shared);
        m_fd = std::move(other.m_fd);
    }
    return *this;
}

ProjectCreationLock::~ProjectCreationLock()
{
    release();
}

void ProjectCreationLock::release()
{
    if (!m_shared) return;
    // Closing the descriptor drops the advisory lock before the next thread of this process
    // takes its own.
    m_fd.reset();
    {
        std::lock_guard guard(m_shared->mutex);
        m_shared->held = false;
    }
    m_shared->released.notify_one();
    m_shared.reset();
}

std::optional<ProjectCreationLock> lock_project_creation(
    const fs::path& root, const std::function<bool()>& stopped)
{
    auto shared = shared_of<ProjectCreationLock::Shared>(root);
    {
        std::unique_lock guard(shared->mutex);
        ++shared->waiting;
        while (shared->held) {
            if (stopped()) {
                --shared->waiting;
                return std::nullopt;
            }
            shared->released.wait_for(guard, creation_poll);
        }
        shared->held = true;
    }
    // From here this thread is the one of the process that may hold the lock; it still counts as
    // waiting until another process lets go of the folder.
    files::FileDescriptor fd {open_state_folder(root)};
    const Locked locked = lock_state_folder(fd, stopped);
    {
        std::lock_guard guard(shared->mutex);
        --shared->waiting;
        if (locked == Locked::No) shared->held = false;
    }
    if (locked == Locked::No) {
        shared->released.notify_one();
        return std::nullopt;
    }
    return ProjectCreationLock(std::move(shared), std::move(fd));
}

size_t project_creation_waiters(const fs::path& root)
{
    const auto shared = shared_of<ProjectCreationLock::Shared>(root);
    std::lock_guard guard(shared->mutex);
    return shared->waiting;
}

} // namespace project
