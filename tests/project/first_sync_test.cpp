/*
 * Checks how project::migrate_project_for_first_sync turns a local project into a portable one,
 * and that it changes no file when it fails. The migration tests write a sample project into a
 * temporary folder, bend its manifest or scenes, run the migration and look at the manifest it
 * returns. Where the files on disk matter, folder_files is taken before and after the call and the
 * two results are compared. One test needs no folder and checks the ratio text directly.
 */
#include "platform/ids.h"
#include "project/load.h"
#include "project/project_lock.h"
#include "project/project_store.h"
#include "support/files.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using test_support::folder_files;
using test_support::sample_scene;
using test_support::SampleScene;
using test_support::write_sample_project;
using test_support::write_text;

namespace {

// A local scene entry as older versions wrote them: no engine, no entry function.
SampleScene local_scene(const std::string& id, const std::string& engine)
{
    // The scene keeps the code and document of the engine asked for and loses only the two entry
    // fields, so a migration has something to work the engine out from.
    auto scene = sample_scene(id, engine);
    scene.entry.engine.reset();
    scene.entry.entry_function.reset();
    return scene;
}

} // namespace

TEST(FirstSync, APortableProjectIsReturnedAsLoadedAndASecondCallWritesNothing)
{
    test_support::TempDir dir;
    // Written as a local project, so the first call does the migrating; the workspace id checked
    // below shows that it did. The second call then meets a portable project.
    write_sample_project(dir.path(), {sample_scene("intro")}, /*portable=*/false);
    const auto first = project::migrate_project_for_first_sync(dir.path());
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->manifest.workspace_id);

    const auto before = folder_files(dir.path());
    const auto second = project::migrate_project_for_first_sync(dir.path());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(folder_files(dir.path()), before);
}

TEST(FirstSync, ALocalProjectGetsAWorkspaceContractsCapabilitiesAndCanvasKeepingItsTimes)
{
    test_support::TempDir dir;
    auto manifest = write_sample_project(dir.path(), {}, /*portable=*/false);
    // Three canvas fields are put out of step, two missing and one holding "4:3". The migration
    // has to fill in the profile and the 30 fps, and replace the ratio rather than keep it.
    manifest.canvas.profile.reset();
    manifest.canvas.aspect_ratio = "4:3";
    manifest.canvas.fps.reset();
    test_support::write_manifest(dir.path(), manifest);
    auto before = folder_files(dir.path());

    const auto migrated = project::migrate_project_for_first_sync(dir.path());
    ASSERT_TRUE(migrated) << migrated.error();
    const auto& saved = migrated->manifest;
    ASSERT_TRUE(saved.workspace_id);
    // A UUID in its usual text form has 36 characters: 32 hex digits and 4 hyphens.
    EXPECT_EQ(saved.workspace_id->size(), 36u);
    EXPECT_TRUE(ids::parse_uuid(*saved.workspace_id));
    EXPECT_EQ(saved.contracts, project::project_contracts("kestrovan.project.v2"));
    EXPECT_EQ(saved.capabilities, project::project_capabilities("kestrovan.project.v2"));
    EXPECT_EQ(saved.canvas.profile, "legacy-v1");
    EXPECT_EQ(saved.canvas.aspect_ratio, "16:9");
    EXPECT_EQ(saved.canvas.fps, 30u);
    // Migrating does not count as an edit: updated_at stays at the sample's time along with
    // created_at.
    EXPECT_EQ(saved.created_at, test_support::sample_time);
    EXPECT_EQ(saved.updated_at, test_support::sample_time);
    // Without scenes only "project.json" is written.
    auto after = folder_files(dir.path());
    EXPECT_NE(after["project.json"], before["project.json"]);
    // With the one expected change taken out of both maps, the comparison also catches a file that
    // was added or removed, not just changed bytes.
    before.erase("project.json");
    after.erase("project.json");
    EXPECT_EQ(after, before);
}

