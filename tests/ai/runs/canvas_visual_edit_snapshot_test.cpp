// The canvas visual-edit snapshot on sample projects in temporary folders: what taking it checks
// against the project on disk, and what restoring it writes.

#include "ai/runs/canvas_visual_edit_snapshot.h"
#include "project/timeline.h"
#include "support/agent_run.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"
#include "three_materializer/three_materializer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using test_support::must;
using test_support::read_text;
using test_support::write_text;

// A project with the Pixi scenes "intro" and "outro" (90 frames, each on its own main clip named
// after it), a Canvas2D scene "chart", and a scene "legacy" that names no engine.
class CanvasSnapshot : public testing::Test {
protected:
    // Has to be declared before the root, which is initialized from its path.
    test_support::TempDir dir;
    fs::path root = dir.path();
    model::ProjectManifest manifest;

    // Writes the project first, then builds a timeline from the scenes that were written and saves
    // the manifest again. Without the second save the project on disk would lack the clips that
    // the requests refer to.
    void SetUp() override
    {
        // Both engine fields are cleared so that nothing in the entry says which engine the scene
        // uses.
        auto legacy = test_support::sample_scene("legacy");
        legacy.entry.engine.reset();
        legacy.entry.entry_function.reset();
        // Only a project that is not portable may hold a scene without an engine.
        manifest = test_support::write_sample_project(root,
            {test_support::sample_scene("intro"), test_support::sample_scene("outro"),
                test_support::sample_scene("chart", "canvas2d"), legacy},
            false);
        manifest.timeline = must(project::legacy_project_timeline(manifest.scenes), "timeline");
        test_support::write_manifest(root, manifest);
    }

    std::string code_of(const std::string& id) const { return read_text(root / ("code/" + id + ".js")); }

    // Builds a request in which every field agrees with the project on disk, so a test can spoil
    // one field and know which check must fail. The clip id equals the scene id because the clips
    // are named after their scenes.
    model::MotionAgentRequest request_for(const std::string& scene_id)
    {
        model::PixiCanvasVisualEditRequest edit;
        edit.kind = "pixiCanvas";
        edit.selection_scope = "objects";
        edit.timeline_clip_id = scene_id;
        edit.sample_frame = 12;
        edit.scene_id = scene_id;
        edit.code_path = "code/" + scene_id + ".js";
        // Hashes the code as it is on disk at this moment; changing the file after this call makes
        // the request stale.
        edit.expected_code_hash = three_materializer::code_hash(code_of(scene_id));
        auto request = test_support::sample_agent_request("run-canvas", "Move the title left");
        request.visual_edit = edit;
        return request;
    }

    // Reduces the result to one string, so that success and each error can be compared in the same
    // way.
    std::string failure_of(const model::MotionAgentRequest& request)
    {
        auto snapshot = ai::prepare_visual_edit_snapshot(root, request);
        return snapshot ? "(succeeded)" : snapshot.error();
    }
};

TEST_F(CanvasSnapshot, ARequestWithoutAVisualEditTakesNoSnapshotAndReadsNothing)
{
    // With the manifest gone, loading the project would fail. Success therefore shows that a
    // request without a visual edit returns before any loading.
    fs::remove(root / "project.json");
    const auto snapshot = ai::prepare_visual_edit_snapshot(root, test_support::sample_agent_request());
    ASSERT_TRUE(snapshot) << snapshot.error();
    // The outer result holds a value, and that value is an empty optional: no error, but no
    // snapshot either.
    EXPECT_FALSE(*snapshot);
}

TEST_F(CanvasSnapshot, ACurrentSelectionKeepsTheScenesCodeBytesAndPaths)
{
    const auto snapshot = ai::prepare_visual_edit_snapshot(root, request_for("intro"));
    ASSERT_TRUE(snapshot) << snapshot.error();
    ASSERT_TRUE(*snapshot);
    // The first dereference unwraps the result and the second the optional inside it.
    EXPECT_EQ(**snapshot,
        (ai::VisualEditSnapshot {.file_path = root / "code/intro.js",
            .code_path = "code/intro.js",
            .saved_bytes = code_of("intro")}));
}

