#pragma once

// Whole driver runs against real parts: a project made through the dispatcher, the run's live
// handle in the application's run table with a recording channel, the project-file tool, the real
// creation and edit pipelines, a model that answers each role by its system prompt (the writer
// agent's own turns come from a list the test fills), and a fake front end that answers draft
// checks, change reports and audits through the report commands.

#include "ai/agent_fs/project_fs_fixture.h"
#include "ai/editing/scene_editor_system_prompts.h"
#include "ai/operation_driver/agent_drive.h"
#include "ai/planning/director_system_prompt.h"
#include "ai/structured_sequence/sequence_fixture.h"
#include "ai/writer/scene_writer_system_prompts.h"
#include "llm/agent.h"
#include "project/load.h"
#include "support/role_scripted_model.h"

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace drive_test {

namespace fs = std::filesystem;
using Event = model::AgentStreamEvent;
using sequence_test::director_reply;
using sequence_test::Shot;
using sequence_test::writer_source;

inline constexpr std::string_view writer_agent_preamble = "You drive the project files.";

inline json::Value finding(std::string severity, std::string message = "x is undefined")
{
    return json::Object {
        {"severity", std::move(severity)}, {"phase", "runtime"}, {"message", std::move(message)}};
}

class DriveFixture : public agent_fs_test::ProjectFsFixture {
protected:
    using Answer = std::function<llm::ScriptedTurn(const llm::TurnRequest&, std::stop_token)>;

    void TearDown() override
    {
        if (m_front_end.joinable()) {
            m_stopping.store(true);
            (void)run->sink.send(Event {Event::TextDelta {"bye"}});
            m_front_end.join();
        }
        ProjectFsFixture::TearDown();
    }

    // Adds a 2D scene with code that loads; its id follows from the name ("Intro" gives "intro").
    void add_coded_scene(const std::string& name)
    {
        h.project("add_scene",
            json::Object {{"input",
                json::Object {{"name", name}, {"durationFrames", 90}, {"code", pixi_source(name)},
                    {"engine", "pixi"}}}});
    }

    // Starts the run, its tool and the fake front end; the slot gets the run command's first stop
    // source, whose token `registration` holds.
    void start_run()
    {
        start(agent_fs_test::FrontEnd::Silent);
        model = std::make_shared<test_support::RoleScriptedModel>(
            [this](const llm::TurnRequest& request, std::stop_token stop) { return answer(request, stop); });
        shared_tool = std::make_shared<agent_fs::ProjectFsTool>(*tool);
        {
            auto slot = control->handles.abort_slot->lock();
            **slot = std::stop_source();
            registration = (*slot)->get_token();
        }
        m_front_end = std::thread([this] { front_end_loop(); });
    }

    // The driver's inputs for `context`, with the run's registration unless a test drops it.
    ai::AgentDriveInputs inputs(std::string context)
    {
        llm::Agent agent = llm::AgentBuilder(model, "test/model")
                               .preamble(std::string(writer_agent_preamble))
                               .default_max_turns(8)
                               .tool(shared_tool)
                               .build();
        return ai::AgentDriveInputs {std::move(agent), std::move(context), root, run->sink, control->handles,
            registration, shared_tool};
    }

    Result<ai::AgentDriveOutcome> drive(std::string context)
    {
        return ai::drive_agent(inputs(std::move(context)));
    }
    Result<ai::AgentDriveOutcome> drive(const json::Object& context)
    {
        return drive(json::to_compact(json::Value(context)));
    }

    // The writer agent's turns, played in order; a streamed request past the last one fails.
    void writer_agent_plays(std::vector<llm::ScriptedTurn> turns)
    {
        std::lock_guard lock(m_mutex);
        m_agent_turns.assign(turns.begin(), turns.end());
    }
    void director_says(std::vector<std::string> replies)
    {
        std::lock_guard lock(m_mutex);
        m_director_replies.assign(replies.begin(), replies.end());
    }
    // The findings the front end reports for one scene of an audit or change report; none by default.
    void scene_reports(std::function<json::Array(const std::string& scene_id)> findings)
    {
        std::lock_guard lock(m_mutex);
        m_findings = std::move(findings);
    }

    template<class T>
    std::vector<T> events_of() const
    {
        std::vector<T> out;
        for (const auto& event : sent())
            if (const auto* data = std::get_if<T>(&event.data)) out.push_back(*data);
        return out;
    }

    // The editProgress events as "stage attempt/max".
    std::vector<std::string> edit_stages() const
    {
        std::vector<std::string> out;
        for (const auto& progress : events_of<Event::EditProgress>()) {
            std::string line = progress.stage;
            if (progress.attempt) line += " " + std::to_string(*progress.attempt) + "/";
            if (progress.max_attempts) line += std::to_string(*progress.max_attempts);
            out.push_back(line);
        }
        return out;
    }

    std::vector<llm::TurnRequest> writer_agent_requests() const
    {
        return model->requests_with(writer_agent_preamble);
    }

    std::shared_ptr<test_support::RoleScriptedModel> model;
    std::shared_ptr<agent_fs::ProjectFsTool> shared_tool;
    std::optional<std::stop_token> registration;
    // How the pipelines' roles answer; tests replace these.
    Answer writer = [](const llm::TurnRequest&, std::stop_token) {
        return llm::ScriptedTurn::reply(writer_source("written"), llm::Usage {100, 50, 150});
    };
    Answer editor = [](const llm::TurnRequest&, std::stop_token) {
        return llm::ScriptedTurn::reply(
            R"({"mode":"replace_span","oldText":"return state;","newText":"return state; // warmer"})",
            llm::Usage {7, 3, 10});
    };

    // Whether the front end answers an audit request; called on the front end's thread.
    std::function<bool(const Event::DiagnosticsRequested&)> answer_audit
        = [](const Event::DiagnosticsRequested&) { return true; };

private:
    llm::ScriptedTurn answer(const llm::TurnRequest& request, std::stop_token stop)
    {
        std::lock_guard lock(m_mutex);
        if (request.preamble == writer_agent_preamble) {
            if (m_agent_turns.empty()) return llm::ScriptedTurn::failure("no writer agent turn left");
            auto turn = std::move(m_agent_turns.front());
            m_agent_turns.pop_front();
            return turn;
        }
        if (request.preamble.starts_with(ai::DIRECTOR_SYSTEM_PROMPT)) {
            if (m_director_replies.empty()) return llm::ScriptedTurn::failure("no director reply left");
            std::string reply = std::move(m_director_replies.front());
            m_director_replies.pop_front();
            if (reply.starts_with("!")) return llm::ScriptedTurn::failure(reply.substr(1));
            return llm::ScriptedTurn::reply(reply, llm::Usage {10, 5, 15});
        }
        if (request.preamble.starts_with(ai::SCENE_WRITER_SYSTEM_PROMPT)) return writer(request, stop);
        return editor(request, stop);
    }

    json::Array report_scenes(const model::LoadedProject& project)
    {
        std::lock_guard lock(m_mutex);
        json::Array scenes;
        for (const auto& scene : project.scenes)
            scenes.push_back(
                json::Object {{"sceneId", scene.scene.id}, {"diagnostics", m_findings(scene.scene.id)}});
        return scenes;
    }

    void report(uint64_t revision, const model::LoadedProject& project)
    {
        const json::Object report {
            {"runId", agent_fs_test::run_id}, {"revision", revision}, {"scenes", report_scenes(project)}};
        auto stored = command("report_agent_diagnostics", json::Object {{"report", report}});
        EXPECT_TRUE(stored) << (stored ? "" : stored.error());
    }

    void front_end_loop()
    {
        size_t seen = 0;
        while (!m_stopping.load() && run->channel->wait_for(seen + 1)) {
            const auto bodies = run->channel->bodies();
            for (; seen < bodies.size() && !m_stopping.load(); ++seen) {
                auto event = Event::deserialize(bodies[seen]);
                if (!event) continue;
                if (const auto* draft = std::get_if<Event::DraftDiagnosticsRequested>(&event->data)) {
                    const json::Object report {{"runId", agent_fs_test::run_id},
                        {"requestId", draft->request_id}, {"diagnostics", json::Array {}}};
                    auto stored
                        = command("report_agent_draft_diagnostics", json::Object {{"report", report}});
                    EXPECT_TRUE(stored) << (stored ? "" : stored.error());
                } else if (const auto* changed = std::get_if<Event::ProjectChanged>(&event->data)) {
                    report(changed->revision, changed->project);
                } else if (const auto* requested = std::get_if<Event::DiagnosticsRequested>(&event->data)) {
                    if (answer_audit(*requested)) report(requested->revision, requested->project);
                }
            }
        }
    }

    std::mutex m_mutex;
    std::deque<llm::ScriptedTurn> m_agent_turns;
    std::deque<std::string> m_director_replies;
    std::function<json::Array(const std::string&)> m_findings
        = [](const std::string&) { return json::Array {}; };
    std::thread m_front_end;
    std::atomic<bool> m_stopping {false};
};

inline std::string outcome_text(const Result<ai::AgentDriveOutcome>& outcome)
{
    if (!outcome) return "error: " + outcome.error();
    return (outcome->canceled ? "stopped: " : "done: ") + outcome->message;
}

} // namespace drive_test
