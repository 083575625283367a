#pragma once

// The one owner of a file or folder that some work has made and that goes again unless the work
// gets to its end: removed on destruction or by `remove()`, unless kept. Failures to remove are
// ignored and nothing throws: whoever gives up already reports the failure that made it give up.

#include "platform/name_changes.h"

#include <filesystem>
#include <utility>
#include <vector>

namespace files {

class FileGuard {
public:
    // A file is unlinked (a folder at its path stays); a tree goes with everything in it.
    enum class Removes { file, tree };

    explicit FileGuard(std::filesystem::path path, Removes removes = Removes::file)
        : m_path(std::move(path))
        , m_removes(removes)
    {
    }
    // The moved-from side must never remove what it handed over.
    FileGuard(FileGuard&& other) noexcept
        : m_path(std::move(other.m_path))
        , m_removes(other.m_removes)
        , m_kept(std::exchange(other.m_kept, true))
    {
    }
    FileGuard& operator=(FileGuard&&) = delete;
    ~FileGuard() { remove(); }

    const std::filesystem::path& path() const { return m_path; }
    void keep() { m_kept = true; }
    // Removes it now, unless kept; afterwards there is nothing left to remove.
    void remove()
    {
        if (std::exchange(m_kept, true)) return;
        if (m_removes == Removes::file) {
            (void)remove_file(m_path);
            return;
        }
        (void)remove_tree(m_path);
    }

private:
    std::filesystem::path m_path;
    Removes m_removes;
    bool m_kept = false;
};

// Files made one after another, removed in the order they were made unless kept.
class FileGuards {
public:
    FileGuards() = default;
    FileGuards(const FileGuards&) = delete;
    FileGuards& operator=(const FileGuards&) = delete;
    ~FileGuards() { remove(); }

    void add(std::filesystem::path file) { m_guards.emplace_back(std::move(file)); }
    void keep()
    {
        for (FileGuard& guard : m_guards)
            guard.keep();
    }
    void remove()
    {
        for (FileGuard& guard : m_guards)
            guard.remove();
    }

private:
    std::vector<FileGuard> m_guards;
};

} // namespace files
