// The built editor as the worker: requests piped into `kestrovan --kestrovan-three-materializer`
// with an empty environment (no DISPLAY), and whole materializations through the parent, including
// the ones that only time limits end.

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/process.h"
#include "support/child_sanitizers.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "three_materializer/three_materializer.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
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

// A materialization whose worker's sanitizer reports, if any, fail the running test.
Result<json::Value> materialize_watched(
    const ThreeMaterializeRequest& request, const WorkerLimits& limits = {})
{
    test_support::SanitizerLogs logs("kestrovan (3D worker)");
    const auto environment = logs.in_environment();
    return materialize(request, editor, limits);
}

// What /proc/<pid>/stat tells of a process; nothing once it is gone.
struct ProcessState {
    char state = '?';
    pid_t parent = 0;
    unsigned long long cpu_ticks = 0; // user and system time
    unsigned long long start_ticks = 0; // since boot
};

std::optional<ProcessState> process_state(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The name may hold spaces and parentheses; the fields follow its last ')'.
    const size_t name_end = line.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(name_end + 1));
    ProcessState state;
    std::string skipped;
    fields >> state.state >> state.parent;
    for (int field = 5; field <= 13; ++field)
        fields >> skipped;
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    for (int field = 16; field <= 21; ++field)
        fields >> skipped;
    fields >> state.start_ticks;
    if (!fields) return std::nullopt;
    state.cpu_ticks = user + system;
    return state;
}

std::vector<std::string> process_arguments(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> arguments;
    for (std::string argument; std::getline(in, argument, '\0');)
        arguments.push_back(argument);
    return arguments;
}

// The 3D worker that `parent` has started, once it runs as one.
std::optional<pid_t> worker_of(pid_t parent)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        const auto state = process_state(pid);
        if (!state || state->parent != parent) continue;
        const auto arguments = process_arguments(pid);
        if (arguments.size() >= 2 && arguments[1] == worker_flag) return pid;
    }
    return std::nullopt;
}

// The process that started at `start_ticks` under that id has ended (a zombie has ended too).
bool has_ended(pid_t pid, unsigned long long start_ticks)
{
    const auto state = process_state(pid);
    return !state || state->start_ticks != start_ticks || state->state == 'Z' || state->state == 'X';
}

// The limit that /proc/<pid>/limits gives under this name ("Max cpu time"): its soft and hard
// values as written there.
std::optional<std::pair<std::string, std::string>> process_limit(pid_t pid, std::string_view name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with(name)) continue;
        std::istringstream values(line.substr(name.size()));
        std::pair<std::string, std::string> limit;
        values >> limit.first >> limit.second;
        return limit;
    }
    return std::nullopt;
}

} // namespace

// The parent in the test of a worker whose parent dies: this binary, running this case alone,
// materializes the solver of its environment with the built editor as the worker and its own time
// limit lifted, so that nothing but its death ends the worker early.
TEST(WorkerProcessParent, DISABLED_MaterializesTheSolverOfItsEnvironment)
{
    const char* code = std::getenv("KESTROVAN_TEST_SOLVER");
    ASSERT_NE(code, nullptr);
    WorkerLimits limits;
    limits.time = std::chrono::minutes(30);
    (void)materialize(request_with(code), editor, limits);
}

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
    auto result = materialize_watched(request_with("async ({ scene, canvas, tools }) => {\n"
                                                   "  tools.layout.fitCameraToObjects(scene);\n"
                                                   "  return { scene };\n"
                                                   "}\n"));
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
        // Each job is an entry of its own and short: only the parent's kill ends these.
        {"async () => { for (;;) await 0; }", parent_kill},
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
        auto result = materialize_watched(request_with(c.code));
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error(), ::testing::AnyOf(c.error, parent_kill));
        EXPECT_TRUE(no_child_left());
    }

    // A parent that dies (the editor killed, crashed or closed) takes the worker with it, even one
    // that loops in promise jobs, which no limit of the engine ends. The parent is a process of its
    // own, killed once its worker has spent a few seconds of processor time in the solver.
    test_support::SanitizerLogs logs("the worker's parent");
    process::Options options;
    options.program = std::filesystem::read_symlink("/proc/self/exe").string();
    options.args = {"--gtest_also_run_disabled_tests",
        "--gtest_filter=WorkerProcessParent.DISABLED_MaterializesTheSolverOfItsEnvironment"};
    options.env = {{"KESTROVAN_TEST_SOLVER", "async () => { for (;;) await 0; }"}};
    options.stdout_mode = process::Stdio::Null;
    auto parent = process::Child::spawn(logs.watch(std::move(options)));
    ASSERT_TRUE(parent) << parent.error();
    std::optional<pid_t> worker;
    ASSERT_TRUE(test_support::eventually([&] { return (worker = worker_of(parent->id())).has_value(); }));
    const auto started = process_state(*worker);
    ASSERT_TRUE(started);
    const unsigned long long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    EXPECT_TRUE(test_support::eventually(
        [&] {
            const auto state = process_state(*worker);
            return !state || state->cpu_ticks >= 3 * ticks_per_second;
        },
        std::chrono::minutes(3)));
    ASSERT_TRUE(parent->kill());
    EXPECT_EQ(parent->wait().value().signal(), SIGKILL);
    const bool ended = test_support::eventually([&] { return has_ended(*worker, started->start_ticks); });
    EXPECT_TRUE(ended) << "the worker runs on without its parent";
    if (!ended) ::kill(*worker, SIGKILL);
}

TEST(WorkerProcess, TheWorkerHoldsLimitsOfItsOwnOnProcessorTimeAndMemory)
{
    process::Options options;
    options.program = editor.string();
    options.args = {std::string(worker_flag)};
    options.environment = process::Environment::Clear;
    options.stdin_mode = process::Stdio::Piped;
    options.stdout_mode = process::Stdio::Null;
    test_support::SanitizerLogs logs("kestrovan");
    auto child = process::Child::spawn(logs.watch(std::move(options))).value();
    // The worker sets them first, then waits for its request.
    const std::string cpu_seconds = std::to_string(worker_cpu_seconds);
    std::optional<std::pair<std::string, std::string>> cpu, data;
    EXPECT_TRUE(test_support::eventually([&] {
        cpu = process_limit(child.id(), "Max cpu time");
        data = process_limit(child.id(), "Max data size");
        return cpu && data && cpu->first != "unlimited" && data->first != "unlimited";
    }));
    ASSERT_TRUE(cpu && data);
    EXPECT_EQ(*cpu, std::pair(cpu_seconds, cpu_seconds));
    EXPECT_EQ(data->first, data->second);
    ASSERT_NE(data->first, "unlimited");
    EXPECT_GT(std::stoull(data->first), worker_data_bytes);
    child.close_stdin();
    EXPECT_EQ(child.wait().value(), process::ExitStatus::exited(0));
}

TEST(WorkerProcess, ASolverThatHoldsMoreThanTheMemoryLimitIsKilled)
{
    // One string of 1.5 GiB, made in a single native call that the engine's own time limit cannot
    // stop, then a loop that keeps it alive: the parent sees the worker's resident memory pass
    // 1 GiB on the way. The wall-clock limit is lifted, since on a busy machine making the string
    // can take longer than twelve seconds.
    WorkerLimits limits;
    limits.time = std::chrono::minutes(4);
    auto result = materialize_watched(request_with("() => {\n"
                                                   "  const big = 'x'.repeat(3 * 2 ** 29);\n"
                                                   "  for (;;) if (big.length === 0) break;\n"
                                                   "}"),
        limits);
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
