// Two creation runs saving into one project at the same time, as two windows do: each run has its
// own live handle, project-file tool, model and front end, and the first run's save is held after
// its first scene until the second run stands at its own save.

#include "ai/records/structured_scene_request.h"
#include "project/project_lock.h"
#include "sequence_fixture.h"
#include "support/eventually.h"

#include <future>
#include <gmock/gmock.h>

namespace sequence_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::string dissolve_into_third = R"({"after":2,"kind":"dissolve","duration":10,"purpose":"blend"})";
const std::string taken_code = "desktop_scene_already_exists";
const std::string partial_code = "desktop_shared_layer_partial_sequence";

ai::StructuredSceneRequest request_for(const std::vector<Shot>& shots)
{
    ai::StructuredSceneRequest request;
    request.direction = "A launch film";
    for (const auto& shot : shots)
        request.briefs.push_back(ai::StructuredSceneBrief {
            shot.title, "SCENE: " + shot.title + "\nShow it.", shot.duration, true});
    return request;
}

// The second window's run on the same project: its own handle, control, tool and model, and a
// front end that answers its draft checks and project changes through the report commands.
class SecondRun {
public:
    static constexpr const char* id = "run-b";

    // `first_control` points into the table of runs, which this run's entry may move: it is
    // pointed at the first run's entry again.
    SecondRun(test_support::HeadlessHarness& h, const fs::path& root, app::AgentRunControl*& first_control,
        std::function<Result<json::Value>(std::string_view, json::Object)> command)
        : m_root(root)
        , m_command(std::move(command))
        , run(h.state().agent_conversations_dir, root, test_support::sample_agent_request(id))
    {
        {
            auto runs = h.state().agent_runs.lock();
            control = &(*runs)->insert(id, app::AgentRunControl(run.handle));
            first_control = (*runs)->find(agent_fs_test::run_id);
        }
        tool.emplace(agent_fs::ProjectFsTool::new_(root, run.sink,
            std::make_shared<agent_fs::ProjectFsTool::ChangedPaths>("changed paths poisoned"),
            control->handles.revision, control->handles.diagnostics)
                         .with_cancellation(
                             control->handles.cancel_requested, std::make_shared<std::atomic<bool>>(false))
                         .with_diagnostics_wait({std::chrono::milliseconds(5), std::chrono::seconds(120)}));
        m_front_end = std::thread([this] { answer_front_end(); });
    }
    SecondRun(const SecondRun&) = delete;
    SecondRun& operator=(const SecondRun&) = delete;
    ~SecondRun()
    {
        m_stopping.store(true);
        (void)run.sink.send(Event {Event::TextDelta {"bye"}});
        m_front_end.join();
    }

    // The run with `model` as director and writers, on the project as it is now.
    Result<ai::StructuredSequenceAnswer> generate(
        const std::shared_ptr<llm::CompletionModel>& model, const ai::StructuredSceneRequest& request)
    {
        auto project = project::load_project_from_root(m_root);
        if (!project) return fail(project.error());
        const llm::Agent agent = llm::AgentBuilder(model, "m-1").preamble("writer agent").build();
        const desktop_agent_runs::RunContext context {id, run.sink, control->handles};
        return ai::generate_structured_scene_sequence(
            context, agent, request, *project, json::Array {}, json::Array {}, *tool, m_progress, {});
    }

    bool has_saved_a_scene() const
    {
        const auto types = run.channel->types();
        return std::ranges::find(types, std::string("projectChanged")) != types.end();
    }

