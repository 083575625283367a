// The run command and the run controls through the real dispatcher, on a real project folder, with
// a loopback chat-completions server answering the discovery pass.

#include "app/motion_agent_run_harness.h"
#include "model/timeline.h"
#include "platform/text/text.h"
#include "project/load.h"
#include "support/agent_run.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/sample_project.h"
#include "three_materializer/three_materializer.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using run_test::CallLines;
using run_test::RunHarness;

using run_test::canvas_request;
using run_test::current_canvas_request;

json::Object cancel_args(std::string run_id)
{
    return json::Object {{"runId", std::move(run_id)}};
}

// A resumed run replays the same events and replies the same result.
void expect_same_run(const CallLines& resumed, const CallLines& original)
{
    // This ASSERT returns from the helper alone, not from the calling test. It stands first
    // because the next line reads the value of the resumed reply, which a failed reply does not
    // have.
    ASSERT_TRUE(resumed.reply()) << resumed.reply().error();
    EXPECT_EQ(json::to_compact(resumed.reply().value()), json::to_compact(original.reply().value()));
    EXPECT_EQ(resumed.types(), original.types());
}

// Each case breaks one condition of a start and expects the refusal to come before any side
// effect: no event, no entry in the run table, no journal and no request to the provider.
TEST(RunMotionAgent, EachRefusedStartRepliesItsTextAndLeavesNoEventJournalOrTableEntry)
{
    // A row is data plus two functions: arrange spoils the state of a harness that is otherwise
    // ready to run, and request builds the arguments afterwards. The error is compared whole, so a
    // changed wording fails the row.
    struct Case {
        const char* name;
        std::function<void(RunHarness&)> arrange;
        std::function<json::Object()> request;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a bad run id", [](RunHarness&) {}, [] { return RunHarness::chat_request("a/b"); },
            "The agent run id contains unsupported characters."},
        {"another provider, its model listed",
            [](RunHarness& run) {
                (*run.h.state().ai.lock())->models[model::AiProvider::Openai] = {run_test::listed_model()};
            },
            [] {
                // The model list of the requested provider was filled in by arrange, so a missing
                // list cannot be the reason for the refusal. What remains is that the request
                // names a provider other than the selected one.
                auto request = RunHarness::chat_request("r1");
                request.set("provider", "openai");
                return request;
            },
            "The selected AI provider changed. Refresh the model picker and try again."},
        {"a model not in the list", [](RunHarness&) {},
            [] {
                // Here a list is cached but lacks this model. The next row has no list at all, and
                // both are refused with the same text.
                auto request = RunHarness::chat_request("r1");
                request.set("model", "other-model");
                return request;
            },
            "Refresh the provider model list and choose a model first."},
        {"no cached list", [](RunHarness& run) { (*run.h.state().ai.lock())->models.clear(); },
            [] { return RunHarness::chat_request("r1"); },
            "Refresh the provider model list and choose a model first."},
        {"a provider not configured", [](RunHarness& run) { (*run.h.state().ai.lock())->configs.clear(); },
            [] { return RunHarness::chat_request("r1"); }, "Configure Compatible API in Settings first."},
        {"no open project", [](RunHarness& run) { **run.h.state().project_root.lock() = std::nullopt; },
            [] { return RunHarness::chat_request("r1"); }, "Open or create a project first."},
        {"a canvas selection of a scene that is gone", [](RunHarness&) {},
            [] { return canvas_request("r1", "ghost"); },
            "The selected canvas scene is no longer in this project."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each row, because arrange changes the shared state: a cleared
        // configuration left over from one row would decide the result of the next.
        RunHarness run;
        c.arrange(run);
        const CallLines lines = run.run("call", c.request());
        // Needed before error() is read below. As an ASSERT in the test body it also ends the
        // whole test, so the rows after a failing one do not run.
        ASSERT_FALSE(lines.reply()) << c.name;
        EXPECT_EQ(lines.reply().error(), c.error);
        EXPECT_TRUE(lines.events.empty());
        EXPECT_EQ(run.table_size(), 0u);
        EXPECT_TRUE(run.journal_names().empty());
        EXPECT_TRUE(run.provider.requests().empty());
    }
}

// A finished run keeps its id taken for as long as its entry is in the table. The first run only
// has to end, whatever its result, for the second start to meet its id.
TEST(RunMotionAgent, ARunIdStillInTheTableIsRefusedBeforeAJournalIsWritten)
{
    RunHarness run;
    // An edit of a scene that does not exist is the short way to a finished run: it passes the
    // start's checks, gets a journal and an entry, then fails in the body without a scripted
    // provider answer.
    const CallLines first = run.run("first", RunHarness::edit_request("r1", "ghost"));
    ASSERT_FALSE(first.reply());
    const auto journals = run.journal_names();
    ASSERT_EQ(journals.size(), 1u);

    // Apart from its id this request is a good one, so nothing but the repeated id can refuse it.
    const CallLines second = run.run("second", RunHarness::chat_request("r1"));
    ASSERT_FALSE(second.reply());
    EXPECT_EQ(second.reply().error(), "An agent run with this id already exists.");
    EXPECT_TRUE(second.events.empty());
    EXPECT_EQ(run.table_size(), 1u);
    // The list of names equals the one taken before the second start, so that start added no
    // journal. The status below shows that it did not overwrite the first one either.
    EXPECT_EQ(run.journal_names(), journals);
    EXPECT_EQ(run.journal_status("r1"), "failed");
}

