/*
 * Checks how scene files that lie in a project's folder but are missing from the scene list in
 * "project.json" are taken into that list. Most tests build a listed project in a temporary folder
 * with `write_sample_project`, lay more pairs beside it with `write_scene_files`, which does not
 * list them, then run the recovery and compare the returned ids and manifest with what is on disk.
 * Two tests go another way: one holds both forms of `reattach_staged_scenes` against each other,
 * and one measures the memory an ordinary open takes. Each test has its own folder, so none
 * depends on another having run.
 */
#include "platform/json/reader.h"
#include "project/load.h"
#include "project/staged_scenes.h"
#include "project/timeline.h"
#include "support/files.h"
#include "support/json_texts.h"
#include "support/open_project.h"
#include "support/peak_memory.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <optional>

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::sample_scene;
using test_support::SampleScene;
using test_support::write_sample_project;
using test_support::write_scene_files;
using test_support::write_text;

namespace {

// Keeps the order of the scenes, so the comparisons below check the order as well as which scenes
// are there.
std::vector<std::string> ids_of(const std::vector<model::LoadedScene>& scenes)
{
    std::vector<std::string> ids;
    for (const auto& scene : scenes)
        ids.push_back(scene.scene.id);
    return ids;
}

} // namespace

TEST(RecoverStagedScenes, NothingStagedRepliesWithTheLoadedProjectAndLeavesProjectJsonAlone)
{
    test_support::TempDir dir;
    write_sample_project(dir.path(), {sample_scene("intro")});
    // Comparing the raw text also catches a needless rewrite: adding scenes changes `updated_at`,
    // so a save with nothing to add would show here.
    const std::string before = read_text(dir / "project.json");
    const auto recovered = project::recover_staged_scene_pairs(dir.path());
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_TRUE(recovered->scene_ids.empty());
    EXPECT_EQ(ids_of(recovered->project.scenes), std::vector<std::string> {"intro"});
    EXPECT_EQ(read_text(dir / "project.json"), before);
}

TEST(RecoverStagedScenes, CompletePairsAreAppendedInIdOrderWithEngineAndEntryFunction)
{
    test_support::TempDir dir;
    write_sample_project(dir.path(), {sample_scene("intro")});
    // Staged as the interrupted writer leaves them: files only, not in the scene list.
    write_scene_files(dir.path(), sample_scene("b-scene", "canvas2d", 45));
    // Written after "b-scene" on purpose: appending in the order of creation would give the wrong
    // result below.
    write_scene_files(dir.path(), sample_scene("a-scene", "threejs", 60));
    const std::string b_metadata = read_text(dir / "scenes/b-scene.json");

    const auto recovered = project::recover_staged_scene_pairs(dir.path());
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(recovered->scene_ids, (std::vector<std::string> {"a-scene", "b-scene"}));
    // "intro" sorts after both recovered ids, so this order holds only if the listed scenes keep
    // their place and just the new ones are sorted among themselves.
    EXPECT_EQ(ids_of(recovered->project.scenes), (std::vector<std::string> {"intro", "a-scene", "b-scene"}));
    // Index 0 is still "intro", so the recovered scenes are at 1 and 2.
    const auto& a = recovered->project.manifest.scenes[1];
    EXPECT_EQ(a.name, "Scene a-scene");
    EXPECT_EQ(a.scene_path, "scenes/a-scene.json");
    EXPECT_EQ(a.code_path, "code/a-scene.js");
    EXPECT_EQ(a.duration_frames, 60u);
    EXPECT_EQ(a.engine, "threejs");
    // The entry function follows from the engine: "threejs" gives `buildThreeScene` here, and
    // "canvas2d" gives `drawAnimatedFrame` for the other scene.
    EXPECT_EQ(a.entry_function, "buildThreeScene");
    EXPECT_TRUE(a.extra.empty());
    const auto& b = recovered->project.manifest.scenes[2];
    EXPECT_EQ(b.engine, "canvas2d");
    EXPECT_EQ(b.entry_function, "drawAnimatedFrame");
    EXPECT_EQ(b.duration_frames, 45u);
    // Only "project.json" is written.
    EXPECT_EQ(read_text(dir / "scenes/b-scene.json"), b_metadata);
    EXPECT_NE(recovered->project.manifest.updated_at, test_support::sample_time);
}

