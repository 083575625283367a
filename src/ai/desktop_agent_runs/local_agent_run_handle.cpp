#include "ai/desktop_agent_runs/local_agent_run_handle.h"

#include "ai/desktop_agent_runs/journal_event_texts.h"
#include "ai/desktop_agent_runs/journal_writer.h"
#include "ai/records/agent_diagnostics.h"
#include "model/agent_text_stream.h"
#include "platform/files.h"
#include "platform/name_changes.h"
#include "platform/text/text.h"

#include <atomic>
#include <cerrno>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace desktop_agent_runs {

namespace {

// The journal as memory holds it, without its events: those live as file texts in the run's
// journal writer, which has the only copy.
struct JournalState {
    LocalAgentRunJournal journal;
    // Held while the run is live; let go once its final journal is written.
    std::optional<RunLock> run_lock;
    // The model's text reaches the page in pieces, each its own message: they are scrubbed as the
    // one text they make, so a key cut across pieces is masked all the same.
    model::AgentTextStream text;
};

constexpr std::string_view terminal_without_outcome_text
    = "The desktop agent journal is terminal without an in-memory outcome.";

// The event that ends a run with `terminal`.
model::AgentStreamEvent terminal_event(const AgentRunTerminal& terminal)
{
    if (const auto* failed = std::get_if<AgentRunTerminal::Failed>(&terminal.value))
        return {model::AgentStreamEvent::Error {failed->message}};
    if (const auto* canceled = std::get_if<AgentRunTerminal::Canceled>(&terminal.value))
        return {model::AgentStreamEvent::Stopped {canceled->result.run_id}};
    return {model::AgentStreamEvent::Done {std::get<AgentRunTerminal::Completed>(terminal.value).result}};
}

// The reply of the run commands as text: the result's compact form, or the failure as the error.
Result<std::string> reply_text(const AgentRunTerminal& terminal)
{
    return TRY(terminal.reply()).body();
}

// The compact text of the "result" member of a done event's compact text. A done event is its tag
// and then its result, so the member is the text between that opening and the closing brace.
std::optional<std::string_view> done_result_text(std::string_view event)
{
    constexpr std::string_view opening = R"({"type":"done","result":)";
    if (!event.starts_with(opening) || !event.ends_with('}')) return std::nullopt;
    return event.substr(opening.size(), event.size() - opening.size() - 1);
}

// The journals a run's start pruned, renamed out of the way: the run's background writer removes
// them, or this does when the start fails.
struct RetiredJournals {
    std::vector<fs::path> paths;
    RetiredJournals() = default;
    RetiredJournals(const RetiredJournals&) = delete;
    RetiredJournals& operator=(const RetiredJournals&) = delete;
    ~RetiredJournals() { remove(paths); }
    static void remove(const std::vector<fs::path>& paths)
    {
        for (const fs::path& path : paths)
            (void)files::remove_file(path);
    }
};

// A first journal write that failed may have named the file all the same (the flush of its folder
// failed after): a run refused at its start must not leave a journal that says it is running. No
// other process writes this id's journal, as this one holds the run's lock. Removed; where even that
// fails, the file is made to say that the run failed.
void forget_refused_journal(const fs::path& path, LocalAgentRunJournal journal, const std::string& error)
{
    const files::NameChange removed = files::remove_file(path);
    if (removed.made || removed.error == ENOENT) return;
    journal.status = LocalAgentRunStatus::Failed;
    journal.error = error;
    (void)write_journal(path, journal);
}

} // namespace

struct LocalAgentRunInner {
    LocalAgentRunInner(
        fs::path path, JournalStore store, const timeutil::Clock& run_clock, JournalState state)
        : journal_path(std::move(path))
        , journal_folder(std::move(store.folder))
        , legacy_conversation_id(std::move(store.legacy_conversation_id))
        , clock(run_clock)
        , run_id(state.journal.run_id)
        , writer(JournalWriter::create(journal_path, state.journal, kept_events))
        , journal("Desktop agent journal lock was poisoned.", std::move(state))
    {
    }
    // The last handle of a run waits for its journal's queued writes and pruning: nothing of the
    // run touches its folder once it is gone (a test's or the app's folders may go next).
    ~LocalAgentRunInner() { writer->flush(); }
    LocalAgentRunInner(const LocalAgentRunInner&) = delete;
    LocalAgentRunInner& operator=(const LocalAgentRunInner&) = delete;

