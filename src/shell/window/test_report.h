#pragma once

// Test-only observation of a running editor. Builds configured with KESTROVAN_TEST_HOOKS read
// KESTROVAN_TEST_REPORT (a file that receives one JSON object per line: pages served, command
// exchanges, title changes) and KESTROVAN_TEST_SCRIPT (a file holding the body of an async
// JavaScript function run once in the page when its start-up call has been answered; its result
// goes to the report). Product builds compile the hooks out and read neither variable.

#include "platform/json/value.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace shell {

class TestReport {
public:
    // Nothing unless the hooks are compiled in and KESTROVAN_TEST_REPORT names a writable file.
    static std::unique_ptr<TestReport> from_environment();

    // Appends `event` with "atNs", the steady clock in nanoseconds, which other processes on the
    // machine read the same way.
    void write(json::Object event);

    const std::optional<std::string>& script() const { return m_script; }

private:
    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, FileCloser> m_file;
    std::optional<std::string> m_script;
};

} // namespace shell