TEST(RecoverStagedScenes, IncompleteMismatchedMisnamedOrStaleFilesArePassedOver)
{
    // All the rejected files share one folder, so a single one wrongly accepted shows up in
    // `scene_ids` and in the text of "project.json".
    test_support::TempDir dir;
    write_sample_project(dir.path(), {sample_scene("intro")});
    // Metadata without its code file.
    auto outro = sample_scene("outro");
    write_scene_files(dir.path(), outro);
    fs::remove(dir / "code/outro.js");
    // A file whose metadata names another id.
    auto other = sample_scene("intro");
    // The metadata keeps the id "intro" while both files are called "other". The pair is complete,
    // so a missing file cannot be why it is passed over.
    test_support::write_json(dir / "scenes/other.json", other.metadata.to_json());
    write_text(dir / "code/other.js", other.code);
    // A name that is not a scene id, and an extension that is not exactly "json".
    auto capital = sample_scene("capital");
    // The id is changed to agree with the file name; otherwise the file would be passed over for
    // the mismatch already covered above, not for its capital letter.
    capital.metadata.id = "Capital";
    test_support::write_json(dir / "scenes/Capital.json", capital.metadata.to_json());
    write_text(dir / "code/Capital.js", capital.code);
    auto upper = sample_scene("upper");
    test_support::write_json(dir / "scenes/upper.JSON", upper.metadata.to_json());
    write_text(dir / "code/upper.js", upper.code);
    // A 3D scene whose code changed after it was materialized.
    auto cube = sample_scene("cube", "threejs");
    // The metadata was made for the code without this newline. One added character is enough to
    // make the pair stale.
    cube.code += "\n";
    write_scene_files(dir.path(), cube);
    // A pixi scene without a length anywhere.
    auto silent = sample_scene("silent");
    // Both sources of a length have to go. Without the motion document alone, the length would
    // still be found in the code, as the "code declaration" case of the next test shows.
    silent.metadata.motion_scene.reset();
    silent.code = "function drawPixiFrame() {}";
    write_scene_files(dir.path(), silent);
    // Metadata that is a link to a valid scene outside the project.
    test_support::TempDir outside;
    auto linked = sample_scene("linked");
    write_scene_files(outside.path(), linked);
    // Only the metadata is a link. The code file is a real one inside the project, so the pair is
    // not passed over for lacking its code.
    fs::create_symlink(outside / "scenes/linked.json", dir / "scenes/linked.json");
    write_text(dir / "code/linked.js", linked.code);

    const std::string before = read_text(dir / "project.json");
    const auto recovered = project::recover_staged_scene_pairs(dir.path());
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_TRUE(recovered->scene_ids.empty());
    EXPECT_EQ(read_text(dir / "project.json"), before);
}

TEST(RecoverStagedScenes, TheLengthComesFromTheMotionDocumentElseFromTheCode)
{
    struct Case {
        const char* name;
        const char* dur; // JSON text of the document's "dur", or no document at all
        uint32_t expected;
    };
    const Case cases[] = {
        {"whole dur", "120", 120},
        {"half dur rounds away from zero", "90.5", 91},
        {"code declaration", nullptr, 75},
    };
    for (const auto& c : cases) {
        test_support::TempDir dir;
        write_sample_project(dir.path());
        // The expected length also goes into the sample scene. That is where the third case gets
        // its 75 from: its motion document is dropped, which leaves the code as the only source.
        auto scene = sample_scene("staged", "pixi", c.expected);
        if (c.dur)
            scene.metadata.motion_scene->as_object().set("dur", *json::parse(c.dur));
        else
            scene.metadata.motion_scene.reset();
        write_scene_files(dir.path(), scene);
        const auto recovered = project::recover_staged_scene_pairs(dir.path());
        ASSERT_TRUE(recovered) << c.name << ": " << recovered.error();
        // Must stop the test on failure, since the next line reads element 0. The project starts
        // without scenes, so that element is the staged one.
        ASSERT_EQ(recovered->scene_ids.size(), 1u) << c.name;
        EXPECT_EQ(recovered->project.manifest.scenes[0].duration_frames, c.expected) << c.name;
    }
}

