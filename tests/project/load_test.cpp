/*
 * Builds small projects in temporary folders, loads them, and compares the result with exact
 * values or exact error texts. The link tests write a valid project first and then move one part
 * of it behind a symbolic link, so where the link leads decides the outcome, not the content. The
 * write target tests ask for a path that does not exist yet, where only the folder holding it has
 * to resolve.
 */
#include "platform/json/reader.h"
#include "project/load.h"
#include "project/project_paths.h"
#include "support/files.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using test_support::load_outcome;
using test_support::read_text;
using test_support::sample_scene;
using test_support::write_sample_project;
using test_support::write_text;

namespace {

// Modification times and sizes of every file below `root`: equal snapshots mean nothing was written.
std::map<std::string, std::pair<int64_t, uintmax_t>> snapshot(const fs::path& root)
{
    // Paths are the keys, so a file that was added, removed or renamed makes two snapshots differ
    // just as a changed time or size does.
    std::map<std::string, std::pair<int64_t, uintmax_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // lstat describes a link itself rather than its target. Folders are left out, and an entry
        // that cannot be read is skipped instead of failing the test.
        struct stat status { };
        if (::lstat(entry.path().c_str(), &status) != 0 || S_ISDIR(status.st_mode)) continue;
        // Seconds and nanoseconds join in one number: 2 s and 5 ns give 2,000,000,005. A rewrite
        // of equal size within the same second can therefore still show.
        files[entry.path().string()] = {status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec,
            static_cast<uintmax_t>(status.st_size)};
    }
    return files;
}

} // namespace

TEST(LoadProject, ReadsEveryListedSceneInTheManifestsOrderWithItsCodeAndResolvedCodePath)
{
    test_support::TempDir dir;
    // The ids run in reverse alphabetical order, so a loader that sorted its scenes would fail
    // here.
    const auto manifest = write_sample_project(dir.path(),
        {sample_scene("outro"), sample_scene("intro", "canvas2d"), sample_scene("cube", "threejs")});

    const auto loaded = project::load_project_from_root(dir.path());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->root, dir.path().string());
    EXPECT_EQ(loaded->manifest, manifest);
    ASSERT_EQ(loaded->scenes.size(), 3u);
    const char* ids[] = {"outro", "intro", "cube"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(loaded->scenes[i].scene, manifest.scenes[i]);
        EXPECT_EQ(loaded->scenes[i].metadata.id, ids[i]);
        EXPECT_EQ(loaded->scenes[i].code, read_text(dir / manifest.scenes[i].code_path));
        EXPECT_EQ(
            loaded->scenes[i].absolute_code_path, (dir / "code" / (std::string(ids[i]) + ".js")).string());
    }
}

TEST(LoadProject, AnEmptySceneListLoadsAndASecondLoadGivesTheSameAndWritesNothing)
{
    test_support::TempDir dir;
    write_sample_project(dir.path());
    const auto first = project::load_project_from_root(dir.path());
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->scenes.empty());
    // Taken after the first load, so only what the second load writes can make a difference.
    const auto before = snapshot(dir.path());
    const auto second = project::load_project_from_root(dir.path());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(snapshot(dir.path()), before);
}

TEST(LoadProject, AV1SceneInAV2ProjectNamesBothSchemas)
{
    test_support::TempDir dir;
    auto scene = sample_scene("intro");
    scene.metadata.schema = "kestrovan.scene.v1";
    write_sample_project(dir.path(), {scene});
    EXPECT_EQ(load_outcome(project::load_project_from_root(dir.path())),
        "Project kestrovan.project.v2 requires scene metadata schema kestrovan.scene.v2.");
}

TEST(LoadProject, AFolderWithoutProjectJsonFailsWithTheResolveText)
{
    test_support::TempDir dir;
    const fs::path file = dir / "project.json";
    EXPECT_EQ(load_outcome(project::load_project_from_root(dir.path())),
        "Could not resolve " + file.string() + ": No such file or directory (os error 2)");
}