// Two guards protect an id. The table knows the runs of this session and the journal on disk knows
// the earlier ones, and their texts differ slightly, which shows here which of them refused the
// start.
TEST(RunMotionAgent, ARunIdWhoseJournalOutlivedTheTableIsRefusedByTheJournal)
{
    RunHarness run;
    ASSERT_FALSE(run.run("first", RunHarness::edit_request("r1", "ghost")).reply());
    // The restart empties the table but leaves the journal. The project and the provider are then
    // set up again, so that the start gets past its earlier checks and reaches the one for an
    // existing journal.
    run.h.restart();
    run.h.activate(run.root);
    run.use_provider();

    const CallLines again = run.run("again", RunHarness::chat_request("r1"));
    ASSERT_FALSE(again.reply());
    EXPECT_EQ(again.reply().error(), "A desktop agent run with this id already exists.");
    EXPECT_TRUE(again.events.empty());
    // The refused start leaves no entry behind, although its id was free in the table when it
    // began.
    EXPECT_EQ(run.table_size(), 0u);
    EXPECT_EQ(run.journal_status("r1"), "failed");
}

// Trimming aims at 32 entries but may only drop finished runs, so the table can stay larger. Both
// sides are tried: enough finished runs to reach the aim, and too few.
TEST(RunMotionAgent, StartingARunTrimsFinishedRunsButNeverUnfinishedOnes)
{
    for (const size_t finished : {35u, 3u}) {
        SCOPED_TRACE(finished);
        // Made before the app: dropping the app's controls marks the unfinished ones interrupted
        // in their journals, whose folders must still be there.
        std::vector<std::unique_ptr<test_support::AgentRunFixture>> old;
        RunHarness run;
        {
            // The lock lasts for this block only. It has to be gone before the start below, which
            // works on the same table.
            auto runs = run.h.state().agent_runs.lock();
            ASSERT_TRUE(runs);
            for (size_t i = 0; i < 40; ++i) {
                const std::string id = "old-" + std::to_string(i);
                old.push_back(
                    std::make_unique<test_support::AgentRunFixture>(test_support::sample_agent_request(id)));
                // The runs with the lowest numbers are the finished ones, so old-0 up to
                // old-(finished - 1) may be trimmed and the others must stay.
                if (i < finished) {
                    ASSERT_TRUE(
                        test_support::end_run(old.back()->handle, app::AgentRunTerminal::failed("ended")));
                }
                (*runs)->insert(id, app::AgentRunControl(old.back()->handle));
            }
        }
        ASSERT_FALSE(run.run("new", RunHarness::edit_request("new", "ghost")).reply());
        // With 35 finished, the 5 unfinished and the new run stay and 26 of the finished ones fill
        // up the 32. With 3 finished, all three go and 37 unfinished plus the new run make 38,
        // above the aim.
        EXPECT_EQ(run.table_size(), finished == 35 ? 32u : 38u);
        EXPECT_TRUE(run.in_table("new"));
        // The count alone could hide an unfinished run dropped in place of a finished one, so each
        // unfinished run is looked up by its id.
        for (size_t i = finished; i < 40; ++i)
            EXPECT_TRUE(run.in_table("old-" + std::to_string(i))) << i;
    }
}

