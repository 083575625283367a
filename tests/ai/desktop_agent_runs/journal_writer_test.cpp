#include "ai/desktop_agent_runs/journal_store.h"
#include "ai/desktop_agent_runs/local_agent_run_handle.h"
#include "ai/desktop_agent_runs/local_agent_run_journal.h"
#include "platform/files.h"
#include "support/agent_run.h"
#include "support/eventually.h"
#include "support/files.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace desktop_agent_runs;
using model::AgentStreamEvent;
using test_support::AgentRunFixture;
namespace fs = std::filesystem;

namespace {

AgentStreamEvent writer_usage_event(uint64_t tokens)
{
    return {AgentStreamEvent::Usage {tokens, tokens, 2 * tokens}};
}

model::MotionAgentResult writer_finished_result()
{
    model::MotionAgentResult result;
    result.run_id = "run-1";
    result.message = "Done.";
    result.changed = true;
    result.changed_paths = {"code/intro.js"};
    result.model = "test/model";
    return result;
}

// The journal the synchronous writer would have made of a run with `events` that ended with
// `result`: the whole-record text of the record, independent of the live run's pieces.
std::string writer_expected_final_text(
    const LocalAgentRunJournal& on_disk, std::vector<AgentStreamEvent> events)
{
    LocalAgentRunJournal journal = on_disk;
    if (events.size() > kept_events)
        events.erase(events.begin(), events.end() - static_cast<long>(kept_events));
    journal.events = std::move(events);
    return journal_text(journal);
}

// The events delivered to the front end before the terminal one that the journal keeps.
std::vector<AgentStreamEvent> delivered_durable_events(const test_support::RecordingChannel& channel)
{
    std::vector<AgentStreamEvent> out;
    for (auto& event : channel.events()) {
        if (event.tag() == "done" || event.tag() == "error" || event.tag() == "stopped") break;
        if (event.is_durable()) out.push_back(std::move(event));
    }
    return out;
}

} // namespace

TEST(RunJournalWriter, ManySendsThenTheEndLeaveTheBytesTheSynchronousWriterWrites)
{
    for (const uint64_t count : {0u, 1u, 7u, 499u, 500u, 501u, 1234u}) {
        AgentRunFixture run;
        std::vector<AgentStreamEvent> sent;
        for (uint64_t i = 1; i <= count; ++i) {
            ASSERT_TRUE(run.sink.send(writer_usage_event(i)));
            sent.push_back(writer_usage_event(i));
            ASSERT_TRUE(run.sink.send({AgentStreamEvent::TextDelta {"x"}}));
        }
        ASSERT_TRUE(test_support::end_run(run.handle, AgentRunTerminal::completed(writer_finished_result())));
        // The file is final when the end returns; nothing queued before may change it later.
        const std::string at_reply = test_support::read_text(run.handle.journal_path());
        run.handle.flush();
        EXPECT_EQ(test_support::read_text(run.handle.journal_path()), at_reply) << count;
        // The version the final write replaced is gone once the writer is done; what is left under
        // a temporary name is at most the empty file made for the next run.
        for (const auto& entry : fs::directory_iterator(run.handle.journal_path().parent_path())) {
            if (files::is_temporary_file_name(entry.path().filename().native())) {
                EXPECT_EQ(fs::file_size(entry.path()), 0u) << count << " " << entry.path();
            }
        }

        auto journal = read_journal(run.handle.journal_path(), "legacy-unused");
        ASSERT_TRUE(journal) << journal.error();
        EXPECT_EQ(journal->status, LocalAgentRunStatus::Succeeded) << count;
        EXPECT_EQ(at_reply, writer_expected_final_text(*journal, sent)) << count;
    }
}

TEST(RunJournalWriter, SendsRacingTheEndLeaveTheEventsDeliveredBeforeItAndNothingOlder)
{
    for (int round = 0; round < 20; ++round) {
        AgentRunFixture run;
        std::atomic<bool> go = false;
        std::vector<std::thread> senders;
        for (uint64_t thread = 0; thread < 3; ++thread) {
            senders.emplace_back([&, thread] {
                while (!go.load())
                    std::this_thread::yield();
                for (uint64_t i = 0; i < 300; ++i)
                    if (!run.sink.send(writer_usage_event(thread * 1000 + i))) return;
            });
        }
        go.store(true);
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
        const bool failed = round % 2 == 1;
        auto ended = test_support::end_run(run.handle,
            failed ? AgentRunTerminal::failed("The provider refused the key.")
                   : AgentRunTerminal::completed(writer_finished_result()));
        ASSERT_TRUE(ended);
        const std::string at_reply = test_support::read_text(run.handle.journal_path());
        for (auto& sender : senders)
            sender.join();
        run.handle.flush();
        // No send after the end and no write queued before it reached the file.
        EXPECT_EQ(test_support::read_text(run.handle.journal_path()), at_reply) << round;

        auto journal = read_journal(run.handle.journal_path(), "legacy-unused");
        ASSERT_TRUE(journal) << journal.error();
        EXPECT_EQ(journal->status, failed ? LocalAgentRunStatus::Failed : LocalAgentRunStatus::Succeeded);
        // Exactly the durable events the front end got before the end, in the same order.
        EXPECT_EQ(at_reply, writer_expected_final_text(*journal, delivered_durable_events(*run.channel)))
            << round;
    }
}

