#pragma once

// The file routines every part of the project store rests on: the one error text for file
// failures, atomic replacement of a file, the project's JSON files, time stamps, resolving a file
// inside the project folder and the check of display names. All are synchronous, stateless and
// safe to call from any thread.

#include "platform/json/value.h"
#include "platform/result.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace project {

// "Could not {action} {path}: {error}". `action` is a fixed lower-case phrase of the call site,
// for example "read" or "create directory".
std::string io_error(std::string_view action, const std::filesystem::path& path, std::string_view error);

// True when `path` is `root` or lies below it, compared whole component by whole component
// ("/a/bc" is not below "/a/b"). Both paths must be absolute and already canonical.
bool path_within(const std::filesystem::path& root, const std::filesystem::path& path);

// Creates `folder` with every missing ancestor (mode 0777 less the umask); an existing folder is
// fine. Fails with io_error(action, folder, ...).
Result<void> create_directories(const std::filesystem::path& folder, std::string_view action);

// Replaces the whole content of `target` so that a reader sees the old file or the new one, never
// a part: the parent folders are created, the bytes go to a fresh ".tmpXXXXXX" file (mode 0600) in
// the target's folder, are forced to disk and renamed over the target. On failure the target is
// unchanged and the temporary file removed. The result is a new regular file with mode 0600, even
// where the target was a symbolic link (the link's destination is left alone).
Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes);

// Pretty JSON with two-space indentation and one final line feed, written with atomic_write.
Result<void> atomic_json(const std::filesystem::path& target, const json::Value& document);
// For records whose conversion to JSON can fail: the conversion's error becomes
// "Could not serialize {path}: {error}" and nothing is written.
Result<void> atomic_json(const std::filesystem::path& target, const Result<json::Value>& document);

// The whole file as bytes; failure is the "read" text.
Result<std::string> read_file(const std::filesystem::path& path);

// "Could not parse {path}: {error}".
std::string parse_error(const std::filesystem::path& path, std::string_view error);

// Exactly one JSON document (white space may follow it). Failures: the "read" text, or
// parse_error with the reader's message, which ends with the line and column of the fault.
Result<json::Value> read_json(const std::filesystem::path& path);

// A record read from a JSON file. `parse` turns the file's text into the record or into the
// reader's message (which names the line and column); the message becomes parse_error's text.
template<class Parse>
auto read_json(const std::filesystem::path& path, Parse&& parse)
    -> std::invoke_result_t<Parse, std::string_view>
{
    const auto text = TRY(read_file(path));
    auto record = std::forward<Parse>(parse)(std::string_view(text));
    if (!record) return fail(parse_error(path, record.error()));
    return record;
}

// RFC 3339 UTC with exactly three fraction digits, e.g. "2026-07-20T12:34:56.789Z"; the time is
// truncated to milliseconds.
std::string timestamp(std::chrono::system_clock::time_point time);
// The current time as a timestamp (for "createdAt" and "updatedAt").
std::string now();

// The canonical form of `path` (absolute, symbolic links resolved, no "." or "..") when it lies
// inside `root` by whole path components (root itself counts). `root` must already be canonical.
// A relative `path` is taken relative to `root`, never to the process's working folder.
// Failures: the "resolve" text with the caller's path, or
// "Project file {path} resolves outside the selected project folder.".
Result<std::filesystem::path> canonical_project_file(
    const std::filesystem::path& root, const std::filesystem::path& path);

// A display name after trimming white space at both ends: 1 to 120 Unicode scalar values and no
// control characters (U+0000 to U+001F, U+007F to U+009F). `label` names the field in the message,
// for example "Project name".
Result<void> validate_name(std::string_view text, std::string_view label);

} // namespace project
