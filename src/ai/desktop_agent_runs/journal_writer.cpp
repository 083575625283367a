#include "ai/desktop_agent_runs/journal_writer.h"

#include "platform/files.h"
#include "platform/name_changes.h"
#include "platform/tasks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace fs = std::filesystem;

namespace desktop_agent_runs {

namespace {

// The writers of this process's runs, so a listing or a resume can bring every file up to date
// first. Weak: a writer lives as long as its run's handles and queued jobs.
struct LiveWriters {
    std::mutex mutex;
    std::vector<std::weak_ptr<JournalWriter>> writers;
};

LiveWriters& live_writers()
{
    static LiveWriters writers;
    return writers;
}

// Journal folder -> the unnamed file made there for the next run's first write.
struct PreparedFiles {
    std::mutex mutex;
    std::unordered_map<std::string, files::UnnamedFile> files;
};

PreparedFiles& prepared_files()
{
    static PreparedFiles prepared;
    return prepared;
}

// Projects a process starts runs in; beyond them a folder's file is given up.
constexpr size_t prepared_folders = 16;

void prepare_first_write(const fs::path& folder)
{
    PreparedFiles& prepared = prepared_files();
    {
        std::lock_guard lock(prepared.mutex);
        if (prepared.files.contains(folder.native())) return;
    }
    auto made = files::make_unnamed_file(folder);
    if (!made) return;
    std::lock_guard lock(prepared.mutex);
    if (prepared.files.size() < prepared_folders) prepared.files.emplace(folder.native(), std::move(*made));
}

} // namespace

// The thread that writes the progress of every live run of this process, one writer's pending work
// after another. A sender hands work over by queueing its writer and, only when the thread sleeps,
// waking it through its futex word: a sender never waits for this thread, not even for a wake of
// its own that has not run yet, as a condition variable's signal can (a thread that never preempts
// its waker may not run for milliseconds on a loaded machine, and a pool's signal then waits).
class WriterThread {
public:
    // How long the thread looks for more work after a turn before it sleeps until woken.
    static constexpr std::chrono::milliseconds linger {1};

    // Queues `writer`'s background write and wakes the thread if it sleeps; without a thread (none
    // could be started) the write is done on the caller's thread.
    static void wake(std::shared_ptr<JournalWriter> writer)
    {
        static WriterThread* thread = start();
        if (!thread) {
            writer->write_in_background();
            return;
        }
        thread->queue(std::move(writer));
    }

private:
    // Never destroyed: like the task pools, the thread ends with the process.
    static WriterThread* start()
    {
        auto* thread = new WriterThread;
        try {
            std::thread(&WriterThread::run, thread).detach();
        } catch (const std::system_error&) {
            delete thread;
            return nullptr;
        }
        return thread;
    }

    void queue(std::shared_ptr<JournalWriter> writer)
    {
        bool sleeping = false;
        {
            std::lock_guard lock(m_mutex);
            m_writers.push_back(std::move(writer));
            sleeping = std::exchange(m_sleeping, false);
        }
        if (!sleeping) return;
        m_wakeups.fetch_add(1, std::memory_order_release);
        m_wakeups.notify_one();
    }

