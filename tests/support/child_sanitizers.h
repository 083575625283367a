#pragma once

// In a test binary, a sanitizer report of a child that a test started (sanitizer_logs.h) is a
// failure of the running test, naming the child and giving the report.

#include "support/sanitizer_logs.h"

#include <gtest/gtest.h>

namespace test_support {

inline const bool sanitizer_reports_fail_the_test = [] {
    sanitizer_report_handler() = [](const SanitizerReport& report) {
        ADD_FAILURE() << "A sanitizer report from " << report.child << " (" << report.file.string() << "):\n"
                      << report.text;
    };
    return true;
}();

} // namespace test_support
