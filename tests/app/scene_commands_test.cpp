// The scene commands through the real dispatcher on real project folders; 3D scenes run the real
// materializer worker (the built editor).

#include "app/headless.h"
#include "model/loaded_project.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/os_error.h"
#include "platform/write_watch.h"
#include "project/asset_files.h"
#include "project/project_lock.h"
#include "project/scene_rules.h"
#include "project/scenes.h"
#include "project/three_scene_file.h"
#include "project/timeline.h"
#include "support/files.h"
#include "support/headless_harness.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"
#include "three_materializer/three_materializer.h"

#include <cerrno>
#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <sys/resource.h>

namespace fs = std::filesystem;
using test_support::must;
using test_support::read_text;
using test_support::sample_scene;
using test_support::write_sample_project;
using test_support::write_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using Harness = test_support::HeadlessHarness;

// Every file below `folder` with its bytes, to show that a failed command changed nothing.
std::map<std::string, std::string> snapshot(const fs::path& folder)
{
    // Relative paths are the keys, and the value shows the kind of entry: a file holds its bytes,
    // a link holds "-> " and its target, and a folder has a key ending in "/" with an empty value.
    // Two snapshots therefore differ when so much as an empty folder has been left behind.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // The lock that every command takes (and the folder it is made in) holds no project data.
        if (entry.path() == folder / project::project_lock_file
            || entry.path() == folder / fs::path(project::project_lock_file).parent_path())
            continue;
        // Links are tested first because is_regular_file() follows them: a link to a file would
        // otherwise be recorded as that file's bytes, and swapping a file for a link to a copy of
        // it would go unnoticed.
        if (entry.is_symlink())
            files[fs::relative(entry.path(), folder).string()]
                = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder).string()] = read_text(entry.path());
        else
            files[fs::relative(entry.path(), folder).string() + "/"] = "";
    }
    return files;
}

// The ids keep the order in which the project lists its scenes, so ElementsAre on the result
// checks placement as well as membership.
std::vector<std::string> listed_scene_ids(const model::LoadedProject& project)
{
    std::vector<std::string> ids;
    for (const auto& scene : project.scenes)
        ids.push_back(scene.scene.id);
    return ids;
}

// A size limit for the files this process writes, for the length of a scope: a write that would
// pass it fails (EFBIG) instead of raising SIGXFSZ, which is ignored meanwhile.
class FileSizeLimit {
public:
    // The limit belongs to the whole process, so it also holds for files that the harness or the
    // test framework writes while an object is alive. Keep the scope down to the one command under
    // test.
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_previous);
        // The signal is ignored before the limit drops. In the other order, a write passing the
        // limit in between would raise SIGXFSZ with its default action, which ends the process.
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_previous;
        // Lowering just the soft limit leaves the hard one where it was, and that lets the
        // destructor raise the soft limit again without privileges.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undone in reverse order: the old limit is back before the signal gets its old handler, so no
    // write can meet the low limit with the signal active.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_handler);
    }

private:
    rlimit m_previous {};
    void (*m_handler)(int) = nullptr;
};

// Fixture for the tests below: a project folder inside a temporary folder, and a harness that runs
// commands by name. Tests usually write a project with make_project, run a command, then compare
// the reply with the files on disk. Some call the project functions directly, where they need a
// clock of their own or a function that takes the root folder.
class SceneCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        // 3D scenes are materialized in a worker process, so the path of the built editor has to
        // be set before a test adds such a scene.
        three_materializer::set_worker_executable(KESTROVAN_EXECUTABLE);
        fs::create_directories(m_root);
    }

    // Writes the project and makes it the active one.
    model::ProjectManifest make_project(
        const std::vector<test_support::SampleScene>& scenes = {}, bool with_timeline = false)
    {
        // The project is written first without a timeline, since the timeline is derived from the
        // scenes of the manifest that this call returns. A second write of the manifest then adds
        // it.
        auto manifest = write_sample_project(m_root, scenes);
        if (with_timeline) {
            manifest.timeline = must(project::legacy_project_timeline(manifest.scenes), "timeline");
            test_support::write_manifest(m_root, manifest);
        }
        // Activated last, when the files are complete. The returned manifest is the test's own
        // copy: changing it has no effect on disk until it goes through write_manifest again.
        m_app.activate(m_root);
        return manifest;
    }

    // "add_scene" takes its arguments nested under "input", whereas "delete_scene" and
    // "save_scene_code" take theirs at the top level.
    static json::Object add_args(json::Object input) { return {{"input", std::move(input)}}; }

    // A file of "assets" declared in the assets manifest.
    model::AssetManifestEntry add_asset(const std::string& name)
    {
        // This writes the file and returns its entry, but does not touch the manifest; the test
        // passes the entry to write_assets for that. For example, "bg.svg" gives the id
        // "asset-bg", the handle "@asset:bg.svg" and the path "assets/bg.svg".
        const fs::path file = m_root / "assets" / name;
        fs::create_directories(file.parent_path());
        write_text(file, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>");
        model::AssetManifestEntry entry;
        entry.id = "asset-" + fs::path(name).stem().string();
        entry.handle = "@asset:" + name;
        entry.path = "assets/" + name;
        // The hash here and the length below are taken from the file on disk, after it was
        // written, so the entry matches the stored bytes.
        entry.sha256 = must(project::hash_file(file), "hash");
        entry.mime_type = "image/svg+xml";
        entry.byte_length = fs::file_size(file);
        entry.kind = "image";
        entry.role = "master";
        return entry;
    }

    void write_assets(std::vector<model::AssetManifestEntry> entries)
    {
        // Replaces the whole assets manifest, so a call must pass the full list. It has to come
        // after make_project, which writes an empty assets manifest of its own.
        test_support::write_json(m_root / "assets.manifest.json",
            model::AssetsManifest {.schema = "kestrovan.assets.v2", .assets = std::move(entries)}.to_json());
    }

    // The order of these members matters: m_root is built from m_dir, and as members are destroyed
    // in reverse, the harness is gone before the temporary folder object is.
    test_support::TempDir m_dir;
    fs::path m_root = m_dir / "project";
    Harness m_app;
};

