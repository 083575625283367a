// A sanitizer report in a driver that a test starts fails that test, whether the test reads the
// driver's standard error or not and whatever the driver's exit status: the driver's switch
// KESTROVAN_TEST_SANITIZER_REPORT makes it do what its build's sanitizer reports, once its requests
// are answered, and the failures that the support for starting drivers adds are caught here.

#include "support/invoke_driver.h"
#include "support/invoke_front_end.h"
#include "support/temp_dir.h"

#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;

#if defined(__SANITIZE_THREAD__)
constexpr const char* sanitizer_report = "WARNING: ThreadSanitizer: data race";
#else
constexpr const char* sanitizer_report = "ERROR: AddressSanitizer: ILL";
#endif

const std::string info_line = R"({"id":"a","cmd":"get_telemetry_status","args":{}})";

// Whether the driver makes a sanitizer report (its test switch).
enum class Report { Made, None };

std::vector<std::pair<std::string, std::string>> switch_for(Report report)
{
    if (report == Report::None) return {};
    return {{"KESTROVAN_TEST_SANITIZER_REPORT", "1"}};
}

// The failures that `start` adds to the running test.
std::vector<std::string> failures_of(const std::function<void()>& start)
{
    testing::TestPartResultArray results;
    {
        testing::ScopedFakeTestPartResultReporter intercept(&results);
        start();
    }
    std::vector<std::string> messages;
    for (int index = 0; index < results.size(); ++index)
        messages.emplace_back(results.GetTestPartResult(index).message());
    return messages;
}

// Both ways the tests start a driver: all requests at once, and one line after another.
const std::vector<std::pair<const char*, std::function<void(const test_support::TempDir&, Report)>>>
    driver_starts = {
        {"run_driver",
            [](const test_support::TempDir& home, Report report) {
                const auto run = test_support::run_driver(
                    KESTROVAN_INVOKE, home.path(), {info_line}, switch_for(report));
                EXPECT_EQ(run.replies.size(), 1u) << run.err;
            }},
        {"InvokeFrontEnd",
            [](const test_support::TempDir& home, Report report) {
                test_support::InvokeFrontEnd driver(KESTROVAN_INVOKE, home.path(), switch_for(report));
                driver.send("a", "get_telemetry_status");
                EXPECT_TRUE(driver.reply("a"));
            }},
};

} // namespace

TEST(DriverSanitizerReports, AReportInADriverFailsTheTestThatStartedIt)
{
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "only the sanitized builds report";
#endif
    for (const auto& [name, start] : driver_starts) {
        SCOPED_TRACE(name);
        const test_support::TempDir home;
        const auto failures = failures_of([&] { start(home, Report::Made); });
        ASSERT_EQ(failures.size(), 1u) << testing::PrintToString(failures);
        EXPECT_THAT(failures[0], HasSubstr("A sanitizer report from kestrovan-invoke"));
        EXPECT_THAT(failures[0], HasSubstr(sanitizer_report));
        EXPECT_THAT(failures[0], HasSubstr("make_a_sanitizer_report"));
    }
}

TEST(DriverSanitizerReports, ADriverWithoutAReportAddsNoFailure)
{
    for (const auto& [name, start] : driver_starts) {
        SCOPED_TRACE(name);
        const test_support::TempDir home;
        EXPECT_THAT(failures_of([&] { start(home, Report::None); }), ::testing::IsEmpty());
    }
}
