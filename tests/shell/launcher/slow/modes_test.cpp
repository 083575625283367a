// The executable's two modes and its fatal start-up failures, as real processes.

#include "platform/process.h"
#include "support/child_sanitizers.h"
#include "support/editor_session.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

using namespace test_support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path binary_dir = KESTROVAN_BINARY_DIR;

// What is left of a run that has ended: its exit status and the text of both output streams.
struct Finished {
    process::ExitStatus status;
    std::string out;
    std::string err;
};

// Starts the executable with empty standard input, gathers both streams and waits for the end. By
// default the child inherits no environment, so a test names each variable that matters; a failing
// step returns its error to the caller through TRY.
Result<Finished> run_kestrovan(std::vector<std::string> args,
    std::vector<std::pair<std::string, std::string>> env,
    process::Environment environment = process::Environment::Clear)
{
    process::Options options;
    options.program = (binary_dir / "kestrovan").string();
    options.args = std::move(args);
    options.environment = environment;
    options.env = std::move(env);
    // LeakSanitizer cannot stop WebKit's threads at exit; see window_test.cpp.
    options.env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    options.stdin_mode = process::Stdio::Null;
    options.stdout_mode = process::Stdio::Piped;
    options.stderr_mode = process::Stdio::Piped;
    SanitizerLogs logs("kestrovan");
    auto child = TRY(process::Child::spawn(logs.watch(std::move(options))));
    // Both readers start before the wait. A child that filled a pipe nobody reads would block on
    // its write and never exit.
    auto out = TRY(process::BoundedReader::start(child.take_stdout(), 1 << 20));
    auto err = TRY(process::BoundedReader::start(child.take_stderr(), 1 << 20));
    auto status = TRY(child.wait_for(60s));
    // An empty status means the 60 seconds ran out while the child was still running.
    if (!status) return fail("kestrovan did not end within 60 s");
    return Finished {*status, TRY(out.join()).bytes, TRY(err.join()).bytes};
}

} // namespace

TEST(Modes, TheWorkerFlagAsFirstArgumentAnswersOneEnvelopeAndOpensNoWindow)
{
    // No display at all: the worker must not need one.
    auto run = run_kestrovan({"--kestrovan-three-materializer", "ignored"}, {});
    ASSERT_TRUE(run) << run.error();
    // A refused request is reported in the envelope only; the process still exits with success.
    EXPECT_TRUE(run->status.success()) << run->status.text();
    // Standard input is empty, so the one exchange is a refused request, answered all the same.
    EXPECT_EQ(run->out,
        "{\"ok\":false,\"error\":\"Three materializer input was invalid: EOF while parsing a value at line 1 "
        "column 0\"}");
    EXPECT_EQ(run->err, "");
}

TEST(Modes, AnyOtherArgumentsStartTheEditorWhichFailsWithoutADisplay)
{
    // The worker flag counts only as the whole first argument: a longer word that begins with it
    // does not select the worker, nor does the flag in second place.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--kestrovan-three-materializer-x"},
        {"--other", "--kestrovan-three-materializer"},
    };
    for (const auto& args : cases) {
        // Naming the X11 backend while DISPLAY is unset leaves GDK no display to open, whatever
        // session the test itself runs in.
        auto run = run_kestrovan(args, {{"GDK_BACKEND", "x11"}});
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(run->status.code(), 101) << run->status.text();
        EXPECT_NE(run->err.find("error while running Kestrovan: could not open a display"), std::string::npos)
            << run->err;
        EXPECT_EQ(run->out, "");
    }
}

TEST(Modes, TheExecutableLinksNoGuiLibrary)
{
    auto ldd = find_program("ldd");
    if (!ldd) GTEST_SKIP() << "ldd is not installed";
    process::Options options;
    // ldd also lists libraries that are needed only by other libraries, so an indirect link would
    // show too.
    options.program = ldd->string();
    options.args = {(binary_dir / "kestrovan").string()};
    options.stdin_mode = process::Stdio::Null;
    options.stdout_mode = process::Stdio::Piped;
    options.stderr_mode = process::Stdio::Null;
    auto child = process::Child::spawn(options);
    ASSERT_TRUE(child) << child.error();
    // The output is read to its end before the wait, so ldd cannot block on a full pipe.
    auto libraries = process::read_bounded(child->take_stdout(), 1 << 20);
    ASSERT_TRUE(libraries) << libraries.error();
    ASSERT_TRUE(child->wait());
    // libc.so must be listed, or else empty output would pass the checks for absent names below.
    EXPECT_NE(libraries->bytes.find("libc.so"), std::string::npos) << libraries->bytes;
    // The worker mode needs JavaScriptCore (and the GLib beneath it); nothing of the window stack.
    for (const char* gui : {"libgtk", "libwebkitgtk", "libgdk", "libsoup"})
        EXPECT_EQ(libraries->bytes.find(gui), std::string::npos) << gui << " in\n" << libraries->bytes;
}

TEST(Modes, AStartUpWithoutAnyUserFolderEndsWithTheFoldersErrorAndStatus101)
{
    auto xvfb = find_program("Xvfb");
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed: this test needs a display (package xvfb).";
    // A working display gets the start past the failure tested above, which ends with the same
    // status 101; only the message tells the two apart.
    auto display = start_display(*xvfb);
    ASSERT_TRUE(display) << display.error();
    // Neither HOME nor any XDG folder: the setup hook cannot resolve the configuration folder.
    auto run = run_kestrovan({}, {{"DISPLAY", display->name}, {"GDK_BACKEND", "x11"}});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status.code(), 101) << run->status.text();
    EXPECT_NE(run->err.find(
                  "error while running Kestrovan: Could not resolve the XDG_CONFIG_HOME folder: HOME is not "
                  "set to an absolute path."),
        std::string::npos)
        << run->err;
}
