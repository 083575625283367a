// The parent's watch over a worker, with a stand-in child and a clock that moves only when the
// watcher sleeps, so that a failed exit check and the twelve-second limit are tested in an instant.

#include "three_materializer/supervise.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace three_materializer;
using namespace std::chrono_literals;

namespace {

struct FakeChild {
    // Exit checks before the child reports its status (none: it never ends).
    std::optional<int> checks_until_exit;
    bool exit_check_fails = false;
    int checks = 0;
    int kills = 0;
    int waits = 0;

    Result<std::optional<process::ExitStatus>> try_wait()
    {
        ++checks;
        if (exit_check_fails) return fail("No child processes (os error 10)");
        if (checks_until_exit && checks > *checks_until_exit) return process::ExitStatus::exited(0);
        return std::optional<process::ExitStatus>();
    }
    Result<void> kill()
    {
        ++kills;
        return {};
    }
    Result<process::ExitStatus> wait()
    {
        ++waits;
        return process::ExitStatus::signaled(9);
    }
};

struct FakeClock {
    using time_point = std::chrono::steady_clock::time_point;
    time_point current {};
    int sleeps = 0;
    time_point now() const { return current; }
    void sleep_for(std::chrono::milliseconds step)
    {
        ++sleeps;
        current += step;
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
    FakeChild child;
    child.exit_check_fails = true;
    FakeClock clock;
    auto result = supervise_worker(child, reader_for(out, 16), reader_for(err, 16), clock, clock.now());
    EXPECT_EQ(result.error(), "Could not inspect the Three materializer: No child processes (os error 10)");
    EXPECT_EQ(child.kills, 1);
    EXPECT_EQ(child.waits, 1);
    EXPECT_TRUE(out.reader_gone());
    EXPECT_TRUE(err.reader_gone());
}

TEST(SuperviseWorker, AChildStillRunningAfterTwelveSecondsIsKilledAndReaped)
{
    process::ignore_sigpipe();
    Pipe out;
    Pipe err;
    FakeChild child;
    FakeClock clock;
    auto result = supervise_worker(child, reader_for(out, 16), reader_for(err, 16), clock, clock.now());
    EXPECT_EQ(result.error(), "Three materializer exceeded the Cloud 12-second execution timeout.");
    // Polled every 10 ms: the check at 11.99 s lets it run on, the one at 12.00 s gives up.
    EXPECT_EQ(clock.sleeps, 1200);
    EXPECT_EQ(child.checks, 1201);
    EXPECT_EQ(child.kills, 1);
    EXPECT_EQ(child.waits, 1);
    EXPECT_TRUE(out.reader_gone());
    EXPECT_TRUE(err.reader_gone());
}

TEST(SuperviseWorker, AnExitedChildsOutputsAreCollected)
{
    Pipe out;
    Pipe err;
    ASSERT_EQ(::write(out.write.get(), "{}", 2), 2);
    ASSERT_EQ(::write(err.write.get(), "note", 4), 4);
    out.write.reset();
    err.write.reset();
    FakeChild child;
    child.checks_until_exit = 3;
    FakeClock clock;
    auto result = supervise_worker(child, reader_for(out, 16), reader_for(err, 16), clock, clock.now());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, process::ExitStatus::exited(0));
    EXPECT_EQ(result->out, "{}");
    EXPECT_EQ(result->err, "note");
    EXPECT_EQ(clock.sleeps, 3);
    EXPECT_EQ(child.kills, 0);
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
