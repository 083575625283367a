// Reads arbitrary bytes as the head of a PNG, GIF, JPEG and WebP file and checks what must hold
// whatever the input: a size, when found, is at least 1 × 1; the three fixed-layout formats look
// only at the first 30 bytes; and a size found in a shorter head is the size found in any longer
// head that starts with it (what is read later never changes an earlier answer).

#include "project/raster_dimensions.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace {

[[noreturn]] void violated(const char* what)
{
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
}

void check(bool condition, const char* what)
{
    if (!condition) violated(what);
}

constexpr project::RasterFormat formats[] = {project::RasterFormat::Png, project::RasterFormat::Gif,
    project::RasterFormat::Jpeg, project::RasterFormat::Webp};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> head(data, size);
    for (const auto format : formats) {
        const auto found = project::raster_dimensions_from_head(head, format);
        if (found) check(found->width >= 1 && found->height >= 1, "a size has a zero side");

        if (format != project::RasterFormat::Jpeg && size > 30)
            check(project::raster_dimensions_from_head(head.first(30), format) == found,
                "a fixed-layout format looked past byte 30");

        // A shorter head chosen by the input itself, so the fuzzer can steer the cut.
        if (size > 0) {
            const size_t cut = data[size - 1] % size;
            const auto earlier = project::raster_dimensions_from_head(head.first(cut), format);
            if (earlier) check(earlier == found, "more bytes changed a size already found");
        }
    }
    return 0;
}