TEST(RecoverStagedScenes, AProjectWithATimelineGetsAMainClipAfterTheLastOne)
{
    test_support::TempDir dir;
    auto manifest = write_sample_project(dir.path(), {sample_scene("intro", "pixi", 90)});
    manifest.timeline = test_support::must(project::legacy_project_timeline(manifest.scenes), "timeline");
    // The manifest is written a second time because the timeline is built from the scenes the
    // first write returned. It has to be on disk before the recovery reads it.
    test_support::write_manifest(dir.path(), manifest);
    write_scene_files(dir.path(), sample_scene("staged", "pixi", 30));

    const auto recovered = project::recover_staged_scene_pairs(dir.path());
    ASSERT_TRUE(recovered) << recovered.error();
    const auto& timeline = *recovered->project.manifest.timeline;
    const model::TimelineClip* clip = nullptr;
    for (const auto& track : timeline.tracks)
        for (const auto& candidate : track.clips)
            if (candidate.scene_id == "staged") clip = &candidate;
    // Stops the test if no track holds a clip for the scene, as the lines below go through the
    // pointer.
    ASSERT_NE(clip, nullptr);
    // "intro" takes frames 0 to 89, so a clip placed right after it starts at 90 and, being 30
    // long, ends with frame 119.
    EXPECT_EQ(clip->start_frame, 90u);
    EXPECT_EQ(clip->duration_frames, 30u);
    EXPECT_EQ(clip->role, "scene");
}

TEST(RecoverStagedScenes, AProjectWithoutATimelineKeepsNone)
{
    test_support::TempDir dir;
    write_sample_project(dir.path());
    write_scene_files(dir.path(), sample_scene("staged"));
    const auto recovered = project::recover_staged_scene_pairs(dir.path());
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(recovered->scene_ids, std::vector<std::string> {"staged"});
    // Recovering a scene must not bring a timeline into a project that had none.
    EXPECT_FALSE(recovered->project.manifest.timeline);
}

TEST(RecoverStagedScenes, GrowingPastTheSceneLimitFailsAndWritesNothing)
{
    test_support::TempDir dir;
    std::vector<SampleScene> scenes;
    // Ids "s0" to "s255" fill the project exactly to the limit, so the one staged pair would make
    // 257.
    for (int i = 0; i < 256; ++i)
        scenes.push_back(sample_scene("s" + std::to_string(i), "pixi", 30));
    write_sample_project(dir.path(), scenes);
    write_scene_files(dir.path(), sample_scene("one-more", "pixi", 30));
    const std::string before = read_text(dir / "project.json");
    const auto recovered = project::recover_staged_scene_pairs(dir.path());
    ASSERT_FALSE(recovered);
    EXPECT_EQ(recovered.error(), "A project cannot contain more than 256 scenes.");
    EXPECT_EQ(read_text(dir / "project.json"), before);
}

TEST(RecoverStagedScenes, AScenesPathThatIsAFileGivesTheLoadedProject)
{
    test_support::TempDir dir;
    write_sample_project(dir.path());
    // With no listed scenes, the project still loads without its "scenes" folder, so only the
    // search for staged files meets the plain file put in its place.
    fs::remove_all(dir / "scenes");
    write_text(dir / "scenes", "not a folder");
    const auto recovered = project::recover_staged_scene_pairs(dir.path());
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_TRUE(recovered->scene_ids.empty());
}

