#include "project/project_lock.h"

#include "platform/file_descriptor.h"
#include "platform/files.h"
#include "platform/name_changes.h"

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
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<Shared>> locks;
};

template<class Shared>
Registry<Shared>& registry()
{
    static Registry<Shared> instance;
    return instance;
}

template<class Shared>
std::shared_ptr<Shared> shared_of(const fs::path& root)
{
    Registry<Shared>& folders = registry<Shared>();
    const std::string key = key_of(root);
    std::lock_guard guard(folders.mutex);
    std::weak_ptr<Shared>& entry = folders.locks[key];
    if (auto existing = entry.lock()) return existing;
    auto fresh = std::make_shared<Shared>();
    entry = fresh;
    return fresh;
}

// Every reference to a folder's state is dropped under the registry's mutex, and the folder's entry
// with the last one. A thread that then looks the folder up either shares the state or comes after
// the last holder's release: were the last reference dropped outside, it could find the entry
// expired while the holder still let go, and make a fresh state with a mutex of its own beside the
// old one, leaving the two holders' work unordered.
template<class Shared>
void let_go(std::shared_ptr<Shared>& shared)
{
    if (!shared) return;
    Registry<Shared>& folders = registry<Shared>();
    std::lock_guard guard(folders.mutex);
    shared.reset();
    std::erase_if(folders.locks, [](const auto& entry) { return entry.second.expired(); });
}

// Lets go of a reference of the registry when it goes.
template<class Shared>
class Letting {
public:
    explicit Letting(std::shared_ptr<Shared>& shared)
        : m_shared(shared)
    {
    }
    Letting(const Letting&) = delete;
    Letting& operator=(const Letting&) = delete;
    ~Letting() { let_go(m_shared); }

private:
    std::shared_ptr<Shared>& m_shared;
};

// The folder that holds the lock file, ".kestrovan"; the creation lock locks the folder itself.
std::string state_folder_name()
{
    return fs::path(project_lock_file).parent_path().native();
}

// The folder of the lock file (".kestrovan"), made when missing unless `lock_file` says otherwise,
// and opened relative to the project folder, never through a symbolic link, so that a link planted
// in the project cannot make this create or lock anything elsewhere. -1 when it cannot be opened.
int open_state_folder_as(const fs::path& root, ProjectLock::LockFile lock_file)
{
    const files::FileDescriptor folder {::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!folder) return -1;
    const std::string inner = state_folder_name();
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    if (const int fd = ::openat(folder.get(), inner.c_str(), flags); fd >= 0 || errno != ENOENT) return fd;
    if (lock_file == ProjectLock::LockFile::OnlyExisting) return -1;
    if (const files::NameChange made = files::make_folder_at(folder.get(), inner);
        !made && made.error != EEXIST)
        return -1;
    return ::openat(folder.get(), inner.c_str(), flags);
}

int open_state_folder(const fs::path& root)
{
    return open_state_folder_as(root, ProjectLock::LockFile::Create);
}

// ".kestrovan/project.lock", opened as its folder is; -1 when it cannot be opened.
int open_lock_file(const fs::path& root)
{
    const files::FileDescriptor state {open_state_folder(root)};
    if (!state) return -1;
    const std::string name = fs::path(project_lock_file).filename().native();
    int fd
        = files::open_file_at(state.get(), name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600).release();
    // A lock file that another user made can still be locked through a read-only descriptor.
    if (fd < 0 && errno == EACCES) fd = files::open_in_folder(state.get(), name).release();
    return fd;
}

// ".kestrovan/project.lock" when it is there, opened for reading (enough for its advisory lock)
// without making it or its folder; -1 otherwise.
int open_existing_lock_file(const fs::path& root)
{
    const files::FileDescriptor state {open_state_folder_as(root, ProjectLock::LockFile::OnlyExisting)};
    if (!state) return -1;
    return files::open_in_folder(state.get(), fs::path(project_lock_file).filename().native()).release();
}

enum class Locked : bool { No, Yes };

