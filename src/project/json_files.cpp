/*
 * Turns JSON documents into the bytes of project files and reads them back. The writers build the
 * whole text in memory and pass it to atomic_write; those given a ProjectFileKind run
 * check_file_size first, so a refused size leaves the target untouched.
 */
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "project/file_limits.h"
#include "project/files.h"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace project {

// Makes no check_file_size call, unlike write_project_json.
Result<void> atomic_json(const fs::path& target, const json::Value& document)
{
    // Serialised whole in memory so the atomic write issues one write and one flush.
    std::string bytes;
    json::write_pretty(document, bytes);
    bytes += '\n';
    return atomic_write(target, bytes);
}

Result<void> write_project_file(ProjectFileKind kind, const fs::path& target, std::string_view bytes)
{
    TRY(check_file_size(kind, target, bytes.size(), "write"));
    return atomic_write(target, bytes);
}

Result<std::string> project_json_text(
    ProjectFileKind kind, const fs::path& target, const json::Value& document)
{
    std::string bytes;
    json::write_pretty(document, bytes);
    bytes += '\n';
    // Counts the newline too, so the size judged is exactly what would be written.
    TRY(check_file_size(kind, target, bytes.size(), "write"));
    return bytes;
}

Result<void> write_project_json(ProjectFileKind kind, const fs::path& target, const json::Value& document)
{
    return atomic_write(target, TRY(project_json_text(kind, target, document)));
}

Result<json::Value> read_json(const fs::path& path, uint64_t max_bytes)
{
    return parse_json_text(
        TRY(read_file(path, max_bytes)), path, [](std::string_view text) { return json::parse(text); });
}

// `read_error` and `given_up` come without a final full stop, since the format adds both; `change`
// is a bare noun such as "install".
std::string unreadable_record_text(
    std::string_view read_error, const fs::path& file, std::string_view change, std::string_view given_up)
{
    return fmt::format(
        "{}. The {} it records is finished once it can be read. Move {} out of the project to open it "
        "without finishing that change; {}.",
        read_error, change, file.string(), given_up);
}

// A failed read returns its error and only an absent record gives nullopt, so callers can tell the
// two apart.
Result<std::optional<std::string>> read_record_file(const fs::path& root, const fs::path& relative)
{
    auto read = TRY(files::read_beneath_if_present(root, relative, max_record_file_bytes));
    if (!read) return std::nullopt;
    return std::move(read->bytes);
}

} // namespace project
