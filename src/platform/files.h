#pragma once

// Generic file routines: the one error text for file failures, containment of one path in
// another, making folders, atomic replacement of a file and the one door for reading. All are synchronous,
// stateless and safe to call from any thread.

#include "platform/file_descriptor.h"
#include "platform/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace files {

// "Could not {action} {path}: {error}". `action` is a fixed lower-case phrase of the call site,
// for example "read" or "create directory".
std::string io_error(std::string_view action, const std::filesystem::path& path, std::string_view error);

// True when `path` is `root` or lies below it, compared whole component by whole component
// ("/a/bc" is not below "/a/b"). Both paths must be absolute and already canonical.
bool path_within(const std::filesystem::path& root, const std::filesystem::path& path);

// The operating system reads a path only up to its first NUL byte, so a path holding one would
// name another file than the one asked for. Such a path is refused with
// io_error(action, path, "path contains a NUL byte") (the byte shown as "\0").
Result<void> refuse_nul_byte(const std::filesystem::path& path, std::string_view action);

// Creates `folder` with every missing ancestor (mode 0777 less the umask); an existing folder is
// fine. Fails with io_error(action, folder, ...).
Result<void> create_directories(const std::filesystem::path& folder, std::string_view action);

// Replaces the whole content of `target` so that a reader sees the old file or the new one, never
// a part: the parent folders are created, the bytes go to a fresh ".tmpXXXXXX" file (mode 0600) in
// the target's folder, are forced to disk and renamed over the target, and the folder is forced to
// disk after the rename (flush_folder_of), so that the new file is what a crash of the machine
// leaves once the call returns. On failure before the rename the target is unchanged and the
// temporary file removed; a failed flush of the folder fails the write with the new file in place.
// The result is a new regular file with mode 0600, even where the target was a symbolic link (the
// link's destination is left alone).
Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes);

// Forces the folder holding `named` to disk: a rename or link that put a file or folder at `named`
// is forced to disk with the file's bytes only once its folder is, or a crash of the machine may
// bring the old name back. A relative `named` without a folder is in the working folder. Failures:
// io_error("flush directory of", named, ...); a file system that cannot flush a folder (EINVAL)
// keeps its names by its own rules, and has nothing more to force.
Result<void> flush_folder_of(const std::filesystem::path& named);

// The same, for `named` in the folder open at `folder` (a descriptor of that folder).
Result<void> flush_folder_of(int folder, const std::filesystem::path& named);
// The same, giving 0 or the errno of the failure.
int flush_folder(int folder, const std::filesystem::path& named);

// Forces the bytes written to `fd`, a new file that is to take `target`'s name, to disk: a rename
// gives it the name, and only bytes already on disk are sure to come with it after a crash of the
// machine. Failure: io_error("flush temporary file for", target, ...).
Result<void> flush_file_for(int fd, const std::filesystem::path& target);
// The same, giving 0 or the errno of the failure.
int flush_file(int fd, const std::filesystem::path& target);

// write(2) of up to `size` bytes of `data` to `fd`, a file that is to be `target` (the name its
// bytes are written for), through the test build's disk-full point (write_watch.h): every write of
// a file's bytes outside the atomic write goes through here, so that a full disk can be tried at
// each of them. Gives what write(2) gives, with errno set on failure.
ssize_t write_to(int fd, const void* data, size_t size, const std::filesystem::path& target);

// Takes the exclusive advisory lock (flock) on `fd` without waiting, through the test build's lock
// switch (write_watch.h): 0, or the errno of the failure, EWOULDBLOCK when another descriptor
// holds it. Other errors (ENOLCK, EOPNOTSUPP...) come from file systems that cannot lock at all.
int try_lock(int fd);

// --- The one door for reading ---------------------------------------------------------------
// Every read of a project file, a record, the cloud sidecar or the editor's own state goes through
// here (tests/one_door_for_reading.sh holds the rest of the tree to that): each read names the
// limit of its kind of file, the size comes from the descriptor before anything is allocated or
// read (a sparse file may claim far more than memory holds), and no symbolic link is followed.
// Only a regular file is read: the open never waits (a FIFO without a writer would block it
// forever), and anything else but a folder fails with "not a regular file" (a folder with the
// system's "Is a directory" text). A path holding a NUL byte is refused. Every failure is
// io_error("read", path, ...): a file larger than its limit, or one that grows past it while being
// read, gives size_limit_text(max_bytes); a link gives link_refusal_text().

