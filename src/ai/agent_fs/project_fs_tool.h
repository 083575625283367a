#pragma once

// The language model's tool "project_fs": the one way the model works on the open project's scene
// code during a local run. Nine actions list, inspect, read, search and rewrite existing scene code;
// every rewrite is one checked mutation (snapshot, atomic write, 3D re-materialization, rollback
// when a loadable project would stop loading), reported to the front end as "projectChanged" or
// "projectInvalid" and answered with the editor's diagnostics. The director's new scenes are saved
// through the same mutation machinery.
//
// Copies of a tool share its run's state (event sink, changed paths, revision counter, diagnostics
// store, cancel and busy flags, the record of the run's own writes); root and guard texts are copied. Calls
// may run on any thread, several at once: reads run alongside anything, and of the writing calls
// only one at a time holds the run's mutation permit (a second is refused, never queued).
//
// Every mutation holds the project's lock (project/project_lock.h) from its first load through the
// write, the 3D re-materialization, the validity check, any rollback and the re-attachment of
// staged scenes, and releases it before it sends an event or waits for diagnostics: the editor's
// main thread takes the same lock. Every failure is one complete English sentence.

#include "ai/agent_fs/project_fs_args.h"
#include "ai/agent_fs/project_fs_event_sink.h"
#include "ai/records/agent_diagnostics.h"
#include "llm/tool.h"
#include "model/loaded_project.h"
#include "model/scene_inputs.h"
#include "model/timeline.h"
#include "platform/folder_handle.h"
#include "platform/guarded.h"
#include "platform/json/value.h"
#include "platform/result.h"
#include "project/project_lock.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace project {
class ProjectCreationLock;
}

namespace agent_fs {

// The code hash of the bytes last noted for each project-relative path. Thread-safe.
class CodeHashes {
public:
    void record(std::string_view relative, std::string_view bytes);
    // Nothing when nothing was noted for `relative`.
    std::optional<std::string> last_hash(std::string_view relative) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::string, std::less<>> m_hashes;
};

// What the run itself last left in each file it wrote, by project-relative path: the code hash of
// those bytes. The tool's kept writes and the run's own saves outside the tool are recorded here;
// a file that no longer hashes to its entry was changed by somebody else since. Shared by every
// copy of a run's tool and by the run command.
class OwnWrites : public CodeHashes { };

// What the run's next write of each file is made from, by project-relative path: the code the
// model was last given of it (a read, a readScenes, the source a repair prompt carries) or the code
// the run last wrote there itself, whichever came last. A write of a file with an entry goes ahead
// only while the file still holds that code (project/read_stands.h); the scenes whose write was
// refused so are kept for the run's closing text until the run writes them after all. Shared by
// every copy of a run's tool. Thread-safe.
class ReadBases : public CodeHashes {
public:
    // Each file once, in the order refused.
    void left_to_another_change(std::string_view relative, std::string_view scene_name);
    // The run wrote `relative` after all, from a later read: it is no longer left to the other change.
    void rewritten(std::string_view relative);
    std::vector<std::string> scenes_left_to_another_change() const;

private:
    mutable std::mutex m_left_mutex;
    // (relative path, scene name)
    std::vector<std::pair<std::string, std::string>> m_left;
};

// The confinement of a selected-scene run to one code file. With an expected hash (a canvas edit)
// every write expects the file to hold what the run itself last left there, or, before the run
// wrote it at all, the code the canvas preview was made from (`expected_code_hash`): a change by
// anybody else is refused at every write, not only at the first, and a read does not make it the
// run's to replace.
struct SceneEditGuard {
    std::string code_path;
    std::optional<std::string> expected_code_hash;
};

// The permit of the one running mutation of a run: releases the run's busy flag when it goes, on
// every way out of a call.
class ProjectMutationGuard {
public:
    explicit ProjectMutationGuard(std::shared_ptr<std::atomic<bool>> busy)
        : m_busy(std::move(busy))
    {
    }
    ProjectMutationGuard(ProjectMutationGuard&& other) noexcept = default;
    ProjectMutationGuard& operator=(ProjectMutationGuard&&) = delete;
    ProjectMutationGuard(const ProjectMutationGuard&) = delete;
    ProjectMutationGuard& operator=(const ProjectMutationGuard&) = delete;
    ~ProjectMutationGuard()
    {
        if (m_busy) m_busy->store(false, std::memory_order_release);
    }

private:
    std::shared_ptr<std::atomic<bool>> m_busy;
};

// A file's bytes before a write; nothing when the file did not exist.
using FileSnapshot = std::optional<std::string>;

// A 3D scene's metadata file as it was before its code was rewritten.
struct ThreeMetadataSnapshot {
    std::string scene_path; // "scenes/<id>.json"
    std::filesystem::path metadata_path;
    std::string bytes;
};

// One new scene of the director.
struct ProjectFsSceneArgs {
    std::string title;
    std::string source;
    std::optional<std::string> engine; // absent: "pixi"
    std::vector<std::string> asset_paths;
    std::optional<model::TimelineClipInput> timeline_clip;
    uint32_t duration = 0;
};

struct ProjectFsSceneSaved {
    std::string code_path;
    friend bool operator==(const ProjectFsSceneSaved&, const ProjectFsSceneSaved&) = default;
};
struct ProjectFsSceneFailed {
    std::string message;
    friend bool operator==(const ProjectFsSceneFailed&, const ProjectFsSceneFailed&) = default;
};
using ProjectFsSceneSaveOutcome = std::variant<ProjectFsSceneSaved, ProjectFsSceneFailed>;

struct ProjectFsSceneBatchOutcome {
    // One per attempted scene, in input order; scenes after a cancellation have none.
    std::vector<ProjectFsSceneSaveOutcome> outcomes;
    bool canceled = false;
};

// How the tool waits for the editor's diagnostics of a revision: it looks every `interval` and
// answers "pending" once `limit` has passed. Tests shorten both.
struct DiagnosticsWait {
    std::chrono::milliseconds interval {50};
    std::chrono::milliseconds limit {5000};
};

enum class RootAllowed : bool { No, Yes };

class ProjectFsTool final : public llm::TypedTool<ProjectFsTool, ProjectFsArgs> {
public:
    using ChangedPaths = Guarded<std::vector<std::string>>;
    using DiagnosticsStore = Guarded<ai::AgentDiagnosticsState>;
    // How the director's scenes are created: project::add_scene_to_root unless a test puts a
    // creation that fails part-way in its place.
    using SceneCreator = std::function<Result<model::LoadedProject>(
        const std::filesystem::path& root, const model::AddSceneInput& input)>;