TEST_F(CanvasSnapshot, EachStaleSelectionFailsWithItsOwnSentence)
{
    struct Case {
        const char* what;
        // Alters a request that is otherwise valid.
        std::function<void(model::PixiCanvasVisualEditRequest&)> change;
        std::string error;
    };
    // Each entry pairs one change with the sentence it must cause. The first breaks the scene and
    // the clip at once, and the scene's sentence shows which of the two is checked first. A clip
    // of 90 frames has frames 0 to 89, so frame 90 is the first one outside.
    const std::vector<Case> cases = {
        {"deleted scene, looked for before the clip",
            [](auto& e) {
                e.scene_id = "gone";
                e.timeline_clip_id = "also-gone";
            },
            "The selected canvas scene is no longer in this project."},
        {"unknown clip", [](auto& e) { e.timeline_clip_id = "other"; },
            "The selected timeline clip is no longer in this project. Refresh the canvas selection and try "
            "again."},
        {"clip of another scene", [](auto& e) { e.timeline_clip_id = "outro"; },
            "The selected timeline clip no longer targets this scene. Refresh the selection and try again."},
        {"frame at the clip's length", [](auto& e) { e.sample_frame = 90; },
            "The selected canvas frame is outside the target scene. Refresh the selection and try again."},
        {"code path of another scene", [](auto& e) { e.code_path = "code/outro.js"; },
            "The selected scene code path changed. Refresh the canvas selection and try again."},
        {"code edited by hand after the preview",
            [](auto& e) { e.expected_code_hash = three_materializer::code_hash("// older code"); },
            "The scene changed after the canvas preview was created. Refresh the selection and try again."},
    };
    for (const auto& c : cases) {
        // Every case starts from a fresh request, so no change carries over into the next.
        auto request = request_for("intro");
        c.change(*request.visual_edit);
        EXPECT_EQ(failure_of(request), c.error) << c.what;
    }
}

TEST_F(CanvasSnapshot, TheLastFrameOfTheClipIsInsideTheScene)
{
    auto request = request_for("intro");
    // With 90 frames counted from 0, 89 is the highest valid frame and the counterpart of the
    // rejected 90 above.
    request.visual_edit->sample_frame = 89;
    EXPECT_EQ(failure_of(request), "(succeeded)");
}

TEST_F(CanvasSnapshot, OnlyPixiScenesCanBeEditedOnTheCanvas)
{
    // Everything else in this request is current, so the scene's engine is the only reason left to
    // refuse it.
    EXPECT_EQ(
        failure_of(request_for("chart")), "Direct object manipulation currently supports Pixi scenes only.");

    // Without an engine the code decides; the project loader already refuses such a scene whose code
    // lacks the Pixi entry point, so only the passing side can be reached here.
    EXPECT_EQ(failure_of(request_for("legacy")), "(succeeded)");
}

TEST_F(CanvasSnapshot, AProjectThatDoesNotLoadFailsWithTheLoadersText)
{
    const auto request = request_for("intro");
    // A lone brace is incomplete JSON, so the loader fails while parsing, and its message with the
    // file's path must come through from the snapshot call.
    write_text(root / "project.json", "{");
    const std::string error = failure_of(request);
    EXPECT_TRUE(error.starts_with("Could not parse " + (root / "project.json").string())) << error;
}

// ---- Restore ------------------------------------------------------------------------------------------

ino_t inode_of(const fs::path& path)
{
    struct stat status { };
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_ino;
}

// Gives the hash in the optional form that the restore call takes; an empty optional there means
// the run wrote no code.
std::optional<std::string> hash_of(const std::string& code)
{
    return three_materializer::code_hash(code);
}

