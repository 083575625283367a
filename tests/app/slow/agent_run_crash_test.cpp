// A local agent run in the built command driver that creates one scene, killed before each change
// it makes on disk and with each of its flushes failing: the project opens in the next process with
// every listed scene whole and the user's scene as it was, the run's journal is readable and tells
// the run as far as it went (a failure reply leaves it finished or leaves none), and the next
// process resumes the run from its journal and runs it again.

#include "ai/desktop_agent_runs/local_agent_run_handle.h"
#include "ai/desktop_agent_runs/local_agent_run_journal.h"
#include "app/creative_run_roles.h"
#include "app/motion_agent_run_harness.h"
#include "platform/files.h"
#include "project/load.h"
#include "support/crash_points.h"
#include "support/driver_calls.h"
#include "support/files.h"
#include "support/sample_project.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

using desktop_agent_runs::LocalAgentRunStatus;
using test_support::CrashPoints;
using test_support::InvokeFrontEnd;

constexpr const char* crash_run_id = "r1";

// The start of a run's failure reply when its final journal write failed.
constexpr std::string_view unwritten_journal = "its terminal journal could not be persisted";

// More than the runs' counts of progress writes differ by.
constexpr int flushes_beyond_the_count = 8;

// The director plans the one shot the request names, Alpha or Beta, and its writer answers; the
// discovery pass, which runs as the project has a scene already, asks for new scenes and then ends.
// Each answer follows from its request alone, so every try and every run again is answered alike.
run_test::GatedProvider::Answerer one_scene_run()
{
    return [alpha = run_test::creative_roles({run_test::Shot {"Alpha", 90}}, run_test::Writers::Answer),
               beta = run_test::creative_roles({run_test::Shot {"Beta", 90}}, run_test::Writers::Answer)](
               const json::Value& request) -> std::optional<run_test::GatedProvider::Reply> {
        if (!run_test::is_discovery_request(request))
            return json::to_compact(request).find("SCENE 1: Beta") != std::string::npos ? beta(request)
                                                                                        : alpha(request);
        bool answered_tool = false;
        for (const auto& message : request.find("messages")->as_array())
            if (const json::Value* role = message.find("role"); role && role->as_string() == "tool")
                answered_tool = true;
        if (answered_tool)
            return run_test::GatedProvider::Reply {200, compatible_stream(FakeTurn {.text = {"Done."}})};
        return run_test::GatedProvider::Reply {
            200, compatible_stream(FakeTurn {.calls = {FakeCall {"call_1", "create_scenes", {"{}"}}}})};
    };
}

// Starts a chat run of `run_id` as call `call` creating the scene `shot`, the page answering its
// diagnostics requests.
void start_crash_run(InvokeFrontEnd& driver, const std::string& call, const std::string& run_id,
    const std::string& shot = "Alpha")
{
    driver.answer_run(call, run_id, InvokeFrontEnd::Answers {.scenes = run_test::clean_scenes});
    const std::string message = fmt::format("SCENE 1: {}\nShow {}.", shot, shot);
    driver.send(call, "run_motion_agent",
        json::Object {
            {"request", run_test::RunHarness::chat_request(run_id, message)}, {"onEvent", "$channel"}});
}

// The journal file of `run_id` under the driver's data folder in `home`; empty when there is none.
fs::path crash_journal_file(const fs::path& home, const std::string& run_id)
{
    const fs::path data = home / "data";
    if (!fs::exists(data)) return {};
    for (const auto& entry : fs::recursive_directory_iterator(data))
        if (entry.path().filename() == run_id + ".json") return entry.path();
    return {};
}

// Every scene and code file the project lists is there; gives the listed scene ids.
std::vector<std::string> expect_listed_scenes_whole(const fs::path& root)
{
    auto project = project::load_project_from_root(root);
    EXPECT_TRUE(project) << project.error();
    if (!project) return {};
    std::vector<std::string> ids;
    for (const auto& scene : project->scenes) {
        ids.push_back(scene.scene.id);
        EXPECT_TRUE(fs::is_regular_file(root / "scenes" / (scene.scene.id + ".json"))) << scene.scene.id;
        EXPECT_TRUE(fs::is_regular_file(root / "code" / (scene.scene.id + ".js"))) << scene.scene.id;
    }
    return ids;
}

