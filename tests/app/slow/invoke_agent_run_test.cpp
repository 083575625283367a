// Local agent runs in the built command driver, as a user runs it: the provider configured and its
// models listed through the driver's own commands against a loopback chat-completions server, a
// real project folder, and a second driver process reading the run back from its journal.

#include "ai/desktop_agent_runs/local_agent_run_handle.h"
#include "app/creative_run_roles.h"
#include "app/motion_agent_run_harness.h"
#include "model/agent_stream_event.h"
#include "platform/files.h"
#include "platform/json/writer.h"
#include "project/load.h"
#include "support/files.h"
#include "support/invoke_front_end.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using run_test::creative_roles;
using run_test::is_discovery_request;
using run_test::Shot;
using run_test::Writers;
using test_support::InvokeFrontEnd;

// The reply of call `id`, or null after the hang guard.
json::Value agent_reply_of(InvokeFrontEnd& driver, const std::string& id)
{
    auto reply = driver.reply(id);
    return reply ? *reply : json::Value();
}

// Sends each step and waits for its reply before the next; a failed step fails the test.
void steps(InvokeFrontEnd& driver, const std::vector<std::pair<const char*, json::Object>>& steps)
{
    for (const auto& [command, args] : steps) {
        driver.send(command, command, args);
        const json::Value reply = agent_reply_of(driver, command);
        ASSERT_TRUE(reply.find("reply")) << command << ": " << json::to_compact(reply);
    }
}

// The provider as above, then `root` opened.
void prepare(InvokeFrontEnd& driver, const run_test::GatedProvider& provider, const fs::path& root)
{
    run_test::use_provider_in(driver, provider);
    steps(driver, {{"open_project", json::Object {{"projectPath", root.string()}}}});
}

std::vector<std::string> types_of(const std::vector<json::Value>& messages)
{
    std::vector<std::string> out;
    for (const auto& message : messages)
        out.push_back(message.find("type")->as_string());
    return out;
}

// The journal of `run_id` in the driver's data folder under `home`; null when there is none.
json::Value journal_of(const fs::path& home, const std::string& run_id)
{
    for (const auto& entry : fs::recursive_directory_iterator(home / "data"))
        if (entry.path().filename() == run_id + ".json")
            return json::parse(files::read_file(entry.path(), test_support::max_read_bytes).value()).value();
    return {};
}

std::string journal_status(const fs::path& home, const std::string& run_id)
{
    const json::Value journal = journal_of(home, run_id);
    return journal.is_object() ? journal.find("status")->as_string() : "(no journal)";
}

TEST(InvokeAgentRun, ARunCanceledWhileTheProviderHoldsItsReplyStopsAndAnotherProcessReadsItBack)
{
    test_support::TempDir home;
    const fs::path root = home / "project";
    fs::create_directories(root);
    test_support::write_sample_project(
        root, {test_support::sample_scene("intro"), test_support::sample_scene("chart")});
    run_test::GatedProvider provider;
    provider.push_text("An answer that comes too late.");
    provider.close_gate();

    {
        InvokeFrontEnd driver(KESTROVAN_INVOKE, home.path());
        prepare(driver, provider, root);
        driver.send("run", "run_motion_agent",
            json::Object {{"request", run_test::RunHarness::chat_request("r1")}, {"onEvent", "$channel"}});
        ASSERT_TRUE(provider.wait_for_requests(1));
        driver.send("cancel", "cancel_motion_agent", json::Object {{"runId", "r1"}});
        EXPECT_EQ(json::to_compact(*agent_reply_of(driver, "cancel").find("reply")), "true");
        provider.open_gate();

        const json::Value reply = agent_reply_of(driver, "run");
        ASSERT_TRUE(reply.find("reply")) << json::to_compact(reply);
        EXPECT_EQ(reply.find("reply")->find("message")->as_string(), "Stopped by user.");
        const auto types = types_of(driver.messages("run"));
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types.front(), "started");
        EXPECT_EQ(types.back(), "stopped");
        driver.close_input();
        ASSERT_TRUE(driver.wait_exit());
    }

    EXPECT_EQ(journal_status(home.path(), "r1"), "canceled");

    // A second process answers from the journal.
    InvokeFrontEnd second(KESTROVAN_INVOKE, home.path());
    second.send("open", "open_project", json::Object {{"projectPath", root.string()}});
    ASSERT_TRUE(agent_reply_of(second, "open").find("reply"));
    second.send("resume", "resume_motion_agent", json::Object {{"runId", "r1"}, {"onEvent", "$channel"}});
    const json::Value resumed = agent_reply_of(second, "resume");
    ASSERT_TRUE(resumed.find("reply")) << json::to_compact(resumed);
    EXPECT_EQ(resumed.find("reply")->find("message")->as_string(), "Stopped by user.");
    EXPECT_EQ(types_of(second.messages("resume")), (std::vector<std::string> {"started", "stopped"}));
}

