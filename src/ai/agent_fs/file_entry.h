#pragma once

// One entry of the file system as the tool reports it: its own type, size and time, never those of
// a link's target.

#include "platform/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace agent_fs {

struct FileEntry {
    enum class Kind { File, Directory, Symlink, Fifo, Socket, Device };
    Kind kind = Kind::File;
    uint64_t size_bytes = 0;
    // Whole seconds since 1970; nothing before it.
    std::optional<uint64_t> modified;

    // "file", "directory", "symlink", "fifo", "socket" or "device" (block or character).
    std::string_view kind_text() const;
    bool is_regular_file() const { return m_regular; }

    // The entry's own metadata (no link followed): "Could not inspect {path}: {error}".
    static Result<FileEntry> inspect(const std::filesystem::path& path);
    // Fails with files::io_error(action, path, "not a regular file") when `path` itself is a FIFO, a
    // socket or a device, before anything opens it: opening one may wait for a writer for ever or
    // act on the device. A missing path, a folder or a regular file passes, for the caller's own
    // texts.
    static Result<void> refuse_special(const std::filesystem::path& path, std::string_view action);

private:
    bool m_regular = false;
};

} // namespace agent_fs