TEST(RunJournalWriter, ProgressReachesTheFileWithoutAnExplicitFlushAndAListingSeesItAtOnce)
{
    AgentRunFixture run;
    for (uint64_t i = 1; i <= 40; ++i)
        ASSERT_TRUE(run.sink.send(writer_usage_event(i)));

    // A listing of this process waits for the run's pending writes.
    const JournalStore store = journal_store(run.conversations, run.project).value();
    auto listed = sorted_journals(store);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().events.size(), 40u);
    EXPECT_EQ(listed->front().events.back(), writer_usage_event(40));

    // Left alone, the background writer brings the file up to date by itself.
    ASSERT_TRUE(run.sink.send(writer_usage_event(41)));
    Result<LocalAgentRunJournal> journal = fail("not read yet");
    const bool caught_up = test_support::eventually(
        [&] {
            journal = read_journal(run.handle.journal_path(), "legacy-unused");
            return !journal || (!journal->events.empty() && journal->events.back() == writer_usage_event(41));
        },
        std::chrono::seconds(120));
    ASSERT_TRUE(journal) << journal.error();
    EXPECT_TRUE(caught_up) << "the journal never caught up";
}

TEST(RunJournalWriter, InterruptingARunWithPendingProgressWritesItAllWithTheInterruption)
{
    AgentRunFixture run;
    std::vector<AgentStreamEvent> sent;
    for (uint64_t i = 1; i <= 30; ++i) {
        ASSERT_TRUE(run.sink.send(writer_usage_event(i)));
        sent.push_back(writer_usage_event(i));
    }
    run.handle.interrupt_on_shutdown();
    const std::string at_return = test_support::read_text(run.handle.journal_path());
    auto journal = read_journal(run.handle.journal_path(), "legacy-unused");
    ASSERT_TRUE(journal) << journal.error();
    EXPECT_EQ(journal->status, LocalAgentRunStatus::Interrupted);
    EXPECT_EQ(at_return, writer_expected_final_text(*journal, sent));
}

TEST(RunJournalWriter, TheEndsPruningAfterTheReplyKeepsWhatPruningTheStoreDirectlyKeeps)
{
    // Two identical stores of 101 older finished journals and one running; one run ends in the
    // first, and the second is pruned directly with that run's journal protected.
    auto fill = [](const fs::path& folder) {
        for (int i = 0; i < 101; ++i) {
            LocalAgentRunJournal old;
            old.run_id = "old-" + std::to_string(i);
            old.conversation_id = "chat";
            old.status = LocalAgentRunStatus::Succeeded;
            old.request.message = "Old";
            old.request.model = "m";
            old.created_at = 1000 + (i * 37) % 101;
            old.updated_at = old.created_at;
            ASSERT_TRUE(write_journal(journal_path(folder, old.run_id), old));
        }
        LocalAgentRunJournal live;
        live.run_id = "still-running";
        live.conversation_id = "chat";
        live.request.message = "Live";
        live.request.model = "m";
        ASSERT_TRUE(write_journal(journal_path(folder, live.run_id), live));
    };
    auto names = [](const fs::path& folder) {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().extension() == ".json") out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    };

    AgentRunFixture run;
    const fs::path folder = run.handle.journal_path().parent_path();
    fill(folder);
    test_support::TempDir other;
    fill(other.path());

    auto ended = test_support::end_run(run.handle, AgentRunTerminal::completed(writer_finished_result()));
    ASSERT_TRUE(ended);
    run.handle.flush();
    auto finished = run.journal();
    ASSERT_TRUE(write_journal(other / "run-1.json", finished));
    ASSERT_TRUE(prune_terminal_journals(other.path(), "legacy-unused", other / "run-1.json"));

    EXPECT_EQ(names(folder), names(other.path()));
    // The two oldest of the 102 finished journals went; the running one stays.
    EXPECT_EQ(names(folder).size(), kept_terminal_journals + 1);
    EXPECT_TRUE(fs::exists(run.handle.journal_path()));
    EXPECT_TRUE(fs::exists(folder / "still-running.json"));
}
