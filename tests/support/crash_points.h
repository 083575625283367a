#pragma once

// A command tried at every change it makes on disk, counted rather than chosen: one run counts the
// changes and flushes the command makes (the test build's change log, platform/write_watch.h);
// then a fresh driver is frozen and killed before each change in turn, and another has each flush
// fail in turn. After every try the test checks what was left, usually by opening the project in a
// new driver and running the command again there. try_every_second_fault tries a fault on top of a
// fault: a kill inside the undo of a failed flush, a kill of the open that recovers a killed command,
// and a disk that fills at each write.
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

using DriverEnv = std::vector<std::pair<std::string, std::string>>;

// The lines of a change log: "change N what path" and "flush N path", in the order they were made.
struct ChangeLog {
    std::vector<std::string> changes;
    std::vector<std::string> flushes;
    std::vector<std::string> writes;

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
            else if (line.starts_with("write "))
                log.writes.push_back(line);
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
    // A command that `before` opens nothing for (a creation): there is no open to recover it, so
    // no kill of a recovering open is expected.
    bool without_recovering_open = false;
    // The folders whose changes and flushes are counted (all, when empty): a driver's background
    // writes elsewhere come at moments that depend on timing.
    std::function<std::vector<std::filesystem::path>(const std::filesystem::path& home)> count_within;
};

// The file systems a crash test's drivers run on: the machine's own, which exchanges two names in
// one step and makes links, and one that refuses both as exFAT and FAT do
// (KESTROVAN_TEST_NO_EXCHANGE_OR_LINK), so that every fallback is tried too.
enum class FileSystem { Native, NoExchangeOrLink };

inline std::string file_system_name(FileSystem file_system)
{
    return file_system == FileSystem::Native ? "the native file system"
                                             : "a file system without exchange or links";
}

// `points.start` with the file system's switch added to every driver it starts: the tries', and
// those a check starts through it.
inline void run_on(CrashPoints& points, FileSystem file_system)
{
    if (file_system == FileSystem::Native) return;
    points.start = [start = std::move(points.start)](const std::filesystem::path& home, DriverEnv env) {
        env.emplace_back("KESTROVAN_TEST_NO_EXCHANGE_OR_LINK", "1");
        return start(home, std::move(env));
    };
}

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

// One part of a command's tries, so that they can be spread over several tests (each a process of
// its own, in a ctest entry of its own): part `index` of `count` takes every `count`th step. For the
// first faults a step is one try (a kill before a change, then a failed flush); for the second
// faults, one outer step, counted over the three kinds in turn (a failed flush with the kills after
// it, a killed command with the kills of the open after it, a full disk). Every part counts the
// command once; no step is tried twice.
struct Share {
    long index = 0;
    long count = 1;
};

// A sweep in `parts` parts, each a test of its own that the suite listing gives a ctest entry of
// its own ("<Suite>[<part>/<parts>]"): the tries of a whole sweep take longer than one entry may.
// The body that follows runs the part `share()`. A sweep has as many parts as keep each to about
// eight tries: beside three runnable threads a core, a try (two or three instrumented processes,
// each flushing at every point) takes up to ten seconds, and an entry takes at most a third of its
// 300-second limit then, so a loaded machine never decides a run.
//
//     KESTROVAN_SWEEP_IN_PARTS(AddSceneSecondFault, AnAdditionWithASecondFault..., 6)
//     {
//         try_addition_second_faults(share());
//     }
#define KESTROVAN_SWEEP_IN_PARTS(suite, name, parts)                                                         \
    class suite : public ::testing::TestWithParam<long> {                                                    \
    protected:                                                                                               \
        static constexpr long part_count = (parts);                                                          \
        ::test_support::Share share() const { return {GetParam(), part_count}; }                             \
    };                                                                                                       \
    INSTANTIATE_TEST_SUITE_P(Parts, suite, ::testing::Range(0L, long {parts}));                              \
    TEST_P(suite, name)

// Whether the next step is this part's.
inline bool take_step(const Share& share, long& step)
{
    return step++ % share.count == share.index;
}