// A run reply's changed files are there.
void expect_changed_paths_there(const fs::path& root, const json::Value& reply)
{
    const json::Value* changed = reply.find("changedPaths");
    ASSERT_TRUE(changed && changed->is_array()) << json::to_compact(reply);
    EXPECT_FALSE(changed->as_array().empty());
    for (const auto& path : changed->as_array())
        EXPECT_TRUE(fs::is_regular_file(root / path.as_string())) << path.as_string();
}

} // namespace

// The conversation of the run as the next process lists it: no run is active once its process is
// gone, whatever its journal was left saying.
void expect_listed_as_ended(InvokeFrontEnd& driver)
{
    driver.send("list", "list_agent_conversations");
    const auto listed = driver.reply("list");
    ASSERT_TRUE(test_support::reply_ok(listed)) << test_support::reply_text(listed);
    for (const json::Value& conversation : listed->find("reply")->as_array()) {
        EXPECT_FALSE(conversation.find("active")->as_bool()) << json::to_compact(conversation);
        EXPECT_NE(conversation.find("lastStatus")->as_string(), "running") << json::to_compact(conversation);
    }
}

// A local run that creates one scene, tried by the crash harness: `provider` answers it. `points`
// is the test's own, as its check starts drivers through it.
void set_agent_run_points(CrashPoints& points, run_test::GatedProvider& provider)
{
    // The user's scene as it was before any run.
    test_support::TempDir original;
    test_support::write_project_of_scenes(original / "project", {"intro"});
    const std::string intro_scene
        = files::read_file(original / "project" / "scenes" / "intro.json", test_support::max_read_bytes)
              .value();
    const std::string intro_code
        = files::read_file(original / "project" / "code" / "intro.js", test_support::max_read_bytes).value();

    points.prepare
        = [](const fs::path& home) { test_support::write_project_of_scenes(home / "project", {"intro"}); };
    points.before = [&provider](InvokeFrontEnd& driver, const fs::path& home) {
        run_test::use_provider_in(driver, provider);
        if (::testing::Test::HasFatalFailure()) return;
        test_support::open_in(driver, home / "project");
    };
    points.command
        = [](InvokeFrontEnd& driver, const fs::path&) { start_crash_run(driver, "command", crash_run_id); };
    points.check = [&points, intro_scene, intro_code](
                       const fs::path& home, const std::optional<json::Value>& reply) {
        const fs::path root = home / "project";
        const std::vector<std::string> listed = expect_listed_scenes_whole(root);
        EXPECT_NE(std::find(listed.begin(), listed.end(), "intro"), listed.end());
        EXPECT_EQ(files::read_file(root / "scenes" / "intro.json", test_support::max_read_bytes).value_or(""),
            intro_scene);
        EXPECT_EQ(files::read_file(root / "code" / "intro.js", test_support::max_read_bytes).value_or(""),
            intro_code);

        // The journal is readable and says how far the run went.
        const fs::path journal_file = crash_journal_file(home, crash_run_id);
        std::optional<desktop_agent_runs::LocalAgentRunJournal> journal;
        if (!journal_file.empty()) {
            auto read = desktop_agent_runs::read_journal(journal_file, "legacy-test");
            ASSERT_TRUE(read) << read.error();
            journal = std::move(*read);
            if (!journal->events.empty()) {
                EXPECT_EQ(journal->events.front().tag(), "started");
            }
        }
        const bool created = std::find(listed.begin(), listed.end(), "alpha") != listed.end();
        if (journal && journal->status == LocalAgentRunStatus::Succeeded) {
            EXPECT_TRUE(created) << "the journal says done without the scene";
        }
        if (test_support::reply_ok(reply)) {
            ASSERT_TRUE(journal) << "a run that replied done left no journal";
            EXPECT_EQ(journal->status, LocalAgentRunStatus::Succeeded);
            expect_changed_paths_there(root, *reply->find("reply"));
        } else if (reply && test_support::reply_text(reply).find(unwritten_journal) != std::string::npos) {
            // The disk refused the journal's last write: the reply says what the run did, and the
            // journal is finished only where that write got through after all.
            EXPECT_NE(test_support::reply_text(reply).find("The run "), std::string::npos)
                << test_support::reply_text(reply);
        } else if (reply) {
            // A failure reply leaves the journal finished, or leaves none.
            if (journal) {
                EXPECT_TRUE(journal->is_terminal()) << test_support::reply_text(reply);
                EXPECT_EQ(journal->status, LocalAgentRunStatus::Failed) << test_support::reply_text(reply);
            }
        } else if (journal) {
            // Killed: the run went on until the kill, or had ended.
            EXPECT_TRUE(journal->status == LocalAgentRunStatus::Running
                || journal->status == LocalAgentRunStatus::Succeeded)
                << desktop_agent_runs::status_name(journal->status);
        }
        if (::testing::Test::HasFailure()) return;

        // The next process opens the project; it resumes the run from its journal (a run whose process
        // died is interrupted), or runs it again where there is none; then a new run succeeds.
        auto next = points.start(home, {});
        points.before(*next, home);
        if (::testing::Test::HasFailure()) return;
        expect_listed_as_ended(*next);
        if (journal) {
            next->send("resume", "resume_motion_agent",
                json::Object {{"runId", crash_run_id}, {"onEvent", "$channel"}});
            const auto resumed = next->reply("resume");
            ASSERT_TRUE(resumed) << "the resume never replied" << next->err();
            switch (journal->status) {
            case LocalAgentRunStatus::Succeeded:
                EXPECT_TRUE(test_support::reply_ok(resumed)) << test_support::reply_text(resumed);
                break;
            case LocalAgentRunStatus::Running:
                ASSERT_TRUE(resumed->find("error")) << test_support::reply_text(resumed);
                EXPECT_EQ(resumed->find("error")->as_string(), desktop_agent_runs::interrupted_text);
                break;
            default:
                ASSERT_TRUE(resumed->find("error")) << test_support::reply_text(resumed);
                EXPECT_EQ(resumed->find("error")->as_string(), journal->error.value_or(""));
                break;
            }
            auto after = desktop_agent_runs::read_journal(journal_file, "legacy-test");
            ASSERT_TRUE(after) << after.error();
            EXPECT_TRUE(after->is_terminal());
        }
        // A scene of the request that came through (re-attached by the open when the kill came
        // before the run listed it) makes the same request's creation a duplicate, which the
        // creation refuses: the run again then asks for another scene.
        const std::vector<std::string> reopened = expect_listed_scenes_whole(root);
        const bool alpha_there = std::find(reopened.begin(), reopened.end(), "alpha") != reopened.end();
        start_crash_run(*next, "again", journal ? "r2" : crash_run_id, alpha_there ? "Beta" : "Alpha");
        const auto again = next->reply("again");
        ASSERT_TRUE(test_support::reply_ok(again))
            << "the run again: " << test_support::reply_text(again) << next->err();
        expect_changed_paths_there(root, *again->find("reply"));
        next.reset();
        expect_listed_scenes_whole(root);
    };

    // The run's progress reaches its journal from a background writer that takes up however many
    // events have come in meanwhile, so one run may make fewer changes and flushes than another.
    points.count_varies = true;
    // The project and the run's journal; not the driver's settings and telemetry, written at
    // moments of their own.
    points.count_within = [](const fs::path& home) {
        return std::vector<fs::path> {home / "project", home / "data"};
    };
    points.flushes_beyond_the_count = flushes_beyond_the_count;
}