    const fs::path journal_path;
    const fs::path journal_folder;
    const std::string legacy_conversation_id;
    const timeutil::Clock& clock;
    const std::string run_id;
    const std::shared_ptr<JournalWriter> writer;
    tasks::Broadcast<AgentRunTerminal> outcome;
    Guarded<JournalState> journal;
    Guarded<EventDeliveryState> delivery {"Desktop agent event delivery lock was poisoned."};

    // Buffers the event and hands it to every channel, dropping the channels that fail. Skipped
    // when the delivery lock is broken.
    void deliver(const model::AgentStreamEvent& event)
    {
        // One text for every channel and the replay: a "projectChanged" carries the whole project.
        deliver_text(std::make_shared<const std::string>(event.body()));
    }

    // Sends what the text stream still holds, as the text's last piece: its end has come (another
    // kind of event, or the run's end). Under the journal lock.
    void deliver_held_text(JournalState& state)
    {
        if (auto rest = state.text.finish()) deliver(*rest);
    }

    void deliver_text(bridge::SharedMessage body)
    {
        auto state = delivery.lock();
        if (!state) return;
        std::erase_if((*state)->channels,
            [&](const bridge::ChannelPtr& channel) { return !channel->try_send_shared(body); });
        size_t bytes = replay_bytes.load(std::memory_order_relaxed) + body->size();
        (*state)->replay.push_back(std::move(body));
        while ((*state)->replay.size() > kept_events) {
            bytes -= (*state)->replay.front()->size();
            (*state)->replay.pop_front();
        }
        replay_bytes.store(bytes, std::memory_order_relaxed);
    }
    // The bytes of the replay buffer's texts; written under the delivery lock, read without it.
    std::atomic<size_t> replay_bytes {0};

    // After the reply: pruning decides nothing the run's caller waits for. Called by the one that
    // recorded the run's end, after that.
    void prune_after_end() const
    {
        writer->after_writes([folder = journal_folder, id = legacy_conversation_id, path = journal_path,
                                 finished_at = written_finished_at] {
            (void)prune_terminal_journals(folder, id, path, finished_at);
        });
    }
    // The journal's creation time once its finished state is written: the pruning after the run
    // need not read the whole journal again to learn it.
    std::optional<int64_t> written_finished_at;
};

Result<model::MotionAgentResult> AgentRunTerminal::reply() const
{
    if (const auto* failed = std::get_if<Failed>(&value)) return fail(failed->message);
    if (const auto* completed = std::get_if<Completed>(&value)) return completed->result;
    return std::get<Canceled>(value).result;
}

Result<LocalAgentRunHandle> LocalAgentRunHandle::create(const fs::path& agent_conversations_dir,
    const fs::path& project_folder, const model::MotionAgentRequest& request, bridge::ChannelPtr on_event,
    const timeutil::Clock* clock)
{
    // The id becomes a file name.
    if (!ai::is_report_id(request.run_id)) return fail("The agent run id contains unsupported characters.");
    JournalStore store = TRY(journal_store(agent_conversations_dir, project_folder));
    RetiredJournals retired;
    TRY(prune_terminal_journals(
        store.folder, store.legacy_conversation_id, std::nullopt, std::nullopt, &retired.paths));

    fs::path path = desktop_agent_runs::journal_path(store.folder, request.run_id);
    std::error_code error;
    if (fs::symlink_status(path, error).type() != fs::file_type::not_found)
        return fail("A desktop agent run with this id already exists.");
    auto lock = TRY(RunLock::try_acquire(store.folder, request.run_id));
    // Another process is starting a run of this id at this moment.
    if (!lock) return fail("A desktop agent run with this id already exists.");

    const timeutil::Clock& run_clock = clock ? *clock : timeutil::system_clock();
    const int64_t now = run_clock.now_ms();
    JournalState state;
    LocalAgentRunJournal& journal = state.journal;
    journal.run_id = request.run_id;
    const std::string_view given = request.conversation_id ? text::trim(*request.conversation_id) : "";
    journal.conversation_id = given.empty() ? store.legacy_conversation_id : std::string(given);
    journal.status = LocalAgentRunStatus::Running;
    journal.request = PersistedAgentRequest::from(request);
    journal.created_at = now;
    journal.updated_at = now;
    // Like every journal write, on disk before it is named, so that a crash of the machine leaves
    // no empty journal behind. It is made here, not by the background writer: a second process
    // must find the id taken once this returns.
    const auto created = create_journal_file(path, journal, take_prepared_file(store.folder));
    if (!created) {
        forget_refused_journal(path, journal, created.error());
        return fail(created.error());
    }
    if (*created == files::Created::Existed) return fail("A desktop agent run with this id already exists.");
    state.run_lock = std::move(lock);

    auto inner = std::make_shared<LocalAgentRunInner>(
        std::move(path), std::move(store), run_clock, std::move(state));
    if (on_event) (*inner->delivery.lock())->channels.push_back(std::move(on_event));
    inner->writer->after_writes(
        [paths = std::exchange(retired.paths, {})] { RetiredJournals::remove(paths); });
    return LocalAgentRunHandle(std::move(inner));
}

