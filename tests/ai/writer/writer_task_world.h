#pragma once

// One writer task's world: a headless application with the live run "run-1" in its run table, a
// recording channel on the run's stream, a fake front end thread that answers every
// "draftDiagnosticsRequested" through report_agent_draft_diagnostics on the real dispatcher, and a
// scripted writer model that records each request.

#include "ai/diagnostics_round_trip/diagnostics_round_trip.h"
#include "ai/records/agent_progress.h"
#include "ai/writer/scene_writer_system_prompts.h"
#include "ai/writer/scene_writer_task.h"
#include "app/state.h"
#include "llm/agent.h"
#include "model/agent_stream_event.h"
#include "platform/json/writer.h"
#include "support/agent_run.h"
#include "support/headless_harness.h"
#include "support/scripted_model.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace writer_test {

using model::AgentStreamEvent;
using Findings = std::vector<model::SceneDiagnostic>;

inline model::SceneDiagnostic finding(std::string severity, std::string message,
    std::string phase = "runtime", std::optional<std::string> code = std::nullopt)
{
    model::SceneDiagnostic out;
    out.severity = std::move(severity);
    out.phase = std::move(phase);
    out.message = std::move(message);
    out.code = std::move(code);
    return out;
}

// The front end's answer to one draft request: findings, or none to stay silent.
using DraftAnswer
    = std::function<std::optional<Findings>(const AgentStreamEvent::DraftDiagnosticsRequested&)>;

// A wait clock that jumps a whole second per reading, so the draft wait's 15-second limit passes
// after sixteen looks without real waiting.
class JumpingClock final : public ai::WaitClock {
public:
    tasks::Clock::time_point now() const override
    {
        return tasks::Clock::time_point {} + std::chrono::seconds(m_readings.fetch_add(1));
    }

private:
    mutable std::atomic<int64_t> m_readings {0};
};

// A wait clock that never moves: a wait on it ends only by its answer, a cancel or a stop.
class FrozenClock final : public ai::WaitClock {
public:
    tasks::Clock::time_point now() const override { return {}; }
};

// A model whose requests wait at the door until the test lets one through (`open`); each request
// then takes the scripted model's next turn.
class GatedModel final : public llm::CompletionModel {
public:
    explicit GatedModel(std::vector<llm::ScriptedTurn> turns)
        : m_scripted(std::make_shared<llm::ScriptedModel>(std::move(turns)))
    {
    }

    Result<std::unique_ptr<llm::TurnReader>> start_turn(
        const llm::TurnRequest& request, std::stop_token stop) override
    {
        {
            std::unique_lock lock(m_mutex);
            ++m_entered;
            m_changed.notify_all();
            m_changed.wait(lock, stop, [&] { return m_passed < m_opened; });
            ++m_passed;
        }
        return m_scripted->start_turn(request, stop);
    }

    // Waits (hang guard only) until `count` requests have reached the door.
    bool wait_entered(size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_entered >= count; });
    }
    // Lets one more request through.
    void open()
    {
        std::lock_guard lock(m_mutex);
        ++m_opened;
        m_changed.notify_all();
    }

private:
    std::shared_ptr<llm::ScriptedModel> m_scripted;
    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    size_t m_entered = 0;
    size_t m_opened = 0;
    size_t m_passed = 0;
};

inline llm::Agent writer_agent(std::shared_ptr<llm::CompletionModel> model)
{
    return llm::AgentBuilder(std::move(model), "writer-model")
        .preamble(std::string(ai::SCENE_WRITER_SYSTEM_PROMPT))
        .max_tokens(ai::scene_writer_output_tokens)
        .build();
}

class WriterWorld {
public:
    static constexpr std::string_view title = "Orbit Title";
    static constexpr size_t slot = 2;

    WriterWorld()
        : m_run(m_harness.state().agent_conversations_dir, m_harness.home() / "project")
    {
        auto runs = m_harness.state().agent_runs.lock();
        auto& control = (*runs)->insert("run-1", app::AgentRunControl(m_run.handle));
        m_handles = control.handles;
    }

    ~WriterWorld() { stop_front_end(); }

    // Starts the fake front end; it answers every draft request in order with `answer`.
    void front_end(DraftAnswer answer)
    {
        m_front_end = std::thread([this, answer = std::move(answer)] {
            size_t seen = 0;
            while (true) {
                if (!m_run.channel->wait_for(seen + 1)) return;
                if (m_closing.load()) return;
                const auto events = m_run.channel->events();
                for (; seen < events.size(); ++seen) {
                    const auto* request
                        = std::get_if<AgentStreamEvent::DraftDiagnosticsRequested>(&events[seen].data);
                    if (!request) continue;
                    if (auto findings = answer(*request)) report(request->request_id, *findings);
                }
            }
        });
    }