// Creates the project "Launch Film" in `home` through the driver and returns its folder.
fs::path create_project(InvokeFrontEnd& driver, const fs::path& home)
{
    driver.send("create", "create_project",
        json::Object {
            {"parentPath", home.string()}, {"name", "Launch Film"}, {"width", 1280}, {"height", 720}});
    const json::Value reply = agent_reply_of(driver, "create");
    const json::Value* project = reply.find("reply");
    if (!project) throw std::runtime_error("create_project failed: " + json::to_compact(reply));
    return project->find("root")->as_string();
}

// Starts a chat run of `message` as call `call`, the page answering its diagnostics requests.
void start_chat_run(
    InvokeFrontEnd& driver, const std::string& call, const std::string& run_id, const std::string& message)
{
    driver.answer_run(call, run_id, InvokeFrontEnd::Answers {.scenes = run_test::clean_scenes});
    driver.send(call, "run_motion_agent",
        json::Object {
            {"request", run_test::RunHarness::chat_request(run_id, message)}, {"onEvent", "$channel"}});
}

struct FinishedCall {
    json::Value reply_line;
    std::vector<json::Value> messages;

    const json::Value& reply() const { return *reply_line.find("reply"); }
};

FinishedCall finish_call(InvokeFrontEnd& driver, const std::string& call)
{
    json::Value line = agent_reply_of(driver, call);
    return FinishedCall {std::move(line), driver.messages(call)};
}

// The durable events among `messages`, as compact texts, the terminal one left out.
std::vector<std::string> durable_before_end(const std::vector<json::Value>& messages)
{
    std::vector<std::string> out;
    for (size_t i = 0; i + 1 < messages.size(); ++i) {
        const std::string text = json::to_compact(messages[i]);
        auto event = model::AgentStreamEvent::deserialize(text);
        if (event && event->is_durable()) out.push_back(text);
    }
    return out;
}

std::vector<std::string> compact_all(const json::Array& values)
{
    std::vector<std::string> out;
    for (const auto& value : values)
        out.push_back(json::to_compact(value));
    return out;
}

std::vector<std::string> scene_ids_of(const json::Value& project)
{
    std::vector<std::string> ids;
    for (const auto& scene : project.find("scenes")->as_array())
        ids.push_back(scene.find("id")->as_string());
    return ids;
}

