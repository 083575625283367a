#pragma once

// The project's media as the editor, the agent and the cloud sync see it: the rescan that turns the
// files below "assets" into the asset list and into "assets.manifest.json", the upkeep that loading
// and the scene commands call to keep that file current, and the raw reads of one asset file.
//
// All routines are synchronous and run on the caller's thread and keep no state between calls. The
// rescan and the upkeep hold the project's lock (lock_project) while they read and rewrite the
// manifest; the reads take none apart from the moment in which `read_project_asset` copies the
// active root.
// Failures are one English sentence that a command replies with unchanged. Only the rescan writes:
// it creates "assets" when missing and rewrites "assets.manifest.json" (atomically) when it changed.

#include "model/assets_manifest.h"
#include "model/project_asset.h"
#include "model/project_manifest.h"
#include "platform/files.h"
#include "platform/folder_handle.h"
#include "platform/result.h"
#include "project/active.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace project {

inline constexpr std::string_view assets_folder_name = "assets";

// One asset file in both forms the rescan produces.
struct ProjectAssetRecord {
    model::ProjectAsset asset;
    model::AssetManifestEntry entry;
};

// Rescans root/"assets" (creating it when missing): every regular file at any depth whose extension
// has a media type or that the stored manifest declares becomes one asset, keeping the identity of
// its stored entry (matched by exact relative path) and that entry's extra data while its hash is
// unchanged. The rebuilt manifest is validated and written when it differs from the stored one or
// the file is missing; a manifest it writes is dated with the time at which its listing began, not
// the time of its write, so that a change made during the listing dates a folder no earlier than
// the manifest. The count of the files it lists and their sizes, each and together, are checked
// by what the file system gives before any file is hashed; before that, the listing counts every
// entry it reads at every depth (a folder or a file, media or not) and stops at
// max_assets_folder_entries (file_limits.h) with listing_limit_error. Returns the assets sorted by
// lower-cased name (stable). A symbolic link below
// "assets", an unreadable file or a refused manifest ends the rescan with nothing written.
// `root` must be canonical.
Result<std::vector<model::ProjectAsset>> list_assets_from_root(const std::filesystem::path& root);
// The same for a command that opened the project folder `root` as `opened` (open_folders.h): the
// rescan's writes (a missing "assets", the manifest) land beneath it, whatever the path holds since.
Result<std::vector<model::ProjectAsset>> list_assets_in(
    const std::filesystem::path& root, const files::Folder& opened);

// The project's current, validated assets manifest. Rescans first (list_assets_from_root) when the
// manifest file or the "assets" folder cannot be examined, or when any folder at any depth below
// and including "assets" was modified at the manifest file's time or later (the manifest's time is
// when its listing began, and a change within that tick of the clock may have followed it), so
// files added to or removed from sub-folders are noticed too, also while a rescan runs; and when
// those folders hold more entries than a rescan lists, which the rescan then refuses. A file
// changed in place leaves folder times alone and is not noticed. A rescan that finds nothing to
// rewrite dates the manifest with the time at which its listing began too, so the next call does
// not rescan an unchanged folder again. A manifest dated ahead of the clock is a change too, and so
// is a folder (which is no older than the manifest the rescan dates from the clock): a change made
// in it before the clock passes its time would date it earlier and go unnoticed. Fails with
// "assets.manifest.json could not be materialized." when no manifest exists even after a rescan, and with
// "Project {schema} requires asset manifest schema {required}." when its schema is not the project's. `root`
// must be canonical.
Result<model::AssetsManifest> ensure_assets_manifest_current(const std::filesystem::path& root);
// Whether the upkeep of the assets manifest writes what a rescan finds (and makes a missing
// "assets" folder), or only gives it: for a reader that changes nothing, an inspection.
enum class AssetsUpkeep : bool { Write, InMemory };
// The same for a caller that has just read and validated root's "project.json" as `manifest` under
// the project lock it still holds: the file is not read a second time for its schema. With `read`,
// the manifest file as it was read goes there (only when it is what is given: a rescan InMemory
// gives what it found, and leaves `read` alone).
Result<model::AssetsManifest> ensure_assets_manifest_current(const std::filesystem::path& root,
    const model::ProjectManifest& manifest, files::FileRead* read = nullptr,
    AssetsUpkeep upkeep = AssetsUpkeep::Write);

// The regular files below root/"assets", at any depth, sorted component by component by bytes
// (assets/a/b.png before assets/a.png). Other special files are skipped; a symbolic link fails with
// "Asset paths cannot contain symbolic links: {path}.", and more than max_assets_folder_entries
// entries at every depth together with listing_limit_error, once the listing has read that many.
Result<std::vector<std::filesystem::path>> project_asset_files(const std::filesystem::path& root);

// The two records of one file. `file` is its canonical path, `relative_path` the same below the
// root with "/" separators, `matched` the stored entry of that exact path (or null); `version2`
// selects the kind, role, video and derived members of "kestrovan.assets.v2".
Result<ProjectAssetRecord> project_asset(const std::filesystem::path& file, std::string_view relative_path,
    const model::AssetManifestEntry* matched, bool version2);

// The canonical path of the file that a relative asset path ("assets/…", as validate_asset_path
// accepts it) names in the project, which must lie inside root/"assets" after every symbolic link
// is followed. This is how a path that comes from outside (a command argument, a manifest entry)
// reaches a file. Failures: the path rule's text, the "resolve" text, or
// "Asset path {path} resolves outside the project's assets folder." ({path} quoted).
Result<std::filesystem::path> resolve_project_asset_file(
    const std::filesystem::path& root, std::string_view relative_path);

// The bytes of a file of the active project below "assets/" (resolve_project_asset_file), a regular
// file of 1 byte to 512 MiB ("{path} is not a non-empty file under the 512 MB asset limit.").
Result<std::string> read_project_asset(ActiveRoot& state, std::string_view relative_path);

// The bytes of a file that the user picked anywhere on disk (symbolic links followed), under the
// same size rule. Needs no open project.
Result<std::string> read_source_asset_bytes(std::string_view path);

} // namespace project
