// One mutation at a time per run: the permit, snapshots, the guarded write of a scene's source with
// its 3D re-materialization and rollback, and the result that reports a kept change.

#include "ai/agent_fs/file_entry.h"
#include "ai/agent_fs/project_fs_tool.h"
#include "platform/files.h"
#include "platform/folder_handle.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "platform/tasks.h"
#include "platform/text/text.h"
#include "project/file_limits.h"
#include "project/files.h"
#include "project/load.h"
#include "project/project_file_writes.h"
#include "project/project_lock.h"
#include "project/scene_rules.h"
#include "project/staged_scenes.h"
#include "project/three_scene_file.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace agent_fs {

namespace {

constexpr std::string_view canceled_text = "The project mutation was canceled before it started.";

// The whole of a file for a snapshot; a failure gives only its cause, for the caller's sentence.
Result<std::string> read_for_snapshot(const fs::path& path)
{
    auto bytes = files::read_file(path, project::max_project_text_file_bytes);
    if (bytes) return bytes;
    // read_file names the path in its "read" text already.
    const std::string prefix = files::io_error("read", path, "");
    const std::string& error = bytes.error();
    return fail(error.starts_with(prefix) ? error.substr(prefix.size()) : error);
}

// `outcome` is "rolled back" for a write that was undone, "refused" for one never made. The
// loader's sentence ends in its own full stop, which the text's own would double.
std::string invalid_write_error(std::string_view outcome, std::string_view loader_error)
{
    if (loader_error.ends_with('.')) loader_error.remove_suffix(1);
    return fmt::format("The write was {} because it would make the project invalid: {}. Repair the "
                       "existing scene source; new scenes are created by the creative-director pipeline.",
        outcome, loader_error);
}

std::string rolled_back_error(std::string_view loader_error)
{
    return invalid_write_error("rolled back", loader_error);
}

std::string three_rolled_back_error(std::string_view reason)
{
    return fmt::format(
        "The Three solver edit was rolled back because editor materialization failed: {}", reason);
}

// A 3D scene's metadata put back as it was read before the write, beneath the "scenes" folder the
// write opened. It was read from a project that loaded, so it is within the scene file's limit.
Result<void> put_back_metadata(const files::Folder& scenes, const ThreeMetadataSnapshot& three)
{
    return project::write_scene_file_in(scenes,
        project::SceneFileWrite {three.metadata_path.stem().string(), three.metadata_path, three.bytes});
}

} // namespace

Result<ProjectMutationGuard> ProjectFsTool::begin_mutation() const
{
    if (m_cancel_requested->load(std::memory_order_acquire)) return fail(std::string(canceled_text));
    bool idle = false;
    if (!m_mutation_in_progress->compare_exchange_strong(idle, true, std::memory_order_acq_rel))
        return fail("Another project mutation is already in progress.");
    ProjectMutationGuard permit(m_mutation_in_progress);
    // A cancel that arrived while the flag was taken still wins; the permit frees the flag again.
    if (m_cancel_requested->load(std::memory_order_acquire)) return fail(std::string(canceled_text));
    return permit;
}

Result<FileSnapshot> ProjectFsTool::file_snapshot(const fs::path& path)
{
    std::error_code error;
    if (!fs::exists(fs::status(path, error)) || error) return FileSnapshot();
    auto bytes = read_for_snapshot(path);
    if (!bytes)
        return fail(fmt::format("Could not snapshot {} before writing: {}", path.string(), bytes.error()));
    return FileSnapshot(std::move(*bytes));
}

Result<files::Folder> ProjectFsTool::open_folder_of(const fs::path& file) const
{
    const fs::path folder = file.parent_path();
    const fs::path below = folder == m_root ? fs::path() : folder.lexically_relative(m_root);
    // As open_folder_beneath opens it, with errno kept to tell a link (or a way out) from a
    // folder that cannot be opened.
    files::FileDescriptor fd = files::open_beneath(m_root, below, O_RDONLY | O_DIRECTORY);
    if (fd) return files::Folder(std::move(fd), folder);
    const int error = errno;
    if (error == ELOOP || error == EXDEV)
        return fail(fmt::format("Path {} resolves outside the active project.", relative(file)));
    return fail(files::io_error("write", file, os_error_text(error)));
}

