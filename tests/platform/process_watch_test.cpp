// Children watched by the process's one watch thread, and what a watched write takes for a stall:
// neither input taken nor processor time used for the whole limit.

#include "platform/process.h"
#include "support/eventually.h"

#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Bash burns processor time in its own process for `microseconds`, then runs `then`.
process::Options bash_working_then(std::string_view microseconds, std::string_view then)
{
    process::Options options;
    options.program = "bash";
    // EPOCHREALTIME is bash's clock in seconds with six decimals; removing every non-digit leaves
    // whole microseconds, so 12.500000 becomes 12500000, and adding 600000 sets an end 0.6 seconds
    // later. The loop uses only shell built-ins, so its processor time counts for the child itself
    // and not for a helper process. A value of "0" goes almost straight to `then`.
    options.args = {"-c",
        "end=$(( ${EPOCHREALTIME//[!0-9]/} + " + std::string(microseconds)
            + " )); while (( ${EPOCHREALTIME//[!0-9]/} < end )); do :; done; " + std::string(then)};
    return options;
}

// What a handler has been given, and on which threads.
struct WatchedEvents {
    // Guards the fields below: the handler fills them on another thread while the test polls and
    // reads them.
    std::mutex mutex;
    std::string out;
    std::string err;
    std::vector<std::string> errors;
    std::optional<process::ExitStatus> status;
    bool terminated = false;
    bool after_termination = false;
    std::set<std::thread::id> threads;

    // `self` must own this same object. The returned handler holds a share of it, so the record
    // outlives the test body if an event still arrives after an early return.
    process::EventHandler handler(const std::shared_ptr<WatchedEvents>& self)
    {
        return [self](process::Event event) {
            std::lock_guard lock(self->mutex);
            self->threads.insert(std::this_thread::get_id());
            // Checked before the switch, so the first termination does not set the flag, but a
            // second one or any later output does.
            if (self->terminated) self->after_termination = true;
            switch (event.kind) {
            case process::Event::Kind::Stdout:
                self->out += event.bytes;
                break;
            case process::Event::Kind::Stderr:
                self->err += event.bytes;
                break;
            case process::Event::Kind::Error:
                self->errors.push_back(event.bytes);
                break;
            case process::Event::Kind::Terminated:
                self->status = event.status;
                self->terminated = true;
                break;
            }
        };
    }

    bool ended()
    {
        std::lock_guard lock(mutex);
        return terminated;
    }
};

// For a process that is not our own child, where waitpid cannot answer. Signal 0 only probes, and
// just ESRCH counts as gone; a zombie still counts as present.
bool outside_process_is_gone(pid_t pid)
{
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

} // namespace