TEST_F(CanvasSnapshot, ARestoreAfterARunThatChangedNothingWritesNothingAndReloadsTheProject)
{
    const auto snapshot = must(ai::prepare_visual_edit_snapshot(root, request_for("intro")), "snapshot");
    const auto inode = inode_of(snapshot->file_path);

    // No hash is passed because the run wrote nothing, and the file still equals the snapshot, so
    // there is nothing to put back.
    const auto restored = ai::restore_visual_edit_snapshot(root, *snapshot, std::nullopt);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restored->what, ai::VisualEditRestore::Unchanged);
    // All four scenes from the setup are present, so the result carries a loaded project even
    // though no file was written.
    EXPECT_EQ(restored->project.scenes.size(), 4u);
    // A write would have renamed a new file into place.
    EXPECT_EQ(inode_of(snapshot->file_path), inode);
}

// The restore compares the file on disk with the hash of the run's last write. Only a match allows
// the saved bytes to be put back; any other content belongs to someone else and has to survive.
TEST_F(CanvasSnapshot, ARestorePutsBackOnlyCodeThatIsStillWhatTheRunWrote)
{
    const auto snapshot = must(ai::prepare_visual_edit_snapshot(root, request_for("intro")), "snapshot");
    // Both variants add a comment to the saved code, so they differ from the snapshot and from
    // each other while the project still loads.
    const std::string runs = snapshot->saved_bytes + "\n// half-done canvas edit\n";
    const std::string theirs = snapshot->saved_bytes + "\n// saved by another window\n";
    struct Case {
        const char* name;
        std::optional<std::string> on_disk; // nothing: the file is gone
        std::optional<std::string> own_hash;
        ai::VisualEditRestore what;
        // What the file must contain afterwards; empty when it must still be absent.
        std::optional<std::string> left;
    };
    const std::vector<Case> cases = {
        {"the run's own code", runs, hash_of(runs), ai::VisualEditRestore::PutBack, snapshot->saved_bytes},
        {"another save after the run's", theirs, hash_of(runs), ai::VisualEditRestore::LeftAsChangedElsewhere,
            theirs},
        {"another save and no write of the run", theirs, std::nullopt,
            ai::VisualEditRestore::LeftAsChangedElsewhere, theirs},
        {"a file somebody removed", std::nullopt, hash_of(runs),
            ai::VisualEditRestore::LeftAsChangedElsewhere, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets the file's state anew for every case, because the cases share one project and an
        // earlier restore may have changed it.
        if (c.on_disk)
            write_text(snapshot->file_path, *c.on_disk);
        else
            fs::remove(snapshot->file_path);

        const auto restored = ai::restore_visual_edit_snapshot(root, *snapshot, c.own_hash);
        if (!c.on_disk) {
            // The project no longer loads without the scene's code; nothing was written back.
            ASSERT_FALSE(restored);
            EXPECT_FALSE(fs::exists(snapshot->file_path));
            // Goes on to the next case, as there is no project to inspect and no expected content
            // to dereference.
            continue;
        }
        ASSERT_TRUE(restored) << restored.error();
        EXPECT_EQ(restored->what, c.what);
        EXPECT_EQ(read_text(snapshot->file_path), *c.left);
        // Index 0 is "intro", the first scene written in the setup. The returned project must
        // reflect the file as it stands after the restore, not as it was before.
        EXPECT_EQ(restored->project.scenes[0].code, *c.left);
    }
}

TEST_F(CanvasSnapshot, AnEmptySnapshotOfAFileThatIsGoneWritesNothing)
{
    // This snapshot is built by hand for a path that belongs to no scene. The project therefore
    // still loads while the file is absent, unlike in the case of the removed scene file above.
    const ai::VisualEditSnapshot snapshot {
        .file_path = root / "code/scratch.js", .code_path = "code/scratch.js", .saved_bytes = ""};
    const auto restored = ai::restore_visual_edit_snapshot(root, snapshot, hash_of("// the run's"));
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restored->what, ai::VisualEditRestore::Unchanged);
    EXPECT_FALSE(fs::exists(snapshot.file_path));
}

