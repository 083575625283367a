/*
 * Exercises one desktop agent run from creation to its single outcome. Events sent into the run's
 * sink go at once to the attached channels, and the durable kinds also reach a journal file
 * through a background writer, so a test that reads the file in mid-run calls flush first. Ending
 * the run writes the final journal, sends a terminal event, publishes the outcome to receivers and
 * gives the caller a reply, and these four must agree even when the final write fails. Further
 * tests cover creation and pruning in the store, the limits on journal size, the order of disk
 * writes, and the scrubbing of secrets from streamed text.
 */
#include "ai/desktop_agent_runs/journal_store.h"
#include "ai/desktop_agent_runs/local_agent_run_handle.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/write_watch.h"
#include "support/agent_run.h"
#include "support/files.h"
#include "support/secret_runs.h"
#include "support/temp_dir.h"
#include "support/write_log.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

using namespace desktop_agent_runs;
using model::AgentStreamEvent;
using test_support::AgentRunFixture;
using test_support::RecordingChannel;

namespace {

// The index goes into the text, so comparing whole events shows which ones were kept and in what
// order: status_event(2) carries "step 2". This kind is delivered to channels but stays out of the
// journal.
AgentStreamEvent status_event(int index)
{
    return {AgentStreamEvent::ModelStatus {"step " + std::to_string(index)}};
}

// A durable event, so sending one gives the journal something to write. The third number is the
// sum of the first two: 7 gives 7, 7 and 14.
AgentStreamEvent handle_usage_event(uint64_t tokens)
{
    return {AgentStreamEvent::Usage {tokens, tokens, 2 * tokens}};
}

// The flag changes both the message and the partial field, and a completed outcome built from it
// is journaled as Partial instead of Succeeded. The one changed path reappears in the reply when
// the final journal cannot be persisted.
model::MotionAgentResult sample_result(bool partial = false)
{
    model::MotionAgentResult result;
    result.run_id = "run-1";
    result.message = partial ? "Some scenes were skipped." : "Done.";
    result.partial = partial;
    result.changed = true;
    result.changed_paths = {"code/intro.js"};
    result.model = "test/model";
    return result;
}

} // namespace

TEST(LocalAgentRunHandle, ANewAttachAfter501SendsGetsTheLast500EventsAndThenEveryLaterOne)
{
    // The fixture's own channel is attached from the start and so serves as the full record. The
    // number 501 is one more than the replay holds, which pushes out exactly the first event.
    AgentRunFixture run;
    for (int i = 1; i <= 501; ++i)
        ASSERT_TRUE(run.sink.send(status_event(i)));

    auto late = std::make_shared<RecordingChannel>();
    ASSERT_TRUE(run.handle.attach(late));
    // The replay is read straight after attach with no wait, so attach has to deliver the kept
    // events before it returns.
    auto replayed = late->events();
    ASSERT_EQ(replayed.size(), 500u);
    EXPECT_EQ(replayed.front(), status_event(2));
    EXPECT_EQ(replayed.back(), status_event(501));

    // An event sent after the attach must arrive once, behind the replay: 500 replayed plus this
    // one make 501. A gap or a repeat at the handover would change that count.
    ASSERT_TRUE(run.sink.send(status_event(502)));
    EXPECT_EQ(late->events().back(), status_event(502));
    EXPECT_EQ(late->events().size(), 501u);
    // The first channel got every event once, in order.
    auto first = run.channel->events();
    ASSERT_EQ(first.size(), 502u);
    EXPECT_EQ(first[0], status_event(1));
    EXPECT_EQ(first[501], status_event(502));
}

