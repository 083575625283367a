// One structured creation run of a 20-brief storyboard against creating the same 20 scenes through
// the dispatcher's add_scene and save_scene_code, in the same process and on the same code. The run
// has a model that answers at once (valid director plans, ready scenes of about 20 KB) and a front
// end that answers every draft check and project audit as the event arrives; the project-file tool
// looks for its diagnostics every millisecond. Prints the time per scene of both, their ratio
// (goal <= 2) and the process's peak resident memory.
//
// `structured_sequence_bench --only=<run|commands>` runs one side alone, so an instruction counter
// (perf stat -e instructions, callgrind) sees only it.

#include "ai/agent_fs/project_fs_tool.h"
#include "ai/planning/director_system_prompt.h"
#include "ai/records/agent_diagnostics.h"
#include "ai/structured_sequence/structured_sequence_run.h"
#include "app/dispatcher.h"
#include "app/headless.h"
#include "llm/agent.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "project/load.h"
#include "summary_row.h"
#include "support/agent_run.h"
#include "support/role_scripted_model.h"

#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Both sides work through this many scenes: the baseline adds them one by one, the run gets them
// as briefs, and the baseline's time per scene is divided by it.
constexpr size_t scene_count = 20;
// A lower bound rather than an exact size, because scene_code stops at the first whole filler line
// that reaches it.
constexpr size_t code_bytes = 20 * 1024;
constexpr uint32_t scene_frames = 90;

// Never returns, so callers can dereference a result straight after the check that calls it.
[[noreturn]] void die(const std::string& message)
{
    std::fprintf(stderr, "structured_sequence_bench: %s\n", message.c_str());
    std::exit(1);
}

// Turns a zero-based index into a one-based title padded to two digits, so 0 gives "Shot 01" and
// 19 gives "Shot 20".
std::string title(size_t i)
{
    return fmt::format("Shot {:02}", i + 1);
}

std::string scene_code(std::string_view marker)
{
    std::string code = fmt::format(
        "// {}\nfunction drawPixiFrame(PIXI, state, progress) {{\n  return state;\n}}\n", marker);
    // Each filler line carries the length of the code before it, so no two lines of one scene are
    // equal.
    while (code.size() < code_bytes)
        code += fmt::format("// {:06}: keep the easing gentle and the colours calm.\n", code.size());
    return code;
}

// The director's reply for the briefs of one batch.
std::string director_reply(const json::Value& message)
{
    json::Array shots;
    // Answers one shot for each requested one, in the same order and under the same title. The
    // message must hold a "requestedShots" array whose entries have a "title", since neither
    // lookup is checked. The duration is the one that run() puts in every brief.
    for (const json::Value& shot : message.find("requestedShots")->as_array())
        shots.push_back(
            json::Object {{"title", *shot.find("title")}, {"duration", scene_frames}, {"composition", "hero"},
                {"copy", json::Array {}}, {"focal", "hero"}, {"layout", "measured"}, {"motion", "reveal"},
                {"camera", ""}, {"continuity", ""}, {"transition", ""}, {"capabilities", json::Array {}}});
    return json::to_compact(json::Value(json::Object {{"direction", "d"}, {"continuity", "c"},
        {"shots", std::move(shots)}, {"sharedLayers", json::Array {}}, {"seams", json::Array {}}}));
}

// The front end: answers "draftDiagnosticsRequested" and "projectChanged" without findings as each
// arrives, straight into the run's store as the two report commands store them.
class AnsweringPage final : public bridge::Channel {
public:
    explicit AnsweringPage(ai::DiagnosticsTarget target)
        : m_target(std::move(target))
    {
    }
    void deliver(std::string message) override { (void)try_deliver(std::move(message)); }
    bool try_deliver(std::string message) override
    {
        // The lookup ignores the run id it is given and hands back this page's own target, so the
        // reports below reach the store of the run that the page was made for.
        const ai::FindRun find = [this](std::string_view) -> Result<std::optional<ai::DiagnosticsTarget>> {
            return std::optional(m_target);
        };
        // Both prefixes rely on "type" being the first key and the value wanted being the second,
        // which spares the page from parsing the whole message.
        constexpr std::string_view changed = R"({"type":"projectChanged","revision":)";
        constexpr std::string_view draft = R"({"type":"draftDiagnosticsRequested","requestId":")";
        if (std::string_view(message).starts_with(changed)) {
            // The conversion stops at the first character that is not a digit, so a body going on
            // with 12,"project" gives revision 12.
            const uint64_t revision = std::strtoull(message.c_str() + changed.size(), nullptr, 10);
            (void)ai::report_agent_diagnostics(find, model::AgentDiagnosticsReport {"bench", revision, {}});
        } else if (std::string_view(message).starts_with(draft)) {
            // The request id runs from the end of the prefix to the next quote, so an id of
            // draft-1 is cut out as those seven characters. It must not contain an escaped quote.
            const size_t end = message.find('"', draft.size());
            (void)ai::report_agent_draft_diagnostics(find,
                model::AgentDraftDiagnosticsReport {
                    "bench", message.substr(draft.size(), end - draft.size()), {}});
        }
        // Other events are accepted and ignored, so delivery never fails from the sender's side.
        return true;
    }