// A second fault's outer step (a failed flush, a killed command) is followed by a kill at each
// change after it, as many as eighteen: as one step, a part that drew two such steps took several
// times as long as one that drew none. So each counts as `inner_steps` steps, the `j`th of which
// tries every `inner_steps`th kill from the `j`th on; a part that draws any of them runs the outer
// step's own counting run, which is short beside the kills.
inline constexpr long inner_steps = 3;

// Which of the next `inner_steps` steps are this part's (none: the outer step is not tried here).
inline std::vector<long> take_inner_steps(const Share& share, long& step)
{
    std::vector<long> taken;
    for (long inner = 0; inner < inner_steps; ++inner)
        if (take_step(share, step)) taken.push_back(inner);
    return taken;
}

// Every inner step: an outer step tried whole.
inline const std::vector<long>& all_inner_steps()
{
    static const std::vector<long> all = [] {
        std::vector<long> steps;
        for (long inner = 0; inner < inner_steps; ++inner)
            steps.push_back(inner);
        return steps;
    }();
    return all;
}

// Whether the `index`th kill after an outer step is one of the `taken` inner steps'.
inline bool inner_step_taken(const std::vector<long>& taken, size_t index)
{
    return std::ranges::find(taken, static_cast<long>(index) % inner_steps) != taken.end();
}

// What the command makes: the change and flush numbers it starts after, and how many it makes.
struct CrashSpan {
    long changes_before = 0;
    long changes = 0;
    long flushes_before = 0;
    long flushes = 0;
    long writes_before = 0;
    long writes = 0;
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
        span.writes_before = static_cast<long>(before.writes.size());
        points.command(*driver, home.path());
        const auto reply = command_reply(*driver);
        EXPECT_TRUE(reply_ok(reply)) << "the command fails before any try: " << reply_text(reply)
                                     << driver->err();
        span.log = ChangeLog::read(log);
    }
    span.changes = static_cast<long>(span.log.changes.size()) - span.changes_before;
    span.flushes = static_cast<long>(span.log.flushes.size()) - span.flushes_before;
    span.writes = static_cast<long>(span.log.writes.size()) - span.writes_before;
    return span;
}