    std::vector<Event::SceneProgress> progress_events() const
    {
        std::vector<Event::SceneProgress> out;
        for (const auto& event : run.channel->events())
            if (const auto* progress = std::get_if<Event::SceneProgress>(&event.data))
                out.push_back(*progress);
        return out;
    }

private:
    void answer_front_end()
    {
        size_t seen = 0;
        while (!m_stopping.load() && run.channel->wait_for(seen + 1)) {
            const auto bodies = run.channel->bodies();
            for (; seen < bodies.size() && !m_stopping.load(); ++seen) {
                auto event = Event::deserialize(bodies[seen]);
                if (!event) continue;
                if (const auto* draft = std::get_if<Event::DraftDiagnosticsRequested>(&event->data)) {
                    const json::Object report {
                        {"runId", id}, {"requestId", draft->request_id}, {"diagnostics", json::Array {}}};
                    EXPECT_TRUE(
                        m_command("report_agent_draft_diagnostics", json::Object {{"report", report}}));
                } else if (const auto* changed = std::get_if<Event::ProjectChanged>(&event->data)) {
                    const json::Object report {
                        {"runId", id}, {"revision", changed->revision}, {"scenes", json::Array {}}};
                    EXPECT_TRUE(m_command("report_agent_diagnostics", json::Object {{"report", report}}));
                }
            }
        }
    }

    fs::path m_root;
    std::function<Result<json::Value>(std::string_view, json::Object)> m_command;
    std::shared_ptr<ai::SceneProgressList> m_progress
        = std::make_shared<ai::SceneProgressList>("progress list poisoned");
    std::thread m_front_end;
    std::atomic<bool> m_stopping {false};

public:
    test_support::AgentRunFixture run;
    app::AgentRunControl* control = nullptr;
    std::optional<agent_fs::ProjectFsTool> tool;
};

struct RunPlan {
    std::vector<Shot> shots;
    std::string layer_title;
};

class ConcurrentCreation : public SequenceFixture {
protected:
    // Both runs plan against the empty project, the first run saves first, and its save waits after
    // its first scene until the second run has saved a scene or waits to save; both outcomes.
    std::pair<ai::StructuredSequenceOutcome, ai::StructuredSequenceOutcome> create_at_once(
        const RunPlan& first_plan, const RunPlan& second_plan)
    {
        start_run();
        second.emplace(h, root, control, [this](std::string_view name, json::Object arguments) {
            return command(name, std::move(arguments));
        });
        director_says({director_reply(
            first_plan.shots, {layer_json(first_plan.layer_title, "background")}, {dissolve_into_third})});

        std::promise<void> first_saved;
        std::shared_future<void> first_saved_seen = first_saved.get_future().share();
        on_project_changed = [&, this](size_t count) {
            if (count != 1) return;
            first_saved.set_value();
            EXPECT_TRUE(test_support::eventually(
                [&] { return second->has_saved_a_scene() || project::project_creation_waiters(root) > 0; }));
        };
        const std::string second_reply = director_reply(
            second_plan.shots, {layer_json(second_plan.layer_title, "background")}, {dissolve_into_third});
        auto second_model = std::make_shared<test_support::RoleScriptedModel>(
            [second_reply, first_saved_seen](const llm::TurnRequest& request, std::stop_token) {
                if (request.preamble.starts_with(ai::DIRECTOR_SYSTEM_PROMPT))
                    return llm::ScriptedTurn::reply(second_reply, llm::Usage {10, 5, 15});
                if (!request.preamble.starts_with(ai::SCENE_WRITER_SYSTEM_PROMPT))
                    return llm::ScriptedTurn::failure("no repair expected");
                // The second run's writers finish once the first run has saved a scene, so the first
                // run is the one that saves first.
                first_saved_seen.wait_for(std::chrono::seconds(120));
                return llm::ScriptedTurn::reply(writer_source("second"), llm::Usage {100, 50, 150});
            });

        std::optional<Result<ai::StructuredSequenceAnswer>> second_answer;
        std::thread second_thread(
            [&] { second_answer = second->generate(second_model, request_for(second_plan.shots)); });
        auto first_answer = generate(request_for(first_plan.shots));
        second_thread.join();
        return {outcome_of(first_answer), outcome_of(*second_answer)};
    }