private:
    // A copy of the target, but its members are shared pointers, so a report stored through it is
    // seen by the tool and the run that hold the same target.
    ai::DiagnosticsTarget m_target;
};

// Owns a throw-away home directory with a headless application and its dispatcher in it. Both
// sides of the comparison start from a fresh project made through call(), and the round number in
// the project's name keeps the rounds apart.
class Bench {
public:
    // The process id in the path keeps two benchmarks running at the same time out of each other's
    // files.
    Bench()
        : m_home(fs::temp_directory_path() / fmt::format("structured-sequence-bench-{}", ::getpid()))
    {
        bridge::AppConfig config = bridge::AppConfig::build();
        // Telemetry is pointed at the local machine, so a benchmark run reports to no remote
        // service.
        config.telemetry_base = "http://127.0.0.1:9";
        m_app = app::HeadlessApp::create(
            config, {m_home / "config", m_home / "data", m_home / "cache"}, [](std::string_view) {});
        m_dispatcher = std::make_unique<app::Dispatcher>(m_app->state(), *m_app);
    }
    ~Bench()
    {
        // The dispatcher was built on the application and goes first, then the application, and
        // only then the directory they work in. The members' own destruction would come after
        // remove_all, hence the explicit resets.
        m_dispatcher.reset();
        m_app.reset();
        // With an error code remove_all reports a failed removal instead of throwing out of the
        // destructor.
        std::error_code ignored;
        fs::remove_all(m_home, ignored);
    }

    json::Value call(std::string_view command, json::Object args)
    {
        bridge::Call call;
        call.command = std::string(command);
        call.body = json::Value(std::move(args));
        // Starts as an error, so a command that has not responded by the time dispatch returns
        // ends the benchmark at the kind check below. The callback writes to this local by
        // reference and must not run after call() has returned.
        bridge::Reply reply {bridge::Reply::Kind::Error, {}};
        call.respond = [&reply](bridge::Reply r) { reply = std::move(r); };
        if (!m_dispatcher->dispatch(call)) die(fmt::format("no command {}", command));
        if (reply.kind != bridge::Reply::Kind::Json) die(fmt::format("{} failed: {}", command, reply.data));
        auto value = json::parse(reply.data);
        if (!value) die(value.error());
        return std::move(*value);
    }

    fs::path new_project(std::string_view name)
    {
        const fs::path parent = m_home / name;
        fs::create_directories(parent);
        const json::Value project = call("create_project",
            json::Object {{"parentPath", parent.string()}, {"name", std::string(name)}, {"width", 1920},
                {"height", 1080}});
        // The root is taken from the reply, so the caller does not depend on how the command names
        // the project's directory.
        return project.find("root")->as_string();
    }

    // The baseline: each scene added and its code saved through the dispatcher.
    void commands(size_t round)
    {
        new_project(fmt::format("commands-{}", round));
        for (size_t i = 0; i < scene_count; ++i) {
            const json::Value scene = call("add_scene",
                json::Object {{"input",
                    json::Object {
                        {"name", title(i)}, {"durationFrames", scene_frames}, {"engine", "pixi"}}}});
            // The reply holds the whole manifest, and the scene just added is taken to be the last
            // in its list; its id is needed to save the code.
            const json::Value* scenes = scene.find("manifest")->find("scenes");
            const std::string id = scenes->as_array().back().find("id")->as_string();
            call("save_scene_code", json::Object {{"sceneId", id}, {"code", scene_code(title(i))}});
        }
    }