// One try from a fresh home: a driver started with `variable`=`value` runs the command, `finish`
// takes it to its end and gives the command's reply (nothing after a kill), and `check` judges what
// was left. False when the test has failed.
inline bool run_try(const CrashPoints& points, const std::string& variable, long value,
    const std::function<std::optional<json::Value>(InvokeFrontEnd& driver)>& finish, DriverEnv extra = {})
{
    TempDir home;
    points.prepare(home.path());
    std::optional<json::Value> reply;
    {
        DriverEnv env = try_env(points, home.path(), variable, std::to_string(value));
        env.insert(env.end(), extra.begin(), extra.end());
        auto driver = points.start(home.path(), std::move(env));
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
inline void kill_at_each_change(
    const CrashPoints& points, const CrashSpan& span, const Share& share = {}, long* step = nullptr)
{
    long own_step = 0;
    long& steps = step ? *step : own_step;
    for (long change = span.changes_before + 1; change <= span.changes_before + span.changes + 1; ++change) {
        if (!take_step(share, steps)) continue;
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
                if (reply) {
                    EXPECT_TRUE(reply_ok(reply)) << reply_text(reply);
                }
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
inline void fail_each_flush(
    const CrashPoints& points, const CrashSpan& span, const Share& share = {}, long* step = nullptr)
{
    long own_step = 0;
    long& steps = step ? *step : own_step;
    const long last = span.flushes_before + span.flushes + points.flushes_beyond_the_count;
    for (long flush = span.flushes_before + 1; flush <= last; ++flush) {
        if (!take_step(share, steps)) continue;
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

// Counts the command's changes and flushes, then tries each (this part's share of them); gives what
// was counted, for the test's own expectations (at least one change, for instance).
inline CrashSpan try_every_crash_point(const CrashPoints& points, const Share& share = {})
{
    const CrashSpan span = count_crash_points(points);
    if (::testing::Test::HasFailure()) return span;
    EXPECT_GT(span.changes, 0) << "the command made no change on disk";
    long step = 0;
    kill_at_each_change(points, span, share, &step);
    if (::testing::Test::HasFailure()) return span;
    fail_each_flush(points, span, share, &step);
    std::cout << fmt::format("[ crash points ] {} changes, {} flushes\n", span.changes, span.flushes);
    return span;
}

// The change numbers the log gives after its line "flush `flush` ...", up to its end: what a command
// whose flush failed there made next (usually its undo).
inline std::vector<long> changes_after_flush(const std::filesystem::path& file, long flush)
{
    std::vector<long> after;
    std::ifstream in(file);
    std::string line;
    bool past = false;
    long change = 0;
    while (std::getline(in, line)) {
        if (line.starts_with("change ")) {
            ++change;
            if (past) after.push_back(change);
        } else if (line.starts_with(fmt::format("flush {} ", flush))) {
            past = true;
        }
    }
    return after;
}

// Runs `before` (the open) in `driver` while another thread kills the driver once it stops at its
// stop point: the open is meant to be cut short, so what it reports then fails nothing.
inline void run_open_killed_at_its_stop(
    const CrashPoints& points, InvokeFrontEnd& driver, const std::filesystem::path& home)
{
    std::atomic<bool> opened = false;
    std::thread killer([&] {
        (void)eventually(
            [&] { return opened || process_state(driver.pid()) == 'T'; }, std::chrono::seconds(300));
        driver.kill_now();
    });
    {
        ::testing::TestPartResultArray ignored;
        ::testing::ScopedFakeTestPartResultReporter quiet(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &ignored);
        points.before(driver, home);
    }
    opened = true;
    killer.join();
    (void)driver.wait_exit();
}

// The second fault, inside the undo of one failed flush: a kill lands before each change the
// command makes after flush `flush` failed (its undo, or whatever it goes on with). `check` after
// each, as after a plain kill; only the kills of the `taken` inner steps (all of them by default).
// Gives the number of tries.
inline long kill_inside_the_undo_of(
    const CrashPoints& points, long flush, const std::vector<long>& taken = all_inner_steps())
{
    long tries = 0;
    // Which changes follow the failed flush: counted once, in a run of their own.
    std::vector<long> after;
    {
        TempDir home;
        points.prepare(home.path());
        const std::filesystem::path log = home / "change.log";
        DriverEnv env = try_env(points, home.path(), "KESTROVAN_TEST_FAIL_FLUSH", std::to_string(flush));
        env.emplace_back("KESTROVAN_TEST_CHANGE_LOG", log.string());
        {
            auto driver = points.start(home.path(), std::move(env));
            points.before(*driver, home.path());
            points.command(*driver, home.path());
            EXPECT_TRUE(command_reply(*driver)) << "the command never replied" << driver->err();
        }
        after = changes_after_flush(log, flush);
    }
    if (::testing::Test::HasFailure()) return tries;
    for (size_t index = 0; index < after.size(); ++index) {
        if (!inner_step_taken(taken, index)) continue;
        const long change = after[index];
        SCOPED_TRACE(fmt::format("flush {} failed, then killed before change {}", flush, change));
        const auto kill = [&](InvokeFrontEnd& driver) {
            std::optional<json::Value> reply;
            // The undo's changes may come in another order or number than counted: a try that
            // replies first is judged by its reply.
            const bool ended = eventually(
                [&] {
                    reply = driver.reply("command", std::chrono::seconds(0));
                    return reply || process_state(driver.pid()) == 'T';
                },
                std::chrono::seconds(300));
            EXPECT_TRUE(ended) << "the command neither reached the change nor replied" << driver.err();
            driver.kill_now();
            EXPECT_TRUE(driver.wait_exit());
            return reply;
        };
        DriverEnv extra {{"KESTROVAN_TEST_STOP_BEFORE_CHANGE", std::to_string(change)}};
        ++tries;
        if (!run_try(points, "KESTROVAN_TEST_FAIL_FLUSH", flush, kill, std::move(extra))) return tries;
    }
    return tries;
}

// The second fault, inside the command's own undo: each flush fails in turn, and for each, a kill
// lands before each change the command makes after that failed flush (kill_inside_the_undo_of).
inline long kill_inside_each_undo(
    const CrashPoints& points, const CrashSpan& span, const Share& share = {}, long* step = nullptr)
{
    long tries = 0;
    long own_step = 0;
    long& steps = step ? *step : own_step;
    const long last = span.flushes_before + span.flushes + points.flushes_beyond_the_count;
    for (long flush = span.flushes_before + 1; flush <= last; ++flush) {
        const std::vector<long> taken = take_inner_steps(share, steps);
        if (taken.empty()) continue;
        tries += kill_inside_the_undo_of(points, flush, taken);
        if (::testing::Test::HasFailure()) return tries;
    }
    return tries;
}

// The changes an open of the project in `home` makes (the lines of its change log), from a fresh
// driver.
inline std::vector<std::string> open_changes(const CrashPoints& points, const std::filesystem::path& home)
{
    const std::filesystem::path log = home / "open-change.log";
    std::filesystem::remove(log);
    {
        auto driver = points.start(home, try_env(points, home, "KESTROVAN_TEST_CHANGE_LOG", log.string()));
        points.before(*driver, home);
    }
    std::vector<std::string> changes;
    for (const std::string& line : ChangeLog::read(log).changes)
        changes.push_back(line.substr(line.find(' ', 7) + 1)); // without its number
    std::filesystem::remove(log);
    return changes;
}

// The second fault, in the open that recovers a killed command: the command is killed before each
// of its changes in turn, and the next open is killed before each change it makes to settle what
// the kill left (an open that makes only the changes of an open of the finished project, settling
// nothing, is tried once, at the first kill). `check` after each, as after a plain kill.
inline long kill_each_recovering_open(
    const CrashPoints& points, const CrashSpan& span, const Share& share = {}, long* step = nullptr)
{
    long tries = 0;
    long own_step = 0;
    long& steps = step ? *step : own_step;
    std::optional<std::vector<std::string>> plain_open;
    bool plain_tried = false;
    for (long change = span.changes_before + 1; change <= span.changes_before + span.changes; ++change) {
        const std::vector<long> taken = take_inner_steps(share, steps);
        if (taken.empty()) continue;
        const auto killed_command = [&](const std::filesystem::path& home) {
            points.prepare(home);
            auto driver = points.start(
                home, try_env(points, home, "KESTROVAN_TEST_STOP_BEFORE_CHANGE", std::to_string(change)));
            points.before(*driver, home);
            points.command(*driver, home);
            (void)eventually(
                [&] {
                    return driver->reply("command", std::chrono::seconds(0))
                        || process_state(driver->pid()) == 'T';
                },
                std::chrono::seconds(300));
            driver->kill_now();
            EXPECT_TRUE(driver->wait_exit());
        };
        std::vector<std::string> settling;
        {
            TempDir home;
            killed_command(home.path());
            settling = open_changes(points, home.path());
            if (!plain_open) plain_open = open_changes(points, home.path());
        }
        if (::testing::Test::HasFailure()) return tries;
        const bool settles = settling != *plain_open;
        if (!settles && plain_tried) continue;
        plain_tried = true;
        for (long open_change = 1; open_change <= static_cast<long>(settling.size()); ++open_change) {
            if (!inner_step_taken(taken, static_cast<size_t>(open_change - 1))) continue;
            SCOPED_TRACE(
                fmt::format("killed before change {}, then the open killed before its change {} ({})", change,
                    open_change, settling[static_cast<size_t>(open_change - 1)]));
            TempDir home;
            killed_command(home.path());
            {
                auto opener = points.start(home.path(),
                    try_env(points, home.path(), "KESTROVAN_TEST_STOP_BEFORE_CHANGE",
                        std::to_string(open_change)));
                run_open_killed_at_its_stop(points, *opener, home.path());
            }
            ++tries;
            if (::testing::Test::HasFailure()) return tries;
            points.check(home.path(), std::nullopt);
            if (::testing::Test::HasFailure()) return tries;
        }
    }
    return tries;
}

// A disk that fills under the command: at each write of a file's bytes it makes, that write stores
// only part of them and every later one fails with ENOSPC (so does every new folder). `check` after
// each, with the command's reply; the disk has room again for the check.
inline long fill_the_disk_at_each_write(
    const CrashPoints& points, const CrashSpan& span, const Share& share = {}, long* step = nullptr)
{
    long tries = 0;
    long own_step = 0;
    long& steps = step ? *step : own_step;
    for (long write = span.writes_before + 1; write <= span.writes_before + span.writes; ++write) {
        if (!take_step(share, steps)) continue;
        const auto index = static_cast<size_t>(write - 1);
        SCOPED_TRACE(fmt::format("the disk filled at write {} ({})", write,
            index < span.log.writes.size() ? span.log.writes[index] : "past the counting run's writes"));
        const auto wait = [](InvokeFrontEnd& driver) {
            auto reply = command_reply(driver);
            EXPECT_TRUE(reply) << "the command never replied" << driver.err();
            return reply;
        };
        ++tries;
        if (!run_try(points, "KESTROVAN_TEST_DISK_FULL_AT", write, wait)) return tries;
    }
    return tries;
}

// Counts the command's changes, flushes and writes, then tries the second faults: a kill inside
// each undo, a kill of each recovering open, and a full disk at each write (those of `share`).
// Each kind must find something to try in the command (a flush to fail, a change to kill before,
// a write to fill the disk at), and must try at least one (a part, something): a counter that
// stopped counting would otherwise pass every test having tried nothing.
inline CrashSpan try_every_second_fault(const CrashPoints& points, const Share& share = {})
{
    const CrashSpan span = count_crash_points(points);
    if (::testing::Test::HasFailure()) return span;
    const long flushes = span.flushes + points.flushes_beyond_the_count;
    EXPECT_GT(flushes, 0) << "the command made no flush: no kill inside an undo can be tried";
    EXPECT_GT(span.changes, 0) << "the command made no change: no kill of a recovering open can be tried";
    EXPECT_GT(span.writes, 0) << "the command wrote nothing: no full disk can be tried";
    if (::testing::Test::HasFailure()) return span;
    long step = 0;
    const long undo = kill_inside_each_undo(points, span, share, &step);
    if (::testing::Test::HasFailure()) return span;
    const long open = kill_each_recovering_open(points, span, share, &step);
    if (::testing::Test::HasFailure()) return span;
    const long full = fill_the_disk_at_each_write(points, span, share, &step);
    if (::testing::Test::HasFailure()) return span;
    if (share.count == 1) {
        EXPECT_GT(undo, 0) << "no failed flush was followed by a change to kill before";
        if (!points.without_recovering_open) {
            EXPECT_GT(open, 0) << "no recovering open made a change to kill before";
        }
        EXPECT_GT(full, 0) << "no write filled the disk";
    } else {
        // A part's few steps may all be ones that leave nothing to try (a flush that ends the
        // command, a kill after which the open settles nothing, an inner step past the last
        // kill): what a part must have is a step to try; the whole sweep is held to the rest by
        // the counts above.
        EXPECT_GT(step, share.index) << "this part drew no step: the sweep has more parts than steps";
    }
    std::cout << fmt::format("[ second faults ] {} kills inside undos, {} kills of recovering opens, {} full "
                             "disks (part {} of {})\n",
        undo, open, full, share.index + 1, share.count);
    return span;
}

// The faults a crash test tries: one at each point (try_every_crash_point), or a second on top of
// one (try_every_second_fault).
enum class Faults { One, Two };

inline CrashSpan try_faults(const CrashPoints& points, Faults faults, const Share& share = {})
{
    return faults == Faults::One ? try_every_crash_point(points, share)
                                 : try_every_second_fault(points, share);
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