// Trimming must free the memory of a run without touching what is on disk. The channel stands for
// the run's objects, and the journals are read back afterwards.
TEST(RunMotionAgent, AFinishedRunTrimmedFromTheTableIsReleasedWithItsJournalStillFinished)
{
    // Made before the app: the runs' folders outlive every control.
    test_support::AgentRunFixture folders;
    // Weak pointers, because a shared one kept by the test would hold the channel alive and the
    // release could never be seen.
    std::vector<std::weak_ptr<bridge::Channel>> channels;
    std::vector<std::filesystem::path> journals;
    RunHarness run;
    {
        auto runs = run.h.state().agent_runs.lock();
        ASSERT_TRUE(runs);
        // As many as the table holds without trimming: the run started next trims the oldest.
        for (size_t i = 0; i < app::AgentRunTable::trim_threshold; ++i) {
            const std::string id = "old-" + std::to_string(i);
            // The local channel and handle go out of scope at the end of each turn of the loop.
            // After that the table's control is what keeps the run alive.
            auto channel = std::make_shared<test_support::RecordingChannel>();
            auto handle = app::LocalAgentRunHandle::create(
                folders.conversations, folders.project, test_support::sample_agent_request(id), channel);
            ASSERT_TRUE(handle) << handle.error();
            // Ended before it is inserted: an unfinished run would not be trimmed, and its journal
            // would be marked interrupted once its control is dropped.
            ASSERT_TRUE(test_support::end_run(*handle, app::AgentRunTerminal::failed("ended")));
            channels.push_back(channel);
            // The path has to be taken before the handle is moved into the control on the next
            // line.
            journals.push_back(handle->journal_path());
            (*runs)->insert(id, app::AgentRunControl(std::move(*handle)));
        }
    }
    ASSERT_FALSE(run.run("new", RunHarness::edit_request("new", "ghost")).reply());
    // One entry above the threshold costs one entry, the oldest. The loop further down checks that
    // the other channels are still alive.
    EXPECT_FALSE(run.in_table("old-0"));
    // The table held the trimmed run's only handle: the run's objects go, its channel with them.
    EXPECT_TRUE(test_support::eventually([&] { return channels.front().expired(); }));
    for (size_t i = 1; i < channels.size(); ++i)
        EXPECT_FALSE(channels[i].expired()) << i;
    // Covers the trimmed run as well as the kept ones. The status Failed with the text "ended" is
    // what end_run stored, so dropping the control did not turn the finished run into an
    // interrupted one.
    for (const auto& path : journals) {
        auto journal = desktop_agent_runs::read_journal(path, "legacy-test");
        ASSERT_TRUE(journal) << journal.error();
        EXPECT_EQ(journal->status, desktop_agent_runs::LocalAgentRunStatus::Failed) << path;
        EXPECT_EQ(journal->error, "ended") << path;
    }
}

// The second limit of the table is a budget of bytes. Four runs are far too few for the limit by
// number, so what goes here goes because of its size.
TEST(AgentRunTable, FinishedRunsLeaveByTheBytesTheyHoldOldestFirstAndUnfinishedOnesStay)
{
    constexpr size_t mib = 1024 * 1024;
    struct Case {
        const char* name;
        // The budgets lie half a MiB above a whole number of answers, which leaves room for what a
        // run holds besides its message. With 2.5 MiB the three answers do not fit, dropping "a"
        // leaves about 2 MiB, and trimming stops there.
        size_t budget;
        std::vector<std::string> kept;
    };
    // "a", "c" and "d" finished with answers of a MiB each (in that order), "b" is going on.
    const std::vector<Case> cases {
        {"room for all", 100 * mib, {"a", "b", "c", "d"}},
        {"room for two", 2 * mib + mib / 2, {"b", "c", "d"}},
        {"room for one", mib + mib / 2, {"b", "d"}},
        {"no room", 0, {"b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made before the table: dropping the controls marks the unfinished run interrupted in its
        // journal, whose folder must still be there.
        std::vector<std::unique_ptr<test_support::AgentRunFixture>> runs;
        app::AgentRunTable table(c.budget);
        for (const std::string id : {"a", "b", "c", "d"}) {
            runs.push_back(
                std::make_unique<test_support::AgentRunFixture>(test_support::sample_agent_request(id)));
            const auto& handle = runs.back()->handle;
            // "b" stays unfinished and sits between finished runs, so trimming has to step over it
            // to reach "c" instead of stopping at it.
            if (id != "b") {
                model::MotionAgentResult result;
                result.run_id = id;
                // One MiB of the run's own letter, which is also what held_bytes must at least
                // report below.
                result.message = std::string(mib, id[0]);
                ASSERT_TRUE(test_support::end_run(handle, app::AgentRunTerminal::completed(result)));
                // The done event in the replay buffer carries the whole message.
                EXPECT_GE(handle.held_bytes(), mib);
            }
            table.insert(id, app::AgentRunControl(handle));
        }
        (void)table.trim();
        // Collected in the order of the ids, the same as in the expected lists. This compares
        // which runs stayed, not how the table orders them.
        std::vector<std::string> kept;
        for (const std::string id : {"a", "b", "c", "d"})
            if (table.contains(id)) kept.push_back(id);
        EXPECT_EQ(kept, c.kept);
    }
}

// The size limit belongs to the journal alone. The caller gets all of the answer, while the file
// on disk keeps a cut copy.
TEST(RunMotionAgent, AnAnswerOfMegabytesIsRepliedWholeAndItsJournalKeeps64KiBOfIt)
{
    RunHarness run;
    std::string answer;
    // The sentence has 56 bytes, so the loop ends at 8,000,048. The text ends with a space, and
    // the comparison below expects that space back too.
    while (answer.size() < 8'000'000)
        answer += "The intro runs for three seconds, then the title fades. ";
    run.provider.push_text(answer);
    const CallLines lines = run.run("call", RunHarness::chat_request("r1"));
    ASSERT_TRUE(lines.reply()) << lines.reply().error();
    // Compared whole, reported by size: a failure should not print megabytes.
    EXPECT_EQ(lines.message().size(), answer.size());
    EXPECT_TRUE(lines.message() == answer);
    EXPECT_EQ(run.journal_status("r1"), "succeeded");

    // The journal is searched for by its file name, so the test does not depend on the folders
    // between the conversations folder and the file.
    std::optional<std::filesystem::path> path;
    for (const auto& entry :
        std::filesystem::recursive_directory_iterator(run.h.state().agent_conversations_dir))
        if (entry.path().filename() == "r1.json") path = entry.path();
    ASSERT_TRUE(path);
    // The limit is on the whole file, not just on the message. A second, uncut copy of the 8 MB
    // answer anywhere in the journal would go over it.
    EXPECT_LT(std::filesystem::file_size(*path), 1024 * 1024u);
    const std::string kept = run.journal("r1").find("result")->find("message")->as_string();
    // The expected text comes from the same cut function, and the sizes are compared first so that
    // a failure prints two numbers. The cut mark is checked apart, since comparing with the
    // function's own output would not notice a changed mark.
    EXPECT_EQ(kept.size(), text::cut_to_bytes(answer, 64 * 1024).size());
    EXPECT_TRUE(kept == text::cut_to_bytes(answer, 64 * 1024));
    EXPECT_TRUE(kept.ends_with("… (cut: longer than the limit of 64 KiB)"));
}

// The plain course of a successful run: the provider's text becomes the message, and the reply,
// the final event and the journal agree on the outcome.
TEST(RunMotionAgent, ABodyResultEndsWithDoneAndASucceededJournal)
{
    RunHarness run;
    run.provider.push_text("The intro runs for three seconds.");
    const CallLines lines = run.run("call", RunHarness::chat_request("r1"));
    ASSERT_TRUE(lines.reply()) << lines.reply().error();
    EXPECT_EQ(lines.message(), "The intro runs for three seconds.");
    const auto types = lines.types();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), "started");
    EXPECT_EQ(types.back(), "done");
    // An answer in words changes no file, so the project must not be sent for reloading.
    EXPECT_EQ(std::count(types.begin(), types.end(), "projectChanged"), 0);
    EXPECT_EQ(lines.events.back().find("result")->find("message")->as_string(), lines.message());
    // The done event carries the same result as the reply, which is why a listener that only
    // follows the events misses nothing.
    EXPECT_EQ(*lines.events.back().find("result"), *lines.reply());
    EXPECT_EQ(run.journal_status("r1"), "succeeded");
    EXPECT_TRUE(run.in_table("r1"));
}

