#pragma once

// A streamed step against the real parts: a project of two 2D scenes ("Intro", "Outro") made
// through the dispatcher, the live run "run-stream" in the application's run table (its channel is
// what the front end receives), the real project-file tool on the writer agent, a scripted model
// whose calls run that tool, and a fake front end thread that answers "projectChanged" and
// "diagnosticsRequested" through report_agent_diagnostics and "draftDiagnosticsRequested" through
// report_agent_draft_diagnostics, as the editor does.

#include "ai/agent_fs/project_fs_tool.h"
#include "ai/operation_driver/agent_drive_state.h"
#include "app/state.h"
#include "llm/agent.h"
#include "model/agent_stream_event.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "project/load.h"
#include "support/agent_run.h"
#include "support/files.h"
#include "support/headless_harness.h"
#include "support/scripted_model.h"
#include "support/temp_dir.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace streamed_step_test {

namespace fs = std::filesystem;
using model::AgentStreamEvent;

inline constexpr const char* run_id = "run-stream";

inline std::string scene_code(const std::string& marker)
{
    return "const sceneDurationFrames = 90;\n// " + marker
        + "\nfunction drawPixiFrame(PIXI, state, progress) {\n  return state;\n}\n";
}

inline json::Value write_call(const std::string& path, const std::string& marker)
{
    return json::Object {{"action", "write"}, {"path", path}, {"content", scene_code(marker)}};
}

inline json::Value read_call(const std::string& path)
{
    return json::Object {{"action", "read"}, {"path", path}};
}

class StreamedStepFixture : public ::testing::Test {
protected:
    // Runs on the front end's thread when a "projectChanged" arrives, before it is answered.
    std::function<void(const AgentStreamEvent::ProjectChanged&)> on_project_changed;

    void SetUp() override
    {
        root = h.project("create_project",
                    json::Object {{"parentPath", m_parent.path().string()}, {"name", "Stream Test"},
                        {"width", 1280}, {"height", 720}})
                   .root;
        for (const std::string name : {"Intro", "Outro"})
            h.project("add_scene",
                json::Object {{"input",
                    json::Object {{"name", name}, {"durationFrames", 90}, {"code", scene_code(name)},
                        {"engine", "pixi"}}}});
        const auto loaded = h.project("open_project", json::Object {{"projectPath", root.string()}});
        intro_code = loaded.scenes.at(0).scene.code_path;
        outro_code = loaded.scenes.at(1).scene.code_path;
        outro_metadata = loaded.scenes.at(1).scene.scene_path;
    }

    void TearDown() override { stop_front_end(); }

    // Starts the live run, the tool and the front end; the model plays `model_` for the writer.
    void start(std::shared_ptr<llm::CompletionModel> model_)
    {
        model = std::move(model_);
        run.emplace(h.state().agent_conversations_dir, root, test_support::sample_agent_request(run_id));
        {
            auto runs = h.state().agent_runs.lock();
            control = &(*runs)->insert(run_id, app::AgentRunControl(run->handle));
        }
        auto tool = agent_fs::ProjectFsTool::new_(root, run->sink,
            std::make_shared<agent_fs::ProjectFsTool::ChangedPaths>("changed paths poisoned"),
            control->handles.revision, control->handles.diagnostics)
                        .with_cancellation(
                            control->handles.cancel_requested, std::make_shared<std::atomic<bool>>(false))
                        .with_diagnostics_wait({std::chrono::milliseconds(5), std::chrono::seconds(120)});
        agent.emplace(model,
            llm::AgentSettings {.model = "test/model",
                .preamble = "writer preamble",
                .max_tokens = 8000,
                .default_turn_limit = 8});
        this->tool = std::make_shared<agent_fs::ProjectFsTool>(std::move(tool));
        agent->tools().add(this->tool);
        m_front_end = std::thread([this] { front_end_loop(); });
    }
    void start(std::vector<llm::ScriptedTurn> turns)
    {
        scripted = std::make_shared<llm::ScriptedModel>(std::move(turns));
        start(scripted);
    }