TEST(RecoverStagedScenes, TheLookFromALoadedManifestMatchesTheLookThatReadsTheFile)
{
    // Each folder is made twice, once for each form; both must give the same ids, the same
    // "project.json" bytes and the same error sentence.
    struct Case {
        const char* name;
        // Called once for each of the two folders, so it has to write the same bytes every time;
        // the final comparison of "project.json" relies on that.
        void (*make)(const fs::path& root);
    };
    const Case cases[] = {
        {"nothing staged", [](const fs::path& root) { write_sample_project(root, {sample_scene("intro")}); }},
        {"two staged pairs",
            [](const fs::path& root) {
                write_sample_project(root, {sample_scene("intro")});
                write_scene_files(root, sample_scene("b-scene", "canvas2d", 45));
                write_scene_files(root, sample_scene("a-scene", "threejs", 60));
            }},
        {"a pair without its code",
            [](const fs::path& root) {
                write_sample_project(root, {sample_scene("intro")});
                write_scene_files(root, sample_scene("outro"));
                fs::remove(root / "code/outro.js");
            }},
        {"a staged pair and a timeline",
            [](const fs::path& root) {
                auto manifest = write_sample_project(root, {sample_scene("intro", "pixi", 90)});
                manifest.timeline
                    = test_support::must(project::legacy_project_timeline(manifest.scenes), "timeline");
                test_support::write_manifest(root, manifest);
                write_scene_files(root, sample_scene("staged", "pixi", 30));
            }},
        {"one scene too many",
            [](const fs::path& root) {
                std::vector<SampleScene> scenes;
                for (int i = 0; i < 256; ++i)
                    scenes.push_back(sample_scene("s" + std::to_string(i), "pixi", 30));
                write_sample_project(root, scenes);
                write_scene_files(root, sample_scene("one-more", "pixi", 30));
            }},
        {"no scenes folder",
            [](const fs::path& root) {
                write_sample_project(root);
                fs::remove_all(root / "scenes");
                write_text(root / "scenes", "not a folder");
            }},
    };
    timeutil::FakeClock clock;
    // Both calls get the same fixed time. With a running clock, the `updated_at` of the two
    // manifests could differ and the byte comparison would fail for no real reason.
    clock.set_ms(1'800'000'000'000);
    for (const auto& c : cases) {
        test_support::TempDir read_dir;
        test_support::TempDir loaded_dir;
        c.make(read_dir.path());
        c.make(loaded_dir.path());
        // Loaded before anything is reattached, so the manifest passed on below still describes
        // the file as it is on disk.
        const auto loaded = project::load_project_from_root(loaded_dir.path());
        ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();

        const auto from_file = project::reattach_staged_scenes(read_dir.path(), clock);
        const auto from_load = project::reattach_staged_scenes(loaded_dir.path(), loaded->manifest, clock);
        // Has to hold before either result is read: the branches below take the value or the error
        // of both sides after looking at `from_file` alone. "one scene too many" is the case that
        // ends in an error.
        ASSERT_EQ(from_file.has_value(), from_load.has_value()) << c.name;
        if (from_file)
            EXPECT_EQ(*from_file, *from_load) << c.name;
        else
            EXPECT_EQ(from_file.error(), from_load.error()) << c.name;
        // Compared after failures too, so a form that wrote something before giving up would be
        // noticed.
        EXPECT_EQ(read_text(read_dir / "project.json"), read_text(loaded_dir / "project.json")) << c.name;
    }
}

// An unlisted file in "scenes" is judged first by what the file system tells (its code file is
// there, its size fits what the project's scene files may still add), then by the scene its
// metadata names, which a scan of its text tells without building anything, and only a pair of its
// own name is parsed whole. Files that name another scene, under several names, or that have no
// code, cost no tree at any open.
TEST(RecoverStagedScenes, AnUnlistedFileIsParsedWholeOnlyWhenItIsAPairOfItsOwnName)
{
    test_support::TempDir dir;
    const fs::path root = dir.path();
    write_sample_project(root, {sample_scene("intro")});
    // Eight MiB of four million values: built as a tree, some sixty MiB.
    const std::string text = R"({"schema":"kestrovan.scene.v2","id":"elsewhere","zeros":)"
        + test_support::json_array_of_zeros(4'000'000) + "}";
    write_text(root / "scenes/copied.json", text);
    // A hard link is an ordinary file under a second name, unlike the symbolic link in the earlier
    // test, so it cannot be told apart as a link.
    fs::create_hard_link(root / "scenes/copied.json", root / "scenes/linked.json");
    write_text(root / "scenes/lone.json", text);
    const std::string code = sample_scene("copied").code;
    // "copied" and "linked" get their code so that they pass the first check and are judged by the
    // id in their text, "elsewhere". "lone" gets none and stops at the first check.
    write_text(root / "code/copied.js", code);
    write_text(root / "code/linked.js", code);

    // The first open leaves the files where they are, so the second one meets them again and must
    // stay within the same bound.
    for (int open = 1; open <= 2; ++open) {
        SCOPED_TRACE("open " + std::to_string(open));
        // Started anew for each open, after the large text has been built, so that the growth
        // measured belongs to the open alone.
        const auto peak = test_support::PeakMemory::start();
        const auto opened = test_support::open_project_at(root);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(ids_of(opened->scenes), std::vector<std::string> {"intro"});
        ASSERT_TRUE(peak) << "this kernel cannot set back the peak of resident memory";
        // Forty MiB leaves room for reading the eight MiB of text, but not for one tree of some
        // sixty. The growth is taken before the loop below, which reads the large files itself.
        EXPECT_LT(peak->growth(), uint64_t {40} << 20);
        for (const char* name : {"copied", "linked", "lone"})
            EXPECT_EQ(read_text(root / "scenes" / (std::string(name) + ".json")), text) << name;
    }
}