// The connection is kept from run to run, but the key must not be: a new key has to reach the very
// next request.
TEST(RunMotionAgent, RunsOfOneProviderSettingShareAConnectionAndAChangedKeyIsSentAtOnce)
{
    RunHarness run;
    // Saves the settings and then fetches the model list, because a start needs both. Each call
    // has its own id so that its reply can be told from the others, as in "c1" and "c1-models".
    auto configure = [&](std::string id, std::string key) {
        run.start(id, "configure_ai_provider",
            json::Object {{"configuration",
                json::Object {{"provider", "openai_compatible"}, {"baseUrl", run.provider.url()},
                    {"apiKey", std::move(key)}}}});
        ASSERT_TRUE(run.finish(id).reply()) << run.finish(id).reply().error();
        run.start(id + "-models", "list_ai_models", json::Object {{"provider", "openai_compatible"}});
        ASSERT_TRUE(run.finish(id + "-models").reply()) << run.finish(id + "-models").reply().error();
    };
    // The answer is queued before the run starts and names the run, so a mixed-up answer would
    // show in the message.
    auto chat = [&](std::string run_id) {
        run.provider.push_text("Answer of " + run_id + ".");
        const CallLines lines = run.run(run_id, RunHarness::chat_request(run_id));
        EXPECT_EQ(lines.message(), "Answer of " + run_id + ".");
    };
    configure("c1", "first-key-0001");
    chat("r1");
    chat("r2");
    configure("c2", "second-key-0002");
    chat("r3");

    const auto senders = run.provider.senders();
    // One sender for each chat. The model lists fetched by configure are not among them, so the
    // indexes 0, 1 and 2 stand for r1, r2 and r3.
    ASSERT_EQ(senders.size(), 3u);
    EXPECT_EQ(senders[0].first, "Bearer first-key-0001");
    EXPECT_EQ(senders[1].first, "Bearer first-key-0001");
    EXPECT_EQ(senders[2].first, "Bearer second-key-0002");
    // The second half of the pair tells the connections apart: r2 came over the one r1 had used.
    // Nothing is claimed about the connection of r3.
    EXPECT_EQ(senders[1].second, senders[0].second);
}

// A failed edit may have left files changed, so the project is sent before the error. A listener
// then already has the current state when it learns of the failure.
TEST(RunMotionAgent, ABodyErrorSendsTheProjectForReloadingThenTheError)
{
    RunHarness run;
    const CallLines lines = run.run("call", RunHarness::edit_request("r1", "ghost"));
    ASSERT_FALSE(lines.reply());
    EXPECT_EQ(lines.reply().error(), "Scene ghost is not in the active project.");
    EXPECT_EQ(
        lines.types(), (std::vector<std::string> {"started", "editProgress", "projectChanged", "error"}));
    const json::Value& changed = lines.events[2];
    // No file was saved here, so the path is empty and the revision is still 0. The failing canvas
    // edit further down saves first and reports 1.
    EXPECT_EQ(changed.find("path")->as_string(), "");
    EXPECT_EQ(changed.find("revision")->as_unsigned(), 0u);
    EXPECT_EQ(changed.find("project")->find("root")->as_string(), run.root.string());
    EXPECT_EQ(lines.events[3].find("message")->as_string(), "Scene ghost is not in the active project.");
    EXPECT_EQ(run.journal_status("r1"), "failed");
}

