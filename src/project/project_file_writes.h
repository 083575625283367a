#pragma once

// The one writer of a project's "project.json" and of its scenes' metadata files
// ("scenes/<id>.json"). Every command, upkeep, sync and install that writes either kind comes
// through here, so that nothing writes what the open refuses: the manifest within its own limit,
// each scene file within its own, and the listed scene files together within the project's total
// (file_limits.h), all checked before the first write, with the texts the open gives ("Could not
// write {path}: ..."). A refused write changes nothing. Stateless; any thread, under the project's
// lock where the caller changes a project.

#include "model/project_manifest.h"
#include "model/scene_metadata.h"
#include "platform/folder_handle.h"
#include "platform/result.h"

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace project {

// "project.json" as the editor writes it (pretty JSON, two-space indentation, one final line feed),
// refused with check_file_size's "write" text for `target` past the manifest's limit.
Result<std::string> project_manifest_text(
    const std::filesystem::path& target, const model::ProjectManifest& manifest);
// `text` (project_manifest_text's) replaces `target` atomically once it is known to fit.
Result<void> write_project_manifest_text(const std::filesystem::path& target, std::string_view text);
// project_manifest_text, then write_project_manifest_text.
Result<void> write_project_manifest(
    const std::filesystem::path& target, const model::ProjectManifest& manifest);

// A scene's metadata file as the editor writes it, refused past the limit of one scene file.
Result<std::string> scene_file_text(const std::filesystem::path& target, const json::Value& document);
Result<std::string> scene_file_text(
    const std::filesystem::path& target, const model::SceneMetadata& metadata);

// One scene metadata file a change writes: the scene's id, where it is written and its new text.
struct SceneFileWrite {
    std::string scene_id;
    std::filesystem::path target;
    std::string text;
};

// Whether the scene files `writes` would hold, with `manifest` the scene list as the change leaves
// it, are ones an open of `root` takes: each within its own limit, and together with the listed
// scenes' files that the change leaves as they are (their sizes on disk) within the project's
// total; a written file counts its new size in place of its old one. Fails with the open's texts
// ("write"), naming the file at which the count passes the total. Writes nothing.
Result<void> check_scene_files(const std::filesystem::path& root, const model::ProjectManifest& manifest,
    std::span<const SceneFileWrite> writes);

// Called before each file is replaced (for a change that keeps the old bytes to put them back).
using BeforeSceneWrite = std::function<Result<void>(const SceneFileWrite&)>;

// check_scene_files, then each file replaced atomically in order, `before_each` first. Nothing is
// written when the check fails; a later failure is the write's text, the files before it written.
Result<void> write_scene_files(const std::filesystem::path& root, const model::ProjectManifest& manifest,
    std::span<const SceneFileWrite> writes, const BeforeSceneWrite& before_each = {});
// The same writes beneath folders a command opened once (open_folders.h): `text`, as
// project_manifest_text gave it, at "project.json" in the project folder `root`; a scene file
// whose text check_scene_files counted, at its name in the folder `scenes`. Each is held to the
// limit of its own kind again; the total is the caller's check_scene_files'.
Result<void> write_project_manifest_text_in(const files::Folder& root, std::string_view text);
Result<void> write_scene_file_in(const files::Folder& scenes, const SceneFileWrite& write);

// One file, as write_scene_files writes it.
Result<void> write_scene_file(
    const std::filesystem::path& root, const model::ProjectManifest& manifest, const SceneFileWrite& write);

} // namespace project
