// Whole structured creation runs: writers through their pool, the save through the project-file
// tool, and what ends up on disk.

#include "ai/records/structured_scene_request.h"
#include "sequence_fixture.h"

#include <gmock/gmock.h>
#include <map>
#include <mutex>

namespace sequence_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Takes runs from the director's plan through writing and checking to the saved project, then
// reads the result back from disk. A test starts the run's handle, sets what the director,
// writers, repairs and front end answer where the defaults do not fit, and calls generate, which
// returns once the run is over. The front end answers on its own thread in the meantime. The
// assertions compare three views of a run: the outcome, the recorded events and the timeline
// clips, whose ids carry the item's place in the plan.
ai::StructuredSceneRequest request_of_shots(const std::vector<Shot>& shots)
{
    ai::StructuredSceneRequest request;
    request.direction = "A launch film";
    for (const auto& shot : shots)
        request.briefs.push_back(ai::StructuredSceneBrief {
            shot.title, "SCENE: " + shot.title + "\nShow it.", shot.duration, true});
    return request;
}

// The title of the shot or layer a writer request is for.
std::string writer_title(const llm::TurnRequest& request)
{
    auto message = json::parse(request.messages.back().text);
    if (!message) return {};
    // A main scene and a shared layer arrive under different keys; a message with neither key
    // gives an empty title.
    if (const auto* scene = message->find("scene")) return scene->find("title")->as_string();
    if (const auto* layer = message->find("sharedLayer")) return layer->find("title")->as_string();
    return {};
}

// Counts shots from 1: after 2 places the seam between the second and third main scene, where they
// overlap by 10 frames.
const std::string dissolve_after_two = R"({"after":2,"kind":"dissolve","duration":10,"purpose":"blend"})";

class SequenceRun : public SequenceFixture {
protected:
    // Reloads the project on each call, so it shows the state on disk and nothing cached by the
    // run. A project that does not load throws; a manifest without a timeline gives an empty
    // optional.
    std::optional<model::ProjectTimeline> timeline() const
    {
        auto loaded = project::load_project_from_root(root);
        if (!loaded) throw std::runtime_error(loaded.error());
        return loaded->manifest.timeline;
    }

    // Needs a manifest that holds a timeline. An id that is not found gives null, which tests use
    // to show that an item was not placed.
    const model::TimelineClip* clip(const std::string& id) const
    {
        // Static, so the returned pointer outlives the call. Each call replaces the stored
        // timeline, so a pointer from an earlier call must not be used after the next one.
        static std::optional<model::ProjectTimeline> kept;
        kept = timeline();
        for (const auto& track : kept->tracks)
            for (const auto& c : track.clips)
                if (c.id == id) return &c;
        return nullptr;
    }

    std::vector<std::string> writer_call_ids() const
    {
        std::vector<std::string> ids;
        for (const auto& started : events_of<Event::ToolStarted>())
            if (started.name == "scene_writer") ids.push_back(started.call_id);
        return ids;
    }

    std::vector<uint64_t> queued_order() const
    {
        std::vector<uint64_t> order;
        for (const auto& progress : events_of<Event::SceneProgress>())
            if (progress.phase == "queued") order.push_back(progress.scene_index);
        return order;
    }

    // Every writer for `title` fails at the transport.
    void writer_fails_for(std::string title)
    {
        // The title is captured by value because the callback is stored in the fixture and runs
        // after this function has returned.
        writer = [title](const llm::TurnRequest& request, std::stop_token) {
            if (writer_title(request) == title) return llm::ScriptedTurn::failure("writer endpoint down");
            return llm::ScriptedTurn::reply(writer_source("written"), llm::Usage {100, 50, 150});
        };
    }
};