TEST(FirstSync, ScenesWithoutAnEngineGetTheOneTheirCodeOrDocumentImplies)
{
    test_support::TempDir dir;
    auto canvas = local_scene("canvas", "canvas2d");
    auto commented = local_scene("commented", "pixi");
    // The pixi code now names the canvas entry function, though only in a comment. That mention is
    // enough: the scene is expected to come out as canvas2d with drawAnimatedFrame, not as pixi.
    commented.code = "// not drawAnimatedFrame after all\n" + commented.code;
    auto cube = local_scene("cube", "threejs");
    write_sample_project(dir.path(), {canvas, commented, cube, local_scene("plain", "pixi")}, false);

    const auto migrated = project::migrate_project_for_first_sync(dir.path());
    ASSERT_TRUE(migrated) << migrated.error();
    const auto& scenes = migrated->manifest.scenes;
    ASSERT_EQ(scenes.size(), 4u);
    EXPECT_EQ(scenes[0].engine, "canvas2d");
    EXPECT_EQ(scenes[0].entry_function, "drawAnimatedFrame");
    EXPECT_EQ(scenes[1].engine, "canvas2d");
    EXPECT_EQ(scenes[1].entry_function, "drawAnimatedFrame");
    EXPECT_EQ(scenes[2].engine, "threejs");
    EXPECT_EQ(scenes[2].entry_function, "buildThreeScene");
    EXPECT_EQ(scenes[3].engine, "pixi");
    EXPECT_EQ(scenes[3].entry_function, "drawPixiFrame");
}

TEST(FirstSync, AspectRatiosAreReducedFromTheCanvasSize)
{
    const std::tuple<uint32_t, uint32_t, const char*> cases[]
        = {{1920, 1080, "16:9"}, {1080, 1920, "9:16"}, {1000, 1000, "1:1"}, {7680, 16, "480:1"}};
    // Both sides are divided by their greatest common divisor: 1920 and 1080 share 120, which
    // gives 16:9, and 7680 and 16 share 16, which gives 480:1.
    for (const auto& [width, height, ratio] : cases)
        EXPECT_EQ(project::aspect_ratio_text(width, height), ratio);
}

TEST(FirstSync, AV1ProjectStaysV1WithTheOlderContracts)
{
    test_support::TempDir dir;
    auto manifest = write_sample_project(dir.path(), {}, /*portable=*/false);
    // The project manifest and the assets manifest are both rewritten under their v1 schema names,
    // so the two files agree before the migration reads them.
    manifest.schema = "kestrovan.project.v1";
    test_support::write_manifest(dir.path(), manifest);
    test_support::write_json(dir / "assets.manifest.json",
        model::AssetsManifest {.schema = "kestrovan.assets.v1", .assets = {}}.to_json());
    const auto migrated = project::migrate_project_for_first_sync(dir.path());
    ASSERT_TRUE(migrated) << migrated.error();
    EXPECT_EQ(migrated->manifest.schema, "kestrovan.project.v1");
    ASSERT_TRUE(migrated->manifest.contracts);
    EXPECT_EQ(migrated->manifest.contracts->project_format, "0.1.0");
    EXPECT_EQ(migrated->manifest.contracts->motion_schema, "0.2.0");
    EXPECT_EQ(migrated->manifest.capabilities->profile, "motion-scene-v1");
}

TEST(FirstSync, AProjectThatDoesNotLoadIsLeftUntouched)
{
    test_support::TempDir dir;
    auto odd = local_scene("odd", "pixi");
    // The overlong vibe is what stops the load: a pixi scene without an engine migrates well in
    // the test above.
    odd.metadata.vibe = std::string(1001, 'v');
    write_sample_project(dir.path(), {odd}, false);
    const auto before = folder_files(dir.path());
    const auto migrated = project::migrate_project_for_first_sync(dir.path());
    EXPECT_FALSE(migrated);
    EXPECT_EQ(folder_files(dir.path()), before);
}

TEST(FirstSync, ASceneThatFailsItsCheckUnderItsNewEngineChangesNoFile)
{
    // A 3D scene without an engine whose code mentions the canvas entry function: the code makes it
    // a canvas scene, and its Three document does not fit that engine.
    test_support::TempDir dir;
    auto cube = local_scene("cube", "threejs");
    cube.code = "// was drawAnimatedFrame\n" + cube.code;
    // The second scene could be migrated on its own, so a migration that wrote scenes one by one,
    // before all had passed their check, could leave a changed file behind.
    write_sample_project(dir.path(), {cube, local_scene("plain", "pixi")}, false);
    // The project loads as it stands, so the failure below comes from the migration. Loading
    // before the snapshot also keeps anything the load writes out of the comparison.
    ASSERT_TRUE(project::load_project_from_root(dir.path()));
    const auto before = folder_files(dir.path());
    const auto migrated = project::migrate_project_for_first_sync(dir.path());
    ASSERT_FALSE(migrated);
    EXPECT_EQ(folder_files(dir.path()), before) << migrated.error();
}