    model::ProjectTimeline timeline() const
    {
        auto loaded = project::load_project_from_root(root);
        if (!loaded) throw std::runtime_error(loaded.error());
        return *loaded->manifest.timeline;
    }

    static const model::TimelineClip& clip_of(const model::ProjectTimeline& timeline, const std::string& id)
    {
        for (const auto& track : timeline.tracks)
            for (const auto& clip : track.clips)
                if (clip.id == id) return clip;
        throw std::runtime_error("no clip " + id);
    }

    static std::vector<std::string> main_track_ids(const model::ProjectTimeline& timeline)
    {
        std::vector<std::string> ids;
        for (const auto& track : timeline.tracks)
            if (track.layer == "scene")
                for (const auto& clip : track.clips)
                    ids.push_back(clip.id);
        return ids;
    }

    // The seam that leads into `clip_id`; nothing when none does.
    static std::optional<model::TimelineSeam> seam_into(
        const model::ProjectTimeline& timeline, const std::string& clip_id)
    {
        for (const auto& seam : timeline.seams)
            if (seam.incoming_clip_id == clip_id) return seam;
        return std::nullopt;
    }

    std::optional<SecondRun> second;
};

std::vector<std::string> run_clip_ids(const std::string& run, size_t count)
{
    std::vector<std::string> ids;
    for (size_t i = 1; i <= count; ++i)
        ids.push_back("desktop-" + run + "-main-" + std::to_string(i));
    return ids;
}

TEST_F(ConcurrentCreation, TwoRunsSavingAtOnceEachKeepTheirShotsTogetherWithTheirSeamsAndTheirOwnBackground)
{
    const RunPlan first_plan {{{"Alpha", 90}, {"Beta", 90}, {"Gamma", 90}, {"Delta", 90}}, "Field A"};
    const RunPlan second_plan {{{"Epsilon", 90}, {"Zeta", 90}, {"Eta", 90}, {"Theta", 90}}, "Field B"};
    const auto [first, second_outcome] = create_at_once(first_plan, second_plan);

    EXPECT_THAT(first.saved_titles, ElementsAre("Alpha", "Beta", "Gamma", "Delta", "Field A"));
    EXPECT_THAT(second_outcome.saved_titles, ElementsAre("Epsilon", "Zeta", "Eta", "Theta", "Field B"));

    const model::ProjectTimeline line = timeline();
    std::vector<std::string> expected = run_clip_ids("run-fs", 4);
    for (const auto& id : run_clip_ids("run-b", 4))
        expected.push_back(id);
    EXPECT_THAT(main_track_ids(line), ElementsAreArray(expected));

    for (const std::string run : {"run-fs", "run-b"}) {
        SCOPED_TRACE(run);
        const auto ids = run_clip_ids(run, 4);
        // Each run's planned dissolve still joins its second and third shots, the others are cuts.
        const auto dissolve = seam_into(line, ids[2]);
        ASSERT_TRUE(dissolve);
        EXPECT_EQ(dissolve->kind, "dissolve");
        EXPECT_EQ(dissolve->outgoing_clip_id, ids[1]);
        for (size_t i : {1u, 3u}) {
            const auto cut = seam_into(line, ids[i]);
            ASSERT_TRUE(cut) << ids[i];
            EXPECT_EQ(cut->kind, "cut");
            EXPECT_EQ(cut->outgoing_clip_id, ids[i - 1]);
        }
        // Its background lies under exactly its own shots.
        const auto& background = clip_of(line, "desktop-" + run + "-persistent-1");
        const auto& opening = clip_of(line, ids.front());
        const auto& closing = clip_of(line, ids.back());
        EXPECT_EQ(background.start_frame, opening.start_frame);
        EXPECT_EQ(background.start_frame + background.duration_frames,
            closing.start_frame + closing.duration_frames);
    }
    // The second run starts where the first one ends.
    EXPECT_EQ(clip_of(line, "desktop-run-b-main-1").start_frame, 350u);
}

