#include "project/raster_dimensions.h"

#include "platform/file_descriptor.h"
#include "platform/os_error.h"
#include "project/files.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <new>
#include <unistd.h>

namespace fs = std::filesystem;

namespace project {

namespace {

std::string inspect_error(const fs::path& path, int error_number)
{
    return io_error("inspect asset", path, os_error_text(error_number));
}

struct HeadBytes {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
};

// The first raster_head_limit bytes, or the whole file when it is shorter.
Result<HeadBytes> read_head(const fs::path& path)
{
    auto opened = files::open_without_following(path);
    if (!opened) return fail(inspect_error(path, errno));
    const files::FileDescriptor file = std::move(*opened);
    // Not zero-filled: the pages of a short file's unread tail are never touched.
    std::unique_ptr<uint8_t[]> buffer;
    try {
        buffer = std::make_unique_for_overwrite<uint8_t[]>(raster_head_limit);
    } catch (const std::bad_alloc&) {
        return fail(io_error("inspect asset", path, "out of memory"));
    }
    size_t filled = 0;
    while (filled < raster_head_limit) {
        const ssize_t got = ::read(file.get(), buffer.get() + filled, raster_head_limit - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(inspect_error(path, errno));
        }
        if (got == 0) break;
        filled += static_cast<size_t>(got);
    }
    return HeadBytes {std::move(buffer), filled};
}

} // namespace

Result<std::optional<model::AssetDimensions>> raster_asset_dimensions(
    const fs::path& path, std::string_view extension)
{
    // Every file is read, even one of a type that has no pixel size, so that an unreadable asset is
    // reported the same whatever its type.
    const auto head = TRY(read_head(path));
    const auto format = raster_format_for_extension(extension);
    if (!format) return std::optional<model::AssetDimensions>();
    return raster_dimensions_from_head(std::span<const uint8_t>(head.bytes.get(), head.size), *format);
}

} // namespace project
