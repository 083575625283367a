#pragma once

// A command tried at every change it makes on disk, counted rather than chosen: one run counts the
// changes and flushes the command makes (the test build's change log, platform/write_watch.h);
// then a fresh driver is frozen and killed before each change in turn, and another has each flush
// fail in turn. After every try the test checks what was left, usually by opening the project in a
// new driver and running the command again there.
//
//     test_support::CrashPoints points;
//     points.prepare = [](const fs::path& home) { write_project_of_scenes(home / "project", {"intro"}); };
//     points.before = [](InvokeFrontEnd& driver, const fs::path& home) { open it };
//     points.command = [](InvokeFrontEnd& driver, const fs::path& home) { driver.send("command", ...); };
//     points.check = [](const fs::path& home, const std::optional<json::Value>& reply) { ... };
//     test_support::try_every_crash_point(points);

#include "platform/json/writer.h"
#include "support/invoke_front_end.h"
#include "support/stopped_process.h"
#include "support/temp_dir.h"

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

using DriverEnv = std::vector<std::pair<std::string, std::string>>;

// The lines of a change log: "change N what path" and "flush N path", in the order they were made.
struct ChangeLog {
    std::vector<std::string> changes;
    std::vector<std::string> flushes;

    static ChangeLog read(const std::filesystem::path& file)
    {
        ChangeLog log;
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with("change "))
                log.changes.push_back(line);
            else if (line.starts_with("flush "))
                log.flushes.push_back(line);
        }
        return log;
    }
};

struct CrashPoints {
    // Starts a driver for `home` with `env` added (the stop or flush failure of one try); the
    // default is a plain kestrovan-invoke. Cloud tests start theirs signed in to a fake cloud.
    std::function<std::unique_ptr<InvokeFrontEnd>(const std::filesystem::path& home, DriverEnv env)> start
        = [](const std::filesystem::path& home, DriverEnv env) {
              return std::make_unique<InvokeFrontEnd>(KESTROVAN_INVOKE, home, std::move(env));
          };
    // Lays out what one try starts from in a fresh `home`.
    std::function<void(const std::filesystem::path& home)> prepare;
    // What the driver does before the command (opening the project), waiting for each reply; a
    // failure here fails the test.
    std::function<void(InvokeFrontEnd& driver, const std::filesystem::path& home)> before;
    // Sends the command under test as call "command" (without waiting for its reply).
    std::function<void(InvokeFrontEnd& driver, const std::filesystem::path& home)> command;
    // Checks what one try left in `home` once its driver is gone: `reply` is the command's reply,
    // or nothing after a kill.
    std::function<void(const std::filesystem::path& home, const std::optional<json::Value>& reply)> check;
    // A command whose count of changes varies from run to run (an agent run's progress reaches
    // its journal in batches that depend on timing): a try may then reply before it reaches its
    // change, and is checked by its reply; and this many flushes past the counted ones are failed
    // too, since its last flushes may come under higher numbers.
    bool count_varies = false;
    long flushes_beyond_the_count = 0;
    // The folders whose changes and flushes are counted (all, when empty): a driver's background
    // writes elsewhere come at moments that depend on timing.
    std::function<std::vector<std::filesystem::path>(const std::filesystem::path& home)> count_within;
};

// The environment of one try: `variable`=`value`, and the folders counted.
inline DriverEnv try_env(
    const CrashPoints& points, const std::filesystem::path& home, std::string variable, std::string value)
{
    DriverEnv env {{std::move(variable), std::move(value)}};
    if (!points.count_within) return env;
    std::string within;
    for (const auto& folder : points.count_within(home))
        within += (within.empty() ? "" : ":") + folder.string();
    env.emplace_back("KESTROVAN_TEST_COUNT_WITHIN", within);
    return env;
}

// What the command makes: the change and flush numbers it starts after, and how many it makes.
struct CrashSpan {
    long changes_before = 0;
    long changes = 0;
    long flushes_before = 0;
    long flushes = 0;
    ChangeLog log;
};

inline std::optional<json::Value> command_reply(InvokeFrontEnd& driver)
{
    return driver.reply("command");
}

// True for a reply that says done.
inline bool reply_ok(const std::optional<json::Value>& reply)
{
    return reply && reply->find("reply");
}

inline std::string reply_text(const std::optional<json::Value>& reply)
{
    return reply ? json::to_compact(*reply) : std::string("no reply");
}

// Runs the command once, whole, with the change log on, and gives what it made.
inline CrashSpan count_crash_points(const CrashPoints& points)
{
    TempDir home;
    points.prepare(home.path());
    const std::filesystem::path log = home / "change.log";
    CrashSpan span;
    {
        auto driver = points.start(
            home.path(), try_env(points, home.path(), "KESTROVAN_TEST_CHANGE_LOG", log.string()));
        points.before(*driver, home.path());
        const ChangeLog before = ChangeLog::read(log);
        span.changes_before = static_cast<long>(before.changes.size());
        span.flushes_before = static_cast<long>(before.flushes.size());
        points.command(*driver, home.path());
        const auto reply = command_reply(*driver);
        EXPECT_TRUE(reply_ok(reply)) << "the command fails before any try: " << reply_text(reply)
                                     << driver->err();
        span.log = ChangeLog::read(log);
    }
    span.changes = static_cast<long>(span.log.changes.size()) - span.changes_before;
    span.flushes = static_cast<long>(span.log.flushes.size()) - span.flushes_before;
    return span;
}