TEST_F(SequenceRun, ThreeMainsAndTwoLayersAreWrittenPlacedAndSavedInOrder)
{
    start_run();
    director_says({director_reply({{"Alpha", 90}, {"Beta", 120}, {"Gamma", 60}},
        {layer_json("Field", "background"), layer_json("Notes", "foreground")}, {dissolve_after_two})});
    const auto& outcome
        = outcome_of(generate(request_of_shots({{"Alpha", 90}, {"Beta", 120}, {"Gamma", 60}})));

    EXPECT_THAT(outcome.saved_titles, ElementsAre("Alpha", "Beta", "Gamma", "Field", "Notes"));
    EXPECT_TRUE(outcome.failures.empty());
    EXPECT_EQ(outcome.total_count, 5u);
    EXPECT_EQ(outcome.message, "Done. Scene generation saved 5/5 validated scenes to the timeline in order.");
    // One director reply and five writer replies add up: 10 + 5 × 100 = 510, 5 + 5 × 50 = 255 and
    // 15 + 5 × 150 = 765.
    EXPECT_EQ(outcome.usage, (llm::Usage {510, 255, 765}));
    EXPECT_THAT(writer_call_ids(),
        UnorderedElementsAre("scene-writer-0", "scene-writer-1", "scene-writer-2", "persistent-writer-3",
            "persistent-writer-4"));
    EXPECT_THAT(queued_order(), ElementsAre(0, 1, 2, 3, 4));
    for (uint64_t index = 0; index < 5; ++index)
        EXPECT_EQ(phases_of(index).back(), "saved") << index;

    const auto started = events_of<Event::ToolStarted>();
    const auto save
        = std::ranges::find(started, std::string("save_director_scenes"), &Event::ToolStarted::name);
    ASSERT_NE(save, started.end());
    EXPECT_EQ(save->call_id, "scene-batch-create-0");
    EXPECT_EQ(save->path, "Creating 5 timeline scenes");

    ASSERT_NE(clip("desktop-run-fs-main-1"), nullptr);
    // Alpha fills frames 0 to 89, so Beta starts at 90 and ends at 210; the seam then pulls Gamma
    // back from 210 to 200.
    EXPECT_EQ(clip("desktop-run-fs-main-2")->start_frame, 90u);
    EXPECT_EQ(clip("desktop-run-fs-main-3")->start_frame, 200u); // the dissolve overlaps 10 frames
    EXPECT_EQ(clip("desktop-run-fs-persistent-1")->z_order, 0);
    EXPECT_EQ(clip("desktop-run-fs-persistent-1")->layer, "background");
    // The background spans the whole sequence: 90 + 120 + 60 = 270 frames, less the 10 that
    // overlap.
    EXPECT_EQ(clip("desktop-run-fs-persistent-1")->duration_frames, 260u);
    EXPECT_EQ(clip("desktop-run-fs-persistent-2")->z_order, 101);
    // Hard cuts get seams of the timeline's own; the dissolve keeps the run's seam id.
    const auto seams = timeline()->seams;
    const auto dissolve
        = std::ranges::find(seams, std::string("desktop-run-fs-seam-2"), &model::TimelineSeam::id);
    ASSERT_NE(dissolve, seams.end());
    EXPECT_EQ(dissolve->kind, "dissolve");
    EXPECT_EQ(dissolve->outgoing_clip_id, "desktop-run-fs-main-2");
    EXPECT_EQ(dissolve->incoming_clip_id, "desktop-run-fs-main-3");

    const auto saved = events_of<Event::SceneProgress>();
    const auto first_saved = std::ranges::find(saved, std::string("saved"), &Event::SceneProgress::phase);
    ASSERT_NE(first_saved, saved.end());
    EXPECT_EQ(first_saved->scene_id, "alpha");
    const auto directors = events_of<Event::DirectorProgress>();
    // Planning used the first two director events, so index 2 opens the writing stage. The closing
    // event repeats its start time, not that of planning.
    EXPECT_EQ(directors[2].message, "Directing parallel scene and shared-layer execution");
    EXPECT_EQ(directors.back().event, "complete");
    EXPECT_EQ(directors.back().message, "Parallel scene execution complete");
    EXPECT_EQ(directors.back().started_at, directors[2].started_at);
}

