// A creation in another window (the command driver, a process of its own, with its provider on a
// loopback server) and one in this process save into the same project at the same time. The other
// window's save is held after its first scene, by the page withholding its diagnostics report, until
// the run here has saved a scene or waits to save.

#include "ai/records/structured_scene_request.h"
#include "ai/structured_sequence/sequence_fixture.h"
#include "app/creative_run_roles.h"
#include "app/motion_agent_run_harness.h"
#include "project/project_lock.h"
#include "support/eventually.h"
#include "support/invoke_front_end.h"
#include "support/temp_dir.h"

#include <future>
#include <gmock/gmock.h>

namespace {

namespace fs = std::filesystem;
using sequence_test::Shot;
using test_support::InvokeFrontEnd;

const std::string window_dissolve = R"({"after":2,"kind":"dissolve","duration":10,"purpose":"blend"})";

// The other window's director plans `shots` with a dissolve into the third (and gets the default
// background); its writers answer.
run_test::GatedProvider::Answerer window_roles(std::vector<Shot> shots)
{
    return [director = sequence_test::director_reply(shots, {}, {window_dissolve})](
               const json::Value& request) -> std::optional<run_test::GatedProvider::Reply> {
        const std::string system = run_test::system_prompt(request);
        if (system.starts_with(ai::DIRECTOR_SYSTEM_PROMPT))
            return run_test::GatedProvider::Reply {
                200, compatible_stream(FakeTurn {.text = {director}, .usage = {10, 5, 15}})};
        if (!system.starts_with(ai::SCENE_WRITER_SYSTEM_PROMPT)) return std::nullopt;
        return run_test::GatedProvider::Reply {
            200, compatible_stream(FakeTurn {.text = {run_test::written_source()}, .usage = {100, 50, 150}})};
    };
}

// Sends one command to the window and waits for its reply; false (with the reply printed) when it
// failed.
::testing::AssertionResult window_step(InvokeFrontEnd& window, const std::string& command, json::Object args)
{
    window.send(command, command, std::move(args));
    const auto reply = window.reply(command);
    if (reply && reply->find("reply")) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
        << command << ": " << (reply ? json::to_compact(*reply) : "no reply");
}

class TwoWindowCreation : public sequence_test::SequenceFixture {
protected:
    std::vector<std::string> main_track(const model::ProjectTimeline& timeline) const
    {
        std::vector<std::string> ids;
        for (const auto& track : timeline.tracks)
            if (track.layer == "scene")
                for (const auto& clip : track.clips)
                    ids.push_back(clip.id);
        return ids;
    }
};

TEST_F(TwoWindowCreation, ARunInAnotherProcessAndOneHereSavingAtOnceKeepTheirBatchesAndSeamsApart)
{
    start_run();
    // The run here plans after the other window's shots and names its background as the other
    // window's default one.
    const std::vector<Shot> here {{"Epsilon", 90}, {"Zeta", 90}, {"Eta", 90}, {"Theta", 90}};
    director_says({sequence_test::director_reply(
        here, {sequence_test::layer_json("Editorial Continuity Field", "background")}, {window_dissolve})});

    std::promise<void> window_saved;
    const std::shared_future<void> window_saved_seen = window_saved.get_future().share();
    std::atomic<bool> held_once = false;
    // The writers here finish once the other window has saved a scene, so it saves first.
    writer = [window_saved_seen](const llm::TurnRequest&, std::stop_token) {
        window_saved_seen.wait_for(std::chrono::seconds(120));
        return llm::ScriptedTurn::reply(sequence_test::writer_source("here"), llm::Usage {100, 50, 150});
    };

    test_support::TempDir home;
    run_test::GatedProvider provider;
    provider.answer_by(window_roles({{"Alpha", 90}, {"Beta", 90}, {"Gamma", 90}, {"Delta", 90}}));
    InvokeFrontEnd window(KESTROVAN_INVOKE, home.path());
    ASSERT_TRUE(window_step(window, "configure_ai_provider",
        json::Object {{"configuration",
            json::Object {{"provider", "openai_compatible"}, {"baseUrl", provider.url()}}}}));
    ASSERT_TRUE(
        window_step(window, "activate_ai_provider", json::Object {{"provider", "openai_compatible"}}));
    ASSERT_TRUE(window_step(window, "list_ai_models", json::Object {{"provider", "openai_compatible"}}));
    ASSERT_TRUE(window_step(window, "open_project", json::Object {{"projectPath", root.string()}}));

    InvokeFrontEnd::Answers answers;
    answers.scenes = [&](const json::Value& event) {
        if (event.find("type")->as_string() == "projectChanged" && !held_once.exchange(true)) {
            window_saved.set_value();
            // The window's save waits for this report (up to its own limit) while the run here
            // reaches its save.
            EXPECT_TRUE(test_support::eventually([&] {
                const auto types = run->channel->types();
                return std::ranges::find(types, std::string("projectChanged")) != types.end()
                    || project::project_creation_waiters(root) > 0;
            }));
        }
        return run_test::clean_scenes(event);
    };
    window.answer_run("run", "ra", answers);
    window.send("run", "run_motion_agent",
        json::Object {{"request",
                          run_test::RunHarness::chat_request(
                              "ra", "SCENE 1: Alpha\nSCENE 2: Beta\nSCENE 3: Gamma\nSCENE 4: Delta")},
            {"onEvent", "$channel"}});

    ai::StructuredSceneRequest request;
    request.direction = "A launch film";
    for (const auto& shot : here)
        request.briefs.push_back(
            ai::StructuredSceneBrief {shot.title, "SCENE: " + shot.title, shot.duration, true});
    auto answer_here = generate(request);
    const auto window_reply = window.reply("run");
    ASSERT_TRUE(window_reply && window_reply->find("reply"))
        << (window_reply ? json::to_compact(*window_reply) : "");
    window.close_input();
    ASSERT_TRUE(window.wait_exit());

    // The run here saved its shots; its background's title was taken by the other window's, so it
    // was refused as it would be in one window.
    const auto outcome = outcome_of(answer_here);
    EXPECT_THAT(outcome.saved_titles, ::testing::ElementsAre("Epsilon", "Zeta", "Eta", "Theta"));
    const auto layer_phases = phases_of(4);
    ASSERT_FALSE(layer_phases.empty());
    EXPECT_EQ(layer_phases.back(), "skipped");
    bool refused = false;
    for (const auto& progress : events_of<sequence_test::Event::SceneProgress>())
        if (progress.scene_index == 4 && progress.diagnostic)
            refused = refused || progress.diagnostic->code == "desktop_scene_already_exists";
    EXPECT_TRUE(refused);
    auto names = scene_names();
    EXPECT_EQ(std::ranges::count(names, std::string("Editorial Continuity Field")), 1);

    // Each batch stands together on the main track with its dissolve; the other window's
    // background lies under exactly its own shots.
    const auto loaded = project::load_project_from_root(root);
    ASSERT_TRUE(loaded) << loaded.error();
    const model::ProjectTimeline& line = *loaded->manifest.timeline;
    EXPECT_THAT(main_track(line),
        ::testing::ElementsAre("desktop-ra-main-1", "desktop-ra-main-2", "desktop-ra-main-3",
            "desktop-ra-main-4", "desktop-run-fs-main-1", "desktop-run-fs-main-2", "desktop-run-fs-main-3",
            "desktop-run-fs-main-4"));
    for (const std::string run_id : {"ra", "run-fs"}) {
        SCOPED_TRACE(run_id);
        const std::string prefix = "desktop-" + run_id + "-main-";
        const auto dissolve
            = std::ranges::find(line.seams, prefix + "3", &model::TimelineSeam::incoming_clip_id);
        ASSERT_NE(dissolve, line.seams.end());
        EXPECT_EQ(dissolve->kind, "dissolve");
        EXPECT_EQ(dissolve->outgoing_clip_id, prefix + "2");
    }
    std::map<std::string, const model::TimelineClip*> clips;
    for (const auto& track : line.tracks)
        for (const auto& clip : track.clips)
            clips[clip.id] = &clip;
    ASSERT_TRUE(clips.contains("desktop-ra-persistent-1"));
    const auto* background = clips.at("desktop-ra-persistent-1");
    EXPECT_EQ(background->start_frame, clips.at("desktop-ra-main-1")->start_frame);
    EXPECT_EQ(background->start_frame + background->duration_frames,
        clips.at("desktop-ra-main-4")->start_frame + clips.at("desktop-ra-main-4")->duration_frames);
    EXPECT_EQ(clips.at("desktop-run-fs-main-1")->start_frame,
        clips.at("desktop-ra-main-4")->start_frame + clips.at("desktop-ra-main-4")->duration_frames);
}

} // namespace