// What the second run plans, and what of it the project keeps.
struct TakenTitlesCase {
    const char* name;
    RunPlan second_plan;
    std::vector<std::string> second_saved;
    std::vector<std::string> second_skip_codes; // per item of the second run, "" for a saved one

    friend void PrintTo(const TakenTitlesCase& c, std::ostream* out) { *out << c.name; }
};

class TitlesTakenMeanwhile : public ConcurrentCreation,
                             public ::testing::WithParamInterface<TakenTitlesCase> { };

TEST_P(TitlesTakenMeanwhile, ARunRefusesTheTitlesAnotherRunSavedWhileItWorked)
{
    const RunPlan first_plan {{{"Alpha", 90}, {"Beta", 90}, {"Gamma", 90}}, "Field"};
    const auto [first, second_outcome] = create_at_once(first_plan, GetParam().second_plan);

    EXPECT_THAT(first.saved_titles, ElementsAre("Alpha", "Beta", "Gamma", "Field"));
    EXPECT_THAT(second_outcome.saved_titles, ElementsAreArray(GetParam().second_saved));

    // Every title is in the project once.
    std::vector<std::string> names = scene_names();
    std::ranges::sort(names);
    EXPECT_TRUE(std::ranges::adjacent_find(names) == names.end()) << ::testing::PrintToString(names);

    const auto& codes = GetParam().second_skip_codes;
    for (uint64_t index = 0; index < codes.size(); ++index) {
        SCOPED_TRACE(index);
        std::optional<Event::SceneProgress> last;
        for (const auto& progress : second->progress_events())
            if (progress.scene_index == index) last = progress;
        ASSERT_TRUE(last);
        if (codes[index].empty()) {
            EXPECT_EQ(last->phase, "saved");
            continue;
        }
        EXPECT_EQ(last->phase, "skipped");
        ASSERT_TRUE(last->diagnostic);
        EXPECT_EQ(last->diagnostic->code, codes[index]);
        EXPECT_EQ(last->failure_kind, "input");
    }

    // What the second run saved follows the first run's shots, joined to them by a hard cut; a run
    // that lost a shot closes up the rest as hard cuts too.
    const model::ProjectTimeline line = timeline();
    const auto ids = main_track_ids(line);
    ASSERT_EQ(ids.size(), 3 + GetParam().second_saved.size());
    EXPECT_THAT(
        std::vector<std::string>(ids.begin(), ids.begin() + 3), ElementsAreArray(run_clip_ids("run-fs", 3)));
    const bool lost_a_shot = codes.front() == taken_code;
    for (size_t i = 3; i < ids.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        EXPECT_TRUE(ids[i].starts_with("desktop-run-b-main-"));
        const auto seam = seam_into(line, ids[i]);
        ASSERT_TRUE(seam);
        EXPECT_EQ(seam->outgoing_clip_id, ids[i - 1]);
        if (i == 3 || lost_a_shot) {
            EXPECT_EQ(seam->kind, "cut");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TitlesTakenMeanwhile,
    ::testing::Values(
        TakenTitlesCase {"TheSameShotsAndLayer", {{{"Alpha", 90}, {"Beta", 90}, {"Gamma", 90}}, "Field"}, {},
            {taken_code, taken_code, taken_code, taken_code}},
        TakenTitlesCase {"OneShotTaken", {{{"Beta", 90}, {"Delta", 90}, {"Epsilon", 90}}, "Other Field"},
            {"Delta", "Epsilon"}, {taken_code, "", "", partial_code}},
        TakenTitlesCase {"OnlyTheLayerTaken", {{{"Delta", 90}, {"Epsilon", 90}, {"Zeta", 90}}, "Field"},
            {"Delta", "Epsilon", "Zeta"}, {"", "", "", taken_code}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace sequence_test