// The solver of a 3D scene that notes the start frame it was given in the document's metadata.
constexpr const char* start_noting_solver
    = "({ scene }) => { scene.metadata = { startSeen: scene.st }; return { scene }; }";

} // namespace

TEST_F(SceneCommands, AddingANamedSceneToAnEmptyProjectGivesTheDefaultPixiScene)
{
    make_project();
    auto project = m_app.project("add_scene", add_args({{"name", "Intro"}, {"durationFrames", 90}}));

    ASSERT_EQ(project.scenes.size(), 1u);
    const auto& scene = project.scenes[0];
    EXPECT_EQ(scene.scene.id, "intro");
    EXPECT_EQ(scene.scene.name, "Intro");
    EXPECT_EQ(scene.scene.engine, "pixi");
    EXPECT_EQ(scene.scene.entry_function, "drawPixiFrame");
    EXPECT_EQ(scene.scene.scene_path, "scenes/intro.json");
    EXPECT_EQ(scene.scene.code_path, "code/intro.js");
    // The request carried no code, so the source must be the default one, built from the same
    // name, length and engine.
    EXPECT_EQ(scene.code, project::default_scene_code("Intro", 90, "pixi"));
    EXPECT_EQ(scene.metadata.vibe, "clean editorial motion");
    EXPECT_EQ(scene.metadata.schema, "kestrovan.scene.v2");
    // One time stamp serves the whole command: the scene's creation, its last update and the
    // manifest's update must agree exactly.
    EXPECT_EQ(scene.metadata.created_at, scene.metadata.updated_at);
    EXPECT_EQ(project.manifest.updated_at, scene.metadata.created_at);
    // Adding a scene does not create a timeline in a project that had none.
    EXPECT_FALSE(project.manifest.timeline);
    EXPECT_EQ(read_text(m_root / "code/intro.js"), scene.code);
    EXPECT_EQ(read_text(m_root / "scenes/intro.json"), json::to_pretty(scene.metadata.to_json()) + "\n");
}

TEST_F(SceneCommands, AddingToAProjectWithATimelinePutsTheClipAtTheEndOfTheSceneTrack)
{
    make_project({sample_scene("opening", "pixi", 90), sample_scene("middle", "pixi", 120)}, true);
    auto project = m_app.project("add_scene", add_args({{"name", "Intro"}, {"durationFrames", 60}}));

    ASSERT_TRUE(project.manifest.timeline);
    const auto& tracks = project.manifest.timeline->tracks;
    auto scene_track
        = std::find_if(tracks.begin(), tracks.end(), [](const auto& t) { return t.layer == "scene"; });
    ASSERT_NE(scene_track, tracks.end());
    ASSERT_EQ(scene_track->clips.size(), 3u);
    EXPECT_EQ(scene_track->clips[2].scene_id, "intro");
    // The two scenes already there take 90 + 120 = 210 frames, so the new clip starts at frame
    // 210, straight after them.
    EXPECT_EQ(scene_track->clips[2].start_frame, 210u);
    EXPECT_EQ(scene_track->clips[2].duration_frames, 60u);
}

TEST_F(SceneCommands, TheEngineComesFromTheRequestItsDocumentOrItsCode)
{
    // Without an "engine", the code decides: drawAnimatedFrame means canvas2d, drawPixiFrame means
    // pixi, and a bare function expression means threejs. Code of nothing but white space counts
    // as no code and gives pixi. The last three cases name an engine, directly or inside
    // "motionScene", that is unknown or does not fit the entry function.
    const struct {
        json::Object input;
        std::string outcome; // the engine of the new scene, or the error
    } cases[] = {
        {{{"code", "function drawAnimatedFrame(ctx) {}"}}, "canvas2d"},
        {{{"code", "function drawPixiFrame(app) {}"}}, "pixi"},
        {{{"code", "({ scene }) => ({ scene })"}}, "threejs"},
        {{{"code", " \n\t "}}, "pixi"},
        {{{"engine", "pixi"}, {"entryFunction", "drawAnimatedFrame"}},
            R"(Scene engine "pixi" must use entry function "drawPixiFrame".)"},
        {{{"motionScene", json::Object {{"sceneCode", json::Object {{"engine", "webgl"}}}}}},
            R"(Unsupported scene engine "webgl".)"},
        {{{"engine", "threejs"}, {"entryFunction", "drawPixiFrame"}},
            R"(Scene engine "threejs" must use entry function "buildThreeScene".)"},
    };
    // The cases share one project, so scenes pile up in it under the same name "Case". That works
    // because each new scene gets a free id and, without "afterSceneId", goes to the end of the
    // list, where back() finds it.
    make_project();
    for (const auto& c : cases) {
        json::Object input = c.input;
        input.set("name", "Case");
        input.set("durationFrames", 30);
        auto reply = m_app.call("add_scene", add_args(std::move(input)));
        const std::string label = json::to_compact(json::Value(c.input));
        // The outcome column serves both results. A case that should be refused but succeeds still
        // fails the test, because its engine is then compared with the error text.
        if (!reply) {
            EXPECT_EQ(reply.error(), c.outcome) << label;
            continue;
        }
        auto project = must(json::from_value<model::LoadedProject>(*reply), "reply");
        EXPECT_EQ(project.scenes.back().scene.engine, c.outcome) << label;
    }
    // Blank code must also be replaced in the stored source, not just ignored when the engine is
    // chosen.
    auto project
        = m_app.project("add_scene", add_args({{"name", "Blank"}, {"code", "  "}, {"durationFrames", 45}}));
    EXPECT_EQ(project.scenes.back().code, project::default_scene_code("Blank", 45, "pixi"));
}