TEST(LocalAgentRunHandle, StreamedTextIsDeliveredButNotJournaledWhileUsageIsJournaledWithANewUpdateTime)
{
    // Declared before the run, which is given its address, so that it is destroyed after the run.
    timeutil::FakeClock clock;
    clock.set_ms(1'000);
    AgentRunFixture run(std::nullopt, std::nullopt, test_support::sample_agent_request(), &clock);
    // The journal as creation wrote it, before any event. The later comparison is by bytes, so
    // even a changed update time would show.
    const std::string created = test_support::read_text(run.handle.journal_path());

    clock.set_ms(2'000);
    ASSERT_TRUE(run.sink.send({AgentStreamEvent::TextDelta {"Hel"}}));
    EXPECT_EQ(run.channel->types(), std::vector<std::string>({"textDelta"}));
    // Waits for the background writer; without it the file could look unchanged merely because a
    // write was still pending.
    run.handle.flush();
    EXPECT_EQ(test_support::read_text(run.handle.journal_path()), created);

    clock.set_ms(3'000);
    ASSERT_TRUE(run.sink.send(handle_usage_event(7)));
    const auto journal = run.journal();
    // The update time comes from the usage event at 3'000, not from the text piece at 2'000, and
    // the creation time stays at 1'000. The text piece is missing from the journaled events as
    // well.
    EXPECT_EQ(journal.updated_at, 3'000);
    EXPECT_EQ(journal.created_at, 1'000);
    EXPECT_EQ(journal.events, std::vector<AgentStreamEvent>({handle_usage_event(7)}));
}

TEST(LocalAgentRunHandle, EachOutcomeGivesItsStatusItsTerminalEventAndThePublishedOutcome)
{
    struct Case {
        const char* name;
        AgentRunTerminal terminal;
        LocalAgentRunStatus status;
        AgentStreamEvent event;
        bool has_result;
        std::optional<std::string> error;
    };
    // The canceled row differs from the others in what it tells: its event carries just the run
    // id, while the journal still keeps the result. A failed outcome has no result and is the one
    // row with a journaled error.
    const std::vector<Case> cases {
        {"completed", AgentRunTerminal::completed(sample_result()), LocalAgentRunStatus::Succeeded,
            {AgentStreamEvent::Done {sample_result()}}, true, std::nullopt},
        {"partial", AgentRunTerminal::completed(sample_result(true)), LocalAgentRunStatus::Partial,
            {AgentStreamEvent::Done {sample_result(true)}}, true, std::nullopt},
        {"canceled", AgentRunTerminal::canceled(sample_result()), LocalAgentRunStatus::Canceled,
            {AgentStreamEvent::Stopped {"run-1"}}, true, std::nullopt},
        {"failed", AgentRunTerminal::failed("The model refused."), LocalAgentRunStatus::Failed,
            {AgentStreamEvent::Error {"The model refused."}}, false, "The model refused."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentRunFixture run;
        // Attached before the end, so the receiver has to be told of an outcome that did not exist
        // when it was handed out.
        auto receiver = run.handle.attach(std::make_shared<RecordingChannel>());
        ASSERT_TRUE(receiver);
        EXPECT_FALSE(run.handle.is_terminal());

        // The same outcome is then checked in four places: the returned value, the last event on
        // the channel, the receiver, and the journal.
        auto recorded = test_support::end_run(run.handle, c.terminal);
        ASSERT_TRUE(recorded);
        EXPECT_EQ(*recorded, c.terminal);
        EXPECT_TRUE(run.handle.is_terminal());
        EXPECT_EQ(run.channel->events().back(), c.event);
        auto published = receiver->value();
        ASSERT_TRUE(published);
        EXPECT_EQ(*published, c.terminal);

        const auto journal = run.journal();
        EXPECT_EQ(journal.status, c.status);
        EXPECT_EQ(journal.result.has_value(), c.has_result);
        EXPECT_EQ(journal.error, c.error);
    }
}

TEST(LocalAgentRunHandle, ASecondCompleteRepliesWithTheFirstOutcomeAndLaterSendsAreDropped)
{
    AgentRunFixture run;
    // On success the reply is the body text of the result, ready to be sent on, and not the result
    // object.
    const auto first = run.handle.complete_with_reply(AgentRunTerminal::completed(sample_result()));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, sample_result().body());
    // The file and the number of delivered events are recorded after the first end; all that
    // follows must leave both as they are.
    const std::string ended = test_support::read_text(run.handle.journal_path());
    const size_t delivered = run.channel->bodies().size();

    // Asking for a failure after a success still replies with the success. The first outcome wins,
    // whatever kind the second one is.
    auto second = run.handle.complete_with_reply(AgentRunTerminal::failed("late failure"));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(test_support::published_outcome(run.handle), AgentRunTerminal::completed(sample_result()));
    // Sends after the end report success although they are dropped, so a sender that is still
    // working when the run ends gets no error. A usage event is tried as well as a status, since
    // it would otherwise change the journal too.
    ASSERT_TRUE(run.sink.send(handle_usage_event(3)));
    ASSERT_TRUE(run.sink.send(status_event(1)));
    // A shutdown that comes after the end must not turn a finished run into an interrupted one.
    run.handle.interrupt_on_shutdown();

    EXPECT_EQ(run.channel->bodies().size(), delivered);
    EXPECT_EQ(test_support::read_text(run.handle.journal_path()), ended);
    // A channel attached now is replayed up to the terminal event and learns the outcome at once.
    auto late = std::make_shared<RecordingChannel>();
    auto receiver = run.handle.attach(late);
    ASSERT_TRUE(receiver);
    // No event was sent before the end, so the replay consists of the terminal event alone.
    EXPECT_EQ(late->types(), std::vector<std::string>({"done"}));
    EXPECT_EQ(receiver->current(), AgentRunTerminal::completed(sample_result()));
}

TEST(LocalAgentRunHandle, AChannelThatStartsFailingIsDroppedWhileTheOthersStillReceive)
{
    AgentRunFixture run;
    auto second = std::make_shared<RecordingChannel>();
    ASSERT_TRUE(run.handle.attach(second));
    ASSERT_TRUE(run.sink.send(status_event(1)));
    // The channel accepts the first event and starts refusing from here, so it drops out in
    // mid-run and not at its attach.
    run.channel->start_failing();
    // The send still returns true: one channel's refusal is not the sender's failure.
    ASSERT_TRUE(run.sink.send(status_event(2)));
    ASSERT_TRUE(run.sink.send(status_event(3)));

    // Offered the second event once, refused it, and was offered nothing after that.
    EXPECT_EQ(run.channel->offered(), 2u);
    EXPECT_EQ(
        second->events(), std::vector<AgentStreamEvent>({status_event(1), status_event(2), status_event(3)}));
}

TEST(LocalAgentRunHandle, AFailingFinalWriteTurnsTheOutcomeIntoThePersistenceFailure)
{
    AgentRunFixture run;
    // A folder with an entry in place of the journal: the rename of the final write fails.
    std::filesystem::remove(run.handle.journal_path());
    // A file cannot be renamed over a folder, and the entry inside keeps the folder from being
    // empty. The journal path is thus blocked for the final write while the rest of the store
    // stays usable.
    std::filesystem::create_directories(run.handle.journal_path() / "blocker");

    auto reply = run.handle.complete_with_reply(AgentRunTerminal::completed(sample_result()));
    ASSERT_FALSE(reply);
    // Compared by its beginning, because the rest of the text depends on the error the system
    // gives for the rename.
    EXPECT_TRUE(reply.error().starts_with(
        "The desktop agent finished, but its terminal journal could not be persisted: "))
        << reply.error();
    // Reply, terminal event and published outcome carry the same failure text. If the event still
    // said done, the channel would believe in a success that the caller was denied.
    EXPECT_EQ(run.channel->events().back(), AgentStreamEvent {AgentStreamEvent::Error {reply.error()}});
    EXPECT_EQ(test_support::published_outcome(run.handle), AgentRunTerminal::failed(reply.error()));
}

TEST(LocalAgentRunHandle, AFinalWriteWhoseFolderCannotGoToDiskTurnsTheOutcomeIntoThePersistenceFailure)
{
    // An empty path with error 0 sets no fault. The call serves to learn whether the hook is built
    // in, and the same arguments clear a fault further down.
    if (!files::fail_folder_flushes({}, 0)) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    AgentRunFixture run;
    // Lets pending writes finish first, so that the fault set next meets the final write and no
    // earlier one.
    run.handle.flush();
    const auto journal = run.handle.journal_path();
    // The fault is set and cleared inside one expression, before the first assertion on the reply.
    // An ASSERT leaves the test at once, and a fault still set then would spill over into later
    // tests.
    auto reply = [&] {
        files::fail_folder_flushes(journal.parent_path(), EIO);
        auto outcome = run.handle.complete_with_reply(AgentRunTerminal::completed(sample_result()));
        files::fail_folder_flushes({}, 0);
        return outcome;
    }();
    ASSERT_FALSE(reply);
    // The reply says what the run did, which no journal tells when its write failed.
    EXPECT_EQ(reply.error(),
        "The desktop agent finished, but its terminal journal could not be persisted: "
            + files::io_error("flush directory of", journal, os_error_text(EIO))
            + " The run completed and changed code/intro.js.");
    EXPECT_EQ(test_support::published_outcome(run.handle), AgentRunTerminal::failed(reply.error()));
    // The finished journal took its name before the flush failed: the file ends as the reply does,
    // not as a success that the reply denies.
    auto on_disk = read_journal(journal, "legacy-test");
    ASSERT_TRUE(on_disk) << on_disk.error();
    // The run itself completed, yet the journal says Failed with the reply's own text, so reading
    // the store later gives the same answer as the caller got.
    EXPECT_EQ(on_disk->status, LocalAgentRunStatus::Failed);
    EXPECT_EQ(on_disk->error, reply.error());
}

TEST(LocalAgentRunHandle, AStartWhoseFirstJournalWriteCannotGoToDiskLeavesNoJournalAndTheIdFree)
{
    if (!files::fail_folder_flushes({}, 0)) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    test_support::TempDir home;
    const auto conversations = home / "agent-conversations";
    const auto project = home / "project";
    std::filesystem::create_directories(project);
    auto store = journal_store(conversations, project);
    ASSERT_TRUE(store) << store.error();
    // Worked out ahead of time, since a refused creation returns no handle to ask for the path.
    const auto journal = desktop_agent_runs::journal_path(store->folder, "run-1");
    // The lock file of the store's runs is there already, as after any earlier run: the failing
    // flush is the one that follows naming the journal.
    std::ofstream(store->folder / "runs.lock").put('\n');

    files::fail_folder_flushes(store->folder, EIO);
    auto refused = LocalAgentRunHandle::create(
        conversations, project, test_support::sample_agent_request(), std::make_shared<RecordingChannel>());
    // Cleared before the assertions, which may leave the test, and before the second creation,
    // which has to succeed.
    files::fail_folder_flushes({}, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), files::io_error("flush directory of", journal, os_error_text(EIO)));
    // No journal says that a run which never began is running.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(journal)));

    // The same request with the same run id now succeeds. A journal left over from the refused
    // start would make this fail with the error for an id that already exists.
    auto started = LocalAgentRunHandle::create(
        conversations, project, test_support::sample_agent_request(), std::make_shared<RecordingChannel>());
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->journal_path(), journal);
}

// An interruption has its own journal status, but receivers and channels are told of it as a
// failure with the interruption text. Code that must tell the two apart has to look at the
// journal's status.
TEST(LocalAgentRunHandle, InterruptingARunningRunJournalsSendsAndPublishesTheInterruption)
{
    AgentRunFixture run;
    auto receiver = run.handle.attach(std::make_shared<RecordingChannel>());
    ASSERT_TRUE(receiver);
    run.handle.interrupt_on_shutdown();

    const std::string text(interrupted_text);
    EXPECT_EQ(run.journal().status, LocalAgentRunStatus::Interrupted);
    EXPECT_EQ(run.journal().error, text);
    EXPECT_EQ(run.channel->events().back(), AgentStreamEvent {AgentStreamEvent::Error {text}});
    EXPECT_EQ(receiver->value(), AgentRunTerminal::failed(text));
}

TEST(LocalAgentRunHandle, CreatingTakesTheTrimmedConversationIdOrTheProjectsLegacyOne)
{
    // Blanks around a given id are removed, so "  chat-7 \n" is stored as "chat-7". An id of
    // blanks alone counts as none given and falls back to the legacy id.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases {
        {std::nullopt, std::nullopt},
        {"   ", std::nullopt},
        {"  chat-7 \n", "chat-7"},
    };
    for (const auto& [given, expected] : cases) {
        auto request = test_support::sample_agent_request();
        request.conversation_id = given;
        AgentRunFixture run(request);
        // Opens the store the run was created in to learn its legacy id, which the fixture's
        // request does not contain.
        auto store = journal_store(run.conversations, run.project);
        ASSERT_TRUE(store);
        EXPECT_EQ(run.journal().conversation_id, expected.value_or(store->legacy_conversation_id));
        EXPECT_EQ(run.journal().status, LocalAgentRunStatus::Running);
        EXPECT_EQ(run.journal().request.message, "Make a title card");
    }
}

TEST(LocalAgentRunHandle, CreatingARunWhoseJournalExistsFailsAndLeavesThatJournalAlone)
{
    AgentRunFixture run;
    // The earlier run is already over, so what refuses the second creation is the existing journal
    // and not a run still in progress.
    ASSERT_TRUE(test_support::end_run(run.handle, AgentRunTerminal::failed("earlier")));
    const std::string before = test_support::read_text(run.handle.journal_path());

    auto again = LocalAgentRunHandle::create(run.conversations, run.project,
        test_support::sample_agent_request(), std::make_shared<RecordingChannel>());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "A desktop agent run with this id already exists.");
    // Compared by bytes: a creation that first wrote its own Running state and then noticed the
    // clash would destroy the earlier run's record.
    EXPECT_EQ(test_support::read_text(run.handle.journal_path()), before);
}

TEST(LocalAgentRunHandle, AStartPrunesTheStoreAndLeavesNoTemporaryFileWhetherItSucceedsOrNot)
{
    // The start's pruning only renames the journals that go; the run's background writer removes
    // them, or the start itself when it is refused afterwards.
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "started");
        test_support::TempDir home;
        std::filesystem::create_directories(home / "project");
        auto store = journal_store(home / "conversations", home / "project");
        ASSERT_TRUE(store) << store.error();
        // Creation times run from 1000 to 1101, which makes done-000 the oldest. The checks below
        // place the cut between done-001 and done-002, so of the 102 finished journals the 100
        // newest stay.
        for (int i = 0; i < 102; ++i) {
            LocalAgentRunJournal finished;
            finished.run_id = fmt::format("done-{:03}", i);
            finished.status = LocalAgentRunStatus::Succeeded;
            finished.created_at = 1000 + i;
            finished.updated_at = finished.created_at;
            ASSERT_TRUE(write_journal(journal_path(store->folder, finished.run_id), finished));
        }
        // The id done-101 belongs to the newest journal, which survives the pruning, so the
        // creation runs into it and is refused after the store was pruned. With run-1 it goes
        // through.
        const auto request = test_support::sample_agent_request(refused ? "done-101" : "run-1");
        {
            // The handle lives in this inner block. The folder is listed after the block has
            // destroyed it, because the background writer may still be removing pruned journals
            // while the run is alive.
            auto created = LocalAgentRunHandle::create(
                home / "conversations", home / "project", request, std::make_shared<RecordingChannel>());
            ASSERT_EQ(created.has_value(), !refused);
            EXPECT_FALSE(std::filesystem::exists(journal_path(store->folder, "done-001")));
            EXPECT_TRUE(std::filesystem::exists(journal_path(store->folder, "done-002")));
        }
        std::vector<std::string> left;
        // The store's lock file stays for the next runs.
        for (const auto& entry : std::filesystem::directory_iterator(store->folder))
            if (!entry.path().filename().string().starts_with("done-")
                && entry.path().filename() != "runs.lock")
                left.push_back(entry.path().filename().string());
        // A refused start adds nothing of its own, and one that succeeded adds its journal alone.
        // Anything else in the list would be a leftover of the pruning or of the writes.
        EXPECT_EQ(left, refused ? std::vector<std::string> {} : std::vector<std::string> {"run-1.json"});
    }
}

