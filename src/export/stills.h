#pragma once

// Output the front end made itself, stored in the open project's "exports" folder under a free
// name: a still PNG sent as base64 text, and a whole encoded file (MP4, MOV, WebM or GIF) sent as
// raw bytes. Neither overwrites a file. Synchronous; both hold the whole payload in memory.

#include "platform/result.h"
#include "project/active.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace export_ {

inline constexpr size_t max_png_base64_bytes = 180'000'000;

// Decodes `png_base64` (optionally after "data:image/png;base64,"), checks the PNG signature, the
// IHDR chunk and positive dimensions, and writes the image as "{safe stem of file_name}.png".
// Returns the written file's path as text.
Result<std::string> export_png(
    project::ActiveRoot& project_root, std::string_view file_name, std::string_view png_base64);

// Writes `bytes`, already checked for size and signature, as "{safe stem of file_name}.{format}"
// (`format` is "mp4", "mov", "webm" or "gif"). Returns the written file's path as text.
Result<std::string> save_encoded_export(project::ActiveRoot& project_root, std::string_view file_name,
    std::string_view format, std::string_view bytes);

} // namespace export_
