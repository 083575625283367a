#pragma once

// Where a project's run journals live: one folder per project under the agent conversations
// folder of the local-data folder, named by the SHA-256 of the project's canonical path. Journals
// of older versions (".kestrovan/agent-runs" inside the project) are copied in; listing reads every
// readable journal; pruning keeps at most 100 finished ones. No lock is taken: several editor
// processes may share the folders, and every journal is replaced atomically.

#include "ai/desktop_agent_runs/local_agent_run_journal.h"
#include "platform/file_descriptor.h"
#include "platform/result.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop_agent_runs {

// The finished journals a project keeps.
inline constexpr size_t kept_terminal_journals = 100;

struct JournalStore {
    // Canonical, inside the canonical agent conversations folder.
    std::filesystem::path folder;
    // "legacy-" and the first 24 hexadecimal digits of the project key.
    std::string legacy_conversation_id;
};

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The project's store, folders created on first use; copies old journals in. Errors name the
// folder that failed; a journal folder that resolves outside the agent conversations folder fails
// with "The desktop agent run directory resolves outside app data.". A store resolved before by
// this process is taken again while the project folder and the store's folder are both still real
// folders (not links); old journals are copied in at every resolution all the same.
Result<JournalStore> journal_store(
    const std::filesystem::path& agent_conversations_dir, const std::filesystem::path& project_folder);

// Copies each "*.json" regular file of "<project>/.kestrovan/agent-runs" that the journal folder
// lacks. Only real folders inside the canonical project are read, and no file is opened through a
// symbolic link. Never fails; what cannot be copied is skipped.
void best_effort_migrate_project_journals(
    const std::filesystem::path& canonical_project, const std::filesystem::path& journal_folder);

// The readable journals, oldest first ("createdAt", then run id byte by byte); prunes first.
Result<std::vector<LocalAgentRunJournal>> sorted_journals(const JournalStore& store);

// The same for a listing: each journal as read_journal_for_listing reads it (no events, long
// texts cut), so that listing a hundred journals of megabytes holds a few MiB.
Result<std::vector<LocalAgentRunJournal>> listed_journals(const JournalStore& store);

// Deletes the oldest finished journals beyond the 100 kept; `protect` is never among them.
// Running and unreadable files neither count nor go. Temporary files (".tmpXXXXXX") of this user
// that have not changed for an hour, which only a writer killed in the middle of a write leaves,
// go too. `protected_created_at` says that `protect` is a finished journal this process has just
// written, created then: it is not read again.
//
// With `retired`, the journals that go are only renamed to temporary names, which takes them from
// every reader at once, and their new paths are added to `retired` for the caller to remove
// later: removing a file whose blocks are on disk may wait for the disk (a file system mounted
// with "discard" trims the blocks there and then), which a run's start should not. A process
// killed before removing them leaves them to the sweep of stale temporary files.
Result<void> prune_terminal_journals(const std::filesystem::path& journal_folder,
    std::string_view fallback_conversation_id, const std::optional<std::filesystem::path>& protect,
    std::optional<int64_t> protected_created_at = std::nullopt,
    std::vector<std::filesystem::path>* retired = nullptr);

// "<folder>/<runId>.json".
std::filesystem::path journal_path(const std::filesystem::path& journal_folder, std::string_view run_id);

// The advisory lock a live run holds for its lifetime, so that another editor process can tell a
// run that is still going on from one whose process ended: a lock on one byte of the store's
// "runs.lock", at an offset drawn from the run id's SHA-256 (an open file description's lock:
// released when the description closes, also when its process dies). One file serves every run:
// making and removing a lock file per run cost more than the rest of a run's start, as the file
// system's allocation of a new inode looks past every one freed in the last seconds.
class RunLock {
public:
    // Fails with no value when another holder has it; errors of the file itself are errors.
    static Result<std::optional<RunLock>> try_acquire(
        const std::filesystem::path& journal_folder, std::string_view run_id);

    // Whether a live run, of this process or another, holds the lock of `run_id` now. Only asks:
    // taking the lock to find out would refuse a run that starts at that moment.
    static Result<bool> held(const std::filesystem::path& journal_folder, std::string_view run_id);

    RunLock(RunLock&&) noexcept = default;
    RunLock& operator=(RunLock&&) noexcept = default;

private:
    explicit RunLock(files::FileDescriptor fd);

    files::FileDescriptor m_fd;
};

} // namespace desktop_agent_runs
