#pragma once

// The parent's watch over a running worker, written against any child and clock with the calls
// used here, so that tests can make the exit check fail, let twelve seconds pass in an instant or
// have the worker grow past its memory limit.

#include "platform/process.h"
#include "platform/result.h"
#include "three_materializer/three_materializer.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace three_materializer {

inline constexpr std::chrono::milliseconds worker_poll_interval {10};

// The worker's exit status and the bytes of its two output pipes.
struct WorkerOutput {
    process::ExitStatus status;
    std::string out;
    std::string err;
};

// A pipe's bytes once its reader ends, refused beyond `limit` (the reader keeps `limit` + 1).
inline Result<std::string> read_limited(process::BoundedReader& reader, size_t limit)
{
    auto captured = reader.join();
    if (!captured) return fail("Could not read Three materializer process output: " + captured.error());
    if (captured->truncated || captured->bytes.size() > limit)
        return fail("Three materializer process output exceeded its size limit.");
    return std::move(captured->bytes);
}

struct SteadyClock {
    using time_point = std::chrono::steady_clock::time_point;
    time_point now() const { return std::chrono::steady_clock::now(); }
};

// Waits for the child to exit, looking at its memory every poll interval, then joins the readers,
// standard output first. The child and the readers are taken by value: every way out that gives
// up on the worker (a failed exit check, the time limit, the memory limit) leaves it to their
// destructors, which kill and reap the child and stop and join the readers, so no thread reads a
// pipe and no child is left once the call is over.
template<class Child, class Clock>
Result<WorkerOutput> supervise_worker(Child child, process::BoundedReader out_reader,
    process::BoundedReader err_reader, const Clock& clock, typename Clock::time_point started,
    const WorkerLimits& limits = {})
{
    for (;;) {
        const auto left = limits.time - (clock.now() - started);
        const auto step = std::min(worker_poll_interval,
            std::max(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(0)));
        auto state = child.wait_for(step);
        if (!state) return fail("Could not inspect the Three materializer: " + state.error());
        if (const std::optional<process::ExitStatus> status = *state) {
            std::string out = TRY(read_limited(out_reader, max_output_bytes));
            std::string err = TRY(read_limited(err_reader, max_diagnostics_bytes));
            return WorkerOutput {*status, std::move(out), std::move(err)};
        }
        if (clock.now() - started >= limits.time)
            return fail("Three materializer exceeded the Cloud 12-second execution timeout.");
        auto resident = child.resident_bytes();
        if (!resident) return fail("Could not inspect the Three materializer: " + resident.error());
        if (*resident && **resident > limits.resident_bytes)
            return fail("Three materializer exceeded its memory limit.");
    }
}

} // namespace three_materializer
