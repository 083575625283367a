#pragma once

// Guards of a change that writes several files of a project: the files it replaced get their old
// bytes back unless the change gets to its end, and the record that lets whoever takes the project
// after a kill finish the change goes when the change ends, whichever way it ends. Declare the
// record before the replaced files, so that on a failure the record goes only after the files have
// their old bytes back. The caller holds the project's lock (project_lock.h).

#include "platform/name_changes.h"
#include "project/files.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace project {

// A file is named here before it is written, so that a write that failed after the new file took
// its name (only the flush of its folder failed) is put back too. The undo runs in the reverse
// order of the writes, and a file that holds its old bytes already is left alone. The change's
// writes are ordered so that each one leaves a project that opens: the undo stops at its first
// failure, which leaves the project as a later step of the change left it, whole, rather than
// taking back an earlier file that a later one relies on. Its failures are otherwise ignored: the
// change already reports the failure that made it give up.
class ReplacedFiles {
public:
    ReplacedFiles() = default;
    ReplacedFiles(const ReplacedFiles&) = delete;
    ReplacedFiles& operator=(const ReplacedFiles&) = delete;
    ~ReplacedFiles()
    {
        for (auto it = m_replaced.rbegin(); it != m_replaced.rend(); ++it) {
            if (!put_back(it->first, it->second)) return;
        }
    }

    // Called before the write of `path`. `old_bytes` empty: there was no file, so putting it back
    // removes it.
    void replaced(std::filesystem::path path, std::optional<std::string> old_bytes)
    {
        m_replaced.emplace_back(std::move(path), std::move(old_bytes));
    }
    void keep() { m_replaced.clear(); }

private:
    static bool put_back(const std::filesystem::path& path, const std::optional<std::string>& old_bytes)
    {
        if (!old_bytes) {
            const files::NameChange removed = files::remove_file(path);
            return removed || removed.error == ENOENT;
        }
        if (holds(path, *old_bytes)) return true;
        // A put-back whose own flush failed still put the old bytes back.
        return atomic_write(path, *old_bytes) || holds(path, *old_bytes);
    }
    static bool holds(const std::filesystem::path& path, const std::string& bytes)
    {
        const auto now = read_file(path);
        return now && *now == bytes;
    }

    std::vector<std::pair<std::filesystem::path, std::optional<std::string>>> m_replaced;
};

class ChangeRecord {
public:
    explicit ChangeRecord(std::filesystem::path file)
        : m_file(std::move(file))
    {
    }
    ChangeRecord(const ChangeRecord&) = delete;
    ChangeRecord& operator=(const ChangeRecord&) = delete;
    ~ChangeRecord() { forget(); }

    Result<void> write(std::string_view text)
    {
        m_written = true;
        return atomic_write(m_file, text);
    }
    void forget()
    {
        if (m_written) (void)files::remove_file(m_file);
        m_written = false;
    }

private:
    std::filesystem::path m_file;
    bool m_written = false;
};

} // namespace project
