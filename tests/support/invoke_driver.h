#pragma once

// The built command driver (kestrovan-invoke) run as a user runs it: a clear environment with
// throw-away XDG folders under `home`, telemetry sent to a closed loopback port, the request lines
// on standard input, every reply line parsed. A sanitizer report in the driver fails the test that
// started it (support/child_sanitizers.h): every start of a driver goes through `driver_options`
// with the driver's SanitizerLogs.

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/process.h"
#include "platform/result.h"
#include "support/child_sanitizers.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct DriverRun {
    process::ExitStatus status;
    std::vector<json::Value> replies;
    std::string err;
};

// How the driver is started: a clear environment with throw-away XDG folders under `home` and
// telemetry sent to a closed loopback port, `extra_env` laid over it, every standard stream piped,
// its sanitizer reports sent to `logs`.
inline process::Options driver_options(const SanitizerLogs& logs, const std::filesystem::path& driver,
    const std::filesystem::path& home, std::vector<std::pair<std::string, std::string>> extra_env = {})
{
    process::Options options;
    options.program = driver.string();
    options.environment = process::Environment::Clear;
    options.env = {
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_CACHE_HOME", (home / "cache").string()},
        {"KESTROVAN_TELEMETRY_URL", "http://127.0.0.1:9"},
    };
    for (auto& variable : extra_env)
        options.env.push_back(std::move(variable));
    options.stdin_mode = process::Stdio::Piped;
    options.stdout_mode = process::Stdio::Piped;
    options.stderr_mode = process::Stdio::Piped;
    return logs.watch(std::move(options));
}

inline DriverRun run_driver(const std::filesystem::path& driver, const std::filesystem::path& home,
    const std::vector<std::string>& lines, std::vector<std::pair<std::string, std::string>> extra_env = {})
{
    SanitizerLogs logs(driver.filename().string());
    auto child = process::Child::spawn(driver_options(logs, driver, home, std::move(extra_env))).value();
    auto out = process::BoundedReader::start(child.take_stdout(), 1 << 24).value();
    auto err = process::BoundedReader::start(child.take_stderr(), 1 << 16).value();
    std::string input;
    for (const auto& line : lines)
        input += line + "\n";
    EXPECT_TRUE(child.write_stdin(input));
    child.close_stdin();
    DriverRun run {child.wait().value(), {}, err.join().value().bytes};
    std::istringstream replies(out.join().value().bytes);
    for (std::string line; std::getline(replies, line);) {
        auto reply = json::parse(line);
        EXPECT_TRUE(reply) << line;
        if (reply) run.replies.push_back(std::move(*reply));
    }
    return run;
}

// Another editor window: a driver process of its own opens the project folder `root` and runs one
// command there. Gives that command's reply or its error text.
inline Result<json::Value> in_another_window(const std::filesystem::path& driver,
    const std::filesystem::path& root, const std::string& command, json::Object args)
{
    const TempDir home;
    const json::Value open {json::Object {
        {"id", 1}, {"cmd", "open_project"}, {"args", json::Object {{"projectPath", root.string()}}}}};
    const json::Value act {json::Object {{"id", 2}, {"cmd", command}, {"args", std::move(args)}}};
    const auto run = run_driver(driver, home.path(), {json::to_compact(open), json::to_compact(act)});
    for (const auto& line : run.replies) {
        const json::Value* id = line.find("id");
        if (!id || id->as_unsigned() != 2) continue;
        if (const json::Value* error = line.find("error")) return fail(error->as_string());
        if (const json::Value* reply = line.find("reply")) return *reply;
    }
    return fail("(no reply from the other window: " + run.err + ")");
}

} // namespace test_support
