#pragma once

// Guards of a change that writes several files of a project: the files it replaced get their old
// bytes back unless the change gets to its end, and the record that lets whoever takes the project
// after a kill finish the change goes when the change ends, whichever way it ends. Declare the
// record before the replaced files, so that on a failure the record goes only after the files have
// their old bytes back. The caller holds the project's lock (project_lock.h).
//
// Putting a file back must not need room on the disk: a change that fails because the disk filled
// up could not write the old bytes again. So each replaced file is kept under a second name in the
// change's held folder inside the project's data folder ("{kind}.held", a hard link to the old
// file, or a copy where the file system refuses links) before its new bytes take its name, and
// putting it back is a rename. Once every file is written the folder becomes "{kind}.done" (the
// moment the change is on disk) and goes. Whoever takes the project after a kill settles a held
// folder it finds (settle_held_copies): "{kind}.done" is removed; "{kind}.held" is taken back whole,
// unless the change's record finishes it first. A held copy is never removed before its change is
// on disk or taken back.

#include "platform/folder_handle.h"
#include "platform/result.h"
#include "project/files.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace project {

// The held folders of the changes that hold what they replace, without their ".held" or ".done".
inline constexpr std::string_view manifest_save_held = ".kestrovan/manifest-save";
inline constexpr std::string_view scene_settings_held = ".kestrovan/scene-settings";
inline constexpr std::string_view code_save_held = ".kestrovan/code-save";
inline constexpr std::string_view scene_addition_held = ".kestrovan/scene-addition";
inline constexpr std::string_view asset_import_held = ".kestrovan/asset-import";

class ChangeRecord {
public:
    explicit ChangeRecord(std::filesystem::path file)
        : m_file(std::move(file))
    {
    }
    // The record `record` below the root (manifest_save_record...), written and removed as its name
    // in `data`, the project's ".kestrovan" opened once (open_folders.h): a folder swapped for a
    // link since reaches nothing elsewhere. `data` outlives the record.
    ChangeRecord(const files::Folder& data, std::string_view record);
    ChangeRecord(const ChangeRecord&) = delete;
    ChangeRecord& operator=(const ChangeRecord&) = delete;
    ~ChangeRecord() { forget(); }

    Result<void> write(std::string_view text);
    void forget();
    // The change could not be taken back whole: the record stays for the next taker to settle.
    void keep() { m_written = false; }

private:
    std::filesystem::path m_file;
    // The record's folder and its name there, for a record kept beneath an opened folder.
    const files::Folder* m_folder = nullptr;
    std::string m_name;
    bool m_written = false;
};

// A file is named here before it is written, so that a write that failed after the new file took
// its name (only the flush of its folder failed) is put back too. The undo runs in the reverse
// order of the writes, and a file that still is its held copy is left alone. The change's writes
// are ordered so that each one leaves a project that opens; the undo stops at its first failure,
// which leaves the project as a later step of the change left it, whole, and the held folder (and
// the change's record) for the next taker to settle.
class ReplacedFiles {
public:
    // Holds nothing on disk: the old bytes are kept in memory and written again to put a file
    // back, which needs room on the disk.
    ReplacedFiles() = default;
    // `held` is the change's held folder below `root`, without its ending (manifest_save_held...);
    // `record`, when given, is the change's record, which stays where the undo cannot finish. The
    // held folder is made and used beneath the data folder, opened below `root` without a link.
    ReplacedFiles(std::filesystem::path root, std::string_view held, ChangeRecord* record = nullptr);
    // The same beneath folders a command opened once (open_folders.h): the held folder is made and
    // used beneath `data`, the project's ".kestrovan" in the project folder `root`, and each file
    // is named by its opened folder and its name there, so that neither holding a copy nor putting
    // it back reaches a folder swapped for a link since. The folders outlive this.
    ReplacedFiles(const files::Folder& root, const files::Folder& data, std::string_view held,
        ChangeRecord* record = nullptr);
    ReplacedFiles(const ReplacedFiles&) = delete;
    ReplacedFiles& operator=(const ReplacedFiles&) = delete;
    ~ReplacedFiles();

    // Called before the write of `path`. `old_bytes` empty: there was no file, so putting it back
    // removes it; otherwise they are the file's bytes as read, copied into the held folder where
    // the file system refuses a link. Fails (nothing of the file changed) when the file cannot be
    // held.
    Result<void> replaced(const std::filesystem::path& path, std::optional<std::string> old_bytes);
    // The same for the file `name` (a single name) in `folder`, which outlives this: it is held,
    // written and put back there.
    Result<void> replaced(
        const files::Folder& folder, std::string_view name, std::optional<std::string> old_bytes);

    // Called once a new file with the bytes `sha256` took the name `path`, where there was none:
    // putting it back removes it, but only while it still holds those bytes, so that a file another
    // program put there since (a sync client, the user) stays (remove_own_file). For a change that
    // holds a file in its held folder first: the file is judged there.
    void made(const std::filesystem::path& path, std::string sha256);

    // Every file is written: the change is on disk and its held copies go. A failure (the held
    // folder could not be marked done) leaves the change to be taken back like a failed write.
    Result<void> keep();

