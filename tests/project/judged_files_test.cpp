// What an undo acts on is what it judged: a file that is not the change's own stays where it is,
// whole, whatever another program does meanwhile and wherever a kill stops the undo; and an install
// is taken for done only once the mark that says so is on disk. Told by outcomes (which bytes end
// at which path, what the replies say), whichever way the undo sets a file aside to judge it.

#include "platform/crypto.h"
#include "platform/write_watch.h"
#include "project/active.h"
#include "project/asset_import.h"
#include "project/file_limits.h"
#include "project/held_import.h"
#include "project/project_store.h"
#include "support/files.h"
#include "support/open_project.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"
#include "support/write_log.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// An import of "first.svg" and "second.svg" whose second copy fails to take its name; at that
// moment another program's file is put at the first copy's path (`replace_first`), so that the
// undo finds a file there that is not the import's own.
struct FailingImport {
    test_support::TempDir dir;
    fs::path root;
    fs::path picked;
    fs::path first;
    fs::path second;

    FailingImport()
        : root(fs::canonical(dir.path()) / "project")
        , picked(fs::canonical(dir.path()) / "picked")
        , first(root / "assets" / "first.svg")
        , second(root / "assets" / "second.svg")
    {
        fs::create_directories(root);
        test_support::write_sample_project(root, {test_support::sample_scene("intro")});
        fs::create_directories(picked);
        test_support::write_text(picked / "first.svg", test_support::asset_bytes(2'000, 'a'));
        test_support::write_text(picked / "second.svg", test_support::asset_bytes(2'500, 'b'));
    }

    // Runs the import; `replace_first` runs when the second copy's rename comes (which fails), and
    // `at_undo_change(n)` before the undo's nth change after it. Gives the import's reply.
    Result<std::vector<model::ProjectAsset>> run(
        const std::function<void()>& replace_first, const std::function<void(int)>& at_undo_change)
    {
        test_support::NoAssetScope scope;
        project::ActiveRoot active("Project state lock was poisoned.");
        if (auto opened = project::open_project(scope, active, root.string()); !opened)
            return fail(opened.error());
        int changes = -1;
        test_support::ChosenChanges chooser([&](std::string_view what, const fs::path& path) {
            if (changes < 0) {
                if (what != "rename" || path != second) return 0;
                changes = 0;
                replace_first();
                return EIO;
            }
            at_undo_change(++changes);
            return 0;
        });
        const std::vector<std::string> sources {
            (picked / "first.svg").string(), (picked / "second.svg").string()};
        return project::import_assets(active, sources, std::nullopt);
    }
};

struct stat judged_status_of(const fs::path& path)
{
    struct stat status { };
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

} // namespace

// Another program renames its file onto the first copy's path at each change of the undo in turn,
// while the user's file stands there: the undo puts the user's file back only where nothing took
// the path, so the other program's file stays, whole.
TEST(JudgedFiles, AnotherProgramsFileThatTookThePathWhileTheUndoJudgedTheOneThereStays)
{
    if (!files::fail_changes({})) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    const std::string users = test_support::asset_bytes(1'500, 'u');
    const std::string theirs = test_support::asset_bytes(1'700, 't');
    for (int racing_at = 1;; ++racing_at) {
        SCOPED_TRACE(fmt::format("another program's file renamed in at change {} of the undo", racing_at));
        FailingImport import;
        test_support::write_text(import.dir / "users.svg", users);
        test_support::write_text(import.dir / "theirs.svg", theirs);
        bool raced = false;
        const auto imported = import.run([&] { fs::rename(import.dir / "users.svg", import.first); },
            [&](int change) {
                if (change != racing_at) return;
                fs::rename(import.dir / "theirs.svg", import.first);
                raced = true;
            });
        EXPECT_FALSE(imported);
        if (!raced) break;
        EXPECT_EQ(test_support::read_text(import.first), theirs);
        ASSERT_TRUE(test_support::open_project_at(import.root));
        EXPECT_EQ(test_support::read_text(import.first), theirs);
        EXPECT_FALSE(fs::exists(import.second));
    }
}

// A file larger than any asset at the first copy's path is not the import's: the undo leaves it at
// its path, the same file, and the project opens with it there.
TEST(JudgedFiles, AFileLargerThanAnyAssetStaysAtItsPath)
{
    if (!files::fail_changes({})) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    FailingImport import;
    const fs::path large = import.dir / "large.svg";
    {
        // Sparse: its size says more than any asset, and it takes no room on the disk.
        const int fd = ::open(large.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(project::max_asset_bytes + 1)), 0);
        ::close(fd);
    }
    const ino_t inode = judged_status_of(large).st_ino;
    const auto imported = import.run([&] { fs::rename(large, import.first); }, [](int) {});
    ASSERT_FALSE(imported);
    EXPECT_EQ(judged_status_of(import.first).st_ino, inode) << imported.error();
    EXPECT_EQ(static_cast<uint64_t>(judged_status_of(import.first).st_size), project::max_asset_bytes + 1);
    (void)test_support::open_project_at(import.root);
    EXPECT_EQ(judged_status_of(import.first).st_ino, inode);
    EXPECT_FALSE(fs::exists(import.second));
}

// The undo killed at each of its changes in turn, while the user's file stands at the first copy's
// path: the next open finishes the judgement it finds cut short, and the user's file is back at its
// path, whole, wherever the kill left it.
TEST(JudgedFiles, AFileAnUndoCutShortLeftAsideIsJudgedAndGoesBackToItsPath)
{
    if (!files::fail_changes({})) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    const std::string users = test_support::asset_bytes(1'500, 'u');
    for (int killed_at = 1;; ++killed_at) {
        SCOPED_TRACE(fmt::format("killed at change {} of the undo", killed_at));
        FailingImport import;
        test_support::write_text(import.dir / "users.svg", users);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            (void)import.run([&] { fs::rename(import.dir / "users.svg", import.first); },
                [&](int change) {
                    if (change == killed_at) ::kill(::getpid(), SIGKILL);
                });
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
        const auto opened = test_support::open_project_at(import.root);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(test_support::read_text(import.first), users);
        EXPECT_FALSE(fs::exists(import.second));
        if (!killed) break;
    }
}

// The mark that an install is done is one rename: refused, the install is not taken for done (the
// call fails and the next open takes it back); made although its folder could not go to disk, it is
// in place for every process, and the install stands.
TEST(JudgedFiles, AnInstallIsDoneOnlyOnceItsMarkTookItsName)
{
    if (!files::fail_changes({})) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    for (const bool rename_refused : {true, false}) {
        SCOPED_TRACE(rename_refused ? "the mark's rename refused" : "the mark's folder not flushed");
        test_support::TempDir dir;
        const fs::path root = fs::canonical(dir.path());
        test_support::write_sample_project(root, {test_support::sample_scene("intro")});
        ASSERT_TRUE(test_support::open_project_at(root));
        // Installed: the site's photo at its path, the user's photo it replaced waiting in the held
        // folder; the manifest the record names is not the one on disk.
        const fs::path held = root / "assets" / "website-import.0123456789abcdef0123456789abcdef.incoming";
        fs::create_directories(held);
        const std::string original = "photo.1123456789abcdef0123456789abcdef.incoming";
        test_support::write_text(held / original, "the user's photo");
        test_support::write_text(root / "assets/photo.png", "the site's photo");
        project::HeldImportRecord record;
        record.manifest_sha256 = std::string(64, '0');
        record.files.push_back({"assets/photo.png", "photo.2123456789abcdef0123456789abcdef.incoming",
            original, crypto::sha256_hex("the site's photo")});
        ASSERT_TRUE(project::write_held_import_record(held, record));

        Result<void> marked;
        {
            test_support::ChosenChanges chooser([&](std::string_view what, const fs::path& path) {
                const bool mark = what == "rename" && path.filename() == project::held_import_installed_name;
                return mark && rename_refused ? EIO : 0;
            });
            test_support::FailingFolderFlushes flushes(rename_refused ? fs::path() : held, EIO);
            marked = project::mark_held_import_installed(held);
        }
        ASSERT_TRUE(test_support::open_project_at(root));
        if (rename_refused) {
            ASSERT_FALSE(marked);
            EXPECT_TRUE(
                marked.error().starts_with("Could not mark the install done in " + held.string() + ": "))
                << marked.error();
            EXPECT_EQ(test_support::read_text(root / "assets/photo.png"), "the user's photo");
        } else {
            EXPECT_TRUE(marked) << marked.error();
            EXPECT_EQ(test_support::read_text(root / "assets/photo.png"), "the site's photo");
        }
        EXPECT_FALSE(fs::exists(held));
    }
}