Result<void> ProjectFsTool::restore_file_in(
    const files::Folder& folder, const fs::path& path, const FileSnapshot& snapshot)
{
    const std::string name = path.filename().native();
    if (snapshot) return files::atomic_write_in(folder, name, *snapshot);
    struct stat status { };
    if (::fstatat(folder.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return {};
    // A folder left at the name goes as remove_entry would take it: only when empty.
    const files::NameChange removed = S_ISDIR(status.st_mode) ? files::remove_folder_at(folder.fd(), name)
                                                              : files::remove_file_at(folder.fd(), name);
    if (!removed && removed.error != ENOENT)
        return fail(fmt::format(
            "Could not remove rolled-back file {}: {}", path.string(), os_error_text(removed.code())));
    return {};
}

Result<std::optional<ThreeMetadataSnapshot>> ProjectFsTool::three_metadata_snapshot(
    const Result<model::LoadedProject>& loaded, std::string_view relative) const
{
    if (!loaded) return fail(loaded.error());
    const auto scene = std::find_if(loaded->scenes.begin(), loaded->scenes.end(), [&](const auto& candidate) {
        return candidate.scene.code_path == relative && candidate.scene.engine == "threejs";
    });
    if (scene == loaded->scenes.end()) return std::optional<ThreeMetadataSnapshot>();
    const std::string& scene_path = scene->scene.scene_path;
    fs::path metadata = TRY(resolve(scene_path, RootAllowed::No));
    auto bytes = read_for_snapshot(metadata);
    if (!bytes)
        return fail(fmt::format(
            "Could not snapshot {} before materializing its solver: {}", scene_path, bytes.error()));
    return std::optional(ThreeMetadataSnapshot {scene_path, std::move(metadata), std::move(*bytes)});
}

Result<void> ProjectFsTool::preserve_valid_project(
    bool loaded_before, const fs::path& path, const FileSnapshot& snapshot) const
{
    const auto lock = project::lock_project(m_root);
    const files::Folder folder = TRY(open_folder_of(path));
    TRY(preserve_valid_project_locked(loaded_before, std::nullopt, folder, path, snapshot));
    return {};
}

Result<std::optional<Result<model::LoadedProject>>> ProjectFsTool::preserve_valid_project_locked(
    bool loaded_before, std::optional<model::LoadedProject> before, const files::Folder& folder,
    const fs::path& path, const FileSnapshot& snapshot) const
{
    if (!loaded_before) return std::optional<Result<model::LoadedProject>>();
    // A load from before the write, taken under the same hold of the lock, needs only the written
    // file checked again; the result is the same as a full reload's.
    auto after = before ? project::reload_after_code_write(m_root, std::move(*before), path)
                        : project::load_project_from_root(m_root);
    if (after) return std::optional(std::move(after));
    if (auto restored = restore_file_in(folder, path, snapshot); !restored)
        return fail(fmt::format("The write made the project invalid ({}) and rollback also failed: {}",
            after.error(), restored.error()));
    return fail(rolled_back_error(after.error()));
}

bool ProjectFsTool::affects_loaded_project(
    const model::LoadedProject& project, const std::vector<std::string>& changed)
{
    return std::any_of(changed.begin(), changed.end(), [&](const std::string& path) {
        if (path == "project.json") return true;
        return std::any_of(
            project.scenes.begin(), project.scenes.end(), [&](const model::LoadedScene& scene) {
                const auto& assets = scene.metadata.asset_paths;
                return scene.scene.scene_path == path || scene.scene.code_path == path
                    || std::find(assets.begin(), assets.end(), path) != assets.end();
            });
    });
}

Result<void> ProjectFsTool::rematerialize(const std::optional<ThreeMetadataSnapshot>& three,
    const WriteFolders& folders, const fs::path& code_file, const FileSnapshot& code_before) const
{
    if (!three) return {};
    // The materializer takes no lock, so it may run on the blocking pool while this thread holds
    // the project's lock for the whole change.
    std::string reason;
    try {
        auto result = tasks::spawn_blocking([root = m_root, scene_path = three->scene_path] {
            return project::materialize_three_scene_file_at(root, scene_path, std::nullopt);
        }).get();
        if (result) return {};
        reason = std::move(result).error();
    } catch (const std::exception& error) {
        reason = fmt::format("Could not join Three materialization: {}", error.what());
    }
    (void)restore_file_in(folders.code, code_file, code_before);
    (void)put_back_metadata(folders.scenes, *three);
    return fail(three_rolled_back_error(reason));
}

Result<ProjectFsTool::Written> ProjectFsTool::write_source_locked(
    const project::ProjectLock& lock, std::string_view path, std::string_view source) const
{
    const fs::path target = TRY(resolve(path, RootAllowed::No));
    std::error_code ignored;
    if (fs::is_directory(target, ignored)) return fail(fmt::format("{} is a directory.", target.string()));
    TRY(FileEntry::refuse_special(target, "write"));
    if (text::is_blank(source)) return fail(fmt::format("Complete scene source is required for {}.", path));

    // Under the lock nothing changes between these checks, so one load serves all of them and the
    // check after the write.
    auto before = project::load_project_from_root(m_root);
    const FileSnapshot snapshot = TRY(file_snapshot(target));
    std::string rel = relative(target);
    TRY(require_existing_scene_code(before, rel));
    const auto three = TRY(three_metadata_snapshot(before, rel));
    TRY(verify_scene_edit_write(rel, snapshot ? std::string_view(*snapshot) : std::string_view()));
    TRY(verify_read_stands(lock, target, rel, before));

    auto after = TRY(write_kept_or_rolled_back(target, source, snapshot, three, std::move(before)));
    note_own_write(rel, source);
    return Written {std::move(rel), std::move(after)};
}

Result<std::optional<Result<model::LoadedProject>>> ProjectFsTool::write_kept_or_rolled_back(
    const fs::path& target, std::string_view source, const FileSnapshot& snapshot,
    const std::optional<ThreeMetadataSnapshot>& three, Result<model::LoadedProject> before) const
{
    // A source past the byte limit would be written only for the check after the write to roll it
    // back (a model's reply may run to megabytes): refused first, with the cause that check gives.
    if (auto size = project::validate_code_size(source); !size)
        return fail(invalid_write_error("refused", size.error()));
    WriteFolders folders;
    folders.code = TRY(open_folder_of(target));
    if (three) folders.scenes = TRY(open_folder_of(three->metadata_path));
    TRY(files::atomic_write_in(folders.code, target.filename().native(), source));
    TRY(rematerialize(three, folders, target, snapshot));
    // A 3D scene's materialization rewrote its metadata as well, so only a full load checks it.
    const bool loaded_before = before.has_value();
    std::optional<model::LoadedProject> reusable;
    if (before && !three) reusable = std::move(*before);
    auto after
        = preserve_valid_project_locked(loaded_before, std::move(reusable), folders.code, target, snapshot);
    if (!after && three) (void)put_back_metadata(folders.scenes, *three);
    return after;
}

ProjectFsTool::Settled ProjectFsTool::settle(std::optional<Result<model::LoadedProject>> known) const
{
    // Re-attaching writes "project.json" only when it finds a staged pair; otherwise a load taken
    // since the change still stands for the project.
    auto recovered = known && *known ? project::reattach_staged_scenes(m_root, (*known)->manifest)
                                     : project::reattach_staged_scenes(m_root);
    if (!recovered) return Settled {fail(std::move(recovered).error()), {}};
    if (!recovered->empty() || !known) known = project::load_project_from_root(m_root);
    return Settled {std::move(*known), std::move(*recovered)};
}

json::Value ProjectFsTool::mutation_result(
    std::vector<std::string> changed_paths, std::string_view action) const
{
    Settled settled = [&] {
        const auto lock = project::lock_project(m_root);
        return settle(std::nullopt);
    }();
    return finish_mutation(std::move(changed_paths), action, std::move(settled));
}

json::Value ProjectFsTool::finish_mutation(
    std::vector<std::string> changed, std::string_view action, Settled settled) const
{
    const bool recovered = settled.project && !settled.recovered_ids.empty();
    if (recovered && std::find(changed.begin(), changed.end(), "project.json") == changed.end())
        changed.push_back("project.json");
    if (auto shared = m_changed_paths->lock()) {
        for (const auto& path : changed)
            if (std::find((*shared)->begin(), (*shared)->end(), path) == (*shared)->end())
                (*shared)->push_back(path);
    }
    const uint64_t revision = m_revision->fetch_add(1, std::memory_order_relaxed) + 1;
    const std::string event_path = recovered ? "project.json"
        : changed.empty()                    ? std::string()
                                             : changed.front();

    json::Array paths;
    for (const auto& path : changed)
        paths.push_back(json::Value(path));
    json::Object result {
        {"ok", true}, {"action", action}, {"revision", revision}, {"changedPaths", std::move(paths)}};

    if (!settled.project) {
        (void)m_events.send(model::AgentStreamEvent {
            model::AgentStreamEvent::ProjectInvalid {revision, event_path, settled.project.error()}});
        result.push_back("projectStatus", "invalid; continue working until it loads");
        // The front end is local and is told the paths as they are; the model is not.
        result.push_back("projectError", project_relative_text(settled.project.error()));
        return result;
    }
    if (!affects_loaded_project(*settled.project, changed)) {
        result.push_back(
            "projectStatus", "valid; files were staged but are not referenced by the current project");
        result.push_back("instruction",
            "Do not stage unreferenced files. The creative-director pipeline owns all new scene creation and "
            "timeline insertion.");
        return result;
    }
    (void)m_events.send(model::AgentStreamEvent {
        model::AgentStreamEvent::ProjectChanged {revision, event_path, std::move(*settled.project)}});
    result.push_back("projectStatus",
        recovered ? "valid; complete staged scenes were added to the timeline and reloaded in the editor"
                  : "valid and reloaded in the editor");
    json::Array ids;
    for (const auto& id : settled.recovered_ids)
        ids.push_back(json::Value(id));
    result.push_back("recoveredSceneIds", std::move(ids));
    auto diagnostics = diagnostics_result(revision);
    result.push_back("editorDiagnostics",
        diagnostics
            ? std::move(*diagnostics)
            : json::Value(json::Object {{"status", "unavailable"}, {"message", diagnostics.error()}}));
    return result;
}

} // namespace agent_fs
