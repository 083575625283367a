/*
 * Tests the rule that decides which files on disk may be served as assets, and the content type
 * they get. Folders or files are allowed first, then a lookup answers Allowed, Forbidden or
 * NotFound for a path. Both sides are judged by where they really lead, with links and dot-dot
 * resolved, and compared by whole path components. allow_project_folder is stricter than allow: it
 * takes a folder only when the given path is already its real one.
 */
#include "project/files.h"
#include "shell/transport/asset_scope.h"
#include "support/temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <thread>

using namespace shell;
namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, std::string_view text = "x")
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

} // namespace

TEST(PathWithin, ComparesWholeComponents)
{
    struct Case {
        const char* root;
        const char* path;
        bool within;
    };
    // /a/bc begins with the text /a/b but is another component, so a plain prefix test would be
    // wrong for it. A folder lies within itself, and a trailing slash on the root changes nothing.
    const Case cases[] = {
        {"/a/b", "/a/b", true},
        {"/a/b", "/a/b/c", true},
        {"/a/b", "/a/b/c/d.png", true},
        {"/a/b", "/a/bc", false},
        {"/a/b", "/a/bc/d", false},
        {"/a/b", "/a", false},
        {"/a/b", "/x/a/b", false},
        {"/", "/anything/at/all", true},
        {"/a/b/", "/a/b/c", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(project::path_within(c.root, c.path), c.within) << c.root << " " << c.path;
}

TEST(AllowedAssets, StartsEmptyAndForbidsEveryFile)
{
    test_support::TempDir dir;
    write_file(dir.path() / "a.png");
    AllowedAssets scope;
    EXPECT_EQ(scope.lookup(dir.path() / "a.png").answer, AssetAnswer::Forbidden);
}

TEST(AllowedAssets, AllowsEveryFileBelowAnAllowedFolderAndNothingBeside)
{
    test_support::TempDir dir;
    write_file(dir.path() / "project/assets/deep/clip.mp4");
    // The sibling's name begins with the allowed folder's name, which must not be enough.
    write_file(dir.path() / "project/assets-old/clip.mp4");
    write_file(dir.path() / "project/project.json");
    AllowedAssets scope;
    scope.allow(dir.path() / "project/assets");

    auto inside = scope.lookup(dir.path() / "project/assets/deep/clip.mp4");
    EXPECT_EQ(inside.answer, AssetAnswer::Allowed);
    EXPECT_EQ(inside.file, dir.path() / "project/assets/deep/clip.mp4");
    EXPECT_EQ(scope.lookup(dir.path() / "project/assets-old/clip.mp4").answer, AssetAnswer::Forbidden);
    EXPECT_EQ(scope.lookup(dir.path() / "project/project.json").answer, AssetAnswer::Forbidden);
}

TEST(AllowedAssets, DotDotCannotClimbOutOfAnAllowedFolder)
{
    test_support::TempDir dir;
    write_file(dir.path() / "secret.txt");
    fs::create_directories(dir.path() / "assets");
    AllowedAssets scope;
    scope.allow(dir.path() / "assets");
    // The path begins with the allowed folder but resolves to a file beside it.
    EXPECT_EQ(scope.lookup(dir.path() / "assets/../secret.txt").answer, AssetAnswer::Forbidden);
}

TEST(AllowedAssets, ALinkIsJudgedByWhereItPoints)
{
    test_support::TempDir dir;
    write_file(dir.path() / "outside/secret.txt");
    write_file(dir.path() / "assets/real.png");
    // Two links lead from the allowed folder to the outside, one to a file and one to a folder;
    // the third leads from beside it to the inside.
    fs::create_symlink(dir.path() / "outside/secret.txt", dir.path() / "assets/link.txt");
    fs::create_directory_symlink(dir.path() / "outside", dir.path() / "assets/linked-folder");
    fs::create_directory_symlink(dir.path() / "assets", dir.path() / "alias");
    AllowedAssets scope;
    scope.allow(dir.path() / "assets");

    EXPECT_EQ(scope.lookup(dir.path() / "assets/link.txt").answer, AssetAnswer::Forbidden);
    EXPECT_EQ(scope.lookup(dir.path() / "assets/linked-folder/secret.txt").answer, AssetAnswer::Forbidden);
    // A link from elsewhere into the allowed folder reaches the allowed file itself.
    auto through_alias = scope.lookup(dir.path() / "alias/real.png");
    EXPECT_EQ(through_alias.answer, AssetAnswer::Allowed);
    // The answer carries the resolved path, not the one asked for, so it names the very file that
    // was judged.
    EXPECT_EQ(through_alias.file, dir.path() / "assets/real.png");
}

TEST(AllowedAssets, AnAllowedFolderReachedThroughALinkIsStoredResolved)
{
    test_support::TempDir dir;
    write_file(dir.path() / "real/a.png");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    AllowedAssets scope;
    scope.allow(dir.path() / "link");
    // Asking by the real path works only because allow resolved the link.
    EXPECT_EQ(scope.lookup(dir.path() / "real/a.png").answer, AssetAnswer::Allowed);
}

TEST(AllowedAssets, MissingFilesInsideAreNotFoundAndOutsideForbidden)
{
    test_support::TempDir dir;
    fs::create_directories(dir.path() / "assets");
    AllowedAssets scope;
    scope.allow(dir.path() / "assets");
    // Inside an allowed folder a missing file is NotFound, and so is the folder itself, which is
    // no file. Outside, a missing file gets the same answer as an existing one, so the answer does
    // not tell whether it is there.
    EXPECT_EQ(scope.lookup(dir.path() / "assets/missing.png").answer, AssetAnswer::NotFound);
    EXPECT_EQ(scope.lookup(dir.path() / "assets").answer, AssetAnswer::NotFound);
    EXPECT_EQ(scope.lookup(dir.path() / "elsewhere/missing.png").answer, AssetAnswer::Forbidden);
}

TEST(AllowedAssets, AFolderAllowedBeforeItExistsCoversItOnceCreated)
{
    test_support::TempDir dir;
    AllowedAssets scope;
    // Neither folder exists yet, so allowing must not depend on finding the path on disk.
    scope.allow(dir.path() / "later/assets");
    write_file(dir.path() / "later/assets/a.png");
    EXPECT_EQ(scope.lookup(dir.path() / "later/assets/a.png").answer, AssetAnswer::Allowed);
}

TEST(AllowedAssets, AnAllowedFileIsAllowedAloneNotItsSiblings)
{
    test_support::TempDir dir;
    write_file(dir.path() / "picked.png");
    write_file(dir.path() / "picked.png.bak");
    write_file(dir.path() / "other.png");
    AllowedAssets scope;
    scope.allow(dir.path() / "picked.png");
    EXPECT_EQ(scope.lookup(dir.path() / "picked.png").answer, AssetAnswer::Allowed);
    EXPECT_EQ(scope.lookup(dir.path() / "picked.png.bak").answer, AssetAnswer::Forbidden);
    EXPECT_EQ(scope.lookup(dir.path() / "other.png").answer, AssetAnswer::Forbidden);
}

TEST(AllowedAssets, RelativeRequestsAreForbidden)
{
    AllowedAssets scope;
    // The root covers every absolute path, so the refusal can only come from the request being
    // relative.
    scope.allow("/");
    EXPECT_EQ(scope.lookup("etc/hostname").answer, AssetAnswer::Forbidden);
}

TEST(AllowedAssets, AllowingAndLookingUpFromManyThreadsAtOnceIsSafe)
{
    test_support::TempDir dir;
    for (int i = 0; i < 8; ++i)
        write_file(dir.path() / ("f" + std::to_string(i)) / "a.png");
    // The scope and the temporary folder are declared before the threads, so the threads are
    // joined before either is destroyed.
    AllowedAssets scope;
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            fs::path folder = dir.path() / ("f" + std::to_string(i));
            for (int round = 0; round < 50; ++round) {
                scope.allow(folder);
                EXPECT_EQ(scope.lookup(folder / "a.png").answer, AssetAnswer::Allowed);
            }
        });
    }
}

