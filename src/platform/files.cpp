#include "platform/files.h"

#include "platform/file_descriptor.h"
#include "platform/file_guard.h"
#include "platform/file_pieces.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "platform/write_watch.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <optional>
#include <random>
#include <span>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unicode/utf8.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace files {

namespace {

// The path between double quotation marks, with a backslash before a quotation mark or
// backslash, control characters escaped, and bytes that are not UTF-8 shown as \xNN.
std::string quote_path(const fs::path& path)
{
    const std::string& text = path.native();
    std::string out = "\"";
    int32_t index = 0;
    const auto length = static_cast<int32_t>(text.size());
    while (index < length) {
        const int32_t start = index;
        UChar32 c = 0;
        U8_NEXT(text.data(), index, length, c);
        if (c < 0) {
            for (int32_t i = start; i < index; ++i)
                out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == 0) {
            out += "\\0";
        } else if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else {
            out.append(text, start, index - start);
        }
    }
    out += '"';
    return out;
}

// The temporary file of one atomic write: removed when it goes out of scope, unless it has been
// renamed into place.
class TemporaryFile {
public:
    TemporaryFile(FileDescriptor fd, fs::path path)
        : m_fd(std::move(fd))
        , m_file(std::move(path))
    {
    }
    TemporaryFile(TemporaryFile&&) noexcept = default;
    TemporaryFile& operator=(TemporaryFile&&) = delete;

    FileDescriptor& fd() { return m_fd; }
    const fs::path& path() const { return m_file.path(); }
    void mark_persisted() { m_file.keep(); }

private:
    FileDescriptor m_fd;
    // Declared after the descriptor, so that the file goes before its descriptor is closed.
    FileGuard m_file;
};

constexpr std::string_view name_characters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int temporary_name_attempts = 65536;

Result<TemporaryFile> create_temporary_file(const fs::path& folder)
{
    for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
        fs::path candidate = folder / temporary_file_name();
        const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return TemporaryFile(FileDescriptor(fd), std::move(candidate));
        const int error = errno;
        if (error == EEXIST || error == EINTR) continue;
        return fail(io_error("create temporary file in", folder,
            fmt::format("{} at path {}", os_error_text(error), quote_path(candidate))));
    }
    return fail(io_error("create temporary file in", folder,
        fmt::format("too many temporary files exist at path {}", quote_path(folder))));
}

// The temporary file of a write into `folder`, which is created first when missing. Most writes go
// to a folder that exists, so the file is tried first; any failure makes the folder (failing as
// creating it would) and tries again, which ends as creating the folder first would have.
Result<TemporaryFile> temporary_file_in_created_folder(const fs::path& folder)
{
    if (auto file = create_temporary_file(folder)) return file;
    TRY(create_directories(folder, "create directory"));
    return create_temporary_file(folder);
}

// writev(2) through the test build's disk-full point, which may cut it short or fail it.
ssize_t write_parts(int fd, iovec* parts, int count, const fs::path& target)
{
    size_t size = 0;
    for (int i = 0; i < count; ++i)
        size += parts[i].iov_len;
    size_t allowed = size;
    if (const int error = write_point(target, allowed)) {
        errno = error;
        return -1;
    }
    if (allowed == size) return ::writev(fd, parts, count);
    // Only the front of the parts fits: the first parts whole, then part of one.
    int whole = 0;
    size_t left = allowed;
    while (whole < count && parts[whole].iov_len <= left)
        left -= parts[whole++].iov_len;
    std::vector<iovec> front(parts, parts + whole);
    if (left > 0) front.push_back(iovec {parts[whole].iov_base, left});
    return ::writev(fd, front.data(), static_cast<int>(front.size()));
}

// One writev(2) in the normal case; the loop only continues after a short write or a signal.
// `where` names the file written for the error text: "at path {the temporary file}".
Result<void> write_all(
    int fd, const fs::path& target, std::span<const std::string_view> pieces, std::string_view where)
{
    std::vector<iovec> parts;
    parts.reserve(pieces.size());
    for (const std::string_view piece : pieces)
        if (!piece.empty()) parts.push_back(iovec {const_cast<char*>(piece.data()), piece.size()});
    size_t next = 0;
    while (next < parts.size()) {
        const int count = static_cast<int>(std::min(parts.size() - next, static_cast<size_t>(IOV_MAX)));
        const ssize_t written = write_parts(fd, parts.data() + next, count, target);
        const int error = errno;
        if (written < 0 && error == EINTR) continue;
        const std::string cause
            = written < 0 ? os_error_text(error) : std::string("failed to write whole buffer");
        if (written <= 0)
            return fail(io_error("write temporary file for", target, fmt::format("{} {}", cause, where)));
        // Skips what was written: whole parts, then the front of a part cut short.
        auto left = static_cast<size_t>(written);
        while (next < parts.size() && left >= parts[next].iov_len)
            left -= parts[next++].iov_len;
        if (left > 0) {
            parts[next].iov_base = static_cast<char*>(parts[next].iov_base) + left;
            parts[next].iov_len -= left;
        }
    }
    return {};
}

