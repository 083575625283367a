// The built editor as the worker: requests piped into `kestrovan --kestrovan-three-materializer`
// with an empty environment (no DISPLAY), and whole materializations through the parent, including
// the ones that only time limits end.

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/process.h"
#include "support/child_sanitizers.h"
#include "support/temp_dir.h"
#include "three_materializer/three_materializer.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace three_materializer;
using ::testing::StartsWith;

namespace {

const std::filesystem::path editor = KESTROVAN_EXECUTABLE;

// Runs the editor in worker mode on these request bytes and returns what it wrote to standard
// output; its standard error must stay empty and it must end with status 0.
std::string pipe_through_worker(const std::string& request)
{
    process::Options options;
    options.program = editor.string();
    options.args = {std::string(worker_flag)};
    options.environment = process::Environment::Clear;
    options.stdin_mode = process::Stdio::Piped;
    options.stdout_mode = process::Stdio::Piped;
    options.stderr_mode = process::Stdio::Piped;
    test_support::SanitizerLogs logs("kestrovan");
    auto child = process::Child::spawn(logs.watch(std::move(options))).value();
    auto out = process::BoundedReader::start(child.take_stdout(), 1 << 25).value();
    auto err = process::BoundedReader::start(child.take_stderr(), 1 << 16).value();
    (void)child.write_stdin(request); // an oversized request is cut off by the worker
    child.close_stdin();
    const std::string stdout_bytes = out.join().value().bytes;
    EXPECT_EQ(err.join().value().bytes, "");
    EXPECT_EQ(child.wait().value(), process::ExitStatus::exited(0));
    return stdout_bytes;
}

std::string worker_request_for(std::string_view code)
{
    return R"({"code":)" + json::quote_json(code)
        + R"(,"scene":{"type":"three_scene","dur":150,"objects":[]},"canvas":{"width":1280,"height":720,"fps":30}})";
}

std::string error_envelope(std::string_view error)
{
    return R"({"ok":false,"error":)" + json::quote_json(error) + "}";
}

// The run time the runtime measured, set to 0 so that the rest can be compared byte for byte.
std::string with_duration_zero(std::string text)
{
    const std::string key = "\"durationMs\":";
    const size_t start = text.find(key);
    if (start == std::string::npos) return text;
    const size_t digits = start + key.size();
    const size_t end = text.find_first_not_of("0123456789", digits);
    return text.replace(digits, end - digits, "0");
}

bool no_child_left()
{
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

ThreeMaterializeRequest request_with(std::string code)
{
    return {std::move(code), json::parse(R"({"type":"three_scene","dur":150,"objects":[]})").value(),
        json::parse(R"({"width":1280,"height":720,"fps":30})").value()};
}

} // namespace

TEST(WorkerProcess, WithoutTheFlagTheEditorDoesNotReadOrAnswerAsAWorker)
{
    process::Options options;
    options.program = editor.string();
    options.args = {"--kestrovan-three-materializerx"};
    options.environment = process::Environment::Clear;
    auto output = process::run_and_collect(options);
    ASSERT_TRUE(output) << output.error();
    EXPECT_THAT(output->out, ::testing::Not(StartsWith("{")));
}

TEST(WorkerProcess, WritesOneCompactEnvelopePerRequest)
{
    const std::string trivial = pipe_through_worker(worker_request_for("async ({ scene }) => ({ scene })"));
    EXPECT_EQ(with_duration_zero(trivial),
        R"({"ok":true,"result":{"version":"three-layout-code-v1","mode":"layout",)"
        R"("scene":{"type":"three_scene","dur":150,"objects":[]},"keyframes":[],)"
        R"("diagnostics":{"errors":[],"warnings":[],"objectCount":0,"vertexCount":0,"particleCount":0,)"
        R"("physicsBodyCount":0,"simulationSteps":0,"durationMs":0},"warnings":[],"logs":[]}})");

    EXPECT_EQ(
        pipe_through_worker(worker_request_for(" \n ")), error_envelope("Three materializer code is empty."));
    EXPECT_EQ(pipe_through_worker(worker_request_for("async () => { await new Promise(() => {}); }")),
        error_envelope("Three solver returned a promise that did not settle synchronously."));
    EXPECT_THAT(pipe_through_worker(
                    worker_request_for("async function solve({ scene }) {\n  return { scene };\n}\nsolve")),
        StartsWith(R"({"ok":false,"error":"Three solver could not compile or start: )"));
    EXPECT_THAT(pipe_through_worker(worker_request_for("async () => { throw new TypeError('no scene'); }")),
        StartsWith(R"({"ok":false,"error":"Three solver failed: TypeError: no scene\n)"));
    EXPECT_THAT(
        pipe_through_worker(worker_request_for(
            "() => ({ scene: { objects: Array.from({ length: 501 }, (_, i) => ({ id: 'o' + i })) } })")),
        StartsWith(
            R"({"ok":false,"error":"Three solver failed: Error: solver_result_exceeds_limits:too_many_objects:501\n)"));
    EXPECT_EQ(pipe_through_worker(std::string(max_request_bytes + 1, ' ')),
        error_envelope("Three materializer request exceeded its size limit."));
}

TEST(WorkerProcess, TheDefaultSceneCodeMaterializesThroughTheParent)
{
    auto result = materialize(request_with("async ({ scene, canvas, tools }) => {\n"
                                           "  tools.layout.fitCameraToObjects(scene);\n"
                                           "  return { scene };\n"
                                           "}\n"),
        editor);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(json::to_compact(*result->find("scene")->find("camera")),
        R"({"type":"perspective","position":{"x":0,"y":0.77,"z":2.2},"target":{"x":0,"y":0,"z":0}})");
    EXPECT_TRUE(no_child_left());
}

TEST(WorkerProcess, AnEndlessLoopIsStoppedByTheEngineOrTheParentAndLeavesNoProcess)
{
    // Which stop comes first depends on how much of the wall-clock time the worker got: on a busy
    // machine the parent's kill can come before the engine's own limit. Either is an error, and
    // either leaves no process behind.
    const std::string parent_kill = "Three materializer exceeded the Cloud 12-second execution timeout.";
    const struct {
        std::string code;
        std::string error;
    } cases[] = {
        {"() => { for (;;) {} }",
            "Three solver could not compile or start: JavaScript execution terminated."},
        {"async () => { await null; for (;;) {} }",
            "Three solver promise failed: JavaScript execution terminated."},
        // Each entry into the engine has its own limit; the three that can run solver code (the
        // script, its jobs, the conversion to JSON) are each stopped.
        {"async () => {\n"
         "  const spin = (ms) => { const end = Date.now() + ms; while (Date.now() < end) {} };\n"
         "  spin(2500);\n"
         "  await null;\n"
         "  spin(2500);\n"
         "  return { scene: { toJSON() { for (;;) {} } } };\n"
         "}",
            "Could not serialize Three solver output: JavaScript execution terminated."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        auto result = materialize(request_with(c.code), editor);
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error(), ::testing::AnyOf(c.error, parent_kill));
        EXPECT_TRUE(no_child_left());
    }
}

TEST(WorkerProcess, ASolverThatHoldsMoreThanTheMemoryLimitIsKilled)
{
    // One string of 1.5 GiB, made in a single native call that the engine's own time limit cannot
    // stop, then a loop that keeps it alive: the parent sees the worker's resident memory pass
    // 1 GiB on the way. The wall-clock limit is lifted, since on a busy machine making the string
    // can take longer than twelve seconds.
    WorkerLimits limits;
    limits.time = std::chrono::minutes(4);
    auto result = materialize(request_with("() => {\n"
                                           "  const big = 'x'.repeat(3 * 2 ** 29);\n"
                                           "  for (;;) if (big.length === 0) break;\n"
                                           "}"),
        editor, limits);
    EXPECT_EQ(result.error(), "Three materializer exceeded its memory limit.");
    EXPECT_TRUE(no_child_left());
}

TEST(WorkerProcess, AWorkerThatHangsIsKilledAfterTwelveSecondsAndLeavesNoProcess)
{
    test_support::TempDir dir;
    const auto pid_file = dir.path() / "pid";
    const auto hanging = dir.path() / "hanging.sh";
    std::ofstream(hanging) << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec /bin/sleep 60\n";
    ::chmod(hanging.c_str(), 0700);

    const auto started = std::chrono::steady_clock::now();
    auto result = materialize(request_with("() => ({})"), hanging);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.error(), "Three materializer exceeded the Cloud 12-second execution timeout.");
    // Not before its time; how long after depends on the machine.
    EXPECT_GE(elapsed, std::chrono::seconds(12));
    EXPECT_TRUE(no_child_left());
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_EQ(errno, ESRCH);
}
