#pragma once

// Where each of a driver's calls begins and ends among the changes on disk the driver makes,
// counted from its start as KESTROVAN_TEST_STOP_BEFORE_CHANGE counts them, for tests that freeze a
// driver at a change of one call among several while the project carries what earlier tries left
// (opening a project may itself make changes: its lock, the sweep of a killed writer's temporary
// files, the settling of a cut change). A driver with the change log runs the same calls, one at a
// time, on a copy of the project as it stands: the changes depend on the project's files, not on
// where they are.
//
//     const auto counted = test_support::count_call_changes(root, open, calls);
//     InvokeFrontEnd driver(KESTROVAN_INVOKE, home, {{"KESTROVAN_TEST_STOP_BEFORE_CHANGE",
//         std::to_string(counted.before + 1)}});   // frozen before the first call's first change

#include "support/crash_points.h"
#include "support/invoke_front_end.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace test_support {

// Sends a call with the given id to a driver that has the project of `root` open.
using DriverCall
    = std::function<void(InvokeFrontEnd& driver, const std::filesystem::path& root, const std::string& id)>;

struct CallChanges {
    // The changes made before the first call (opening the project).
    long before = 0;
    // after[i]: the changes made up to call i's reply.
    std::vector<long> after;
    ChangeLog log;

    long total() const { return after.empty() ? before : after.back(); }
    // How many calls replied before change `stop` (counted from the driver's start): the calls run
    // one at a time, so a driver frozen there is making the next one.
    size_t replied_before(long stop) const
    {
        return static_cast<size_t>(
            std::count_if(after.begin(), after.end(), [&](long end) { return end < stop; }));
    }
    // The first change after `from` of kind `what` ("rename", "remove", ...) whose path ends with
    // `ending` (a file's name with its folder, for instance), or 0.
    long first_change(long from, const std::string& what, const std::string& ending) const
    {
        for (long change = from + 1; change <= static_cast<long>(log.changes.size()); ++change) {
            const std::string& line = log.changes[static_cast<size_t>(change - 1)];
            if (line.find(" " + what + " ") != std::string::npos && line.ends_with("/" + ending))
                return change;
        }
        return 0;
    }
};

// Counts on a copy of the project at `root`: `open` opens it in the driver (waiting for the reply),
// then each call is sent as "count-{i}" and its reply awaited; every call must succeed.
inline CallChanges count_call_changes(const std::filesystem::path& root,
    const std::function<void(InvokeFrontEnd& driver, const std::filesystem::path& root)>& open,
    const std::vector<DriverCall>& calls)
{
    TempDir home;
    const std::filesystem::path copy = home / root.filename();
    std::filesystem::copy(
        root, copy, std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    const std::filesystem::path log_file = home / "change.log";
    CallChanges counted;
    {
        InvokeFrontEnd driver(
            KESTROVAN_INVOKE, home.path(), {{"KESTROVAN_TEST_CHANGE_LOG", log_file.string()}});
        open(driver, copy);
        counted.before = static_cast<long>(ChangeLog::read(log_file).changes.size());
        for (size_t i = 0; i < calls.size(); ++i) {
            const std::string id = fmt::format("count-{}", i);
            calls[i](driver, copy, id);
            const auto reply = driver.reply(id);
            EXPECT_TRUE(reply && reply->find("reply"))
                << "counting, call " << i << ": " << (reply ? json::to_compact(*reply) : driver.err());
            counted.after.push_back(static_cast<long>(ChangeLog::read(log_file).changes.size()));
        }
    }
    counted.log = ChangeLog::read(log_file);
    return counted;
}

} // namespace test_support
