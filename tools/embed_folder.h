#pragma once

// The build step behind the embedded front end: every file below a folder, Brotli-compressed, as the
// C++ source of app::embedded_files() and app::embedded_script_digests().

#include "platform/result.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace embed {

struct Entry {
    std::string key; // "/" + the path below the folder, with forward slashes
    std::string brotli;
    std::size_t size = 0; // uncompressed
};

struct Folder {
    std::vector<Entry> files; // sorted by key (byte-wise)
    // "'sha256-<standard Base64>'" of every ".js" file's uncompressed bytes, in key order.
    std::vector<std::string> script_digests;
};

// Regular files only (symbolic links to files count as their targets). Errors name the folder or file.
Result<Folder> collect_folder(const std::filesystem::path& folder, int quality = 11);

// The same input gives the same text, byte for byte.
std::string render_source(const Folder& folder);

Result<std::string> embed_folder(const std::filesystem::path& folder);

// Bytes as a sequence of adjacent C++ string literals on lines of their own, each line indented by
// four blanks; printable ASCII stays readable, everything else is a three-digit octal escape.
std::string cpp_string_literal(std::string_view bytes);

// "'sha256-…'" of the bytes.
std::string script_digest(std::string_view bytes);

// Writes the file only when its content differs, so an unchanged table does not trigger a rebuild.
// Returns whether it wrote.
Result<bool> write_if_changed(const std::filesystem::path& file, std::string_view text);

} // namespace embed