    // ---- Construction and confinement (before the tool is shared) --------------------------------

    // `root` is the canonical project folder; the tool gets its own cancel and busy flags.
    static ProjectFsTool new_(std::filesystem::path root, ProjectFsEventSink events,
        std::shared_ptr<ChangedPaths> changed_paths, std::shared_ptr<std::atomic<uint64_t>> revision,
        std::shared_ptr<DiagnosticsStore> diagnostics);
    // The run's flags in place of the tool's own, so all tools of a run stop mutating together and
    // never mutate at the same time.
    ProjectFsTool with_cancellation(std::shared_ptr<std::atomic<bool>> cancel_requested,
        std::shared_ptr<std::atomic<bool>> mutation_in_progress) &&;
    ProjectFsTool restrict_to_scene_edit(
        std::string code_path, std::optional<std::string> expected_code_hash) &&;
    ProjectFsTool restrict_to_scene_path(std::string code_path) &&;
    ProjectFsTool with_diagnostics_wait(DiagnosticsWait wait) &&;
    // The run's record of its own writes in place of the tool's own, so the run command sees them.
    ProjectFsTool with_own_writes(std::shared_ptr<OwnWrites> own_writes) &&;
    // Tests give the tool a scene creator of their own to reach the director's scene creation.
    ProjectFsTool with_scene_creator(SceneCreator creator) &&;

    // ---- The framework's tool interface ------------------------------------------------------------

    std::string name() const override;
    std::string description() const override;
    // The argument schema, built anew on each call.
    json::Value parameters() const override;
    static Result<ProjectFsArgs> read_arguments(std::string_view text);
    Result<json::Value> run(ProjectFsArgs args) { return call(std::move(args)); }
    using TypedTool::call;
    // The typed call: restriction, known action, mutation permit for the three writing actions,
    // then the action.
    Result<json::Value> call(ProjectFsArgs args);

    // ---- Paths -------------------------------------------------------------------------------------

    // The absolute path inside the project that the model's path text names: existing prefixes are
    // checked after their links are resolved, the rest lexically.
    Result<std::filesystem::path> resolve(std::string_view text, RootAllowed root_allowed) const;
    // Project-relative with "/"; the root itself is "".
    std::string relative(const std::filesystem::path& path) const;
    // `text` with every path inside the project written relative to it and the root itself as ".":
    // what the model is told never names the user's folders.
    std::string project_relative_text(std::string_view text) const;
    static Result<std::string> required(const std::optional<std::string>& value, std::string_view name);
    // Listing entries {"path", "kind", "sizeBytes"} sorted by path text; links are never followed,
    // nor is a FIFO, socket or device opened. The walk counts as it reads each folder and stops at
    // `max_listed_entries` entries or `max_result_bytes` of them (result_bounds.h), holding no more:
    // `truncated` then says that more were left unread.
    struct Listing {
        json::Array entries;
        bool truncated = false;
    };
    Result<Listing> entries(const std::filesystem::path& start, bool recursive) const;
    // The regular files below a folder (or the file itself), sorted; links are skipped. The walk
    // stops once it has met `max_listed_entries` entries of any kind, with `truncated` set.
    struct FilesBelow {
        std::vector<std::filesystem::path> files;
        bool truncated = false;
    };
    Result<FilesBelow> files_below(const std::filesystem::path& folder) const;
    static bool is_editor_metadata_path(std::string_view relative);

