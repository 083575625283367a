#pragma once

// Guards of a change that writes several files of a project: the files it replaced get their old
// bytes back unless the change gets to its end, and the record that lets whoever takes the project
// after a kill finish the change goes when the change ends, whichever way it ends. Declare the
// record before the replaced files, so that on a failure the record goes only after the files have
// their old bytes back. The caller holds the project's lock (project_lock.h).

#include "project/files.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace project {

// Failures of the restoring writes are ignored: the change already reports the failure that made it
// give up.
class ReplacedFiles {
public:
    ReplacedFiles() = default;
    ReplacedFiles(const ReplacedFiles&) = delete;
    ReplacedFiles& operator=(const ReplacedFiles&) = delete;
    ~ReplacedFiles()
    {
        for (auto it = m_replaced.rbegin(); it != m_replaced.rend(); ++it) {
            if (it->second) {
                (void)atomic_write(it->first, *it->second);
            } else {
                std::error_code ignored;
                std::filesystem::remove(it->first, ignored);
            }
        }
    }

    // `old_bytes` empty: there was no file, so putting it back removes it.
    void replaced(std::filesystem::path path, std::optional<std::string> old_bytes)
    {
        m_replaced.emplace_back(std::move(path), std::move(old_bytes));
    }
    void keep() { m_replaced.clear(); }

private:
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
        if (m_written) ::unlink(m_file.c_str());
        m_written = false;
    }

private:
    std::filesystem::path m_file;
    bool m_written = false;
};

} // namespace project