// The start does not load the project itself, so a broken project file shows up only after the run
// has begun. The failure is then one of a started run, with events and a journal, not a refusal.
TEST(RunMotionAgent, AProjectThatNoLongerLoadsFailsTheStartedRunWithTheLoadsOwnText)
{
    RunHarness run;
    // Broken after it was opened: the start's checks pass, the body's load does not.
    test_support::write_text(run.root / "project.json", "{\"schema\":");
    // The expected text is taken from the loader, so the test follows its wording and checks only
    // that it is passed on unchanged.
    const auto load = project::load_project_from_root(run.root);
    ASSERT_FALSE(load);

    const CallLines lines = run.run("call", RunHarness::chat_request("r1"));
    ASSERT_FALSE(lines.reply());
    EXPECT_EQ(lines.reply().error(), load.error());
    // Unlike a failed edit, there is no projectChanged before the error: the project that would be
    // sent is the one that cannot be loaded.
    EXPECT_EQ(lines.types(), (std::vector<std::string> {"started", "error"}));
    EXPECT_EQ(lines.events[1].find("message")->as_string(), load.error());
    EXPECT_EQ(run.journal_status("r1"), "failed");
    EXPECT_TRUE(run.provider.requests().empty());
}

// The canvas source is saved before the rest of the request is checked, so a later failure has to
// undo that save. The two projectChanged events are the save and the return to the earlier state.
TEST(RunMotionAgent, AFailedCanvasEditPutsTheSavedSourceBackThenSendsTheProjectAgain)
{
    RunHarness run;
    json::Object request = current_canvas_request(run, "r1");
    // An asset that does not exist makes the run fail after the canvas source was saved, which is
    // the moment the test needs.
    request.set("mentionedAssetPaths", json::Array {json::Value("missing.png")});
    const CallLines lines = run.run("call", std::move(request));
    ASSERT_FALSE(lines.reply());
    EXPECT_EQ(lines.reply().error(), "Mentioned asset missing.png is not in the active project.");
    EXPECT_EQ(lines.types(),
        (std::vector<std::string> {"started", "editProgress", "projectChanged", "projectChanged", "error"}));
    EXPECT_EQ(lines.events[2].find("path")->as_string(), "code/intro.js");
    EXPECT_EQ(lines.events[2].find("revision")->as_unsigned(), 1u);
    // The event after the restore names no file and keeps revision 1: putting the source back does
    // not count as another save.
    EXPECT_EQ(lines.events[3].find("path")->as_string(), "");
    EXPECT_EQ(lines.events[3].find("revision")->as_unsigned(), 1u);
    EXPECT_EQ(run.journal_status("r1"), "failed");
}

// The run waits inside its discovery call while the test acts; cancel is synchronous, so its reply
// is there when run_line returns.
class StoppedRun : public ::testing::Test {
protected:
    void start_held_run()
    {
        // The gate is closed before the start, otherwise the answer could arrive before the test
        // acts. Waiting for the first request then makes sure that the run is inside the provider
        // call and not still on its way there.
        run.provider.close_gate();
        run.start_run("call", RunHarness::chat_request("r1"));
        ASSERT_TRUE(run.provider.wait_for_requests(1));
    }
    // Each cancel needs a new call id, because its reply is looked up by that id. The run it stops
    // is named separately and is "r1" unless a test says otherwise.
    Result<json::Value> cancel(std::string call_id, std::string run_id = "r1")
    {
        run.start(call_id, "cancel_motion_agent", cancel_args(std::move(run_id)));
        return run.lines_of(call_id).reply();
    }

    RunHarness run;
};

// A stop is an outcome and not an error: the reply succeeds with a fixed message, and the late
// answer is dropped.
TEST_F(StoppedRun, AStopDuringTheBodyEndsWithStoppedAndACanceledJournal)
{
    run.provider.push_text("An answer that comes too late.");
    start_held_run();
    EXPECT_EQ(json::to_compact(cancel("c1").value()), "true");
    // True means that this call asked for the stop. A second call finds it already asked for, and
    // the third one below finds the run over, so both reply false.
    EXPECT_EQ(json::to_compact(cancel("c2").value()), "false");
    run.provider.open_gate();

    const CallLines lines = run.finish("call");
    ASSERT_TRUE(lines.reply()) << lines.reply().error();
    EXPECT_EQ(lines.message(), "Stopped by user.");
    EXPECT_EQ(lines.types().front(), "started");
    EXPECT_EQ(lines.types().back(), "stopped");
    EXPECT_EQ(lines.events.back().find("runId")->as_string(), "r1");
    EXPECT_EQ(run.journal_status("r1"), "canceled");
    EXPECT_EQ(json::to_compact(cancel("c3").value()), "false");
}