TEST(LocalAgentRunHandle, ARunIdThatIsNoSafeFileNameIsRefusedBeforeAnythingIsWritten)
{
    test_support::TempDir home;
    std::filesystem::create_directories(home / "project");
    // Covers a path that climbs out of the folder, a separator, an empty id, 129 plain letters
    // that are refused for their number, and a blank. All get the same error text.
    for (const std::string& id :
        std::vector<std::string> {"../escape", "a/b", "", std::string(129, 'a'), "run 1"}) {
        auto created = LocalAgentRunHandle::create(home / "conversations", home / "project",
            test_support::sample_agent_request(id), std::make_shared<RecordingChannel>());
        ASSERT_FALSE(created) << id;
        EXPECT_EQ(created.error(), "The agent run id contains unsupported characters.");
    }
    // Not even the conversations folder was made, so the id has to be checked before the store is
    // opened.
    EXPECT_FALSE(std::filesystem::exists(home / "conversations"));
}

TEST(LocalAgentRunHandle, AJournalPast500DurableEventsHoldsTheLast500AsTheFullJournalTextWouldWriteThem)
{
    AgentRunFixture run;
    // With 503 durable events and room for 500, the first three fall out and event 4 becomes the
    // oldest in the file.
    for (uint64_t i = 1; i <= 503; ++i)
        ASSERT_TRUE(run.sink.send(handle_usage_event(i)));
    run.handle.flush();
    const std::string written = test_support::read_text(run.handle.journal_path());
    auto journal = read_journal(run.handle.journal_path(), "legacy-unused");
    ASSERT_TRUE(journal) << journal.error();
    ASSERT_EQ(journal->events.size(), 500u);
    EXPECT_EQ(journal->events.front(), handle_usage_event(4));
    EXPECT_EQ(journal->events.back(), handle_usage_event(503));
    // The journal read back and serialized as a whole must give the very bytes on disk. This binds
    // the running writer to journal_text: a change in the format of one has to be made in the
    // other.
    EXPECT_EQ(written, journal_text(*journal));

    // The end rewrites the same events with the outcome.
    ASSERT_TRUE(test_support::end_run(run.handle, AgentRunTerminal::completed(sample_result())));
    auto finished = read_journal(run.handle.journal_path(), "legacy-unused");
    ASSERT_TRUE(finished) << finished.error();
    // The events are the same before and after the end, so the outcome is stored in its own fields
    // and the terminal event is not added to the list.
    EXPECT_EQ(finished->events, journal->events);
    EXPECT_EQ(test_support::read_text(run.handle.journal_path()), journal_text(*finished));
}