TEST(ProcessWatch, WatchedChildrenDeliverTheirOutputThenOneTerminationAllOnOneThread)
{
    constexpr int children = 6;
    std::vector<std::shared_ptr<WatchedEvents>> seen;
    std::vector<process::StreamedChild> handles;
    for (int i = 0; i < children; ++i) {
        process::Options options;
        options.program = "/bin/sh";
        // The first argument after a -c script becomes $0, so each shell learns its index there
        // and repeats it both on stderr and as its exit code. A mix-up between children would show
        // in either.
        options.args = {"-c", "cat; printf 'done %s' \"$0\" >&2; exit \"$0\"", std::to_string(i)};
        options.stdin_mode = process::Stdio::Piped;
        seen.push_back(std::make_shared<WatchedEvents>());
        auto child = process::spawn_watched(options, seen.back()->handler(seen.back()));
        ASSERT_TRUE(child) << child.error();
        ASSERT_TRUE(child->write_stdin("input " + std::to_string(i)));
        handles.push_back(std::move(*child));
    }
    // Their input closes; each cat ends.
    handles.clear();

    std::set<std::thread::id> threads;
    for (int i = 0; i < children; ++i) {
        WatchedEvents& s = *seen[i];
        // The poll comes before the lock because ended() takes the same mutex, which is not
        // recursive; the other way round would deadlock.
        ASSERT_TRUE(test_support::eventually([&] { return s.ended(); }));
        std::lock_guard lock(s.mutex);
        EXPECT_EQ(s.out, "input " + std::to_string(i));
        EXPECT_EQ(s.err, "done " + std::to_string(i));
        EXPECT_TRUE(s.errors.empty());
        ASSERT_TRUE(s.status);
        EXPECT_EQ(s.status->code(), i);
        EXPECT_FALSE(s.after_termination);
        threads.insert(s.threads.begin(), s.threads.end());
    }
    // The ids are merged over all six children, so a size of one means they shared a single
    // thread, and the next check rules out the test's own.
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST(ProcessWatch, AWatchedChildsEndIsReportedWhileWhatItStartedStillHoldsItsOutput)
{
    process::Options options;
    options.program = "/bin/sh";
    // The background sleep inherits the shell's stdout, so that pipe reaches no end of file for
    // 600 seconds. The termination therefore has to come from the shell's exit, not from its
    // output closing. `$!` prints the id of the sleep, so the test can find and end it.
    options.args = {"-c", "sleep 600 & echo $!; exit 3"};
    auto seen = std::make_shared<WatchedEvents>();
    auto child = process::spawn_watched(options, seen->handler(seen));
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(test_support::eventually([&] { return seen->ended(); }));
    std::lock_guard lock(seen->mutex);
    ASSERT_TRUE(seen->status);
    EXPECT_EQ(seen->status->code(), 3);
    // The shell said which process holds its output; it still does.
    ASSERT_FALSE(seen->out.empty());
    const pid_t holder = pid_t(std::stoi(seen->out));
    EXPECT_FALSE(outside_process_is_gone(holder));
    ::kill(holder, SIGKILL);
}

TEST(ProcessWatch, ProcessorTimeGrowsWhileTheChildWorksAndIsUnknownOnceItsEndIsCollected)
{
    auto child = process::Child::spawn(bash_working_then("600000", "exit 0"));
    ASSERT_TRUE(child) << child.error();
    auto first = child->processor_time();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(*first);
    // An error or an empty value counts as "not yet" here, so only a real increase over the first
    // reading ends the poll. The 0.6 seconds of work leave time for one to show.
    EXPECT_TRUE(test_support::eventually([&] {
        auto now = child->processor_time();
        return now && *now && **now > **first;
    }));
    ASSERT_TRUE(child->wait());
    auto collected = child->processor_time();
    ASSERT_TRUE(collected) << collected.error();
    // After the wait has collected the child, its time is an empty value within a successful
    // result, not an error.
    EXPECT_EQ(*collected, std::nullopt);
}

TEST(ProcessWatch, AWatchedWriteWaitsForAChildThatWorksAndStopsAtOneThatNeitherReadsNorWorks)
{
    struct Case {
        std::string what;
        process::Options options;
        bool stop_it;
        process::WriteEnd end;
    };
    // The scripts end in exec, so cat or sleep keeps the spawned process id, and the process being
    // watched is the one that reads or idles. The first row must not stall although no input is
    // taken for 2 seconds against a limit of 500 ms, because the processor time it uses counts as
    // progress.
    Case cases[] = {
        // Busy for four stall limits before it reads anything.
        {"works, then reads", bash_working_then("2000000", "exec cat > /dev/null"), false,
            process::WriteEnd::Written},
        {"waits without working", bash_working_then("0", "exec sleep 600"), false,
            process::WriteEnd::Stalled},
        {"is stopped", bash_working_then("0", "exec cat > /dev/null"), true, process::WriteEnd::Stalled},
    };
    // Far more than the pipe holds.
    const std::string bytes(4 << 20, 'x');
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.options.stdin_mode = process::Stdio::Piped;
        auto child = process::Child::spawn(c.options);
        ASSERT_TRUE(child) << child.error();
        if (c.stop_it) {
            // A stopped process can neither read nor use processor time, so it must count as
            // stalled even though its script would read everything.
            ASSERT_EQ(::kill(child->id(), SIGSTOP), 0);
        }
        // A default stop token can never ask for a stop, so the result depends on the child's
        // behaviour alone.
        auto end = child->write_stdin_watched(bytes, std::stop_token(), 500ms);
        ASSERT_TRUE(end) << end.error();
        EXPECT_EQ(*end, c.end);
        (void)child->kill();
    }
}
