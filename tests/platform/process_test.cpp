/*
 * Runs real programs such as sh, cat, sleep and ls to check how a child starts, what environment,
 * folder and descriptors it receives, how bytes move through its pipes and how its end is
 * reported. Tests typically fill an Options value, spawn through must() and collect the end
 * through finish(), which turns a hang into a failure. Where a test captures a piped stream
 * itself, a BoundedReader starts before the wait, because a child blocked on a full pipe could not
 * exit. The last two tests use spawn_streamed instead, where output and the end arrive as events
 * from one queue that closes after the termination event.
 */
#include "platform/process.h"
#include "support/eventually.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using process::Child;
using process::ExitStatus;
using process::Options;
using process::Stdio;

namespace {

// Generous: a bound that a healthy run never gets near, so a hang fails instead of stalling.
constexpr auto deadline = 20s;

// Turns an error value into an exception carrying its text, which GoogleTest reports as a failure
// of the running test. The ASSERT macros return from the enclosing function without a value, so
// helpers that return something, like finish(), need this instead.
template<class T>
T must(Result<T> result)
{
    if (!result) throw std::runtime_error(result.error());
    return std::move(*result);
}

// The whole script travels as one argument after -c, so quotes, redirections and $$ are read by
// the child shell and need no escaping here beyond that of C++.
Options shell(std::string script)
{
    Options options;
    options.program = "/bin/sh";
    options.args = {"-c", std::move(script)};
    return options;
}

Options program(std::string path, std::vector<std::string> args = {})
{
    Options options;
    options.program = std::move(path);
    options.args = std::move(args);
    return options;
}

// Three outcomes are told apart: must() throws if the wait itself failed, an empty optional means
// the deadline passed with the child still running, and otherwise the status is returned. When it
// throws, unwinding destroys the caller's Child, which kills and reaps the process.
ExitStatus finish(Child& child)
{
    auto status = must(child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(deadline)));
    if (!status) throw std::runtime_error("the child did not end in time");
    return *status;
}

