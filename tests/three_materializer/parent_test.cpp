// The parent side against stand-in workers: small shell scripts that answer the way a worker
// might, well or badly. The real worker is driven in slow/.

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/child_sanitizers.h"
#include "support/temp_dir.h"
#include "three_materializer/three_materializer.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace three_materializer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Each test gives a shell script body to `run`, which has `worker` write it as an executable file
// in the test's own folder, hands that file to `materialize` and then checks that the call left no
// child process behind. Calls that need another worker path, or none, go to `materialize` directly
// and make that check themselves.
class StandInWorker : public ::testing::Test {
protected:
    // A worker made of a shell script with this body.
    std::filesystem::path worker(const std::string& body)
    {
        // The counter gives each script a file of its own, so a test that runs many bodies never
        // rewrites an earlier one.
        const auto path = m_dir.path() / ("worker" + std::to_string(m_count++) + ".sh");
        // The unnamed stream is destroyed at the end of this statement, so the script is flushed
        // and closed before anything starts it.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0700);
        return path;
    }

    Result<json::Value> run(const std::string& body, const ThreeMaterializeRequest& request = {})
    {
        auto result = materialize(request, worker(body));
        EXPECT_TRUE(no_child_left());
        return result;
    }

    static bool no_child_left()
    {
        int status = 0;
        // With WNOHANG, `waitpid` returns 0 for a child still running and a process id for one
        // that ended unreaped; only -1 with ECHILD means there is none. It asks about every child
        // of the test process, so a test must hold no other child at this point.
        return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
    }

    test_support::TempDir m_dir;
    int m_count = 0;
};

// The key order b before a, the 2.0 and the raw é would each show if the request were sorted,
// renumbered or escaped on its way to the worker.
ThreeMaterializeRequest sample_request()
{
    return {"() => ({})", json::parse(R"({"b":1,"a":[2.0,"é"]})").value(),
        json::parse(R"({"width":10})").value()};
}

} // namespace