    // ---- The scene-edit guard (all pass without a guard) ------------------------------------------

    Result<void> reject_disallowed_scene_edit_action(std::string_view action) const;
    Result<void> verify_scene_edit_read(std::string_view relative) const;
    Result<void> verify_scene_edit_write(std::string_view relative, std::string_view current_bytes) const;
    // Records a kept write of `bytes` to `relative` as the run's own.
    void note_own_write(std::string_view relative, std::string_view bytes) const;

    // ---- What a write is made from (every run) ------------------------------------------------------

    // Tells the tool that the model was given `bytes` as the code of `relative` (the tool's reads
    // call it; the driver calls it for the sources of a repair prompt): the next write of that file
    // is made from them and goes ahead only while the file still holds them.
    void note_read(std::string_view relative, std::string_view bytes) const;
    // The names of the scenes whose write was refused because another change saved them after the
    // run read them, each once, in order. A canvas edit's refusals are not among them: the run
    // command says what became of its scene.
    std::vector<std::string> scenes_left_to_another_change() const;

    // ---- Mutations ---------------------------------------------------------------------------------

    Result<ProjectMutationGuard> begin_mutation() const;
    static Result<FileSnapshot> file_snapshot(const std::filesystem::path& path);
    // Puts `snapshot` back beneath `folder`, the folder of `path` opened before the write (`path`
    // names the file in texts).
    static Result<void> restore_file_in(
        const files::Folder& folder, const std::filesystem::path& path, const FileSnapshot& snapshot);
    // Tests reach the rollback's failure texts through it: no write through the tool can make a
    // restore fail on cue.
    Result<void> preserve_valid_project(
        bool loaded_before, const std::filesystem::path& path, const FileSnapshot& snapshot) const;
    static bool affects_loaded_project(
        const model::LoadedProject& project, const std::vector<std::string>& changed);

    // Tests reach the result tails (a project that does not load, an unreferenced file, unreadable
    // diagnostics) through it: the tool refuses the writes that would lead to them.
    json::Value mutation_result(std::vector<std::string> changed_paths, std::string_view action) const;

    // ---- Diagnostics -------------------------------------------------------------------------------

    // The editor's findings for `revision` (the current one when absent), "pending" after the wait.
    Result<json::Value> diagnostics_result(std::optional<uint64_t> revision) const;

    // ---- The director's new scenes -----------------------------------------------------------------

    // Saves each scene as a mutation of its own, in order, until `cancel` is set; never fails. With
    // the creation lock that the run holds, each scene is saved only while that lock guards the
    // folder in place; `cancel` also ends a wait for it to move there, as a cancel of the batch.
    ProjectFsSceneBatchOutcome create_scenes_from_sources(std::vector<ProjectFsSceneArgs> scenes,
        const std::atomic<bool>& cancel, project::ProjectCreationLock* creation = nullptr) const;
    static std::vector<std::string> created_scene_paths(std::string_view code_path);
    // The code path of the first scene in "project.json" whose id is not in `known`; reads the
    // manifest alone, so it answers while the project as a whole does not load.
    std::optional<std::string> newly_committed_scene_code_path(
        const std::set<std::string, std::less<>>& known) const;

    const std::filesystem::path& root() const { return m_root; }
    // Tests see which scene a writer's tool was restricted to.
    const std::optional<SceneEditGuard>& scene_edit() const { return m_scene_edit; }
    // Tells the tool that the run saved `saved_code` to `relative` itself (outside the tool, under
    // the project lock): a canvas-edit guard's next write of that file expects this code.
    void accept_own_scene_save(std::string_view relative, std::string_view saved_code) const;
    const std::shared_ptr<OwnWrites>& own_writes() const { return m_own_writes; }

private:
    explicit ProjectFsTool(ProjectFsEventSink events)
        : m_events(std::move(events))
    {
    }

    // What a mutation leaves for its result: the project after the staged re-attachment (or why it
    // does not load) and the ids re-attached.
    struct Settled {
        Result<model::LoadedProject> project;
        std::vector<std::string> recovered_ids;
    };
    // A kept write of one file: its relative path and, when the validity check loaded the project
    // after it, that load.
    struct Written {
        std::string relative;
        std::optional<Result<model::LoadedProject>> after;
    };

