#include "project/project_lock.h"
#include "support/eventually.h"
#include "support/lock_waiters.h"
#include "support/locking_process.h"
#include "support/temp_dir.h"

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Each thread reads the shared count, yields, then writes it back one higher: without a lock
// shared by all spellings of the folder, increments get lost. `take` returns the lock of a folder.
template<class Take>
int count_under_lock(const std::vector<std::filesystem::path>& spellings, int rounds, Take take)
{
    int count = 0;
    std::vector<std::thread> threads;
    for (const auto& root : spellings) {
        threads.emplace_back([&count, &take, root, rounds] {
            for (int i = 0; i < rounds; ++i) {
                auto lock = take(root);
                const int seen = count;
                std::this_thread::yield();
                count = seen + 1;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    return count;
}

// A lock on the folder's lock file through a description of its own, as another process holds it.
int lock_file_of(const std::filesystem::path& root, int operation)
{
    const int fd = ::open((root / project::project_lock_file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (::flock(fd, operation) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether another process would find the folder's lock file taken.
bool lock_file_is_held(const std::filesystem::path& root)
{
    if (!std::filesystem::exists(root / project::project_lock_file)) return false;
    const int probe = lock_file_of(root, LOCK_EX | LOCK_NB);
    if (probe < 0) return true;
    ::close(probe);
    return false;
}

} // namespace

TEST(ProjectLock, SerialisesChangesFromManyThreadsWhateverTheFolderIsCalled)
{
    const std::vector<std::filesystem::path> spellings
        = {"/tmp/p/one", "/tmp/p/one/", "/tmp/p/./one", "/tmp/p/x/../one", "/tmp/p/one//"};
    const auto take = [](const std::filesystem::path& root) { return project::lock_project(root); };
    EXPECT_EQ(count_under_lock(spellings, 2000, take), 5 * 2000);
}

TEST(ProjectLock, TheHolderMayTakeItAgain)
{
    test_support::TempDir dir;
    auto outer = project::lock_project(dir.path());
    {
        auto inner = project::lock_project(dir.path());
        EXPECT_TRUE(lock_file_is_held(dir.path()));
    }
    // The inner hold's end leaves the outer one in force.
    EXPECT_TRUE(lock_file_is_held(dir.path()));
}

TEST(ProjectLock, AnotherFolderIsNotHeldUp)
{
    auto held = project::lock_project("/tmp/p/first");
    auto other = std::async(std::launch::async, [] {
        auto lock = project::lock_project("/tmp/p/second");
        return true;
    });
    // Would never finish if the two folders shared a lock, and the test would hit its time limit.
    EXPECT_TRUE(other.get());
}

TEST(ProjectLock, AReleasedLockLetsTheNextThreadIn)
{
    test_support::TempDir dir;
    std::promise<void> held;
    std::promise<void> release;
    auto holder = std::async(std::launch::async, [&] {
        auto lock = project::lock_project(dir.path());
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    ASSERT_TRUE(lock_file_is_held(dir.path()));
    release.set_value();
    holder.get();
    EXPECT_FALSE(lock_file_is_held(dir.path()));
    auto lock = project::lock_project(dir.path());
    EXPECT_TRUE(lock_file_is_held(dir.path()));
}

TEST(ProjectLock, AProcessThatWaitedWhileTheFolderWasSwappedHoldsTheLockOfTheFolderNowThere)
{
    test_support::TempDir dir;
    const auto root = dir / "project";
    std::filesystem::create_directories(root / ".kestrovan");
    const int other = lock_file_of(root, LOCK_EX);
    ASSERT_GE(other, 0);
    struct stat old_file { };
    ASSERT_EQ(::fstat(other, &old_file), 0);

    std::promise<void> release;
    auto waiter = std::async(std::launch::async, [&] {
        auto lock = project::lock_project(root);
        release.get_future().wait();
    });
    // This process's waiter, on the lock file as it was (another process's wait on a file of the same
    // number elsewhere does not count). Checked without returning, here and below: the steps after it
    // are what let the waiter go, and its future would otherwise wait for it forever as the test
    // returned.
    EXPECT_TRUE(
        test_support::eventually([&] { return test_support::waits_for_lock(::getpid(), old_file.st_ino); }));

    // The other process puts another folder in the project's place, as a backup restore does.
    std::filesystem::rename(root, dir / "replaced");
    std::filesystem::create_directories(root / ".kestrovan");
    ::close(other);

    // Once the waiter is in, the lock file of the folder now at the path is taken.
    EXPECT_TRUE(test_support::eventually([&] {
        const int probe = lock_file_of(root, LOCK_EX | LOCK_NB);
        if (probe < 0) return true;
        ::close(probe);
        return false;
    }));
    release.set_value();
    waiter.get();
    const int after = lock_file_of(root, LOCK_EX | LOCK_NB);
    EXPECT_GE(after, 0);
    if (after >= 0) ::close(after);
}

namespace {

// A lock on the folder's state folder through a description of its own, as another process
// holding the creation lock has it.
int creation_lock_of_other_process(const std::filesystem::path& root, int operation)
{
    std::filesystem::create_directories(root / ".kestrovan");
    const int fd = ::open((root / ".kestrovan").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::flock(fd, operation) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TEST(ProjectCreationLock, ASecondThreadWaitsUntilTheFirstLetsGoAndTheProjectLockStaysFree)
{
    test_support::TempDir dir;
    const auto root = dir.path();
    auto first = project::lock_project_creation(root, [] { return false; });
    ASSERT_TRUE(first);
    // Other processes find it taken, and the project lock is not.
    EXPECT_LT(creation_lock_of_other_process(root, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(lock_file_is_held(root));
    {
        auto project_lock = project::lock_project(root);
    }

    std::atomic<bool> second_holds = false;
    auto second = std::async(std::launch::async, [&] {
        auto lock = project::lock_project_creation(root, [] { return false; });
        second_holds.store(lock.has_value());
    });
    // Checked without returning, here and in the tests below: the steps after it are what let the
    // waiter go, and its future would otherwise wait for it forever as the test returned.
    EXPECT_TRUE(test_support::eventually([&] { return project::project_creation_waiters(root) == 1; }));
    EXPECT_FALSE(second_holds.load());
    first.reset();
    second.get();
    EXPECT_TRUE(second_holds.load());
    EXPECT_EQ(project::project_creation_waiters(root), 0u);
    // Once nobody holds it, another process may take it.
    const int other = creation_lock_of_other_process(root, LOCK_EX | LOCK_NB);
    EXPECT_GE(other, 0);
    if (other >= 0) ::close(other);
}

TEST(ProjectCreationLock, AWaitEndsWithNothingOnceItIsToldToStopWhereverTheLockIsHeld)
{
    test_support::TempDir dir;
    const auto root = dir.path();
    for (const bool in_this_process : {true, false}) {
        SCOPED_TRACE(in_this_process ? "held in this process" : "held by another process");
        std::optional<project::ProjectCreationLock> here;
        int other = -1;
        if (in_this_process)
            here = project::lock_project_creation(root, [] { return false; });
        else
            other = creation_lock_of_other_process(root, LOCK_EX);
        ASSERT_TRUE(here || other >= 0);

        std::atomic<bool> stop = false;
        auto waiter = std::async(std::launch::async,
            [&] { return project::lock_project_creation(root, [&] { return stop.load(); }).has_value(); });
        EXPECT_TRUE(test_support::eventually([&] { return project::project_creation_waiters(root) == 1; }));
        stop.store(true);
        EXPECT_FALSE(waiter.get());
        EXPECT_EQ(project::project_creation_waiters(root), 0u);

        // The stopped waiter left nothing taken behind.
        here.reset();
        if (other >= 0) ::close(other);
        EXPECT_TRUE(project::lock_project_creation(root, [] { return true; }));
    }
}

TEST(ProjectCreationLock, AnotherProcessThatLetsGoLetsTheWaiterIn)
{
    test_support::TempDir dir;
    const auto root = dir.path();
    const int other = creation_lock_of_other_process(root, LOCK_EX);
    ASSERT_GE(other, 0);
    auto waiter = std::async(std::launch::async,
        [&] { return project::lock_project_creation(root, [] { return false; }).has_value(); });
    EXPECT_TRUE(test_support::eventually([&] { return project::project_creation_waiters(root) == 1; }));
    ::close(other);
    EXPECT_TRUE(waiter.get());
}

// A folder whose state folder cannot be made has nothing but this process's own state to order the
// holders of its creation lock. The last holder's release and the next thread's take must not
// leave them on two different states (ThreadSanitizer reports the increments when they do).
TEST(ProjectCreationLock, ThreadsTakingItInTurnOnAFolderItCannotLockAcrossProcessesNeverOverlap)
{
    test_support::TempDir dir;
    const auto missing = dir / "never-made";
    const std::vector<std::filesystem::path> spellings
        = {missing, missing / "", missing / "." / "", dir / "x" / ".." / "never-made"};
    const auto take = [](const std::filesystem::path& root) {
        auto lock = project::lock_project_creation(root, [] { return false; });
        EXPECT_TRUE(lock);
        return lock;
    };
    EXPECT_EQ(count_under_lock(spellings, 2000, take), 4 * 2000);
}

namespace {

// Whether this process has `path` open (a thread of it waits on it, say).
bool this_process_has_open(const std::filesystem::path& path)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry.path(), unreadable) == path) return true;
    }
    return false;
}

} // namespace

TEST(ProjectCreationLock, AWaiterWhoseFolderWasSwappedMeanwhileHoldsTheLockOfTheFolderNowThere)
{
    test_support::TempDir dir;
    const auto root = dir / "project";
    std::filesystem::create_directories(root / ".kestrovan");
    test_support::LockingProcess other(root / ".kestrovan");
    ASSERT_TRUE(other.holds());

    std::promise<void> release;
    auto waiter = std::async(std::launch::async, [&] {
        auto lock = project::lock_project_creation(root, [] { return false; });
        EXPECT_TRUE(lock);
        release.get_future().wait();
    });
    // The waiter stands at the state folder of the project as it was.
    EXPECT_TRUE(test_support::eventually([&] { return this_process_has_open(root / ".kestrovan"); }));

    // The other process puts another folder in the project's place, as a backup restore does, and
    // lets go of the one it replaced.
    std::filesystem::rename(root, dir / "replaced");
    std::filesystem::create_directories(root / ".kestrovan");
    other.let_go();

    // Once the waiter is in, a third process finds the creation lock of the folder now there taken.
    const bool taken = test_support::eventually(
        [&] { return !test_support::another_process_could_lock(root / ".kestrovan"); });
    EXPECT_TRUE(taken);
    EXPECT_TRUE(test_support::another_process_could_lock(dir / "replaced" / ".kestrovan"));
    release.set_value();
    waiter.get();
    EXPECT_TRUE(test_support::another_process_could_lock(root / ".kestrovan"));
}
