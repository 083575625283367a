#pragma once

// How a scene names the assets it uses, and how those names meet the assets manifest. A scene
// keeps three parallel forms in its metadata: "assetPaths" (files under "assets/"), "assetHandles"
// (portable "@asset:<token>" handles, the manifest's "handle") and the "assetRefs" entries of its
// motion document's "sceneCode". These routines check paths and handles, map one form to the
// others through the manifest, build "assetRefs" entries, and check that every asset a motion
// document refers to is attached to its scene.
//
// All routines are synchronous, keep no state and are safe from any thread. Failures are one
// English sentence that a command replies with unchanged. Only validate_asset_paths (with a root)
// touches the disk, and only to resolve paths; nothing here writes a file.

#include "model/assets_manifest.h"
#include "model/scene_metadata.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace project {

inline constexpr std::string_view asset_handle_prefix = "@asset:";
inline constexpr std::size_t max_portable_token_bytes = 128;
inline constexpr std::size_t max_scene_assets = 64;

// 1 to 128 bytes: an ASCII letter or digit, then ASCII letters, digits, "-", "_" and ".".
bool valid_portable_asset_token(std::string_view token);

// "@asset:" (exact case) followed by a portable token.
bool valid_portable_asset_handle(std::string_view handle);

// A relative path whose components (repeated "/" and inner "." dropped, a trailing "/" ignored)
// are at least two ordinary names, the first exactly "assets"; no backslash anywhere. Failures:
// "Asset path {path} is not project-relative." for a backslash, otherwise
// "Asset path {path} must be a normalized project-relative path below assets/." ({path} quoted).
Result<void> validate_asset_path(std::string_view path);

// The attachment list of one scene: at most 64 paths, each valid, none repeated byte for byte;
// with a project root, each must also resolve (canonical_project_file) to an existing file inside
// it, whose error text is passed on. The first failure is returned.
Result<void> validate_asset_paths(
    const std::optional<std::filesystem::path>& root, std::span<const std::string> paths);

// The handle a file gets from its name: "@asset:" followed by the path's last component made safe
// with sanitize_asset_name, or that component unchanged when it cannot be made safe (the whole text
// when the path has no last name). assets/logo-2.png gives "@asset:logo-2.png". Never fails.
std::string asset_handle_from_path(std::string_view path);

// The handle, from the manifest, of each path in order. A path the manifest does not declare
// fails with "Scene {id} attaches {path}, but assets.manifest.json does not declare that path.".
Result<std::vector<std::string>> asset_handles_for_paths(std::span<const std::string> paths,
    std::span<const model::AssetManifestEntry> entries, std::string_view scene_id);

// The handle of an "assetRefs" entry: the first of "ref", "url", "assetRef", "handle" and
// "assetHandle" whose value is a string decides; it is the handle when it begins with "@asset:",
// and the entry has none otherwise. A value that is not an object has none.
std::optional<std::string_view> scene_asset_ref_handle(const json::Value& entry);

// One "assetRefs" object per (paths[i], handles[i]) pair. Each starts from a copy of the first
// object in `existing` whose "path" or handle matches the pair (or from an empty object) and gets
// "path", "ref" and "url" set, "id" (the path) and "name" (its last component) only when absent,
// and "assetRef", "handle" and "assetHandle" only where already present. Unmatched existing
// entries are dropped. Lists of different lengths fail with
// "Scene asset identity is incomplete: {paths} local paths but {handles} portable handles.".
Result<json::Array> asset_refs(std::span<const std::string> paths, std::span<const std::string> handles,
    std::span<const json::Value> existing);

// Every asset reference string ("@asset:<token>" or "@kestrovanasset:<token>", prefix in any ASCII
// case) inside the metadata's motion document must name a file attached to the scene: the last
// component of an "assetPaths" entry or the token of an "assetHandles" entry, compared ignoring
// ASCII case. The handle members of an optional reference ("required": false) are not checked.
// Failure: "Scene {id} references {reference}, but that asset is not attached locally."
// ({reference} quoted). A scene without a motion document passes.
Result<void> validate_motion_asset_handles(const model::SceneMetadata& metadata, std::string_view scene_id);

// Brings a scene's three forms in line with the manifest: resolves "assetPaths" (or, when that is
// empty, "assetHandles") to manifest entries, rewrites both lists from those entries, and rebuilds
// the motion document's "sceneCode"."assetRefs" from them. Returns whether anything changed. On
// failure ("Scene {id} attaches {path|handle}, but assets.manifest.json does not declare that
// path|handle.") the metadata is left as it was.
Result<bool> reconcile_scene_asset_identity(model::SceneMetadata& metadata,
    std::span<const model::AssetManifestEntry> entries, std::string_view scene_id);

} // namespace project