// A finished creation: it replied with the build summary's message, wrote the scene and code file of
// every new scene with the writer's source and placed each on the timeline; the journal says
// succeeded and holds exactly the durable events the run sent.
void expect_created(const FinishedCall& run, const fs::path& home, const std::string& run_id,
    const std::vector<std::string>& scenes_before)
{
    ASSERT_TRUE(run.reply_line.find("reply")) << json::to_compact(run.reply_line);
    const json::Value& result = run.reply();
    const auto types = types_of(run.messages);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), "started");
    EXPECT_EQ(types.back(), "done");
    for (const auto& message : run.messages)
        if (message.find("type")->as_string() == "sceneBuildSummary") {
            EXPECT_EQ(result.find("message")->as_string(), message.find("message")->as_string());
        }

    const fs::path root = result.find("project")->find("root")->as_string();
    const std::vector<std::string> ids = scene_ids_of(*result.find("project"));
    std::vector<std::string> fresh;
    for (const auto& id : ids)
        if (std::find(scenes_before.begin(), scenes_before.end(), id) == scenes_before.end())
            fresh.push_back(id);
    ASSERT_FALSE(fresh.empty());
    const std::string changed = json::to_compact(*result.find("changedPaths"));
    std::set<std::string> on_timeline;
    const auto manifest
        = json::parse(files::read_file(root / "project.json", test_support::max_read_bytes).value()).value();
    for (const auto& track : manifest.find("timeline")->find("tracks")->as_array())
        for (const auto& clip : track.find("clips")->as_array())
            on_timeline.insert(clip.find("sceneId")->as_string());
    for (const auto& id : fresh) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(fs::is_regular_file(root / "scenes" / (id + ".json")));
        EXPECT_TRUE(run_test::holds_written_source(
            files::read_file(root / "code" / (id + ".js"), test_support::max_read_bytes).value()));
        EXPECT_NE(changed.find("\"scenes/" + id + ".json\""), std::string::npos) << changed;
        EXPECT_NE(changed.find("\"code/" + id + ".js\""), std::string::npos) << changed;
        EXPECT_TRUE(on_timeline.contains(id));
    }
    auto loaded = project::load_project_from_root(root);
    ASSERT_TRUE(loaded) << loaded.error();
    std::vector<std::string> loaded_ids;
    for (const auto& scene : loaded->scenes)
        loaded_ids.push_back(scene.scene.id);
    EXPECT_EQ(loaded_ids, ids);

    const json::Value journal = journal_of(home, run_id);
    ASSERT_TRUE(journal.is_object()) << run_id;
    EXPECT_EQ(journal.find("status")->as_string(), "succeeded");
    const std::vector<std::string> durable = durable_before_end(run.messages);
    EXPECT_EQ(compact_all(journal.find("events")->as_array()), durable);
    std::set<std::string> kinds;
    for (const auto& text : durable)
        kinds.insert(json::parse(text).value().find("type")->as_string());
    EXPECT_EQ(kinds,
        (std::set<std::string> {
            "started", "directorProgress", "sceneProgress", "sceneBuildSummary", "usage"}));
}

// The same reply, with the project left out when `with_project` is false (a later run changed it).
std::string reply_text(const json::Value& reply, bool with_project)
{
    json::Value copy = reply;
    if (!with_project) copy.as_object().swap_remove("project");
    return json::to_compact(copy);
}

TEST(InvokeAgentRun, ChatRunsOnANewProjectCreateScenesAndASecondProcessResumesThemFromTheirJournals)
{
    test_support::TempDir home;
    run_test::GatedProvider provider;
    fs::path root;
    FinishedCall first;
    FinishedCall second;
    {
        InvokeFrontEnd driver(KESTROVAN_INVOKE, home.path());
        run_test::use_provider_in(driver, provider);
        root = create_project(driver, home.path());

        // An empty project needs no discovery call: the turn is a creation.
        provider.answer_by(creative_roles({Shot {"Alpha", 90}}, Writers::Answer));
        start_chat_run(driver, "run1", "r1", "SCENE 1: Alpha\nShow alpha.");
        first = finish_call(driver, "run1");
        expect_created(first, home.path(), "r1", {});
        for (const auto& request : provider.requests())
            EXPECT_FALSE(is_discovery_request(request));

        // With scenes in the project, the discovery pass decides; it asks for new scenes.
        const std::vector<std::string> before = scene_ids_of(*first.reply().find("project"));
        provider.push_tool_call("create_scenes", "{}");
        provider.answer_by(creative_roles({Shot {"Beta", 90}}, Writers::Answer));
        start_chat_run(driver, "run2", "r2", "SCENE 1: Beta\nShow beta.");
        second = finish_call(driver, "run2");
        expect_created(second, home.path(), "r2", before);
        size_t discovery_requests = 0;
        for (const auto& request : provider.requests())
            discovery_requests += is_discovery_request(request) ? 1 : 0;
        EXPECT_EQ(discovery_requests, 2u);

        driver.close_input();
        ASSERT_TRUE(driver.wait_exit());
    }
    ASSERT_TRUE(first.reply_line.find("reply") && second.reply_line.find("reply"));

    // A new driver resumes both runs from their journals: the durable events, then the end, and
    // the same result (the first one's project has grown since).
    InvokeFrontEnd resumed(KESTROVAN_INVOKE, home.path());
    steps(resumed, {{"open_project", json::Object {{"projectPath", root.string()}}}});
    for (const auto& [run_id, original, with_project] :
        {std::tuple {"r1", &first, false}, std::tuple {"r2", &second, true}}) {
        SCOPED_TRACE(run_id);
        const std::string call = std::string("resume-") + run_id;
        resumed.send(call, "resume_motion_agent", json::Object {{"runId", run_id}, {"onEvent", "$channel"}});
        const FinishedCall again = finish_call(resumed, call);
        ASSERT_TRUE(again.reply_line.find("reply")) << json::to_compact(again.reply_line);
        EXPECT_EQ(reply_text(again.reply(), with_project), reply_text(original->reply(), with_project));
        ASSERT_FALSE(again.messages.empty());
        std::vector<std::string> replayed = compact_all(again.messages);
        replayed.pop_back();
        EXPECT_EQ(replayed, durable_before_end(original->messages));
        EXPECT_EQ(again.messages.back().find("type")->as_string(), "done");
    }
}

