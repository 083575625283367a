#pragma once

// A project made through the real dispatcher and a project-file tool built as the run command
// builds it: the run's live handle (its channel is what the front end would receive), the run
// control's revision counter, diagnostics store and cancel flag, a changed-path list and a busy
// flag made for the run. A fake front end reads the channel and answers each "projectChanged"
// through the real report_agent_diagnostics command, or stays silent.

#include "ai/agent_fs/project_fs_tool.h"
#include "app/state.h"
#include "model/agent_stream_event.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/agent_run.h"
#include "support/files.h"
#include "support/headless_harness.h"
#include "support/temp_dir.h"
#include "three_materializer/three_materializer.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace agent_fs_test {

namespace fs = std::filesystem;

inline constexpr const char* run_id = "run-fs";

// What the fake front end does with a "projectChanged".
enum class FrontEnd { Answers, Silent };

class ProjectFsFixture : public ::testing::Test {
protected:
    // The front end's findings for each revision it answers: one error in "intro" by default.
    json::Array findings = json::Array {json::Object {{"sceneId", "intro"},
        {"diagnostics",
            json::Array {
                json::Object {{"severity", "error"}, {"phase", "compile"}, {"message", "x is undefined"}}}}}};

    void SetUp() override
    {
#ifdef KESTROVAN_EXECUTABLE
        three_materializer::set_worker_executable(KESTROVAN_EXECUTABLE);
#endif
        const auto project = h.project("create_project",
            json::Object {{"parentPath", m_parent.path().string()}, {"name", "Tool Test"}, {"width", 1920},
                {"height", 1080}});
        root = project.root;
    }

    void TearDown() override
    {
        stop_front_end();
    }

    // Adds a scene through the dispatcher; its id follows from the name ("Intro" gives "intro").
    void add_scene(const std::string& name, const std::string& engine = "pixi")
    {
        h.project("add_scene",
            json::Object {
                {"input", json::Object {{"name", name}, {"durationFrames", 90}, {"engine", engine}}}});
    }

    // Starts the run and builds its tool; call after the project has its scenes.
    agent_fs::ProjectFsTool& start(FrontEnd front_end = FrontEnd::Answers,
        agent_fs::DiagnosticsWait wait = {std::chrono::milliseconds(5), std::chrono::seconds(120)})
    {
        run.emplace(h.state().agent_conversations_dir, root, test_support::sample_agent_request(run_id));
        {
            auto runs = h.state().agent_runs.lock();
            control = &(*runs)->insert(run_id, app::AgentRunControl(run->handle));
        }
        changed_paths = std::make_shared<agent_fs::ProjectFsTool::ChangedPaths>("changed paths poisoned");
        busy = std::make_shared<std::atomic<bool>>(false);
        tool.emplace(agent_fs::ProjectFsTool::new_(
            root, run->sink, changed_paths, control->handles.revision, control->handles.diagnostics)
                         .with_cancellation(control->handles.cancel_requested, busy)
                         .with_diagnostics_wait(wait));
        if (front_end == FrontEnd::Answers) start_front_end();
        return *tool;
    }

    // One typed call from the model's argument text: the reply value or the error text after "!".
    json::Value call(const std::string& arguments)
    {
        auto reply = tool->structured_call(arguments);
        return reply ? std::move(*reply) : json::Value("!" + reply.error());
    }
    std::string error_of(const std::string& arguments)
    {
        auto reply = tool->structured_call(arguments);
        return reply ? "(succeeded: " + json::to_compact(*reply) + ")" : reply.error();
    }
    static std::string args(json::Object object)
    {
        return json::to_compact(json::Value(std::move(object)));
    }

    uint64_t revision() const
    {
        return control->handles.revision->load();
    }
    std::vector<std::string> events() const
    {
        return run->channel->types();
    }
    std::vector<model::AgentStreamEvent> sent() const
    {
        return run->channel->events();
    }

    std::string read(const std::string& relative) const
    {
        return test_support::read_text(root / relative);
    }
    void write(const std::string& relative, std::string_view bytes) const
    {
        fs::create_directories((root / relative).parent_path());
        test_support::write_text(root / relative, bytes);
    }

    // Every file of the project with its bytes, but the lock file, which holds no project data.
    std::map<std::string, std::string> snapshot() const
    {
        return test_support::folder_files(root);
    }

    // A pixi source that loads: it provides the entry function.
    static std::string pixi_source(const std::string& marker)
    {
        return "// " + marker + "\nfunction drawPixiFrame(PIXI, state, progress) {\n  return state;\n}\n";
    }

    // A command through the dispatcher; one at a time, since the harness reads back the lines of
    // one request at a time and the fake front end uses it from its own thread.
    Result<json::Value> command(std::string_view name, json::Object arguments)
    {
        std::lock_guard lock(m_harness);
        return h.call(name, std::move(arguments));
    }

    // How many reports the front end has sent.
    size_t answered() const
    {
        return m_answered.load();
    }

    test_support::HeadlessHarness h;
    fs::path root;
    std::optional<test_support::AgentRunFixture> run;
    app::AgentRunControl* control = nullptr;
    std::shared_ptr<agent_fs::ProjectFsTool::ChangedPaths> changed_paths;
    std::shared_ptr<std::atomic<bool>> busy;
    std::optional<agent_fs::ProjectFsTool> tool;

private:
    // Reads each message of the run's channel as it arrives and answers every "projectChanged"
    // with a report of `findings` for its revision, through the dispatcher.
    void start_front_end()
    {
        m_front_end = std::thread([this] {
            size_t seen = 0;
            while (run->channel->wait_for(seen + 1)) {
                const auto bodies = run->channel->bodies();
                for (; seen < bodies.size(); ++seen) {
                    if (m_stopping.load()) return;
                    auto event = model::AgentStreamEvent::deserialize(bodies[seen]);
                    if (!event) continue;
                    const auto* changed = std::get_if<model::AgentStreamEvent::ProjectChanged>(&event->data);
                    if (!changed) continue;
                    const json::Object report {
                        {"runId", run_id}, {"revision", changed->revision}, {"scenes", findings}};
                    auto stored = command("report_agent_diagnostics", json::Object {{"report", report}});
                    EXPECT_TRUE(stored) << (stored ? "" : stored.error());
                    ++m_answered;
                }
                if (m_stopping.load()) return;
            }
        });
    }

    // Wakes the front end with one more message and waits for it to end.
    void stop_front_end()
    {
        if (!m_front_end.joinable()) return;
        m_stopping.store(true);
        (void)run->sink.send(model::AgentStreamEvent {model::AgentStreamEvent::TextDelta {"bye"}});
        m_front_end.join();
    }

    test_support::TempDir m_parent;
    std::mutex m_harness;
    std::thread m_front_end;
    std::atomic<bool> m_stopping {false};
    std::atomic<size_t> m_answered {0};
};

} // namespace agent_fs_test
