#pragma once

// A sanitizer report in a process that a test starts fails that test, as one in the test's own
// process does. A child's standard error is often not read (the editor's is not), is read only in
// part, or is lost with a child that the test kills, and a child that reports may still exit with
// status 0 (the thread sanitizer's exit code is set only on a normal exit, which the editor skips),
// so each child writes its reports to files of its own instead, and they are read once it has
// ended. Every start of the command driver and of the editor in the tests goes through `watch`:
//
//     test_support::SanitizerLogs logs("kestrovan-invoke");
//     auto child = process::Child::spawn(logs.watch(options));
//     ...                                 // the child ends
//     // the logs' end fails the running test with each report found (child_sanitizers.h)
//
// The children that a watched child starts with its environment write to the same folder. This
// header needs no test framework (the benchmarks start the editor too); a test binary gets its
// failures through child_sanitizers.h, and without it a report ends the process.

#include "platform/process.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <stdlib.h>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct SanitizerReport {
    std::string child; // the program the test started
    std::filesystem::path file; // "<folder>/<sanitizer>.<process id>"
    std::string text;
};

// What the reports found at a check do. By default the report is printed and the process ends,
// so that it is never missed; child_sanitizers.h makes it a failure of the running test instead.
using SanitizerReportHandler = std::function<void(const SanitizerReport&)>;
inline SanitizerReportHandler& sanitizer_report_handler()
{
    static SanitizerReportHandler handler = [](const SanitizerReport& report) {
        std::fprintf(stderr, "A sanitizer report from %s (%s):\n%s\n", report.child.c_str(),
            report.file.c_str(), report.text.c_str());
        std::abort();
    };
    return handler;
}

class SanitizerLogs {
public:
    explicit SanitizerLogs(std::string child)
        : m_child(std::move(child))
    {
    }
    SanitizerLogs(const SanitizerLogs&) = delete;
    SanitizerLogs& operator=(const SanitizerLogs&) = delete;
    ~SanitizerLogs() { check(); }

    // `options` with every sanitizer's reports sent to this folder: log_path is added to
    // ASAN_OPTIONS, UBSAN_OPTIONS and TSAN_OPTIONS, after the options that the child would get
    // otherwise (those of `options`, or those inherited from the test's environment).
    process::Options watch(process::Options options) const
    {
        for (const auto& [variable, name] : sanitizers) {
            std::string value = inherited_value(options, variable);
            if (!value.empty()) value += ":";
            value += "log_path=" + (m_folder.path() / name).string();
            options.env.emplace_back(variable, std::move(value)); // a later setting wins
        }
        // GLib's allocator as the test has it (the thread sanitizer build's entries set G_SLICE, see
        // tests/CMakeLists.txt), also in a child started with an empty environment.
        const char* slice = std::getenv("G_SLICE");
        if (slice && inherited_value(options, "G_SLICE").empty()) options.env.emplace_back("G_SLICE", slice);
        return options;
    }

    // Puts the sanitizers' settings of `watch` into this process's own environment until the end of
    // the returned scope, for the children that the code under test starts itself and hands those
    // settings on to (the 3D worker of a sanitized build). Only while no other thread reads or
    // changes the environment.
    class InEnvironment {
    public:
        InEnvironment(const InEnvironment&) = delete;
        InEnvironment& operator=(const InEnvironment&) = delete;
        ~InEnvironment()
        {
            for (const auto& [variable, value] : m_before) {
                if (value)
                    ::setenv(variable.c_str(), value->c_str(), 1);
                else
                    ::unsetenv(variable.c_str());
            }
        }

    private:
        friend class SanitizerLogs;
        explicit InEnvironment(const SanitizerLogs& logs)
        {
            process::Options inherited;
            for (const auto& [variable, value] : logs.watch(std::move(inherited)).env) {
                const char* before = std::getenv(variable.c_str());
                m_before.emplace_back(variable, before ? std::optional<std::string>(before) : std::nullopt);
                ::setenv(variable.c_str(), value.c_str(), 1);
            }
        }
        std::vector<std::pair<std::string, std::optional<std::string>>> m_before;
    };
    [[nodiscard]] InEnvironment in_environment() const { return InEnvironment(*this); }

    // Hands each report written since the last check to the handler. Call it once the child (and
    // what it started) has ended; the end of the logs calls it too.
    void check()
    {
        for (auto& report : new_reports())
            sanitizer_report_handler()(report);
    }

    // The reports written since the last check, without handing them on.
    std::vector<SanitizerReport> new_reports()
    {
        std::vector<SanitizerReport> reports;
        std::error_code error;
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder.path(), error))
            files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            std::ifstream in(file, std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (text.empty() || !m_seen.insert(file).second) continue;
            reports.push_back({m_child, file, std::move(text)});
        }
        return reports;
    }

private:
    static constexpr std::pair<const char*, const char*> sanitizers[] = {
        {"ASAN_OPTIONS", "address"},
        {"UBSAN_OPTIONS", "undefined"},
        {"TSAN_OPTIONS", "thread"},
    };

    static std::string inherited_value(const process::Options& options, const std::string& variable)
    {
        const auto set = std::find_if(options.env.rbegin(), options.env.rend(),
            [&](const auto& entry) { return entry.first == variable; });
        if (set != options.env.rend()) return set->second;
        if (options.environment == process::Environment::Clear) return {};
        const char* value = std::getenv(variable.c_str());
        return value ? value : "";
    }

    std::string m_child;
    TempDir m_folder;
    std::set<std::filesystem::path> m_seen;
};

} // namespace test_support