TEST_F(SequenceRun, AFailedSecondMainClosesTheGapCropsTheBackgroundAndDropsTheOverlay)
{
    start_run();
    writer_fails_for("Beta");
    director_says({director_reply({{"Alpha", 90}, {"Beta", 120}, {"Gamma", 60}},
        {layer_json("Field", "background"), layer_json("Notes", "foreground")})});
    const auto& outcome
        = outcome_of(generate(request_of_shots({{"Alpha", 90}, {"Beta", 120}, {"Gamma", 60}})));

    // Without Beta, Gamma moves from frame 210 to 90 and the sequence shrinks from 270 to 90 + 60
    // = 150 frames. The background is shortened to that length and kept, while the foreground
    // layer, though its writer succeeded, is left out.
    EXPECT_THAT(outcome.saved_titles, ElementsAre("Alpha", "Gamma", "Field"));
    ASSERT_EQ(outcome.failures.size(), 2u);
    EXPECT_THAT(outcome.failures[0], HasSubstr("writer endpoint down"));
    EXPECT_EQ(outcome.failures[1],
        "Notes was validated but not saved because one or more required main scenes failed.");
    EXPECT_EQ(phases_of(1).back(), "system_error");
    const auto progress = events_of<Event::SceneProgress>();
    const auto dropped = std::ranges::find_if(
        progress, [](const auto& p) { return p.scene_index == 4 && p.phase == "skipped"; });
    ASSERT_NE(dropped, progress.end());
    EXPECT_EQ(dropped->diagnostic->code, "desktop_shared_layer_missing_main_scene");
    EXPECT_EQ(dropped->diagnostic->api_family, "pixi");

    EXPECT_THAT(scene_names(), ElementsAre("Alpha", "Gamma", "Field"));
    // The clip id keeps the scene's number from the plan, so Gamma is still main-3 although it is
    // now the second main clip.
    EXPECT_EQ(clip("desktop-run-fs-main-3")->start_frame, 90u);
    const auto* background = clip("desktop-run-fs-persistent-1");
    ASSERT_NE(background, nullptr);
    EXPECT_EQ(background->start_frame, 0u);
    EXPECT_EQ(background->duration_frames, 150u);
    // The writer's source starts with a comment line, so this constant was put in front of it
    // afterwards, giving the code the shortened length of the background.
    EXPECT_TRUE(read("code/field.js").starts_with("const sceneDurationFrames = 150;"))
        << read("code/field.js");
    EXPECT_EQ(clip("desktop-run-fs-persistent-2"), nullptr);

    const auto directors = events_of<Event::DirectorProgress>();
    EXPECT_EQ(directors.back().event, "warning");
    EXPECT_EQ(directors.back().message, "Parallel scene execution finished with skipped scenes");
    const auto summary = events_of<Event::SceneBuildSummary>().back();
    EXPECT_EQ(summary.saved_count, 3u);
    EXPECT_EQ(summary.skipped_count, 1u);
    EXPECT_EQ(summary.system_error_count, 1u);
}

TEST_F(SequenceRun, TheCancelFlagStopsTheSaveBetweenScenesWhileAnAbortNoLongerReachesIt)
{
    start_run();
    std::stop_token abort;
    {
        auto slot = control->handles.abort_slot->lock();
        abort = (*slot)->get_token();
    }
    std::stop_source original;
    {
        auto slot = control->handles.abort_slot->lock();
        // Copying a stop source shares its state, so this still stops the run's first source even
        // if the slot is given another one.
        original = **slot;
    }
    // Runs on the front end's thread before it answers the change, so the flag set here is in
    // place when the save goes on to the next scene.
    on_project_changed = [&](size_t changes) {
        if (changes == 1) {
            // The driver aborts whatever handle the slot holds now, and the run's first one too.
            auto slot = control->handles.abort_slot->lock();
            (*slot)->request_stop();
            original.request_stop();
        }
        if (changes == 2) control->handles.cancel_requested->store(true);
    };
    director_says({director_reply({{"Alpha", 90}, {"Beta", 90}, {"Gamma", 90}})});
    const auto answer = generate(request_of_shots({{"Alpha", 90}, {"Beta", 90}, {"Gamma", 90}}), abort);
    const auto& outcome = outcome_of(answer);

    EXPECT_THAT(outcome.saved_titles, ElementsAre("Alpha", "Beta"));
    // Index 2 is Gamma and index 3 the background added to the plan, which is why the summary
    // counts 4 items. Canceled items count neither as skipped nor as system errors.
    EXPECT_EQ(phases_of(2).back(), "canceled");
    EXPECT_EQ(phases_of(3).back(), "canceled");
    EXPECT_THAT(scene_names(), ElementsAre("Alpha", "Beta"));
    const auto directors = events_of<Event::DirectorProgress>();
    EXPECT_EQ(directors.back().event, "warning");
    EXPECT_EQ(directors.back().message, "Parallel scene execution was canceled");
    const auto summary = events_of<Event::SceneBuildSummary>().back();
    EXPECT_TRUE(summary.canceled);
    EXPECT_EQ(summary.message, "Generation stopped. Saved 2/4 scenes; skipped 0; system errors 0.");
    EXPECT_EQ(outcome.message, summary.message);
}

