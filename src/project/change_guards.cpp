#include "project/change_guards.h"

#include "platform/crypto.h"
#include "platform/directory_stream.h"
#include "platform/ids.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "project/assets_manifest_validation.h"
#include "project/file_limits.h"
#include "project/open_folders.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace project {

namespace {

fs::path held_path(const fs::path& root, std::string_view held)
{
    return root / (std::string(held) + ".held");
}

fs::path done_path(const fs::path& root, std::string_view held)
{
    return root / (std::string(held) + ".done");
}

// The file's path below the root (absolute when it lies elsewhere, which no open puts back), with
// "%" and "/" escaped, as one name of a held folder.
std::string escaped_path(const fs::path& root, const fs::path& path)
{
    const fs::path relative = path.lexically_relative(root);
    const bool below = !relative.empty() && *relative.begin() != "..";
    std::string name;
    for (const char c : (below ? relative : path).native()) {
        if (c == '%')
            name += "%25";
        else if (c == '/')
            name += "%2F";
        else
            name += c;
    }
    return name;
}

// A held copy's name: the order of its write and the file's escaped path, so that a folder's listing
// says what goes back where and in which order.
std::string held_name(size_t order, const fs::path& root, const fs::path& path)
{
    return fmt::format("{}-{}", order, escaped_path(root, path));
}

// Where an older build's remove_own_file judged the file at `path`: a name of the held folder. A
// judgement it began is finished there.
fs::path held_aside_path(const fs::path& held_folder, const fs::path& root, const fs::path& path)
{
    return held_folder / ("aside-" + escaped_path(root, path));
}

// The folder of `path`, reached below `root` without a link, and the errno of a failure to reach
// it: the file is moved through that folder's descriptor, so a folder swapped for a link since the
// file was made leads to another's files, which are not touched.
struct ReachedFolder {
    files::FileDescriptor folder;
    int unreached = 0;
};

ReachedFolder reach_folder_of(const fs::path& root, const fs::path& path)
{
    ReachedFolder reached {
        files::open_beneath(root, path.lexically_relative(root).parent_path(), O_RDONLY | O_DIRECTORY)};
    if (!reached.folder) reached.unreached = errno;
    return reached;
}

// Judges the file that waits at `aside` (`status` is its lstat) for `path`, whose folder is
// `reached`: removed when it holds `sha256`, otherwise back at its path, replacing nothing.
// Whether a file of other bytes stays.
Result<bool> judge_aside(const ReachedFolder& reached, const fs::path& aside, const struct stat& status,
    const fs::path& path, const std::string& sha256)
{
    // A file larger than any this editor makes is not ours, and is not read to know it.
    const bool could_be_ours
        = S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_size) <= max_asset_bytes;
    if (could_be_ours && TRY(crypto::sha256_file_hex(aside, max_asset_bytes)) == sha256) {
        const files::NameChange removed = files::remove_file(aside);
        if (!removed && !removed.made && removed.error != ENOENT)
            return fail(io_error("remove", path, os_error_text(removed.error)));
        return false;
    }
    // Another's: back at its path, replacing nothing. A file that took the path since would have
    // replaced it had it stayed there, so it goes.
    // Back through the folder it came from; where that is no longer reached (a folder swapped for a
    // link meanwhile), the file stays aside, where the next settling judges it again.
    if (!reached.folder) return fail(io_error("put back", path, os_error_text(reached.unreached)));
    const files::NameChange back
        = files::rename_at(AT_FDCWD, aside, reached.folder.get(), path.filename(), files::Replace::No);
    if (!back && !back.made) {
        if (back.error != EEXIST) return fail(io_error("put back", path, os_error_text(back.error)));
        if (const files::NameChange removed = files::remove_tree(aside); !removed)
            return fail(io_error("remove", aside, os_error_text(removed.error)));
    }
    return true;
}

