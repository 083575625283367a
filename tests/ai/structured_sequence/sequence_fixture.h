#pragma once

// A structured creation run against real parts: a project made through the dispatcher, the run's
// live handle with a recording channel, the project-file tool, a model that answers the director,
// writers and repairs by their system prompt, and a fake front end that answers draft checks and
// project audits through the report commands.

#include "ai/agent_fs/project_fs_fixture.h"
#include "ai/planning/director_system_prompt.h"
#include "ai/structured_sequence/structured_sequence_run.h"
#include "ai/writer/scene_writer_system_prompts.h"
#include "llm/agent.h"
#include "project/load.h"
#include "support/role_scripted_model.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sequence_test {

namespace fs = std::filesystem;
using Event = model::AgentStreamEvent;

// A director reply: shots of {title, duration}, then any shared layers and seams as JSON texts.
struct Shot {
    std::string title;
    uint32_t duration = 90;
};

inline std::string shot_json(const Shot& shot)
{
    return json::to_compact(json::Value(json::Object {{"title", shot.title}, {"duration", shot.duration},
        {"composition", "Centered hero with depth"}, {"copy", json::Array {shot.title}}, {"focal", "hero"},
        {"layout", "measured"}, {"motion", "establish, reveal, settle, hold"}, {"camera", ""},
        {"continuity", ""}, {"transition", ""}, {"capabilities", json::Array {}}}));
}

inline std::string layer_json(const std::string& title, const std::string& layer)
{
    return json::to_compact(json::Value(json::Object {{"title", title}, {"purpose", title + " purpose"},
        {"layer", layer}, {"composition", "soft field"}, {"motion", "slow drift"}, {"interaction", ""}}));
}

inline std::string director_reply(const std::vector<Shot>& shots, const std::vector<std::string>& layers = {},
    const std::vector<std::string>& seams = {})
{
    auto join = [](const std::vector<std::string>& parts) {
        std::string out;
        for (const auto& part : parts)
            out += (out.empty() ? "" : ",") + part;
        return out;
    };
    std::vector<std::string> shot_texts;
    for (const auto& shot : shots)
        shot_texts.push_back(shot_json(shot));
    return R"({"direction":"Bold editorial","continuity":"One motif","shots":[)" + join(shot_texts)
        + "],\"sharedLayers\":[" + join(layers) + "],\"seams\":[" + join(seams) + "]}";
}

// A scene file a writer might return: it draws nothing and keeps its marker.
inline std::string writer_source(const std::string& marker)
{
    return "// " + marker + "\nfunction drawPixiFrame(PIXI, state, progress) {\n  return state;\n}\n";
}

class SequenceFixture : public agent_fs_test::ProjectFsFixture {
protected:
    using Answer = std::function<llm::ScriptedTurn(const llm::TurnRequest&, std::stop_token)>;

    void SetUp() override
    {
        ProjectFsFixture::SetUp();
        findings = json::Array {};
        model = std::make_shared<test_support::RoleScriptedModel>(
            [this](const llm::TurnRequest& request, std::stop_token stop) { return answer(request, stop); });
        writer_agent.emplace(llm::AgentBuilder(model, "m-1").preamble("writer agent").build());
    }

    void TearDown() override
    {
        m_drafts_stopping.store(true);
        if (m_drafts.joinable()) {
            // One more message wakes the front end so it sees the stop.
            (void)run->sink.send(Event {Event::TextDelta {"bye"}});
            m_drafts.join();
        }
        ProjectFsFixture::TearDown();
    }

    // Starts the run's handle, tool and the fake front end; call after the project has its scenes.
    void start_run()
    {
        start(agent_fs_test::FrontEnd::Silent);
        start_front_end();
    }

    // The director's replies, one per request in order; a reply starting with "!" is a failed request.
    void director_says(std::vector<std::string> replies)
    {
        std::lock_guard lock(m_mutex);
        m_director_replies.assign(replies.begin(), replies.end());
    }

    Result<ai::StructuredSequenceAnswer> generate(const ai::StructuredSceneRequest& request,
        std::stop_token abort = {}, json::Value mentioned = json::Array {})
    {
        auto project = project::load_project_from_root(root);
        if (!project) return fail(project.error());
        const desktop_agent_runs::RunContext context {run_id_text, run->sink, control->handles};
        return ai::generate_structured_scene_sequence(context, *writer_agent, request, *project,
            json::Array {}, mentioned, *tool, progress, std::move(abort));
    }

    std::vector<Event> events() const { return run->channel->events(); }

    template<class T>
    std::vector<T> events_of() const
    {
        std::vector<T> out;
        for (const auto& event : events())
            if (const auto* data = std::get_if<T>(&event.data)) out.push_back(*data);
        return out;
    }