// One run of the label test: the shots it plans, the title whose writer fails, if there is one,
// and the tool path expected for the save.
struct LabelCase {
    std::vector<std::string> existing;
    std::vector<Shot> shots;
    std::optional<std::string> failing;
    std::string label;
};

TEST_F(SequenceRun, TheSaveIsLabelledByItsSourceCountAndFailures)
{
    // The cases run one after the other in one project; each adds scenes the next one skips.
    const std::vector<LabelCase> cases {
        {{}, {{"Solo", 90}}, std::nullopt, "Creating validated scene · Solo"},
        {{}, {{"Solo", 90}, {"One", 90}, {"Two", 90}}, std::nullopt, "Creating 2 timeline scenes"},
        {{}, {{"Solo", 90}, {"Three", 90}, {"Four", 90}, {"Five", 90}}, "Five",
            "Keeping 2 validated timeline scenes"},
    };
    start_run();
    // Solo is saved by the first case and skipped afterwards, so the second saves One and Two. In
    // the third, Five fails, which leaves Three and Four and changes the wording to Keeping.
    for (const auto& c : cases) {
        writer_fails_for(c.failing.value_or(""));
        director_says({director_reply(c.shots)});
        // The channel keeps the events of earlier cases, so the search for the save starts after
        // those already there.
        const size_t before = events_of<Event::ToolStarted>().size();
        (void)outcome_of(generate(request_of_shots(c.shots)));
        const auto started = events_of<Event::ToolStarted>();
        const auto save = std::find_if(started.begin() + static_cast<long>(before), started.end(),
            [](const auto& s) { return s.name == "save_director_scenes"; });
        ASSERT_NE(save, started.end()) << c.label;
        EXPECT_EQ(save->path, c.label);
    }
}

TEST_F(SequenceRun, ASaveTheToolRefusesIsASystemErrorWithItsOwnTextsAndTheRunSaysSo)
{
    start_run();
    director_says({director_reply({{"Alpha", 90}, {"Beta", 60}})});
    // Another mutation holds the tool throughout: every save of the run is refused.
    busy->store(true);
    const auto& outcome = outcome_of(generate(request_of_shots({{"Alpha", 90}, {"Beta", 60}})));
    busy->store(false);

    const std::string refused = "Another project mutation is already in progress.";
    // The plan's persistent background, which the director did not name, is the third item.
    EXPECT_THAT(outcome.failures,
        ElementsAre("Could not save validated scene Alpha: " + refused,
            "Could not save validated scene Beta: " + refused,
            "Could not save validated scene Editorial Continuity Field: " + refused));
    EXPECT_TRUE(outcome.saved_titles.empty());
    const auto progress = events_of<Event::SceneProgress>();
    for (uint64_t index = 0; index < 3; ++index) {
        SCOPED_TRACE(index);
        const auto last = std::find_if(progress.rbegin(), progress.rend(),
            [&](const Event::SceneProgress& p) { return p.scene_index == index; });
        ASSERT_NE(last, progress.rend());
        EXPECT_EQ(last->phase, "system_error");
        EXPECT_EQ(last->failure_kind, "system");
        EXPECT_TRUE(last->retryable);
        EXPECT_FALSE(last->scene_id);
        ASSERT_TRUE(last->diagnostic);
        EXPECT_EQ(last->diagnostic->code, "desktop_scene_system_error");
        // Failures are listed in plan order and each of the three items failed, so the item's
        // index also finds its message.
        EXPECT_EQ(last->diagnostic->message, outcome.failures[index]);
    }
    const auto directors = events_of<Event::DirectorProgress>();
    ASSERT_FALSE(directors.empty());
    EXPECT_EQ(directors.back().message,
        "Parallel scene execution finished with one or more local persistence errors");
    EXPECT_TRUE(scene_names().empty());
}