Result<void> write_all(TemporaryFile& file, const fs::path& target, std::span<const std::string_view> pieces)
{
    return write_all(file.fd().get(), target, pieces, "at path " + quote_path(file.path()));
}

// Puts the written file at the target by exchanging the two names, then unlinks the old file, or
// leaves it at the temporary name in `displaced` when that is given; with no file at the target,
// or on a file system that cannot exchange, a plain rename. Something that is not a file at the
// target (a folder) is put back, and the write fails as a rename over it would.
Result<void> exchange_into_place(TemporaryFile& file, const fs::path& target, fs::path* displaced)
{
    if (const int chosen = change_point("exchange", target))
        return fail(io_error("replace", target, os_error_text(chosen)));
    const bool exchanged = !exchange_and_links_refused()
        && ::renameat2(AT_FDCWD, file.path().c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0;
    if (exchanged) {
        struct stat old { };
        if (::lstat(file.path().c_str(), &old) == 0 && S_ISDIR(old.st_mode)) {
            if (::renameat2(AT_FDCWD, file.path().c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
                file.mark_persisted();
            return fail(io_error("replace", target, os_error_text(EISDIR)));
        }
        // The temporary name now holds the old file, which is not ours to keep.
        if (displaced)
            *displaced = file.path();
        else
            remove_file(file.path());
        file.mark_persisted();
        return {};
    }
    const int error = exchange_and_links_refused() ? EINVAL : errno;
    if (error != ENOENT && error != EINVAL && error != ENOSYS && error != EOPNOTSUPP)
        return fail(io_error("replace", target, os_error_text(error)));
    if (::rename(file.path().c_str(), target.c_str()) != 0) {
        const int rename_error = errno;
        return fail(io_error("replace", target, os_error_text(rename_error)));
    }
    file.mark_persisted();
    return {};
}

// The folder the temporary file goes into, or nothing for an empty path or a file-system root.
// A bare file name lives in the working folder, which is the empty path here.
std::optional<fs::path> parent_folder(const fs::path& target)
{
    fs::path trimmed = target;
    while (trimmed.has_relative_path() && !trimmed.has_filename())
        trimmed = trimmed.parent_path();
    if (!trimmed.has_relative_path()) return std::nullopt;
    return trimmed.parent_path();
}

bool is_folder(const fs::path& path)
{
    struct stat status { };
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// mkdir -p with the error of the step that failed: a component that is a file gives EEXIST
// ("File exists") and a component below a file ENOTDIR. Returns 0 or an error number.
NameChange make_missing_folders(const fs::path& folder)
{
    // A folder that is there is no change, and no crash point.
    if (folder.empty() || is_folder(folder)) return {};
    NameChange made = make_folder(folder);
    if (made.error == ENOENT) {
        const fs::path parent = folder.parent_path();
        if (parent == folder) return made;
        if (const NameChange above = make_missing_folders(parent); !above) return above;
        made = make_folder(folder);
    }
    if (made || made.made) return made;
    // Another writer may have created it meanwhile.
    return is_folder(folder) ? NameChange {} : made;
}

int create_folders(const fs::path& folder)
{
    return make_missing_folders(folder).error;
}

} // namespace

int rename_without_replacing(int from_folder, const char* from, int to_folder, const char* to)
{
    if (::renameat2(from_folder, from, to_folder, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system that cannot refuse to replace. A hard link refuses an existing name the way the
    // rename would; folders (and file systems without links) are left a check before the rename.
    if (exchange_and_links_refused()) {
        errno = EPERM;
    } else if (::linkat(from_folder, from, to_folder, to, 0) == 0) {
        ::unlinkat(from_folder, from, 0);
        return 0;
    }
    if (errno != EPERM) return errno;
    struct stat status { };
    if (::fstatat(to_folder, to, &status, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return ::renameat(from_folder, from, to_folder, to) == 0 ? 0 : errno;
}

std::string temporary_file_name()
{
    thread_local std::mt19937_64 generator {std::random_device {}()};
    std::uniform_int_distribution<size_t> pick(0, name_characters.size() - 1);
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i)
        name += name_characters[pick(generator)];
    return name;
}

bool is_temporary_file_name(std::string_view name)
{
    if (name.size() != 10 || !name.starts_with(".tmp")) return false;
    return name.substr(4).find_first_not_of(name_characters) == std::string_view::npos;
}

NameChange make_folders(const fs::path& path)
{
    return make_missing_folders(path);
}

Result<void> create_directories(const fs::path& folder, std::string_view action)
{
    if (const int error = create_folders(folder)) return fail(io_error(action, folder, os_error_text(error)));
    return {};
}

int flush_folder(int folder, const fs::path& named)
{
    int error = folder_flush_failure(parent_folder(named).value_or(named));
    if (error == 0) error = flush_point(named);
    if (error == 0 && ::fsync(folder) != 0) error = errno;
    // EINVAL: the file system has no way to force a folder; its names are as safe as it keeps them.
    if (error == EINVAL) error = 0;
    if (error == 0) note_write(WriteStep::FolderFlushed, named);
    return error;
}

Result<void> flush_folder_of(int folder, const fs::path& named)
{
    if (const int error = flush_folder(folder, named))
        return fail(io_error("flush directory of", named, os_error_text(error)));
    return {};
}

Result<void> flush_folder_of(const fs::path& named)
{
    const fs::path folder = parent_folder(named).value_or(named);
    const FileDescriptor fd(
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        const int error = errno;
        return fail(io_error("flush directory of", named, os_error_text(error)));
    }
    return flush_folder_of(fd.get(), named);
}

bool path_within(const fs::path& root, const fs::path& path)
{
    auto inner = path.begin();
    for (const auto& component : root) {
        // A trailing separator shows up as an empty last component; it adds nothing.
        if (component.empty()) continue;
        if (inner == path.end() || *inner != component) return false;
        ++inner;
    }
    return true;
}

std::string io_error(std::string_view action, const fs::path& path, std::string_view error)
{
    return fmt::format("Could not {} {}: {}", action, path.string(), error);
}

ssize_t write_to(int fd, const void* data, size_t size, const fs::path& target)
{
    if (const int error = write_point(target, size)) {
        errno = error;
        return -1;
    }
    return ::write(fd, data, size);
}

int try_lock(int fd)
{
    if (const int error = lock_point()) return error;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

Result<void> atomic_write(const fs::path& target, std::string_view bytes)
{
    return atomic_write(target, std::span<const std::string_view>(&bytes, 1));
}

int flush_file(int fd, const fs::path& target)
{
    int error = flush_point(target);
    if (error == 0 && ::fdatasync(fd) != 0) error = errno;
    if (error == 0) note_write(WriteStep::Flushed, target);
    return error;
}

Result<void> flush_file_for(int fd, const fs::path& target)
{
    if (const int error = flush_file(fd, target))
        return fail(io_error("flush temporary file for", target, os_error_text(error)));
    return {};
}

namespace {

// The rest of an atomic write once its temporary file is open.
Result<void> write_into_place(TemporaryFile& file, const fs::path& target,
    std::span<const std::string_view> pieces, Flush flush, fs::path* displaced = nullptr)
{
    TRY(write_all(file, target, pieces));
    if (flush == Flush::ToDisk) TRY(flush_file_for(file.fd().get(), target));
    // A failed close can be the first report of a failed write on network file systems.
    if (file.fd().close() != 0) {
        const int error = errno;
        return fail(io_error("flush temporary file for", target, os_error_text(error)));
    }
    if (flush == Flush::Skip) {
        TRY(exchange_into_place(file, target, displaced));
        note_write(WriteStep::Named, target);
        return {};
    }
    if (const int chosen = change_point("rename", target))
        return fail(io_error("replace", target, os_error_text(chosen)));
    if (::rename(file.path().c_str(), target.c_str()) != 0) {
        const int error = errno;
        return fail(io_error("replace", target, os_error_text(error)));
    }
    file.mark_persisted();
    note_write(WriteStep::Named, target);
    return {};
}

} // namespace

Result<void> atomic_write(const fs::path& target, std::span<const std::string_view> pieces, Flush flush)
{
    return atomic_write(target, pieces, flush, fs::path(), nullptr);
}

namespace {

// atomic_write up to the new file taking the target's name.
Result<void> write_and_name(const fs::path& target, std::span<const std::string_view> pieces, Flush flush,
    fs::path temporary, fs::path* displaced)
{
    if (displaced) displaced->clear();
    const auto folder = parent_folder(target);
    const auto write_anew = [&]() -> Result<void> {
        if (!folder) return fail(fmt::format("{} has no parent directory.", target.string()));
        auto file = TRY(temporary_file_in_created_folder(*folder));
        return write_into_place(file, target, pieces, flush, displaced);
    };
    if (temporary.empty()) return write_anew();
    if (folder && temporary.parent_path() == *folder) {
        FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status { };
        if (fd && ::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1
            && status.st_size == 0) {
            TemporaryFile file(std::move(fd), std::move(temporary));
            auto written = write_into_place(file, target, pieces, flush, displaced);
            // Removed meanwhile (another process's sweep of old temporary files): written anew.
            struct stat still { };
            if (written || ::lstat(file.path().c_str(), &still) == 0) return written;
            return write_anew();
        }
    }
    // Only a file named as this module names them, in the target's folder, is taken for an earlier
    // one of ours and removed.
    if (folder && temporary.parent_path() == *folder && is_temporary_file_name(temporary.filename().native()))
        ::unlink(temporary.c_str());
    return write_anew();
}

} // namespace

Result<void> atomic_write(const fs::path& target, std::span<const std::string_view> pieces, Flush flush,
    fs::path temporary, fs::path* displaced)
{
    TRY(write_and_name(target, pieces, flush, std::move(temporary), displaced));
    // The new name is on disk only with its folder; a write that waits for nothing skips that too.
    if (flush == Flush::ToDisk) TRY(flush_folder_of(target));
    return {};
}

Result<fs::path> make_temporary_file(const fs::path& folder)
{
    TemporaryFile file = TRY(create_temporary_file(folder));
    file.mark_persisted();
    return file.path();
}

std::optional<UnnamedFile> make_unnamed_file(const fs::path& folder)
{
    // exFAT and FAT make no file without a name: O_TMPFILE fails there.
    if (exchange_and_links_refused()) return std::nullopt;
    FileDescriptor fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd) return std::nullopt;
    return UnnamedFile {std::move(fd), folder};
}

namespace {

// Names the written temporary file `target` unless something is there; a file system that cannot
// rename so gets a second name for it instead, which fails the same way.
Result<Created> name_if_new(TemporaryFile& file, const fs::path& target)
{
    if (const int chosen = change_point("rename", target))
        return fail(io_error("replace", target, os_error_text(chosen)));
    if (::renameat2(AT_FDCWD, file.path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        file.mark_persisted();
        return Created::Done;
    }
    int error = errno;
    if ((error == EINVAL || error == ENOSYS) && !exchange_and_links_refused())
        error = ::link(file.path().c_str(), target.c_str()) == 0 ? 0 : errno;
    if (error == 0) return Created::Done; // the temporary name goes with `file`
    if (error == EEXIST) return Created::Existed;
    return fail(io_error("replace", target, os_error_text(error)));
}

} // namespace

Result<Created> create_new(
    const fs::path& target, std::span<const std::string_view> pieces, std::optional<UnnamedFile> file)
{
    const auto folder = parent_folder(target);
    if (!folder) return fail(fmt::format("{} has no parent directory.", target.string()));
    if (file && file->folder == *folder) {
        TRY(write_all(file->fd.get(), target, pieces, "at an unnamed file in " + quote_path(*folder)));
        TRY(flush_file_for(file->fd.get(), target));
        // Named through the process's link to it: linkat(AT_EMPTY_PATH) would need a privilege.
        const std::string self = "/proc/self/fd/" + std::to_string(file->fd.get());
        if (const int chosen = change_point("link", target))
            return fail(io_error("replace", target, os_error_text(chosen)));
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            note_write(WriteStep::Named, target);
            TRY(flush_folder_of(target));
            return Created::Done;
        }
        if (errno == EEXIST) return Created::Existed;
    }
    auto written = TRY(temporary_file_in_created_folder(*folder));
    TRY(write_all(written, target, pieces));
    TRY(flush_file_for(written.fd().get(), target));
    if (written.fd().close() != 0) {
        const int error = errno;
        return fail(io_error("flush temporary file for", target, os_error_text(error)));
    }
    const Created created = TRY(name_if_new(written, target));
    if (created == Created::Existed) return created;
    note_write(WriteStep::Named, target);
    TRY(flush_folder_of(target));
    return created;
}

Result<void> refuse_nul_byte(const fs::path& path, std::string_view action)
{
    const std::string& text = path.native();
    if (text.find('\0') == std::string::npos) return {};
    std::string shown;
    for (const char c : text) {
        if (c == '\0')
            shown += "\\0";
        else
            shown += c;
    }
    return fail(io_error(action, shown, "path contains a NUL byte"));
}

std::string size_limit_text(uint64_t max_bytes)
{
    constexpr uint64_t mebibyte = 1024 * 1024;
    if (max_bytes >= mebibyte && max_bytes % mebibyte == 0)
        return fmt::format("the file is larger than the {} MiB limit", max_bytes / mebibyte);
    return fmt::format("the file is larger than the {}-byte limit", max_bytes);
}

std::string_view link_refusal_text()
{
    return "the file is a symbolic link, which is not followed";
}

namespace {

// The open of read_file: a descriptor, or none with errno set. O_NONBLOCK: opening a FIFO for
// reading would otherwise wait for a writer, possibly forever; it changes nothing for the regular
// file that is all this reads.
FileDescriptor open_for_reading(const fs::path& path, Links links)
{
    const int follow = links == Links::Followed ? 0 : O_NOFOLLOW;
    return FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | follow));
}

// The text of a failed open of `path`: ELOOP, from O_NOFOLLOW or a resolve flag, is a link refused.
std::string open_failure(const fs::path& path, int error)
{
    if (error == ELOOP) return io_error("read", path, link_refusal_text());
    if (error == EXDEV) return io_error("read", path, "the path leads outside its folder");
    return io_error("read", path, os_error_text(error));
}

// The descriptor of read_beneath, or an error; nothing where a name is missing and `absent` allows.
Result<std::optional<FileRead>> read_beneath_or_absent(
    const fs::path& root, const fs::path& relative, uint64_t max_bytes, bool absent_allowed)
{
    const fs::path path = root / relative;
    TRY(refuse_nul_byte(path, "read"));
    FileDescriptor fd = open_beneath(root, relative, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        const int error = errno;
        if (error == ENOENT && absent_allowed) return std::nullopt;
        return fail(open_failure(path, error));
    }
    FileRead read;
    read.bytes = TRY(read_file(std::move(fd), path, read.status, max_bytes));
    return read;
}

} // namespace

Result<std::string> read_file(const fs::path& path, uint64_t max_bytes, Links links)
{
    TRY(refuse_nul_byte(path, "read"));
    FileDescriptor fd = open_for_reading(path, links);
    if (!fd) return fail(open_failure(path, errno));
    struct stat status { };
    return read_file(std::move(fd), path, status, max_bytes);
}

Result<std::optional<std::string>> read_if_present(const fs::path& path, uint64_t max_bytes)
{
    TRY(refuse_nul_byte(path, "read"));
    FileDescriptor fd = open_for_reading(path, Links::Refused);
    if (!fd) {
        const int error = errno;
        if (error == ENOENT) return std::nullopt;
        return fail(open_failure(path, error));
    }
    struct stat status { };
    return std::optional<std::string>(TRY(read_file(std::move(fd), path, status, max_bytes)));
}

Result<std::optional<FileRead>> read_beneath_if_present(
    const fs::path& root, const fs::path& relative, uint64_t max_bytes)
{
    return read_beneath_or_absent(root, relative, max_bytes, true);
}

Result<FileRead> read_beneath(const fs::path& root, const fs::path& relative, uint64_t max_bytes)
{
    return std::move(*TRY(read_beneath_or_absent(root, relative, max_bytes, false)));
}

namespace {

// The walk of open_beneath, one name at a time, for kernels without openat2.
FileDescriptor open_beneath_by_names(const fs::path& root, const fs::path& relative, int flags)
{
    FileDescriptor folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return {};
    std::vector<fs::path> names;
    for (const fs::path& name : relative)
        if (!name.empty() && name != ".") names.push_back(name);
    if (names.empty()) return FileDescriptor(::openat(folder.get(), ".", flags | O_CLOEXEC));
    for (size_t index = 0; index < names.size(); ++index) {
        if (names[index] == "..") {
            errno = EXDEV;
            return {};
        }
        const bool last = index + 1 == names.size();
        const int how = last ? flags | O_NOFOLLOW | O_CLOEXEC : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        FileDescriptor next(::openat(folder.get(), names[index].c_str(), how));
        if (!next) return {};
        // O_PATH with O_NOFOLLOW opens a link itself rather than refusing it.
        struct stat status { };
        if (::fstat(next.get(), &status) != 0) return {};
        if (S_ISLNK(status.st_mode)) {
            errno = ELOOP;
            return {};
        }
        folder = std::move(next);
    }
    return folder;
}

} // namespace

FileDescriptor open_beneath(const fs::path& root, const fs::path& relative, int flags)
{
    if (root.native().find('\0') != std::string::npos || relative.native().find('\0') != std::string::npos) {
        errno = EINVAL;
        return {};
    }
    if (relative.is_absolute()) {
        errno = EXDEV;
        return {};
    }
    FileDescriptor folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return {};
    open_how how {};
    // O_NOFOLLOW would turn a link at the last name into ENOTDIR beside O_DIRECTORY: the resolve
    // flags refuse it as every other link, with ELOOP.
    how.flags = static_cast<uint64_t>((flags & ~O_NOFOLLOW) | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const char* name = relative.empty() ? "." : relative.c_str();
    for (int attempt = 0; attempt < 16; ++attempt) {
        const long fd = ::syscall(SYS_openat2, folder.get(), name, &how, sizeof how);
        if (fd >= 0) return FileDescriptor(static_cast<int>(fd));
        // A rename anywhere on the system while the walk went on: the kernel asks for another try.
        if (errno == EAGAIN || errno == EINTR) continue;
        if (errno == ENOSYS || errno == EPERM) return open_beneath_by_names(root, relative, flags);
        return {};
    }
    return {};
}

std::optional<FileDescriptor> open_to_read(const fs::path& path, Links links)
{
    if (path.native().find('\0') != std::string::npos) {
        errno = EINVAL;
        return std::nullopt;
    }
    FileDescriptor fd = open_for_reading(path, links);
    if (!fd) return std::nullopt;
    return fd;
}

std::optional<FileDescriptor> open_without_following(const fs::path& path)
{
    return open_to_read(path, Links::Refused);
}

FileDescriptor open_in_folder(int folder, const fs::path& name)
{
    if (name.native().find('\0') != std::string::npos) {
        errno = EINVAL;
        return {};
    }
    return FileDescriptor(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

Result<std::string> read_file(
    FileDescriptor fd, const fs::path& path, struct stat& status, uint64_t max_bytes)
{
    if (::fstat(fd.get(), &status) != 0) {
        const int error = errno;
        return fail(io_error("read", path, os_error_text(error)));
    }
    // A folder keeps the text reading it has always given.
    if (S_ISDIR(status.st_mode)) return fail(io_error("read", path, os_error_text(EISDIR)));
    if (!S_ISREG(status.st_mode)) return fail(io_error("read", path, "not a regular file"));
    if (const int error = read_point(path)) return fail(io_error("read", path, os_error_text(error)));

    // Read straight into the result with one spare byte past the size fstat gave: a read that
    // stops short at exactly that size has met the end, so a file costs one read, not a second
    // one that finds nothing. A file that grew meanwhile fills the spare byte and is read on.
    const uint64_t size = status.st_size > 0 ? static_cast<uint64_t>(status.st_size) : 0;
    if (size > max_bytes) return fail(io_error("read", path, size_limit_text(max_bytes)));
    const size_t expected = static_cast<size_t>(size);
    // At most one byte past the limit is ever held, which tells a file that grew past it.
    const size_t most = max_bytes < SIZE_MAX ? static_cast<size_t>(max_bytes) + 1 : SIZE_MAX;
    std::string bytes(std::min(expected > 0 ? expected + 1 : 4096, most), '\0');
    size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (filled >= most) return fail(io_error("read", path, size_limit_text(max_bytes)));
            bytes.resize(std::min(2 * bytes.size(), most));
        }
        const ssize_t count = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        const int error = errno;
        if (count < 0 && error == EINTR) continue;
        if (count < 0) return fail(io_error("read", path, os_error_text(error)));
        filled += static_cast<size_t>(count);
        if (count == 0 || (expected > 0 && filled == expected)) break;
    }
    bytes.resize(filled);
    return bytes;
}

} // namespace files
