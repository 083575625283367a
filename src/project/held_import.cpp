#include "project/held_import.h"

#include "platform/crypto.h"
#include "platform/directory_stream.h"
#include "platform/file_descriptor.h"
#include "platform/files.h"
#include "platform/folder_handle.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "project/asset_refs.h"
#include "project/assets_manifest_validation.h"
#include "project/assets_store.h"
#include "project/change_guards.h"
#include "project/file_limits.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace project {

namespace {

constexpr auto file_fields = json::record<HeldImportFile>("HeldImportFile",
    json::required("path", &HeldImportFile::path), json::required("incoming", &HeldImportFile::incoming),
    json::required("original", &HeldImportFile::original), json::required("sha256", &HeldImportFile::sha256),
    json::optional("aside", &HeldImportFile::aside),
    json::optional("originalSha256", &HeldImportFile::original_sha256))
                                 .refuse_others();

constexpr auto record_fields = json::record<HeldImportRecord>("HeldImportRecord",
    json::required("manifestSha256", &HeldImportRecord::manifest_sha256),
    json::required("folders", &HeldImportRecord::folders), json::required("files", &HeldImportRecord::files))
                                   .refuse_others();

enum class Kind { missing, file, other };

// A name in a folder that the undo opened beneath the project, which it reads and changes through
// that folder's descriptor: a folder swapped for a link since it was opened leads nowhere else.
// `folder` is `gone` where a folder on the way is gone: nothing stands there, and nothing goes
// there; it is `elsewhere` where a folder on the way is a link: what stands there cannot be told,
// and nothing is moved there.
constexpr int gone = -1;
constexpr int elsewhere = -2;

struct At {
    int folder = -1;
    std::string name;

    bool operator==(const At&) const = default;
};

// The place of a record's path: its folder, opened and owned here, and its name there.
struct Place {
    files::FileDescriptor folder;
    std::string name;
    bool through_link = false;