// Waits for the advisory lock. A descriptor that cannot be locked (a file system without flock)
// is given up, leaving the lock within the process.
Locked wait_for_lock(files::FileDescriptor& fd)
{
    while (fd && ::flock(fd.get(), LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        fd.reset();
    }
    return Locked::Yes;
}

// Whether `fd` is still what `inner` names inside the folder at `root`. A pull, a managed install
// or a backup restore swaps another folder into the project's place; a lock taken on what was
// there before then guards the old folder, now a backup, which nobody working on the project takes.
bool is_in_place(const fs::path& root, const std::string& inner, int fd)
{
    struct stat held { };
    struct stat current { };
    if (::fstat(fd, &held) != 0) return false;
    const fs::path path = root / inner;
    // Only a lock file that is no longer there counts as replaced; a path the kernel cannot look
    // up at all (too long, say) keeps the lock that was opened relative to the folder.
    if (::fstatat(AT_FDCWD, path.c_str(), &current, AT_SYMLINK_NOFOLLOW) != 0)
        return errno != ENOENT && errno != ENOTDIR;
    return held.st_dev == current.st_dev && held.st_ino == current.st_ino;
}

// Opens with `open` what `inner` names in the folder at `root` and takes its advisory lock with
// `take`, again as long as the folder was replaced while it waited. `take` may give the descriptor
// up, leaving the lock within the process, or answer Locked::No when it was told to stop.
template<class Open, class Take>
Locked lock_in_place(
    const fs::path& root, const std::string& inner, files::FileDescriptor& fd, Open open, Take take)
{
    while (true) {
        fd = files::FileDescriptor {open(root)};
        if (take(fd) == Locked::No) return Locked::No;
        if (!fd || is_in_place(root, inner, fd.get())) return Locked::Yes;
    }
}

// The advisory lock of the lock file now at `root`; -1 when there is none to take.
int lock_folder(const fs::path& root, ProjectLock::LockFile lock_file)
{
    files::FileDescriptor fd;
    if (lock_file == ProjectLock::LockFile::OnlyExisting)
        lock_in_place(root, project_lock_file, fd, open_existing_lock_file, wait_for_lock);
    else
        lock_in_place(root, project_lock_file, fd, open_lock_file, wait_for_lock);
    return fd.release();
}

} // namespace

ProjectLock::ProjectLock(std::shared_ptr<Shared> shared, const fs::path& root, LockFile lock_file)
    : m_shared(std::move(shared))
    , m_lock(m_shared->mutex)
{
    if (m_shared->depth++ == 0) m_shared->fd = lock_folder(root, lock_file);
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
    // The mutex goes with the state when this was its last reference.
    (void)m_lock.release();
    let_go(m_shared);
}

ProjectLock lock_project(const fs::path& root)
{
    return ProjectLock(shared_of<ProjectLock::Shared>(root), root, ProjectLock::LockFile::Create);
}

ProjectLock lock_project_to_read(const fs::path& root)
{
    return ProjectLock(shared_of<ProjectLock::Shared>(root), root, ProjectLock::LockFile::OnlyExisting);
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

// Takes the advisory lock on the state folder, or gives the folder up where it cannot be locked
// at all; Locked::No when `stopped` answered true first (the descriptor is then closed).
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

// The state folder now at `root`, locked across processes (see lock_in_place).
Locked lock_state_folder_in_place(
    const fs::path& root, files::FileDescriptor& fd, const std::function<bool()>& stopped)
{
    return lock_in_place(root, state_folder_name(), fd, open_state_folder,
        [&](files::FileDescriptor& opened) { return lock_state_folder(opened, stopped); });
}

} // namespace

ProjectCreationLock::ProjectCreationLock(
    std::shared_ptr<Shared> shared, fs::path root, files::FileDescriptor fd)
    : m_shared(std::move(shared))
    , m_root(std::move(root))
    , m_fd(std::move(fd))
{
}

ProjectCreationLock::ProjectCreationLock(ProjectCreationLock&& other) noexcept = default;

ProjectCreationLock& ProjectCreationLock::operator=(ProjectCreationLock&& other) noexcept
{
    if (this != &other) {
        release();
        m_shared = std::move(other.m_shared);
        m_root = std::move(other.m_root);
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
    let_go(m_shared);
}

std::optional<ProjectLock> ProjectCreationLock::lock_project_for_save(const std::function<bool()>& stopped)
{
    while (true) {
        {
            ProjectLock lock = lock_project(m_root);
            if (!m_fd || is_in_place(m_root, state_folder_name(), m_fd.get())) return lock;
        }
        // The folder was swapped since this lock was taken. Another run may have taken the creation
        // lock of the folder now in place meanwhile, and it needs the project lock for its own
        // saves: so this waits for it without the project lock, still holding the old folder's.
        files::FileDescriptor moved;
        {
            std::lock_guard guard(m_shared->mutex);
            ++m_shared->waiting;
        }
        const Locked locked = lock_state_folder_in_place(m_root, moved, stopped);
        {
            std::lock_guard guard(m_shared->mutex);
            --m_shared->waiting;
        }
        if (locked == Locked::No) return std::nullopt;
        m_fd = std::move(moved);
    }
}

std::optional<ProjectCreationLock> lock_project_creation(
    const fs::path& root, const std::function<bool()>& stopped)
{
    auto shared = shared_of<ProjectCreationLock::Shared>(root);
    const Letting letting(shared);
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
    files::FileDescriptor fd;
    const Locked locked = lock_state_folder_in_place(root, fd, stopped);
    {
        std::lock_guard guard(shared->mutex);
        --shared->waiting;
        if (locked == Locked::No) shared->held = false;
    }
    if (locked == Locked::No) {
        shared->released.notify_one();
        return std::nullopt;
    }
    return ProjectCreationLock(std::move(shared), root, std::move(fd));
}

size_t project_creation_waiters(const fs::path& root)
{
    auto shared = shared_of<ProjectCreationLock::Shared>(root);
    const Letting letting(shared);
    std::lock_guard guard(shared->mutex);
    return shared->waiting;
}

} // namespace project