    // The structured creation run of the same storyboard; answers how many scenes it saved.
    size_t run(size_t round)
    {
        const fs::path root = new_project(fmt::format("run-{}", round));
        // One revision counter and one guarded report store are shared by the page, the tool and
        // the run context. Giving any of them a separate target would leave the tool looking for
        // reports that arrive elsewhere.
        ai::DiagnosticsTarget target {std::make_shared<std::atomic<uint64_t>>(0),
            std::make_shared<Guarded<ai::AgentDiagnosticsState>>(
                "Agent diagnostic state lock was poisoned.")};
        auto handle = desktop_agent_runs::LocalAgentRunHandle::create(m_home / "conversations", root,
            test_support::sample_agent_request(fmt::format("bench-{}", round)),
            std::make_shared<AnsweringPage>(target));
        if (!handle) die(handle.error());
        // The tool and the run context share this flag, and nothing here sets it, so the run goes
        // to its end.
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        auto tool = agent_fs::ProjectFsTool::new_(root, handle->sink(),
            std::make_shared<agent_fs::ProjectFsTool::ChangedPaths>("changed paths poisoned"),
            target.revision, target.diagnostics)
                        .with_cancellation(cancel, std::make_shared<std::atomic<bool>>(false))
                        .with_diagnostics_wait({std::chrono::milliseconds(1), std::chrono::seconds(30)});
        auto model = std::make_shared<test_support::RoleScriptedModel>(
            [](const llm::TurnRequest& request, std::stop_token) {
                // The preamble tells the two roles apart: a director request gets a plan built
                // from its last message, and any other request gets scene code. The marker
                // "written" is as long as "Shot 01", so the model's code has the same size as the
                // baseline's.
                if (request.preamble.starts_with(ai::DIRECTOR_SYSTEM_PROMPT)) {
                    auto message = json::parse(request.messages.back().text);
                    return llm::ScriptedTurn::reply(director_reply(*message));
                }
                return llm::ScriptedTurn::reply(scene_code("written"));
            });
        const llm::Agent agent = llm::AgentBuilder(model, "m-1").build();

        ai::StructuredSceneRequest request;
        request.direction = "A product film";
        for (size_t i = 0; i < scene_count; ++i)
            request.briefs.push_back({title(i), "SCENE: " + title(i), scene_frames, true});
        // Loaded after create_project has written it and inside the timed span, so the load counts
        // towards the run's figure.
        auto project = project::load_project_from_root(root);
        if (!project) die(project.error());
        auto abort_slot
            = std::make_shared<Guarded<std::stop_source>>("Agent abort handle lock was poisoned.");
        const desktop_agent_runs::RunContext context {.run_id = handle->run_id(),
            .sink = handle->sink(),
            .handles
            = {.cancel_requested = cancel, .abort_slot = abort_slot, .diagnostics = target.diagnostics}};
        auto answer
            = ai::generate_structured_scene_sequence(context, agent, request, *project, json::Array {},
                json::Array {}, tool, std::make_shared<ai::SceneProgressList>("progress list poisoned"), {});
        if (!answer) die(answer.error());
        const auto& outcome = std::get<ai::StructuredSequenceOutcome>(*answer);
        // One failed scene ends the benchmark, because a run that saved fewer scenes would not be
        // comparable with the baseline.
        if (!outcome.failures.empty()) die("the run failed a scene: " + outcome.failures.front());
        return outcome.saved_titles.size();
    }

private:
    fs::path m_home;
    std::unique_ptr<app::HeadlessApp> m_app;
    std::unique_ptr<app::Dispatcher> m_dispatcher;
};

// Measured on the steady clock, which changes to the system time do not disturb.
double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    std::string_view only;
    size_t rounds = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--only=")) only = arg.substr(7);
        // The offset 9 is the length of "--rounds=", as 7 above is that of "--only=".
        if (arg.starts_with("--rounds=")) rounds = std::strtoul(argv[i] + 9, nullptr, 10);
    }
    Bench bench;
    double commands_time = 0;
    double run_time = 0;
    size_t saved = 0;
    // The two sides take turns within each round, so a slow spell of the machine tends to fall on
    // both. Each timed span includes creating the project.
    for (size_t round = 0; round < rounds; ++round) {
        if (only.empty() || only == "commands") {
            const auto start = Clock::now();
            bench.commands(round);
            commands_time += seconds_since(start);
        }
        if (only.empty() || only == "run") {
            const auto start = Clock::now();
            saved += bench.run(round);
            run_time += seconds_since(start);
        }
    }
    rusage usage {};
    // This is the process's high-water mark, so without --only it covers both sides together.
    getrusage(RUSAGE_SELF, &usage);
    // With the default 5 rounds the divisor is 100 scenes, so 2 seconds in total would give 20 ms
    // per scene.
    const double per_command_scene = commands_time / double(rounds * scene_count) * 1000;
    // The run saves its 20 scenes and the persistent background the plan adds under them.
    const double per_run_scene = saved == 0 ? 0 : run_time / double(saved) * 1000;
    if (only.empty() || only == "commands")
        std::printf("add_scene + save_scene_code: %.2f ms per scene\n", per_command_scene);
    if (only.empty() || only == "run")
        std::printf("structured creation run:     %.2f ms per scene (%zu scenes per run)\n", per_run_scene,
            saved / rounds);
    // The ratio needs both times, so it is left out when one side ran alone. A missed goal shows
    // in the row only and does not change the exit code.
    if (only.empty()) {
        std::printf("ratio run/commands:          %.2f (goal <= 2)\n", per_run_scene / per_command_scene);
        bench::summary_row("structured creation run / commands, per scene",
            bench::figure(per_run_scene, "ms", 2), bench::figure(per_command_scene, "ms", 2),
            per_run_scene / per_command_scene, "<=", 2);
    }
    std::printf("peak resident memory:        %ld KiB\n", usage.ru_maxrss);
}
