#pragma once

// The file routines every part of the project store rests on: the generic ones of
// platform/files.h, the project's JSON files, time stamps and the check of display names. Resolving
// a file inside the project folder is project_paths.h's, included here for every routine. All are
// synchronous, stateless and safe to call from any thread.

#include "platform/files.h"
#include "platform/json/value.h"
#include "platform/result.h"
#include "platform/time.h"
#include "project/file_limits.h"
#include "project/project_paths.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace project {

// The generic file routines, by the names the store has always called them.
using files::atomic_write;
using files::create_directories;
using files::io_error;
using files::path_within;
using files::read_file;

// The failure of an open that meets a record it cannot read (read_record_file's text): the record
// stays, and the text says what waits for it, and what the user can do where it never reads again
// (a bad sector) and what that gives up: "{read_error}. The {change} it records is finished once it
// can be read. Move {file} out of the project to open it without finishing that change; {given_up}."
std::string unreadable_record_text(std::string_view read_error, const std::filesystem::path& file,
    std::string_view change, std::string_view given_up);

// Pretty JSON with two-space indentation and one final line feed, written with atomic_write and no
// limit: for tests and tools that lay out a project. The program's own writers of project files
// keep to the open's limits through write_project_json and project_file_writes.h (the check
// tests/one_limited_writer.sh holds them to that).
Result<void> atomic_json(const std::filesystem::path& target, const json::Value& document);

// Where a project file of a kind (file_limits.h) is written: its bytes are refused before anything
// is written, with check_file_size's text ("write"), when its reader would refuse them, since a
// file written past its limit would stop the project from opening. "project.json" and the scenes'
// metadata files are written through project_file_writes.h, which also keeps the scene files'
// total.
Result<void> write_project_file(
    ProjectFileKind kind, const std::filesystem::path& target, std::string_view bytes);
// `document` as atomic_json writes it, checked as above without writing it: for a writer that
// checks what it will write before its first change.
Result<std::string> project_json_text(
    ProjectFileKind kind, const std::filesystem::path& target, const json::Value& document);
// `document` written as atomic_json writes it, through write_project_file.
Result<void> write_project_json(
    ProjectFileKind kind, const std::filesystem::path& target, const json::Value& document);

// "Could not parse {path}: {error}".
std::string parse_error(const std::filesystem::path& path, std::string_view error);

// Exactly one JSON document (white space may follow it), refusing a file larger than `max_bytes`
// before it is read. Failures: the "read" text (files::read_file's), or parse_error with the
// reader's message, which ends with the line and column of the fault.
Result<json::Value> read_json(const std::filesystem::path& path, uint64_t max_bytes);

// The record of a change under way at `relative` below `root` (".kestrovan/scene-rename.json"),
// reached without a link, within max_record_file_bytes; nothing when no file is there. A record
// that is there and cannot be read (a failing disk, a link, larger than its limit) is not one that
// is absent: the failure is the read's text, which names the file, and the caller keeps the record
// and fails, so that an open settles it once it can be read.
Result<std::optional<std::string>> read_record_file(
    const std::filesystem::path& root, const std::filesystem::path& relative);

// A record from the text of the JSON file at `path`. `parse` turns the text into the record or into
// the reader's message (which names the line and column); the message becomes parse_error's text.
template<class Parse>
auto parse_json_text(std::string_view text, const std::filesystem::path& path, Parse&& parse)
    -> std::invoke_result_t<Parse, std::string_view>
{
    auto record = std::forward<Parse>(parse)(text);
    if (!record) return fail(parse_error(path, record.error()));
    return record;
}

// A record read from a JSON file of at most `max_bytes`, with parse_json_text's texts.
template<class Parse>
auto read_json(const std::filesystem::path& path, uint64_t max_bytes, Parse&& parse)
    -> std::invoke_result_t<Parse, std::string_view>
{
    return parse_json_text(TRY(read_file(path, max_bytes)), path, std::forward<Parse>(parse));
}

// RFC 3339 UTC with exactly three fraction digits, e.g. "2026-07-20T12:34:56.789Z"; the time is
// truncated to milliseconds.
std::string timestamp(std::chrono::system_clock::time_point time);
// The time of `clock` as a timestamp (for "createdAt" and "updatedAt"). The store's operations pass
// the clock their caller gives them, so that one clock (the application state's) stamps every file.
std::string now(const timeutil::Clock& clock = timeutil::system_clock());

// A display name after trimming white space at both ends: 1 to 120 Unicode scalar values and no
// control characters (U+0000 to U+001F, U+007F to U+009F). `label` names the field in the message,
// for example "Project name".
Result<void> validate_name(std::string_view text, std::string_view label);

} // namespace project