TEST(InvokeAgentRun, ACreationCanceledWhileTheWritersHoldTheirStreamsStopsAndLeavesTheJournalCanceled)
{
    test_support::TempDir home;
    run_test::GatedProvider provider;
    InvokeFrontEnd driver(KESTROVAN_INVOKE, home.path());
    run_test::use_provider_in(driver, provider);
    const fs::path root = create_project(driver, home.path());
    provider.answer_by(creative_roles({Shot {"Alpha", 90}}, Writers::Hold));
    start_chat_run(driver, "run", "r1", "SCENE 1: Alpha\nShow alpha.");
    ASSERT_TRUE(provider.wait_for_held_stream());

    driver.send("cancel", "cancel_motion_agent", json::Object {{"runId", "r1"}});
    EXPECT_EQ(json::to_compact(*agent_reply_of(driver, "cancel").find("reply")), "true");
    const FinishedCall run = finish_call(driver, "run");
    ASSERT_TRUE(run.reply_line.find("reply")) << json::to_compact(run.reply_line);
    EXPECT_EQ(run.reply().find("message")->as_string(), "Stopped by user.");
    const auto types = types_of(run.messages);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), "started");
    EXPECT_EQ(types.back(), "stopped");
    // The stop reached the model call: the client left the held stream.
    EXPECT_TRUE(provider.wait_for_held_stream_closed());

    EXPECT_EQ(journal_status(home.path(), "r1"), "canceled");
    EXPECT_EQ(compact_all(journal_of(home.path(), "r1").find("events")->as_array()),
        durable_before_end(run.messages));
    auto loaded = project::load_project_from_root(root);
    EXPECT_TRUE(loaded) << loaded.error();
}

