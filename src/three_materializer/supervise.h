#pragma once

// The parent's watch over a running worker, written against any child and clock with the calls
// used here, so that tests can make the exit check fail or let twelve seconds pass in an instant.

#include "platform/process.h"
#include "platform/result.h"
#include "three_materializer/three_materializer.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace three_materializer {

inline constexpr std::chrono::seconds worker_time_limit {12};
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
    void sleep_for(std::chrono::milliseconds step) { std::this_thread::sleep_for(step); }
};

// Polls the child until it exits, then joins the readers, standard output first. Every way out
// that gives up on the child (a failed exit check, the time limit) kills and reaps it, and the
// readers, taken by value, are stopped and joined before this returns, so no thread reads a pipe
// and no child is left once the call is over.
template<class Child, class Clock>
Result<WorkerOutput> supervise_worker(Child& child, process::BoundedReader out_reader,
    process::BoundedReader err_reader, Clock& clock, typename Clock::time_point started)
{
    const auto give_up = [&child] {
        (void)child.kill();
        (void)child.wait();
    };
    std::optional<process::ExitStatus> status;
    while (!status) {
        auto state = child.try_wait();
        if (!state) {
            give_up();
            return fail("Could not inspect the Three materializer: " + state.error());
        }
        status = *state;
        if (status) break;
        if (clock.now() - started >= worker_time_limit) {
            give_up();
            return fail("Three materializer exceeded the Cloud 12-second execution timeout.");
        }
        clock.sleep_for(worker_poll_interval);
    }
    std::string out = TRY(read_limited(out_reader, max_output_bytes));
    std::string err = TRY(read_limited(err_reader, max_diagnostics_bytes));
    return WorkerOutput {*status, std::move(out), std::move(err)};
}

} // namespace three_materializer
