#pragma once

// The one rule for a change made from something read before a wait (a model call, a diagnostics
// wait, a cloud run): it writes only while that read still stands. The check and the write happen
// under the project's lock (project_lock.h), so no other window's save can land between them; when
// the file no longer holds what was read, nothing is written and the caller says that another
// change came first. Every such write goes through here, so that no path can forget the check.
// Synchronous; safe to call from any thread.

#include "platform/folder_handle.h"
#include "platform/result.h"
#include "project/project_lock.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace project {

// What a read of one file found: the code hash (three_materializer::code_hash) of its bytes, or
// that there was no file.
struct ReadMark {
    // Nothing: the file did not exist.
    std::optional<std::string> code_hash;

    static ReadMark of(std::string_view bytes);
    static ReadMark hashed(std::string code_hash) { return ReadMark {std::move(code_hash)}; }
    static ReadMark missing() { return ReadMark {}; }

    friend bool operator==(const ReadMark&, const ReadMark&) = default;
};

enum class ReadStanding : uint8_t {
    // The file still holds what was read.
    Stands,
    // Another change wrote, removed or made the file since the read.
    ChangedMeanwhile,
};

// The file's bytes; nothing when there is no file. A file that is there but cannot be read (no
// permission, an I/O error, a folder, a link, larger than max_project_text_file_bytes) fails with
// read_file's text.
Result<std::optional<std::string>> read_if_present(const std::filesystem::path& file);

// Whether `file` still holds what `read` found. `held` is the lock of the project holding `file`:
// keep it until the write made from the read is done. A file that cannot be read fails with
// read_if_present's text, for nothing is known about it then.
Result<ReadStanding> read_standing(
    const ProjectLock& held, const std::filesystem::path& file, const ReadMark& read);

// Takes the lock of `root` (re-entrant: a caller may hold it already) and replaces `file` with
// `bytes` (atomic_write) only while `read` stands; ChangedMeanwhile writes nothing. Fails with
// read_if_present's or the write's text.
Result<ReadStanding> replace_if_read_stands(const std::filesystem::path& root,
    const std::filesystem::path& file, const ReadMark& read, std::string_view bytes);

// The same, `file` written beneath `folder` (its folder, opened from the project folder without a
// link before the change it undoes): a folder swapped for a link since reaches nothing elsewhere.
Result<ReadStanding> replace_if_read_stands_in(const std::filesystem::path& root, const files::Folder& folder,
    const std::filesystem::path& file, const ReadMark& read, std::string_view bytes);

} // namespace project