TEST(InvokeAgentRun, ADriverKilledDuringACreationLeavesAProjectThatOpensAndARunTheNextProcessCallsInterrupted)
{
    // Seeded, so a failing moment can be run again.
    std::mt19937 random(20261215);
    std::uniform_int_distribution<size_t> moments(1, 24);
    int interrupted = 0;
    for (int round = 0; round < 5; ++round) {
        const size_t moment = moments(random);
        SCOPED_TRACE("killed at channel message " + std::to_string(moment));
        test_support::TempDir home;
        run_test::GatedProvider provider;
        provider.answer_by(creative_roles({Shot {"Alpha", 90}, Shot {"Beta", 90}}, Writers::Answer));
        fs::path root;
        {
            InvokeFrontEnd driver(KESTROVAN_INVOKE, home.path());
            run_test::use_provider_in(driver, provider);
            root = create_project(driver, home.path());
            start_chat_run(driver, "run", "r1", "SCENE 1: Alpha\nShow alpha.\nSCENE 2: Beta\nShow beta.");
            size_t seen = 0;
            ASSERT_TRUE(driver.wait_for_message("run", [&](const json::Value& message) {
                const std::string type = message.find("type")->as_string();
                return ++seen >= moment || type == "done" || type == "error";
            }));
            driver.kill_now();
            ASSERT_TRUE(driver.wait_exit());
        }

        auto loaded = project::load_project_from_root(root);
        ASSERT_TRUE(loaded) << loaded.error();

        InvokeFrontEnd next(KESTROVAN_INVOKE, home.path());
        steps(next, {{"open_project", json::Object {{"projectPath", root.string()}}}});
        next.send("resume", "resume_motion_agent", json::Object {{"runId", "r1"}, {"onEvent", "$channel"}});
        const FinishedCall resumed = finish_call(next, "resume");
        const std::string status = journal_status(home.path(), "r1");
        if (status == "succeeded") {
            // The run had ended before the kill landed.
            EXPECT_TRUE(resumed.reply_line.find("reply")) << json::to_compact(resumed.reply_line);
            continue;
        }
        EXPECT_EQ(status, "interrupted");
        ++interrupted;
        ASSERT_TRUE(resumed.reply_line.find("error")) << json::to_compact(resumed.reply_line);
        EXPECT_EQ(resumed.reply_line.find("error")->as_string(), desktop_agent_runs::interrupted_text);
        ASSERT_FALSE(resumed.messages.empty());
        EXPECT_EQ(resumed.messages.back().find("type")->as_string(), "error");
    }
    // Most moments fall inside the run, so the check above saw interrupted journals.
    EXPECT_GT(interrupted, 0);
}

TEST(InvokeAgentRun, ADriverKilledRightAfterARunsReplyLeavesItsFinishedJournalWithEveryEvent)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        test_support::TempDir home;
        run_test::GatedProvider provider;
        provider.answer_by(creative_roles({Shot {"Alpha", 90}}, Writers::Answer));
        FinishedCall run;
        {
            InvokeFrontEnd driver(KESTROVAN_INVOKE, home.path());
            run_test::use_provider_in(driver, provider);
            create_project(driver, home.path());
            start_chat_run(driver, "run", "r1", "SCENE 1: Alpha\nShow alpha.");
            // Killed the moment the reply is read: the pruning and any progress write queued
            // after it may be cut short, the finished journal may not.
            run = finish_call(driver, "run");
            driver.kill_now();
            ASSERT_TRUE(driver.wait_exit());
        }
        ASSERT_TRUE(run.reply_line.find("reply")) << json::to_compact(run.reply_line);
        EXPECT_EQ(journal_status(home.path(), "r1"), "succeeded");
        EXPECT_EQ(compact_all(journal_of(home.path(), "r1").find("events")->as_array()),
            durable_before_end(run.messages));
    }
}