TEST_F(StoppedRun, AStopEndsTheRunWhileTheProviderStillHoldsItsStreamedRequest)
{
    run.provider.push_text("An answer that never comes.");
    // Without a chat scope there is no discovery call: the first request is the run's own stream.
    json::Object request = RunHarness::chat_request("r1");
    // Removing the scope sends the run straight to its streamed request, so this test stops a
    // different kind of call than the discovery tests do.
    request.swap_remove("requestScope");
    run.provider.close_gate();
    run.start_run("call", std::move(request));
    ASSERT_TRUE(run.provider.wait_for_requests(1));
    EXPECT_EQ(json::to_compact(cancel("c1").value()), "true");

    // finish returns while the gate is still closed. If the stop had to wait for the provider, the
    // test would hang or time out here, and the count of answers is therefore read before the gate
    // opens.
    const CallLines lines = run.finish("call");
    // The run ended with the request still held at the gate: the stop did not wait for a byte.
    EXPECT_EQ(run.provider.answered(), 0u);
    run.provider.open_gate();
    ASSERT_TRUE(lines.reply()) << lines.reply().error();
    // Only the beginning is compared, unlike the stop during discovery below, where the message
    // must be exactly this text.
    EXPECT_TRUE(lines.message().starts_with("Stopped by user.")) << lines.message();
    EXPECT_EQ(lines.types().back(), "stopped");
    EXPECT_EQ(run.journal_status("r1"), "canceled");
}

TEST_F(StoppedRun, AStopEndsTheRunWhileTheProviderStillHoldsItsDiscoveryRequest)
{
    // Had the request been answered, the run would have failed with the provider's refusal.
    run.provider.push(R"({"error":{"message":"model overloaded"}})", 400);
    start_held_run();
    EXPECT_EQ(json::to_compact(cancel("c1").value()), "true");

    const CallLines lines = run.finish("call");
    // The run ended with the discovery request still held at the gate.
    EXPECT_EQ(run.provider.answered(), 0u);
    run.provider.open_gate();
    ASSERT_TRUE(lines.reply()) << lines.reply().error();
    EXPECT_EQ(lines.message(), "Stopped by user.");
    const json::Value result = lines.reply().value();
    // A run stopped during discovery has touched nothing, and its result says so in all three
    // fields: no change, no paths and no partial work.
    EXPECT_EQ(result.find("changed")->as_bool(), false);
    EXPECT_EQ(json::to_compact(*result.find("changedPaths")), "[]");
    EXPECT_EQ(result.find("partial")->as_bool(), false);
    EXPECT_EQ(lines.types().back(), "stopped");
    EXPECT_EQ(run.journal_status("r1"), "canceled");
    EXPECT_EQ(json::to_compact(cancel("c2").value()), "false");
}

// A canvas edit asked from the chat goes through discovery, where the test changes the scene's
// file as the run would have.
class StoppedCanvasRun : public StoppedRun {
protected:
    void start_held_canvas_run()
    {
        json::Object request = current_canvas_request(run, "r1");
        // The chat scope is what brings in the discovery call, and that call is where the gate
        // holds the run while the file is changed.
        request.set("requestScope", json::Object {{"kind", "chat"}, {"source", "chat"}});
        // Read before the run starts, so that it is the source as it was before the edit, on which
        // the tests build the other window's version.
        saved = test_support::must(files::read_file(code_file(), test_support::max_read_bytes), "read");
        run.provider.close_gate();
        run.start_run("call", std::move(request));
        ASSERT_TRUE(run.provider.wait_for_requests(1));
    }
    std::filesystem::path code_file() const { return run.root / "code" / "intro.js"; }

    std::string saved;
};

// The run itself writes nothing before it stops or fails here: the change on disk is another
// window's, and the restore leaves it (tests/app/slow has the runs that undo their own saves).
TEST_F(StoppedCanvasRun, AStoppedCanvasEditLeavesAChangeItDidNotMakeAndSaysSo)
{
    run.provider.push_text("answer");
    start_held_canvas_run();
    // One line more than the original is enough to differ from the bytes the run remembers, which
    // is how a change by someone else can be noticed.
    const std::string theirs = saved + "\n// saved in another window\n";
    test_support::write_text(code_file(), theirs);
    EXPECT_EQ(json::to_compact(cancel("c1").value()), "true");
    run.provider.open_gate();

    const CallLines lines = run.finish("call");
    ASSERT_TRUE(lines.reply()) << lines.reply().error();
    EXPECT_EQ(lines.message(),
        "Stopped by user. Another change saved the selected scene during this edit, so it was left as that "
        "change made it.");
    const json::Value result = lines.reply().value();
    // The file on disk did change, but not through this run, so the result reports no change.
    EXPECT_EQ(result.find("changed")->as_bool(), false);
    EXPECT_EQ(
        test_support::must(files::read_file(code_file(), test_support::max_read_bytes), "read"), theirs);
    for (const auto& event : lines.events)
        if (event.find("type")->as_string() == "projectChanged") {
            // A projectChanged event with an empty path may come. One naming the scene's file
            // would claim a save that this run did not make.
            EXPECT_NE(event.find("path")->as_string(), "code/intro.js");
        }
    EXPECT_EQ(lines.types().back(), "stopped");
    EXPECT_EQ(run.journal_status("r1"), "canceled");
}

