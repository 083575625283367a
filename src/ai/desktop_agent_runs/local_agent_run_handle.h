#pragma once

// The live side of one local agent run: its journal in memory and on disk, the front-end channels
// that receive its events, a replay buffer from which a reconnecting front end is brought up to
// date, and the cell in which the run's outcome is published once.
//
// Agent code emits progress only through AgentEventSink::send; the terminal events (stopped,
// done, error) come from complete_with_reply and interrupt_on_shutdown. Locks, always in this order: the
// journal lock, then the delivery lock or the journal writer's. Channels only enqueue, so
// delivering under them is safe. Progress reaches the file from a background writer (see
// journal_writer.h); the final write is made before complete_with_reply returns.

#include "ai/desktop_agent_runs/journal_store.h"
#include "ai/desktop_agent_runs/local_agent_run_journal.h"
#include "bridge/channel.h"
#include "model/agent_stream_event.h"
#include "model/motion_agent_request.h"
#include "model/motion_agent_result.h"
#include "platform/guarded.h"
#include "platform/result.h"
#include "platform/tasks.h"
#include "platform/time.h"

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace desktop_agent_runs {

// The at most 500 events the replay buffer and the journal keep, the oldest dropped first.
inline constexpr size_t kept_events = 500;

inline constexpr std::string_view interrupted_text
    = "This desktop agent run was interrupted when the app process closed. No unfinished scene batch was "
      "committed; start the request again.";

// The outcome of a run: completed (its result), canceled (its result) or failed (a message).
struct AgentRunTerminal {
    struct Completed {
        model::MotionAgentResult result;
        friend bool operator==(const Completed&, const Completed&) = default;
    };
    struct Canceled {
        model::MotionAgentResult result;
        friend bool operator==(const Canceled&, const Canceled&) = default;
    };
    struct Failed {
        std::string message;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    std::variant<Completed, Canceled, Failed> value;

    static AgentRunTerminal completed(model::MotionAgentResult result)
    {
        return {Completed {std::move(result)}};
    }
    static AgentRunTerminal canceled(model::MotionAgentResult result)
    {
        return {Canceled {std::move(result)}};
    }
    static AgentRunTerminal failed(std::string message) { return {Failed {std::move(message)}}; }

    // The reply of the run and resume commands: the result, or the failure as the error.
    Result<model::MotionAgentResult> reply() const;

    friend bool operator==(const AgentRunTerminal&, const AgentRunTerminal&) = default;
};

struct EventDeliveryState {
    // The events' channel texts, made once when each was sent and shared with the channels: a
    // reconnecting page gets the same bytes, and no copy of a project an event carries is made.
    std::deque<bridge::SharedMessage> replay;
    std::vector<bridge::ChannelPtr> channels;
};

struct LocalAgentRunInner;

class LocalAgentRunHandle;

// Emits one run's events. Cheap to copy; any thread.
class AgentEventSink {
public:
    // Delivers the event to every attached channel and the replay buffer, and journals it when
    // it is durable. Dropped silently once the run has ended. Fails only with "Desktop agent
    // journal lock was poisoned."; a failed journal write is not an error of the send.
    Result<void> send(model::AgentStreamEvent event) const;

private:
    friend class LocalAgentRunHandle;
    explicit AgentEventSink(std::shared_ptr<LocalAgentRunInner> inner)
        : m_inner(std::move(inner))
    {
    }
    std::shared_ptr<LocalAgentRunInner> m_inner;
};

// A shared reference to one run's state; copies refer to the same run.
class LocalAgentRunHandle {
public:
    // Starts the journal of `request`'s run in the project's store (pruning it first) and attaches
    // `on_event`. Fails for a run id that is not 1 to 128 of A-Z a-z 0-9 - . _ ("The agent run id
    // contains unsupported characters."), for an id whose journal exists ("A desktop agent run with
    // this id already exists."), and with the store's and the first write's texts; a start refused
    // at its first write leaves no journal. `clock` (null: the system clock) gives "createdAt" and
    // "updatedAt"; it must outlive the run.
    static Result<LocalAgentRunHandle> create(const std::filesystem::path& agent_conversations_dir,
        const std::filesystem::path& project_folder, const model::MotionAgentRequest& request,
        bridge::ChannelPtr on_event, const timeutil::Clock* clock = nullptr);

    // Sends the replay buffer to `on_event`, then attaches it; the receiver counts the outcome
    // present now as seen. Fails with "Desktop agent event delivery lock was poisoned.".
    Result<tasks::BroadcastReceiver<AgentRunTerminal>> attach(bridge::ChannelPtr on_event) const;

    // Records the outcome once: journal status, terminal event, publication. The finished journal
    // is on disk, under its name, for every process on return; only the store's pruning follows on
    // the run's background writer (flush waits for it). A second call replies with the first
    // outcome. A failed final write turns the outcome into the failure "The desktop agent finished,
    // but its terminal journal could not be persisted: {e}", followed by what the run did (how it
    // ended and the files it changed), which the journal is then written with (best effort: on a
    // full disk it keeps saying running, and a listing shows it interrupted once the run is over). Gives the
    // run command's reply: the result's compact text (taken from the done event's own text, so a project is
    // written once), or the outcome's failure as the error.
    Result<std::string> complete_with_reply(AgentRunTerminal terminal) const;

    // Marks a run that has not ended as interrupted (journal, error event, published failure);
    // does nothing for a finished run. Never fails.
    void interrupt_on_shutdown() const;

    // Returns once the journal file holds every event sent before the call and the disk flush and
    // pruning after the run's end are done. Progress reaches the file from a background writer; readers of
    // this process that need it all (tests, a resume, a listing) wait here instead.
    void flush() const;

    // Runs `job` on the run's background writer once the writes noted before it are done (see
    // JournalWriter::after_writes): work that the run's caller need not wait for rides along with
    // the run's own file work instead of waking a thread of its own. flush waits for it too.
    void after_journal_writes(std::move_only_function<void()> job) const;

    bool is_terminal() const;

    // The bytes of the texts in the run's replay buffer: what holding a finished run costs, as its
    // last events (a done event carries the result's whole message and the project) are kept for
    // a front end that reconnects.
    size_t held_bytes() const;

    AgentEventSink sink() const { return AgentEventSink(m_inner); }
    // The structured run benchmark gives its run context the handle's id through it.
    const std::string& run_id() const;
    const std::filesystem::path& journal_path() const;

private:
    // Journals `terminal` (turned into a failure when the final write fails) and lets the run's
    // lock go; false when the run had already ended.
    Result<bool> record_terminal(AgentRunTerminal& terminal) const;

    explicit LocalAgentRunHandle(std::shared_ptr<LocalAgentRunInner> inner)
        : m_inner(std::move(inner))
    {
    }
    std::shared_ptr<LocalAgentRunInner> m_inner;
};

} // namespace desktop_agent_runs
