#pragma once

// What the benchmarks of the real editor window share: the virtual display they run on, and the
// timed whole run of a baseline program with its standard streams closed.

#include "platform/process.h"
#include "support/editor_session.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// The time from spawning a program to its end, and how it ended.
struct WholeRun {
    double seconds = 0;
    process::ExitStatus status;
};

inline Result<WholeRun> whole_run(const std::string& program, std::vector<std::string> args)
{
    process::Options options;
    options.program = program;
    options.args = std::move(args);
    options.stdin_mode = process::Stdio::Null;
    options.stdout_mode = process::Stdio::Null;
    options.stderr_mode = process::Stdio::Null;
    const auto started = std::chrono::steady_clock::now();
    auto child = TRY(process::Child::spawn(options));
    const process::ExitStatus status = TRY(child.wait());
    return WholeRun {
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), status};
}

// The benchmark `name`'s exit code: `body` run against a new Xvfb display, or 0 with a line saying
// it was skipped when Xvfb or another of the programs `needs` is not installed.
inline int run_on_virtual_display(std::string_view name, std::initializer_list<std::string> needs,
    const std::function<int(const test_support::VirtualDisplay&)>& body)
{
    const auto xvfb = test_support::find_program("Xvfb");
    std::string missing = "Xvfb";
    bool found = xvfb.has_value();
    for (const std::string& program : needs) {
        missing += " or " + program;
        found = found && test_support::find_program(program).has_value();
    }
    if (!found) {
        std::printf("%.*s: skipped, %s is not installed\n", static_cast<int>(name.size()), name.data(),
            missing.c_str());
        return 0;
    }
    auto display = test_support::start_display(*xvfb);
    if (!display) {
        std::fprintf(
            stderr, "%.*s: %s\n", static_cast<int>(name.size()), name.data(), display.error().c_str());
        return 1;
    }
    return body(*display);
}

} // namespace bench
