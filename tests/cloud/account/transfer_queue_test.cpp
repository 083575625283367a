// The queue of one transfer's files: handing out in order, the first failure in file order, cancel,
// and the work that runs beside the connections.

#include "cloud/account/transfer_queue.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The flag is shared, so a test that keeps its own copy can cancel a queue it has already built.
// Each call makes a separate flag, so a cancel never carries over to another queue.
cloud::TransferFlag fresh_transfer_flag(bool set = false)
{
    return std::make_shared<std::atomic<bool>>(set);
}

} // namespace

TEST(TransferQueue, HandsOutEveryFileOnceInOrderAndThenNone)
{
    cloud::TransferQueue queue(3, fresh_transfer_flag());
    EXPECT_EQ(queue.take(), 0u);
    EXPECT_EQ(queue.take(), 1u);
    EXPECT_EQ(queue.take(), 2u);
    EXPECT_EQ(queue.take(), std::nullopt);
    EXPECT_EQ(queue.failure(), std::nullopt);
}

TEST(TransferQueue, ACanceledTransferHandsOutNothing)
{
    const auto cancel = fresh_transfer_flag();
    cloud::TransferQueue queue(3, cancel);
    EXPECT_EQ(queue.take(), 0u);
    // Two files are still left here, so the empty take() can come only from the flag. A cancel
    // records no failure, so failure() alone does not tell a canceled transfer from a finished
    // one.
    cancel->store(true);
    EXPECT_EQ(queue.take(), std::nullopt);
    EXPECT_EQ(queue.failure(), std::nullopt);
}

TEST(TransferQueue, TheLowestFailedFileDecidesTheFailureAndStopsTheHandingOut)
{
    struct Case {
        // Listed in the order of reporting, which need not be file order. After {2, "two"} a
        // report for file 1 replaces the text because 1 is lower; a second report for file 1 does
        // not, so the first text for the same file stays.
        std::vector<std::pair<size_t, std::string>> failures;
        std::string expected;
    };
    const std::vector<Case> cases {
        {{{2, "two"}}, "two"},
        {{{2, "two"}, {1, "one"}}, "one"},
        {{{1, "one"}, {2, "two"}}, "one"},
        {{{1, "first"}, {1, "again"}}, "first"},
    };
    for (const auto& c : cases) {
        cloud::TransferQueue queue(4, fresh_transfer_flag());
        for (const auto& [index, text] : c.failures)
            queue.failed(index, text);
        EXPECT_EQ(queue.failure(), c.expected);
        // None of the four files has been taken yet, so it is the recorded failure that stops the
        // handing out.
        EXPECT_EQ(queue.take(), std::nullopt);
    }
}

TEST(TransferQueue, OnlyFilesAfterAFailedOneAreSuperseded)
{
    cloud::TransferQueue queue(4, fresh_transfer_flag());
    EXPECT_FALSE(queue.superseded(3));
    queue.failed(1, "one");
    // File 0 is not superseded by the failure of file 1: it could still fail itself and would then
    // decide the result. The comparison is strict, so the failed file does not supersede itself.
    EXPECT_FALSE(queue.superseded(0));
    EXPECT_FALSE(queue.superseded(1));
    EXPECT_TRUE(queue.superseded(2));
    EXPECT_TRUE(queue.superseded(3));
}

TEST(TransferQueue, ConnectionsDrainEveryFileAndKeepTheFirstFailureInFileOrder)
{
    cloud::TransferQueue queue(40, fresh_transfer_flag());
    std::mutex mutex;
    std::set<size_t> sent;
    std::vector<std::thread::id> workers;
    queue.run(4, [&] {
        {
            std::lock_guard lock(mutex);
            workers.push_back(std::this_thread::get_id());
        }
        queue.drain([&](size_t index) -> Result<void> {
            {
                std::lock_guard lock(mutex);
                sent.insert(index);
            }
            // Files are handed out in order, so 7 is already taken when 9 fails. If 9 reports
            // first, 7 still finishes and its lower index takes over, which makes the result
            // independent of thread timing.
            if (index == 7 || index == 9) return fail("file " + std::to_string(index));
            return {};
        });
    });
    EXPECT_EQ(queue.failure(), "file 7");
    // How many later files were started depends on timing, so file 7 is the one checked.
    EXPECT_TRUE(sent.contains(7));
    EXPECT_EQ(workers.size(), 4u);
    EXPECT_EQ(std::set<std::thread::id>(workers.begin(), workers.end()).size(), 4u);
    // The calling thread serves as one of the four connections. Reading the vector without the
    // lock relies on run() returning after its workers have ended.
    EXPECT_NE(std::find(workers.begin(), workers.end(), std::this_thread::get_id()), workers.end());
}

TEST(TransferQueue, NoMoreConnectionsThanFiles)
{
    cloud::TransferQueue queue(2, fresh_transfer_flag());
    std::atomic<size_t> workers = 0;
    queue.run(4, [&] {
        ++workers;
        queue.drain([](size_t) -> Result<void> { return {}; });
    });
    // Four connections are asked for but there are two files, so the callback runs min(4, 2) = 2
    // times.
    EXPECT_EQ(workers.load(), 2u);
    EXPECT_EQ(queue.failure(), std::nullopt);
}

TEST(TransferQueue, WorkBesideTheConnectionsReportsItsFailureBeforeAnyFiles)
{
    cloud::TransferQueue queue(2, fresh_transfer_flag());
    std::mutex mutex;
    std::set<std::thread::id> threads;
    queue.run(
        4,
        [&] {
            queue.drain([&](size_t index) -> Result<void> {
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
                return fail("file " + std::to_string(index));
            });
        },
        []() -> Result<void> { return fail("the snapshot could not be written"); });
    // Both files can fail too, yet the text of the side work ranks ahead even of "file 0".
    EXPECT_EQ(queue.failure(), "the snapshot could not be written");
    // With side work given, the connections stay off the calling thread, unlike in a run without
    // it.
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}
