#pragma once

// Replacing a file with the concatenation of several pieces, without joining them in memory
// first: a large file whose middle part is kept between writes need not be copied into one buffer
// for every write.

#include "platform/file_descriptor.h"
#include "platform/result.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace files {

// Whether a replacement waits for the disk. Either way a reader sees the old file or the new one
// whole, at every moment, also after the writing process is killed.
//
// `ToDisk` forces the new file to disk, renames it over the target and forces the target's folder
// to disk, so that it also survives a crash of the whole machine once the call returns. `Skip`, for frequent
// rewrites of which only the last one matters and whose loss in a crash of the machine costs nothing (never a
// user's file), waits for nothing: the new file is exchanged with the old one (renameat2 RENAME_EXCHANGE) and
// the old one unlinked. A rename over an existing file would not do: ext4 and others start writing the new
// file out when it replaces another by rename, so that a crash cannot leave an empty file in its place, and
// on a busy disk that alone took milliseconds per rewrite. The price of `Skip`: after a crash of the machine
// the file may hold the old content or be empty.
enum class Flush { ToDisk, Skip };

// atomic_write (files.h) of the pieces written one after another, with the same guarantees and
// error texts; normally a single writev(2). With Flush::Skip neither the bytes nor the folder are
// forced to disk.
Result<void> atomic_write(const std::filesystem::path& target, std::span<const std::string_view> pieces,
    Flush flush = Flush::ToDisk);

// The same, written into `temporary`, an empty file that make_temporary_file made earlier in the
// target's folder, instead of one made now: making a file can cost more than the rest of a small
// write (ext4 looks past every inode freed in the last minutes for a new one). A `temporary` that is
// not an empty plain file of one name is not written: a temporary name in the target's folder is
// removed (only that name: a file it links to stays as it is), and a file is made as above. An
// empty `temporary` always makes a file.
// With `displaced` given, a file that Flush::Skip replaced is not unlinked but left under a
// temporary name in the target's folder, given in `displaced` (empty when nothing was replaced),
// for the caller to remove later: unlinking a file that held data costs a small write as much again.
Result<void> atomic_write(const std::filesystem::path& target, std::span<const std::string_view> pieces,
    Flush flush, std::filesystem::path temporary, std::filesystem::path* displaced = nullptr);

// An empty temporary file in `folder` (named as atomic_write names them) for a later write above.
// Failures: the "create temporary file in" text.
Result<std::filesystem::path> make_temporary_file(const std::filesystem::path& folder);

// A file without a name in `folder` (O_TMPFILE, mode 0600), made ahead of a write that creates a
// new file there: that write then makes no file of its own and has no temporary name to rename,
// and a file that is never named goes with its descriptor, leaving nothing behind.
struct UnnamedFile {
    FileDescriptor fd;
    std::filesystem::path folder;
};
// Nothing where the folder's file system cannot make one.
std::optional<UnnamedFile> make_unnamed_file(const std::filesystem::path& folder);

// How create_new ended: done, or the target existed (nothing written there), or the error text.
enum class Created { Done, Existed };

// Creates `target`, which must not exist, with the pieces written one after another: a reader sees
// no file at the target or the whole new one, also after a crash of the machine, as the bytes are
// forced to disk before the file is named; once it returns Done, the folder holding the new name is
// on disk too (a failed flush of it fails the call with the file in place). Written into `file` and
// named in one step when `file` is made in the target's folder; otherwise, or where naming an
// unnamed file fails, written as atomic_write writes it and named only if nothing is there. Errors
// are atomic_write's texts.
Result<Created> create_new(const std::filesystem::path& target, std::span<const std::string_view> pieces,
    std::optional<UnnamedFile> file);

} // namespace files
