#pragma once

// Replacing a file with the concatenation of several pieces, without joining them in memory
// first: a large file whose middle part is kept between writes need not be copied into one buffer
// for every write.

#include "platform/result.h"

#include <filesystem>
#include <span>
#include <string_view>

namespace files {

// Whether a replacement waits for the disk before the rename. Either way a reader sees the old
// file or the new one and the temporary file is renamed over the target at once, so a process
// killed right after the call leaves the new content for every other process; `Skip` only gives
// up surviving a crash of the whole machine (the file may then hold the old content, or on some
// file systems be empty), for frequent rewrites of which only the last one matters.
enum class Flush { ToDisk, Skip };

// atomic_write (files.h) of the pieces written one after another, with the same guarantees and
// error texts; normally a single writev(2). With Flush::Skip the bytes are not forced to disk
// before the rename.
Result<void> atomic_write(const std::filesystem::path& target, std::span<const std::string_view> pieces,
    Flush flush = Flush::ToDisk);

} // namespace files
