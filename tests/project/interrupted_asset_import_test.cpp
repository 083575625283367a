// A local import of assets as a kill leaves it: its record names the file it copied, and its held
// folder holds the assets manifest it replaced. The next open takes back an import whose manifest is
// still held (the copy goes, the manifest goes back) and keeps one that was on disk; a file that
// came to the recorded path since, with other bytes, stays.

#include "platform/crypto.h"
#include "platform/json/writer.h"
#include "project/active.h"
#include "project/asset_import.h"
#include "project/assets_store.h"
#include "project/change_guards.h"
#include "support/asset_manifest_checks.h"
#include "support/files.h"
#include "support/open_project.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"
#include "support/write_log.h"

#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::set<std::string> listed_paths(const fs::path& root)
{
    std::set<std::string> paths;
    for (const auto& [path, sha] : test_support::manifest_entries(root))
        paths.insert(path);
    return paths;
}

} // namespace

TEST(InterruptedAssetImport, AnOpenTakesBackAnImportWhoseManifestIsHeldAndKeepsOneThatWasOnDisk)
{
    struct Case {
        const char* what;
        // The held folder left, or none.
        const char* held;
        // Whether the record names the copy's bytes, or other bytes than the file at its path has.
        bool same_bytes;
        bool copy_stays;
    };
    const Case cases[] = {
        {"killed while the manifest was held", "asset-import.held", true, false},
        {"a file of other bytes at the recorded path", "asset-import.held", false, true},
        {"killed once the import was marked done", "asset-import.done", true, true},
        {"killed with only the record left", nullptr, true, true},
    };
    const std::string picture = test_support::asset_bytes(2'000, 'p');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::TempDir dir;
        const fs::path root = dir.path();
        test_support::write_sample_project(root, {test_support::sample_scene("intro")});
        test_support::write_text(root / "assets" / "kept.svg", test_support::asset_bytes(1'000, 'k'));
        ASSERT_TRUE(project::list_assets_from_root(root));
        const fs::path manifest = root / "assets.manifest.json";
        const std::string before = test_support::read_text(manifest);

        // The import held the manifest, copied the picture and wrote the manifest that lists it.
        fs::create_directories(root / ".kestrovan");
        if (c.held) {
            fs::create_directories(root / ".kestrovan" / c.held);
            fs::create_hard_link(manifest, root / ".kestrovan" / c.held / "0-assets.manifest.json");
        }
        test_support::write_text(root / "assets" / "picture.svg", picture);
        ASSERT_TRUE(project::list_assets_from_root(root));
        ASSERT_EQ(listed_paths(root), (std::set<std::string> {"assets/kept.svg", "assets/picture.svg"}));
        const std::string recorded = c.same_bytes ? crypto::sha256_hex(picture) : std::string(64, '0');
        test_support::write_text(root / project::asset_import_record,
            json::to_compact(json::Object {{"copies",
                json::Array {json::Object {{"path", "assets/picture.svg"}, {"sha256", recorded}}}}})
                + "\n");

        const auto project = test_support::open_project_at(root);
        ASSERT_TRUE(project) << project.error();
        EXPECT_FALSE(fs::exists(root / project::asset_import_record));
        EXPECT_FALSE(project::held_copies_left(root, project::asset_import_held));
        EXPECT_EQ(fs::exists(root / "assets" / "picture.svg"), c.copy_stays);
        if (c.copy_stays) {
            EXPECT_EQ(listed_paths(root), (std::set<std::string> {"assets/kept.svg", "assets/picture.svg"}));
        } else {
            EXPECT_EQ(listed_paths(root), std::set<std::string> {"assets/kept.svg"});
            EXPECT_EQ(test_support::read_text(manifest), before);
        }
    }
}

namespace {

// A project holding "assets/kept.svg", listed, and a file to import beside it.
struct ImportRace {
    test_support::TempDir dir;
    fs::path root;
    const std::string theirs = test_support::asset_bytes(3'000, 't');

    ImportRace()
        : root(fs::canonical(dir.path()))
    {
        test_support::write_sample_project(root, {test_support::sample_scene("intro")});
        test_support::write_text(root / "assets" / "kept.svg", test_support::asset_bytes(1'000, 'k'));
        EXPECT_TRUE(project::list_assets_from_root(root));
        test_support::write_text(dir / "theirs.svg", theirs);
    }
    // Another program renames its file onto `path`, as a sync client puts a file in place.
    void race_onto(const fs::path& path) { fs::rename(dir / "theirs.svg", path); }
};

} // namespace

// Another program renames its file onto the recorded copy of a killed import while the open judges
// what stands there, at each change the open makes in turn: the open removes only what it moved
// aside and judged to be the copy, so the other program's file stays at the path, whole, and the
// project opens.
TEST(InterruptedAssetImport, AFileAnotherProgramRenamesOntoTheCopyWhileTheOpenJudgesItStays)
{
    if (!files::fail_changes({})) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    const std::string picture = test_support::asset_bytes(2'000, 'p');
    for (int racing_at = 1;; ++racing_at) {
        SCOPED_TRACE(fmt::format("another program's file renamed in at change {}", racing_at));
        ImportRace race;
        const fs::path& root = race.root;
        const fs::path copy = root / "assets" / "picture.svg";
        // Killed while the manifest was held, the picture copied and listed.
        fs::create_directories(root / ".kestrovan" / "asset-import.held");
        fs::create_hard_link(root / "assets.manifest.json",
            root / ".kestrovan" / "asset-import.held" / "0-assets.manifest.json");
        test_support::write_text(copy, picture);
        ASSERT_TRUE(project::list_assets_from_root(root));
        test_support::write_text(root / project::asset_import_record,
            json::to_compact(json::Object {{"copies",
                json::Array {
                    json::Object {{"path", "assets/picture.svg"}, {"sha256", crypto::sha256_hex(picture)}}}}})
                + "\n");

        int changes = 0;
        bool raced = false;
        Result<model::LoadedProject> opened = fail("not opened");
        {
            test_support::ChosenChanges racer([&](std::string_view, const fs::path&) {
                if (++changes == racing_at) {
                    race.race_onto(copy);
                    raced = true;
                }
                return 0;
            });
            opened = test_support::open_project_at(root);
        }
        if (!raced) break;
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(test_support::read_text(copy), race.theirs);
        EXPECT_FALSE(fs::exists(root / project::asset_import_record));
        EXPECT_FALSE(project::held_copies_left(root, project::asset_import_held));
    }
}

// An import fails at its second copy, and another program renames its file onto the first copy
// while the undo judges it, at each change the undo makes in turn: the undo removes only what it
// moved aside and judged to be its copy, so the other program's file stays at the path, whole.
TEST(InterruptedAssetImport, AFileAnotherProgramRenamesOntoACopyWhileTheImportsUndoJudgesItStays)
{
    if (!files::fail_changes({})) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    for (int racing_at = 1;; ++racing_at) {
        SCOPED_TRACE(fmt::format("another program's file renamed in at change {} of the undo", racing_at));
        ImportRace race;
        const fs::path& root = race.root;
        const fs::path picked = race.dir / "picked";
        fs::create_directories(picked);
        test_support::write_text(picked / "first.svg", test_support::asset_bytes(2'000, 'a'));
        test_support::write_text(picked / "second.svg", test_support::asset_bytes(2'500, 'b'));
        test_support::NoAssetScope scope;
        project::ActiveRoot active("Project state lock was poisoned.");
        ASSERT_TRUE(project::open_project(scope, active, root.string()));
        const fs::path first = root / "assets" / "first.svg";
        const fs::path second = root / "assets" / "second.svg";

        // Changes counted from the failed one on: the undo's.
        int changes = -1;
        bool raced = false;
        Result<std::vector<model::ProjectAsset>> imported = fail("not imported");
        {
            test_support::ChosenChanges racer([&](std::string_view what, const fs::path& path) {
                if (changes < 0) {
                    if (what != "rename" || path != second) return 0;
                    changes = 0;
                    return EIO;
                }
                if (++changes == racing_at) {
                    race.race_onto(first);
                    raced = true;
                }
                return 0;
            });
            const std::vector<std::string> sources {
                (picked / "first.svg").string(), (picked / "second.svg").string()};
            imported = project::import_assets(active, sources, std::nullopt);
        }
        ASSERT_GE(changes, 0) << "the second copy never took its name: "
                              << (imported ? "" : imported.error());
        EXPECT_FALSE(imported);
        if (!raced) break;
        EXPECT_EQ(test_support::read_text(first), race.theirs);
        EXPECT_FALSE(fs::exists(second));
        ASSERT_TRUE(test_support::open_project_at(root));
        EXPECT_EQ(test_support::read_text(first), race.theirs);
    }
}

namespace {

constexpr int cannot_mount = 77;

// Runs `body` in a child process with a mount namespace of its own, in which each folder of
// `mounts` in turn is a tmpfs of the given size: a file system apart from the one it lies in, as a
// media disk, a bind mount or a subvolume is. Gives the child's exit: 0 when `body` passed, 1 when
// it failed, cannot_mount where the machine does not let a test mount one (no privilege, no
// namespaces).
int on_file_systems_of_their_own(
    const std::vector<std::pair<fs::path, std::string>>& mounts, const std::function<void()>& body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(cannot_mount);
        for (const auto& [folder, size] : mounts) {
            std::error_code ignored;
            fs::create_directories(folder, ignored);
            if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
                ::_exit(cannot_mount);
        }
        body();
        ::_exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 1;
    return WEXITSTATUS(status);
}

// Fills the file system of `filler` but for one page (4 KiB): room for a record, not for more.
void fill_but_one_page(const fs::path& filler)
{
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(65'536, 'f');
    off_t written = 0;
    for (;;) {
        const ssize_t wrote = ::write(fd, chunk.data(), chunk.size());
        if (wrote <= 0) break;
        written += wrote;
    }
    ASSERT_GT(written, 4'096);
    ASSERT_EQ(::ftruncate(fd, written - 4'096), 0);
    ::close(fd);
}

std::vector<std::string> hidden_names_in(const fs::path& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().native().starts_with(".")) found.push_back(entry.path().filename());
    return found;
}

} // namespace

// "assets" on a file system of its own, ".kestrovan" on the project's: an import cut short after
// its copy took its name (by a failed manifest write, by the project's own disk filling up while
// "assets" has room, or by a kill) is settled, the copy judged beside itself in "assets", and the
// project opens with the manifest it had and nothing left aside.
TEST(InterruptedAssetImport, AnImportCutShortWithAssetsOnAFileSystemOfItsOwnIsSettled)
{
    if (!files::fail_changes({})) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    enum class Cut { FailedManifestWrite, FullProjectDisk, KilledAfterTheCopy };
    for (const Cut cut : {Cut::FailedManifestWrite, Cut::FullProjectDisk, Cut::KilledAfterTheCopy}) {
        SCOPED_TRACE(cut == Cut::FailedManifestWrite ? "a failed manifest write"
                : cut == Cut::FullProjectDisk        ? "the project's disk full, the assets disk not"
                                                     : "killed after the copy");
        test_support::TempDir dir;
        const fs::path root = fs::canonical(dir.path()) / "project";
        fs::create_directories(root);
        const fs::path picked = fs::canonical(dir.path()) / "picture.svg";
        const std::string picture = test_support::asset_bytes(2'000, 'p');
        test_support::write_text(picked, picture);
        std::vector<std::pair<fs::path, std::string>> mounts {{root / "assets", "64m"}};
        if (cut == Cut::FullProjectDisk) mounts.insert(mounts.begin(), {root, "4m"});

        const int exit = on_file_systems_of_their_own(mounts, [&] {
            test_support::write_sample_project(root, {test_support::sample_scene("intro")});
            test_support::write_text(root / "assets" / "kept.svg", test_support::asset_bytes(1'000, 'k'));
            ASSERT_TRUE(project::list_assets_from_root(root));
            const fs::path manifest = root / "assets.manifest.json";
            const std::string before = test_support::read_text(manifest);
            const fs::path copy = root / "assets" / "picture.svg";

            if (cut != Cut::KilledAfterTheCopy) {
                test_support::NoAssetScope scope;
                project::ActiveRoot active("Project state lock was poisoned.");
                ASSERT_TRUE(project::open_project(scope, active, root.string()));
                const fs::path filler = root / "filler";
                if (cut == Cut::FullProjectDisk) fill_but_one_page(filler);
                bool failed = cut == Cut::FullProjectDisk;
                Result<std::vector<model::ProjectAsset>> imported = fail("not imported");
                {
                    test_support::ChosenChanges failing([&](std::string_view what, const fs::path& path) {
                        if (what != "rename" || path != manifest || failed) return 0;
                        failed = true;
                        return EIO;
                    });
                    imported = project::import_assets(active, std::vector {picked.string()}, std::nullopt);
                }
                ASSERT_TRUE(failed);
                ASSERT_FALSE(imported);
                // The copy took its name: it is the manifest that could not be written.
                EXPECT_NE(imported.error().find(manifest.string()), std::string::npos) << imported.error();
                // Settled in the import itself: nothing is left for the next open.
                EXPECT_EQ(imported.error().find("until the project is opened again"), std::string::npos)
                    << imported.error();
                fs::remove(filler);
            } else {
                fs::create_directories(root / ".kestrovan" / "asset-import.held");
                fs::create_hard_link(
                    manifest, root / ".kestrovan" / "asset-import.held" / "0-assets.manifest.json");
                test_support::write_text(copy, picture);
                ASSERT_TRUE(project::list_assets_from_root(root));
                test_support::write_text(root / project::asset_import_record,
                    json::to_compact(json::Object {{"copies",
                        json::Array {json::Object {
                            {"path", "assets/picture.svg"}, {"sha256", crypto::sha256_hex(picture)}}}}})
                        + "\n");
            }

            const auto opened = test_support::open_project_at(root);
            ASSERT_TRUE(opened) << opened.error();
            EXPECT_FALSE(fs::exists(copy));
            EXPECT_EQ(listed_paths(root), std::set<std::string> {"assets/kept.svg"});
            EXPECT_EQ(test_support::read_text(manifest), before);
            EXPECT_FALSE(fs::exists(root / project::asset_import_record));
            EXPECT_FALSE(project::held_copies_left(root, project::asset_import_held));
            EXPECT_EQ(hidden_names_in(root / "assets"), std::vector<std::string> {});
        });
        if (exit == cannot_mount) GTEST_SKIP() << "this machine does not let a test mount a file system";
        EXPECT_EQ(exit, 0) << "the child's failures are above";
    }
}
