#pragma once

// The one door through which every change to a folder's names goes: renames, exchanges, links,
// removals, new files and folders. Outside the platform layer no code changes a name on disk by
// any other way, so that two rules hold for every change by construction:
// - each change is a crash point in test builds (write_watch.h), so crash tests can kill a command
//   at every change it makes, counted, instead of at points chosen by hand;
// - each new name is forced to disk with its folder before the call returns (a rename's old
//   folder too), so that a crash of the machine keeps what a reply called done. A removal is not
//   flushed: what it removes is always something a later open or the next change also tidies.
// All are synchronous and safe to call from any thread. Paths are taken as they are; fd-relative
// forms take a folder's descriptor (or AT_FDCWD) and a name in it.

#include "platform/file_descriptor.h"
#include "platform/file_pieces.h"

#include <filesystem>
#include <sys/types.h>
#include <system_error>

namespace files {

// How one change of names ended.
struct NameChange {
    // 0 once the change is made and on disk; otherwise the errno of what failed.
    int error = 0;
    // The change is in place for every process, even where `error` is the failure of the flush
    // that followed it: an undo must take it as made, and a reply must not call it undone.
    bool made = false;

    explicit operator bool() const { return error == 0; }
    std::error_code code() const { return {error, std::generic_category()}; }
};

enum class Replace { Yes, No };

// rename(2) of `from` to `to`. With Replace::No an entry at `to` is left alone and the call gives
// EEXIST (a file system that cannot refuse gets a link and an unlink, or a check for folders).
// Flushes `to`'s folder, and `from`'s when that is another one; Flush::Skip leaves that to a caller
// that forces the whole file system to disk before anything depends on the new name (a staging
// folder of many files, installed in one step).
NameChange rename(const std::filesystem::path& from, const std::filesystem::path& to,
    Replace replace = Replace::Yes, Flush flush = Flush::ToDisk);
NameChange rename_at(int from_folder, const std::filesystem::path& from, int to_folder,
    const std::filesystem::path& to, Replace replace = Replace::Yes, Flush flush = Flush::ToDisk);

// Swaps the entries of two existing names in one step (renameat2 RENAME_EXCHANGE), so each name
// holds a whole file or folder at every moment. EINVAL, ENOSYS or EOPNOTSUPP where the file system
// cannot; nothing changed then. Flushes both folders.
NameChange exchange(const std::filesystem::path& first, const std::filesystem::path& second);
// The same, each name relative to its folder's descriptor (or AT_FDCWD).
NameChange exchange_at(int first_folder, const std::filesystem::path& first, int second_folder,
    const std::filesystem::path& second);
// True for an exchange that failed because the file system cannot exchange (nothing changed).
bool cannot_exchange(const NameChange& change);

// unlink(2) of a name that is not a folder; a missing name gives ENOENT.
NameChange remove_file(const std::filesystem::path& path);
NameChange remove_file_at(int folder, const std::filesystem::path& name);

// remove_file, or remove_folder for a folder, as std::filesystem::remove does.
NameChange remove_entry(const std::filesystem::path& path);

// rmdir(2) of an empty folder.
NameChange remove_folder(const std::filesystem::path& path);
NameChange remove_folder_at(int folder, const std::filesystem::path& name);

// `path` and, for a folder, everything below it (a link is removed, never followed). Each name is
// removed through remove_file/remove_folder, so each is a crash point. A missing `path` is done.
// What cannot be removed stops the walk with its error.
NameChange remove_tree(const std::filesystem::path& path);
// The same for `name` in the folder open as `folder`: each folder below it is opened without
// following a link, so the walk stays beneath the folder that was opened.
NameChange remove_tree_at(int folder, const std::filesystem::path& name);

// mkdir(2) of one folder, its name flushed into its parent. EEXIST when something is there.
NameChange make_folder(const std::filesystem::path& path, mode_t mode = 0777);
NameChange make_folder_at(int parent, const std::filesystem::path& name, mode_t mode = 0777);

// `path` and each missing folder above it, each made through make_folder; a folder that is there
// already is fine (nothing made), something else there gives EEXIST, a file above it ENOTDIR.
// `made` tells that a folder was made whose flush then failed.
NameChange make_folders(const std::filesystem::path& path);

// A symbolic link at `link` that holds `target`, flushed into its folder.
NameChange make_symlink(const std::filesystem::path& target, const std::filesystem::path& link);

// A hard link at `to` for the file at `from` (linkat(2) with `flags`), flushed into its folder.
NameChange make_link_at(int from_folder, const std::filesystem::path& from, int to_folder,
    const std::filesystem::path& to, int flags = 0);

// A file opened with open(2)'s `flags`, which hold O_CREAT: when that makes the name, it is a
// change (a name that was there already is opened with no change). The new name is flushed into
// its folder before the call returns; its bytes are the caller's to write and flush
// (flush_file_for). Flush::Skip as for rename above. Gives the descriptor, or nothing with errno set.
FileDescriptor open_file_at(
    int folder, const std::filesystem::path& name, int flags, mode_t mode, Flush flush = Flush::ToDisk);
FileDescriptor open_file(
    const std::filesystem::path& path, int flags, mode_t mode, Flush flush = Flush::ToDisk);

} // namespace files