// With WNOHANG, waitpid gives 0 for a child that still runs and the id for a zombie, and both read
// as false here. Asking about a zombie also reaps it, so a second call would then answer true;
// call it once per check.
bool is_gone(pid_t pid)
{
    // Reaped: no child of ours with that id remains, not even a zombie.
    return waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

struct TempFolder {
    std::filesystem::path path;
    TempFolder()
    {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer that holds
        // the finished name afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "process-test-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
};

} // namespace

TEST(Process, BytesWrittenToCatComeBackOnItsStandardOutput)
{
    Options options;
    options.program = "/bin/cat";
    options.stdin_mode = Stdio::Piped;
    options.stdout_mode = Stdio::Piped;
    Child child = must(Child::spawn(options));
    // Far more than a pipe holds, so the write blocks until cat has passed it on to the reader.
    std::string sent = "hello\n";
    // The explicit length of 10 keeps the leading NUL, at which a plain C string would end: three
    // raw bytes plus the seven characters of " binary". With "hello\n" that makes 16 bytes, and
    // sixteen doublings bring it to exactly 1 MiB.
    sent += std::string("\0\x01\xff binary", 10);
    while (sent.size() < (1 << 20))
        sent += sent;
    // The reader has to run before the write starts. With nobody draining its output, cat would
    // block on a full pipe, stop reading its input, and the write would not return. The 4 MiB cap
    // is four times what is sent, so nothing may be cut.
    auto reader = must(process::BoundedReader::start(child.take_stdout(), 4 << 20));
    ASSERT_TRUE(child.write_stdin(sent));
    // Closing the input is what gives cat its end of file; without it, finish() would run into the
    // deadline.
    child.close_stdin();
    EXPECT_EQ(finish(child), ExitStatus::exited(0));
    auto captured = must(reader.join());
    EXPECT_EQ(captured.bytes, sent);
    EXPECT_FALSE(captured.truncated);
}

TEST(Process, ExitStatusesReadAsTheUsualUnixTexts)
{
    struct Case {
        const char* script;
        const char* text;
        std::optional<int> code;
        std::optional<int> signal;
    };
    // $$ is the shell's own id, so the last two scripts kill the very process that was spawned,
    // and the signal is seen directly instead of as an exit code of some parent shell.
    const Case cases[] = {
        {"exit 0", "exit status: 0", 0, std::nullopt},
        {"exit 3", "exit status: 3", 3, std::nullopt},
        {"exit 255", "exit status: 255", 255, std::nullopt},
        {"kill -KILL $$", "signal: 9 (SIGKILL)", std::nullopt, SIGKILL},
        {"kill -TERM $$", "signal: 15 (SIGTERM)", std::nullopt, SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        Child child = must(Child::spawn(shell(c.script)));
        const ExitStatus status = finish(child);
        EXPECT_EQ(status.text(), c.text);
        EXPECT_EQ(status.code(), c.code);
        EXPECT_EQ(status.signal(), c.signal);
        // An empty optional does not equal 0, so this expects success for "exit 0" alone and
        // failure for both signal cases.
        EXPECT_EQ(status.success(), c.code == 0);
    }
}

// Builds statuses directly, without a child, so that a core dump can be covered whatever the
// machine's limits allow. The core flag adds its text after the signal's name.
TEST(Process, SignalsWithoutANameAndCoreDumpsReadAsTheirNumbers)
{
    EXPECT_EQ(ExitStatus::signaled(40).text(), "signal: 40");
    EXPECT_EQ(ExitStatus::signaled(SIGSEGV, true).text(), "signal: 11 (SIGSEGV) (core dumped)");
    EXPECT_EQ(ExitStatus::signaled(SIGPIPE).text(), "signal: 13 (SIGPIPE)");
}

TEST(Process, AProgramThatCannotStartIsAnErrorValueAndNotExitStatus127)
{
    TempFolder folder;
    const auto not_executable = folder.path / "plain.txt";
    // The temporary stream closes at the end of this statement, so the file is complete before any
    // spawn. It is created without an execute bit, which is why the start fails although it has a
    // valid first line.
    std::ofstream(not_executable) << "#!/bin/sh\n";
    struct Case {
        std::string program;
        std::filesystem::path working_dir;
        std::string error;
    };
    // In the last row the program exists and only the working folder is missing, so a failure in
    // the child's setup must come back as an error just like a failed exec.
    const Case cases[] = {
        {"/nonexistent/program", {}, "No such file or directory (os error 2)"},
        {"kestrovan-no-such-program", {}, "No such file or directory (os error 2)"},
        {not_executable.string(), {}, "Permission denied (os error 13)"},
        {"/bin/true", folder.path / "missing", "No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        Options options;
        options.program = c.program;
        options.working_dir = c.working_dir;
        auto child = Child::spawn(options);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error(), c.error);
    }
}

TEST(Process, ABareNameIsFoundInThePathThatTheChildWillHave)
{
    auto found = process::run_and_collect([] {
        Options options;
        options.program = "sh";
        options.args = {"-c", "exit 7"};
        return options;
    }());
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->status.code(), 7);

    Options hidden;
    hidden.program = "sh";
    // Only the child's PATH is changed. The test's own PATH would find sh, as the first half
    // shows, so a lookup that used it would start the shell and fail the check.
    hidden.env = {{"PATH", "/nonexistent"}};
    auto missing = Child::spawn(hidden);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Process, AClearedEnvironmentHoldsExactlyTheGivenVariables)
{
    Options options;
    options.program = "/usr/bin/env";
    options.environment = process::Environment::Clear;
    // ALPHA is given twice. The expected text has BETA first, so the later ALPHA takes its own
    // place in the order instead of overwriting the value at the first one's position.
    options.env = {{"ALPHA", "1"}, {"BETA", "two words"}, {"ALPHA", "later wins"}};
    auto output = must(process::run_and_collect(options));
    EXPECT_EQ(output.out, "BETA=two words\nALPHA=later wins\n");
    EXPECT_TRUE(output.status.success());
}

TEST(Process, AnInheritedEnvironmentKeepsTheEditorsVariablesUnderTheGivenOnes)
{
    ASSERT_EQ(setenv("KESTROVAN_PROCESS_TEST_KEPT", "kept", 1), 0);
    ASSERT_EQ(setenv("KESTROVAN_PROCESS_TEST_REPLACED", "old", 1), 0);
    Options options = shell("printf '%s %s %s' \"$KESTROVAN_PROCESS_TEST_KEPT\" "
                            "\"$KESTROVAN_PROCESS_TEST_REPLACED\" \"$KESTROVAN_PROCESS_TEST_ADDED\"");
    // Of the three variables, one is only inherited, one is inherited and overridden, and one
    // exists only here, which gives "kept new added".
    options.env = {{"KESTROVAN_PROCESS_TEST_REPLACED", "new"}, {"KESTROVAN_PROCESS_TEST_ADDED", "added"}};
    auto output = must(process::run_and_collect(options));
    EXPECT_EQ(output.out, "kept new added");
}

TEST(Process, TheChildRunsInTheGivenWorkingFolder)
{
    TempFolder folder;
    Options options = shell("pwd -P");
    options.working_dir = folder.path;
    auto output = must(process::run_and_collect(options));
    // pwd -P prints the path with links resolved, so the expected side is made canonical too;
    // otherwise a temporary folder reached through a link would not compare equal.
    EXPECT_EQ(output.out, std::filesystem::canonical(folder.path).string() + "\n");
}

TEST(Process, RunAndCollectGathersBothStreamsAndTheStatus)
{
    // No stream mode is set here, yet both outputs are gathered. Exit code 4 arrives inside the
    // status: a child that ran and failed is still a successful result, so must() does not throw.
    auto output = must(process::run_and_collect(shell("printf out; printf err >&2; exit 4")));
    EXPECT_EQ(output.out, "out");
    EXPECT_EQ(output.err, "err");
    EXPECT_EQ(output.status.text(), "exit status: 4");
}

TEST(Process, AHangingChildIsKilledAndReapedAfterItsTimeOut)
{
    Options options = program("/bin/sleep", {"30"});
    Child child = must(Child::spawn(options));
    const pid_t pid = child.id();
    // A wait that times out leaves the child running and reports an empty optional, not an error,
    // so the later kill still has something to end.
    EXPECT_EQ(must(child.wait_for(50ms)), std::nullopt);
    EXPECT_EQ(must(child.try_wait()), std::nullopt);
    ASSERT_TRUE(child.kill());
    EXPECT_EQ(finish(child).text(), "signal: 9 (SIGKILL)");
    EXPECT_TRUE(is_gone(pid));
    EXPECT_TRUE(child.kill()) << "killing an ended child succeeds";
}

TEST(Process, DroppingARunningChildKillsAndReapsIt)
{
    pid_t pid = -1;
    {
        Options options = program("/bin/sleep", {"30"});
        options.stdin_mode = Stdio::Piped;
        Child child = must(Child::spawn(options));
        pid = child.id();
    }
    EXPECT_TRUE(is_gone(pid));
    // Signal 0 delivers nothing and only asks whether the id exists. A zombie would still count as
    // existing, so this fails unless the dropped Child was reaped as well as killed.
    EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(Process, AKillFromAnotherThreadEndsAWaitInProgress)
{
    Options options = program("/bin/sleep", {"30"});
    Child child = must(Child::spawn(options));
    // The lambda borrows child by reference. The future is declared after child and so is
    // destroyed first, and its destructor waits for the thread, which keeps the reference valid on
    // every way out.
    auto waited = std::async(std::launch::async, [&] { return child.wait(); });
    ASSERT_EQ(waited.wait_for(20ms), std::future_status::timeout);
    ASSERT_TRUE(child.kill());
    ASSERT_EQ(waited.wait_for(deadline), std::future_status::ready);
    auto status = waited.get();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal(), SIGKILL);
}

TEST(Process, OutputBeyondTheCapIsCutAndTheWriterStillFinishes)
{
    struct Case {
        size_t written;
        size_t cap;
        bool truncated;
    };
    // The rows sit on both sides of the cap: 65,536 bytes into a cap of 65,536 is complete, one
    // byte more is cut. In the first row the reader must keep draining after its cap is full, or
    // head would block on the pipe and finish() would time out.
    const Case cases[] = {
        {10'000'000, 65'536, true},
        {65'536, 65'536, false},
        {65'537, 65'536, true},
        {0, 16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        Options options = shell("head -c " + std::to_string(c.written) + " /dev/zero");
        options.stdout_mode = Stdio::Piped;
        Child child = must(Child::spawn(options));
        auto reader = must(process::BoundedReader::start(child.take_stdout(), c.cap));
        EXPECT_EQ(finish(child), ExitStatus::exited(0));
        auto captured = must(reader.join());
        EXPECT_EQ(captured.bytes.size(), std::min(c.written, c.cap));
        EXPECT_EQ(captured.truncated, c.truncated);
    }
}

TEST(Process, AReaderDroppedBeforeItsChildEndsStopsWithoutWaitingForIt)
{
    Options options = program("/bin/sleep", {"30"});
    options.stdout_mode = Stdio::Piped;
    Child child = must(Child::spawn(options));
    // The reader moves into the task and is destroyed there, while sleep holds the other end of
    // the pipe open for 30 seconds. A destructor waiting for end of file would outlast the
    // 20-second deadline, so the test can tell the two apart.
    auto dropped = std::async(std::launch::async,
        [reader = must(process::BoundedReader::start(child.take_stdout(), 16))]() mutable {
            auto gone = std::move(reader);
        });
    EXPECT_EQ(dropped.wait_for(deadline), std::future_status::ready);
}

TEST(Process, TheChildSeesOnlyDescriptorsZeroToTwo)
{
    // A descriptor the editor opened without close-on-exec must still not reach the child.
    const int leaky = open("/dev/null", O_RDONLY);
    // Below 3 it would be one of the standard descriptors and the listing would prove nothing. If
    // 3 leaked, ls would open its folder as 4 and the set would differ.
    ASSERT_GE(leaky, 3);
    Options options;
    options.program = "/bin/ls";
    options.args = {"-1", "/proc/self/fd"};
    options.stdin_mode = Stdio::Piped;
    options.stderr_mode = Stdio::Null;
    auto output = process::run_and_collect(options);
    close(leaky);
    ASSERT_TRUE(output) << output.error();
    std::set<std::string> seen;
    std::istringstream lines(output->out);
    for (std::string line; std::getline(lines, line);)
        seen.insert(line);
    // 3 is the folder ls opened to list itself.
    EXPECT_EQ(seen, (std::set<std::string> {"0", "1", "2", "3"}));
}

TEST(Process, WritingToAChildThatHasExitedFailsWithoutKillingTheEditor)
{
    Options options;
    options.program = "/bin/true";
    options.stdin_mode = Stdio::Piped;
    Child child = must(Child::spawn(options));
    // Waiting first makes sure the reading end is gone, so the write meets a broken pipe and
    // cannot slip into the buffer of a child that has yet to exit.
    EXPECT_TRUE(finish(child).success());
    auto written = child.write_stdin(std::string(1 << 16, 'x'));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Broken pipe (os error 32)");

    child.close_stdin();
    EXPECT_FALSE(child.has_stdin());
    EXPECT_EQ(child.write_stdin("x").error(), "Bad file descriptor (os error 9)");
}

TEST(Process, FinishedChildrenLeaveNoDescriptorOpenInTheEditor)
{
    const auto count_open = [] {
        // The iterator opens a descriptor of its own while it counts. Both counts include it, so
        // it cancels out.
        return std::distance(
            std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator {});
    };
    const auto before = count_open();
    for (int i = 0; i < 5; ++i) {
        Options options = shell("cat >/dev/null; echo out; echo err >&2");
        options.stdin_mode = Stdio::Piped;
        options.stdout_mode = Stdio::Piped;
        options.stderr_mode = Stdio::Piped;
        Child child = must(Child::spawn(options));
        auto reader = must(process::BoundedReader::start(child.take_stdout(), 16));
        child.close_stdin();
        EXPECT_TRUE(finish(child).success());
        EXPECT_EQ(must(reader.join()).bytes, "out\n");
        ASSERT_TRUE(process::run_and_collect(shell("exit 1")));
        // Each round covers a reader with a piped but untaken stderr, a collected run and a spawn
        // that fails, since each path has its own pipe ends to close.
        ASSERT_FALSE(Child::spawn(program("/nonexistent")));
    }
    // Tasks of earlier tests may still be letting go of their own descriptors.
    test_support::eventually([&] { return count_open() <= before; }, deadline);
    EXPECT_EQ(count_open(), before);
}

TEST(Process, TheChildGetsTheDefaultSigpipeBackEvenThoughTheEditorIgnoresIt)
{
    // An ignored signal stays ignored across exec, so without a reset during the spawn yes would
    // inherit this setting.
    process::ignore_sigpipe();
    // `yes` writing into a pipe whose reader has gone dies of SIGPIPE only if it was not ignored.
    Options options = shell("exec yes");
    options.stdout_mode = Stdio::Piped;
    Child child = must(Child::spawn(options));
    // Closes the reading end, so the next write by yes raises SIGPIPE. The script uses exec, so
    // yes is the spawned process itself and its signal is not turned into a shell's exit code.
    child.take_stdout().reset();
    EXPECT_EQ(finish(child).text(), "signal: 13 (SIGPIPE)");
}

TEST(Process, AStreamedChildDeliversItsOutputThenOneTerminationEvent)
{
    Options options = shell("cat; printf done >&2; exit 5");
    options.stdin_mode = Stdio::Piped;
    auto streamed = must(process::spawn_streamed(options));
    ASSERT_TRUE(streamed.child.write_stdin(std::string_view("frame bytes")));
    {
        // Unlike a dropped Child, a dropped streamed handle does not kill: the process runs on to
        // its own exit, which the code 5 below confirms.
        auto released = std::move(streamed.child);
    } // closes its input; cat ends

    std::string out;
    std::string err;
    std::optional<ExitStatus> status;
    // Output may arrive in several pieces, so each stream is joined up until the queue closes. A
    // time-out also leaves the loop, but fails the check for Closed.
    for (;;) {
        auto event = streamed.events.receive_for(deadline);
        if (!event) {
            EXPECT_EQ(event.error(), tasks::WaitError::Closed);
            break;
        }
        ASSERT_FALSE(status) << "nothing may follow the termination event";
        switch (event->kind) {
        case process::Event::Kind::Stdout:
            out += event->bytes;
            break;
        case process::Event::Kind::Stderr:
            err += event->bytes;
            break;
        case process::Event::Kind::Error:
            ADD_FAILURE() << event->bytes;
            break;
        case process::Event::Kind::Terminated:
            status = event->status;
            break;
        }
    }
    EXPECT_EQ(out, "frame bytes");
    EXPECT_EQ(err, "done");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 5);
}

TEST(Process, KillingAStreamedChildEndsItsStreamWithTheSignal)
{
    Options options = program("/bin/sleep", {"30"});
    auto streamed = must(process::spawn_streamed(options));
    ASSERT_TRUE(streamed.child.kill());
    auto event = streamed.events.receive_for(deadline);
    ASSERT_TRUE(event);
    // sleep prints nothing, so the very first event has to be the termination.
    ASSERT_EQ(event->kind, process::Event::Kind::Terminated);
    EXPECT_EQ(event->status->code(), std::nullopt);
    EXPECT_EQ(event->status->text(), "signal: 9 (SIGKILL)");
    EXPECT_EQ(streamed.events.receive_for(deadline).error(), tasks::WaitError::Closed);
}