TEST_F(StandInWorker, GetsTheFlagTheCompactRequestAndAnEmptyEnvironment)
{
    ::setenv("KESTROVAN_TEST_SECRET", "hunter2", 1);
    const auto request_file = m_dir.path() / "request.json";
    // The script saves its input for the comparison below, then reports its first argument, the
    // variable set above and a second argument. The last two must come back empty.
    auto result = run("/bin/cat > '" + request_file.string()
            + "'\n"
              "printf '{\"ok\":true,\"result\":{\"flag\":\"%s\",\"secret\":\"%s\",\"more\":\"%s\"}}' "
              "\"$1\" \"$KESTROVAN_TEST_SECRET\" \"$2\"",
        sample_request());
    ::unsetenv("KESTROVAN_TEST_SECRET");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(
        json::to_compact(*result), R"({"flag":"--kestrovan-three-materializer","secret":"","more":""})");
    std::ifstream in(request_file);
    const std::string sent((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The delimiter j is needed because the code's `({})` is followed by a quote, which would end
    // a plain raw string.
    EXPECT_EQ(sent, R"j({"code":"() => ({})","scene":{"b":1,"a":[2.0,"é"]},"canvas":{"width":10}})j");
}

TEST_F(StandInWorker, EnvelopesAndExitsMapToTheirResultsAndTexts)
{
    // Columns in the parse errors count from 1: in `nope` the n can only begin `null`, so the o at
    // column 2 is wrong, and in the last case the stray x is the 26th byte.
    const struct {
        std::string body;
        std::string outcome; // the result as compact JSON, or the error text
        bool ok;
    } cases[] = {
        {R"(printf '{"ok":true,"result":{"a":1}}')", R"({"a":1})", true},
        {R"(printf ' {"error":"ignored","result":[1],"ok":true} ')", "[1]", true},
        {R"(printf '{"ok":true}')", "Three materializer returned no result.", false},
        {R"(printf '{"ok":true,"result":null}')", "Three materializer returned no result.", false},
        {R"(printf '{"ok":false}')", "Three materializer failed without an error message.", false},
        {R"(printf '{"ok":false,"error":"Three solver failed: x"}')", "Three solver failed: x", false},
        {"exit 3", "Three materializer exited with exit status: 3.", false},
        {"printf '  broken \\n' >&2; exit 3", "Three materializer exited with exit status: 3: broken", false},
        {"kill -9 $$", "Three materializer exited with signal: 9 (SIGKILL).", false},
        // A worker ends with status 0 whatever the solver did: what one that failed wrote is not
        // trusted, nor is what one that a sanitizer stopped wrote before its report.
        {R"(printf '{"ok":true,"result":{"late":1}}'; exit 4)",
            "Three materializer exited with exit status: 4.", false},
        {R"(printf '{"ok":true,"result":{"a":1}}'; printf 'WARNING: ThreadSanitizer: data race\n' >&2; exit 66)",
            "Three materializer exited with exit status: 66: WARNING: ThreadSanitizer: data race", false},
        {R"(printf '{"ok":false,"error":"Three solver failed: x"}'; kill -9 $$)",
            "Three materializer exited with signal: 9 (SIGKILL).", false},
        {"printf 'nope'; printf 'why' >&2",
            "Three materializer returned invalid output: expected ident at line 1 column 2 (why)", false},
        {"printf '{}'", "Three materializer returned invalid output: missing field `ok` at line 1 column 2",
            false},
        {"true", "Three materializer returned invalid output: EOF while parsing a value at line 1 column 0",
            false},
        {R"(printf '{"ok":false,"error":"x"} x')",
            "Three materializer returned invalid output: trailing characters at line 1 column 26", false},
    };
    for (const auto& c : cases) {
        // Like the real worker, each reads all of its input before it answers.
        auto result = run("/bin/cat > /dev/null\n" + c.body);
        if (c.ok) {
            ASSERT_TRUE(result) << c.body << ": " << result.error();
            EXPECT_EQ(json::to_compact(*result), c.outcome) << c.body;
        } else {
            // Stops the test here, before `error()` is asked of a result that succeeded.
            ASSERT_FALSE(result) << c.body;
            EXPECT_EQ(result.error(), c.outcome) << c.body;
        }
    }
}

TEST_F(StandInWorker, OutputBeyondItsCapsIsRefused)
{
    const std::string exceeded = "Three materializer process output exceeded its size limit.";
    // A script that exits without reading could close the pipe before the request is written, and
    // the call could then report a broken pipe instead of the outcome under test.
    const std::string read_input = "/bin/cat > /dev/null\n";
    // One byte over 64 KiB on standard error fails the call despite the valid envelope; the last
    // case shows that exactly 65536 bytes still pass. Standard output is tried at one byte over 16
    // MiB.
    EXPECT_EQ(
        run(read_input + "/bin/head -c 65537 /dev/zero >&2; printf '{\"ok\":true,\"result\":1}'").error(),
        exceeded);
    EXPECT_EQ(run(read_input + "/bin/head -c 16777217 /dev/zero").error(), exceeded);
    EXPECT_EQ(
        run(read_input + "/bin/head -c 65536 /dev/zero >&2; printf '{\"ok\":true,\"result\":1}'").value(),
        json::Value(1));
}

TEST_F(StandInWorker, ARequestOfExactlyTheLimitIsSentAndOneByteMoreIsRefused)
{
    const std::string overhead = R"({"code":"","scene":null,"canvas":null})";
    ThreeMaterializeRequest request;
    // The overhead is the 38 bytes around an empty code string. An x needs no escaping, so each
    // adds one byte and the whole request comes to exactly `max_request_bytes`.
    request.code = std::string(max_request_bytes - overhead.size(), 'x');
    // `wc` counts what really arrived, so the result proves that the full request was sent, not
    // merely accepted.
    const std::string counter = "n=$(/usr/bin/wc -c); printf '{\"ok\":true,\"result\":%s}' $n";
    EXPECT_EQ(run(counter, request).value(), json::Value(max_request_bytes));
    request.code += 'x';
    EXPECT_EQ(run(counter, request).error(), "Three materializer request exceeded its size limit.");
}

TEST_F(StandInWorker, AWorkerThatCannotStartOrReadItsInputIsReported)
{
    // Called directly, since `run` would create the script that has to be missing here.
    EXPECT_EQ(materialize({}, m_dir.path() / "missing").error(),
        "Could not start the isolated Three materializer: No such file or directory (os error 2)");
    EXPECT_TRUE(no_child_left());
    ThreeMaterializeRequest big;
    // 1 MiB is far more than a pipe holds by default, so the write cannot finish before the script
    // closes its input. A small request could fit in the pipe and the closing go unnoticed.
    big.code = std::string(1 << 20, 'x');
    EXPECT_EQ(run("exec 0<&-; printf '{\"ok\":true,\"result\":1}'", big).error(),
        "Could not send input to the Three materializer: Broken pipe (os error 32)");
}

TEST_F(StandInWorker, TheProcessWideWorkerServesCallsThatNameNone)
{
    // Like the real worker, it reads all of its input before it answers.
    set_worker_executable(
        worker("/bin/cat > /dev/null\nprintf '{\"ok\":true,\"result\":{\"from\":\"stand-in\"}}'"));
    auto chosen = materialize(sample_request());
    set_worker_executable({});
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(json::to_compact(*chosen), R"({"from":"stand-in"})");
    EXPECT_TRUE(no_child_left());
}

// A stand-in worker of this very binary, in the sanitized build: it writes a valid envelope to
// descriptor 3 and then reads freed memory, which the address sanitizer reports.
TEST(StandInWorkerChild, DISABLED_AnswersAndThenReadsFreedMemory)
{
    // Descriptor 3 is the worker's real standard output, set up by the shell line of the next
    // test; the test framework's own output goes elsewhere and cannot mix with the envelope.
    std::FILE* envelope = ::fdopen(3, "w");
    ASSERT_NE(envelope, nullptr);
    std::fputs(R"({"ok":true,"result":{"answered":true}})", envelope);
    // Without the flush the envelope could be lost in the stdio buffer when the sanitizer ends the
    // process, and the test would no longer cover a valid answer followed by a failure.
    std::fflush(envelope);
    // The volatile pointer is reloaded at each use, which keeps the compiler from reasoning the
    // read below away.
    int* volatile freed = new int(1);
    delete freed;
    EXPECT_EQ(*freed, 1);
}

TEST_F(StandInWorker, ASanitizerReportOfTheWorkerFailsTheCallAndReachesTheTest)
{
#if defined(__SANITIZE_ADDRESS__)
    // Resolved here because inside the script `/proc/self/exe` would name the shell.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    test_support::SanitizerLogs logs("the stand-in worker");
    // Filled inside the block and read after it, when the sanitizer settings no longer apply to
    // this process.
    std::optional<Result<json::Value>> result;
    {
        // The worker's sanitizer settings are those of the editor that starts it.
        const auto environment = logs.in_environment();
        // The redirections work from left to right: 3 first takes over the pipe to the parent,
        // then standard output goes to /dev/null. Swapped, the envelope would be discarded too.
        // `exec` makes the exit status that of the test binary itself.
        result = run("/bin/cat > /dev/null\nexec '" + self
            + "' --gtest_also_run_disabled_tests "
              "--gtest_filter=StandInWorkerChild.DISABLED_AnswersAndThenReadsFreedMemory 3>&1 >/dev/null");
    }
    ASSERT_FALSE(*result);
    // Only the prefix is compared, since the status number depends on the sanitizer's settings.
    EXPECT_THAT(result->error(), StartsWith("Three materializer exited with exit status: "));
    const auto reports = logs.new_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports.front().text, HasSubstr("heap-use-after-free"));
#else
    GTEST_SKIP() << "Only the address sanitizer build passes the sanitizers' settings on to the worker.";
#endif
}
