#pragma once

// Copying media files that the user picked anywhere on disk into the open project's "assets" folder.
//
// Synchronous, on the thread that serves the editor's commands; the active root is copied once
// under its lock, and the project's lock (lock_project) is held from the read of the manifests to
// the closing rescan. Failures are one English sentence that the command replies with unchanged.

#include "model/project_asset.h"
#include "platform/json/read_context.h"
#include "platform/result.h"
#include "project/active.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace project {

inline constexpr std::size_t max_assets_per_import = 32;

// The record an import keeps while it changes the project: the files it copies, each with its
// bytes. The manifest it replaces is held beside it (change_guards.h, asset_import_held).
inline constexpr std::string_view asset_import_record = ".kestrovan/asset-import.json";

// Imports 1 to 32 files in the given order under free sanitised names (logo.png, then logo-2.png)
// and replies with the whole asset list of the project (list_assets_from_root). Every source is
// checked before anything is copied (a regular file of 1 byte to 512 MiB with a UTF-8 name that
// sanitises), and so is the assets manifest the import leaves, every picked file recorded as the
// closing rescan will record it, by the open's own validation ("A project cannot declare more than
// 512 assets.", "Declared project assets exceed the 2 GB technical limit.", ...): a bad selection,
// or one the project cannot take, changes nothing on disk. In a "kestrovan.project.v2" project a video needs
// its portable metadata in `video_metadata`, keyed by the path as given, the canonical path or the
// sanitised name, and is recorded from it; every other file is recorded by the closing rescan. Any
// failure after copying began removes the files this call copied and puts the assets manifest back
// as it was read. Before its first change the import writes its record and holds the manifest it
// replaces; both go once the reply's state is on disk, so that a kill anywhere, even inside the
// undo, leaves what the next taker settles (finish_interrupted_asset_import).
Result<std::vector<model::ProjectAsset>> import_assets(ActiveRoot& state,
    std::span<const std::string> source_paths, const std::optional<json::Extra>& video_metadata);

// Settles what a killed import left, before anything of the project's assets is read: while the
// manifest is still held, the import is not on disk and is taken back (each copy the record names
// that still holds its bytes is removed, then the manifest goes back); once it is not, the import
// was kept or undone whole and only its record goes. Nothing to do, and nothing read, without a
// record or a held manifest. Fails when a copy cannot be read or removed or the manifest cannot go
// back; what is left stays for the next try.
Result<void> finish_interrupted_asset_import(const std::filesystem::path& root);

} // namespace project
