#pragma once

// Materializing a 3D scene: its solver code (one JavaScript expression whose value is a function)
// runs in a child process, this very executable started in worker mode, under a JavaScript engine
// with fixed limits and no host functions. The parent bounds everything that crosses the pipes,
// the child's wall-clock time and its resident memory; the child sees none of the editor's
// environment (a sanitized build passes on the sanitizers' settings), ends with its parent and
// holds limits of its own on processor time and memory.

#include "platform/json/value.h"
#include "platform/result.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace three_materializer {

// The first argument that puts the executable in worker mode.
inline constexpr std::string_view worker_flag = "--kestrovan-three-materializer";

inline constexpr size_t max_request_bytes = 8'388'608;
inline constexpr size_t max_output_bytes = 16'777'216;
inline constexpr size_t max_diagnostics_bytes = 65'536;
// Solver code after trimming white space, in bytes of UTF-8.
inline constexpr size_t max_code_bytes = 32'000;

inline constexpr std::chrono::seconds worker_time_limit {12};
// Solver code is written by a model and JavaScriptCore has no heap limit that holds, so the parent
// measures the worker's resident memory while it waits for it.
inline constexpr size_t worker_memory_limit = size_t(1) << 30;

// The worker's own limits, which hold when nothing watches it any more (a parent that died without
// killing it, a solver looping where the engine's time limit does not reach): processor time of
// all its threads, in seconds, and private memory mapped beyond what it had at its start. The
// engine reserves about 9 GiB of such memory as it starts (most of it never touched), within which
// its heap grows; the limit bounds what it maps beyond. Both are far above what any
// materialization uses within the parent's limits.
inline constexpr unsigned worker_cpu_seconds = 60;
inline constexpr size_t worker_data_bytes = size_t(16) << 30;

// The parent's process id, in the worker's environment, so that a worker whose parent ended
// before the worker asked to die with it ends at once.
inline constexpr std::string_view worker_parent_variable = "KESTROVAN_THREE_MATERIALIZER_PARENT";

// The parent's bounds on one worker: wall-clock time from the moment the request is written, and
// resident memory.
struct WorkerLimits {
    std::chrono::milliseconds time = worker_time_limit;
    size_t resident_bytes = worker_memory_limit;
};

// What the worker reads from standard input, as compact JSON with the keys in this order.
struct ThreeMaterializeRequest {
    std::string code; // the solver source, as stored
    json::Value scene; // the motion document the solver starts from
    json::Value canvas; // the canvas the solver lays out for
};

// Worker mode. When argv[1] is exactly `worker_flag` (later arguments are ignored) this reads one
// request from standard input, writes one envelope to standard output and returns true, whatever
// happened: failures travel inside the envelope, and the process ends with status 0, so that the
// parent fails the call on any other end. The worker first asks the kernel to kill it when its
// parent ends (and ends at once when the parent that `worker_parent_variable` names is already
// gone), and sets its own limits. Otherwise it returns false and touches neither
// stream. main calls it before anything else, so the worker starts nothing the editor needs.
bool maybe_run_worker_from_args(int argc, char** argv);

// The executable that materialize(request) starts as its worker, for the whole process: by
// default the running executable. A test binary, which has no worker mode, points it at the built
// editor before anything materializes; an empty path restores the default. Safe from any thread; a
// call already running keeps the one it started with.
void set_worker_executable(std::filesystem::path program);

// Runs one materialization in a worker child of the worker executable (by default the running
// one) and returns the worker's result object unchanged, or the error text. Blocks the calling thread for at
// most about 12 seconds plus the time to write the request; several calls may run at once, each with its own
// child. A worker that holds more than 1 GiB of resident memory is killed ("Three materializer exceeded
// its memory limit.").
Result<json::Value> materialize(const ThreeMaterializeRequest& request);

// The same with another executable as the worker (tests drive a built editor from their own
// binary, or a stand-in that misbehaves on purpose), and other limits (a test that must see one
// limit act lifts the other, so that a busy machine cannot change which comes first). The time-out
// text names twelve seconds whatever the limit.
Result<json::Value> materialize(const ThreeMaterializeRequest& request,
    const std::filesystem::path& worker_executable, const WorkerLimits& limits = {});

// SHA-256 of the exact bytes of the source (no trimming, no line-end changes), as 64 lower-case
// hexadecimal digits. Callers hash the text stored in the scene's code file.
std::string code_hash(std::string_view source);

// SHA-256 of the value's compact JSON (members in their stored order, numbers in the text the
// value keeps), as 64 lower-case hexadecimal digits. Member order matters.
std::string value_hash(const json::Value& value);

} // namespace three_materializer
