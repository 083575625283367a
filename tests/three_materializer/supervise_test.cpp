// The parent's watch over a worker, with a stand-in child and a clock that moves only while the
// watcher waits, so that a failed exit check, the twelve-second limit and the memory limit are
// tested in an instant.

#include "three_materializer/supervise.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace three_materializer;
using namespace std::chrono_literals;

namespace {

struct FakeClock {
    using time_point = std::chrono::steady_clock::time_point;
    time_point current {};
    time_point now() const { return current; }
};

// What happened to a stand-in child, kept outside it because the watcher takes the child itself.
struct ChildRecord {
    int waits = 0;
    int memory_checks = 0;
    int kills = 0;
    bool reaped = false;
};

struct FakeChild {
    ChildRecord* record;
    FakeClock* clock;
    // Waits before the child reports its status (none: it never ends).
    std::optional<int> waits_until_exit;
    bool exit_check_fails = false;
    // Resident sizes reported one per check; the last one repeats.
    std::vector<size_t> resident {0};
    std::optional<std::string> memory_check_error;
    bool exited = false;

    FakeChild(ChildRecord& record_, FakeClock& clock_)
        : record(&record_)
        , clock(&clock_)
    {
    }
    FakeChild(FakeChild&& other) noexcept
        : record(std::exchange(other.record, nullptr))
        , clock(other.clock)
        , waits_until_exit(other.waits_until_exit)
        , exit_check_fails(other.exit_check_fails)
        , resident(std::move(other.resident))
        , memory_check_error(std::move(other.memory_check_error))
        , exited(other.exited)
    {
    }
    // As process::Child does: a child still running when dropped is killed, and every one is reaped.
    ~FakeChild()
    {
        if (!record) return;
        if (!exited) ++record->kills;
        record->reaped = true;
    }

    Result<std::optional<process::ExitStatus>> wait_for(std::chrono::milliseconds timeout)
    {
        ++record->waits;
        if (exit_check_fails) return fail("No child processes (os error 10)");
        if (waits_until_exit && record->waits > *waits_until_exit) {
            exited = true;
            return process::ExitStatus::exited(0);
        }
        clock->current += timeout;
        return std::optional<process::ExitStatus>();
    }
    Result<std::optional<size_t>> resident_bytes()
    {
        const size_t index = size_t(record->memory_checks++);
        if (memory_check_error) return fail(*memory_check_error);
        return std::optional<size_t>(resident[std::min(index, resident.size() - 1)]);
    }
};

// A pipe whose read end goes to a reader; the test keeps the write end, as a live child would.
struct Pipe {
    process::Fd read;
    process::Fd write;
    Pipe()
    {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        read = process::Fd(fds[0]);
        write = process::Fd(fds[1]);
    }
    // True once nobody reads the other end any more (the reader's thread has ended and closed it).
    bool reader_gone() const { return ::write(write.get(), "x", 1) < 0 && errno == EPIPE; }
};

process::BoundedReader reader_for(Pipe& pipe, size_t cap)
{
    return process::BoundedReader::start(std::move(pipe.read), cap).value();
}

} // namespace

TEST(SuperviseWorker, AFailedExitCheckKillsReapsAndStopsBothReaders)
{
    process::ignore_sigpipe();
    Pipe out;
    Pipe err;
    ChildRecord record;
    FakeClock clock;
    FakeChild child(record, clock);
    child.exit_check_fails = true;
    auto result
        = supervise_worker(std::move(child), reader_for(out, 16), reader_for(err, 16), clock, clock.now());
    EXPECT_EQ(result.error(), "Could not inspect the Three materializer: No child processes (os error 10)");
    EXPECT_EQ(record.kills, 1);
    EXPECT_TRUE(record.reaped);
    EXPECT_TRUE(out.reader_gone());
    EXPECT_TRUE(err.reader_gone());
}

TEST(SuperviseWorker, AChildStillRunningAfterTwelveSecondsIsKilledAndReaped)
{
    process::ignore_sigpipe();
    Pipe out;
    Pipe err;
    ChildRecord record;
    FakeClock clock;
    const auto started = clock.now();
    auto result = supervise_worker(
        FakeChild(record, clock), reader_for(out, 16), reader_for(err, 16), clock, started);
    EXPECT_EQ(result.error(), "Three materializer exceeded the Cloud 12-second execution timeout.");
    // Looked at every 10 ms: the look at 11.99 s lets it run on, the one at 12.00 s gives up.
    EXPECT_EQ(record.waits, 1200);
    EXPECT_EQ(clock.now() - started, std::chrono::seconds(12));
    EXPECT_EQ(record.kills, 1);
    EXPECT_TRUE(record.reaped);
    EXPECT_TRUE(out.reader_gone());
    EXPECT_TRUE(err.reader_gone());
}

TEST(SuperviseWorker, AChildGrowingPastTheMemoryLimitIsKilledAndReaped)
{
    process::ignore_sigpipe();
    const struct {
        std::vector<size_t> resident;
        std::optional<std::string> memory_check_error;
        std::string outcome; // the error text, or "" for the collected output
        int kills;
    } cases[] = {
        {{0, 500 << 20, worker_memory_limit + 1}, std::nullopt,
            "Three materializer exceeded its memory limit.", 1},
        // Exactly the limit is allowed; so is a zombie's empty figure.
        {{worker_memory_limit, 0}, std::nullopt, "", 0},
        {{0}, "No such file or directory (os error 2)",
            "Could not inspect the Three materializer: No such file or directory (os error 2)", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        Pipe out;
        Pipe err;
        out.write.reset();
        err.write.reset();
        ChildRecord record;
        FakeClock clock;
        FakeChild child(record, clock);
        child.waits_until_exit = 5;
        child.resident = c.resident;
        child.memory_check_error = c.memory_check_error;
        auto result = supervise_worker(
            std::move(child), reader_for(out, 16), reader_for(err, 16), clock, clock.now());
        if (c.outcome.empty())
            EXPECT_TRUE(result) << result.error();
        else
            EXPECT_EQ(result.error(), c.outcome);
        EXPECT_EQ(record.kills, c.kills);
        EXPECT_TRUE(record.reaped);
    }
}

TEST(SuperviseWorker, AnExitedChildsOutputsAreCollected)
{
    Pipe out;
    Pipe err;
    ASSERT_EQ(::write(out.write.get(), "{}", 2), 2);
    ASSERT_EQ(::write(err.write.get(), "note", 4), 4);
    out.write.reset();
    err.write.reset();
    ChildRecord record;
    FakeClock clock;
    FakeChild child(record, clock);
    child.waits_until_exit = 3;
    auto result
        = supervise_worker(std::move(child), reader_for(out, 16), reader_for(err, 16), clock, clock.now());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, process::ExitStatus::exited(0));
    EXPECT_EQ(result->out, "{}");
    EXPECT_EQ(result->err, "note");
    EXPECT_EQ(record.waits, 4);
    EXPECT_EQ(record.memory_checks, 3);
    EXPECT_EQ(record.kills, 0);
}

TEST(ReadLimited, MoreThanTheLimitIsRefusedAndExactlyTheLimitPasses)
{
    for (const auto& [bytes, passes] :
        {std::pair {std::string(8, 'a'), true}, {std::string(9, 'a'), false}}) {
        Pipe pipe;
        ASSERT_EQ(::write(pipe.write.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
        pipe.write.reset();
        auto reader = reader_for(pipe, 9);
        auto result = read_limited(reader, 8);
        if (passes)
            EXPECT_EQ(result.value(), bytes);
        else
            EXPECT_EQ(result.error(), "Three materializer process output exceeded its size limit.");
    }
}
