#pragma once

// What the benchmarks of the agent's command paths share: a headless application in a throw-away
// home (telemetry sent to a closed loopback port) with one live local run in its run table, whose
// events go to a page the benchmark supplies, and a dispatcher that calls commands as the page
// does. A setup failure ends the process with the benchmark's name and the reason.

#include "ai/desktop_agent_runs/run_context.h"
#include "app/dispatcher.h"
#include "app/headless.h"
#include "app/state.h"
#include "model/motion_agent_request.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace bench {

[[noreturn]] inline void die(std::string_view bench, std::string_view what)
{
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(bench.size()), bench.data(),
        static_cast<int>(what.size()), what.data());
    std::exit(1);
}

class AgentRunBench {
public:
    // The run `run_id` at project revision `revision`, its events sent to `page`.
    AgentRunBench(std::string_view bench, std::string run_id, bridge::ChannelPtr page, uint64_t revision = 0)
        : m_bench(bench)
        , m_home(std::filesystem::temp_directory_path() / fmt::format("{}-{}", bench, ::getpid()))
    {
        bridge::AppConfig config = bridge::AppConfig::build();
        config.telemetry_base = "http://127.0.0.1:9";
        m_app = app::HeadlessApp::create(
            config, {m_home / "config", m_home / "data", m_home / "cache"}, [](std::string_view) {});
        m_dispatcher = std::make_unique<app::Dispatcher>(m_app->state(), *m_app);
        model::MotionAgentRequest request;
        request.run_id = run_id;
        request.message = "Make a title card";
        request.provider = model::AiProvider::Openrouter;
        request.model = "test/model";
        request.operation.body = model::AgentCreateOperation {};
        std::filesystem::create_directories(m_home / "project");
        auto handle = desktop_agent_runs::LocalAgentRunHandle::create(
            m_home / "conversations", m_home / "project", request, std::move(page));
        if (!handle) die(m_bench, handle.error());
        m_sink.emplace(handle->sink());
        auto runs = m_app->state().agent_runs.lock();
        if (!runs) die(m_bench, runs.error());
        auto& control = (*runs)->insert(std::move(run_id), app::AgentRunControl(std::move(*handle)));
        control.handles.revision->store(revision);
        m_handles = control.handles;
    }
    ~AgentRunBench()
    {
        m_dispatcher.reset();
        m_app.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_home, ignored);
    }
    AgentRunBench(const AgentRunBench&) = delete;
    AgentRunBench& operator=(const AgentRunBench&) = delete;

    // A synchronous command called with `body` as its argument object; its reply.
    bridge::Reply call(std::string_view command, json::Value body)
    {
        bridge::Call call;
        call.command = std::string(command);
        call.body = std::move(body);
        bridge::Reply reply {bridge::Reply::Kind::Error, {}};
        call.respond = [&reply](bridge::Reply r) { reply = std::move(r); };
        if (!m_dispatcher->dispatch(call)) die(m_bench, fmt::format("no command {}", command));
        return reply;
    }

    const desktop_agent_runs::AgentEventSink& sink() const { return *m_sink; }
    // The run's shared handles, as its control record holds them.
    const desktop_agent_runs::RunHandles& handles() const { return m_handles; }
    const std::shared_ptr<std::atomic<uint64_t>>& revision() const { return m_handles.revision; }
    const std::shared_ptr<Guarded<ai::AgentDiagnosticsState>>& diagnostics() const
    {
        return m_handles.diagnostics;
    }

private:
    std::string m_bench;
    std::filesystem::path m_home;
    std::unique_ptr<app::HeadlessApp> m_app;
    std::unique_ptr<app::Dispatcher> m_dispatcher;
    std::optional<desktop_agent_runs::AgentEventSink> m_sink;
    desktop_agent_runs::RunHandles m_handles;
};

// The page of a bench run: reads every draft request as the front end does and answers it at once
// through report_agent_draft_diagnostics with what `findings` gives, on the sender's thread.
class DraftAnsweringPage final : public bridge::Channel {
public:
    DraftAnsweringPage(std::string_view bench, std::string run_id, std::function<json::Array()> findings)
        : m_bench(bench)
        , m_run_id(std::move(run_id))
        , m_findings(std::move(findings))
    {
    }

    void deliver(std::string body) override { (void)try_deliver(std::move(body)); }
    bool try_deliver(std::string body) override { return answer(body); }
    // The run hands every channel one shared text; like the editor's page channel, this page reads
    // it in place instead of taking a copy of each event.
    bool try_deliver_shared(bridge::SharedMessage body) override { return answer(*body); }

    AgentRunBench* run = nullptr;

private:
    bool answer(std::string_view body)
    {
        // "type" is every event's first key; only draft requests are read whole.
        if (!body.starts_with(R"({"type":"draftDiagnosticsRequested")")) return true;
        auto event = json::parse(body);
        if (!event) die(m_bench, event.error());
        const bridge::Reply reply = run->call("report_agent_draft_diagnostics",
            json::Object {{"report",
                json::Object {{"runId", m_run_id}, {"requestId", event->find("requestId")->as_string()},
                    {"diagnostics", m_findings()}}}});
        if (reply.kind != bridge::Reply::Kind::Json || reply.data != "true")
            die(m_bench, "the draft report was not stored");
        return true;
    }

    std::string m_bench;
    std::string m_run_id;
    std::function<json::Array()> m_findings;
};

} // namespace bench