// Whether a read follows a symbolic link at the path's last name. A file of a project, a record
// and the editor's own state never: a link there leads out of what the read was meant to reach.
// Only a file the user picked from outside the project (an import's source, a dialog's choice) may
// be a link the user made, and is read so by naming Links::Followed.
enum class Links : uint8_t { Refused, Followed };

// "the file is larger than the {limit} limit", the limit in whole MiB where it is one, else in bytes.
std::string size_limit_text(uint64_t max_bytes);

// "the file is a symbolic link, which is not followed".
std::string_view link_refusal_text();

// The whole file at `path`, at most `max_bytes` of it.
Result<std::string> read_file(
    const std::filesystem::path& path, uint64_t max_bytes, Links links = Links::Refused);

// The same, and nothing where no file is at `path` (ENOENT): only a name that is not there is
// absent, and every other failure (a file over its limit, a link, a failing disk) is an error, so
// that a record that cannot be read is never taken for no record.
Result<std::optional<std::string>> read_if_present(const std::filesystem::path& path, uint64_t max_bytes);

// A file as one read of it found it: its status just before its bytes were read, and the bytes.
// The status is all zero when the file was read by its path.
struct FileRead {
    struct stat status { };
    std::string bytes;
};

// The file at `relative` below the folder `root`, reached as open_beneath reaches it (no link on
// the way nor at the file itself, never outside `root`), read as read_file reads it; the texts
// name root/relative. For a name that a record or a project file holds, and records at known names.
Result<FileRead> read_beneath(
    const std::filesystem::path& root, const std::filesystem::path& relative, uint64_t max_bytes);

// The same, and nothing where a name on the way, or the file itself, is not there (ENOENT).
Result<std::optional<FileRead>> read_beneath_if_present(
    const std::filesystem::path& root, const std::filesystem::path& relative, uint64_t max_bytes);

// `path` opened as read_file opens it, without following a symbolic link at its last component.
// Nothing when it cannot be opened so (missing, a link, no permission, a NUL byte), with errno set:
// the caller then takes its own way to the file or to the error. For a file read in pieces (a copy,
// an upload, a lock) rather than whole.
std::optional<FileDescriptor> open_without_following(const std::filesystem::path& path);
// The same, following a link at the last name where `links` says so (a file the user picked).
std::optional<FileDescriptor> open_to_read(const std::filesystem::path& path, Links links);

// `name` in the folder open as `folder`, opened as open_without_following opens a path: an invalid
// descriptor, with errno set, when it cannot be.
FileDescriptor open_in_folder(int folder, const std::filesystem::path& name);

// `relative` below the folder `root`, opened with `flags` (O_PATH, O_DIRECTORY, O_RDONLY...) without
// following a symbolic link anywhere on the way, its last name included, and without leaving `root`:
// a name read from a file on disk (a record, a held folder) reaches nothing else, whatever links or
// ".." it holds. openat2's RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it, else the
// same walk name by name. Gives the descriptor, or an invalid one with errno set: ELOOP for a link,
// EXDEV for an absolute name or a way out, ENOENT for a missing name.
FileDescriptor open_beneath(
    const std::filesystem::path& root, const std::filesystem::path& relative, int flags);

// What read_file(path, max_bytes) would give now, read through `fd`, which one of the above opened
// on `path`, setting `status` to the file's status just before its bytes were read: a change after
// that moment leaves another change time or count of names behind.
Result<std::string> read_file(
    FileDescriptor fd, const std::filesystem::path& path, struct stat& status, uint64_t max_bytes);

// A fresh temporary name, as atomic_write makes them: ".tmp" and six characters drawn at random
// from A-Z, a-z and 0-9.
std::string temporary_file_name();

// True for ".tmp" followed by exactly six characters from A-Z, a-z and 0-9.
bool is_temporary_file_name(std::string_view name);

// Renames `from` to `to` (each relative to its folder descriptor, or AT_FDCWD) unless `to` exists:
// an entry that appeared there meanwhile is left alone and the call gives EEXIST. Gives 0 or the
// errno of the failure. Works for files and folders alike.
int rename_without_replacing(int from_folder, const char* from, int to_folder, const char* to);

} // namespace files
