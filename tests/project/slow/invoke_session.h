#pragma once

// A `kestrovan-invoke` process (the headless command driver, the editor's command table without
// a window) for tests that drive a project from other processes: requests go to its standard input
// as JSON lines, and a thread collects its reply lines as they come, so the process never blocks
// on a full pipe. A sanitizer report in the process fails the test (support/child_sanitizers.h).

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/process.h"
#include "support/child_sanitizers.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace invoke_test {

using Clock = std::chrono::steady_clock;

inline json::Value request(const std::string& id, const std::string& command, json::Object args)
{
    return json::Value(json::Object {
        {"id", json::Value(id)},
        {"cmd", json::Value(command)},
        {"args", json::Value(std::move(args))},
    });
}

class InvokeSession {
public:
    // `home` receives the process's XDG folders; `extra_env` adds variables (an endpoint, say).
    static Result<std::unique_ptr<InvokeSession>> start(
        const std::filesystem::path& home, std::vector<std::pair<std::string, std::string>> extra_env = {})
    {
        for (const char* folder : {"config", "data", "cache", "home"})
            std::filesystem::create_directories(home / folder);
        process::Options options;
        options.program = KESTROVAN_INVOKE;
        options.env = {
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CACHE_HOME", (home / "cache").string()},
            {"HOME", (home / "home").string()},
        };
        for (auto& variable : extra_env)
            options.env.push_back(std::move(variable));
        options.stdin_mode = process::Stdio::Piped;
        options.stdout_mode = process::Stdio::Piped;
        options.stderr_mode = process::Stdio::Null;
        // A whole script of requests fits, so writing it never waits for the process.
        options.stdin_pipe_size = 1 << 20;
        auto logs = std::make_unique<test_support::SanitizerLogs>("kestrovan-invoke");
        auto child = TRY(process::Child::spawn(logs->watch(std::move(options))));
        auto session = std::unique_ptr<InvokeSession>(new InvokeSession(std::move(logs), std::move(child)));
        session->m_reader = std::thread([raw = session.get()] { raw->read_replies(); });
        return session;
    }

    InvokeSession(const InvokeSession&) = delete;
    InvokeSession& operator=(const InvokeSession&) = delete;
    ~InvokeSession()
    {
        (void)m_child.kill();
        (void)m_child.wait();
        if (m_reader.joinable()) m_reader.join();
    }

    Result<void> send(const json::Value& line) { return m_child.write_stdin(json::to_compact(line) + "\n"); }
    void close_input() { m_child.close_stdin(); }

    // The next line the process printed, or nothing when it ended or the deadline passed first.
    std::optional<std::string> next_line(Clock::time_point deadline)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_until(lock, deadline, [&] { return !m_lines.empty() || m_ended; });
        if (m_lines.empty()) return std::nullopt;
        std::string line = std::move(m_lines.front());
        m_lines.pop_front();
        return line;
    }

    // The next reply (a line with an "id"), parsed.
    std::optional<json::Value> next_reply(Clock::time_point deadline)
    {
        while (auto line = next_line(deadline)) {
            auto value = json::parse(*line);
            if (value && value->find("id")) return std::move(*value);
        }
        return std::nullopt;
    }

    // Kills the process and returns every line it printed that was not taken yet.
    std::vector<std::string> kill_and_collect()
    {
        (void)m_child.kill();
        (void)m_child.wait();
        return rest();
    }

    // Waits for the process to end by itself (after close_input) and returns the untaken lines.
    Result<process::ExitStatus> wait() { return m_child.wait(); }
    std::vector<std::string> rest()
    {
        if (m_reader.joinable()) m_reader.join();
        std::lock_guard lock(m_mutex);
        std::vector<std::string> lines(m_lines.begin(), m_lines.end());
        m_lines.clear();
        return lines;
    }

private:
    InvokeSession(std::unique_ptr<test_support::SanitizerLogs> logs, process::Child child)
        : m_sanitizer_logs(std::move(logs))
        , m_child(std::move(child))
        , m_out(m_child.take_stdout())
    {
    }

    void read_replies()
    {
        std::string partial;
        char buffer[65536];
        for (;;) {
            const ssize_t count = ::read(m_out.get(), buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            partial.append(buffer, static_cast<size_t>(count));
            size_t start = 0;
            std::vector<std::string> complete;
            for (size_t end; (end = partial.find('\n', start)) != std::string::npos; start = end + 1)
                complete.push_back(partial.substr(start, end - start));
            partial.erase(0, start);
            if (!complete.empty()) {
                std::lock_guard lock(m_mutex);
                for (auto& line : complete)
                    m_lines.push_back(std::move(line));
                m_changed.notify_all();
            }
        }
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_changed.notify_all();
    }

    // Before the process, so that its reports are read once the process has been reaped.
    std::unique_ptr<test_support::SanitizerLogs> m_sanitizer_logs;
    process::Child m_child;
    process::Fd m_out;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::string> m_lines;
    bool m_ended = false;
};

inline bool is_ok(const json::Value& reply)
{
    const json::Value* ok = reply.find("ok");
    return ok && ok->is_bool() && ok->as_bool();
}

inline std::string error_of(const json::Value& reply)
{
    const json::Value* error = reply.find("error");
    return error && error->is_string() ? error->as_string() : std::string();
}

inline std::string id_of(const json::Value& reply)
{
    const json::Value* id = reply.find("id");
    return id && id->is_string() ? id->as_string() : std::string();
}

} // namespace invoke_test
