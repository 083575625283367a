#pragma once

// The sizes above which a project's own files are refused, by kind: wherever such a file is read
// (checked from the size its descriptor reports, before any byte is read) and wherever one arrives
// from outside (a cloud revision, a managed run's result, an import's manifest), before anything is
// written. A project folder may come from anyone; without a bound, a file that parses is held
// whole, and several times over as a tree, by every open.
//
// Each limit lies far above the largest file of its kind that this editor writes: a scene list of
// 256 entries and its timeline, 512 asset entries, scene source of at most 128,000 bytes, and a 3D
// scene whose document the materializer's worker hands back in at most 16 MiB of compact JSON,
// which the scene file holds indented. The scene files of one project also share one total, since
// an open holds every listed scene at once. Constants and pure functions: safe from any thread.

#include "platform/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace project {

enum class ProjectFileKind : uint8_t {
    ProjectManifest, // "project.json"
    AssetsManifest, // "assets.manifest.json"
    SceneMetadata, // "scenes/<id>.json", 3D documents included
    SceneCode, // "code/<id>.js"
};

inline constexpr uint64_t max_project_manifest_file_bytes = uint64_t {4} << 20;
inline constexpr uint64_t max_assets_manifest_file_bytes = uint64_t {8} << 20;
inline constexpr uint64_t max_scene_metadata_file_bytes = uint64_t {48} << 20;
inline constexpr uint64_t max_scene_code_file_bytes = uint64_t {1} << 20;

// A record of a change under way (".kestrovan/*.json", a held folder's record), and the cloud
// sidecar ".kestrovan/sync.json": small files this editor writes, the largest of them (a manifest
// save's) a whole "project.json" with a few lines around it.
inline constexpr uint64_t max_record_file_bytes = uint64_t {8} << 20;

// The most any of a project's own text files may hold: the limit of a read that may meet any of them
// (the agent's project-file tool, the check that a read still stands before a write).
inline constexpr uint64_t max_project_text_file_bytes = max_scene_metadata_file_bytes;

// The scene metadata files of one project together. An open reads and holds every listed scene at
// once, as a tree several times the size of its text, so a limit per file bounds nothing when a
// project lists 256 of them. This admits two 3D scenes at the limit of one file beside 256 scenes of
// the usual few KiB (a 2D scene's metadata; a 3D document is mostly far below its 16 MiB bound),
// and keeps what an open holds to a few hundred MiB. Writers of scene files keep to it as they keep
// to the limit of one file.
inline constexpr uint64_t max_project_scene_metadata_bytes = uint64_t {128} << 20;

constexpr uint64_t max_file_bytes(ProjectFileKind kind)
{
    switch (kind) {
    case ProjectFileKind::ProjectManifest:
        return max_project_manifest_file_bytes;
    case ProjectFileKind::AssetsManifest:
        return max_assets_manifest_file_bytes;
    case ProjectFileKind::SceneMetadata:
        return max_scene_metadata_file_bytes;
    case ProjectFileKind::SceneCode:
        return max_scene_code_file_bytes;
    }
    return 0;
}

// Fails with "Could not {action} {path}: the file is larger than the {N} MiB limit" when `size`
// bytes are more than a file of `kind` may hold. For a file about to be written where it arrives.
Result<void> check_file_size(
    ProjectFileKind kind, const std::filesystem::path& path, uint64_t size, std::string_view action);

// "the scene files of the project are larger than the {N} MiB limit together"
std::string scene_total_limit_text();

// The bytes of one project's scene metadata files, counted file by file against
// max_project_scene_metadata_bytes. One pass over the project (a load, a writer's check) at a time.
class SceneBytesTotal {
public:
    // Counts `size` bytes of the scene file at `path`. Fails, counting nothing, with
    // "Could not {action} {path}: " + scene_total_limit_text() when the count would pass the total.
    Result<void> add(const std::filesystem::path& path, uint64_t size, std::string_view action);
    // What may still be counted.
    uint64_t room() const { return max_project_scene_metadata_bytes - m_counted; }

private:
    uint64_t m_counted = 0;
};

// Listings of a project's folders. Each counts every entry as it reads it (a file or a folder,
// media or not, at every depth it walks) and stops at its bound, having held no more names than
// that: a folder of a million empty files costs the bound, not the million. A listing whose whole
// answer matters (the assets a rescan finds, the scene files an open or a new scene looks at, the
// copies a change holds) fails with listing_limit_text; a clean-up of leftovers stops and leaves
// the rest. Each bound lies far above what this editor puts in the folder.
//
// "assets" with every folder below it: at most 512 assets (assets_manifest_validation.h), the
// folders that hold them, an import's held folders, and files of other programs.
inline constexpr uint64_t max_assets_folder_entries = 8 * 512;
// "scenes", "code": one file per scene of the 256 a scene list holds (manifest_validation.h), the
// files of scenes not listed (staged, deleted but not yet moved), and the temporary files of writes.
inline constexpr uint64_t max_scene_folder_entries = 4 * 256;
// A held folder (a change's copies of the files it replaces: at most a scene list, the assets
// manifest and the two files of each of 256 scenes; an import's files, its originals and its
// record), ".kestrovan", the trash. (The folder a project is in is the user's: a clean-up of the
// project's leftovers beside it keeps only the names of its own staging folders from it.)
inline constexpr uint64_t max_held_folder_entries = 8 * 256;

// "Could not list {folder}: it holds more than {bound} entries" ("… entries with the folders below
// it" for a walk).
enum class ListingDepth : uint8_t { Folder, Walk };
std::string listing_limit_error(const std::filesystem::path& folder, uint64_t bound, ListingDepth depth);

// What judging a killed import's files by their hashes may cost one open, all held folders
// together: the 2 GiB that the assets of a project may hold together (assets_manifest_validation.h),
// which no import passes. A file is counted by its size before a byte of it is read.
inline constexpr uint64_t max_settling_hash_bytes = uint64_t {2} << 30;

} // namespace project
