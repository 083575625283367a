/*
 * Turns payloads that arrive in one piece into new files of the open project. Both public
 * functions look up the active project root first and end in write_new_file, which picks the name
 * and writes the bytes. Only the PNG path decodes and checks its payload before that, so a refused
 * image leaves no file behind.
 */
#include "export/stills.h"

#include "export/files.h"
#include "platform/crypto.h"
#include "platform/name_changes.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace export_ {

namespace {

constexpr std::string_view data_url_prefix = "data:image/png;base64,";
constexpr std::array<uint8_t, 8> png_signature {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

Result<void> check_png(std::span<const uint8_t> png)
{
    constexpr const char* not_png = "Frame payload is not a PNG image with an IHDR header.";
    // Signature (8 bytes), chunk length (4), chunk type (4), width (4) and height (4) make 24, so
    // the fixed offsets read below lie inside the payload.
    if (png.size() < 24) return fail(not_png);
    if (!std::equal(png_signature.begin(), png_signature.end(), png.begin())) return fail(not_png);
    if (std::string_view(reinterpret_cast<const char*>(png.data()) + 12, 4) != "IHDR") return fail(not_png);
    auto all_zero = [&](size_t from) {
        return png[from] == 0 && png[from + 1] == 0 && png[from + 2] == 0 && png[from + 3] == 0;
    };
    // Width stands at bytes 16 to 19 and height at 20 to 23; four zero bytes mean zero in either
    // byte order.
    if (all_zero(16) || all_zero(20)) return fail("PNG dimensions must be positive.");
    return {};
}

// Reserves the free name first, so two saves never pick the same one; a failed write gives the
// name back.
Result<std::string> write_new_file(
    const fs::path& root, std::string_view file_name, std::string_view extension, std::string_view bytes)
{
    const fs::path exports = TRY(create_exports_folder(root));
    const fs::path path = TRY(reserve_unique_path(exports, safe_stem(file_name), extension));
    if (auto written = atomic_write(path, bytes); !written) {
        (void)files::remove_file(path);
        return fail(written.error());
    }
    return path_text(path);
}

} // namespace

Result<std::string> export_png(
    project::ActiveRoot& project_root, std::string_view file_name, std::string_view png_base64)
{
    const fs::path root = TRY(active_root(project_root));
    // Refused before the decoder does any work. The limit counts the text with its prefix, so at
    // most 180,000,000 / 4 × 3 = 135,000,000 bytes can come out.
    if (png_base64.size() > max_png_base64_bytes)
        return fail("PNG payload is larger than the 180 MB IPC limit.");
    if (png_base64.starts_with(data_url_prefix)) png_base64.remove_prefix(data_url_prefix.size());
    auto png = crypto::base64_decode(png_base64);
    if (!png) return fail("Invalid PNG base64 payload: " + png.error());
    TRY(check_png(*png));
    return write_new_file(
        root, file_name, "png", std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
}

Result<std::string> save_encoded_export(project::ActiveRoot& project_root, std::string_view file_name,
    std::string_view format, std::string_view bytes)
{
    const fs::path root = TRY(active_root(project_root));
    return write_new_file(root, file_name, format, bytes);
}

} // namespace export_
