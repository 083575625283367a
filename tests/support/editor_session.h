#pragma once

// Runs the built editor under a virtual X display for the real-window test and the shell
// benchmark: Xvfb on a free display, the editor with throw-away XDG folders and the test hooks
// (KESTROVAN_TEST_REPORT, KESTROVAN_TEST_SCRIPT), and the report read back as JSON events. The
// editor's sanitizer reports are read once it has ended (support/sanitizer_logs.h): in a test
// binary, one fails the test (support/child_sanitizers.h).

#include "platform/json/reader.h"
#include "platform/process.h"
#include "support/sanitizer_logs.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace test_support {

namespace editor_session_detail {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
} // namespace editor_session_detail
using namespace editor_session_detail;

inline std::optional<fs::path> find_program(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        fs::path candidate = fs::path(folder) / name;
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// Reads one line from `fd` within the deadline.
inline std::optional<std::string> read_line(int fd, Clock::time_point deadline)
{
    std::string line;
    while (Clock::now() < deadline) {
        pollfd waiting {fd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (poll(&waiting, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
        char c = 0;
        if (read(fd, &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line.push_back(c);
    }
    return std::nullopt;
}

// An X server of its own: Xvfb picks a free display and names it on its standard output.
struct VirtualDisplay {
    process::Child server;
    std::string name;
};

inline Result<VirtualDisplay> start_display(const fs::path& xvfb)
{
    process::Options options;
    options.program = xvfb.string();
    options.args = {"-displayfd", "1", "-screen", "0", "1920x1200x24", "-nolisten", "tcp"};
    options.stdin_mode = process::Stdio::Null;
    options.stdout_mode = process::Stdio::Piped;
    options.stderr_mode = process::Stdio::Null;
    auto server = TRY(process::Child::spawn(options));
    process::Fd out = server.take_stdout();
    // A hang guard: a busy machine can take a while to start an X server.
    auto number = read_line(out.get(), Clock::now() + 60s);
    if (!number || number->empty()) return fail("Xvfb did not name its display");
    return VirtualDisplay {std::move(server), ":" + *number};
}

struct EditorRun {
    // First, so that it outlives the editor: its reports are read once the editor has ended.
    std::unique_ptr<SanitizerLogs> sanitizer_logs;
    process::Child editor;
    fs::path report;
};

// `binary_dir` holds kestrovan and libkestrovan-shell.so; `home` receives the folders, the script and
// the report.
inline Result<EditorRun> start_editor(const fs::path& binary_dir, const VirtualDisplay& display,
    const fs::path& home, const std::string& script)
{
    for (const char* folder : {"config", "data", "cache", "home", "runtime"})
        fs::create_directories(home / folder);
    fs::permissions(home / "runtime", fs::perms::owner_all);
    // Launch reports stay off the network: the user has refused them.
    fs::create_directories(home / "config/com.kestrovan.studio");
    std::ofstream(home / "config/com.kestrovan.studio/telemetry.json")
        << R"({"preference": "denied", "firstLaunchSent": false, "lastHeartbeatAt": null})"
        << "\n";
    std::ofstream(home / "script.js") << script;
    process::Options options;
    options.program = (binary_dir / "kestrovan").string();
    options.env = {
        {"DISPLAY", display.name},
        {"GDK_BACKEND", "x11"},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_CACHE_HOME", (home / "cache").string()},
        {"XDG_RUNTIME_DIR", (home / "runtime").string()},
        {"HOME", (home / "home").string()},
        {"KESTROVAN_TEST_REPORT", (home / "report.jsonl").string()},
        {"KESTROVAN_TEST_SCRIPT", (home / "script.js").string()},
        // LeakSanitizer cannot stop WebKit's threads at exit and crashes there; leaks are
        // checked by every other test, not in this process.
        {"ASAN_OPTIONS", "detect_leaks=0"},
    };
    options.stdin_mode = process::Stdio::Null;
    options.stdout_mode = process::Stdio::Null;
    options.stderr_mode = process::Stdio::Null;
    auto logs = std::make_unique<SanitizerLogs>("kestrovan");
    auto editor = TRY(process::Child::spawn(logs->watch(std::move(options))));
    return EditorRun {std::move(logs), std::move(editor), home / "report.jsonl"};
}

inline std::vector<json::Value> read_report(const fs::path& report)
{
    std::vector<json::Value> events;
    std::ifstream in(report);
    for (std::string line; std::getline(in, line);) {
        if (auto event = json::parse(line)) events.push_back(std::move(*event));
    }
    return events;
}

inline bool is_event(const json::Value& event, std::string_view name)
{
    const json::Value* kind = event.find("event");
    return kind && kind->is_string() && kind->as_string() == name;
}

inline const json::Value* find_event(const std::vector<json::Value>& events, std::string_view name,
    std::function<bool(const json::Value&)> also = {})
{
    for (const auto& event : events) {
        if (is_event(event, name) && (!also || also(event))) return &event;
    }
    return nullptr;
}

inline std::string text_of(const json::Value* event, std::string_view key)
{
    const json::Value* value = event ? event->find(key) : nullptr;
    return value && value->is_string() ? value->as_string() : std::string();
}

// A member of an object, or null.
inline const json::Value& member(const json::Value& object, std::string_view key)
{
    static const json::Value missing;
    const json::Value* value = object.find(key);
    return value ? *value : missing;
}

} // namespace test_support