TEST_F(CanvasSnapshot, ARestoreThatCannotReadTheFileSaysTheReadFailedAndWritesNothing)
{
    const auto snapshot = must(ai::prepare_visual_edit_snapshot(root, request_for("intro")), "snapshot");
    const std::string left = snapshot->saved_bytes + "\n// half-done canvas edit\n";
    // The start that both read failures below share; only the system's reason after it differs.
    const std::string read_text_prefix = "Could not read " + snapshot->file_path.string() + ": ";

    // No permission to read it (as a user without root's rights).
    write_text(snapshot->file_path, left);
    ::chmod(root.c_str(), 0755);
    ::chmod((root / "code").c_str(), 0755);
    ::chmod(snapshot->file_path.c_str(), 0);
    // Giving up the user's rights is meant for a child process, so that the test process keeps its
    // own. The folders were opened to 0755 so that the unprivileged user can reach the file and is
    // stopped by the file's own mode, not by a folder on the way.
    const std::string error = test_support::run_in_child([&]() -> std::string {
        if (!test_support::drop_to_unprivileged_user()) return "skip";
        const auto restored = ai::restore_visual_edit_snapshot(root, *snapshot, hash_of(left));
        return restored ? "(restored)" : restored.error();
    });
    ::chmod(snapshot->file_path.c_str(), 0644);
    // The mode is already back to 0644 here, so this process can read the file and confirm that
    // the run's code was not touched.
    if (error != "skip") {
        EXPECT_EQ(error, read_text_prefix + "Permission denied (os error 13)");
        EXPECT_EQ(read_text(snapshot->file_path), left);
    }

    // A folder in its place.
    fs::remove(snapshot->file_path);
    // Creating a child folder also makes a directory at the scene file's own path, so the read
    // fails for a reason other than permissions.
    fs::create_directories(snapshot->file_path / "inside");
    const auto restored = ai::restore_visual_edit_snapshot(root, *snapshot, hash_of(left));
    ASSERT_FALSE(restored);
    EXPECT_TRUE(restored.error().starts_with(read_text_prefix)) << restored.error();
    // The inner folder is still there, so the failed restore neither removed nor replaced what it
    // found.
    EXPECT_TRUE(fs::is_directory(snapshot->file_path / "inside"));
}

// Here the read succeeds and the hash matches, so the restore decides to write and fails only at
// that step.
TEST_F(CanvasSnapshot, ARestoreIntoAReadOnlyFolderFailsWithTheWriteTextAndLeavesTheRunsCode)
{
    const auto snapshot = must(ai::prepare_visual_edit_snapshot(root, request_for("intro")), "snapshot");
    const std::string left = snapshot->saved_bytes + "\n// half-done canvas edit\n";
    write_text(snapshot->file_path, left);
    ::chmod(root.c_str(), 0755);
    ::chmod(snapshot->file_path.c_str(), 0644);
    ::chmod((root / "code").c_str(), 0555);

    // The file is readable at 0644, but the folder's mode 0555 forbids creating entries in it.
    // That blocks the temporary file which the write needs beside its target.
    const std::string error = test_support::run_in_child([&]() -> std::string {
        if (!test_support::drop_to_unprivileged_user()) return "skip";
        const auto restored = ai::restore_visual_edit_snapshot(root, *snapshot, hash_of(left));
        return restored ? "(restored)" : restored.error();
    });
    ::chmod((root / "code").c_str(), 0755);
    // The skip comes after the folder's mode has been set back, so a skipped test does not leave a
    // read-only folder behind.
    if (error == "skip") GTEST_SKIP() << "running as root and cannot drop to an unprivileged user";

    // The message names the folder and not the scene file, because creating the temporary file is
    // the step that fails.
    EXPECT_TRUE(error.starts_with("Could not create temporary file in " + (root / "code").string()
        + ": Permission denied (os error 13)"))
        << error;
    // The target is replaced only after the temporary file exists, so a failure at that point
    // leaves the run's code complete.
    EXPECT_EQ(read_text(snapshot->file_path), left);
}

} // namespace