Result<void> AgentEventSink::send(model::AgentStreamEvent event) const
{
    auto state = TRY(m_inner->journal.lock());
    if (state->journal.is_terminal()) return {};
    for (const model::AgentStreamEvent& out : state->text.pass(std::move(event))) {
        m_inner->deliver(out);
        if (!out.is_durable()) continue;
        state->journal.updated_at = m_inner->clock.now_ms();
        // Noted under the journal lock, so the writer gets the events in send order. The file
        // follows on the background writer; the run's final write takes up whatever is still
        // pending.
        m_inner->writer->append(bounded_journal_event_text(out), state->journal.updated_at);
    }
    return {};
}

Result<tasks::BroadcastReceiver<AgentRunTerminal>> LocalAgentRunHandle::attach(
    bridge::ChannelPtr on_event) const
{
    auto state = TRY(m_inner->delivery.lock());
    for (const auto& body : state->replay)
        (void)on_event->try_send_shared(body);
    state->channels.push_back(std::move(on_event));
    return m_inner->outcome.subscribe();
}

Result<std::string> LocalAgentRunHandle::complete_with_reply(AgentRunTerminal terminal) const
{
    if (!TRY(record_terminal(terminal))) {
        // Recorded before: the first outcome stands.
        if (auto recorded = m_inner->outcome.current()) return reply_text(*recorded);
        return fail(std::string(terminal_without_outcome_text));
    }
    Result<std::string> reply = fail(std::string());
    if (auto* completed = std::get_if<AgentRunTerminal::Completed>(&terminal.value)) {
        // The result, with its whole project, is written once: the reply is the done event's
        // "result" member, cut out of the event's text.
        model::AgentStreamEvent event {model::AgentStreamEvent::Done {std::move(completed->result)}};
        auto text = std::make_shared<const std::string>(event.body());
        completed->result = std::move(std::get<model::AgentStreamEvent::Done>(event.data).result);
        const auto member = done_result_text(*text);
        reply = member ? std::string(*member) : completed->result.body();
        m_inner->deliver_text(std::move(text));
    } else {
        m_inner->deliver(terminal_event(terminal));
        reply = reply_text(terminal);
    }
    m_inner->outcome.publish(std::move(terminal));
    m_inner->prune_after_end();
    return reply;
}

namespace {

// What a run did, for a reply whose journal could not say it: the files it changed stay changed
// whatever became of the journal, and the user must not take the run for one that did nothing.
std::string what_the_run_did(const AgentRunTerminal& terminal)
{
    if (const auto* failed = std::get_if<AgentRunTerminal::Failed>(&terminal.value))
        return fmt::format("The run had failed: {}", failed->message);
    const bool canceled = std::holds_alternative<AgentRunTerminal::Canceled>(terminal.value);
    const model::MotionAgentResult& result = canceled
        ? std::get<AgentRunTerminal::Canceled>(terminal.value).result
        : std::get<AgentRunTerminal::Completed>(terminal.value).result;
    const std::string_view ended = canceled ? "was stopped"
        : result.partial                    ? "finished with some scenes skipped"
                                            : "completed";
    if (result.changed_paths.empty())
        return fmt::format("The run {} without changing any project file.", ended);
    return fmt::format("The run {} and changed {}.", ended, fmt::join(result.changed_paths, ", "));
}

} // namespace

