#pragma once

// A structured edit against the real parts: a project of three 2D scenes ("Intro", "Middle",
// "Outro") made through the dispatcher, the live run "run-edit" in the application's run table (its
// channel is what the front end receives), the scripted model behind a writer agent, and a fake
// front end thread that reads the channel and answers each draft check through the real
// report_agent_draft_diagnostics command, when and how the test's policy says.

#include "ai/desktop_agent_runs/run_context.h"
#include "ai/diagnostics_round_trip/diagnostics_round_trip.h"
#include "ai/records/agent_diagnostics.h"
#include "app/state.h"
#include "llm/agent.h"
#include "model/agent_stream_event.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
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

namespace edit_test {

namespace fs = std::filesystem;
using model::AgentStreamEvent;
using Diagnostics = std::vector<model::SceneDiagnostic>;

inline constexpr const char* run_id = "run-edit";

// The saved code of a fixture scene: it names the scene, so the copies differ, and all hold the
// accent line that the fixture's patches replace.
inline std::string scene_code(const std::string& name)
{
    return "const sceneDurationFrames = 90;\n// " + name
        + "\nconst accent = 0x3366ff;\nfunction drawPixiFrame(PIXI, state, progress) {\n  return state;\n}\n";
}

// A patch reply that applies to every fixture scene.
inline std::string accent_patch(const std::string& colour = "0xff6633")
{
    return R"({"mode":"replace_span","oldText":"const accent = 0x3366ff;","newText":"const accent = )"
        + colour + R"(;"})";
}

inline model::SceneDiagnostic error_finding(std::string message, std::string phase = "runtime")
{
    model::SceneDiagnostic out;
    out.severity = "error";
    out.phase = std::move(phase);
    out.message = std::move(message);
    return out;
}

// What the front end does with one draft request, asked again whenever a new event arrives:
// answer with findings, keep it for later, or never answer.
struct Answer {
    Diagnostics findings;
};
struct Defer { };
struct Ignore { };
using Decision = std::variant<Answer, Defer, Ignore>;
using Policy = std::function<Decision(
    const AgentStreamEvent::DraftDiagnosticsRequested& request, const std::vector<AgentStreamEvent>& events)>;

inline Policy answer_clean()
{
    return [](const auto&, const auto&) { return Decision {Answer {}}; };
}

// The scripted model of each scene: a request goes to the model of the scene its user message
// names ("scene" "name", which both the edit message and the repair messages carry), so editors
// that run at once each play their own turns and each model records its scene's requests.
class SceneRoutedModel final : public llm::CompletionModel {
public:
    explicit SceneRoutedModel(std::map<std::string, std::vector<llm::ScriptedTurn>> turns)
    {
        for (auto& [name, scene_turns] : turns)
            m_models.emplace(name, std::make_shared<llm::ScriptedModel>(std::move(scene_turns)));
    }

    Result<std::unique_ptr<llm::TurnReader>> start_turn(
        const llm::TurnRequest& request, std::stop_token stop) override
    {
        auto message = json::parse(request.messages.empty() ? "" : request.messages.back().text);
        const json::Value* scene = message && message->is_object() ? message->find("scene") : nullptr;
        const json::Value* name = scene && scene->is_object() ? scene->find("name") : nullptr;
        if (!name || !name->is_string()) return fail("the routed model found no scene name in the request");
        const auto model = m_models.find(name->as_string());
        if (model == m_models.end()) return fail("no scripted turns for scene " + name->as_string());
        return model->second->start_turn(request, std::move(stop));
    }

    // The requests of one scene's model, oldest first.
    std::vector<llm::TurnRequest> requests(const std::string& scene) const
    {
        const auto model = m_models.find(scene);
        return model == m_models.end() ? std::vector<llm::TurnRequest> {} : model->second->requests();
    }
    size_t request_count() const
    {
        size_t count = 0;
        for (const auto& [name, model] : m_models)
            count += model->requests().size();
        return count;
    }

private:
    std::map<std::string, std::shared_ptr<llm::ScriptedModel>> m_models;
};

class EditFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = h.project("create_project",
                    json::Object {{"parentPath", m_parent.path().string()}, {"name", "Edit Test"},
                        {"width", 1280}, {"height", 720}})
                   .root;
        for (const std::string name : {"Intro", "Middle", "Outro"})
            add_scene(name);
        loaded = h.project("open_project", json::Object {{"projectPath", root.string()}});
    }

    void TearDown() override { stop_front_end(); }

    void add_scene(const std::string& name, std::optional<json::Value> motion_scene = std::nullopt)
    {
        json::Object input {
            {"name", name}, {"durationFrames", 90}, {"code", scene_code(name)}, {"engine", "pixi"}};
        if (motion_scene) input.set("motionScene", *motion_scene);
        h.project("add_scene", json::Object {{"input", std::move(input)}});
    }

    // Starts the live run and the front end with `policy`; each scene's scripted model plays its
    // turns.
    void start(std::map<std::string, std::vector<llm::ScriptedTurn>> turns, Policy policy = answer_clean())
    {
        model = std::make_shared<SceneRoutedModel>(std::move(turns));
        run.emplace(h.state().agent_conversations_dir, root, test_support::sample_agent_request(run_id));
        {
            auto runs = h.state().agent_runs.lock();
            control = &(*runs)->insert(run_id, app::AgentRunControl(run->handle));
        }
        m_policy = std::move(policy);
        m_front_end = std::thread([this] { front_end_loop(); });
    }

    llm::Agent writer_agent() const
    {
        return llm::Agent(model,
            llm::AgentSettings {.model = "test/model",
                .preamble = "writer preamble",
                .max_tokens = 8000,
                .default_turn_limit = 8});
    }

    ai::RunDiagnosticsHandles handles() const { return control->handles; }

    desktop_agent_runs::RunContext run_context() const { return {run_id, run->sink, control->handles}; }

    std::vector<AgentStreamEvent> events() const { return run->channel->events(); }
    std::vector<std::string> types() const { return run->channel->types(); }

    // The draft requests the front end has seen, in order.
    std::vector<AgentStreamEvent::DraftDiagnosticsRequested> drafts() const
    {
        std::vector<AgentStreamEvent::DraftDiagnosticsRequested> out;
        for (const auto& event : events())
            if (const auto* draft = std::get_if<AgentStreamEvent::DraftDiagnosticsRequested>(&event.data))
                out.push_back(*draft);
        return out;
    }

    // Every entry of the project with its bytes (the lock file left out).
    std::map<std::string, std::string> files() const { return test_support::folder_tree(root); }

    std::string code_of(const std::string& id) const
    {
        return test_support::read_text(root / "code" / (id + ".js"));
    }

    // Ends the front end: wakes it with one more message and waits for it.
    void stop_front_end()
    {
        if (!m_front_end.joinable()) return;
        m_stopping.store(true);
        (void)run->sink.send(AgentStreamEvent {AgentStreamEvent::TextDelta {"bye"}});
        m_front_end.join();
    }

    // Answers a draft request from the test's own thread (for requests the policy ignored).
    std::string answer(const std::string& request_id, const Diagnostics& findings)
    {
        AgentStreamEvent::DraftDiagnosticsRequested request;
        request.request_id = request_id;
        return report(request, findings);
    }

    // Waits until the events sent so far satisfy `done` (a generous hang guard only).
    bool wait_until(const std::function<bool(const std::vector<AgentStreamEvent>&)>& done) const
    {
        while (true) {
            const size_t count = run->channel->bodies().size();
            if (done(events())) return true;
            if (!run->channel->wait_for(count + 1)) return false;
        }
    }

    test_support::HeadlessHarness h;
    fs::path root;
    model::LoadedProject loaded;
    std::shared_ptr<SceneRoutedModel> model;
    std::optional<test_support::AgentRunFixture> run;
    app::AgentRunControl* control = nullptr;

private:
    std::string report(
        const AgentStreamEvent::DraftDiagnosticsRequested& request, const Diagnostics& findings)
    {
        json::Array list;
        for (const auto& finding : findings)
            list.push_back(finding.to_json());
        std::lock_guard lock(m_harness);
        auto reply = h.call("report_agent_draft_diagnostics",
            json::Object {{"report",
                json::Object {{"runId", run_id}, {"requestId", request.request_id},
                    {"diagnostics", std::move(list)}}}});
        return reply ? json::to_compact(*reply) : reply.error();
    }

    void front_end_loop()
    {
        std::vector<AgentStreamEvent::DraftDiagnosticsRequested> pending;
        size_t seen = 0;
        while (run->channel->wait_for(seen + 1)) {
            if (m_stopping.load()) return;
            const std::vector<AgentStreamEvent> sent = run->channel->events();
            for (; seen < sent.size(); ++seen)
                if (const auto* draft
                    = std::get_if<AgentStreamEvent::DraftDiagnosticsRequested>(&sent[seen].data))
                    pending.push_back(*draft);
            for (auto it = pending.begin(); it != pending.end();) {
                const Decision decision = m_policy(*it, sent);
                if (std::holds_alternative<Defer>(decision)) {
                    ++it;
                    continue;
                }
                if (const auto* answer = std::get_if<Answer>(&decision)) {
                    EXPECT_EQ(report(*it, answer->findings), "true");
                }
                it = pending.erase(it);
            }
        }
    }

    test_support::TempDir m_parent;
    std::mutex m_harness;
    Policy m_policy;
    std::thread m_front_end;
    std::atomic<bool> m_stopping {false};
};

} // namespace edit_test
