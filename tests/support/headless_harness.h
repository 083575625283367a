#pragma once

// The application without a window for tests that drive commands through the real dispatcher: a
// throw-away home for its folders, no network (telemetry goes to a closed loopback port, which
// fails at once), and every output line collected for the test.

#include "app/headless.h"
#include "model/loaded_project.h"
#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "support/temp_dir.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

class HeadlessHarness {
public:
    HeadlessHarness() { start(); }
    // With the endpoints of `config` (a test's loopback cloud, say).
    explicit HeadlessHarness(bridge::AppConfig config)
        : m_config(std::move(config))
    {
        start();
    }
    // With `credentials` as the state's credential store instead of a fresh one in memory (null:
    // the system's Secret Service).
    explicit HeadlessHarness(std::shared_ptr<credentials::CredentialStore> credentials,
        bridge::AppConfig config = bridge::AppConfig::build())
        : m_credentials(std::move(credentials))
        , m_config(std::move(config))
    {
        start();
    }

    // Ends the application (after its running commands) and starts a new one on the same folders
    // and credential store, as a second launch of the editor would.
    void restart()
    {
        m_app.reset();
        start();
    }
    HeadlessHarness(const HeadlessHarness&) = delete;
    HeadlessHarness& operator=(const HeadlessHarness&) = delete;

    app::HeadlessApp& app() { return *m_app; }
    app::AppState& state() { return m_app->state(); }
    // The state's credential store, when it is kept in memory.
    credentials::MemoryCredentialStore& credential_store()
    {
        auto* memory = dynamic_cast<credentials::MemoryCredentialStore*>(m_credentials.get());
        if (!memory) throw std::logic_error("this harness keeps no credential store in memory");
        return *memory;
    }
    // The throw-away folder the application's folders live in; tests may put projects here too.
    const std::filesystem::path& home() const { return m_home.path(); }

    // Runs one request line and everything it started; returns the lines printed meanwhile.
    std::vector<std::string> run(std::string_view line)
    {
        const size_t before = line_count();
        m_app->run_line(line);
        m_app->wait_idle();
        std::lock_guard lock(m_mutex);
        return {m_lines.begin() + static_cast<long>(before), m_lines.end()};
    }

    // Every line printed so far, in order; for tests that start commands with app().run_line and
    // wait with app().wait_idle themselves.
    std::vector<std::string> lines()
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

    // Waits until more than `count` lines have been printed; false when `stop` was set (see
    // `wake_waiters`) or `limit` (a hang guard) passed first.
    bool wait_for_lines(
        size_t count, const std::atomic<bool>& stop, std::chrono::seconds limit = std::chrono::seconds(300))
    {
        std::unique_lock lock(m_mutex);
        return m_printed.wait_for(lock, limit, [&] { return m_lines.size() > count || stop.load(); })
            && !stop.load();
    }
    // Wakes every wait_for_lines, so a waiter whose stop flag is now set returns.
    void wake_waiters()
    {
        std::lock_guard lock(m_mutex);
        m_printed.notify_all();
    }

    // The one line answering `line`, parsed; null (after a test failure) when there is not
    // exactly one JSON line.
    json::Value reply_to(std::string_view line)
    {
        const auto lines = run(line);
        EXPECT_EQ(lines.size(), 1u) << line;
        if (lines.size() != 1) return {};
        auto reply = json::parse(lines.back());
        EXPECT_TRUE(reply) << lines.back();
        return reply ? std::move(*reply) : json::Value();
    }

    // The one line answering `command` with `args`.
    json::Value reply_line(std::string_view command, json::Object args)
    {
        json::Object request {{"id", "t"}, {"cmd", command}, {"args", std::move(args)}};
        return reply_to(json::to_compact(json::Value(std::move(request))));
    }
    // The same with the arguments as a JSON object text.
    json::Value reply_line(std::string_view command, std::string_view args_json)
    {
        return reply_to(std::string(R"({"id":"t","cmd":)") + json::quote_json(command)
            + ",\"args\":" + std::string(args_json) + "}");
    }

    // The reply value of `command`, or its error text.
    Result<json::Value> call(std::string_view command, json::Object args)
    {
        return result_of(reply_line(command, std::move(args)));
    }

    // The error text of `command` ("(succeeded)" when it did not fail).
    std::string error(std::string_view command, json::Object args)
    {
        auto reply = call(command, std::move(args));
        return reply ? "(succeeded)" : reply.error();
    }

    // The error text of the one reply to `line` ("(no error: {line})" when it has none).
    std::string error_of(std::string_view line)
    {
        const json::Value reply = reply_to(line);
        const json::Value* error = reply.find("error");
        return error && error->is_string() ? error->as_string()
                                           : "(no error: " + json::to_compact(reply) + ")";
    }

    // The project of a reply that must have succeeded.
    model::LoadedProject project(std::string_view command, json::Object args)
    {
        auto reply = call(command, std::move(args));
        if (!reply) throw std::runtime_error(std::string(command) + " failed: " + reply.error());
        auto project = json::from_value<model::LoadedProject>(*reply);
        if (!project) throw std::runtime_error(std::string(command) + " reply: " + project.error());
        return std::move(*project);
    }

    void activate(const std::filesystem::path& root) { **m_app->state().project_root.lock() = root; }

    std::optional<std::filesystem::path> active_root()
    {
        auto root = m_app->state().project_root.lock();
        return root ? **root : std::nullopt;
    }

private:
    static Result<json::Value> result_of(const json::Value& line)
    {
        if (!line.is_object()) return fail("(no reply line)");
        if (const json::Value* error = line.find("error"))
            return fail(error->is_string() ? error->as_string() : json::to_compact(*error));
        const json::Value* reply = line.find("reply");
        return reply ? *reply : json::Value();
    }

    size_t line_count()
    {
        std::lock_guard lock(m_mutex);
        return m_lines.size();
    }

    void start()
    {
        bridge::AppConfig config = m_config;
        config.telemetry_base = "http://127.0.0.1:9";
        bridge::AppFolders folders {m_home / "config", m_home / "data", m_home / "cache"};
        m_app = app::HeadlessApp::create(
            config, folders,
            [this](std::string_view line) {
                std::lock_guard lock(m_mutex);
                m_lines.emplace_back(line);
                m_printed.notify_all();
            },
            m_credentials);
    }

    std::shared_ptr<credentials::CredentialStore> m_credentials
        = std::make_shared<credentials::MemoryCredentialStore>();
    bridge::AppConfig m_config = bridge::AppConfig::build();
    TempDir m_home;
    std::mutex m_mutex;
    std::condition_variable m_printed;
    std::vector<std::string> m_lines;
    std::unique_ptr<app::HeadlessApp> m_app;
};

} // namespace test_support
