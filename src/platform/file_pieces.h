#pragma once

// Replacing a file with the concatenation of several pieces, without joining them in memory
// first: a large file whose middle part is kept between writes need not be copied into one buffer
// for every write.

#include "platform/result.h"

#include <filesystem>
#include <span>
#include <string_view>

namespace files {

// atomic_write (files.h) of the pieces written one after another, with the same guarantees and
// error texts; normally a single writev(2).
Result<void> atomic_write(const std::filesystem::path& target, std::span<const std::string_view> pieces);

} // namespace files
