#include "project/project_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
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

// The registry holds weak references, so the lock of a folder that nobody is working on goes
// away; a new lock then makes a fresh one.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<ProjectLock::Shared>> locks;
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

std::string key_of(const fs::path& root)
{
    std::string key = root.lexically_normal().native();
    while (key.size() > 1 && key.ends_with('/'))
        key.pop_back();
    return key;
}

std::shared_ptr<ProjectLock::Shared> shared_of(const fs::path& root)
{
    Registry& all = registry();
    const std::string key = key_of(root);
    std::lock_guard guard(all.mutex);
    if (auto found = all.locks.find(key); found != all.locks.end())
        if (auto existing = found->second.lock()) return existing;
    // Forget folders whose locks are gone, so the map stays as small as the set in use.
    std::erase_if(all.locks, [](const auto& entry) { return entry.second.expired(); });
    auto fresh = std::make_shared<ProjectLock::Shared>();
    all.locks[key] = fresh;
    return fresh;
}

// Owns a descriptor for the length of one function.
struct ScopedFd {
    int fd;
    ~ScopedFd()
    {
        if (fd >= 0) ::close(fd);
    }
};

// ".kestrovan/project.lock" opened relative to the folder, never through a symbolic link, so that
// a link planted in the project cannot make this create or lock a file elsewhere. -1 when it
// cannot be opened.
int open_lock_file(const fs::path& root)
{
    const ScopedFd folder {::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd < 0) return -1;
    const fs::path lock_file(project_lock_file);
    const std::string inner = lock_file.parent_path().native();
    const std::string name = lock_file.filename().native();
    if (::mkdirat(folder.fd, inner.c_str(), 0777) != 0 && errno != EEXIST) return -1;
    const ScopedFd state {
        ::openat(folder.fd, inner.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (state.fd < 0) return -1;
    int fd = ::openat(state.fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A lock file that another user made can still be locked through a read-only descriptor.
    if (fd < 0 && errno == EACCES) fd = ::openat(state.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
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
    return ProjectLock(shared_of(root), root);
}

} // namespace project