TEST_F(SceneCommands, DurationsOutsideOneTo18000FramesFailBeforeTheManifestIsRead)
{
    // With no manifest to read, a command that opened the project first would report that instead.
    // Getting the duration message for 0 and 18,001 shows that the check comes first.
    m_app.activate(m_root); // no "project.json" at all
    for (int frames : {0, 18'001})
        EXPECT_EQ(m_app.error("add_scene", add_args({{"name", "Intro"}, {"durationFrames", frames}})),
            "Scene duration must be between 1 and 18,000 frames.");
    make_project();
    // The upper bound itself is allowed: 18,000 passes where 18,001 did not.
    auto project = m_app.project("add_scene", add_args({{"name", "Intro"}, {"durationFrames", 18'000}}));
    EXPECT_EQ(project.scenes.at(0).scene.duration_frames, 18'000u);
}

TEST_F(SceneCommands, AfterSceneIdPlacesTheSceneAndAnUnknownOneWritesNothing)
{
    make_project({sample_scene("a"), sample_scene("b"), sample_scene("c")});
    const auto before = snapshot(m_root);
    EXPECT_EQ(
        m_app.error("add_scene", add_args({{"name", "New"}, {"durationFrames", 30}, {"afterSceneId", "zz"}})),
        "Scene zz is not in the active project.");
    EXPECT_EQ(snapshot(m_root), before);

    // The same request with a known id puts the new scene directly behind "a", ahead of "b" and
    // "c".
    auto project = m_app.project(
        "add_scene", add_args({{"name", "New"}, {"durationFrames", 30}, {"afterSceneId", "a"}}));
    EXPECT_THAT(listed_scene_ids(project), ElementsAre("a", "new", "b", "c"));
}

TEST_F(SceneCommands, AnExplicitClipNeedsAVersion2Project)
{
    // Turns the sample project into a version 1 one: the schema changes, the workspace id,
    // contracts and capabilities go, and the assets manifest has to follow with its own version 1
    // schema.
    auto manifest = make_project();
    manifest.schema = "kestrovan.project.v1";
    manifest.workspace_id.reset();
    manifest.contracts.reset();
    manifest.capabilities.reset();
    test_support::write_manifest(m_root, manifest);
    test_support::write_json(m_root / "assets.manifest.json",
        model::AssetsManifest {.schema = "kestrovan.assets.v1", .assets = {}}.to_json());
    // The clip agrees with the request, 30 frames in both, so that the project's schema is what
    // the command objects to.
    json::Object clip {{"clipId", "clip-new"}, {"layer", "scene"}, {"role", "main"}, {"startFrame", 0},
        {"durationFrames", 30}};
    EXPECT_EQ(
        m_app.error("add_scene", add_args({{"name", "New"}, {"durationFrames", 30}, {"timelineClip", clip}})),
        "Explicit timeline clips require a kestrovan.project.v2 project.");
}

TEST_F(SceneCommands, AThreeSceneIsMaterializedByTheWorkerAtItsStartFrame)
{
    make_project(
        {sample_scene("a", "pixi", 90), sample_scene("b", "pixi", 120), sample_scene("c", "pixi", 30)});
    auto project = m_app.project("add_scene",
        add_args({{"name", "Orbit"}, {"durationFrames", 60}, {"engine", "threejs"},
            {"code", start_noting_solver}, {"afterSceneId", "b"}}));

    EXPECT_THAT(listed_scene_ids(project), ElementsAre("a", "b", "orbit", "c"));
    const auto& scene = project.scenes[2];
    EXPECT_EQ(scene.scene.entry_function, "buildThreeScene");
    ASSERT_TRUE(scene.metadata.motion_scene);
    const json::Value* seen = scene.metadata.motion_scene->find("metadata")->find("startSeen");
    ASSERT_TRUE(seen);
    // The solver copied the start frame it was given into the metadata. The scene goes behind "b",
    // so it starts at 90 + 120 = 210; the 30 frames of "c" come later and do not count.
    EXPECT_EQ(seen->to_double(), 210.0);
    // The solver replaced the metadata with an object holding just "startSeen", so "threeAgent"
    // must have been added after it ran, without dropping the solver's own key.
    EXPECT_TRUE(scene.metadata.motion_scene->find("metadata")->find("threeAgent"));
    EXPECT_TRUE(project::three_materialization_is_current(scene.metadata, scene.code));
    // A materialization belongs to the exact source it was made from: even an appended comment
    // line makes it out of date.
    EXPECT_FALSE(project::three_materialization_is_current(scene.metadata, scene.code + "\n// edited"));
}

TEST_F(SceneCommands, AFailedMaterializationLeavesNoSceneFilesAndTheManifestUnchanged)
{
    make_project({sample_scene("a")});
    const auto before = snapshot(m_root);
    // No engine is named here; the bare function is taken for a Three scene and reaches the
    // worker, whose exception text must come through in the reply.
    auto error = m_app.error("add_scene",
        add_args({{"name", "Broken"}, {"durationFrames", 60},
            {"code", "() => { throw new Error('no layout'); }"}}));
    EXPECT_THAT(
        error, StartsWith("The editor could not materialize the new Three scene, so no scene was added: "));
    EXPECT_THAT(error, HasSubstr("no layout"));
    EXPECT_EQ(snapshot(m_root), before);
}

TEST_F(SceneCommands, AFailedManifestWriteTakesTheNewSceneFilesBack)
{
    auto manifest = make_project({sample_scene("a")});
    // A manifest far larger than the new scene's files, so that only its write passes the limit.
    manifest.extra["notes"] = std::string(48 * 1024, 'x');
    test_support::write_manifest(m_root, manifest);
    // Taken after the padded manifest is written, so the padding is part of the state that has to
    // survive.
    const auto before = snapshot(m_root);
    std::string error;
    {
        // The limit of 32 KiB lets the small scene files through and stops the manifest with its
        // 48 KiB of notes. The inner scope lifts it again before the checks run.
        FileSizeLimit limit(32 * 1024);
        error = m_app.error("add_scene", add_args({{"name", "Late"}, {"durationFrames", 60}}));
    }
    EXPECT_THAT(error, HasSubstr("project.json"));
    EXPECT_EQ(snapshot(m_root), before);
}

TEST_F(SceneCommands, AnIdWhoseFilesAreOnDiskIsTakenAndTheirFilesAreLeftAlone)
{
    make_project();
    write_text(m_root / "scenes/intro.json", "not listed");
    write_text(m_root / "code/intro-2.js", "not listed either");
    auto project = m_app.project("add_scene", add_args({{"name", "Intro"}, {"durationFrames", 30}}));
    // One file is enough to occupy an id, listed or not: "intro" is taken by its metadata file and
    // "intro-2" by its source, which leaves "intro-3".
    EXPECT_THAT(listed_scene_ids(project), ElementsAre("intro-3"));

    // A failing add removes only what it wrote.
    write_text(m_root / "code/intro-4.js", "kept");
    // By now "intro-3" is a listed scene and "intro-4" has a source on disk, so this attempt gets
    // "intro-5". Its failure must clear that id's files and leave the strangers' files with their
    // old bytes.
    auto error = m_app.error("add_scene",
        add_args({{"name", "Intro"}, {"durationFrames", 30}, {"code", "() => { throw new Error('x'); }"}}));
    EXPECT_THAT(error, StartsWith("The editor could not materialize"));
    EXPECT_EQ(read_text(m_root / "scenes/intro.json"), "not listed");
    EXPECT_EQ(read_text(m_root / "code/intro-2.js"), "not listed either");
    EXPECT_EQ(read_text(m_root / "code/intro-4.js"), "kept");
    EXPECT_FALSE(fs::exists(m_root / "scenes/intro-5.json"));
}

TEST_F(SceneCommands, AScenesFolderThatLinksOutOfTheProjectIsRefused)
{
    make_project();
    const fs::path outside = m_dir / "outside";
    fs::create_directories(outside);
    fs::remove_all(m_root / "scenes");
    // The folder itself is the link, so the path "scenes/intro.json" looks harmless until it is
    // resolved.
    fs::create_directory_symlink(outside, m_root / "scenes");
    EXPECT_THAT(m_app.error("add_scene", add_args({{"name", "Intro"}, {"durationFrames", 30}})),
        HasSubstr("resolves outside the selected project folder."));
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(SceneCommands, DeletingMovesTheFilesIntoATrashFolderAndTakesTheSceneOffTheTimeline)
{
    const auto intro = sample_scene("intro");
    make_project({sample_scene("a"), intro, sample_scene("b")}, true);
    // The trash folder's name starts with the time of deletion in milliseconds. Reading the clock
    // before and after the command gives the range that time must lie in.
    const auto before_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch())
                               .count();
    auto project = m_app.project("delete_scene", {{"sceneId", "intro"}});
    const auto after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch())
                              .count();

    EXPECT_THAT(listed_scene_ids(project), ElementsAre("a", "b"));
    EXPECT_NE(project.manifest.updated_at, test_support::sample_time);
    for (const auto& track : project.manifest.timeline->tracks)
        for (const auto& clip : track.clips)
            EXPECT_NE(clip.scene_id, "intro");
    // Joining both clip ids lets one search cover either side of the seam.
    for (const auto& seam : project.manifest.timeline->seams)
        EXPECT_THAT(seam.outgoing_clip_id + seam.incoming_clip_id, ::testing::Not(HasSubstr("intro")));

    std::vector<fs::path> batches;
    for (const auto& entry : fs::directory_iterator(m_root / ".kestrovan/trash"))
        batches.push_back(entry.path());
    ASSERT_EQ(batches.size(), 1u);
    const std::string name = batches[0].filename().string();
    ASSERT_TRUE(name.ends_with("-intro")) << name;
    // Cuts off "-intro", six characters, which leaves the digits of the time stamp.
    const long long ms = std::stoll(name.substr(0, name.size() - 6));
    EXPECT_GE(ms, before_ms);
    EXPECT_LE(ms, after_ms);
    // Source and metadata lie side by side in the trash folder, without the "code" and "scenes"
    // folders they came from.
    EXPECT_EQ(read_text(batches[0] / "intro.js"), intro.code);
    EXPECT_EQ(read_text(batches[0] / "intro.json"), json::to_pretty(intro.metadata.to_json()) + "\n");
    EXPECT_FALSE(fs::exists(m_root / "scenes/intro.json"));
    EXPECT_FALSE(fs::exists(m_root / "code/intro.js"));
}

TEST_F(SceneCommands, TwoDeletionsOfOneIdInTheSameMillisecondKeepBothTrashedCopies)
{
    auto first = sample_scene("intro");
    first.code += "// first\n";
    make_project({first});
    // A fixed clock makes both deletions fall in the same millisecond, so their trash folders
    // would get the same name. The project function is called directly because it accepts a clock.
    timeutil::FakeClock clock;
    clock.set_ms(1'700'000'000'123);
    ASSERT_TRUE(project::delete_scene_from_root(m_root, "intro", clock));

    auto second = sample_scene("intro");
    second.code += "// second\n";
    make_project({second});
    auto deleted = project::delete_scene_from_root(m_root, "intro", clock);
    ASSERT_TRUE(deleted) << deleted.error();

    const fs::path trash = m_root / ".kestrovan/trash";
    EXPECT_EQ(read_text(trash / "1700000000123-intro/intro.js"), first.code);
    // The second folder gets ".2" after the id. Without a distinct name, the second deletion would
    // collide with the first copy, which must still hold its own source.
    EXPECT_EQ(read_text(trash / "1700000000123-intro.2/intro.js"), second.code);
    EXPECT_TRUE(fs::exists(trash / "1700000000123-intro.2/intro.json"));
}

TEST_F(SceneCommands, DeletionsThatCannotProceedChangeNothing)
{
    const fs::path outside = m_dir / "outside.js";
    const struct {
        std::string name;
        std::function<void(const fs::path&)> damage;
        std::string scene_id;
        std::string error;
    } cases[] = {
        {"unknown id", [](const fs::path&) {}, "zz", "Scene zz is not in the active project."},
        {"missing source", [](const fs::path& root) { fs::remove(root / "code/intro.js"); }, "intro",
            "Could not resolve "},
        {"source linked out of the project",
            [&](const fs::path& root) {
                write_text(outside, "outside");
                fs::remove(root / "code/intro.js");
                fs::create_symlink(outside, root / "code/intro.js");
            },
            "intro", "resolves outside the selected project folder."},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty folder, so the damage done by one does not reach the
        // next.
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        make_project({sample_scene("intro")});
        c.damage(m_root);
        // The snapshot comes after the damage: the command must leave the damaged project just as
        // it found it. With the source missing, for instance, the metadata file must not have
        // moved to the trash.
        const auto before = snapshot(m_root);
        EXPECT_THAT(m_app.error("delete_scene", {{"sceneId", c.scene_id}}), HasSubstr(c.error)) << c.name;
        EXPECT_EQ(snapshot(m_root), before) << c.name;
    }
    // The link's target must survive too; the snapshot records where a link points but not what is
    // there.
    EXPECT_EQ(read_text(outside), "outside");
}

TEST_F(SceneCommands, SettingsTrimTheNameAndDirectionAndSetTheAssets)
{
    make_project({sample_scene("intro")});
    auto bg = add_asset("bg.svg");
    write_assets({bg});
    auto project = m_app.project("update_scene_settings",
        {{"input",
            json::Object {{"sceneId", "intro"}, {"name", "  Outro  "}, {"vibe", "  calm  "},
                {"assetPaths", json::Array {"assets/bg.svg"}}}}});
    const auto& scene = project.scenes.at(0);
    EXPECT_EQ(scene.scene.name, "Outro");
    EXPECT_EQ(scene.metadata.name, "Outro");
    EXPECT_EQ(scene.metadata.vibe, "calm");
    EXPECT_THAT(scene.metadata.asset_paths, ElementsAre("assets/bg.svg"));
    EXPECT_THAT(scene.metadata.asset_handles, ElementsAre("@asset:bg.svg"));
    EXPECT_EQ(scene.metadata.updated_at, project.manifest.updated_at);

    // An empty list removes the assets, in contrast to leaving them alone, and an empty direction
    // is accepted.
    project = m_app.project("update_scene_settings",
        {{"input",
            json::Object {
                {"sceneId", "intro"}, {"name", "Outro"}, {"vibe", ""}, {"assetPaths", json::Array {}}}}});
    EXPECT_TRUE(project.scenes.at(0).metadata.asset_paths.empty());
    EXPECT_TRUE(project.scenes.at(0).metadata.asset_handles.empty());
    // Both lists stay in the file as empty arrays, next to each other in this order.
    EXPECT_THAT(
        read_text(m_root / "scenes/intro.json"), HasSubstr("\"assetPaths\": [],\n  \"assetHandles\": []"));
}

TEST_F(SceneCommands, SettingsAreCheckedBeforeTheSceneIsLookedUp)
{
    make_project({sample_scene("intro")});
    const auto settings = [](std::string id, std::string name, std::string vibe) {
        return json::Object {{"input",
            json::Object {{"sceneId", id}, {"name", name}, {"vibe", vibe}, {"assetPaths", json::Array {}}}}};
    };
    const auto before = snapshot(m_root);
    // The scene "zz" does not exist in any of these three calls, so the message shows which check
    // came first. A name of three spaces is empty once trimmed.
    EXPECT_EQ(m_app.error("update_scene_settings", settings("zz", "   ", "")),
        "Scene name must contain between 1 and 120 characters.");
    // Two spaces and 1,000 letters make 1,002 characters, and the text is refused although
    // trimming would bring it down to 1,000: the length is measured before trimming.
    EXPECT_EQ(m_app.error("update_scene_settings", settings("zz", "Outro", "  " + std::string(1000, 'v'))),
        "Scene direction cannot exceed 1,000 characters.");
    // Exactly 1,000 characters pass, so the command gets as far as looking up the scene.
    EXPECT_EQ(m_app.error("update_scene_settings", settings("zz", "Outro", std::string(1000, 'v'))),
        "Scene zz is not in the active project.");
    EXPECT_EQ(snapshot(m_root), before);
}

TEST_F(SceneCommands, SceneFilesLinkedOutOfTheProjectAreNeitherReadNorWritten)
{
    make_project({sample_scene("intro")});
    const fs::path outside_metadata = m_dir / "outside.json";
    const fs::path outside_code = m_dir / "outside.js";
    // The files outside are faithful copies of the scene's own, so their place, not their content,
    // is what leads to the refusal.
    fs::copy_file(m_root / "scenes/intro.json", outside_metadata);
    fs::copy_file(m_root / "code/intro.js", outside_code);
    fs::remove(m_root / "scenes/intro.json");
    fs::create_symlink(outside_metadata, m_root / "scenes/intro.json");
    const std::string outside_text = read_text(outside_metadata);

    EXPECT_THAT(m_app.error("update_scene_settings",
                    {{"input",
                        json::Object {{"sceneId", "intro"}, {"name", "Outro"}, {"vibe", ""},
                            {"assetPaths", json::Array {}}}}}),
        HasSubstr("resolves outside the selected project folder."));
    EXPECT_THAT(
        m_app.error("save_scene_code", {{"sceneId", "intro"}, {"code", "function drawPixiFrame() {}"}}),
        HasSubstr("resolves outside the selected project folder."));

    // The metadata becomes an ordinary file again before the source is linked. Otherwise the
    // metadata link could cause the refusal, and the test would say nothing about the source.
    fs::remove(m_root / "scenes/intro.json");
    fs::copy_file(outside_metadata, m_root / "scenes/intro.json");
    fs::remove(m_root / "code/intro.js");
    fs::create_symlink(outside_code, m_root / "code/intro.js");
    const std::string outside_source = read_text(outside_code);
    EXPECT_THAT(
        m_app.error("save_scene_code", {{"sceneId", "intro"}, {"code", "function drawPixiFrame() {}"}}),
        HasSubstr("resolves outside the selected project folder."));

    EXPECT_EQ(read_text(outside_metadata), outside_text);
    EXPECT_EQ(read_text(outside_code), outside_source);
}

TEST_F(SceneCommands, SavingCodeReplacesTheSourceAndKeepsTheAssets)
{
    auto intro = sample_scene("intro");
    make_project({intro});
    const std::string source = "function drawPixiFrame(app) { /* new */ }\n";
    auto project = m_app.project("save_scene_code", {{"sceneId", "intro"}, {"code", source}});
    const auto& scene = project.scenes.at(0);
    EXPECT_EQ(scene.code, source);
    EXPECT_EQ(read_text(m_root / "code/intro.js"), source);
    // The request has no asset list, and that must not be read as an empty one.
    EXPECT_EQ(scene.metadata.asset_paths, intro.metadata.asset_paths);
    EXPECT_EQ(scene.metadata.updated_at, project.manifest.updated_at);
    EXPECT_NE(scene.metadata.updated_at, test_support::sample_time);
}

TEST_F(SceneCommands, SavedCodeWhoseFolderCannotGoToDiskIsNoSave)
{
    // This call injects no error; its result tells whether the hooks are built in. The same call
    // further down switches the injected error off.
    if (!files::fail_folder_flushes({}, 0)) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    const auto intro = sample_scene("intro");
    make_project({intro});
    const auto before = snapshot(m_root);
    files::fail_folder_flushes(m_root / "code", EIO);
    const std::string error = m_app.error(
        "save_scene_code", {{"sceneId", "intro"}, {"code", "function drawPixiFrame(app) { /* new */ }\n"}});
    // Switched off before the checks, because the setting would otherwise outlast this command.
    files::fail_folder_flushes({}, 0);
    EXPECT_THAT(error, StartsWith("Could not flush directory of "));
    EXPECT_THAT(error, HasSubstr("intro.js: " + os_error_text(EIO)));
    // The new code took the file's name before its folder failed to go to disk; the failure reply
    // means the old code is back, and the scene's other files were never written.
    EXPECT_EQ(read_text(m_root / "code/intro.js"), intro.code);
    EXPECT_EQ(snapshot(m_root), before);
    // Loading the project afresh shows that what is on disk can still be opened, beyond having the
    // same bytes.
    auto reopened = project::load_project_from_root(m_root);
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_EQ(reopened->scenes.at(0).code, intro.code);
}

// "project.json" without the scene took its name, but its folder could not go to disk: the reply
// says what the disk holds. The old manifest put back: the scene is listed with its files and the
// reply is a failure. Should the old manifest not go back either (it no longer fits under the file
// size limit): the deletion stands, finished, and the reply says done.
TEST_F(SceneCommands, ADeletionWhoseManifestFolderCannotGoToDiskIsWhollyUndoneOrWhollyDone)
{
    if (!files::fail_folder_flushes({}, 0)) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    const auto intro = sample_scene("intro");
    for (const bool old_manifest_fits : {true, false}) {
        SCOPED_TRACE(old_manifest_fits ? "the old manifest goes back" : "the old manifest cannot go back");
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        make_project({intro, sample_scene("outro")});
        const auto before = snapshot(m_root);
        // A limit of one byte less than this size keeps the old manifest from being written again,
        // while the new one, shorter by a whole scene, still fits.
        const uintmax_t old_size = fs::file_size(m_root / "project.json");
        files::fail_folder_flushes(m_root, EIO);
        // Declared outside the inner scope so that the result outlives the size limit, which must
        // be gone before the project is reopened and checked.
        Result<model::LoadedProject> deleted = fail("not run");
        {
            // The manifest without the scene is well under the old one's size.
            const std::optional<FileSizeLimit> limit = old_manifest_fits
                ? std::nullopt
                : std::optional<FileSizeLimit>(std::in_place, old_size - 1);
            // The limit is built inside the optional with std::in_place. A temporary moved in
            // would run its destructor at once and lift the limit before this call.
            deleted = project::delete_scene_from_root(m_root, "intro");
        }
        files::fail_folder_flushes({}, 0);
        auto reopened = project::load_project_from_root(m_root);
        ASSERT_TRUE(reopened) << reopened.error();
        if (old_manifest_fits) {
            ASSERT_FALSE(deleted);
            EXPECT_THAT(deleted.error(), StartsWith("Could not flush directory of "));
            EXPECT_THAT(listed_scene_ids(*reopened), ElementsAre("intro", "outro"));
            // The trash folder the deletion made may stay, empty.
            auto after = snapshot(m_root);
            // Drops just the key of the folder itself. Anything left inside it has a key of its
            // own and would still make the comparison fail.
            after.erase(".kestrovan/trash/");
            EXPECT_EQ(after, before);
        } else {
            // Success is reported although a flush failed, because the manifest on disk no longer
            // lists the scene. The files must then be in the trash as after an ordinary deletion.
            ASSERT_TRUE(deleted) << deleted.error();
            EXPECT_THAT(listed_scene_ids(*deleted), ElementsAre("outro"));
            EXPECT_THAT(listed_scene_ids(*reopened), ElementsAre("outro"));
            EXPECT_FALSE(fs::exists(m_root / "scenes/intro.json"));
            EXPECT_FALSE(fs::exists(m_root / "code/intro.js"));
            std::vector<fs::path> batches;
            for (const auto& entry : fs::directory_iterator(m_root / ".kestrovan/trash"))
                batches.push_back(entry.path());
            ASSERT_EQ(batches.size(), 1u);
            EXPECT_EQ(read_text(batches[0] / "intro.js"), intro.code);
            EXPECT_EQ(read_text(batches[0] / "intro.json"), json::to_pretty(intro.metadata.to_json()) + "\n");
        }
        // Holds in both rounds: whether undone or completed, the deletion is settled and may not
        // leave this file behind.
        EXPECT_FALSE(fs::exists(m_root / ".kestrovan/scene-deletion.json"));
    }
}

TEST_F(SceneCommands, ASourceThatBreaksTheEngineContractWritesNothing)
{
    make_project({sample_scene("intro")});
    const auto before = snapshot(m_root);
    EXPECT_THAT(m_app.error("save_scene_code", {{"sceneId", "intro"}, {"code", "function draw() {}"}}),
        HasSubstr("drawPixiFrame"));
    // The code is valid for the engine this time, so the unknown scene is what the command
    // reports.
    EXPECT_EQ(m_app.error("save_scene_code", {{"sceneId", "zz"}, {"code", "function drawPixiFrame() {}"}}),
        "Scene zz is not in the active project.");
    EXPECT_EQ(snapshot(m_root), before);
}

TEST_F(SceneCommands, SavingWithAssetsAppendsTheNewOnesAfterTheScenesOwn)
{
    auto intro = sample_scene("intro");
    auto bg = add_asset("bg.svg");
    auto logo = add_asset("logo.svg");
    intro.metadata.asset_paths = {"assets/bg.svg"};
    intro.metadata.asset_handles = {"@asset:bg.svg"};
    const auto manifest = test_support::sample_manifest();
    // The asset lists were changed by hand after the sample was built, so the motion scene is
    // synchronized with them before the project is written.
    must(project::synchronize_motion_scene(intro.metadata, intro.entry, manifest.canvas, manifest.fps),
        "sync");
    make_project({intro});
    write_assets({bg, logo});

    // The request names the new asset first and repeats one the scene already has. The scene's own
    // order wins: "bg.svg" stays in front, is not listed twice, and "logo.svg" follows.
    const std::vector<std::string> paths {"assets/logo.svg", "assets/bg.svg"};
    auto project = project::save_scene_code_with_assets_to_root(m_root, "intro", intro.code, paths);
    ASSERT_TRUE(project) << project.error();
    const auto& metadata = project->scenes.at(0).metadata;
    EXPECT_THAT(metadata.asset_paths, ElementsAre("assets/bg.svg", "assets/logo.svg"));
    EXPECT_THAT(metadata.asset_handles, ElementsAre("@asset:bg.svg", "@asset:logo.svg"));
}

TEST_F(SceneCommands, AMergedAssetListPastTheSceneLimitIsRefusedBeforeAnythingIsWritten)
{
    auto intro = sample_scene("intro");
    // The 62 assets attached here and the 3 in the request make 65, one past the limit of 64,
    // though neither list is too long by itself.
    for (int i = 0; i < 62; ++i) {
        const std::string name = "a" + std::to_string(i) + ".svg";
        add_asset(name);
        intro.metadata.asset_paths.push_back("assets/" + name);
    }
    for (const char* name : {"n1.svg", "n2.svg", "n3.svg"})
        add_asset(name);
    make_project({intro});
    // make_project wrote an empty assets manifest; the scene's own list is what counts here.
    const auto before = snapshot(m_root);

    auto saved = project::save_scene_code_with_assets_to_root(m_root, "intro",
        "function drawPixiFrame(app) { /* new */ }",
        std::vector<std::string> {"assets/n1.svg", "assets/n2.svg", "assets/n3.svg"});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "A scene cannot attach more than 64 assets.");
    EXPECT_EQ(snapshot(m_root), before);
}

TEST_F(SceneCommands, TheOldSourceAndMetadataComeBackWhenALaterWriteFails)
{
    const struct {
        std::string failing_file;
        rlim_t limit; // room for the files written before the failing one
    } cases[] = {
        {"intro.json", 512},
        {"project.json", 32 * 1024},
    };
    // The limits pick the write that fails. At 512 bytes the short source fits but the metadata
    // does not; at 32 KiB both fit and the padded manifest does not. What was written before the
    // failing file must be put back.
    for (const auto& c : cases) {
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        auto intro = sample_scene("intro");
        // The old source is kept short as well, so that it still fits under the 512-byte limit,
        // which is in force while the command restores it.
        intro.code = "function drawPixiFrame(app) {}\n";
        auto manifest = make_project({intro});
        manifest.extra["notes"] = std::string(48 * 1024, 'x');
        test_support::write_manifest(m_root, manifest);
        // Guards the first case: if the sample's metadata shrank below the limit, its write would
        // succeed and the case would test something else.
        ASSERT_GT(fs::file_size(m_root / "scenes/intro.json"), 600u);
        const auto before = snapshot(m_root);
        std::string error;
        {
            FileSizeLimit limit(c.limit);
            error = m_app.error(
                "save_scene_code", {{"sceneId", "intro"}, {"code", "function drawPixiFrame() { }\n"}});
        }
        EXPECT_THAT(error, HasSubstr(c.failing_file));
        EXPECT_EQ(snapshot(m_root), before) << c.failing_file;
    }
}

TEST_F(SceneCommands, ANewlyCreatedProjectTakesScenesThroughEveryCommand)
{
    const fs::path parent = m_dir / "projects";
    fs::create_directories(parent);
    auto created = m_app.project("create_project",
        {{"parentPath", parent.string()}, {"name", "Launch"}, {"width", 1280}, {"height", 720}});
    // The command picks the project's folder below the parent, so the root comes from its reply.
    // Nothing here calls activate: creating a project has to make it the active one for the next
    // commands.
    const fs::path root = created.root;

    m_app.project("add_scene", add_args({{"name", "Title Card"}, {"durationFrames", 90}}));
    auto project = m_app.project("add_scene",
        add_args({{"name", "Orbit"}, {"durationFrames", 60}, {"engine", "threejs"},
            {"code", start_noting_solver}}));
    EXPECT_THAT(listed_scene_ids(project), ElementsAre("title-card", "orbit"));
    // "Title Card" takes frames 0 to 89, so the 3D scene behind it is materialized at frame 90.
    EXPECT_EQ(
        project.scenes[1].metadata.motion_scene->find("metadata")->find("startSeen")->to_double(), 90.0);

    project = m_app.project("save_scene_code",
        {{"sceneId", "title-card"}, {"code", "function drawPixiFrame(app) { /* edited */ }\n"}});
    EXPECT_EQ(read_text(root / "code/title-card.js"), "function drawPixiFrame(app) { /* edited */ }\n");
    project = m_app.project("update_scene_settings",
        {{"input",
            json::Object {{"sceneId", "orbit"}, {"name", "Orbit Two"}, {"vibe", "slow"},
                {"assetPaths", json::Array {}}}}});
    EXPECT_EQ(project.scenes[1].scene.name, "Orbit Two");
    project = m_app.project("delete_scene", {{"sceneId", "title-card"}});
    EXPECT_THAT(listed_scene_ids(project), ElementsAre("orbit"));
    EXPECT_FALSE(fs::exists(root / "code/title-card.js"));
}