Result<bool> LocalAgentRunHandle::record_terminal(AgentRunTerminal& terminal) const
{
    auto state = TRY(m_inner->journal.lock());
    if (state->journal.is_terminal()) return false;
    m_inner->deliver_held_text(*state);
    LocalAgentRunJournal& journal = state->journal;
    journal.updated_at = m_inner->clock.now_ms();
    std::visit(
        [&journal]<class Alternative>(const Alternative& outcome) {
            if constexpr (std::is_same_v<Alternative, AgentRunTerminal::Failed>) {
                journal.status = LocalAgentRunStatus::Failed;
                journal.result.reset();
                journal.error = text::cut_to_bytes(outcome.message, max_journal_error_bytes);
            } else {
                const bool canceled = std::is_same_v<Alternative, AgentRunTerminal::Canceled>;
                journal.status = canceled    ? LocalAgentRunStatus::Canceled
                    : outcome.result.partial ? LocalAgentRunStatus::Partial
                                             : LocalAgentRunStatus::Succeeded;
                journal.result = PersistedMotionAgentResult::from(outcome.result);
                journal.error.reset();
            }
        },
        terminal.value);
    // The reply follows this write, which is on disk when it returns.
    if (auto written = m_inner->writer->finish(journal); !written) {
        std::string message = fmt::format(
            "The desktop agent finished, but its terminal journal could not be persisted: {} {}",
            written.error(), what_the_run_did(terminal));
        journal.status = LocalAgentRunStatus::Failed;
        journal.result.reset();
        journal.error = message;
        terminal = AgentRunTerminal::failed(std::move(message));
        // The file holds the last progress, which says the run is going on, or the outcome
        // written all the same when only the flush after naming it failed: the failure the reply
        // gives is written once more, so that the journal ends as the reply does.
        if (m_inner->writer->finish(journal)) m_inner->written_finished_at = journal.created_at;
    } else {
        m_inner->written_finished_at = journal.created_at;
    }
    // Let go by the background writer: the finished journal already tells every other process that
    // the run is over. Started with the pruning that both callers
    // note once the outcome is delivered, so that the run's end wakes the writer once.
    m_inner->writer->after_writes(
        [lock = std::exchange(state->run_lock, std::nullopt)] {}, JournalWriter::Start::WithNextJob);
    return true;
}

void LocalAgentRunHandle::interrupt_on_shutdown() const
{
    {
        auto state = m_inner->journal.lock();
        if (!state || (*state)->journal.is_terminal()) return;
        m_inner->deliver_held_text(**state);
        LocalAgentRunJournal& journal = (*state)->journal;
        journal.status = LocalAgentRunStatus::Interrupted;
        journal.result.reset();
        journal.error = std::string(interrupted_text);
        journal.updated_at = m_inner->clock.now_ms();
        if (m_inner->writer->finish(journal)) m_inner->written_finished_at = journal.created_at;
        (*state)->run_lock.reset();
        m_inner->deliver(
            model::AgentStreamEvent {model::AgentStreamEvent::Error {std::string(interrupted_text)}});
        m_inner->outcome.publish(AgentRunTerminal::failed(std::string(interrupted_text)));
    }
    m_inner->prune_after_end();
}

void LocalAgentRunHandle::flush() const
{
    m_inner->writer->flush();
}

void LocalAgentRunHandle::after_journal_writes(std::move_only_function<void()> job) const
{
    m_inner->writer->after_writes(std::move(job));
}

bool LocalAgentRunHandle::is_terminal() const
{
    if (m_inner->outcome.published()) return true;
    auto state = m_inner->journal.lock();
    return !state || (*state)->journal.is_terminal();
}

size_t LocalAgentRunHandle::held_bytes() const
{
    return m_inner->replay_bytes.load(std::memory_order_relaxed);
}

const std::string& LocalAgentRunHandle::run_id() const
{
    return m_inner->run_id;
}

const fs::path& LocalAgentRunHandle::journal_path() const
{
    return m_inner->journal_path;
}

} // namespace desktop_agent_runs