    // Stores a draft report as the page does; the command's reply, or "error: <text>".
    std::string report(const std::string& request_id, const Findings& findings)
    {
        json::Array list;
        for (const auto& f : findings)
            list.push_back(f.to_json());
        auto reply = m_harness.call("report_agent_draft_diagnostics",
            json::Object {{"report",
                json::Object {
                    {"runId", "run-1"}, {"requestId", request_id}, {"diagnostics", std::move(list)}}}});
        return reply ? json::to_compact(*reply) : "error: " + reply.error();
    }

    ai::SceneWriterTaskInput input(llm::Agent agent, std::string layer = "scene")
    {
        ai::SceneWriterTaskInput in {.agent = std::move(agent)};
        in.clip.clip_id = "clip-1";
        in.clip.layer = layer;
        in.clip.role = "main";
        in.clip.start_frame = 30;
        in.clip.duration_frames = 90;
        in.writer_message = R"({"scene":{"title":"Orbit Title"}})";
        in.title = std::string(title);
        in.writer_call_id = "main-writer-2";
        in.duration_frames = 90;
        in.progress = ai::scene_progress_identity("run-1", slot, title, 30, layer, "main");
        in.slot = slot;
        in.canvas_width = 1920;
        in.canvas_height = 1080;
        in.fps = 30;
        in.asset_paths = {"assets/logo.png"};
        in.patch_repair_instructions = "PATCH RULES";
        in.full_source_repair_instructions = "FULL SOURCE RULES";
        in.director_brief = json::Object {{"title", "Orbit Title"}, {"composition", "one ring"}};
        in.original_brief = "SCENE 1 - Orbit Title";
        in.selected_sdk_surfaces = {"layout"};
        return in;
    }

    ai::SceneWriterRunContext context(const ai::WaitClock& clock = ai::steady_wait_clock())
    {
        return {m_run.sink, m_handles, &clock};
    }

    // Runs the task to its end on this thread.
    ai::SceneWriterOutcome run(ai::SceneWriterTaskInput in,
        const ai::WaitClock& clock = ai::steady_wait_clock(), std::stop_token stop = {})
    {
        return ai::scene_writer_task(std::move(in), context(clock), usage, std::move(stop));
    }

    // Runs the task on a thread of its own and cancels the run while model request `request` (from 1)
    // waits at the door of `model`; the earlier requests go through.
    ai::SceneWriterOutcome run_canceled_during(GatedModel& model, ai::SceneWriterTaskInput in, size_t request)
    {
        std::optional<ai::SceneWriterOutcome> outcome;
        std::thread task([&] { outcome = run(std::move(in)); });
        for (size_t i = 1; i < request; ++i)
            model.open();
        EXPECT_TRUE(model.wait_entered(request));
        cancel_flag().store(true);
        model.open();
        task.join();
        return std::move(*outcome);
    }

    std::vector<AgentStreamEvent> events() const { return m_run.channel->events(); }
    test_support::RecordingChannel& channel() { return *m_run.channel; }
    std::atomic<bool>& cancel_flag() { return *m_handles.cancel_requested; }

    // The events in a short readable form: "toolStarted scene_validator <path>", "sceneProgress
    // validating 0 true", "draft <requestId>", ...
    std::vector<std::string> trace() const
    {
        std::vector<std::string> out;
        for (const auto& event : events())
            out.push_back(line(event));
        return out;
    }

    static std::string line(const AgentStreamEvent& event)
    {
        if (const auto* e = std::get_if<AgentStreamEvent::ToolStarted>(&event.data))
            return "toolStarted " + e->call_id + " " + e->name + " " + e->path.value_or("(none)");
        if (const auto* e = std::get_if<AgentStreamEvent::ToolFinished>(&event.data))
            return "toolFinished " + e->call_id + " " + e->name;
        if (const auto* e = std::get_if<AgentStreamEvent::SceneProgress>(&event.data))
            return "sceneProgress " + e->phase + " " + std::to_string(e->retry_attempt) + " "
                + (e->retryable ? "true" : "false");
        if (const auto* e = std::get_if<AgentStreamEvent::DraftDiagnosticsRequested>(&event.data))
            return "draft " + e->request_id;
        return std::string(event.tag());
    }

    void stop_front_end()
    {
        if (!m_front_end.joinable()) return;
        m_closing.store(true);
        // Wakes the front end's wait for the next event.
        (void)m_run.sink.send(AgentStreamEvent {AgentStreamEvent::Usage {0, 0, 0}});
        m_front_end.join();
    }

    llm::Usage usage;

private:
    test_support::HeadlessHarness m_harness;
    test_support::AgentRunFixture m_run;
    ai::RunDiagnosticsHandles m_handles;
    std::thread m_front_end;
    std::atomic<bool> m_closing {false};
};

} // namespace writer_test
