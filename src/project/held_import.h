#pragma once

// The record an import keeps in its held folder (leftovers.h) at the top of "assets", and a My
// Library download in its own at the top of ".kestrovan": which paths its install changes, where
// the file each replaces waits meanwhile, and which manifest it writes once every file is in place.
// The import writes it when it makes the folder (nothing planned yet) and again, flushed, before its
// first change to the project's files; the download, which makes its folder only once its file is
// received, writes it whole at once. Once every file and the manifest are in place, and before the
// command replies, the record is marked installed (renamed to held_import_installed_name), and
// from then on the install stands whatever changes the project after it. Whatever a kill leaves,
// the next open settles it before it reads the project: when the record is marked, or the manifest
// it names is on disk (or the emptying had begun, settle_dead_import), the change is done and only
// its held folder goes; otherwise every original goes back to its path and every new file out of
// the project, and the change is undone whole. A held folder without a record is never emptied.
//
// Every change it lists is undone by an exchange of two names, or by plain renames, which every
// file system a project may live on can make (exFAT and FAT cannot exchange two names or make
// links): an original that was swapped with the new file, or renamed into the held folder before
// the new file took its name, goes back to its path, and what stood there is judged in the held
// folder (taken out by the exchange) or beside the path (renamed to the record's aside name, in the
// path's own folder, so that the rename never crosses file systems); nothing another program put
// at the path is replaced. Every name the install makes for its own use is of bounded length.
//
// Thread: any; the caller holds the project's lock and the held folder (or found it dead).

#include "platform/folder_handle.h"
#include "platform/json/read_context.h"
#include "platform/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace project {

inline constexpr std::string_view held_import_record_name = "import.record.json";
// The record's name once the install is on disk (mark_held_import_installed).
inline constexpr std::string_view held_import_installed_name = "import.installed.json";

// One path the install changes.
struct HeldImportFile {
    std::string path; // "assets/…", where the new file goes
    std::string incoming; // the new file's name in the held folder until it is installed
    // The name in the held folder that the file standing at `path` takes when it is renamed out of
    // the way; empty when nothing stands there. An original swapped with the new file waits under
    // `incoming` instead.
    std::string original;
    std::string sha256; // the new file's bytes, which tell it from the original
    // The name beside `path`, in its folder (change_guards.h, fresh_aside_name), that the undo
    // moves what stands at the path to before it judges it: named before the install's first
    // change, so that an open after a kill at any step of the judgement finds what waits there.
    // Absent in a record of an older build, whose undo judged under "{incoming}.aside" in the
    // held folder.
    std::optional<std::string> aside = std::nullopt;
    // The bytes of the file that stood at `path` (for an original), which tell it from a file that
    // another program put at the path since; absent where nothing stood, and in older records.
    std::optional<std::string> original_sha256 = std::nullopt;

    JSON_RECORD_MEMBERS(HeldImportFile);
};

struct HeldImportRecord {
    // The SHA-256 of the manifest file the install writes; empty until the install is planned.
    std::string manifest_sha256;
    // The folders the install makes ("assets/…"), parents first.
    std::vector<std::string> folders;
    std::vector<HeldImportFile> files;

    JSON_RECORD_MEMBERS(HeldImportRecord);
};

// The first record of the new held folder `held`, by default one that plans nothing: made in place,
// so that the folder carries a record from its first change on ("Could not create {path}: {error}",
// the write and flush texts of files.h). One cut short by a kill does not read, and an unreadable
// record is taken for one that plans nothing: made before the first change it plans, it has nothing
// to undo yet; every later record replaces it whole.
Result<void> start_held_import_record(const std::filesystem::path& held, const HeldImportRecord& record = {});

// Writes `record` into the held folder `held` in place of the one there, its bytes and name forced
// to disk (atomic_write's texts on failure).
Result<void> write_held_import_record(const std::filesystem::path& held, const HeldImportRecord& record);

// Marks the record of `held` installed, before the command replies: one rename, which needs no room
// on the disk. Fails ("Could not mark the install done in {path}: {error}") when the rename was not
// made; one whose flush failed is in place and counts as made.
Result<void> mark_held_import_installed(const std::filesystem::path& held);

// The same three beneath the held folder as the command opened it (platform/folder_handle.h), so
// that a folder above it swapped for a link since reaches nothing: each change lands in the folder
// that was made and checked. The path forms open the folder at `held` and call these.
Result<void> start_held_import_record(const files::Folder& held, const HeldImportRecord& record = {});
Result<void> write_held_import_record(const files::Folder& held, const HeldImportRecord& record);
Result<void> mark_held_import_installed(const files::Folder& held);

