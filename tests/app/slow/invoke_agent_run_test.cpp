// Local agent runs in the built command driver, as a user runs it: the provider configured and its
// models listed through the driver's own commands against a loopback chat-completions server, a
// real project folder, and a second driver process reading the run back from its journal.

#include "app/motion_agent_run_harness.h"
#include "platform/files.h"
#include "platform/json/writer.h"
#include "platform/process.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One driver process fed line by line, its output lines read as they come, so a test can wait for
// one reply before it sends the next line.
class DriverSession {
public:
    explicit DriverSession(const fs::path& home)
    {
        process::Options options;
        options.program = KESTROVAN_INVOKE;
        options.environment = process::Environment::Clear;
        options.env = {
            {"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CACHE_HOME", (home / "cache").string()},
            {"KESTROVAN_TELEMETRY_URL", "http://127.0.0.1:9"},
        };
        options.stdin_mode = process::Stdio::Piped;
        options.stdout_mode = process::Stdio::Piped;
        options.stderr_mode = process::Stdio::Null;
        m_child.emplace(process::Child::spawn(options).value());
        m_reader = std::thread([this, out = m_child->take_stdout()] { read_lines(out.get()); });
    }
    ~DriverSession() { finish(); }

    void send(std::string_view line) { ASSERT_TRUE(m_child->write_stdin(std::string(line) + "\n")); }

    // Waits for the reply (not a channel message) of call `id`; null when the driver ended first.
    json::Value reply(std::string_view id)
    {
        std::unique_lock lock(m_mutex);
        const json::Value* found = nullptr;
        m_changed.wait_for(lock, std::chrono::seconds(240), [&] {
            found = find_reply(id);
            return found || m_ended;
        });
        return found ? *found : json::Value();
    }

    // The channel messages of call `id` so far.
    std::vector<json::Value> messages(std::string_view id)
    {
        std::lock_guard lock(m_mutex);
        std::vector<json::Value> out;
        for (const auto& line : m_lines)
            if (is_call(line, id) && line.find("message")) out.push_back(*line.find("message"));
        return out;
    }

    // Closes the input and waits for the driver to run what it started and end.
    void finish()
    {
        if (!m_child) return;
        m_child->close_stdin();
        (void)m_child->wait();
        if (m_reader.joinable()) m_reader.join();
        m_child.reset();
    }

private:
    static bool is_call(const json::Value& line, std::string_view id)
    {
        const json::Value* value = line.find("id");
        return value && value->is_string() && value->as_string() == id;
    }
    const json::Value* find_reply(std::string_view id) const
    {
        for (const auto& line : m_lines)
            if (is_call(line, id) && !line.find("message")) return &line;
        return nullptr;
    }

    void read_lines(int fd)
    {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            pending.append(buffer, static_cast<size_t>(got));
            for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                auto line = json::parse(std::string_view(pending).substr(0, end));
                std::lock_guard lock(m_mutex);
                if (line) m_lines.push_back(std::move(*line));
                m_changed.notify_all();
            }
        }
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_changed.notify_all();
    }

    std::optional<process::Child> m_child;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<json::Value> m_lines;
    bool m_ended = false;
};

std::string line(std::string_view id, std::string_view command, json::Object args)
{
    return json::to_compact(
        json::Value(json::Object {{"id", id}, {"cmd", command}, {"args", std::move(args)}}));
}

// Configures and activates the compatible provider on `provider`, lists its models and opens
// `root`, each step answered before the next.
void prepare(DriverSession& driver, const run_test::GatedProvider& provider, const fs::path& root)
{
    driver.send(line("p1", "configure_ai_provider",
        json::Object {{"configuration",
            json::Object {{"provider", "openai_compatible"}, {"baseUrl", provider.url()}}}}));
    ASSERT_FALSE(driver.reply("p1").find("error")) << json::to_compact(driver.reply("p1"));
    driver.send(line("p2", "activate_ai_provider", json::Object {{"provider", "openai_compatible"}}));
    ASSERT_FALSE(driver.reply("p2").find("error")) << json::to_compact(driver.reply("p2"));
    driver.send(line("p3", "list_ai_models", json::Object {{"provider", "openai_compatible"}}));
    ASSERT_FALSE(driver.reply("p3").find("error")) << json::to_compact(driver.reply("p3"));
    driver.send(line("p4", "open_project", json::Object {{"projectPath", root.string()}}));
    ASSERT_FALSE(driver.reply("p4").find("error")) << json::to_compact(driver.reply("p4"));
}

std::vector<std::string> types_of(const std::vector<json::Value>& messages)
{
    std::vector<std::string> out;
    for (const auto& message : messages)
        out.push_back(message.find("type")->as_string());
    return out;
}

TEST(InvokeAgentRun, ARunCanceledWhileTheProviderHoldsItsReplyStopsAndAnotherProcessReadsItBack)
{
    test_support::TempDir home;
    const fs::path root = home / "project";
    fs::create_directories(root);
    test_support::write_sample_project(
        root, {test_support::sample_scene("intro"), test_support::sample_scene("chart")});
    run_test::GatedProvider provider;
    provider.push_text("An answer that comes too late.");
    provider.close_gate();

    {
        DriverSession driver(home.path());
        prepare(driver, provider, root);
        driver.send(line("run", "run_motion_agent",
            json::Object {{"request", run_test::RunHarness::chat_request("r1")}, {"onEvent", "$channel"}}));
        ASSERT_TRUE(provider.wait_for_requests(1));
        driver.send(line("cancel", "cancel_motion_agent", json::Object {{"runId", "r1"}}));
        EXPECT_EQ(json::to_compact(*driver.reply("cancel").find("reply")), "true");
        provider.open_gate();

        const json::Value reply = driver.reply("run");
        ASSERT_TRUE(reply.find("reply")) << json::to_compact(reply);
        EXPECT_EQ(reply.find("reply")->find("message")->as_string(), "Stopped by user.");
        const auto types = types_of(driver.messages("run"));
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types.front(), "started");
        EXPECT_EQ(types.back(), "stopped");
        driver.finish();
    }

    // The journal is terminal on disk, and a second process answers from it.
    DriverSession second(home.path());
    second.send(line("open", "open_project", json::Object {{"projectPath", root.string()}}));
    ASSERT_FALSE(second.reply("open").find("error"));
    second.send(
        line("resume", "resume_motion_agent", json::Object {{"runId", "r1"}, {"onEvent", "$channel"}}));
    const json::Value resumed = second.reply("resume");
    ASSERT_TRUE(resumed.find("reply")) << json::to_compact(resumed);
    EXPECT_EQ(resumed.find("reply")->find("message")->as_string(), "Stopped by user.");
    second.finish();
    EXPECT_EQ(types_of(second.messages("resume")), (std::vector<std::string> {"started", "stopped"}));

    std::string status = "(no journal)";
    for (const auto& entry : fs::recursive_directory_iterator(home / "data"))
        if (entry.path().filename() == "r1.json")
            status = json::parse(files::read_file(entry.path()).value()).value().find("status")->as_string();
    EXPECT_EQ(status, "canceled");
}

} // namespace