TEST(LocalAgentRunHandle, CompletingWithTheReplyTextEndsTheRunAndRepliesTheResultsText)
{
    // A result whose project holds braces, quotes and non-ASCII text in its scene code, so a reply
    // cut at the wrong brace or escaped differently from the event would show.
    model::MotionAgentResult with_project = sample_result();
    with_project.selected_scene_id = "intro";
    with_project.project.root = "/tmp/Projekt «Ä»";
    model::LoadedScene scene;
    scene.scene.id = "intro";
    scene.scene.name = "Intro \"one\"";
    scene.code = "export function intro() { return {a: '}'}; }\n// done }";
    with_project.project.scenes.push_back(scene);
    with_project.project.manifest.scenes.push_back(scene.scene);

    // With blocked_final_write set, the status column describes the failure that replaces the
    // outcome, which is why a completed terminal stands beside Failed there.
    struct Case {
        const char* name;
        AgentRunTerminal terminal;
        bool blocked_final_write;
        LocalAgentRunStatus status;
    };
    const std::vector<Case> cases {
        {"completed with a project", AgentRunTerminal::completed(with_project), false,
            LocalAgentRunStatus::Succeeded},
        {"partial", AgentRunTerminal::completed(sample_result(true)), false, LocalAgentRunStatus::Partial},
        {"canceled", AgentRunTerminal::canceled(with_project), false, LocalAgentRunStatus::Canceled},
        {"failed", AgentRunTerminal::failed("The model refused."), false, LocalAgentRunStatus::Failed},
        {"final write fails", AgentRunTerminal::completed(with_project), true, LocalAgentRunStatus::Failed},
    };
    // The terminal event each outcome is told by, built apart from the run.
    const auto terminal_event_of = [](const AgentRunTerminal& terminal) -> AgentStreamEvent {
        if (const auto* completed = std::get_if<AgentRunTerminal::Completed>(&terminal.value))
            return {AgentStreamEvent::Done {completed->result}};
        if (std::holds_alternative<AgentRunTerminal::Canceled>(terminal.value))
            return {AgentStreamEvent::Stopped {"run-1"}};
        return {AgentStreamEvent::Error {std::get<AgentRunTerminal::Failed>(terminal.value).message}};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        timeutil::FakeClock clock;
        // A fixed time lets the update time of the final journal be compared exactly.
        clock.set_ms(5'000);
        AgentRunFixture run(std::nullopt, std::nullopt, test_support::sample_agent_request(), &clock);
        ASSERT_TRUE(run.sink.send(handle_usage_event(4)));
        if (c.blocked_final_write) {
            // The event's own write must not put the journal back over the blocker.
            run.handle.flush();
            std::filesystem::remove(run.handle.journal_path());
            std::filesystem::create_directories(run.handle.journal_path() / "blocker");
        }
        // Attached after the usage event and before the end; the number of bodies is checked on
        // the fixture's channel, not on this one.
        auto receiver = run.handle.attach(std::make_shared<RecordingChannel>());
        ASSERT_TRUE(receiver);

        auto reply = run.handle.complete_with_reply(c.terminal);

        // What everyone should be told: the outcome asked for, or the persistence failure once the
        // final write was blocked. The later checks compare with this and not with the row's
        // terminal.
        AgentRunTerminal outcome = c.terminal;
        if (c.blocked_final_write) {
            ASSERT_FALSE(reply);
            EXPECT_TRUE(reply.error().starts_with(
                "The desktop agent finished, but its terminal journal could not be persisted: "))
                << reply.error();
            outcome = AgentRunTerminal::failed(reply.error());
        }
        EXPECT_EQ(receiver->value(), outcome);
        EXPECT_EQ(test_support::published_outcome(run.handle), outcome);
        const AgentStreamEvent terminal_event = terminal_event_of(outcome);
        // One usage event and one terminal event. A third body would mean that the end was
        // announced twice, for instance first as done and then as the failed write.
        ASSERT_EQ(run.channel->bodies().size(), 2u);
        // The raw text is compared as well as the decoded event, because two texts with different
        // escaping could decode to the same event.
        EXPECT_EQ(run.channel->bodies().back(), terminal_event.body());
        EXPECT_EQ(run.channel->events().back(), terminal_event);
        if (!c.blocked_final_write) {
            const auto journal = run.journal();
            EXPECT_EQ(journal.status, c.status);
            EXPECT_EQ(journal.updated_at, 5'000);
            // A canceled run keeps its result just as a completed or partial one does; in this
            // table the failed outcome is the one without.
            EXPECT_EQ(journal.result.has_value(), c.status != LocalAgentRunStatus::Failed);
        }
        // Built from the outcome by the ordinary route, as a yardstick for the text that
        // complete_with_reply returned. For a failed outcome it holds an error and no body.
        const auto expected = outcome.reply();
        ASSERT_EQ(reply.has_value(), expected.has_value());
        if (expected)
            EXPECT_EQ(*reply, expected->body());
        else
            EXPECT_EQ(reply.error(), expected.error());

        // Asked again, the run keeps its first outcome and replies with it.
        const std::vector<std::string> bodies = run.channel->bodies();
        // A run whose final write failed keeps that failure too: the second call does not try the
        // write again or take over the new text.
        auto again = run.handle.complete_with_reply(AgentRunTerminal::failed("late failure"));
        ASSERT_EQ(again.has_value(), reply.has_value());
        if (reply)
            EXPECT_EQ(*again, *reply);
        else
            EXPECT_EQ(again.error(), reply.error());
        EXPECT_EQ(run.channel->bodies(), bodies);
        EXPECT_EQ(test_support::published_outcome(run.handle), outcome);
    }
}
TEST(LocalAgentRunHandle, EveryJournalWrittenDuringARunReadsBackAsTheSameBytesWithTheLastEventsSent)
{
    // Events of every durable kind with escapes and text beyond ASCII, between streamed ones.
    auto durable = [](uint64_t i) -> AgentStreamEvent {
        // The event depends on the number alone, so calling this twice with the same number gives
        // equal events, one to send and one to compare with. The remainder by 4 chooses the kind,
        // so neighbouring events differ in shape.
        switch (i % 4) {
        case 0:
            return handle_usage_event(i);
        case 1: {
            AgentStreamEvent::SceneProgress progress;
            progress.run_id = "run-1";
            progress.build_key = "scene-" + std::to_string(i % 7);
            progress.idempotency_key = "key-" + std::to_string(i);
            progress.scene_index = i % 7;
            progress.label = "Sc\u00e8ne \"" + std::to_string(i) + "\" \u00b7 \\ intro\n";
            progress.layer = "scene";
            progress.phase = i % 3 == 0 ? "retrying" : "validating";
            progress.generated_line_count = 40 * i;
            progress.retry_attempt = i % 9;
            progress.max_retry_attempts = 8;
            // The optional field is set in some events and absent in others, so both forms have to
            // survive the round trip. For example 9 is a retry with a failure kind, while 5 is
            // validating without one.
            if (i % 3 == 0) progress.failure_kind = "model_code";
            return {progress};
        }
        case 2: {
            AgentStreamEvent::DirectorProgress director;
            director.event_id = "director-" + std::to_string(i);
            director.run_id = "run-1";
            director.stage = "plan";
            director.event = "finished";
            // The length varies from event to event: 50 gives no x at all, 98 gives 48 of them,
            // followed by a tab and a character beyond ASCII.
            director.message = std::string(i % 50, 'x') + "\t\u2713";
            director.started_at = 1700000000000 + i;
            director.total_tokens = i;
            return {director};
        }
        default:
            return {AgentStreamEvent::SceneBuildSummary {i, i / 2, i / 4, 0, 0, i % 2 == 1, "Built."}};
        }
    };
    AgentRunFixture run;
    std::vector<AgentStreamEvent> sent;
    // At 620 events the window of kept ones has moved on by 120, so the checks cover a journal
    // that is filling up and one that drops its oldest event at each durable send.
    for (uint64_t i = 1; i <= 620; ++i) {
        ASSERT_TRUE(run.sink.send(durable(i)));
        sent.push_back(durable(i));
        // Sent between the durable events but left out of the expected list, so a status that
        // slipped into the journal would fail the comparison.
        ASSERT_TRUE(run.sink.send(status_event(static_cast<int>(i))));
        // Looks at the file after the first event, at every 31st, and at 500 and 501, where the
        // first event is dropped. Reading it back after each send would add much work for little
        // gain.
        if (i % 31 != 0 && i != 1 && i != 500 && i != 501) continue;
        run.handle.flush();
        const std::string written = test_support::read_text(run.handle.journal_path());
        auto journal = read_journal(run.handle.journal_path(), "legacy-unused");
        ASSERT_TRUE(journal) << i << ": " << journal.error();
        EXPECT_EQ(written, journal_text(*journal)) << i;
        // Before the limit is reached all the sent events are expected, after it just the last
        // ones. At 501 that is 500, beginning with the second event.
        const size_t kept = std::min<size_t>(sent.size(), kept_events);
        ASSERT_EQ(
            journal->events, std::vector<AgentStreamEvent>(sent.end() - static_cast<long>(kept), sent.end()))
            << i;
    }
    // Each write left nothing beside the journal but the store's lock file and the empty file made
    // ahead for the final write.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(run.handle.journal_path().parent_path())) {
        const std::string name = entry.path().filename().string();
        // A temporary name is replaced by a fixed label, so the list can be compared exactly. An
        // empty file is the expected one; a temporary file with content keeps its own name and
        // fails the check.
        if (files::is_temporary_file_name(name) && std::filesystem::file_size(entry.path()) == 0)
            names.push_back("(made for the final write)");
        else
            names.push_back(name);
    }
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, std::vector<std::string>({"(made for the final write)", "run-1.json", "runs.lock"}));
}