// Two windows (two driver processes, each with its own provider) create scenes in one project at
// the same time. Both plan against the empty project, so the second to save finds the first one's
// clips where it planned its own: it places its scenes after them, and each run reports exactly the
// scenes it saved. Both directors name their continuity layer alike; the second run to save finds
// that title taken and refuses its own, as one window would.
TEST(InvokeAgentRun, TwoWindowsCreatingInOneProjectAtOnceKeepEveryScenePlacedAndEachReportsItsOwn)
{
    test_support::TempDir home_a;
    test_support::TempDir home_b;
    run_test::GatedProvider provider_a;
    run_test::GatedProvider provider_b;
    provider_a.answer_by(
        creative_roles({Shot {"Alpha", 90}, Shot {"Beta", 90}, Shot {"Gamma", 90}}, Writers::Answer));
    provider_b.answer_by(
        creative_roles({Shot {"Delta", 90}, Shot {"Epsilon", 90}, Shot {"Zeta", 90}}, Writers::Answer));

    InvokeFrontEnd window_a(KESTROVAN_INVOKE, home_a.path());
    InvokeFrontEnd window_b(KESTROVAN_INVOKE, home_b.path());
    run_test::use_provider_in(window_a, provider_a);
    run_test::use_provider_in(window_b, provider_b);
    const fs::path root = create_project(window_a, home_a.path());
    steps(window_b, {{"open_project", json::Object {{"projectPath", root.string()}}}});

    // Both directors are asked before either answers, so both runs plan on the empty timeline.
    provider_a.close_gate();
    provider_b.close_gate();
    start_chat_run(window_a, "run", "ra", "SCENE 1: Alpha\nSCENE 2: Beta\nSCENE 3: Gamma");
    start_chat_run(window_b, "run", "rb", "SCENE 1: Delta\nSCENE 2: Epsilon\nSCENE 3: Zeta");
    ASSERT_TRUE(provider_a.wait_for_requests(1));
    ASSERT_TRUE(provider_b.wait_for_requests(1));
    provider_a.open_gate();
    provider_b.open_gate();
    const FinishedCall run_a = finish_call(window_a, "run");
    const FinishedCall run_b = finish_call(window_b, "run");

    // Each run's result names the scenes it saved, and only those: its three shots and, for the run
    // that saved first, the director's continuity layer under them.
    std::set<std::string> all_own;
    int with_layer = 0;
    const std::vector<std::pair<const FinishedCall*, std::vector<std::string>>> runs
        = {{&run_a, {"alpha", "beta", "gamma"}}, {&run_b, {"delta", "epsilon", "zeta"}}};
    for (const auto& [run, shots] : runs) {
        SCOPED_TRACE(shots.front());
        ASSERT_TRUE(run->reply_line.find("reply")) << json::to_compact(run->reply_line);
        EXPECT_EQ(types_of(run->messages).back(), "done");
        std::vector<std::string> own;
        const json::Array& changed = run->reply().find("changedPaths")->as_array();
        ASSERT_EQ(changed.size() % 2, 0u);
        for (size_t i = 0; i < changed.size(); i += 2) {
            const std::string& scene_file = changed[i].as_string();
            ASSERT_TRUE(scene_file.starts_with("scenes/") && scene_file.ends_with(".json")) << scene_file;
            const std::string id = scene_file.substr(7, scene_file.size() - 12);
            EXPECT_EQ(changed[i + 1].as_string(), "code/" + id + ".js");
            own.push_back(id);
        }
        ASSERT_TRUE(own.size() == 3 || own.size() == 4) << own.size();
        EXPECT_EQ(std::vector<std::string>(own.begin(), own.begin() + 3), shots);
        if (own.size() == 4) {
            ++with_layer;
            EXPECT_EQ(own[3], "editorial-continuity-field");
        }
        EXPECT_EQ(run->reply().find("selectedSceneId")->as_string(), own.back());
        for (const auto& message : run->messages)
            if (message.find("type")->as_string() == "sceneBuildSummary") {
                EXPECT_EQ(message.find("savedCount")->as_unsigned(), own.size());
                EXPECT_EQ(message.find("skippedCount")->as_unsigned(), 4 - own.size());
            }
        for (const auto& id : own)
            EXPECT_TRUE(all_own.insert(id).second) << id << " claimed by both runs";
    }
    EXPECT_EQ(with_layer, 1);
    EXPECT_EQ(journal_status(home_a.path(), "ra"), "succeeded");
    EXPECT_EQ(journal_status(home_b.path(), "rb"), "succeeded");

    // Every scene is listed and loads, and every shot has its own stretch of the main track.
    auto loaded = project::load_project_from_root(root);
    ASSERT_TRUE(loaded) << loaded.error();
    std::set<std::string> ids;
    for (const auto& scene : loaded->scenes)
        ids.insert(scene.scene.id);
    EXPECT_EQ(ids, all_own);
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    for (const auto& track : loaded->manifest.timeline->tracks)
        if (track.layer == "scene")
            for (const auto& clip : track.clips)
                spans.emplace_back(clip.start_frame, clip.start_frame + clip.duration_frames);
    ASSERT_EQ(spans.size(), 6u);
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i)
        EXPECT_LE(spans[i - 1].second, spans[i].first) << i;

    window_a.close_input();
    window_b.close_input();
    ASSERT_TRUE(window_a.wait_exit());
    ASSERT_TRUE(window_b.wait_exit());
}

} // namespace
