// One structured edit of 8 target scenes in a generated project of 256 scenes (about 20 KB of code
// each) through ai::generate_structured_scene_edit_sequence, against what it cannot avoid: the same
// 8 scenes saved through the dispatcher's save_scene_code and the project opened once through
// open_project, in the same process and on the same project. The model answers every editor at
// once with a replace_span patch; the front end answers every draft check as its event arrives,
// and the draft waits look every millisecond. Prints the time per edit of both, their ratio
// (goal <= 1.5) and the process's peak resident memory.
//
// Each round the edit moves the accent line of its targets one way and the commands save the
// previous code back, so both sides change the same 8 files by one line every round.
//
// `scene_edit_bench --only=<edit|commands> [--rounds=N]` runs one side alone, so an instruction
// counter sees only it; under `valgrind --tool=callgrind --instr-atstart=no` only the timed parts
// are counted (the generated project takes a while to make, and is left out).

#include "ai/editing/structured_scene_edit_sequence.h"
#include "bench_agent_run.h"
#include "immediate_turn.h"
#include "llm/agent.h"
#include "platform/json/reader.h"
#include "project/load.h"
#include "summary_row.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>
#include <valgrind/callgrind.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t scene_count = 256;
constexpr size_t target_count = 8;
constexpr size_t code_bytes = 20 * 1024;

constexpr std::string_view accent_before = "const accent = 0x3366ff;";
constexpr std::string_view accent_after = "const accent = 0xff6633;";

[[noreturn]] void die(std::string_view what)
{
    bench::die("scene_edit_bench", what);
}

std::string scene_name(size_t i)
{
    return fmt::format("Shot {:03}", i + 1);
}

// The code of scene `i` with its accent line in one of its two states.
std::string scene_code(size_t i, bool edited)
{
    std::string code = fmt::format("const sceneDurationFrames = 90;\n// {}\n{}\nfunction drawPixiFrame(PIXI, "
                                   "state, progress) {{\n  return state;\n}}\n",
        scene_name(i), edited ? accent_after : accent_before);
    while (code.size() < code_bytes)
        code += fmt::format("// {:06}: keep the easing gentle and the colours calm.\n", code.size());
    return code;
}

// Answers every editor at once with the patch that moves the accent line the current way.
class PatchingModel final : public llm::CompletionModel {
public:
    Result<std::unique_ptr<llm::TurnReader>> start_turn(const llm::TurnRequest&, std::stop_token) override
    {
        return std::unique_ptr<llm::TurnReader>(
            std::make_unique<bench::ImmediateTurn>(forward.load() ? m_forward : m_back));
    }

    // Which way the next patches go: before to after when set.
    std::atomic<bool> forward {true};

private:
    static std::string patch(std::string_view from, std::string_view to)
    {
        return fmt::format(R"({{"mode":"replace_span","oldText":"{}","newText":"{}"}})", from, to);
    }

    const std::string m_forward = patch(accent_before, accent_after);
    const std::string m_back = patch(accent_after, accent_before);
};

// The page of the bench run: answers each "draftDiagnosticsRequested" without findings as it
// arrives, through report_agent_draft_diagnostics on the dispatcher as the front end does.
class AnsweringPage final : public bridge::Channel {
public:
    void deliver(std::string message) override { (void)try_deliver(std::move(message)); }
    bool try_deliver(std::string message) override
    {
        // "type" and "requestId" are a draft request's first keys; nothing else is read.
        constexpr std::string_view draft = R"({"type":"draftDiagnosticsRequested","requestId":")";
        if (!std::string_view(message).starts_with(draft)) return true;
        const size_t end = message.find('"', draft.size());
        const bridge::Reply reply = run->call("report_agent_draft_diagnostics",
            json::Object {{"report",
                json::Object {{"runId", "bench-edit"},
                    {"requestId", message.substr(draft.size(), end - draft.size())},
                    {"diagnostics", json::Array {}}}}});
        if (reply.kind != bridge::Reply::Kind::Json || reply.data != "true")
            die("the draft report was not stored");
        return true;
    }

    bench::AgentRunBench* run = nullptr;
};

class Bench {
public:
    Bench()
    {
        m_page->run = &m_run;
        (*m_run.diagnostics()->lock())->draft_poll_interval = std::chrono::milliseconds(1);
        const fs::path parent
            = fs::temp_directory_path() / fmt::format("scene-edit-bench-projects-{}", ::getpid());
        fs::create_directories(parent);
        m_parent = parent;
        const json::Value project = call("create_project",
            json::Object {
                {"parentPath", parent.string()}, {"name", "Edit Bench"}, {"width", 1920}, {"height", 1080}});
        m_root = project.find("root")->as_string();
        for (size_t i = 0; i < scene_count; ++i) {
            const json::Value added = call("add_scene",
                json::Object {{"input",
                    json::Object {{"name", scene_name(i)}, {"durationFrames", 90},
                        {"code", scene_code(i, false)}, {"engine", "pixi"}}}});
            const json::Value* scenes = added.find("manifest")->find("scenes");
            m_scene_ids.push_back(scenes->as_array().back().find("id")->as_string());
        }
        // Targets spread over the project, in an order that is not the project's.
        for (size_t i = 0; i < target_count; ++i)
            m_targets.push_back((i * 97 + 13) % scene_count);
        for (const size_t target : m_targets)
            m_target_ids.push_back(m_scene_ids[target]);
    }
    ~Bench()
    {
        std::error_code ignored;
        fs::remove_all(m_parent, ignored);
    }