// The writers' last repairs quote what each item was asked for: a main scene the user's own brief,
// a shared layer its purpose, each with its director brief.
TEST_F(SequenceRun, TheFullSourceRepairsQuoteEachItemsOriginalAndDirectorBriefs)
{
    start_run();
    director_says({director_reply({{"Alpha", 90}}, {layer_json("Notes", "foreground")})});
    // The front end reports this error for each draft whatever its source, so the repairs cannot
    // succeed and the run goes on to full-source attempts.
    draft_findings = [](const std::string&) {
        json::Object finding {{"severity", "error"}, {"phase", "compilation"},
            {"message", "SyntaxError: Unexpected token '}'"}};
        return json::Array {json::Value(std::move(finding))};
    };
    // Repairs for the two items may run at the same time, so the map they fill is guarded.
    std::mutex quoted_mutex;
    std::map<std::string, json::Value> quoted; // the "scene" of a full-source repair, by name
    repair = [&](const llm::TurnRequest& request, std::stop_token) {
        auto message = json::parse(request.messages.back().text);
        if (message && message->find("fullSourceAttempt")) {
            std::lock_guard lock(quoted_mutex);
            const json::Value& scene = *message->find("scene");
            quoted[scene.find("name")->as_string()] = scene;
        }
        return llm::ScriptedTurn::reply(writer_source("still broken"), llm::Usage {1, 1, 2});
    };
    (void)outcome_of(generate(request_of_shots({{"Alpha", 90}})));

    std::lock_guard lock(quoted_mutex);
    ASSERT_TRUE(quoted.contains("Alpha"));
    ASSERT_TRUE(quoted.contains("Notes"));
    EXPECT_EQ(quoted["Alpha"].find("originalBrief")->as_string(), "SCENE: Alpha\nShow it.");
    EXPECT_EQ(quoted["Alpha"].find("directorBrief")->find("title")->as_string(), "Alpha");
    EXPECT_EQ(quoted["Notes"].find("originalBrief")->as_string(), "Notes purpose");
    // The brief for a shared layer leaves out the layer field that the director's reply had, and
    // keeps the other five in order.
    EXPECT_EQ(json::to_compact(*quoted["Notes"].find("directorBrief")),
        R"({"title":"Notes","purpose":"Notes purpose","composition":"soft field","motion":"slow drift",)"
        R"("interaction":""})");
}

TEST_F(SequenceRun, ASavedSceneIsReportedWithoutIdWhenTheProjectNoLongerLoads)
{
    add_scene("Old");
    start_run();
    // Breaks another scene's file once the new scene is saved, before the front end answers.
    // generate has loaded a good project by then, but a later load to look up the new scene's id
    // fails.
    on_project_changed = [&](size_t) { write("scenes/old.json", "{ not json"); };
    director_says({director_reply({{"Fresh", 90}})});
    const auto& outcome = outcome_of(generate(request_of_shots({{"Fresh", 90}})));
    EXPECT_THAT(outcome.saved_titles, ElementsAre("Fresh"));
    const auto progress = events_of<Event::SceneProgress>();
    ASSERT_EQ(progress.back().phase, "saved");
    EXPECT_FALSE(progress.back().scene_id);
}

TEST_F(SequenceRun, WithoutATimelineANewSequenceStartsAfterTheScenesInProjectOrder)
{
    for (const auto& [name, frames] : {std::pair {"First", 90}, std::pair {"Second", 120}})
        h.project("add_scene",
            json::Object {
                {"input", json::Object {{"name", name}, {"durationFrames", frames}, {"engine", "pixi"}}}});
    auto manifest = json::parse(read("project.json"));
    ASSERT_TRUE(manifest);
    // Dropping the timeline leaves the scenes themselves as the source of order and length. It has
    // to happen before generate, which loads the project from disk.
    manifest->as_object().swap_remove("timeline");
    write("project.json", json::to_compact(*manifest));
    start_run();
    director_says({director_reply({{"Third", 90}})});
    (void)outcome_of(generate(request_of_shots({{"Third", 90}})));
    const auto progress = events_of<Event::SceneProgress>();
    ASSERT_FALSE(progress.empty());
    // The two existing scenes take 90 + 120 = 210 frames, so the new one starts right after them.
    EXPECT_EQ(progress.front().start_frame, 210u);
}

} // namespace
} // namespace sequence_test
