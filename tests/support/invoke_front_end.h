#pragma once

// A kestrovan-invoke process driven the way the editor's page drives the core during an agent run:
// request lines go to its input while it runs, every output line is parsed as it arrives, and the
// channel messages of a run that ask the page for diagnostics are answered at once through the real
// commands: "diagnosticsRequested" and "projectChanged" with report_agent_diagnostics for their
// revision, "draftDiagnosticsRequested" with report_agent_draft_diagnostics for its request id.
//
//     test_support::InvokeFrontEnd page(KESTROVAN_INVOKE, home.path());
//     page.answer_run("r1", "run-1");                       // before the run's events can arrive
//     page.send("r1", "run_motion_agent", json::Object {{"request", ...}, {"onEvent", "$channel"}});
//     auto reply = page.reply("r1");                         // nothing after the hang guard
//     auto events = page.messages("r1");

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/process.h"
#include "support/invoke_driver.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

// What the page reports for one request; both report a clean preview unless a test says more.
struct InvokePageAnswers {
    // The "scenes" of report_agent_diagnostics for a "diagnosticsRequested" or "projectChanged".
    std::function<json::Array(const json::Value& event)> scenes
        = [](const json::Value&) { return json::Array {}; };
    // The "diagnostics" of report_agent_draft_diagnostics for a "draftDiagnosticsRequested".
    std::function<json::Array(const json::Value& event)> draft
        = [](const json::Value&) { return json::Array {}; };
};

// The report command and arguments with which the page answers `message`, a channel message of
// run `run_id`: report_agent_diagnostics for "diagnosticsRequested" and "projectChanged",
// report_agent_draft_diagnostics for "draftDiagnosticsRequested"; nothing for any other message.
inline std::optional<std::pair<std::string, json::Object>> page_report(
    const json::Value& message, const std::string& run_id, const InvokePageAnswers& answers)
{
    const auto* type = message.find("type");
    if (!type || !type->is_string()) return std::nullopt;
    if (type->as_string() == "diagnosticsRequested" || type->as_string() == "projectChanged") {
        json::Object report {
            {"runId", run_id}, {"revision", *message.find("revision")}, {"scenes", answers.scenes(message)}};
        return std::pair {
            std::string("report_agent_diagnostics"), json::Object {{"report", std::move(report)}}};
    }
    if (type->as_string() == "draftDiagnosticsRequested") {
        json::Object report {{"runId", run_id}, {"requestId", *message.find("requestId")},
            {"diagnostics", answers.draft(message)}};
        return std::pair {
            std::string("report_agent_draft_diagnostics"), json::Object {{"report", std::move(report)}}};
    }
    return std::nullopt;
}

class InvokeFrontEnd {
public:
    using Answers = InvokePageAnswers;

    InvokeFrontEnd(const std::filesystem::path& driver, const std::filesystem::path& home,
        std::vector<std::pair<std::string, std::string>> extra_env = {})
        : m_sanitizer_logs(driver.filename().string())
    {
        auto streamed
            = process::spawn_streamed(driver_options(m_sanitizer_logs, driver, home, std::move(extra_env)));
        if (!streamed) throw std::runtime_error("could not start the driver: " + streamed.error());
        m_pid = streamed->child.id();
        m_input.emplace(std::move(streamed->child));
        m_reader = std::thread([this, events = std::move(streamed->events)]() mutable { read(events); });
    }
    InvokeFrontEnd(const InvokeFrontEnd&) = delete;
    InvokeFrontEnd& operator=(const InvokeFrontEnd&) = delete;
    ~InvokeFrontEnd()
    {
        close_input();
        // The driver ends once its input is closed and its runs are over; a hung one is killed.
        bool ended = false;
        {
            std::unique_lock lock(m_mutex);
            ended = m_changed.wait_for(
                lock, std::chrono::seconds(120), [&] { return m_ended || m_status.has_value(); });
        }
        if (!ended) kill();
        m_reader.join();
        m_sanitizer_logs.check();
    }

    // From now on, answers the diagnostics requests among the channel messages of call `call_id`,
    // naming `run_id` in the reports.
    void answer_run(std::string call_id, std::string run_id, Answers answers = {})
    {
        std::lock_guard lock(m_mutex);
        m_answered.insert_or_assign(std::move(call_id), Answered {std::move(run_id), std::move(answers)});
    }