// remove_own_file with the held folder's path.
Result<bool> remove_own_file_via(
    const fs::path& held_folder, const fs::path& root, const fs::path& path, const std::string& sha256)
{
    const ReachedFolder reached = reach_folder_of(root, path);
    struct stat status { };
    const fs::path held_aside = held_aside_path(held_folder, root, path);
    if (::lstat(held_aside.c_str(), &status) == 0)
        return judge_aside(reached, held_aside, status, path, sha256);
    // A name past the file system's limit was never made.
    if (errno != ENOENT && errno != ENAMETOOLONG)
        return fail(io_error("look at", held_aside, os_error_text(errno)));
    // Beside the file, in its own folder: one rename on whatever file system holds it.
    const fs::path name = path.filename();
    const fs::path aside_name = aside_name_for(name.native());
    const fs::path aside = path.parent_path() / aside_name;
    if (!reached.folder) return false;
    // A judgement that a kill cut short left the file aside: it is judged there first.
    if (::fstatat(reached.folder.get(), aside_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return fail(io_error("look at", aside, os_error_text(errno)));
        if (::fstatat(reached.folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISREG(status.st_mode))
            return false;
        // Moved before it is judged: what another program renames onto the path meanwhile stays
        // there, untouched.
        const files::NameChange moved = files::rename_at(
            reached.folder.get(), name, reached.folder.get(), aside_name, files::Replace::No);
        if (!moved && !moved.made) {
            if (moved.error == ENOENT) return false;
            return fail(io_error("move aside", path, os_error_text(moved.error)));
        }
        if (::fstatat(reached.folder.get(), aside_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            return fail(io_error("look at", aside, os_error_text(errno)));
    }
    return judge_aside(reached, aside, status, path, sha256);
}

struct HeldName {
    size_t order = 0;
    // As the name gives it: a path below the root, unless a foreign file says otherwise.
    fs::path path;
};

std::optional<HeldName> parse_held_name(std::string_view name)
{
    const size_t dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos
        || name.substr(0, dash).find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::string path;
    for (size_t i = dash + 1; i < name.size(); ++i) {
        if (name[i] != '%') {
            path += name[i];
            continue;
        }
        const std::string_view code = name.substr(i, 3);
        if (code == "%25")
            path += '%';
        else if (code == "%2F")
            path += '/';
        else
            return std::nullopt;
        i += 2;
    }
    if (path.empty()) return std::nullopt;
    return HeldName {
        static_cast<size_t>(std::strtoull(std::string(name.substr(0, dash)).c_str(), nullptr, 10)), path};
}

bool is_symbolic_link_at(int folder, const fs::path& name)
{
    struct stat status { };
    return ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

bool same_file_at(int first_folder, const fs::path& first, int second_folder, const fs::path& second)
{
    struct stat one { };
    struct stat other { };
    return ::fstatat(first_folder, first.c_str(), &one, AT_SYMLINK_NOFOLLOW) == 0
        && ::fstatat(second_folder, second.c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0
        && one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Puts the held copy `held` (in the folder `held_folder`) back over `name` in `folder`: a rename,
// which needs no room on the disk. A file that still is its held copy (its write never took its
// name) only loses the second name. A rename whose own flush failed still put the copy back. Gives
// 0 or the errno of the failure. Each folder is a descriptor, or AT_FDCWD with a path.
int put_back_file_at(int folder, const fs::path& name, int held_folder, const fs::path& held)
{
    if (same_file_at(folder, name, held_folder, held)) {
        const files::NameChange removed = files::remove_file_at(held_folder, held);
        return removed.made || removed.error == ENOENT ? 0 : removed.error;
    }
    const files::NameChange renamed = files::rename_at(held_folder, held, folder, name);
    return renamed.made ? 0 : renamed.error;
}

// Removes a file the change made. Gives 0 or the errno of the failure.
int remove_new_file_at(int folder, const fs::path& name)
{
    const files::NameChange removed = files::remove_file_at(folder, name);
    return removed.made || removed.error == ENOENT ? 0 : removed.error;
}

bool holds_at(int folder, const fs::path& name, const fs::path& path, const std::string& bytes)
{
    if (folder == AT_FDCWD) {
        // A file larger than the bytes cannot hold them, and is not read.
        const auto now = read_file(path, bytes.size());
        return now && *now == bytes;
    }
    files::FileDescriptor fd = files::open_in_folder(folder, name);
    if (!fd) return false;
    struct stat status { };
    // A file larger than the bytes cannot hold them, and is not read.
    const auto now = files::read_file(std::move(fd), path, status, bytes.size());
    return now && *now == bytes;
}

// Writes the old bytes again, unless the file holds them already. A write whose own flush failed
// still put them back.
int write_back(
    const files::Folder* folder, const fs::path& name, const fs::path& path, const std::string& bytes)
{
    const int fd = folder ? folder->fd() : AT_FDCWD;
    if (holds_at(fd, name, path, bytes)) return 0;
    const auto written
        = folder ? files::atomic_write_in(*folder, name.native(), bytes) : atomic_write(path, bytes);
    return written || holds_at(fd, name, path, bytes) ? 0 : EIO;
}

} // namespace

ChangeRecord::ChangeRecord(const files::Folder& data, std::string_view record)
    : m_file(data / fs::path(record).filename())
    , m_folder(&data)
    , m_name(fs::path(record).filename().native())
{
}

Result<void> ChangeRecord::write(std::string_view text)
{
    m_written = true;
    if (m_folder) return files::atomic_write_in(*m_folder, m_name, text);
    return atomic_write(m_file, text);
}

void ChangeRecord::forget()
{
    if (m_written)
        (void)(m_folder ? files::remove_file_at(m_folder->fd(), m_name) : files::remove_file(m_file));
    m_written = false;
}

ReplacedFiles::ReplacedFiles(fs::path root, std::string_view held, ChangeRecord* record)
    : m_root(std::move(root))
    , m_held(held_path(m_root, held))
    , m_held_name(m_held.filename().native())
    , m_record(record)
{
}

ReplacedFiles::ReplacedFiles(
    const files::Folder& root, const files::Folder& data, std::string_view held, ChangeRecord* record)
    : m_root(root.path())
    , m_held(held_path(m_root, held))
    , m_held_name(m_held.filename().native())
    , m_data(&data)
    , m_record(record)
{
}

ReplacedFiles::~ReplacedFiles()
{
    if (!m_ended) (void)undo({});
}

Result<void> ReplacedFiles::make_held_folder()
{
    // A change that named its files by their paths has its data folder opened here, below the
    // root, without a link on the way.
    if (!m_data) {
        m_own_data = TRY(files::open_folder_beneath(
            m_root, m_held.parent_path().lexically_relative(m_root), "create directory"));
        m_data = &m_own_data;
    }
    const files::NameChange made = files::make_folder_at(m_data->fd(), m_held_name);
    // One whose flush failed is ours all the same, and goes with the change.
    if (made || made.made) m_folder_made = true;
    if (!made) return fail(io_error("create directory", m_held, os_error_text(made.error)));
    m_held_folder = TRY(open_own_folder(*m_data, m_held_name, "create directory"));
    return {};
}

void ReplacedFiles::remove_held_folder(std::string_view name)
{
    // Only what is there is removed, each name by the held folder's descriptor: the folder that
    // was made, whatever its name leads to meanwhile.
    if (m_held_folder) {
        files::DirectoryStream listing = files::DirectoryStream::duplicate(m_held_folder.fd());
        std::vector<std::string> names;
        files::EntryBudget budget(max_held_folder_entries);
        while (listing) {
            const dirent* entry = listing.next(budget);
            if (!entry) break;
            names.emplace_back(entry->d_name);
        }
        for (const std::string& held : names)
            (void)files::remove_file_at(m_held_folder.fd(), held);
    }
    (void)files::remove_folder_at(m_data->fd(), std::string(name));
}

Result<void> ReplacedFiles::hold(Entry entry, const std::string& old_bytes)
{
    if (!m_folder_made) TRY(make_held_folder());
    if (!m_held_folder) return fail(io_error("create directory", m_held, os_error_text(ENOENT)));
    entry.held = held_name(m_replaced.size(), m_root, entry.path);
    const int folder = entry.folder ? entry.folder->fd() : AT_FDCWD;
    // A second name of a symbolic link would be a link in the held folder, which no open puts back
    // (settle_held_copies): the bytes read through it are held instead, as where links are refused.
    if (!is_symbolic_link_at(folder, entry.name)) {
        const files::NameChange linked
            = files::make_link_at(folder, entry.name, m_held_folder.fd(), entry.held);
        const fs::path held = m_held / entry.held;
        if (linked.made) m_replaced.push_back(entry);
        if (linked) return {};
        if (linked.made) return fail(io_error("flush directory of", held, os_error_text(linked.error)));
        // exFAT and FAT refuse links: a copy of the bytes as read holds the file there.
        if (linked.error != EPERM && linked.error != EXDEV && linked.error != EMLINK)
            return fail(io_error("keep a copy of", entry.path, os_error_text(linked.error)));
    }
    auto copied = files::atomic_write_in(m_held_folder, entry.held.native(), old_bytes);
    struct stat status { };
    if (copied || ::fstatat(m_held_folder.fd(), entry.held.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
        m_replaced.push_back(std::move(entry));
    return copied;
}

Result<void> ReplacedFiles::replaced(const fs::path& path, std::optional<std::string> old_bytes)
{
    if (!old_bytes || m_held.empty()) {
        m_replaced.push_back({path, nullptr, path, {}, std::move(old_bytes), {}});
        return {};
    }
    return hold(Entry {path, nullptr, path, {}, {}, {}}, *old_bytes);
}

Result<void> ReplacedFiles::replaced(
    const files::Folder& folder, std::string_view name, std::optional<std::string> old_bytes)
{
    if (!files::is_single_name(name))
        return fail(io_error("keep a copy of", folder / name, os_error_text(EINVAL)));
    if (!old_bytes || m_held.empty()) {
        m_replaced.push_back({folder / name, &folder, fs::path(name), {}, std::move(old_bytes), {}});
        return {};
    }
    return hold(Entry {folder / name, &folder, fs::path(name), {}, {}, {}}, *old_bytes);
}

void ReplacedFiles::made(const fs::path& path, std::string sha256)
{
    m_replaced.push_back({path, nullptr, path, {}, {}, std::move(sha256)});
}

Result<void> ReplacedFiles::keep()
{
    if (m_folder_made) {
        const std::string done = m_held.stem().native() + ".done";
        const files::NameChange marked = files::rename_at(m_data->fd(), m_held_name, m_data->fd(), done);
        if (!marked && !marked.made)
            return fail(io_error("mark the change done in", m_held, os_error_text(marked.error)));
        // From here on the change stands; what cannot be removed now the next open removes.
        remove_held_folder(done);
    }
    m_ended = true;
    m_replaced.clear();
    return {};
}

int ReplacedFiles::remove_own_new_file(const Entry& entry) const
{
    // Judged beside the file; a judgement a kill cuts short is finished by the next open while
    // the held folder is there, which a change that makes new files keeps on disk.
    if (!m_folder_made) return EIO;
    return remove_own_file_via(m_held, m_root, entry.path, *entry.own_sha256) ? 0 : EIO;
}

std::vector<ReplacedFiles::Entry> ReplacedFiles::put_back()
{
    for (auto it = m_replaced.rbegin(); it != m_replaced.rend(); ++it) {
        const int folder = it->folder ? it->folder->fd() : AT_FDCWD;
        const int error = !it->held.empty() ? put_back_file_at(folder, it->name, m_held_folder.fd(), it->held)
            : it->bytes                     ? write_back(it->folder, it->name, it->path, *it->bytes)
            : it->own_sha256                ? remove_own_new_file(*it)
                                            : remove_new_file_at(folder, it->name);
        if (error != 0) return {m_replaced.begin(), it.base()};
    }
    return {};
}

std::string ReplacedFiles::undo(std::string failure)
{
    m_ended = true;
    const std::vector<Entry> left = put_back();
    m_replaced.clear();
    if (left.empty()) {
        if (m_folder_made) remove_held_folder(m_held_name);
        if (m_record) m_record->forget();
        return failure;
    }
    if (m_record) m_record->keep();
    std::string names;
    for (const Entry& entry : left) {
        const fs::path relative = entry.path.lexically_relative(m_root);
        names += (names.empty() ? "" : ", ") + (relative.empty() ? entry.path : relative).string();
    }
    return fmt::format(
        "{} The change stays in {} until the project is opened again, which settles it.", failure, names);
}

std::string fresh_aside_name()
{
    return std::string(aside_name_prefix) + ids::uuid_v4_simple();
}

std::string aside_name_for(std::string_view file_name)
{
    return std::string(aside_name_prefix) + crypto::sha256_hex(file_name).substr(0, aside_id_digits);
}

bool is_aside_name(std::string_view name)
{
    if (!name.starts_with(aside_name_prefix)) return false;
    name.remove_prefix(aside_name_prefix.size());
    return name.size() == aside_id_digits
        && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<bool> remove_own_file(
    const fs::path& root, std::string_view held, const fs::path& path, const std::string& sha256)
{
    return remove_own_file_via(held_path(root, held), root, path, sha256);
}

bool held_copies_left(const fs::path& root, std::string_view held)
{
    struct stat status { };
    return ::lstat(held_path(root, held).c_str(), &status) == 0
        || ::lstat(done_path(root, held).c_str(), &status) == 0;
}

bool change_still_held(const fs::path& root, std::string_view held)
{
    struct stat status { };
    return ::lstat(held_path(root, held).c_str(), &status) == 0;
}

namespace {

// The folder at `relative` below the opened project folder `root` (empty for `root` itself), each
// name opened without following a link, kept in `opened` so that the copies of one folder share it.
Result<const files::Folder*> reach_folder_in(
    const files::Folder& root, const fs::path& relative, std::map<fs::path, files::Folder>& opened)
{
    if (relative.empty()) return &root;
    if (const auto found = opened.find(relative); found != opened.end()) return &found->second;
    files::Folder reached;
    const files::Folder* at = &root;
    for (const fs::path& part : relative) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return fail(io_error("put back", root / relative, os_error_text(EXDEV)));
        reached = TRY(files::open_folder_in(*at, part.native(), "put back"));
        at = &reached;
    }
    return &opened.emplace(relative, std::move(reached)).first->second;
}

} // namespace

Result<void> settle_held_copies(const fs::path& root, std::string_view held, HeldCopies what)
{
    // Nothing to do, and nothing opened, when neither held folder is there.
    if (!held_copies_left(root, held)) return {};
    const files::Folder project = TRY(open_project_root(root));
    const files::Folder data
        = TRY(open_own_folder(project, fs::path(held).parent_path().native(), "open project data folder"));
    return settle_held_copies(project, data, held, what);
}

Result<void> settle_held_copies(
    const files::Folder& root, const files::Folder& data, std::string_view held, HeldCopies what)
{
    const std::string kind = fs::path(held).filename().native();
    const std::string done_name = kind + ".done";
    const std::string held_name = kind + ".held";
    const fs::path done = data / done_name;
    const fs::path folder = data / held_name;
    if (const files::NameChange removed = files::remove_tree_at(data.fd(), done_name); !removed)
        return fail(io_error("remove", done, os_error_text(removed.error)));
    struct stat found { };
    if (::fstatat(data.fd(), held_name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) return {};
    // A link there would have the copies taken from, and the folder removed in, a folder elsewhere.
    if (S_ISLNK(found.st_mode)) return fail(own_folder_refusal(folder));
    if (!S_ISDIR(found.st_mode)) return {};
    const files::Folder held_folder = TRY(open_own_folder(data, held_name, "list"));
    if (what == HeldCopies::TakeBack) {
        struct Copy {
            HeldName name;
            std::string copy;
            // The file's folder, opened below the root without a link, and its name there.
            const files::Folder* folder = nullptr;
            fs::path file;
        };
        // Only names this program makes are put back, the last write's first.
        std::vector<Copy> copies;
        // A change holds a copy of each file it replaces: a folder that holds more is refused at
        // the cost of the bound, and its copies stay for an open that can put them back.
        files::EntryBudget budget(max_held_folder_entries);
        files::DirectoryStream listing = files::DirectoryStream::duplicate(held_folder.fd());
        if (!listing) {
            const int unlisted = errno;
            return fail(io_error("list", folder, os_error_text(unlisted)));
        }
        while (const dirent* entry = listing.next(budget)) {
            if (auto name = parse_held_name(entry->d_name))
                copies.push_back(Copy {std::move(*name), entry->d_name, nullptr, {}});
        }
        const int unlisted = errno;
        if (budget.passed())
            return fail(listing_limit_error(folder, max_held_folder_entries, ListingDepth::Folder));
        if (unlisted != 0) return fail(io_error("list", folder, os_error_text(unlisted)));
        // The names are read from disk, and a project folder may come from anyone: every one must
        // lead to a file of the project before any copy moves, or none does. So must the copies:
        // this program holds plain files only, and a link put back (a sync client or a shared
        // drive can leave one) would lead every later write through it out of the project. Each
        // file's folder is opened here, so that a copy goes back into the folder checked, whatever
        // is swapped in at its name meanwhile.
        std::map<fs::path, files::Folder> opened;
        for (Copy& copy : copies) {
            const fs::path copy_path = folder / copy.copy;
            struct stat status { };
            if (::fstatat(held_folder.fd(), copy.copy.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                const int unseen = errno;
                return fail(io_error("put back", copy_path, os_error_text(unseen)));
            }
            if (!S_ISREG(status.st_mode)) return fail(io_error("put back", copy_path, "not a regular file"));
            auto path = recorded_project_path(root.path(), copy.name.path);
            if (!path) return fail(io_error("put back", copy_path, path.error()));
            copy.name.path = std::move(*path);
            const fs::path relative = copy.name.path.lexically_relative(root.path());
            copy.folder = TRY(reach_folder_in(root, relative.parent_path(), opened));
            copy.file = relative.filename();
        }
        std::ranges::sort(copies, [](const Copy& a, const Copy& b) { return a.name.order > b.name.order; });
        for (const Copy& copy : copies) {
            if (const int put = put_back_file_at(copy.folder->fd(), copy.file, held_folder.fd(), copy.copy))
                return fail(io_error("put back", copy.name.path, os_error_text(put)));
        }
        // Whatever came into place since the open looked, nothing is written through a link there.
        if (!copies.empty()) TRY(check_own_project_folders(root.path()));
    }
    if (const files::NameChange removed = files::remove_tree_at(data.fd(), held_name); !removed)
        return fail(io_error("remove", folder, os_error_text(removed.error)));
    return {};
}

} // namespace project