TEST(LoadProject, CodeThatIsNotUtf8FailsWithTheReadTextOfTheResolvedPath)
{
    test_support::TempDir dir;
    write_sample_project(dir.path(), {sample_scene("intro")});
    // The bytes ff and fe never occur in UTF-8. The space after \xfe is needed: without it the d
    // of drawPixiFrame would be read as another hex digit of the escape.
    write_text(dir / "code/intro.js", "const sceneDurationFrames = 90; // \xff\xfe drawPixiFrame");
    EXPECT_EQ(load_outcome(project::load_project_from_root(dir.path())),
        "Could not read " + (dir / "code/intro.js").string() + ": stream did not contain valid UTF-8");
}

TEST(LoadProject, SymbolicLinksLeadingOutOfTheProjectAreNotFollowed)
{
    // Each case points one of the project's files, or the folder holding it, at a copy outside.
    struct Case {
        // The path replaced by a link. It differs from the path in the message when a whole folder
        // is linked: linking "scenes" is reported through scenes/intro.json.
        const char* link;
        const char* shown;
    };
    const Case cases[] = {
        {"scenes/intro.json", "scenes/intro.json"},
        {"code/intro.js", "code/intro.js"},
        {"project.json", "project.json"},
        {"scenes", "scenes/intro.json"},
    };
    for (const auto& c : cases) {
        test_support::TempDir dir;
        test_support::TempDir outside;
        const fs::path root = dir / "project";
        fs::create_directories(root);
        write_sample_project(root, {sample_scene("intro")});
        // Moving keeps the content valid at its new place, leaving the location as the only reason
        // to refuse it. A rename cannot cross file systems, so both temporary folders must share
        // one.
        fs::rename(root / c.link, outside / "moved");
        fs::create_symlink(outside / "moved", root / c.link);
        EXPECT_EQ(load_outcome(project::load_project_from_root(root)),
            "Project file " + (root / c.shown).string() + " resolves outside the selected project folder.")
            << c.link;
    }
}

TEST(LoadProject, ASymbolicLinkThatStaysInsideTheProjectIsFollowed)
{
    test_support::TempDir dir;
    write_sample_project(dir.path(), {sample_scene("intro")});
    fs::create_directories(dir / "sources");
    fs::rename(dir / "code/intro.js", dir / "sources/intro.js");
    // A relative target is read from the folder holding the link, so from code/ it leads to
    // sources/ in the project root.
    fs::create_symlink("../sources/intro.js", dir / "code/intro.js");
    const auto loaded = project::load_project_from_root(dir.path());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->scenes[0].absolute_code_path, (dir / "sources/intro.js").string());
}

TEST(ProjectWriteTarget, ResolvesTheFolderAndKeepsTheName)
{
    test_support::TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_symlink("real", dir / "scenes");
    // new.json is never created; the folder part goes through the link to real/, and the file name
    // is appended as given.
    auto target = project::project_write_target(dir.path(), "scenes/new.json");
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(*target, dir / "real/new.json");
}

TEST(ProjectWriteTarget, RefusesAFolderOutsideAMissingFolderAndNamesThatAreNoFile)
{
    test_support::TempDir dir;
    test_support::TempDir outside;
    fs::create_symlink(outside.path(), dir / "scenes");
    // The message names the linked folder, not the new file inside it.
    EXPECT_EQ(project::project_write_target(dir.path(), "scenes/new.json").error(),
        "Project file " + (dir / "scenes").string() + " resolves outside the selected project folder.");
    EXPECT_EQ(project::project_write_target(dir.path(), "missing/new.json").error(),
        "Could not resolve " + (dir / "missing").string() + ": No such file or directory (os error 2)");
    // The text shows ".." as it was passed, without the project root in front.
    EXPECT_EQ(project::project_write_target(dir.path(), "..").error(),
        "Project file .. resolves outside the selected project folder.");
    EXPECT_FALSE(project::project_write_target(dir.path(), "../x.json"));
}
