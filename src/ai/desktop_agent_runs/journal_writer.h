#pragma once

// Writes one live run's journal file off its senders' threads. A durable progress event is noted
// in memory and the process's journal writer thread writes the newest state, taking up every event
// that came in while it waited, so the sender of an event never waits for a file nor for the disk;
// work that only follows the writes (the store's pruning) goes to the background pool. The run's
// final write happens on the ending thread, after any write in progress and with everything noted
// before it, and is on disk when it returns; nothing is written after it, so the file never goes
// back to an older state. Every write forces its bytes to disk before they take the journal's
// name, so a crash of the machine leaves the last whole state, never an empty or torn file.
//
// Any thread. Readers of this process that need the file to hold every event noted so far call
// flush (one run) or flush_journal_writes (every live run).

#include "ai/desktop_agent_runs/journal_event_texts.h"
#include "ai/desktop_agent_runs/local_agent_run_journal.h"
#include "platform/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace desktop_agent_runs {

class WriterThread;

class JournalWriter : public std::enable_shared_from_this<JournalWriter> {
public:
    // A writer for the journal at `path` whose file holds `journal` (its events are not looked
    // at: the file starts with none). `kept` events at most are written, the oldest dropped first.
    static std::shared_ptr<JournalWriter> create(
        std::filesystem::path path, const LocalAgentRunJournal& journal, size_t kept);

    JournalWriter(const JournalWriter&) = delete;
    JournalWriter& operator=(const JournalWriter&) = delete;
    ~JournalWriter();

    // Notes one event's file text (journal_event_text) and the journal's new "updatedAt"; a
    // background write follows. Never waits for a file. Ignored after finish.
    void append(std::string event_text, int64_t updated_at);

    // Runs `job` on the background writer once the writes noted before it are done (after the
    // final write when called after finish): flush waits for it too. With Start::WithNextJob the
    // writer is not woken for it: it runs with the next job or write that does wake the writer, or
    // at flush. Each wake costs the thread that notes the job more than a small job takes.
    enum class Start { Now, WithNextJob };
    void after_writes(std::move_only_function<void()> job, Start start = Start::Now);

    // Returns once the file holds everything noted before the call and no background work is
    // going on: pending work is done on the caller's thread. A failed progress write is ignored,
    // as the next write or the final one supersedes it.
    void flush();

    // The final write: every event noted, with `journal`'s other members, on disk and in place
    // when this returns. Waits for a write in progress; later notes are ignored. Errors are the
    // write's.
    Result<void> finish(const LocalAgentRunJournal& journal);

private:
    JournalWriter(std::filesystem::path path, const LocalAgentRunJournal& journal, size_t kept);

    struct Pending {
        std::vector<std::string> events;
        std::optional<int64_t> updated_at;
        std::vector<std::move_only_function<void()>> jobs;
        bool empty() const { return events.empty() && !updated_at && jobs.empty(); }
    };

    // Takes the noted work under m_pending; the caller holds m_file.
    Pending take_pending();
    // Applies `pending` to the file's state; the caller holds m_file.
    void apply(Pending& pending);
    // Does what is pending; the caller holds m_file. True when it wrote a progress state.
    bool write_pending();
    friend class WriterThread;
    // What a background write is wanted for: progress goes to the process's writer thread, jobs
    // alone to the background pool.
    enum class Work { Progress, Jobs };
    // Has a background write take up what is pending.
    void schedule(Work work);
    // A background write: writes what is pending unless another thread holds the file.
    void write_in_background();

    // Holds m_file for one turn of writing; letting go wakes the background writer again when a
    // background write found the file taken meanwhile and work is waiting for one.
    class FileTurn {
    public:
        explicit FileTurn(JournalWriter& writer);
        // For m_file taken already.
        FileTurn(JournalWriter& writer, std::adopt_lock_t)
            : m_writer(writer)
        {
        }
        FileTurn(const FileTurn&) = delete;
        FileTurn& operator=(const FileTurn&) = delete;
        ~FileTurn();

    private:
        JournalWriter& m_writer;
    };
    // Makes m_final_temporary when there is none; the caller holds m_file.
    void prepare_final_temporary();

    const std::filesystem::path m_path;
    const size_t m_kept;

    // Held across a write: writes happen one at a time, each of a newer state than the last.
    std::mutex m_file;
    LocalAgentRunJournal m_journal;
    JournalEventTexts m_events;
    std::string m_head;
    std::string m_tail;
    // A progress state was written, by the background or by a flush.
    bool m_wrote_progress = false;

    std::mutex m_pending_mutex;
    Pending m_pending;
    // A background write is queued that will take up what is pending.
    bool m_scheduled = false;
    // A background write found the file taken and left its work to the thread holding it.
    bool m_file_wanted = false;
    bool m_finished = false;
    // An empty temporary file for the final write, made by a background write (held with m_file):
    // the final write, which the reply waits for, then makes no file.
    std::filesystem::path m_final_temporary;
};

// Flushes every live run's writer of this process (see JournalWriter::flush).
void flush_journal_writes();

// A file without a name in the journal folder `folder` for the next run's first write there, made
// by the background writer of the run that finished last; nothing when there is none. Making a
// file took longer than the rest of a run's start here: the file system's allocation of a new
// inode looks past every one freed in the last minutes.
std::optional<files::UnnamedFile> take_prepared_file(const std::filesystem::path& folder);

} // namespace desktop_agent_runs
