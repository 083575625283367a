/*
 * Replaces a file by writing the new content to a temporary file in the same folder and then
 * exchanging the two names, with a plain rename as the fallback. The steps run in one order:
 * create, write, swap, remove the displaced file. Two flags record who owns the temporary path,
 * which names the unfinished new file before the swap and the old file after an exchange. The
 * destructor and the last step read these flags to decide whether that path may be unlinked.
 */
#include "desktop_agent_runs/journal_replacement.h"

#include "platform/files.h"
#include "platform/os_error.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace desktop_agent_runs {

namespace {

constexpr int temporary_name_attempts = 64;

// The file systems that cannot exchange two names say so with one of these.
bool cannot_exchange(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Each attempt draws a new name, and O_EXCL makes the open fail with EEXIST rather than reuse a
// file that is already there. On success `temporary` holds the path that belongs to the returned
// descriptor.
Result<files::FileDescriptor> open_temporary(const fs::path& folder, fs::path& temporary)
{
    for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
        temporary = folder / files::temporary_file_name();
        const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return files::FileDescriptor(fd);
        const int error = errno;
        if (error == EEXIST || error == EINTR) continue;
        // The folder is made only when it is missing: a live run's folder nearly always exists,
        // and looking for it first would cost a call per durable event.
        if (error == ENOENT && attempt == 0) {
            TRY(files::create_directories(folder, "create directory"));
            continue;
        }
        return fail(files::io_error("create temporary file in", folder,
            fmt::format("{} at path \"{}\"", os_error_text(error), temporary.string())));
    }
    return fail(files::io_error("create temporary file in", folder,
        fmt::format("too many temporary files exist at path \"{}\"", folder.string())));
}

} // namespace

JournalReplacement::JournalReplacement(fs::path target, fs::path temporary, files::FileDescriptor fd)
    : m_target(std::move(target))
    , m_temporary(std::move(temporary))
    , m_fd(std::move(fd))
{
}

// The moved-from object is marked as swapped with nothing displaced, so neither its destructor nor
// remove_displaced() unlinks the file that the new object now owns.
JournalReplacement::JournalReplacement(JournalReplacement&& other) noexcept
    : m_target(std::move(other.m_target))
    , m_temporary(std::move(other.m_temporary))
    , m_fd(std::move(other.m_fd))
    , m_swapped(std::exchange(other.m_swapped, true))
    , m_displaced(std::exchange(other.m_displaced, false))
{
}

JournalReplacement::~JournalReplacement()
{
    if (!m_swapped) ::unlink(m_temporary.c_str());
}

Result<JournalReplacement> JournalReplacement::create(const fs::path& target)
{
    const fs::path folder = target.parent_path();
    // A bare name such as "journal" has an empty parent path, and a path ending in a slash has no
    // file name; both are refused before anything is created.
    if (folder.empty() || !target.has_filename())
        return fail(fmt::format("{} has no parent directory.", target.string()));
    fs::path temporary;
    files::FileDescriptor fd = TRY(open_temporary(folder, temporary));
    return JournalReplacement(target, std::move(temporary), std::move(fd));
}

Result<void> JournalReplacement::write(std::span<const std::string_view> pieces)
{
    // Empty pieces are left out, because a writev of zero bytes returns 0, which the loop below
    // treats as a failure.
    std::vector<iovec> parts;
    parts.reserve(pieces.size());
    for (const std::string_view piece : pieces)
        if (!piece.empty()) parts.push_back(iovec {const_cast<char*>(piece.data()), piece.size()});
    size_t next = 0;
    while (next < parts.size()) {
        // One writev call takes at most IOV_MAX parts, so a longer list goes out in several
        // rounds.
        const int count = static_cast<int>(std::min(parts.size() - next, static_cast<size_t>(IOV_MAX)));
        const ssize_t written = ::writev(m_fd.get(), parts.data() + next, count);
        const int error = errno;
        if (written < 0 && error == EINTR) continue;
        if (written <= 0) {
            const std::string cause
                = written < 0 ? os_error_text(error) : std::string("failed to write whole buffer");
            return fail(files::io_error("write temporary file for", m_target,
                fmt::format("{} at path \"{}\"", cause, m_temporary.string())));
        }
        // After a short write, finished parts are skipped and the next one is trimmed. With parts
        // of 10 and 20 bytes and 15 written, `left` drops to 5, `next` becomes 1, and that part
        // keeps its last 15 bytes.
        auto left = static_cast<size_t>(written);
        while (next < parts.size() && left >= parts[next].iov_len)
            left -= parts[next++].iov_len;
        if (left > 0) {
            parts[next].iov_base = static_cast<char*>(parts[next].iov_base) + left;
            parts[next].iov_len -= left;
        }
    }
    // A failed close can be the first report of a failed write on network file systems.
    if (m_fd.close() != 0) {
        const int error = errno;
        return fail(files::io_error("flush temporary file for", m_target, os_error_text(error)));
    }
    return {};
}

Result<void> JournalReplacement::swap()
{
    if (::renameat2(AT_FDCWD, m_temporary.c_str(), AT_FDCWD, m_target.c_str(), RENAME_EXCHANGE) == 0) {
        // From here the temporary path names the old file, so the destructor must leave it alone
        // and remove_displaced() takes over.
        m_swapped = true;
        m_displaced = true;
        // A folder (or anything else that is not a file) at the target cannot be unlinked; a
        // rename over it would have failed, so it goes back and the replacement fails the same way.
        struct stat displaced { };
        if (::lstat(m_temporary.c_str(), &displaced) == 0 && S_ISDIR(displaced.st_mode)) {
            if (::renameat2(AT_FDCWD, m_temporary.c_str(), AT_FDCWD, m_target.c_str(), RENAME_EXCHANGE)
                == 0) {
                // With the folder back in place, the temporary path is the new file again, and
                // clearing the flag lets the destructor remove it. If the second exchange fails,
                // the flags stay set and the destructor does not touch the folder.
                m_swapped = false;
                m_displaced = false;
            }
            return fail(files::io_error("replace", m_target, os_error_text(EISDIR)));
        }
        return {};
    }
    const int error = errno;
    if (error != ENOENT && !cannot_exchange(error))
        return fail(files::io_error("replace", m_target, os_error_text(error)));
    // No journal yet, or a file system without exchanges: a plain rename.
    if (::rename(m_temporary.c_str(), m_target.c_str()) != 0) {
        const int rename_error = errno;
        return fail(files::io_error("replace", m_target, os_error_text(rename_error)));
    }
    // A plain rename leaves nothing under the temporary name, so `m_displaced` stays false and
    // there is no old file to unlink.
    m_swapped = true;
    return {};
}

void JournalReplacement::remove_displaced()
{
    if (!m_displaced) return;
    (void)::unlink(m_temporary.c_str());
    m_displaced = false;
}

Result<void> replace_journal_file(const fs::path& target, std::span<const std::string_view> pieces)
{
    // An early return from a later step destroys `replacement`, which cleans up a temporary file
    // that was not swapped in.
    JournalReplacement replacement = TRY(JournalReplacement::create(target));
    TRY(replacement.write(pieces));
    TRY(replacement.swap());
    replacement.remove_displaced();
    return {};
}

} // namespace desktop_agent_runs
