/*
 * Decides which files can be project assets and how they are named, and checks the metadata of
 * video assets. A constant table ties each accepted extension to a MIME type and a kind.
 * sanitize_asset_name reduces an incoming name to a plain ASCII stem with an extension from that
 * table, and unique_asset_destination looks for a path in a folder that such a name can take.
 * validate_video_asset_metadata walks a video entry's JSON in a fixed order and reports the first
 * group of fields that fails. Nothing is remembered between calls, so destinations promised but
 * not yet on disk have to be passed in.
 */
#include "project/asset_files.h"

#include "platform/crypto.h"
#include "platform/text/text.h"
#include "project/assets_manifest_validation.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fmt/format.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace project {

namespace {

// Extensions are written in lower case and without the dot, because asset_mime_type lowers its
// argument and then compares exactly. A new row also needs the array's size raised.
constexpr std::array<AssetFileType, 11> file_types {{
    {"png", "image/png", asset_kind_image},
    {"jpg", "image/jpeg", asset_kind_image},
    {"jpeg", "image/jpeg", asset_kind_image},
    {"webp", "image/webp", asset_kind_image},
    {"gif", "image/gif", asset_kind_image},
    {"svg", "image/svg+xml", asset_kind_image},
    {"glb", "model/gltf-binary", asset_kind_model},
    {"gltf", "model/gltf+json", asset_kind_model},
    {"mp4", "video/mp4", asset_kind_video},
    {"webm", "video/webm", asset_kind_video},
    {"mov", "video/quicktime", asset_kind_video},
}};

// Limits the stem alone; a number added to make the name unique and the extension come on top.
constexpr size_t max_stem_length = 72;
// Numbering starts at 2 because the plain name counts as the first: "clip.mp4" is followed by
// "clip-2.mp4".
constexpr int first_numbered_suffix = 2;
constexpr int last_numbered_suffix = 9999;

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_utf8(std::string_view bytes)
{
    size_t i = 0;
    const size_t n = bytes.size();
    while (i < n) {
        const auto lead = static_cast<uint8_t>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        // These bounds apply to the second byte only, the one place where the lead byte can narrow
        // the usual continuation range of 0x80 to 0xBF.
        uint8_t low = 0x80;
        uint8_t high = 0xBF;
        // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII
        // characters.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // After 0xE0, a second byte below 0xA0 would encode something under U+0800, which fits
            // in two bytes. After 0xED, one above 0x9F would land in the surrogates, which start
            // at U+D800.
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            // After 0xF0, a second byte below 0x90 would encode something under U+10000, which
            // fits in three bytes. After 0xF4, one above 0x8F would pass U+10FFFF.
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // Catches a character cut off by the end of the text, and must come before the reads of
        // the bytes after the lead.
        if (n - i < length) return false;
        const auto second = static_cast<uint8_t>(bytes[i + 1]);
        if (second < low || second > high) return false;
        for (size_t k = 2; k < length; ++k) {
            const auto next = static_cast<uint8_t>(bytes[i + k]);
            if (next < 0x80 || next > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

// The file name of a path as path components see it: trailing "/" and "." components do not
// count ("a/b.png/." is "b.png"); a path ending in ".", "..", "/" or nothing at all has none.
std::optional<std::string_view> final_component(std::string_view path)
{
    for (;;) {
        while (!path.empty() && path.back() == '/')
            path.remove_suffix(1);
        if (path.empty()) return std::nullopt;
        const size_t slash = path.rfind('/');
        const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (name == "..") return std::nullopt;
        if (name != ".") return name;
        if (slash == std::string_view::npos) return std::nullopt;
        // Drops the "." and looks again: "a/b.png/." becomes "a/b.png", and the next pass returns
        // "b.png". The path gets shorter on each pass, so the loop ends.
        path = path.substr(0, slash);
    }
}

// Both views point into the name that was split and must not outlive it. No stem means the path
// had no file name; an absent extension differs from an empty one, which a name ending in "." has.
struct NameParts {
    std::optional<std::string_view> stem;
    std::optional<std::string_view> extension;
};

// Splits at the last "."; a name whose only dot leads it (".env") is all stem, and one ending in
// "." has an empty extension.
NameParts split_name(std::string_view file_name)
{
    const auto name = final_component(file_name);
    if (!name) return {};
    const size_t dot = name->rfind('.');
    // Only the last dot splits, so "photo.tar.gz" gives "photo.tar" and "gz".
    if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
    return {name->substr(0, dot), name->substr(dot + 1)};
}

bool kept_in_stem(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Turns each run of dropped characters into one hyphen: "my  photo (1)" becomes "my-photo-1".
std::string safe_stem(std::string_view lowered)
{
    // Every byte of a multi-byte character is dropped, so walking bytes drops whole characters,
    // and the result is ASCII: its length in bytes is its length in characters.
    std::string out;
    bool dropped = false;
    for (const char c : lowered) {
        if (!kept_in_stem(c)) {
            dropped = true;
            continue;
        }
        // The hyphen waits for the next kept character, so a dropped run at either end leaves
        // none. At 71 characters the hyphen takes the last place and the character after it no
        // longer fits; the trim below then removes that hyphen.
        if (dropped && !out.empty() && out.size() < max_stem_length) out.push_back('-');
        if (out.size() < max_stem_length) out.push_back(c);
        dropped = false;
    }
    // Hyphens of the name itself are kept above, so they can still stand at the ends. A stem with
    // nothing but hyphens, or with nothing left, becomes "asset".
    const size_t first = out.find_first_not_of('-');
    if (first == std::string::npos) return "asset";
    const size_t last = out.find_last_not_of('-');
    return out.substr(first, last - first + 1);
}

// lstat(2) so that a symbolic link, even a dangling one, counts as taken.
bool path_taken(const fs::path& candidate)
{
    struct stat status { };
    return ::lstat(candidate.c_str(), &status) == 0;
}

// Accepts the pointer that find returns, so a missing field fails in the same way as one of the
// wrong type or a zero.
bool integer_at_least_one(const json::Value* value)
{
    return value && value->is_unsigned() && value->as_unsigned() >= 1;
}

// Both parts must be at least 1, which rules out a zero divisor: 30000/1001 passes and 30/0 does
// not.
bool valid_ratio(const json::Value* value)
{
    return value && value->is_object() && integer_at_least_one(value->find("numerator"))
        && integer_at_least_one(value->find("denominator"));
}

bool text_in(const json::Value* value, std::initializer_list<std::string_view> allowed)
{
    if (!value || !value->is_string()) return false;
    for (const auto choice : allowed)
        if (value->as_string() == choice) return true;
    return false;
}

// Only quarter turns within one full turn pass, so 360 is refused rather than read as 0.
bool valid_rotation(const json::Value* value)
{
    if (!value || !value->is_unsigned()) return false;
    const uint64_t degrees = value->as_unsigned();
    return degrees == 0 || degrees == 90 || degrees == 180 || degrees == 270;
}

bool valid_timing_dimensions_and_codec(const json::Value& video)
{
    return integer_at_least_one(video.find("durationUs"))
        && valid_dimensions_value(video.find("codedDimensions"))
        && valid_dimensions_value(video.find("displayDimensions")) && valid_rotation(video.find("rotation"))
        && valid_ratio(video.find("pixelAspectRatio"))
        && text_in(video.find("videoCodec"), {"avc1", "vp09", "av01"});
}

// The codec has to agree with hasAudio. With audio it must be one of the three names; without, it
// may be absent or hold something other than a string, such as null.
bool valid_audio(const json::Value& video, bool has_audio)
{
    const json::Value* codec = video.find("audioCodec");
    if (has_audio) return text_in(codec, {"opus", "aac", "mp3"});
    return !codec || !codec->is_string();
}

// "unknown" is an accepted value for the three names, but leaving one of them out is not.
// fullRange has no such value and must be a boolean.
bool valid_color(const json::Value& color)
{
    const json::Value* full_range = color.find("fullRange");
    return text_in(color.find("primaries"), {"bt709", "bt2020", "smpte170m", "unknown"})
        && text_in(color.find("transfer"), {"bt709", "srgb", "pq", "hlg", "unknown"})
        && text_in(color.find("matrix"), {"bt709", "bt2020-ncl", "smpte170m", "rgb", "unknown"}) && full_range
        && full_range->is_bool();
}

} // namespace

std::span<const AssetFileType> asset_file_types()
{
    return file_types;
}

// Expects the extension without its dot, in either case: "PNG" gives "image/png", while ".png"
// gives nothing.
std::optional<std::string_view> asset_mime_type(std::string_view extension)
{
    const std::string lowered = text::to_lower_ascii(extension);
    for (const auto& type : file_types)
        if (type.extension == lowered) return type.mime_type;
    return std::nullopt;
}

// Wider than the table: any "image/" type is an image, even one that no listed extension has. The
// other kinds need an exact match, and the data kind is reached only here, as no row of the table
// has it.
std::optional<std::string_view> asset_kind_for_mime(std::string_view mime_type)
{
    if (mime_type.starts_with("image/")) return asset_kind_image;
    if (mime_type == "video/mp4" || mime_type == "video/webm" || mime_type == "video/quicktime")
        return asset_kind_video;
    if (mime_type == "model/gltf+json" || mime_type == "model/gltf-binary") return asset_kind_model;
    if (mime_type == waveform_mime_type) return asset_kind_data;
    return std::nullopt;
}

// Only the last path component counts, so "uploads/My Photo.PNG" gives "my-photo.png". A bare
// ".png" is refused, because its only dot leads the name and leaves it without an extension.
Result<std::string> sanitize_asset_name(std::string_view file_name)
{
    const NameParts parts = split_name(file_name);
    if (!parts.extension || !is_utf8(*parts.extension)) return fail("Asset file has no supported extension.");
    const std::string extension = text::to_lower_ascii(*parts.extension);
    if (!asset_mime_type(extension))
        return fail("Assets must be PNG, JPEG, WEBP, GIF, SVG, GLB, GLTF, MP4, WEBM, or MOV files.");
    // An unreadable or empty stem is no error, unlike a bad extension: the file is simply called
    // "asset".
    const std::string stem
        = parts.stem && is_utf8(*parts.stem) ? safe_stem(text::to_lower(*parts.stem)) : "asset";
    return fmt::format("{}.{}", stem, extension);
}

fs::path unique_asset_destination(
    const fs::path& folder, std::string_view file_name, const timeutil::Clock& clock)
{
    return unique_asset_destination(folder, file_name, {}, clock);
}

// A path is taken when it is on disk or in `reserved`, which lets a caller plan several files
// before writing them. With clip.mp4 on disk and clip-2.mp4 reserved, the answer is clip-3.mp4.
// Reserved paths are compared as paths, so they should be built from the same `folder`.
fs::path unique_asset_destination(const fs::path& folder, std::string_view file_name,
    std::span<const fs::path> reserved, const timeutil::Clock& clock)
{
    const auto taken = [&](const fs::path& candidate) {
        return path_taken(candidate)
            || std::find(reserved.begin(), reserved.end(), candidate) != reserved.end();
    };
    fs::path candidate = folder / file_name;
    if (!taken(candidate)) return candidate;

    const NameParts parts = split_name(file_name);
    // The fallbacks are for names that did not come from sanitize_asset_name, which gives both
    // parts in ASCII.
    const std::string_view stem = parts.stem && is_utf8(*parts.stem) ? *parts.stem : "asset";
    const std::string_view extension
        = parts.extension && is_utf8(*parts.extension) ? *parts.extension : "png";
    // Tries the numbers 2 to 9999 in order and takes the first that is free; after that the
    // clock's milliseconds take the number's place.
    for (int n = first_numbered_suffix; n <= last_numbered_suffix; ++n) {
        candidate = folder / fmt::format("{}-{}.{}", stem, n, extension);
        if (!taken(candidate)) return candidate;
    }
    return folder / fmt::format("{}-{}.{}", stem, clock.now_ms(), extension);
}

Result<std::string> hash_file(const fs::path& path)
{
    return crypto::sha256_file_hex(path, max_asset_bytes, "open asset", "hash asset");
}

// Does not look at whether the entry is a video, so callers should pass only those that are. The
// path serves the error messages alone.
Result<void> validate_video_asset_metadata(const model::AssetManifestEntry& entry)
{
    const std::string& path = entry.path;
    if (!entry.video || !entry.video->is_object())
        return fail(fmt::format("Video asset {} requires portable video metadata.", path));
    const json::Value& video = *entry.video;
    if (!valid_timing_dimensions_and_codec(video))
        return fail(fmt::format(
            "Video asset {} contains invalid portable timing, dimensions, rotation, or codec metadata.",
            path));
    // The frame rate may be left out, but one that is present must be a valid ratio.
    if (const json::Value* frame_rate = video.find("frameRate"); frame_rate && !valid_ratio(frame_rate))
        return fail(fmt::format("Video asset {} has an invalid frame rate.", path));
    const json::Value* has_audio = video.find("hasAudio");
    // The type is settled here because as_bool below relies on it.
    if (!has_audio || !has_audio->is_bool())
        return fail(fmt::format("Video asset {} must declare hasAudio.", path));
    if (!valid_audio(video, has_audio->as_bool()))
        return fail(fmt::format("Video asset {} has inconsistent portable audio metadata.", path));
    const json::Value* color = video.find("color");
    if (!color || !color->is_object())
        return fail(fmt::format("Video asset {} requires color metadata.", path));
    if (!valid_color(*color))
        return fail(fmt::format("Video asset {} contains invalid portable color metadata.", path));
    return {};
}

// Shared by the coded and display sizes above: 1920 by 1080 passes, and a missing or zero side
// fails.
bool valid_dimensions_value(const json::Value* value)
{
    return value && value->is_object() && integer_at_least_one(value->find("width"))
        && integer_at_least_one(value->find("height"));
}

} // namespace project
