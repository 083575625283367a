#pragma once

// Loading a project: the one way the core reads a project folder. Every project command replies
// with a project loaded this way, and the agent, export and cloud work calls it whenever it needs
// the project as it stands on disk.

#include "model/assets_manifest.h"
#include "model/loaded_project.h"
#include "platform/result.h"
#include "project/file_limits.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace project {

// Reads and checks the whole folder: "project.json", the assets manifest (which the upkeep of the
// assets may rewrite first; nothing else is written), and every listed scene's metadata and code,
// each resolved inside `root` before it is read; the scenes' metadata files are counted against
// their total (file_limits.h) by their sizes before any of them is read. `root` must be canonical. The
// scenes' asset identities are reconciled with the assets manifest in the result only. The first failing
// check gives its sentence. Any thread; holds the project's lock (project_lock.h) while it reads, so it never
// sees a change of this process half made.
// Whether a load first settles the records of changes cut short (interrupted_changes.h), as every
// load of a project in use does, or leaves them as they are, as an inspection of a folder that is
// not yet opened does: an inspection changes nothing at all, neither a record nor the assets
// manifest (whose upkeep it does in memory only), and makes no lock file (project_lock.h's
// lock_project_to_read); such a load is not kept for the next one.
enum class Records : uint8_t { Settle, LeaveAlone };
Result<model::LoadedProject> load_project_from_root(
    const std::filesystem::path& root, Records records = Records::Settle);

// What load_project_from_root(root) would give, when it can be given without reading the folder
// again (load_cache.h: nothing it read from has changed since); nothing otherwise. For a caller
// that does other work beside a load that reads.
std::optional<model::LoadedProject> kept_project(const std::filesystem::path& root);

// `before`, a load of `root`, brought up to date after this process rewrote the one file `written` while
// holding the project's lock since that load: what load_project_from_root would give now. When `written` is
// only scenes' code, those scenes' code is read and checked again and the rest of `before` stands; otherwise
// the whole folder is loaded again. The load kept for the next load of `root` (load_cache.h) is brought up
// to date in the same way when the folders' reports show no change but this write.
Result<model::LoadedProject> reload_after_code_write(
    const std::filesystem::path& root, model::LoadedProject before, const std::filesystem::path& written);

// One scene of a project with `manifest` and `assets` as a load checks it, from the bytes of its
// metadata file and of its code file read elsewhere (its files as one read of the folder found
// them); the same texts, with the files named below `root`. Any thread; reads no scene file.
Result<model::LoadedScene> scene_from_bytes(const std::filesystem::path& root,
    const model::ProjectManifest& manifest, const model::SceneRef& entry, const model::AssetsManifest& assets,
    std::string_view metadata_text, std::string code_bytes);

// The metadata schema the scenes of a project with `project_schema` carry:
// "kestrovan.scene.v2" for exactly "kestrovan.project.v2", "kestrovan.scene.v1" otherwise.
std::string_view expected_scene_schema(std::string_view project_schema);

// The metadata files of `manifest`'s scenes counted against the project's total (file_limits.h)
// by the sizes the file system gives, before any of them is read, the scene whose id is `except`
// left out (a writer about to replace its file counts what it will write instead). A file that
// cannot be looked at counts nothing; its read tells why. Fails with check_file_size's text for a
// file past its own limit, else with SceneBytesTotal's text, naming the file at which the count
// passes the total.
Result<SceneBytesTotal> count_listed_scene_bytes(const std::filesystem::path& root,
    const model::ProjectManifest& manifest, std::string_view action, std::string_view except = {});

// A "scenes/<id>.json" file read as scene metadata ("read" and "parse" texts); one larger than
// its limit (file_limits.h) is refused before it is read.
Result<model::SceneMetadata> read_scene_metadata(const std::filesystem::path& path);
// "project.json" read as a manifest ("read" and "parse" texts), within its limit likewise.
Result<model::ProjectManifest> read_project_manifest(const std::filesystem::path& path);
// A file of at most `max_bytes` read whole as UTF-8 text; bytes that are not UTF-8 give the "read" text.
Result<std::string> read_utf8_file(const std::filesystem::path& path, uint64_t max_bytes);
// A scene's code file read as read_utf8_file reads it, within the limit of code files.
Result<std::string> read_scene_code(const std::filesystem::path& path);

} // namespace project