TEST(ContentTypeFor, KnowsTheMediaTheEditorShowsWhateverTheCase)
{
    // A capital extension must give the same type as a small one; a name without an extension gets
    // the same default as an unknown one.
    EXPECT_EQ(content_type_for("/a/b.PNG"), "image/png");
    EXPECT_EQ(content_type_for("/a/b.mp4"), "video/mp4");
    EXPECT_EQ(content_type_for("/a/b.svg"), "image/svg+xml");
    EXPECT_EQ(content_type_for("/a/b.glb"), "model/gltf-binary");
    EXPECT_EQ(content_type_for("/a/b.unknown"), "application/octet-stream");
    EXPECT_EQ(content_type_for("/a/noextension"), "application/octet-stream");
}

TEST(AllowedAssets, AProjectFolderIsAllowedOnlyAsTheCanonicalFolderItNames)
{
    test_support::TempDir dir;
    // The temporary folder may itself be reached through a link. Made canonical first, it leaves
    // each row to be refused for its own reason.
    const fs::path home = fs::canonical(dir.path());
    write_file(home / "outside/secret.png");
    write_file(home / "plain/assets/logo.png");
    fs::create_directories(home / "linked-out");
    fs::create_directory_symlink(home / "outside", home / "linked-out/assets");
    write_file(home / "linked-in/real/logo.png");
    fs::create_directory_symlink(home / "linked-in/real", home / "linked-in/assets");
    struct Case {
        fs::path folder;
        bool allowed;
    };
    // linked-in/assets is refused even though its link stays inside the same folder, because the
    // path it resolves to, linked-in/real, is not the one given.
    const Case cases[] = {
        {home / "plain/assets", true},
        {home / "linked-out/assets", false},
        {home / "linked-in/assets", false},
        {home / "plain/../outside", false},
        {home / "plain/missing", false},
        {"plain/assets", false},
    };
    for (const auto& c : cases) {
        AllowedAssets scope;
        EXPECT_EQ(scope.allow_project_folder(c.folder), c.allowed) << c.folder;
        // A refused folder must leave no trace in the scope: neither it nor the target of its link
        // may become readable.
        EXPECT_EQ(scope.lookup(home / "outside/secret.png").answer, AssetAnswer::Forbidden) << c.folder;
        EXPECT_EQ(scope.lookup(home / "linked-in/real/logo.png").answer, AssetAnswer::Forbidden) << c.folder;
        EXPECT_EQ(scope.lookup(home / "plain/assets/logo.png").answer,
            c.allowed ? AssetAnswer::Allowed : AssetAnswer::Forbidden)
            << c.folder;
    }
}