    // The folders a write changes, opened from the project folder without a link after its checks
    // and before its first change: every change of the write, its 3D re-materialization's
    // restore and its rollback land in them, whatever their paths hold meanwhile.
    struct WriteFolders {
        files::Folder code;
        // Only for a 3D scene: the folder of its metadata file.
        files::Folder scenes;
    };
    // The folder holding `file` (a path `resolve` gave), reached from the project folder without
    // a link; a folder that became a link since `resolve` is refused with its text.
    Result<files::Folder> open_folder_of(const std::filesystem::path& file) const;

    // The parts of a mutation that run under the project's lock.
    Result<Written> write_source_locked(
        const project::ProjectLock& lock, std::string_view path, std::string_view source) const;
    // Refuses a write of `target` made from a read that no longer stands: the file no longer holds
    // the code the write is made from (ReadBases; for a canvas edit the run's own last write or the
    // preview's code). `before` is the load under the same hold of `lock`, for the scene's name.
    Result<void> verify_read_stands(const project::ProjectLock& lock, const std::filesystem::path& target,
        std::string_view relative, const Result<model::LoadedProject>& before) const;
    // `before`, when given, is the load taken before `path` alone was written under this hold of
    // the lock; the check then reads only what that write changed.
    Result<std::optional<Result<model::LoadedProject>>> preserve_valid_project_locked(bool loaded_before,
        std::optional<model::LoadedProject> before, const files::Folder& folder,
        const std::filesystem::path& path, const FileSnapshot& snapshot) const;
    // Writes `source` and keeps it only when a 3D scene materializes again and a project that
    // loaded before (`before`, taken under this hold of the lock) still loads; otherwise puts the
    // code (and the 3D metadata) back and fails. Gives the load that checked the project, when one
    // was made.
    Result<std::optional<Result<model::LoadedProject>>> write_kept_or_rolled_back(
        const std::filesystem::path& target, std::string_view source, const FileSnapshot& snapshot,
        const std::optional<ThreeMetadataSnapshot>& three, Result<model::LoadedProject> before) const;
    Result<void> rematerialize(const std::optional<ThreeMetadataSnapshot>& three, const WriteFolders& folders,
        const std::filesystem::path& code_file, const FileSnapshot& code_before) const;
    Result<std::optional<ThreeMetadataSnapshot>> three_metadata_snapshot(
        const Result<model::LoadedProject>& loaded, std::string_view relative) const;
    static Result<void> require_existing_scene_code(
        const Result<model::LoadedProject>& loaded, std::string_view relative);
    Settled settle(std::optional<Result<model::LoadedProject>> known) const;
    // The part after the lock: paths, revision, event, diagnostics.
    json::Value finish_mutation(
        std::vector<std::string> changed, std::string_view action, Settled settled) const;

    // The typed call's work; its errors still name absolute paths.
    Result<json::Value> act(const ProjectFsArgs& args);
    Result<json::Value> list(const ProjectFsArgs& args) const;
    Result<json::Value> stat(const ProjectFsArgs& args) const;
    Result<json::Value> read(const ProjectFsArgs& args) const;
    Result<json::Value> read_scenes(const ProjectFsArgs& args) const;
    Result<json::Value> search(const ProjectFsArgs& args) const;
    Result<json::Value> write(const ProjectFsArgs& args) const;
    // One file written and settled under one hold of the lock, then reported.
    Result<json::Value> write_one(
        std::string_view path, std::string_view source, std::string_view action) const;
    Result<json::Value> write_scenes(const ProjectFsArgs& args) const;
    Result<json::Value> replace(const ProjectFsArgs& args) const;

    // `shift` is the batch's move so far (see project::place_batch_clip); nothing when `cancel`
    // ended the wait for `creation` to move to a swapped-in folder before the save.
    std::optional<ProjectFsSceneSaveOutcome> save_director_scene(const ProjectFsSceneArgs& scene,
        uint32_t& shift, project::ProjectCreationLock* creation, const std::atomic<bool>& cancel) const;

    std::filesystem::path m_root;
    ProjectFsEventSink m_events;
    std::shared_ptr<ChangedPaths> m_changed_paths;
    std::shared_ptr<std::atomic<uint64_t>> m_revision;
    std::shared_ptr<DiagnosticsStore> m_diagnostics;
    std::optional<SceneEditGuard> m_scene_edit;
    std::shared_ptr<OwnWrites> m_own_writes;
    std::shared_ptr<ReadBases> m_read_bases;
    std::shared_ptr<std::atomic<bool>> m_cancel_requested;
    std::shared_ptr<std::atomic<bool>> m_mutation_in_progress;
    DiagnosticsWait m_diagnostics_wait;
    SceneCreator m_create_scene;
};

} // namespace agent_fs