    // Writes one request line {"id", "cmd", "args"}.
    void send(const std::string& id, const std::string& cmd, json::Value args = json::Object {})
    {
        write_line(json::to_compact(json::Object {{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}));
    }

    // The reply line of call `id` ("ok" with "reply" or "error"), once it has arrived; nothing when
    // `limit` (a hang guard) passed or the driver ended first.
    std::optional<json::Value> reply(
        const std::string& id, std::chrono::seconds limit = std::chrono::seconds(300))
    {
        std::unique_lock lock(m_mutex);
        std::optional<json::Value> found;
        m_changed.wait_for(lock, limit, [&] {
            found = find_reply(id);
            return found || m_ended;
        });
        return found ? found : find_reply(id);
    }

    // After the driver ended: how many of the calls "{prefix}-0", "{prefix}-1", ... replied, in that
    // order (the first without a reply ends the count). A reply that is an error fails the test.
    int replies_in_order(std::string_view prefix, int sent)
    {
        int answered = 0;
        for (; answered < sent; ++answered) {
            const auto found = reply(fmt::format("{}-{}", prefix, answered), std::chrono::seconds(0));
            if (!found) break;
            EXPECT_TRUE(found->find("reply")) << json::to_compact(*found);
        }
        return answered;
    }

    // The channel messages of call `id` so far, in arrival order.
    std::vector<json::Value> messages(const std::string& id) const
    {
        std::lock_guard lock(m_mutex);
        std::vector<json::Value> out;
        for (const auto& line : m_lines)
            if (is_message_of(line, id)) out.push_back(*line.find("message"));
        return out;
    }

    // Waits until a channel message of call `id` matches; false after the hang guard or once the
    // driver ended without one.
    bool wait_for_message(const std::string& id, const std::function<bool(const json::Value&)>& match,
        std::chrono::seconds limit = std::chrono::seconds(300))
    {
        std::unique_lock lock(m_mutex);
        size_t seen = 0;
        bool matched = false;
        m_changed.wait_for(lock, limit, [&] {
            for (; seen < m_lines.size() && !matched; ++seen)
                matched = is_message_of(m_lines[seen], id) && match(*m_lines[seen].find("message"));
            return matched || m_ended;
        });
        return matched;
    }

    // Every line the driver printed so far, parsed.
    std::vector<json::Value> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

    // Closes the driver's input: it finishes what it runs and exits.
    void close_input()
    {
        std::lock_guard lock(m_write_mutex);
        m_input.reset();
    }

    // The driver's exit status once it has ended and its output is read; nothing when `limit`
    // passed first.
    std::optional<process::ExitStatus> wait_exit(std::chrono::seconds limit = std::chrono::seconds(300))
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, limit, [&] { return m_ended; });
        return m_status;
    }

    // Ends the driver at once, as a crash or a power cut would; its input stays open until then.
    void kill_now() { kill(); }

    // The driver's process id, for tests that watch or signal it; valid until it is seen to end.
    pid_t pid() const { return m_pid; }

    std::string err() const
    {
        std::lock_guard lock(m_mutex);
        return m_err;
    }

private:
    struct Answered {
        std::string run_id;
        Answers answers;
    };

    static bool is_message_of(const json::Value& line, const std::string& id)
    {
        const auto* call = line.find("id");
        return line.find("channel") && line.find("message") && call && call->is_string()
            && call->as_string() == id;
    }

    std::optional<json::Value> find_reply(const std::string& id) const
    {
        for (const auto& line : m_lines) {
            const auto* call = line.find("id");
            if (call && call->is_string() && call->as_string() == id && line.find("ok")) return line;
        }
        return std::nullopt;
    }

    void write_line(const std::string& line)
    {
        std::lock_guard lock(m_write_mutex);
        if (!m_input) throw std::runtime_error("the driver's input is closed");
        auto written = m_input->write_stdin(line + "\n");
        if (!written) throw std::runtime_error("could not write to the driver: " + written.error());
    }

    // Only while the driver has not been seen to end, so its id cannot have been reused.
    void kill() { ::kill(m_pid, SIGKILL); }

    void read(tasks::Receiver<process::Event>& events)
    {
        std::string pending;
        while (auto event = events.receive()) {
            switch (event->kind) {
            case process::Event::Kind::Stdout:
                pending += event->bytes;
                for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                    const std::string line = pending.substr(0, end);
                    pending.erase(0, end + 1);
                    handle(line);
                }
                break;
            case process::Event::Kind::Stderr:
            case process::Event::Kind::Error: {
                std::lock_guard lock(m_mutex);
                m_err += event->bytes;
                break;
            }
            case process::Event::Kind::Terminated: {
                std::lock_guard lock(m_mutex);
                m_status = event->status;
                m_changed.notify_all();
                break;
            }
            }
        }
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_changed.notify_all();
    }

    void handle(const std::string& text)
    {
        auto line = json::parse(text);
        if (!line) {
            std::lock_guard lock(m_mutex);
            m_err += "unreadable line: " + text + "\n";
            return;
        }
        std::optional<std::string> answer;
        {
            std::lock_guard lock(m_mutex);
            answer = answer_to(*line);
            m_lines.push_back(std::move(*line));
            m_changed.notify_all();
        }
        // The driver may have closed its input by now; the run then no longer waits for the answer.
        if (answer) try {
                write_line(*answer);
            } catch (const std::runtime_error&) {
            }
    }

    // The request line that answers `line`, when it is a diagnostics request of an answered run.
    std::optional<std::string> answer_to(const json::Value& line)
    {
        const auto* call = line.find("id");
        const auto* message = line.find("message");
        if (!line.find("channel") || !call || !call->is_string() || !message) return std::nullopt;
        const auto answered = m_answered.find(call->as_string());
        if (answered == m_answered.end()) return std::nullopt;
        const auto& [run_id, answers] = answered->second;
        auto report = page_report(*message, run_id, answers);
        if (!report) return std::nullopt;
        const std::string id = "page-" + std::to_string(++m_answers_sent);
        return json::to_compact(json::Object {
            {"id", id}, {"cmd", std::move(report->first)}, {"args", std::move(report->second)}});
    }

    // First, so that it outlives the driver: its reports are read once the driver has ended.
    SanitizerLogs m_sanitizer_logs;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<json::Value> m_lines;
    std::string m_err;
    std::optional<process::ExitStatus> m_status;
    bool m_ended = false; // the output is read to its end
    std::map<std::string, Answered> m_answered;
    size_t m_answers_sent = 0;

    std::mutex m_write_mutex;
    std::optional<process::StreamedChild> m_input;
    pid_t m_pid = 0;
    std::thread m_reader;
};

} // namespace test_support