// The run's kills and failed flushes, part `share` of them: each try runs a whole agent run and
// the open after it, so that all of them in one ctest entry came near its limit on a busy machine.
void try_agent_run_crash_points(test_support::Share share)
{
    run_test::GatedProvider provider;
    provider.answer_by(one_scene_run());
    CrashPoints points;
    set_agent_run_points(points, provider);
    test_support::try_every_crash_point(points, share);
}

constexpr long agent_run_crash_parts = 4;

KESTROVAN_SWEEP_IN_PARTS(AgentRunCrash,
    ARunKilledAtEachChangeOrFailingEachFlushLeavesAJournalThatTellsItAndRunsAgain, agent_run_crash_parts)
{
    try_agent_run_crash_points(share());
}

// The run's second faults, part `share` of them, each in a suite (a ctest entry) of its own.
void try_agent_run_second_faults(test_support::Share share)
{
    run_test::GatedProvider provider;
    provider.answer_by(one_scene_run());
    CrashPoints points;
    set_agent_run_points(points, provider);
    test_support::try_every_second_fault(points, share);
}

// An agent run's tries take several times a scene command's, and each flushes at every point, which
// a busy disk slows most.
constexpr long agent_run_parts = 48;

KESTROVAN_SWEEP_IN_PARTS(AgentRunSecondFault,
    ARunKilledInsideItsUndoOrInItsRecoveryOrOnAFullDiskLeavesAJournalThatTellsIt, agent_run_parts)
{
    try_agent_run_second_faults(share());
}