    // Puts every file back (the destructor does it for a change that neither kept nor undid).
    // Gives `failure` when all are back and the held copies gone; otherwise `failure` with a
    // sentence naming the files that keep the change until the next open settles it, and the
    // held folder and the record stay.
    std::string undo(std::string failure);

private:
    struct Entry {
        // The path that texts name the file by.
        std::filesystem::path path;
        // The file's opened folder and its name there, or none and its path.
        const files::Folder* folder = nullptr;
        std::filesystem::path name;
        // The held copy's name in the held folder, or empty for a file that did not exist or is
        // held in memory.
        std::filesystem::path held;
        // The old bytes, held in memory by a change that holds nothing on disk.
        std::optional<std::string> bytes;
        // For a new file made by `made`: the SHA-256 of the bytes it was written with.
        std::optional<std::string> own_sha256;
    };
    // The entries from the last one that could not be put back, or none.
    std::vector<Entry> put_back();
    // Removes a new file the change made, while it holds the bytes it was written with: 0 or the
    // errno of the failure (EIO when it cannot be read or judged).
    int remove_own_new_file(const Entry& entry) const;
    Result<void> hold(Entry entry, const std::string& old_bytes);
    // Makes the held folder in the data folder and opens it.
    Result<void> make_held_folder();
    // Removes what the held folder holds, through its descriptor, and then the folder, whose name
    // in the data folder is `name` by then.
    void remove_held_folder(std::string_view name);

    std::filesystem::path m_root;
    // The held folder's path, for texts, and its name in the data folder.
    std::filesystem::path m_held;
    std::string m_held_name;
    // The data folder the held folder is made in: the caller's, or one opened below `m_root` for a
    // change that named its files by their paths.
    const files::Folder* m_data = nullptr;
    files::Folder m_own_data;
    files::Folder m_held_folder;
    ChangeRecord* m_record = nullptr;
    bool m_folder_made = false;
    bool m_ended = false;
    std::vector<Entry> m_replaced;
};

// The name beside a file, in the file's own folder, that a judgement moves it to before it judges
// it (remove_own_file, held_import.h): a rename in one folder works on whatever file system holds
// it ("assets" may be a mount of its own, where a rename into ".kestrovan" fails), and the name's
// length is bounded whatever the file's own name is. Hidden, and of no asset type, so that no
// listing takes it for an asset.
inline constexpr std::string_view aside_name_prefix = ".kestrovan-aside-";
inline constexpr std::size_t aside_id_digits = 32;
// A fresh one, for a record to name before the judgement begins.
std::string fresh_aside_name();
// The one for the file named `file_name`: the same at every try, so that the next try for the
// same path finds a judgement a kill cut short.
std::string aside_name_for(std::string_view file_name);
// Whether `name` is one of these (a name read from a record is outside input).
bool is_aside_name(std::string_view name);

// Removes the regular file at `path` (a link is not followed) while it holds the bytes whose SHA-256
// is `sha256`, which the change that made it wrote: a file of other bytes, or anything but a
// regular file, is another's and stays. The judgement is made on what is removed: the file is
// renamed beside itself (aside_name_for) and hashed there; a file of other bytes goes back to its
// path without replacing anything, and whatever another program renames onto the path meanwhile
// stays. A try cut short by a kill is taken up by the next for the same path; so is one that an
// older build began in the change's held folder `held` below `root` (asset_import_held...). Gives
// whether a file of other bytes stays there; fails when the file cannot be moved, hashed or
// removed.
Result<bool> remove_own_file(const std::filesystem::path& root, std::string_view held,
    const std::filesystem::path& path, const std::string& sha256);

enum class HeldCopies {
    // The change is not on disk: each held copy goes back over its file.
    TakeBack,
    // The change's record finished it: the held copies go.
    Drop,
};

// What a killed change left in its held folder `held` below `root` (see above): "{held}.done" is
// removed, and "{held}.held" is taken back or dropped. Nothing to do, and nothing read, when neither
// is there. Fails when a copy cannot be put back; what is left stays for the next try. Before any
// copy moves, each must be a plain file whose name leads to a file of the project
// (recorded_project_path): one that is a link, or named for one of the project's own folders,
// fails the whole settling with nothing moved. Once copies are back, the own folders are checked
// again (check_own_project_folders), so that the caller writes nothing through a link there. The
// project folder and its data folder are opened once, when a held folder is there, and everything
// is done beneath them as below; a data folder that is a link fails with own_folder_refusal.
Result<void> settle_held_copies(const std::filesystem::path& root, std::string_view held, HeldCopies what);
// The same beneath folders the caller opened once (open_folders.h): `data` is the project's
// ".kestrovan" in the project folder `root`. The held folders are removed, and each copy taken from
// its held folder (opened without a link: one that is a link fails with own_folder_refusal and
// stays) and put back into its file's folder opened below `root` without a link, so that nothing
// reaches a folder swapped for a link since.
Result<void> settle_held_copies(
    const files::Folder& root, const files::Folder& data, std::string_view held, HeldCopies what);

// Whether either of the held folders of `held` is there.
bool held_copies_left(const std::filesystem::path& root, std::string_view held);

// Whether "{held}.held" is there: the change it holds for is not on disk, and is taken back.
bool change_still_held(const std::filesystem::path& root, std::string_view held);

} // namespace project
