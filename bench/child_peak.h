#pragma once

// A memory benchmark runs each of its forms in a process of its own, this same program started
// again with the form's arguments, so that each peak (ru_maxrss) is that form's alone. The child
// prints one line, "peak-KiB before-KiB sent-bytes outcome", through print_child_figures; the
// parent reads it back through run_measured_child.

#include "platform/process.h"

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <vector>

namespace bench {

struct ChildFigures {
    long peak_kib = 0;
    long before_kib = 0;
    size_t sent = 0;
    std::string outcome;
};

// The resident size now, in KiB: what the child holds before its form starts.
inline long resident_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return 0;
}

// In the child, once its form is done: its peak so far, `before_kib`, `sent` and the outcome on
// one line.
inline void print_child_figures(long before_kib, size_t sent, std::string outcome)
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    for (char& c : outcome)
        if (c == '\n') c = ' ';
    std::printf("%ld %ld %zu %s\n", usage.ru_maxrss, before_kib, sent, outcome.c_str());
}

[[noreturn]] inline void die_of_child(std::string_view what)
{
    std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
    std::exit(1);
}

// In the parent: runs this program again with `args` and reads the figures it printed.
inline ChildFigures run_measured_child(std::vector<std::string> args)
{
    const std::string form = args.empty() ? std::string() : args.front();
    process::Options options {.program = "/proc/self/exe", .args = std::move(args)};
    options.stdout_mode = process::Stdio::Piped;
    auto child = process::Child::spawn(options);
    if (!child) die_of_child(child.error());
    auto printed = process::read_bounded(child->take_stdout(), 64 * 1024);
    auto status = child->wait();
    if (!printed || !status || !status->success())
        die_of_child(fmt::format("the {} run failed{}", form, printed ? "" : ": " + printed.error()));
    ChildFigures figures;
    std::istringstream line(printed->bytes);
    line >> figures.peak_kib >> figures.before_kib >> figures.sent;
    std::getline(line >> std::ws, figures.outcome);
    if (figures.peak_kib == 0) die_of_child(fmt::format("the {} run printed {}", form, printed->bytes));
    return figures;
}

} // namespace bench