    // Calls a command; a failure ends the bench.
    bridge::Reply succeed(std::string_view command, json::Object args)
    {
        bridge::Reply reply = m_run.call(command, json::Value(std::move(args)));
        if (reply.kind != bridge::Reply::Kind::Json) die(fmt::format("{} failed: {}", command, reply.data));
        return reply;
    }

    // A command's JSON reply; a failure ends the bench.
    json::Value call(std::string_view command, json::Object args)
    {
        const bridge::Reply reply = succeed(command, std::move(args));
        auto value = json::parse(reply.data);
        if (!value) die(value.error());
        return std::move(*value);
    }

    // The project as a run starting now would have loaded it; not part of either side's time.
    model::LoadedProject load() const
    {
        auto project = project::load_project_from_root(m_root);
        if (!project) die(project.error());
        return std::move(*project);
    }

    // The edit of the 8 targets, patching their accent lines towards `edited`.
    void edit(const model::LoadedProject& project, bool edited)
    {
        m_model->forward.store(edited);
        const llm::Agent agent(
            m_model, llm::AgentSettings {.model = "test/model", .preamble = "writer", .max_tokens = 8000});
        const desktop_agent_runs::RunContext context {
            .run_id = "bench-edit", .sink = m_run.sink(), .handles = m_run.handles()};
        auto outcome = ai::generate_structured_scene_edit_sequence(context,
            {m_target_ids, "Warm the accent", m_root, std::nullopt, agent, project, json::Array {},
                json::Array {}, json::Array {}},
            std::stop_token {});
        if (!outcome) die(outcome.error());
        if (!*outcome || (*outcome)->scene_ids.size() != target_count)
            die("the edit did not save its 8 targets");
    }

    // The baseline: the same 8 scenes saved with their code in state `edited`, then one open. The
    // replies are only checked for success, as reading them is no part of either side.
    void commands(bool edited)
    {
        for (const size_t target : m_targets)
            succeed("save_scene_code",
                json::Object {{"sceneId", m_scene_ids[target]}, {"code", scene_code(target, edited)}});
        succeed("open_project", json::Object {{"projectPath", m_root.string()}});
    }

    // True when every target holds its code in state `edited`.
    bool targets_hold(bool edited) const
    {
        for (const size_t target : m_targets) {
            auto code = files_text(m_root / "code" / (m_scene_ids[target] + ".js"));
            if (code != scene_code(target, edited)) return false;
        }
        return true;
    }

private:
    static std::string files_text(const fs::path& path)
    {
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (!file) return {};
        std::string out;
        char buffer[65536];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
            out.append(buffer, n);
        std::fclose(file);
        return out;
    }

    std::shared_ptr<AnsweringPage> m_page = std::make_shared<AnsweringPage>();
    bench::AgentRunBench m_run {"scene-edit-bench", "bench-edit", m_page};
    fs::path m_parent;
    fs::path m_root;
    std::vector<std::string> m_scene_ids;
    std::vector<size_t> m_targets;
    std::vector<std::string> m_target_ids;
    std::shared_ptr<PatchingModel> m_model = std::make_shared<PatchingModel>();
};

double milliseconds_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    std::string_view only;
    size_t rounds = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--only=")) only = arg.substr(7);
        if (arg.starts_with("--rounds=")) rounds = std::strtoul(argv[i] + 9, nullptr, 10);
    }
    if (only != "" && only != "edit" && only != "commands") die(fmt::format("unknown side {}", only));
    if (rounds == 0) die("--rounds must be at least 1");

    Bench bench;
    double edit_time = 0;
    double commands_time = 0;
    // The targets start unedited. With both sides, every edit moves them forward and the commands
    // save the unedited code back; one side alone moves them back and forth.
    bool edited = false;
    for (size_t round = 0; round < rounds; ++round) {
        if (only.empty() || only == "edit") {
            const model::LoadedProject project = bench.load();
            const auto start = Clock::now();
            CALLGRIND_START_INSTRUMENTATION;
            bench.edit(project, !edited);
            CALLGRIND_STOP_INSTRUMENTATION;
            edit_time += milliseconds_since(start);
            edited = !edited;
            if (!bench.targets_hold(edited)) die("the edit did not leave the patched code");
        }
        if (only.empty() || only == "commands") {
            const auto start = Clock::now();
            CALLGRIND_START_INSTRUMENTATION;
            bench.commands(!edited);
            CALLGRIND_STOP_INSTRUMENTATION;
            commands_time += milliseconds_since(start);
            edited = !edited;
        }
    }
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const double per_edit = edit_time / double(rounds);
    const double per_commands = commands_time / double(rounds);
    std::printf(
        "%zu scenes of %zu bytes, %zu targets, %zu rounds\n", scene_count, code_bytes, target_count, rounds);
    if (only.empty() || only == "commands")
        std::printf("8 save_scene_code + open_project: %.2f ms per edit\n", per_commands);
    if (only.empty() || only == "edit")
        std::printf("structured edit of 8 targets:     %.2f ms per edit\n", per_edit);
    if (only.empty()) {
        std::printf("ratio edit/commands:              %.2f (goal <= 1.5)\n", per_edit / per_commands);
        bench::summary_row("structured edit / save_scene_code + open_project",
            bench::figure(per_edit, "ms", 2), bench::figure(per_commands, "ms", 2), per_edit / per_commands,
            "<=", 1.5);
    }
    std::printf("peak resident memory:             %ld KiB\n", usage.ru_maxrss);
}
