#include "project/project_lock.h"

#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

// Each thread reads the shared count, yields, then writes it back one higher: without a lock
// shared by all spellings of the folder, increments get lost.
int count_under_lock(const std::vector<std::filesystem::path>& spellings, int rounds)
{
    int count = 0;
    std::vector<std::thread> threads;
    for (const auto& root : spellings) {
        threads.emplace_back([&count, root, rounds] {
            for (int i = 0; i < rounds; ++i) {
                auto lock = project::lock_project(root);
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

} // namespace

TEST(ProjectLock, SerialisesChangesFromManyThreadsWhateverTheFolderIsCalled)
{
    const std::vector<std::filesystem::path> spellings
        = {"/tmp/p/one", "/tmp/p/one/", "/tmp/p/./one", "/tmp/p/x/../one", "/tmp/p/one//"};
    EXPECT_EQ(count_under_lock(spellings, 2000), 5 * 2000);
}

TEST(ProjectLock, TheHolderMayTakeItAgain)
{
    auto outer = project::lock_project("/tmp/p/reentrant");
    auto inner = project::lock_project("/tmp/p/reentrant");
    SUCCEED();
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
    std::promise<void> release;
    auto holder = std::async(std::launch::async, [&release] {
        auto lock = project::lock_project("/tmp/p/handover");
        release.get_future().wait();
    });
    release.set_value();
    holder.get();
    auto lock = project::lock_project("/tmp/p/handover");
    SUCCEED();
}