    // The drive state of a first streamed step after its step head: the project just loaded, the
    // revision read now, the registration of `abort` in place.
    ai::AgentDriveState head(std::string prompt = R"({"userRequest":"Make the intro blue"})")
    {
        ai::AgentDriveState state {.writer_agent = *agent,
            .project_root = root,
            .sink = run->sink,
            .handles = control->handles,
            .tool = tool};
        state.current_prompt = std::move(prompt);
        state.phase = ai::AgentDrivePhase::Streamed;
        state.abort_registration = abort.get_token();
        auto project = project::load_project_from_root(root);
        EXPECT_TRUE(project) << (project ? "" : project.error());
        if (project) {
            state.step_scene_count = project->scenes.size();
            state.step_project = std::move(*project);
        }
        state.step_revision = control->handles.revision->load();
        state.turn_limit = ai::first_step_turn_limit;
        return state;
    }

    std::vector<AgentStreamEvent> events() const { return run->channel->events(); }

    // The events of the given types, in order.
    std::vector<AgentStreamEvent> events_of(std::initializer_list<std::string_view> types) const
    {
        std::vector<AgentStreamEvent> out;
        for (auto& event : events())
            if (std::find(types.begin(), types.end(), event.tag()) != types.end())
                out.push_back(std::move(event));
        return out;
    }

    std::map<std::string, std::string> files() const { return test_support::folder_tree(root); }

    // Ends the front end: wakes it with one more message and waits for it.
    void stop_front_end()
    {
        if (!m_front_end.joinable()) return;
        m_stopping.store(true);
        (void)run->sink.send(AgentStreamEvent {AgentStreamEvent::TextDelta {"bye"}});
        m_front_end.join();
    }

    // A command through the dispatcher, one at a time (the front end uses it from its thread).
    Result<json::Value> command(std::string_view name, json::Object arguments)
    {
        std::lock_guard lock(m_harness);
        return h.call(name, std::move(arguments));
    }

    test_support::HeadlessHarness h;
    fs::path root;
    std::string intro_code;
    std::string outro_code;
    std::string outro_metadata;
    std::shared_ptr<llm::CompletionModel> model;
    std::shared_ptr<llm::ScriptedModel> scripted;
    std::optional<llm::Agent> agent;
    std::shared_ptr<agent_fs::ProjectFsTool> tool;
    std::optional<test_support::AgentRunFixture> run;
    app::AgentRunControl* control = nullptr;
    std::stop_source abort;

private:
    void report_revision(uint64_t revision)
    {
        const json::Object report {{"runId", run_id}, {"revision", revision}, {"scenes", json::Array {}}};
        auto stored = command("report_agent_diagnostics", json::Object {{"report", report}});
        EXPECT_TRUE(stored) << (stored ? "" : stored.error());
    }

    void front_end_loop()
    {
        size_t seen = 0;
        while (run->channel->wait_for(seen + 1)) {
            const auto sent = run->channel->events();
            for (; seen < sent.size(); ++seen) {
                if (m_stopping.load()) return;
                const auto& data = sent[seen].data;
                if (const auto* changed = std::get_if<AgentStreamEvent::ProjectChanged>(&data)) {
                    if (on_project_changed) on_project_changed(*changed);
                    report_revision(changed->revision);
                } else if (const auto* audit = std::get_if<AgentStreamEvent::DiagnosticsRequested>(&data)) {
                    report_revision(audit->revision);
                } else if (const auto* draft
                    = std::get_if<AgentStreamEvent::DraftDiagnosticsRequested>(&data)) {
                    const json::Object report {
                        {"runId", run_id}, {"requestId", draft->request_id}, {"diagnostics", json::Array {}}};
                    auto stored
                        = command("report_agent_draft_diagnostics", json::Object {{"report", report}});
                    EXPECT_TRUE(stored) << (stored ? "" : stored.error());
                }
            }
            if (m_stopping.load()) return;
        }
    }

    test_support::TempDir m_parent;
    std::mutex m_harness;
    std::thread m_front_end;
    std::atomic<bool> m_stopping {false};
};

} // namespace streamed_step_test