// A failed restore outweighs the stop: the run ends with an error and a failed journal instead of
// "stopped" and "canceled", because the user has to learn that the source is not as it was.
TEST_F(StoppedCanvasRun, ACanvasEditThatCannotBeRestoredFailsWhetherOrNotItWasStopped)
{
    run.provider.push_text("answer");
    start_held_canvas_run();
    // A folder where the file was: the saved bytes cannot be put back.
    std::filesystem::remove(code_file());
    // The child keeps the folder from being empty. An empty folder could simply be removed to make
    // way for the file.
    std::filesystem::create_directories(code_file() / "inside");
    EXPECT_EQ(json::to_compact(cancel("c1").value()), "true");
    run.provider.open_gate();

    const CallLines lines = run.finish("call");
    ASSERT_FALSE(lines.reply());
    EXPECT_TRUE(lines.reply().error().starts_with(
        "The canvas edit was stopped. The original scene source could not be restored: "))
        << lines.reply().error();
    EXPECT_EQ(lines.types().back(), "error");
    for (const auto& event : lines.events)
        if (event.find("type")->as_string() == "projectChanged") {
            EXPECT_EQ(event.find("path")->as_string(), "");
        }
    EXPECT_EQ(run.journal_status("r1"), "failed");
}

// The same foreign change as in the stopped run, but here the provider's refusal ends the run. The
// note about the other change is then added to the error instead of the stop message.
TEST_F(StoppedCanvasRun, AFailedCanvasEditLeavesAChangeItDidNotMakeAndSaysSo)
{
    run.provider.push(R"({"error":{"message":"model overloaded"}})", 400);
    start_held_canvas_run();
    const std::string theirs = saved + "\n// saved in another window\n";
    test_support::write_text(code_file(), theirs);
    run.provider.open_gate();

    const CallLines lines = run.finish("call");
    ASSERT_FALSE(lines.reply());
    const std::string error = lines.reply().error();
    // Start and end are checked apart, since the provider's own words stand between them.
    EXPECT_TRUE(error.starts_with("Could not understand the agent request: ")) << error;
    EXPECT_TRUE(error.ends_with(" Another change saved the selected scene during this edit, so it was left "
                                "as that change made it."))
        << error;
    EXPECT_EQ(
        test_support::must(files::read_file(code_file(), test_support::max_read_bytes), "read"), theirs);
    const auto types = lines.types();
    ASSERT_GE(types.size(), 2u);
    // The project is sent once more just before the error. types() has one entry for each event,
    // so the same index finds that event below.
    EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()),
        (std::vector<std::string> {"projectChanged", "error"}));
    EXPECT_EQ(lines.events[types.size() - 2].find("path")->as_string(), "");
    EXPECT_EQ(run.journal_status("r1"), "failed");
}

// While a run is changing files it must not be cut off halfway. A cancel then only leaves a flag
// for the run to see, and the stop source of the current stage stays untouched.
TEST_F(StoppedRun, ACancelDuringAMutationSetsTheFlagWithoutAborting)
{
    run.provider.push_text("answer");
    start_held_run();
    // Shared pointers taken out of the control, so they can be read after the table is unlocked
    // and even if the run's entry goes.
    std::shared_ptr<Guarded<std::stop_source>> abort;
    std::shared_ptr<std::atomic<bool>> requested;
    {
        auto runs = run.h.state().agent_runs.lock();
        ASSERT_TRUE(runs);
        app::AgentRunControl* control = (*runs)->find("r1");
        ASSERT_TRUE(control);
        // Puts the run into the state of a mutation by hand, while it is really waiting in its
        // discovery call. The control is a pointer into the table and is used only under the lock.
        control->no_abort->store(true);
        abort = control->handles.abort_slot;
        requested = control->handles.cancel_requested;
    }
    EXPECT_EQ(json::to_compact(cancel("c1").value()), "true");
    EXPECT_TRUE(requested->load());
    EXPECT_FALSE((*abort->lock())->stop_requested());
    run.provider.open_gate();
    // Since nothing was aborted, the run needed the open gate to go on. It then found the flag and
    // ended as stopped, without using the answer.
    EXPECT_EQ(run.finish("call").message(), "Stopped by user.");
}