    // The "phase" of every sceneProgress event of the item with `scene_index`, in order.
    std::vector<std::string> phases_of(uint64_t scene_index) const
    {
        std::vector<std::string> out;
        for (const auto& progress : events_of<Event::SceneProgress>())
            if (progress.scene_index == scene_index) out.push_back(progress.phase);
        return out;
    }

    std::vector<std::string> scene_names() const
    {
        std::vector<std::string> names;
        auto loaded = project::load_project_from_root(root);
        for (const auto& scene : loaded ? loaded->scenes : std::vector<model::LoadedScene> {})
            names.push_back(scene.scene.name);
        return names;
    }

    static ai::StructuredSequenceOutcome outcome_of(const Result<ai::StructuredSequenceAnswer>& answer)
    {
        if (!answer) throw std::runtime_error("the run failed: " + answer.error());
        return std::get<ai::StructuredSequenceOutcome>(*answer);
    }

    // How the model answers each role; tests replace these.
    Answer director = [this](const llm::TurnRequest&, std::stop_token) {
        std::lock_guard lock(m_mutex);
        if (m_director_replies.empty()) return llm::ScriptedTurn::failure("no director reply left");
        std::string reply = std::move(m_director_replies.front());
        m_director_replies.pop_front();
        if (reply.starts_with("!")) return llm::ScriptedTurn::failure(reply.substr(1));
        return llm::ScriptedTurn::reply(reply, llm::Usage {10, 5, 15});
    };
    // By default every writer returns a scene that validates, marked with its title.
    Answer writer = [](const llm::TurnRequest&, std::stop_token) {
        return llm::ScriptedTurn::reply(writer_source("written"), llm::Usage {100, 50, 150});
    };
    Answer repair = [](const llm::TurnRequest&, std::stop_token) {
        return llm::ScriptedTurn::failure("no repair expected");
    };
    // The draft findings the front end reports for a draft of `scene_name`; none by default.
    std::function<json::Array(const std::string& scene_name)> draft_findings
        = [](const std::string&) { return json::Array {}; };
    // Called with the count of "projectChanged" events so far (1 for the first) before the front end
    // answers that one, on the front end's thread.
    std::function<void(size_t)> on_project_changed = [](size_t) {};

    static constexpr const char* run_id_text = agent_fs_test::run_id;
    std::shared_ptr<test_support::RoleScriptedModel> model;
    std::optional<llm::Agent> writer_agent;
    std::shared_ptr<ai::SceneProgressList> progress
        = std::make_shared<ai::SceneProgressList>("progress list poisoned");

private:
    llm::ScriptedTurn answer(const llm::TurnRequest& request, std::stop_token stop)
    {
        if (request.preamble.starts_with(ai::DIRECTOR_SYSTEM_PROMPT)) return director(request, stop);
        if (request.preamble.starts_with(ai::SCENE_WRITER_SYSTEM_PROMPT)) return writer(request, stop);
        return repair(request, stop);
    }

    // Answers every "draftDiagnosticsRequested" through report_agent_draft_diagnostics and every
    // "projectChanged" through report_agent_diagnostics, without findings unless a test adds some.
    void start_front_end()
    {
        m_drafts = std::thread([this] {
            size_t seen = 0;
            size_t changes = 0;
            while (!m_drafts_stopping.load() && run->channel->wait_for(seen + 1)) {
                const auto bodies = run->channel->bodies();
                for (; seen < bodies.size() && !m_drafts_stopping.load(); ++seen) {
                    auto event = Event::deserialize(bodies[seen]);
                    if (!event) continue;
                    if (const auto* draft = std::get_if<Event::DraftDiagnosticsRequested>(&event->data)) {
                        const json::Object report {{"runId", run_id_text}, {"requestId", draft->request_id},
                            {"diagnostics", draft_findings(draft->scene_name)}};
                        auto stored
                            = command("report_agent_draft_diagnostics", json::Object {{"report", report}});
                        EXPECT_TRUE(stored) << (stored ? "" : stored.error());
                    } else if (const auto* changed = std::get_if<Event::ProjectChanged>(&event->data)) {
                        on_project_changed(++changes);
                        const json::Object report {{"runId", run_id_text}, {"revision", changed->revision},
                            {"scenes", json::Array {}}};
                        auto stored = command("report_agent_diagnostics", json::Object {{"report", report}});
                        EXPECT_TRUE(stored) << (stored ? "" : stored.error());
                    }
                }
            }
        });
    }

    std::mutex m_mutex;
    std::deque<std::string> m_director_replies;
    std::thread m_drafts;
    std::atomic<bool> m_drafts_stopping {false};
};

} // namespace sequence_test
