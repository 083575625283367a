#include "ai/desktop_agent_runs/terminal_run.h"

#include "ai/desktop_agent_runs/journal_store.h"
#include "ai/desktop_agent_runs/journal_writer.h"
#include "ai/desktop_agent_runs/local_agent_run_handle.h"
#include "ai/desktop_agent_runs/local_agent_run_journal.h"
#include "ai/records/agent_diagnostics.h"
#include "project/load.h"

#include <fmt/format.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace desktop_agent_runs {

namespace {

void send_event(const bridge::ChannelPtr& channel, const model::AgentStreamEvent& event)
{
    (void)channel->try_send(event.body());
}

} // namespace

Result<std::optional<model::MotionAgentResult>> load_terminal_run(const fs::path& agent_conversations_dir,
    const fs::path& project_folder, std::string_view run_id, const bridge::ChannelPtr& on_event,
    const timeutil::Clock* clock)
{
    // The id becomes a file name.
    if (!ai::is_report_id(run_id)) return fail("The agent run id contains unsupported characters.");
    const JournalStore store = TRY(journal_store(agent_conversations_dir, project_folder));
    const fs::path path = journal_path(store.folder, run_id);
    // Followed through a link: a link that names nothing finds no run, as a missing file does.
    struct stat status { };
    if (::stat(path.c_str(), &status) != 0) return std::optional<model::MotionAgentResult>();
    // A run of this process replays every event it has sent.
    flush_journal_writes();
    LocalAgentRunJournal journal = TRY(read_journal(path, store.legacy_conversation_id));

    // A journal that says running is either a live run of another editor process, which holds
    // its lock, or one whose process ended. Only the second may be marked interrupted; the journal
    // is read again under the lock, as the run may have ended in between.
    std::optional<RunLock> lock;
    if (!journal.is_terminal()) {
        lock = TRY(RunLock::try_acquire(store.folder, run_id));
        if (lock) journal = TRY(read_journal(path, store.legacy_conversation_id));
    }

    for (const auto& event : journal.events)
        send_event(on_event, event);

    using Status = LocalAgentRunStatus;
    switch (journal.status) {
    case Status::Succeeded:
    case Status::Partial:
    case Status::Canceled: {
        if (!journal.result)
            return fail(fmt::format("Desktop agent run {} has no persisted terminal result.", run_id));
        auto project = TRY(project::load_project_from_root(project_folder));
        model::MotionAgentResult result = journal.result->with_project(std::move(project));
        if (journal.status == Status::Canceled)
            send_event(on_event, {model::AgentStreamEvent::Stopped {std::string(run_id)}});
        else
            send_event(on_event, {model::AgentStreamEvent::Done {result}});
        return std::optional<model::MotionAgentResult>(std::move(result));
    }
    case Status::Failed:
    case Status::Interrupted: {
        std::string message
            = journal.error.value_or("The desktop agent run ended before it produced a result.");
        send_event(on_event, {model::AgentStreamEvent::Error {message}});
        return fail(std::move(message));
    }
    case Status::Running:
        break;
    }
    if (!lock) return fail(std::string(running_elsewhere_text));
    std::string message(interrupted_text);
    journal.status = Status::Interrupted;
    journal.error = message;
    journal.updated_at = (clock ? *clock : timeutil::system_clock()).now_ms();
    TRY(write_journal(path, journal));
    send_event(on_event, {model::AgentStreamEvent::Error {message}});
    return fail(std::move(message));
}

} // namespace desktop_agent_runs