    void run()
    {
        // Like the background pool's threads, it never preempts its waker: the thread that noted
        // an event goes on to deliver it, or to flush and write it itself, which matters more than
        // writing the progress a moment sooner from here.
        const sched_param param {};
        (void)::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &param);
        std::unique_lock lock(m_mutex);
        bool busy = false;
        for (;;) {
            if (m_writers.empty() && busy) {
                // Looks again a moment later before sleeping until woken: the events of a burst
                // then reach this thread without a wake each, which costs their sender more than
                // noting the event, and their writes are taken up together.
                busy = false;
                lock.unlock();
                std::this_thread::sleep_for(linger);
                lock.lock();
                continue;
            }
            if (m_writers.empty()) {
                m_sleeping = true;
                const uint32_t seen = m_wakeups.load(std::memory_order_acquire);
                lock.unlock();
                m_wakeups.wait(seen, std::memory_order_acquire);
                lock.lock();
                continue;
            }
            busy = true;
            std::shared_ptr<JournalWriter> writer = std::move(m_writers.front());
            m_writers.pop_front();
            lock.unlock();
            try {
                writer->write_in_background();
            } catch (...) {
                // A failed write leaves the file as it was; the next one or the final one follows.
            }
            writer.reset();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::deque<std::shared_ptr<JournalWriter>> m_writers;
    // The thread waits on it with nothing to do; each wake changes it.
    bool m_sleeping = false;
    std::atomic<uint32_t> m_wakeups = 0;
};

JournalWriter::JournalWriter(fs::path path, const LocalAgentRunJournal& journal, size_t kept)
    : m_path(std::move(path))
    , m_kept(kept)
    , m_journal(journal)
{
    m_journal.events.clear();
}

std::shared_ptr<JournalWriter> JournalWriter::create(
    fs::path path, const LocalAgentRunJournal& journal, size_t kept)
{
    std::shared_ptr<JournalWriter> writer(new JournalWriter(std::move(path), journal, kept));
    LiveWriters& live = live_writers();
    std::lock_guard lock(live.mutex);
    std::erase_if(live.writers, [](const std::weak_ptr<JournalWriter>& weak) { return weak.expired(); });
    live.writers.push_back(writer);
    return writer;
}

void JournalWriter::append(std::string event_text, int64_t updated_at)
{
    {
        std::lock_guard lock(m_pending_mutex);
        if (m_finished) return;
        m_pending.events.push_back(std::move(event_text));
        m_pending.updated_at = updated_at;
        if (std::exchange(m_scheduled, true)) return;
    }
    schedule(Work::Progress);
}

void JournalWriter::after_writes(std::move_only_function<void()> job, Start start)
{
    {
        std::lock_guard lock(m_pending_mutex);
        m_pending.jobs.push_back(std::move(job));
        if (start == Start::WithNextJob || std::exchange(m_scheduled, true)) return;
    }
    schedule(Work::Jobs);
}

void JournalWriter::schedule(Work work)
{
    // Outside the pending lock: without a thread to hand it to, the work is done right here.
    if (work == Work::Progress) {
        WriterThread::wake(shared_from_this());
        return;
    }
    // On the pool whose threads never preempt their waker: the thread that has just made the final
    // write goes on to reply, which matters more than forcing it to the disk a moment sooner.
    tasks::background().detach([self = shared_from_this()] { self->write_in_background(); });
}

void JournalWriter::write_in_background()
{
    {
        std::lock_guard lock(m_pending_mutex);
        // Whoever holds the file takes up what is pending, or wakes the writer again as it lets go.
        // Waiting for it here would take up the events noted meanwhile just as it lets go, and a
        // caller that flushes right after noting them would then wait for a whole write of this
        // thread.
        if (!m_file.try_lock()) {
            m_file_wanted = true;
            return;
        }
    }
    FileTurn file(*this, std::adopt_lock);
    write_pending();
    // A run that writes progress will make a final write too: its file is made now, whether this
    // thread or a flush wrote the progress.
    if (m_wrote_progress) prepare_final_temporary();
}

JournalWriter::FileTurn::FileTurn(JournalWriter& writer)
    : m_writer(writer)
{
    m_writer.m_file.lock();
}

JournalWriter::FileTurn::~FileTurn()
{
    bool wake = false;
    Work work = Work::Jobs;
    {
        // Let go under the pending lock, where a background write looks for the file: either it
        // finds the file free or this sees that it found it taken.
        std::lock_guard lock(m_writer.m_pending_mutex);
        m_writer.m_file.unlock();
        // Work noted after this turn took up what was pending is the background write's again.
        wake = std::exchange(m_writer.m_file_wanted, false) && m_writer.m_scheduled;
        if (!m_writer.m_pending.events.empty() || m_writer.m_pending.updated_at) work = Work::Progress;
    }
    if (wake) m_writer.schedule(work);
}

void JournalWriter::prepare_final_temporary()
{
    if (!m_final_temporary.empty()) return;
    {
        std::lock_guard lock(m_pending_mutex);
        if (m_finished) return;
    }
    if (auto made = files::make_temporary_file(m_path.parent_path())) m_final_temporary = std::move(*made);
}

JournalWriter::~JournalWriter()
{
    if (!m_final_temporary.empty()) (void)files::remove_file(m_final_temporary);
}

JournalWriter::Pending JournalWriter::take_pending()
{
    std::lock_guard lock(m_pending_mutex);
    // Whatever is noted from now on needs a job of its own: this one has taken all there is.
    m_scheduled = false;
    return std::exchange(m_pending, Pending {});
}

void JournalWriter::apply(Pending& pending)
{
    // Only the newest `m_kept` of a batch can stay in the file.
    const size_t skipped = pending.events.size() > m_kept ? pending.events.size() - m_kept : 0;
    for (size_t i = skipped; i < pending.events.size(); ++i)
        m_events.push_back(pending.events[i]);
    while (m_events.size() > m_kept || (m_events.size() > 1 && m_events.bytes() > max_journal_events_bytes))
        m_events.pop_front();
    if (pending.updated_at) m_journal.updated_at = *pending.updated_at;
}

bool JournalWriter::write_pending()
{
    bool wrote = false;
    Pending pending = take_pending();
    if (!pending.events.empty() || pending.updated_at) {
        bool finished = false;
        {
            std::lock_guard lock(m_pending_mutex);
            finished = m_finished;
        }
        // After the final write nothing is written again; notes that raced it are dropped.
        if (!finished) {
            apply(pending);
            // The part before the events changes only with the final write, which makes its own.
            if (m_head.empty()) write_journal_head(m_journal, m_head);
            // On this writer's thread, not the run's: the newer state waits for the disk before it
            // replaces the file, so that a crash of the machine leaves the run's history whole.
            wrote = write_journal_file_with_head(m_path, m_journal, m_events, m_head, m_tail).has_value();
            m_wrote_progress = m_wrote_progress || wrote;
        }
    }
    for (auto& job : pending.jobs)
        job();
    return wrote;
}

void JournalWriter::flush()
{
    FileTurn file(*this);
    write_pending();
}

Result<void> JournalWriter::finish(const LocalAgentRunJournal& journal)
{
    {
        FileTurn file(*this);
        Pending pending;
        {
            std::lock_guard lock(m_pending_mutex);
            m_finished = true;
            pending.events = std::move(m_pending.events);
            m_pending.events.clear();
            m_pending.updated_at.reset();
        }
        apply(pending);
        m_journal.status = journal.status;
        m_journal.result = journal.result;
        m_journal.error = journal.error;
        m_journal.updated_at = journal.updated_at;
        // On disk before this returns, and so before the run's reply: a finished run's history and
        // outcome outlive a crash of the machine once anyone is told of them.
        TRY(write_journal_file(
            m_path, m_journal, m_events, m_head, m_tail, std::exchange(m_final_temporary, {})));
    }
    // The next run's first write in this folder finds its file made, after the reply.
    after_writes([folder = m_path.parent_path()] { prepare_first_write(folder); }, Start::WithNextJob);
    return {};
}

void flush_journal_writes()
{
    std::vector<std::shared_ptr<JournalWriter>> writers;
    {
        LiveWriters& live = live_writers();
        std::lock_guard lock(live.mutex);
        std::erase_if(live.writers, [](const std::weak_ptr<JournalWriter>& weak) { return weak.expired(); });
        for (const auto& weak : live.writers)
            if (auto writer = weak.lock()) writers.push_back(std::move(writer));
    }
    for (const auto& writer : writers)
        writer->flush();
}

std::optional<files::UnnamedFile> take_prepared_file(const fs::path& folder)
{
    PreparedFiles& prepared = prepared_files();
    std::lock_guard lock(prepared.mutex);
    auto found = prepared.files.find(folder.native());
    if (found == prepared.files.end()) return std::nullopt;
    files::UnnamedFile file = std::move(found->second);
    prepared.files.erase(found);
    return file;
}

} // namespace desktop_agent_runs