// One try from a fresh home: a driver started with `variable`=`value` runs the command, `finish`
// takes it to its end and gives the command's reply (nothing after a kill), and `check` judges what
// was left. False when the test has failed.
inline bool run_try(const CrashPoints& points, const std::string& variable, long value,
    const std::function<std::optional<json::Value>(InvokeFrontEnd& driver)>& finish)
{
    TempDir home;
    points.prepare(home.path());
    std::optional<json::Value> reply;
    {
        auto driver
            = points.start(home.path(), try_env(points, home.path(), variable, std::to_string(value)));
        points.before(*driver, home.path());
        points.command(*driver, home.path());
        reply = finish(*driver);
    }
    if (::testing::Test::HasFailure()) return false;
    points.check(home.path(), reply);
    return !::testing::Test::HasFailure();
}

// The driver killed before each of the command's changes in turn, and once after its last (the
// command then runs to its reply): `check` after each.
inline void kill_at_each_change(const CrashPoints& points, const CrashSpan& span)
{
    for (long change = span.changes_before + 1; change <= span.changes_before + span.changes + 1; ++change) {
        const bool last = change > span.changes_before + span.changes;
        const std::string made
            = last ? std::string("after the last change") : span.log.changes[static_cast<size_t>(change - 1)];
        SCOPED_TRACE(fmt::format("killed before change {} ({})", change, made));
        const auto kill = [&](InvokeFrontEnd& driver) {
            std::optional<json::Value> reply;
            if (points.count_varies) {
                // Any try, the last included, may make more or fewer changes than the count.
                const bool ended = eventually(
                    [&] {
                        reply = driver.reply("command", std::chrono::seconds(0));
                        return reply || process_state(driver.pid()) == 'T';
                    },
                    std::chrono::seconds(300));
                EXPECT_TRUE(ended) << "the command neither reached the change nor replied" << driver.err();
                if (reply) EXPECT_TRUE(reply_ok(reply)) << reply_text(reply);
            } else if (last) {
                reply = command_reply(driver);
                EXPECT_TRUE(reply_ok(reply)) << reply_text(reply);
            } else {
                EXPECT_TRUE(stopped(driver.pid())) << "the driver never reached the change" << driver.err();
            }
            driver.kill_now();
            EXPECT_TRUE(driver.wait_exit());
            return reply;
        };
        if (!run_try(points, "KESTROVAN_TEST_STOP_BEFORE_CHANGE", change, kill)) return;
    }
}

// The command run with each of its flushes failing in turn (EIO): `check` after each, with the
// command's reply.
inline void fail_each_flush(const CrashPoints& points, const CrashSpan& span)
{
    const long last = span.flushes_before + span.flushes + points.flushes_beyond_the_count;
    for (long flush = span.flushes_before + 1; flush <= last; ++flush) {
        const auto index = static_cast<size_t>(flush - 1);
        SCOPED_TRACE(fmt::format("flush {} failed ({})", flush,
            index < span.log.flushes.size() ? span.log.flushes[index] : "past the counting run's flushes"));
        const auto wait = [](InvokeFrontEnd& driver) {
            auto reply = command_reply(driver);
            EXPECT_TRUE(reply) << "the command never replied" << driver.err();
            return reply;
        };
        if (!run_try(points, "KESTROVAN_TEST_FAIL_FLUSH", flush, wait)) return;
    }
}

// Counts the command's changes and flushes, then tries each; gives what was counted, for the
// test's own expectations (at least one change, for instance).
inline CrashSpan try_every_crash_point(const CrashPoints& points)
{
    const CrashSpan span = count_crash_points(points);
    if (::testing::Test::HasFailure()) return span;
    EXPECT_GT(span.changes, 0) << "the command made no change on disk";
    kill_at_each_change(points, span);
    if (::testing::Test::HasFailure()) return span;
    fail_each_flush(points, span);
    std::cout << fmt::format("[ crash points ] {} changes, {} flushes\n", span.changes, span.flushes);
    return span;
}

// The check most commands share: a new driver opens the project at `root` (the project must open)
// and runs the command again, which must say done.
inline void expect_opens_and_runs_again(const CrashPoints& points, const std::filesystem::path& home)
{
    auto driver = points.start(home, {});
    points.before(*driver, home);
    if (::testing::Test::HasFailure()) return;
    points.command(*driver, home);
    const auto reply = command_reply(*driver);
    EXPECT_TRUE(reply_ok(reply)) << "the command run again: " << reply_text(reply) << driver->err();
}

} // namespace test_support