// The counterpart of the test above: with no_abort left alone, the same cancel also fires the stop
// source.
TEST_F(StoppedRun, ACancelOutsideAMutationAbortsTheCurrentStage)
{
    run.provider.push_text("answer");
    start_held_run();
    std::shared_ptr<Guarded<std::stop_source>> abort;
    {
        auto runs = run.h.state().agent_runs.lock();
        ASSERT_TRUE(runs);
        abort = (*runs)->find("r1")->handles.abort_slot;
    }
    EXPECT_EQ(json::to_compact(cancel("c1").value()), "true");
    EXPECT_TRUE((*abort->lock())->stop_requested());
    run.provider.open_gate();
    EXPECT_EQ(run.finish("call").message(), "Stopped by user.");
}

// No run is started here. An id that a start would refuse for its characters is treated like an
// unknown one, so cancelling it replies false and not an error.
TEST_F(StoppedRun, ACancelOfAnUnknownRunRepliesFalse)
{
    EXPECT_EQ(json::to_compact(cancel("c1", "never-started").value()), "false");
    EXPECT_EQ(json::to_compact(cancel("c2", "a/b").value()), "false");
}

// The resume joins while the run is held, so it gets the earlier events from the buffer and the
// later ones as they happen. Together they must make the same sequence as the original's.
TEST_F(StoppedRun, ResumingALiveRunReplaysItsEventsAndRepliesWithItsOutcome)
{
    run.provider.push_text("Here is the answer.");
    start_held_run();
    run.start_resume("resume", "r1");
    run.provider.open_gate();

    const CallLines original = run.finish("call");
    // Read without waiting: once the original call has finished, the resumed one is expected to
    // have its reply too.
    const CallLines resumed = run.lines_of("resume");
    expect_same_run(resumed, original);
}

TEST(ResumeMotionAgent, AFinishedRunInTheTableRepliesAtOnceWithItsFinalEvent)
{
    RunHarness run;
    run.provider.push_text("Here is the answer.");
    const CallLines original = run.run("call", RunHarness::chat_request("r1"));
    ASSERT_TRUE(original.reply());

    run.start_resume("resume", "r1");
    const CallLines resumed = run.finish("resume");
    expect_same_run(resumed, original);

    // The same for a failed run: resuming it repeats the error as its own reply, and the events
    // match too.
    const CallLines failed = run.run("failed", RunHarness::edit_request("r2", "ghost"));
    run.start_resume("resume2", "r2");
    const CallLines resumed_failure = run.finish("resume2");
    ASSERT_FALSE(resumed_failure.reply());
    EXPECT_EQ(resumed_failure.reply().error(), "Scene ghost is not in the active project.");
    EXPECT_EQ(resumed_failure.types(), failed.types());
}

// The table is empty after the restart, so the reply is rebuilt from the journal. The provider is
// not set up again, because no request is made.
TEST(ResumeMotionAgent, AfterARestartTheJournalAnswersWithTheSameResult)
{
    RunHarness run;
    run.provider.push_text("Here is the answer.");
    const CallLines original = run.run("call", RunHarness::chat_request("r1"));
    ASSERT_TRUE(original.reply());
    run.h.restart();
    run.h.activate(run.root);

    run.start_resume("resume", "r1");
    const CallLines resumed = run.finish("resume");
    ASSERT_TRUE(resumed.reply()) << resumed.reply().error();
    EXPECT_EQ(resumed.message(), "Here is the answer.");
    // The journal gives back only the beginning and the end, so the events between them that a
    // live replay would have are not expected here.
    EXPECT_EQ(resumed.types(), (std::vector<std::string> {"started", "done"}));

    run.start_resume("unknown", "r9");
    // An unknown run is a successful reply of null, which lets the caller tell "nothing to resume"
    // from a failure.
    EXPECT_EQ(json::to_compact(run.finish("unknown").reply().value()), "null");
}

TEST(AgentConversations, TheListingsShowTheRunsOfTheActiveProject)
{
    RunHarness run;
    run.provider.push_text("Here is the answer.");
    json::Object request = RunHarness::chat_request("r1", "How long is the intro?");
    request.set("conversationId", "conv-1");
    ASSERT_TRUE(run.run("call", std::move(request)).reply());

    const auto conversations = run.h.call("list_agent_conversations", json::Object {});
    ASSERT_TRUE(conversations) << conversations.error();
    ASSERT_EQ(conversations->as_array().size(), 1u);
    EXPECT_NE(json::to_compact(*conversations).find("conv-1"), std::string::npos);

    // Once with the conversation named and once without, which must find the messages as well.
    // Both the question and the answer have to be listed.
    for (json::Object args : {json::Object {{"conversationId", "conv-1"}}, json::Object {}}) {
        const auto messages = run.h.call("list_agent_messages", std::move(args));
        ASSERT_TRUE(messages) << messages.error();
        const std::string text = json::to_compact(*messages);
        EXPECT_NE(text.find("How long is the intro?"), std::string::npos) << text;
        EXPECT_NE(text.find("Here is the answer."), std::string::npos) << text;
    }
    // The letter is a supported one, so it is the length of 129 that is refused, with the same
    // text as for bad characters.
    EXPECT_EQ(run.h.error("list_agent_messages", json::Object {{"conversationId", std::string(129, 'a')}}),
        "The agent conversation id contains unsupported characters.");
}

} // namespace