    At at() const { return {folder ? folder.get() : through_link ? elsewhere : gone, name}; }
};

// The errno of a change that involves `at` where its folder was not reached.
int unreached(const At& at)
{
    return at.folder == elsewhere ? EINVAL : ENOENT;
}

std::optional<struct stat> status_at(const At& at)
{
    struct stat status { };
    if (at.folder < 0) {
        errno = unreached(at);
        return std::nullopt;
    }
    if (::fstatat(at.folder, at.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return status;
}

// The size of the regular file at `at` (no link followed), or nothing.
std::optional<uint64_t> regular_size(const At& at)
{
    const auto status = status_at(at);
    if (!status || !S_ISREG(status->st_mode)) return std::nullopt;
    return static_cast<uint64_t>(status->st_size);
}

std::string judging_limit_text()
{
    return fmt::format("the records and files an open reads to settle killed installs are larger than "
                       "the {} MiB limit together",
        max_settling_hash_bytes >> 20);
}

Kind kind_of(const At& at)
{
    const auto status = status_at(at);
    if (!status) return errno == ENOENT ? Kind::missing : Kind::other;
    return S_ISREG(status->st_mode) ? Kind::file : Kind::other;
}

// A name of the held folder itself, never a path through it.
bool plain_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos
        && name != held_import_record_name && name != held_import_installed_name;
}

// Where the record's `path` ("assets/…") is: its folders reached from the project's "assets", open
// as `assets`, without following a link, so that a record never sends a rename elsewhere. A folder
// below "assets" that is gone holds nothing to put back.
std::optional<Place> place_of(const files::Folder& assets, std::string_view path)
{
    if (!validate_asset_path(path)) return std::nullopt;
    const fs::path relative = fs::path(path).lexically_normal();
    const fs::path parent = relative.parent_path();
    auto component = parent.begin();
    if (component == parent.end() || *component != "assets") return std::nullopt;
    files::FileDescriptor folder(::openat(assets.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return std::nullopt;
    for (++component; component != parent.end(); ++component) {
        files::FileDescriptor next(
            ::openat(folder.get(), component->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP))
            return Place {{}, relative.filename().native(), errno != ENOENT};
        if (!next) return std::nullopt;
        folder = std::move(next);
    }
    return Place {std::move(folder), relative.filename().native()};
}

// The bytes of the regular file open as `file`, hashed, within `size`: nothing when they cannot be
// read, or are more than that.
std::optional<std::string> digest_of(int file, uint64_t size)
{
    crypto::Sha256 hash;
    uint64_t count = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t read = ::read(file, buffer, sizeof buffer);
        if (read < 0 && errno == EINTR) continue;
        if (read < 0) return std::nullopt;
        if (read == 0) break;
        count += static_cast<uint64_t>(read);
        if (count > size) return std::nullopt;
        hash.update(std::string_view(buffer, static_cast<size_t>(read)));
    }
    return hash.finish_hex();
}

// Whether the file at `at` holds the bytes of `sha256`; nothing when it cannot be read, or its
// hash does not fit what `budget` leaves. An import installs only files within the asset limit, so
// a larger one is not its file: told from its size, without hashing what may be gigabytes at every
// open that settles the folder. The size counts before a byte is read, and no more than it is read.
std::optional<bool> holds_digest(const At& at, std::string_view sha256, HashBudget& budget)
{
    if (at.folder < 0) return std::nullopt;
    const files::FileDescriptor file = files::open_in_folder(at.folder, at.name);
    struct stat status { };
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    const auto size = static_cast<uint64_t>(status.st_size);
    if (size > max_asset_bytes) return false;
    if (!budget.take(size)) return std::nullopt;
    const auto digest = digest_of(file.get(), size);
    if (!digest) return std::nullopt;
    return *digest == sha256;
}

// Whether holds_digest can judge the file at `at` within what `budget` leaves (one past the asset
// limit is judged by its size), told before the file is moved to be judged.
bool can_judge(const At& at, const HashBudget& budget)
{
    const auto status = status_at(at);
    if (!status) return true;
    const auto size = static_cast<uint64_t>(status->st_size);
    return size > max_asset_bytes || size <= budget.left();
}

// Renames `from` to `to` unless something stands there: 0, or the errno of a rename that did not
// happen (EEXIST). A rename whose flush failed is in place for every process: it counts as made.
int rename_back(const At& from, const At& to)
{
    if (from.folder < 0) return unreached(from);
    if (to.folder < 0) return unreached(to);
    const files::NameChange renamed
        = files::rename_at(from.folder, from.name, to.folder, to.name, files::Replace::No);
    return renamed || renamed.made ? 0 : renamed.error;
}

// Exchanges the entries at `first` and `second` (name_changes.h's exchange).
files::NameChange exchange(const At& first, const At& second)
{
    if (first.folder < 0 || second.folder < 0)
        return files::NameChange {.error = unreached(first.folder < 0 ? first : second), .made = false};
    return files::exchange_at(first.folder, first.name, second.folder, second.name);
}

// What stood at a path the undo judged.
enum class Judged {
    Nothing,
    New, // the new file, which went
    Other, // another's, back at its path (or gone where yet another took the path since)
};

// Moves what stands at `target` to `aside` and judges the moved bytes: what is judged is what is
// acted on, and whatever another program renames onto the path meanwhile stays there. One found
// aside already (an undo cut short) is judged again. The new file goes. Another's goes back to the
// path, replacing nothing; should yet another file have taken the path since, it would have
// replaced that one had it stayed there, so it goes. Sets `error` (EIO when it cannot be read).
Judged judge_at_target(
    const At& target, const At& aside, std::string_view sha256, HashBudget& budget, int& error)
{
    if (kind_of(aside) == Kind::missing) {
        const Kind at_target = kind_of(target);
        if (at_target == Kind::missing) return Judged::Nothing;
        // A link or a folder is never ours: it stays as it is.
        if (at_target != Kind::file) return Judged::Other;
        // One that could not be judged once moved stays where it is, as another's does.
        if (!can_judge(target, budget)) {
            error = EFBIG;
            return Judged::Other;
        }
        const files::NameChange moved
            = files::rename_at(target.folder, target.name, aside.folder, aside.name, files::Replace::No);
        if (!moved && !moved.made) {
            if (moved.error == ENOENT) return Judged::Nothing;
            error = moved.error;
            return Judged::Other;
        }
    }
    if (kind_of(aside) == Kind::file) {
        const auto ours = holds_digest(aside, sha256, budget);
        if (!ours) {
            error = EIO;
            return Judged::Other;
        }
        if (*ours) {
            const files::NameChange removed = files::remove_file_at(aside.folder, aside.name);
            if (!removed && !removed.made && removed.error != ENOENT) error = removed.error;
            return Judged::New;
        }
    }
    if (const int back = rename_back(aside, target); back == EEXIST) {
        if (const files::NameChange removed = files::remove_tree_at(aside.folder, aside.name); !removed)
            error = removed.error;
    } else {
        error = back;
    }
    return Judged::Other;
}

// Moves what stands at `target` aside and judges it, then renames the original at `original` back
// to the path unless another's stands there (EEXIST): the path is empty in between.
int rename_back_judged(
    const At& target, const At& aside, const HeldImportFile& file, const At& original, HashBudget& budget)
{
    int error = 0;
    const Judged judged = judge_at_target(target, aside, file.sha256, budget, error);
    if (error != 0) return error;
    return judged == Judged::Other ? EEXIST : rename_back(original, target);
}

// Puts the original back at `target`, where a file stands, and judges what it takes out of the
// path, in the held folder: the new file waits there, to go with it; another's (a later change)
// goes back to the path and stays (EEXIST), and so does the original, held. An original that was
// swapped with the new file waits under the new file's name, and is swapped back in one exchange,
// so that the path is never empty; one renamed aside, where the file system could not exchange
// the two, is renamed back once what stands at the path is moved aside and judged.
int swap_back(const At& target, const At& aside, const files::Folder& held, const HeldImportFile& file,
    const At& original, HashBudget& budget)
{
    const At incoming {held.fd(), file.incoming};
    if (original != incoming) return rename_back_judged(target, aside, file, original, budget);
    const files::NameChange swapped = exchange(incoming, target);
    // The project has moved to a file system that cannot exchange two names since.
    if (files::cannot_exchange(swapped)) return rename_back_judged(target, aside, file, incoming, budget);
    if (!swapped && !swapped.made)
        return swapped.error == ENOENT ? rename_back(incoming, target) : swapped.error;
    // What stood at the path now waits under `incoming`; a kill from here to the exchange back is
    // told by the original's bytes at the path (finish_swap_back).
    const auto ours = kind_of(incoming) == Kind::file ? holds_digest(incoming, file.sha256, budget)
                                                      : std::optional<bool>(false);
    if (ours == true) return 0;
    const files::NameChange back = exchange(incoming, target);
    if (!back && !back.made) return back.error;
    // Another's stands at the path again; one that could not be read is judged by the next try.
    return ours.has_value() ? EEXIST : EIO;
}

// An undo killed between swap_back's two exchanges left the original at the path and another's
// file, which stood there, under the new file's held name: the two are exchanged back, and the
// other's keeps the path (EEXIST) while the original stays held. Anything else at the path is left
// as it is (EIO), with the held folder.
int finish_swap_back(
    const At& target, const At& incoming, std::string_view original_sha256, HashBudget& budget)
{
    if (kind_of(target) != Kind::file || holds_digest(target, original_sha256, budget) != true) return EIO;
    const files::NameChange back = exchange(incoming, target);
    if (!back && !back.made) return back.error;
    return EEXIST;
}

// Undoes one file's change, whichever of its steps were made: 0, or the errno of what stopped it.
int put_back_file(const At& target, const At& aside, const files::Folder& held, const HeldImportFile& file,
    HashBudget& budget)
{
    // A judgement a kill cut short is finished before anything else moves: the new file waiting
    // aside goes, another's goes back to the path. None began beside a path behind a link.
    if (aside.folder != elsewhere && kind_of(aside) != Kind::missing) {
        int error = 0;
        (void)judge_at_target(target, aside, file.sha256, budget, error);
        if (error != 0) return error;
    }
    const At incoming {held.fd(), file.incoming};
    if (file.original.empty()) {
        // Placed where nothing stood: the new file goes; not placed while it still waits in the
        // held folder. What another put at the path stays.
        if (kind_of(incoming) != Kind::missing) return 0;
        int error = 0;
        (void)judge_at_target(target, aside, file.sha256, budget, error);
        return error;
    }
    // Renamed out of the way first, or swapped with the new file; neither when the new file still
    // waits with its own bytes.
    At original {held.fd(), file.original};
    if (kind_of(original) == Kind::missing) {
        if (kind_of(incoming) != Kind::file) return 0;
        const auto still_new = holds_digest(incoming, file.sha256, budget);
        if (!still_new) return EIO;
        if (*still_new) return 0;
        // Neither the new file nor the original: another's, left there by an undo cut short.
        if (file.original_sha256) {
            const auto is_original = holds_digest(incoming, *file.original_sha256, budget);
            if (!is_original) return EIO;
            if (!*is_original) return finish_swap_back(target, incoming, *file.original_sha256, budget);
        }
        original = incoming;
    }
    if (kind_of(target) == Kind::missing) return rename_back(original, target);
    return swap_back(target, aside, held, file, original, budget);
}

// Where the undo judges what stands at `target`: the record's name beside it. A record of an older
// build names none: a judgement that build began in the held folder is finished there, and
// otherwise the name beside the file is the one for its own name. Nothing for a name this program
// never makes.
std::optional<At> aside_of(const At& target, const files::Folder& held, const HeldImportFile& file)
{
    if (file.aside) {
        if (!is_aside_name(*file.aside)) return std::nullopt;
        return At {target.folder, *file.aside};
    }
    const At older {held.fd(), file.incoming + ".aside"};
    struct stat status { };
    // A name past the file system's limit was never made.
    if (::fstatat(older.folder, older.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0
        || (errno != ENOENT && errno != ENAMETOOLONG))
        return older;
    return At {target.folder, aside_name_for(target.name)};
}

// The first name that `record` gives more than once: a path of the project, a folder it makes, or
// a name in the held folder (a new file's or an original's). Each names one file of its own in an
// install's record.
std::optional<std::string> named_twice(const HeldImportRecord& record)
{
    std::set<std::string_view> paths;
    std::set<std::string_view> held_names;
    std::set<std::string_view> asides;
    for (const HeldImportFile& file : record.files) {
        if (!paths.insert(file.path).second) return file.path;
        if (file.aside && !asides.insert(*file.aside).second) return *file.aside;
        if (!held_names.insert(file.incoming).second) return file.incoming;
        if (!file.original.empty() && !held_names.insert(file.original).second) return file.original;
    }
    std::set<std::string_view> folders;
    for (const std::string& folder : record.folders)
        if (!folders.insert(folder).second) return folder;
    return std::nullopt;
}

// The held folder at `held`, opened without following a link there.
Result<files::Folder> open_held(const fs::path& held, std::string_view action)
{
    return files::open_folder_beneath(held, fs::path(), action);
}

} // namespace

HashBudget::HashBudget(uint64_t bytes)
    : m_left(bytes)
{
}

bool HashBudget::take(uint64_t bytes)
{
    if (bytes > m_left) return false;
    m_left -= bytes;
    m_spent += bytes;
    return true;
}

JSON_DEFINE_RECORD(HeldImportFile, file_fields)
JSON_DEFINE_RECORD(HeldImportRecord, record_fields)

std::string record_text(const HeldImportRecord& record)
{
    return json::to_compact(record.to_json()) + "\n";
}

Result<void> start_held_import_record(const files::Folder& held, const HeldImportRecord& record)
{
    const fs::path file = held / held_import_record_name;
    const files::FileDescriptor made(files::open_file_at(held.fd(), std::string(held_import_record_name),
        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made) return fail(files::io_error("create", file, os_error_text(errno)));
    const std::string text = record_text(record);
    for (size_t written = 0; written < text.size();) {
        const ssize_t wrote = files::write_to(made.get(), text.data() + written, text.size() - written, file);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return fail(files::io_error("write", file, os_error_text(errno)));
        written += static_cast<size_t>(wrote);
    }
    return files::flush_file_for(made.get(), file);
}

Result<void> start_held_import_record(const fs::path& held, const HeldImportRecord& record)
{
    return start_held_import_record(TRY(open_held(held, "create")), record);
}

Result<void> write_held_import_record(const files::Folder& held, const HeldImportRecord& record)
{
    return files::atomic_write_in(held, held_import_record_name, record_text(record));
}

Result<void> write_held_import_record(const fs::path& held, const HeldImportRecord& record)
{
    return write_held_import_record(TRY(open_held(held, "replace")), record);
}

Result<void> mark_held_import_installed(const files::Folder& held)
{
    const files::NameChange marked = files::rename_at(
        held.fd(), std::string(held_import_record_name), held.fd(), std::string(held_import_installed_name));
    if (marked || marked.made) return {};
    return fail(files::io_error("mark the install done in", held.path(), os_error_text(marked.error)));
}

Result<void> mark_held_import_installed(const fs::path& held)
{
    return mark_held_import_installed(TRY(open_held(held, "mark the install done in")));
}

namespace {

// read_held_import_record's judgement of a record's text read from `file`.
Result<std::optional<HeldImportRecord>> parse_held_import_record(
    const fs::path& file, const std::string& text)
{
    auto record = json::from_text<HeldImportRecord>(text);
    if (!record) return HeldImportRecord {};
    if (const auto twice = named_twice(*record))
        return fail(files::io_error("read", file, fmt::format("the record names {} more than once", *twice)));
    return std::move(*record);
}

// read_held_import_record, through the held folder's descriptor.
Result<std::optional<HeldImportRecord>> read_held_import_record_in(const files::Folder& held)
{
    const At at {held.fd(), std::string(held_import_record_name)};
    const fs::path file = held / held_import_record_name;
    if (kind_of(at) != Kind::file) return std::nullopt;
    files::FileDescriptor opened = files::open_in_folder(held.fd(), at.name);
    if (!opened && errno == ENOENT) return std::nullopt;
    if (!opened) return fail(files::io_error("read", file, os_error_text(errno)));
    struct stat status { };
    const std::string text = TRY(files::read_file(std::move(opened), file, status, max_record_file_bytes));
    return parse_held_import_record(file, text);
}

} // namespace

Result<std::optional<HeldImportRecord>> read_held_import_record(const fs::path& held)
{
    const fs::path file = held / held_import_record_name;
    struct stat status { };
    if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    const auto text = TRY(files::read_if_present(file, max_record_file_bytes));
    if (!text) return std::nullopt;
    return parse_held_import_record(file, *text);
}

std::vector<NotPutBack> put_back_held_import(const files::Folder& assets, const files::Folder& held,
    const HeldImportRecord& record, HashBudget* budget)
{
    HashBudget own(max_settling_hash_bytes);
    HashBudget& hashing = budget ? *budget : own;
    std::vector<NotPutBack> left;
    for (auto file = record.files.rbegin(); file != record.files.rend(); ++file) {
        const auto target = place_of(assets, file->path);
        const bool named
            = plain_name(file->incoming) && (file->original.empty() || plain_name(file->original));
        const auto aside = target && named ? aside_of(target->at(), held, *file) : std::nullopt;
        if (!aside) {
            left.push_back({file->path, os_error_text(EINVAL)});
            continue;
        }
        if (const int error = put_back_file(target->at(), *aside, held, *file, hashing))
            left.push_back({file->path, os_error_text(error)});
    }
    for (auto folder = record.folders.rbegin(); folder != record.folders.rend(); ++folder)
        if (const auto place = place_of(assets, *folder); place && place->folder)
            (void)files::remove_folder_at(place->folder.get(), place->name); // only while empty
    return left;
}

std::vector<NotPutBack> put_back_held_import(
    const fs::path& root, const fs::path& held, const HeldImportRecord& record, HashBudget* budget)
{
    auto assets = files::open_folder_beneath(root, "assets", "open");
    auto held_folder = open_held(held, "open");
    if (assets && held_folder) return put_back_held_import(*assets, *held_folder, record, budget);
    // As a path that leads elsewhere is left: the folders it would be reached through are not there.
    const std::string error = os_error_text(EINVAL);
    std::vector<NotPutBack> left;
    for (auto file = record.files.rbegin(); file != record.files.rend(); ++file)
        left.push_back({file->path, error});
    return left;
}

bool empty_held_import(const files::Folder& held)
{
    std::vector<std::string> names;
    {
        auto listing = files::DirectoryStream::duplicate(held.fd());
        if (!listing) return false;
        // An install leaves a few names per file it installs: a folder that holds more is left
        // as it is, at the cost of the bound.
        files::EntryBudget budget(max_held_folder_entries);
        while (const dirent* entry = listing.next(budget)) {
            const std::string_view name = entry->d_name;
            if (plain_name(name)) names.emplace_back(name);
        }
        if (errno != 0) return false;
    }
    for (const std::string& name : names)
        if (!files::remove_tree_at(held.fd(), name) && kind_of(At {held.fd(), name}) != Kind::missing)
            return false;
    for (const std::string_view record : {held_import_record_name, held_import_installed_name}) {
        const files::NameChange removed = files::remove_file_at(held.fd(), std::string(record));
        if (!removed && removed.error != ENOENT) return false;
    }
    return true;
}

bool empty_held_import(const fs::path& held)
{
    files::FileDescriptor folder(::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return errno == ENOENT;
    return empty_held_import(files::Folder(std::move(folder), held));
}

namespace {

// Whether the held folder has begun to be emptied after the install: a file that replaced another
// stands at its path with its bytes while the original it moved aside is gone from the held folder.
// Only the emptying of a finished install removes an original; an undo renames it back over its path.
// Nothing when it cannot be told: a file that would tell could not be judged (unread, or past what
// `budget` leaves), and an undo taken on that would undo an install that stands.
std::optional<bool> emptying_begun(const files::Folder& assets, const files::Folder& held,
    const HeldImportRecord& record, HashBudget& budget)
{
    bool unknown = false;
    for (const HeldImportFile& file : record.files) {
        if (file.original.empty() || !plain_name(file.incoming) || !plain_name(file.original)) continue;
        if (kind_of(At {held.fd(), file.incoming}) != Kind::missing
            || kind_of(At {held.fd(), file.original}) != Kind::missing)
            continue;
        const auto target = place_of(assets, file.path);
        if (!target || kind_of(target->at()) != Kind::file) continue;
        const auto ours = holds_digest(target->at(), file.sha256, budget);
        if (ours == true) return true;
        if (!ours) unknown = true;
    }
    if (unknown) return std::nullopt;
    return false;
}

} // namespace

ImportSettling settle_dead_import(
    const fs::path& root, const fs::path& held_path, std::string& unreadable, HashBudget& budget)
{
    // Opened once, without a link on the way: every change of the settling is made beneath them.
    auto root_opened = files::open_folder_beneath(root, fs::path(), "open project folder");
    auto held_opened = files::open_folder_beneath(root, held_path.lexically_relative(root), "open");
    if (!root_opened || !held_opened) return ImportSettling::Kept;
    const files::Folder& root_folder = *root_opened;
    const files::Folder& held = *held_opened;
    // A link at "assets", or none there, leaves no path of the record to reach.
    auto assets_opened = files::open_folder_in(root_folder, "assets", "open");
    const files::Folder assets = assets_opened ? std::move(*assets_opened) : files::Folder();
    // Replied to as done: what the held folder keeps goes, whatever changed the project since.
    if (kind_of(At {held.fd(), std::string(held_import_installed_name)}) == Kind::file)
        return empty_held_import(held) ? ImportSettling::Emptied : ImportSettling::Kept;
    // The record and the manifest it names count toward what the open reads to judge, as the files
    // do: each held folder reads them again.
    const fs::path record_file = held / held_import_record_name;
    if (const auto size = regular_size(At {held.fd(), std::string(held_import_record_name)});
        size && !budget.take(*size)) {
        unreadable = files::io_error("read", record_file, judging_limit_text());
        return ImportSettling::Unreadable;
    }
    auto read = read_held_import_record_in(held);
    if (!read) {
        unreadable = std::move(read).error();
        return ImportSettling::Unreadable;
    }
    const auto& record = *read;
    if (!record) return ImportSettling::Kept;
    const At manifest_at {root_folder.fd(), std::string(assets_manifest_file_name)};
    if (const auto size = regular_size(manifest_at); size && !budget.take(*size)) return ImportSettling::Kept;
    const auto manifest = files::read_file(root / assets_manifest_file_name, max_assets_manifest_file_bytes);
    const bool recorded = !record->manifest_sha256.empty() && manifest
        && crypto::sha256_hex(*manifest) == record->manifest_sha256;
    if (recorded) return empty_held_import(held) ? ImportSettling::Emptied : ImportSettling::Kept;
    // Finished, whatever rewrote the manifest since the record: what it replaced goes once the
    // assets are listed again.
    const auto begun = emptying_begun(assets, held, *record, budget);
    if (!begun) return ImportSettling::Kept;
    if (*begun) return ImportSettling::ToList;
    if (!put_back_held_import(assets, held, *record, &budget).empty()) return ImportSettling::Kept;
    // The files it put back or took out may still be listed as the install left them.
    return ImportSettling::ToList;
}

} // namespace project
