#pragma once

// Replacing a live run's journal file after each durable event. Like files::atomic_write, a
// reader sees the old file or the new one whole, at every moment, also after this process is
// killed; unlike it, the new file is exchanged with the old one (renameat2 RENAME_EXCHANGE) and
// the old one then unlinked, and nothing waits for the disk.
//
// Why not a rename over the journal: ext4 (and others) start writing a file's data out when it is
// renamed over an existing file, so that a crash of the machine cannot leave an empty file in its
// place. On a busy disk that start alone took milliseconds per durable event, far more than
// writing the journal. An exchange is not taken for such a replacement, and the old journal's
// pages, never written out, are simply dropped by the unlink. The price: after a crash of the
// whole machine (not of the process) the journal of a run that was still going may be empty. The
// final journal of a run is still forced to disk and renamed (files::atomic_write).
//
// The steps are separate so that a test can stop a process after each of them.

#include "platform/file_descriptor.h"
#include "platform/result.h"

#include <filesystem>
#include <span>
#include <string_view>

namespace desktop_agent_runs {

class JournalReplacement {
public:
    // A fresh ".tmpXXXXXX" file (mode 0600) beside `target`; missing folders are created.
    // Errors are files::atomic_write's texts.
    static Result<JournalReplacement> create(const std::filesystem::path& target);

    // Writes the pieces one after another into the temporary file and closes it.
    Result<void> write(std::span<const std::string_view> pieces);
    // Puts the temporary file at the target: exchanged with the file there, or renamed when there
    // is none (or the file system cannot exchange). Something that is not a file at the target
    // (a folder) is put back, and the replacement fails as a rename over it would.
    Result<void> swap();
    // Unlinks the file the swap displaced (then under the temporary name); nothing when the swap
    // displaced none. A failure leaves a stray temporary file and is not an error of the write.
    void remove_displaced();

    JournalReplacement(JournalReplacement&& other) noexcept;
    JournalReplacement& operator=(JournalReplacement&&) = delete;
    // Removes the temporary file unless the swap has taken it.
    ~JournalReplacement();

private:
    JournalReplacement(
        std::filesystem::path target, std::filesystem::path temporary, files::FileDescriptor fd);

    std::filesystem::path m_target;
    std::filesystem::path m_temporary;
    files::FileDescriptor m_fd;
    // True once the temporary path holds the displaced journal (or nothing): it is not ours to keep.
    bool m_swapped = false;
    bool m_displaced = false;
};

// The whole replacement: create, write, swap, remove_displaced. On failure the target is unchanged
// and no temporary file is left.
Result<void> replace_journal_file(
    const std::filesystem::path& target, std::span<const std::string_view> pieces);

} // namespace desktop_agent_runs
