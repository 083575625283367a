#include "ai/desktop_agent_runs/local_agent_run_handle.h"
#include "ai/desktop_agent_runs/local_agent_run_journal.h"
#include "model/agent_stream_event.h"
#include "support/agent_run.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using model::AgentStreamEvent;

namespace {

// Writes all of `value` to `fd`; false when the pipe went away.
bool write_number(int fd, uint64_t value)
{
    return ::write(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

// When the writer reports an event: once its send has returned (the file follows from the run's
// background writer), or once the run's flush after it has returned (the file holds it).
enum class Report : uint8_t { AfterSend, AfterFlush };

// A run in `home` that sends durable usage events 1, 2, 3, ... forever, writing each number to
// `report` as `when` says.
[[noreturn]] void send_forever(const fs::path& home, int report, Report when)
{
    fs::create_directories(home / "project");
    auto handle = desktop_agent_runs::LocalAgentRunHandle::create(
        home / "conversations", home / "project", test_support::sample_agent_request("run-kill"), nullptr);
    if (!handle || !write_number(report, 0)) ::_exit(1);
    const desktop_agent_runs::AgentEventSink sink = handle->sink();
    for (uint64_t i = 1;; ++i) {
        if (!sink.send(AgentStreamEvent {AgentStreamEvent::Usage {i, i, 2 * i}})) ::_exit(1);
        // Streamed text between them is never journaled and must not disturb the file.
        if (!sink.send(AgentStreamEvent {AgentStreamEvent::TextDelta {"chunk"}})) ::_exit(1);
        if (when == Report::AfterFlush) handle->flush();
        if (!write_number(report, i)) ::_exit(1);
    }
}

// The journal of the run "run-kill" under `conversations`; empty while there is none.
fs::path find_kill_journal(const fs::path& conversations)
{
    std::error_code error;
    for (fs::recursive_directory_iterator it(conversations, error), end; !error && it != end;
         it.increment(error))
        if (it->path().filename() == "run-kill.json") return it->path();
    return {};
}

// Whether the run's journal under `conversations` holds at least one event.
bool journal_has_events(const fs::path& conversations)
{
    const fs::path file = find_kill_journal(conversations);
    if (file.empty()) return false;
    auto journal = desktop_agent_runs::read_journal(file, "legacy");
    return journal && !journal->events.empty();
}

} // namespace

class RunJournalKill : public testing::TestWithParam<Report> { };

// Killed at a random moment, the writer leaves a whole journal whose events are the last (at most
// 500) it sent, in order: all it flushed, and of the rest never more than it had sent.
TEST_P(RunJournalKill, AReaderFindsAWholeJournalWithTheDurableEventsSentBeforeAKillAtARandomMoment)
{
    const Report when = GetParam();
    std::mt19937 random(std::random_device {}());
    int kills_with_events = 0;
    for (int kill = 0; kill < 40; ++kill) {
        test_support::TempDir home;
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            send_forever(home.path(), report[1], when);
        }
        ::close(report[1]);

        // The run exists once its first report arrives; from then on any moment is a fair one.
        uint64_t acknowledged = 0;
        ASSERT_EQ(
            ::read(report[0], &acknowledged, sizeof acknowledged), static_cast<ssize_t>(sizeof acknowledged))
            << "the writer could not start its run";
        // Every other kill waits until the file holds events: a loaded machine may take longer than
        // the random delay to write the first one, and the check below must see real journals.
        if (kill % 2 == 1)
            test_support::eventually([&] { return journal_has_events(home / "conversations"); });
        std::uniform_int_distribution<int> delay_us(0, 20000);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the writer failed before the kill";
        // Every number the writer reported before it died is still in the pipe.
        for (uint64_t number;
             ::read(report[0], &number, sizeof number) == static_cast<ssize_t>(sizeof number);)
            acknowledged = number;
        ::close(report[0]);

        const fs::path conversations = home / "conversations";
        const fs::path journal_file = find_kill_journal(conversations);
        ASSERT_FALSE(journal_file.empty()) << "kill " << kill << ": no journal";
        auto journal = desktop_agent_runs::read_journal(journal_file, "legacy");
        ASSERT_TRUE(journal) << "kill " << kill << ": " << journal.error();
        EXPECT_EQ(journal->status, desktop_agent_runs::LocalAgentRunStatus::Running);

        // The events are the last (at most 500) usage events in order, ending with the last one
        // flushed and acknowledged or the one the kill cut short; without flushes, with any one
        // up to that.
        const auto& events = journal->events;
        const uint64_t newest
            = events.empty() ? 0 : std::get<AgentStreamEvent::Usage>(events.back().data).input_tokens;
        const uint64_t oldest_allowed = when == Report::AfterFlush ? acknowledged : 0;
        EXPECT_TRUE(newest >= oldest_allowed && newest <= acknowledged + 1)
            << "kill " << kill << ": journal ends at " << newest << ", " << acknowledged << " acknowledged";
        ASSERT_EQ(events.size(), std::min<uint64_t>(newest, 500)) << "kill " << kill;
        for (size_t i = 0; i < events.size(); ++i) {
            const uint64_t expected = newest - events.size() + 1 + i;
            EXPECT_EQ(
                events[i], (AgentStreamEvent {AgentStreamEvent::Usage {expected, expected, 2 * expected}}))
                << "kill " << kill << ", event " << i;
        }
        if (!events.empty()) ++kills_with_events;
    }
    // Half the kills came after events were written, so the check above saw real journals.
    EXPECT_GE(kills_with_events, 20);
}

INSTANTIATE_TEST_SUITE_P(Acknowledged, RunJournalKill, testing::Values(Report::AfterSend, Report::AfterFlush),
    [](const testing::TestParamInfo<Report>& info) {
        return info.param == Report::AfterSend ? std::string("AfterSend") : std::string("AfterFlush");
    });
