#pragma once

// The small routines that importing, listing and checking assets are built from: the safe and the
// free file name of an asset inside "assets", the hash of an asset file, the media types and kinds
// the project knows, and the check of a video entry's portable metadata.
//
// All routines are synchronous, keep no state and are safe from any thread. Error texts are the
// sentences that the commands reply with unchanged.

#include "model/assets_manifest.h"
#include "platform/json/value.h"
#include "platform/result.h"
#include "platform/time.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace project {

inline constexpr std::string_view asset_kind_image = "image";
inline constexpr std::string_view asset_kind_video = "video";
inline constexpr std::string_view asset_kind_model = "model";
inline constexpr std::string_view asset_kind_data = "data";

// The media type of waveform data: a kind ("data") but no file extension; only manifests carry it.
inline constexpr std::string_view waveform_mime_type = "application/vnd.kestrovan.waveform+json";

// One file type that can be imported: its lower-case extension, media type and kind.
struct AssetFileType {
    std::string_view extension;
    std::string_view mime_type;
    std::string_view kind;
};

// Every importable type, in the order the refusal message names them (png, jpg, jpeg, webp, gif,
// svg, glb, gltf, mp4, webm, mov).
// Tests read the table that imports check files against.
std::span<const AssetFileType> asset_file_types();

// The media type for a file extension (without the dot), compared after lower-casing the ASCII
// letters: "PNG" gives "image/png"; an unknown or empty extension gives none.
std::optional<std::string_view> asset_mime_type(std::string_view extension);

// The kind of any media type, compared exactly: "image" for every "image/..." type, "video" for
// the three video types, "model" for the two glTF types, "data" for the waveform type, else none.
std::optional<std::string_view> asset_kind_for_mime(std::string_view mime_type);

// A file name that is safe inside "assets", "{stem}.{extension}": the extension lower-cased (ASCII
// letters), the stem lower-cased (full Unicode) and reduced to ASCII letters, digits, "_" and "-",
// with one "-" where other characters were dropped between kept ones, at most 72 characters, "-"
// trimmed from its ends, and "asset" when nothing is left. Only the last path component of
// `file_name` counts. Failures:
//   "Asset file has no supported extension."  no extension, or one that is not UTF-8
//   "Assets must be PNG, JPEG, WEBP, GIF, SVG, GLB, GLTF, MP4, WEBM, or MOV files."
Result<std::string> sanitize_asset_name(std::string_view file_name);

// `folder`/`file_name` when nothing (not even a dangling symbolic link) is there, else the first
// free "{stem}-{n}.{extension}" for n = 2 … 9999, else "{stem}-{milliseconds of clock}.{extension}"
// without a further look. A stem that is not UTF-8 becomes "asset", a missing or non-UTF-8
// extension "png". Never fails; a path that cannot be examined counts as free, and the write that
// follows reports why.
std::filesystem::path unique_asset_destination(const std::filesystem::path& folder,
    std::string_view file_name, const timeutil::Clock& clock = timeutil::system_clock());
// The same, with the names in `reserved` taken too: the destinations one call chooses for several
// files before it makes the first of them.
std::filesystem::path unique_asset_destination(const std::filesystem::path& folder,
    std::string_view file_name, std::span<const std::filesystem::path> reserved,
    const timeutil::Clock& clock = timeutil::system_clock());

// SHA-256 of the file's bytes as 64 lower-case hexadecimal digits. Failures:
// "Could not open asset {path}: {error}" and "Could not hash asset {path}: {error}".
Result<std::string> hash_file(const std::filesystem::path& path);

// The portable video metadata of a video entry (its "video" member), checked in this order, each
// message naming the entry's path unquoted:
//   "Video asset {path} requires portable video metadata."            absent or not an object
//   "Video asset {path} contains invalid portable timing, dimensions, rotation, or codec metadata."
//   "Video asset {path} has an invalid frame rate."
//   "Video asset {path} must declare hasAudio."
//   "Video asset {path} has inconsistent portable audio metadata."
//   "Video asset {path} requires color metadata."
//   "Video asset {path} contains invalid portable color metadata."
// Members the check does not know are allowed. A "frameRate" of null is present, so it must be a
// ratio; an "audioCodec" of null is no text, which is what hasAudio false asks for.
Result<void> validate_video_asset_metadata(const model::AssetManifestEntry& entry);

// True when `value` is present and an object whose "width" and "height" are integers of at least 1
// as JSON writes them plainly (no sign, fraction or exponent, within 64 bits). Other members are
// allowed.
bool valid_dimensions_value(const json::Value* value);

} // namespace project