// The record of `held`: nothing when it has none (or something else than a file by its name); one
// that plans nothing when what it holds is not a record. A record that cannot be read (a failing
// disk, larger than max_record_file_bytes) is the read's text: it is not one that is absent. Nor is
// one that names a path of the project, or a name in the held folder, more than once, which no
// install writes ("Could not read {file}: the record names {name} more than once"): judged once
// per entry, such a record would cost a hash of the same file for each time it names it, and what
// its undo would do with a file it names twice cannot be told.
Result<std::optional<HeldImportRecord>> read_held_import_record(const std::filesystem::path& held);

// What judging files by their hashes may still cost: every file hashed counts by its size, before
// a byte of it is read, and one that does not fit is not hashed and cannot be judged (as one that
// cannot be read: what it would decide stays as it is). One open shares one for all the held
// folders it settles (max_settling_hash_bytes).
class HashBudget {
public:
    explicit HashBudget(uint64_t bytes);
    // Counts `bytes` about to be hashed: false, counting nothing, when they do not fit.
    bool take(uint64_t bytes);
    uint64_t left() const { return m_left; }
    uint64_t spent() const { return m_spent; }

private:
    uint64_t m_left;
    uint64_t m_spent = 0;
};

// A path of the record that could not be put back, and why.
struct NotPutBack {
    std::string path;
    std::string error;
};

// Undoes the record's changes to the project at `root` (canonical), newest first, whichever of them
// were made: each original is exchanged back with what stands at its path, and what that takes
// out of the path is judged in the held folder; where names cannot be exchanged, what stands at
// the path is renamed to the record's aside name beside it and judged there, and the original is
// renamed back after it. The new file goes; what is not the new file's bytes (a later change,
// which another program may put there at any moment) goes back to the path, replacing nothing,
// and keeps it, the original staying held. A judgement cut short by a kill is finished first: what
// waits aside is judged before anything else moves, and another's file that an undo left under
// the new file's held name, with the original back at the path, is exchanged back. Then each
// folder made is removed while empty. Empty when every change is undone, or was never made; the
// paths that were not otherwise. Files are hashed within `budget`, or within
// max_settling_hash_bytes of their own without one.
std::vector<NotPutBack> put_back_held_import(const std::filesystem::path& root,
    const std::filesystem::path& held, const HeldImportRecord& record, HashBudget* budget = nullptr);
// The same beneath the project's "assets" and the held folder `held` as a command opened them: each
// path of the record is reached from `assets` without following a link, and what it names is
// judged, moved and removed through the descriptors of its folder and of `held`, whatever their
// paths lead to since. The path form opens both (a folder that cannot be opened leaves every path,
// with EINVAL's text, as a path that leads elsewhere does).
std::vector<NotPutBack> put_back_held_import(const files::Folder& assets, const files::Folder& held,
    const HeldImportRecord& record, HashBudget* budget = nullptr);

// Empties `held`, its record last, so that a kill meanwhile leaves the record with whatever is
// left. False when something could not be removed (the record then stays), or the folder holds more
// than max_held_folder_entries entries (it is then left as it is).
bool empty_held_import(const std::filesystem::path& held);
bool empty_held_import(const files::Folder& held);

// What settling a killed import's held folder left to do.
enum class ImportSettling {
    Emptied, // the install stood by its record, and the held folder is empty
    ToList, // settled; the assets are to be listed again (list_assets_from_root) before the held
            // folder is emptied (empty_held_import), so that an open cut short in between settles
            // it again and the manifest lists exactly the files the project holds
    Kept, // no record, or something could not be put back or removed: the folder stays
    Unreadable, // the record is there and cannot be read: the folder stays, and the open fails
};

// Settles the held folder `held` of a killed import (leftovers.h). The install stands when its
// record is marked installed or the manifest the record names is on disk (the folder is then
// emptied), and also once the emptying of the held folder had begun (an original it moved aside is
// gone while the new file stands at its path), which only a finished install does, whatever
// rewrote the manifest since. Otherwise it is undone. A folder without a record is left as it is.
// The listing is the caller's, once for every held folder of the project: a listing between two
// settlings would rewrite the manifest that the next one's record is compared with.
// A record that cannot be read gives Unreadable, with the read's text in `unreadable`. Files are
// hashed within `budget`, which the open shares over every held folder it settles; one that does
// not fit keeps the folder as it is, as one that cannot be read does. The project folder and the
// held folder are opened once, without a link on the way, and every change is made beneath them.
ImportSettling settle_dead_import(const std::filesystem::path& root, const std::filesystem::path& held,
    std::string& unreadable, HashBudget& budget);

} // namespace project