namespace {

using test_support::WriteLog;

// Each time the journal took a new state, that state was on disk first, and its name right after.
void expect_each_state_flushed_before_it_was_named(const std::vector<WriteLog::Step>& steps)
{
    // With no steps recorded the loop below would pass without having checked anything.
    ASSERT_FALSE(steps.empty());
    for (size_t i = 0; i < steps.size(); ++i) {
        // In the sequence Flushed, Named, FolderFlushed the middle step is compared with both
        // neighbours. The bounds are tested first, so a name taken at the very start or end counts
        // as a failure and is not read past the list.
        if (steps[i].step != files::WriteStep::Named) continue;
        EXPECT_TRUE(i > 0 && steps[i - 1].step == files::WriteStep::Flushed)
            << "state " << i << " of the journal took its name without being on disk first";
        EXPECT_TRUE(i + 1 < steps.size() && steps[i + 1].step == files::WriteStep::FolderFlushed)
            << "state " << i << " of the journal took its name without its folder going to disk";
    }
}

} // namespace

TEST(LocalAgentRunHandle, EveryJournalStateIsOnDiskBeforeItIsNamedAndTheFinalOneBeforeTheReply)
{
    struct Case {
        const char* name;
        AgentRunTerminal terminal;
        LocalAgentRunStatus status;
    };
    const std::vector<Case> cases {
        {"completed", AgentRunTerminal::completed(sample_result()), LocalAgentRunStatus::Succeeded},
        {"failed", AgentRunTerminal::failed("The model refused."), LocalAgentRunStatus::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created before the run, so that the write made by the run's creation is recorded too.
        WriteLog log;
        if (!log.watching()) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
        AgentRunFixture run;
        // Progress on the background writer, some of it waited for, some left to it.
        for (int i = 1; i <= 20; ++i) {
            ASSERT_TRUE(run.sink.send(handle_usage_event(static_cast<uint64_t>(i))));
            // Waits after events 5, 10, 15 and 20. In between, the writer may cover several events
            // with one write, so the number of recorded states is not fixed and is not checked.
            if (i % 5 == 0) run.handle.flush();
        }
        // A failed run replies with its error; either way the reply is what the caller sends.
        (void)run.handle.complete_with_reply(c.terminal);
        // What was on disk when the reply came: the last state named before it, forced there first.
        const auto at_reply = log.at(run.handle.journal_path());
        expect_each_state_flushed_before_it_was_named(at_reply);
        // A single state takes three steps. The check also guards the index below, which reaches
        // back two places.
        ASSERT_GE(at_reply.size(), 3u);
        EXPECT_EQ(at_reply.back().step, files::WriteStep::FolderFlushed);
        // The log ends with a naming and the folder's flush, so the last name taken is the second
        // step from the end.
        const auto& last_named = at_reply[at_reply.size() - 2];
        EXPECT_EQ(last_named.step, files::WriteStep::Named);
        // The content recorded at the last naming is still what the file holds, which ties the
        // flushed state to the journal that a reader finds after the reply.
        EXPECT_EQ(last_named.named, test_support::read_text(run.handle.journal_path()));
        const auto journal = read_journal(run.handle.journal_path(), "legacy-test");
        ASSERT_TRUE(journal) << journal.error();
        EXPECT_EQ(journal->status, c.status);
        EXPECT_EQ(journal->events.size(), 20u);
        // The first state, the run's start, was on disk before it was named too.
        EXPECT_EQ(at_reply.front().step, files::WriteStep::Flushed);
    }
}

// A provider's error of megabytes, and progress messages of megabytes, were each kept whole in
// the journal: each failed run left a file of tens of megabytes, and listing the runs read them
// all. The journal keeps each event and the error cut, saying so, and its events within a total.
TEST(LocalAgentRunHandle, AFailedRunWithHugeTextsLeavesAJournalBoundedPerEventAndWhole)
{
    // Texts are cut on the way into the journal and not on the way in from the sink, so the limits
    // protect the disk and the listing of runs without taking anything from a live channel.
    AgentRunFixture run;
    const std::string huge(2 * 1024 * 1024, 'm');
    const std::string long_message(60 * 1024, 'l'); // within one event's limit, not within the whole's
    constexpr int sent = 100;
    const auto progress = [&](int index) {
        AgentStreamEvent::DirectorProgress event;
        event.event_id = "event-" + std::to_string(index);
        event.run_id = "run-1";
        event.stage = "planning";
        event.event = "progress";
        // The last event alone has a message too long for one event. The others together exceed
        // the total, so the two limits are met separately.
        event.message = index == sent ? huge : long_message;
        return AgentStreamEvent {std::move(event)};
    };
    for (int i = 1; i <= sent; ++i)
        ASSERT_TRUE(run.sink.send(progress(i)));
    // Every channel still gets each event whole; only the journal keeps it cut.
    EXPECT_EQ(std::get<AgentStreamEvent::DirectorProgress>(run.channel->events().back().data).message, huge);
    const std::string error = "OpenAI reported an error: " + std::string(30 * 1024 * 1024, 'e');
    ASSERT_TRUE(test_support::end_run(run.handle, AgentRunTerminal::failed(error)));

    const std::string written = test_support::read_text(run.handle.journal_path());
    // The total for events, one further event and the cut error, with 4096 bytes left for the
    // remaining fields. The sent messages and the error come to more than 30 MiB.
    EXPECT_LE(
        written.size(), max_journal_events_bytes + max_journal_event_bytes + max_journal_error_bytes + 4096);
    auto journal = read_journal(run.handle.journal_path(), "legacy-unused");
    ASSERT_TRUE(journal) << journal.error();
    EXPECT_EQ(journal->status, LocalAgentRunStatus::Failed);
    // The three escaped bytes are the UTF-8 form of an ellipsis. The note is added after the cut,
    // so the stored error is longer than the limit by the length of the note.
    const std::string note = "\xE2\x80\xA6 (cut: longer than the limit of 64 KiB)";
    ASSERT_TRUE(journal->error);
    EXPECT_EQ(*journal->error, error.substr(0, max_journal_error_bytes) + note);
    // The newest events stay, as many as fit, each with its message cut and the cut said.
    ASSERT_FALSE(journal->events.empty());
    // Messages of 60 KiB, nearly a hundred of them, come to almost 6 MiB, so the oldest have to
    // go. How many stay is left open here, as it follows from the limit.
    EXPECT_LT(journal->events.size(), static_cast<size_t>(sent));
    // A message gets a 32nd of the event's limit. The note calls that 2 KiB, which goes with an
    // event limit of 64 KiB. The rest of the event must come back unchanged.
    EXPECT_EQ(journal->events.back(), [&] {
        auto last = progress(sent);
        std::get<AgentStreamEvent::DirectorProgress>(last.data).message
            = huge.substr(0, max_journal_event_bytes / 32)
            + "\xE2\x80\xA6 (cut: longer than the limit of 2 KiB)";
        return last;
    }());
    // Measured on the serialized event, since that is what takes up room in the file, and not on
    // the message alone.
    for (const auto& event : journal->events)
        EXPECT_LE(journal_event_text(event).size(), max_journal_event_bytes);
}

namespace {

constexpr std::string_view streamed_key = "sk-proj-Q7fZ3kLm9XvB2nRt8YwE5aJc1HdG6pUs";

// The text of the channel's textDelta events, joined, and how many there were.
std::pair<std::string, size_t> streamed_text(const RecordingChannel& channel)
{
    // The pieces are joined because scrubbing may hold text back and send it with a later piece,
    // so the pieces that arrive need not match those that were sent.
    std::string joined;
    size_t count = 0;
    for (const AgentStreamEvent& event : channel.events()) {
        if (const auto* text = std::get_if<AgentStreamEvent::TextDelta>(&event.data)) {
            joined += text->delta;
            ++count;
        }
    }
    return {joined, count};
}

} // namespace

TEST(LocalAgentRunHandle, TextPiecesAreScrubbedAsOneTextAndWhatIsHeldGoesOutBeforeTheNextKindOfEvent)
{
    // The run is not handed this key. The test relies on the object merely existing for the key to
    // be scrubbed, so it has to live as long as the run does.
    const crypto::SecretString key(streamed_key);
    AgentRunFixture run;
    // The text holds the whole key once and ends with the key's first five characters, which makes
    // one certain match and one that is still open.
    const std::string said = "Your key is " + std::string(streamed_key) + ", and this one sk-pr";
    // "Your key is " is exactly 12 characters long, so the 40 characters of the key fill the next
    // three pieces and the first four characters of another. No piece contains it whole, and
    // scrubbing piece by piece would let it through.
    for (size_t at = 0; at < said.size(); at += 12)
        ASSERT_TRUE(run.sink.send({AgentStreamEvent::TextDelta {said.substr(at, 12)}}));
    // "sk-pr" could begin the key: it waits.
    auto [joined, pieces] = streamed_text(*run.channel);
    EXPECT_EQ(joined, "Your key is [redacted], and this one ");
    // Looks for fragments as well: an empty string means that no telling part of the key was
    // found, where a search for the whole key would miss a piece of it.
    EXPECT_EQ(test_support::leaked_run(joined, streamed_key), "");
    for (const AgentStreamEvent& event : run.channel->events())
        EXPECT_EQ(test_support::leaked_run(event.body(), streamed_key), "") << event.body();

    // Another kind of event ends the text: the held tail goes first, scrubbed as an end.
    ASSERT_TRUE(run.sink.send(handle_usage_event(3)));
    std::tie(joined, pieces) = streamed_text(*run.channel);
    // The open "sk-pr" is redacted at the end of the text and not released, since by then it can
    // no longer be ruled out as the start of the key.
    EXPECT_EQ(joined, "Your key is [redacted], and this one [redacted]");
    // The usage event is last, so the held tail went out ahead of it and the channel sees the text
    // and the other events in the order they were sent.
    EXPECT_EQ(run.channel->types().back(), "usage");

    // So does the run's end.
    ASSERT_TRUE(run.sink.send({AgentStreamEvent::TextDelta {"Bye sk-proj-Q"}}));
    ASSERT_TRUE(test_support::end_run(run.handle, AgentRunTerminal::completed(sample_result())));
    std::tie(joined, pieces) = streamed_text(*run.channel);
    // "Bye " goes through, and "sk-proj-Q", the first nine characters of the key, is redacted. The
    // earlier text is not sent again, so scrubbing starts afresh after the usage event.
    EXPECT_EQ(joined, "Your key is [redacted], and this one [redacted]Bye [redacted]");
    EXPECT_EQ(run.channel->types().back(), "done");
}

TEST(LocalAgentRunHandle, TextWithoutSecretsArrivesWholeAsItWasSent)
{
    // A key has to exist here too; otherwise there would be nothing to look for, and the test
    // would not show that harmless text survives the scrubbing.
    const crypto::SecretString key(streamed_key);
    AgentRunFixture run;
    const std::string said = "The intro runs for three seconds, then the title fades.";
    for (size_t at = 0; at < said.size(); at += 5)
        ASSERT_TRUE(run.sink.send({AgentStreamEvent::TextDelta {said.substr(at, 5)}}));
    // The end releases whatever is still held back, so the comparison below sees the complete
    // text.
    ASSERT_TRUE(test_support::end_run(run.handle, AgentRunTerminal::completed(sample_result())));
    EXPECT_EQ(streamed_text(*run.channel).first, said);
}
