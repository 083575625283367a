#pragma once

// Test-only observation of the changes on disk (files.h, file_pieces.h, name_changes.h): which
// steps each write took, in order, and a crash point before every change of a folder's names. A
// crash of the whole machine is what a flush guards against, and no test can cause one; what a test
// can see is that a file's bytes were forced to disk before it took the target's name, and before
// whatever followed the write. A kill of the process at each change, and a failed flush at each,
// are what tests can cause, through the environment of a test build's process:
// - KESTROVAN_TEST_STOP_BEFORE_CHANGE=N freezes the process (SIGSTOP) just before its Nth change of
//   a folder's names, counted from the start of the process over every thread;
// - KESTROVAN_TEST_FAIL_FLUSH=N fails its Nth flush (a file's bytes or a folder's names) with EIO;
// - KESTROVAN_TEST_CHANGE_LOG=FILE appends one line to FILE for each change and each flush, in the
//   order they are made ("change N what path" and "flush N path"), so that a test can count a
//   command's changes and flushes before it stops or fails each of them in turn;
// - KESTROVAN_TEST_COUNT_WITHIN=FOLDER[:FOLDER...] counts (and logs) only the changes, flushes and
//   writes of paths inside those folders;
// - KESTROVAN_TEST_DISK_FULL_AT=N fills the disk at the Nth write of a file's bytes: that write
//   stores only part of them, every later write fails with ENOSPC, and so does every new folder,
//   which is what a command meets when the disk fills under it (the log has "write N path" lines);
// - KESTROVAN_TEST_FAIL_READS_OF=FILE[:FILE...] fails every read of those files through the read
//   door (read_file, read_beneath, read_if_present, files.h; sha256_file_hex, crypto.h) with EIO,
//   as a failing disk does;
// - KESTROVAN_TEST_NO_EXCHANGE_OR_LINK=1 refuses what exFAT and FAT refuse (USB sticks, SD
//   cards): an exchange of two names fails with EINVAL, a hard or symbolic link with EPERM, and a
//   file without a name cannot be made, so that every fallback of those is tried too;
// - KESTROVAN_TEST_NO_LOCKS=1 fails every advisory lock taken through try_lock (files.h) with
//   ENOLCK, as a network share whose lock manager does not answer does (an NFSv3 home, some FUSE
//   file systems).

#include <filesystem>
#include <functional>
#include <string_view>

namespace files {

enum class WriteStep {
    Flushed, // the new file's bytes are on disk
    Named, // the new file is at its target's name
    FolderFlushed, // the folder holding the target's name is on disk
};

// Called on the writing thread with each step and the target written.
using WriteWatcher = std::function<void(WriteStep step, const std::filesystem::path& target)>;

// Test builds hand every step to `watcher` until another call replaces it (an empty watcher stops
// watching). Returns false, and watches nothing, in builds without the test hooks.
bool watch_writes(WriteWatcher watcher);

// Hands one step to the watcher, if any.
void note_write(WriteStep step, const std::filesystem::path& target);

// Test builds make every flush of `folder` (flush_folder_of, files.h, for a name in it) fail with
// `error` until another call replaces it (an empty path stops it): a failed flush of a folder is
// not something a test can bring about otherwise. Returns false, and fails nothing, in builds
// without the test hooks.
bool fail_folder_flushes(const std::filesystem::path& folder, int error);

// The error a flush of `folder` is to fail with, or 0.
int folder_flush_failure(const std::filesystem::path& folder);

// Test builds make every read of `file` through the read door (files.h) fail with `error` until
// another call replaces it (an empty path stops it), besides the files KESTROVAN_TEST_FAIL_READS_OF
// names. Returns false, and fails nothing, in builds without the test hooks.
bool fail_reads_of(const std::filesystem::path& file, int error);

// Called before a read of `path` through the read door: the error the read is to fail with, or 0.
int read_point(const std::filesystem::path& path);

// The path the hooks name for `name` in the folder open as `folder` (a descriptor, or AT_FDCWD):
// `name` itself when it is absolute or relative to the working folder; in test builds the open
// folder's path joined with it otherwise, so that a change or flush made through a folder's
// descriptor is logged, watched and failed under the same path as one made by path.
std::filesystem::path watched_path(int folder, const std::filesystem::path& name);

// Asked before every change of a folder's names, with what the change is and the name it changes
// (as change_point gives them): the errno the change is to fail with, nothing changed, or 0. It
// may also change the disk itself at that moment (through std::filesystem, not this layer), as
// another program writing into the folder would. A test's choice of a change that fails, as a
// failing disk fails one.
using ChangeChooser = std::function<int(std::string_view what, const std::filesystem::path& path)>;

// Test builds ask `chooser` before every change until another call replaces it (an empty chooser
// stops it). Returns false, and fails nothing, in builds without the test hooks.
bool fail_changes(ChangeChooser chooser);

// The crash point before a change of a folder's names: `what` names the change ("rename",
// "remove", ...), `path` the name it changes. Every such change calls it, in the file layer only,
// and fails with the errno it gives (fail_changes), nothing changed; 0 lets it be made.
int change_point(std::string_view what, const std::filesystem::path& path);

// Called before each flush (of a file's bytes or of a folder): the error the flush is to fail with
// (EIO for the one KESTROVAN_TEST_FAIL_FLUSH names), or 0.
int flush_point(const std::filesystem::path& path);

// Called before each write of `size` bytes into a file that is to be `target`: 0, with `size` cut
// down where the disk fills at this write, or the errno the write is to fail with (ENOSPC).
int write_point(const std::filesystem::path& target, size_t& size);

// Called before a new folder is made at `path`: ENOSPC once the disk is full, or 0.
int space_point(const std::filesystem::path& path);

// True when the test switch refuses exchanges of names, and links, as exFAT does.
bool exchange_and_links_refused();

// Test builds fail every lock taken through try_lock (files.h) with `error` until another call
// replaces it (0 stops it), besides KESTROVAN_TEST_NO_LOCKS. Returns false, and fails nothing, in
// builds without the test hooks.
bool fail_locks(int error);

// Called before a lock is taken through try_lock: the errno it is to fail with, or 0.
int lock_point();

} // namespace files
