// Leftovers of killed operations beside a project, in its "assets" and in its ".kestrovan":
// opening removes the staging folders and downloads whose maker is gone, settling a held folder by
// its record first, and leaves alone those a live process holds and every other name.

#include "platform/crypto.h"
#include "platform/write_watch.h"
#include "project/assets_store.h"
#include "project/change_guards.h"
#include "project/held_import.h"
#include "project/leftovers.h"
#include "support/asset_manifest_checks.h"
#include "support/files.h"
#include "support/open_project.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"
#include "support/write_log.h"

#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* id = "0123456789abcdef0123456789abcdef";

// A process of its own that makes and holds `folder` (or holds the file `file`) the way an
// operation does, then stops; killed when the holder goes.
class Holder {
public:
    static Holder folder(const fs::path& folder) { return Holder(folder, true); }
    static Holder file(const fs::path& file) { return Holder(file, false); }
    Holder(Holder&& other) noexcept
        : m_pid(std::exchange(other.m_pid, -1))
    {
    }
    ~Holder() { kill(); }
    void kill()
    {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    Holder(const fs::path& path, bool folder)
    {
        m_pid = ::fork();
        if (m_pid == 0) {
            int fd = -1;
            if (folder) {
                fd = project::make_held_folder(path);
            } else {
                const int parent = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
                fd = ::openat(parent, path.filename().c_str(), O_WRONLY | O_CREAT, 0666);
                if (fd >= 0 && !project::hold_in_place(parent, path.filename().c_str(), fd)) fd = -1;
            }
            ::raise(fd >= 0 ? SIGSTOP : SIGABRT);
            ::_exit(0);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(m_pid, &status, WUNTRACED), m_pid);
        EXPECT_TRUE(WIFSTOPPED(status)) << "the holder could not make " << path;
    }
    pid_t m_pid = -1;
};

} // namespace

TEST(Leftovers, OpeningRemovesOnlyDeadStagingFoldersAndDownloadsOfThisProject)
{
    test_support::TempDir parent;
    const fs::path root = parent / "launch";
    fs::create_directories(root);
    test_support::write_sample_project(root, {test_support::sample_scene("intro")});

    // Made by processes that were then killed: each kind the operations make.
    const std::vector<std::string> dead_folders {fmt::format(".launch.kestrovan-incoming-{}", id),
        fmt::format(".launch.kestrovan-managed-{}", id), fmt::format(".launch.kestrovan-cloud-copy-{}", id),
        fmt::format(".launch.kestrovan-create-{}", id)};
    const std::string dead_file = fmt::format("assets/photo.{}.incoming", id);
    for (const auto& name : dead_folders) {
        auto holder = Holder::folder(parent / name);
        test_support::write_text(parent / name / "project.json", "{}");
        fs::create_directories(parent / name / "assets");
        holder.kill();
    }
    Holder::file(root / dead_file).kill();
    // Held by live processes: a pull downloading, a download writing.
    const std::string live_folder = ".launch.kestrovan-incoming-fedcba9876543210fedcba9876543210";
    const std::string live_file = "assets/clip.fedcba9876543210fedcba9876543210.incoming";
    auto live_holder = Holder::folder(parent / live_folder);
    auto live_download = Holder::file(root / live_file);

    // Names that are not a leftover of this project, or not of a kind that may go.
    test_support::TempDir outside;
    test_support::write_text(outside / "keep.txt", "outside");
    const std::vector<std::string> others {
        fmt::format(".launch.kestrovan-restore-{}", id), // a backup being restored
        fmt::format(".other.kestrovan-incoming-{}", id), // another project's
        fmt::format(".launch.kestrovan-incoming-{}", "0123456789ABCDEF0123456789ABCDEF"),
        fmt::format(".launch.kestrovan-incoming-{}", "0123456789abcdef0123456789abcde"),
        fmt::format(".launch.kestrovan-incoming-{}x", id),
        fmt::format("launch.kestrovan-incoming-{}", id),
    };
    for (const auto& name : others)
        fs::create_directories(parent / name / "scenes");
    // A swap's replaced project, left beside the project when its move into the backups was cut
    // short: the open moves it there, where the user finds it.
    const std::string replaced = fmt::format(".launch.kestrovan-backup-{}", id);
    fs::create_directories(parent / replaced / "scenes");
    // A link and a plain file under a leftover's name: neither is a staging folder.
    fs::create_directory_symlink(outside.path(),
        parent / fmt::format(".launch.kestrovan-managed-{}", "1" + std::string(id).substr(1)));
    test_support::write_text(
        parent / fmt::format(".launch.kestrovan-create-{}", "2" + std::string(id).substr(1)), "x");
    fs::create_directories(root / "assets/deep");
    for (const std::string& name :
        {fmt::format("assets/deep/photo.{}.incoming", id), std::string("assets/photo.incoming"),
            fmt::format("assets/photo.{}.incoming.png", id), fmt::format("photo.{}.incoming", id)})
        test_support::write_text(root / name, "kept");

    const auto parent_before = test_support::entries_below(parent.path());
    const auto project = test_support::open_project_at(root);
    ASSERT_TRUE(project) << project.error();

    auto expected = parent_before;
    for (const auto& name : dead_folders)
        std::erase_if(expected,
            [&](const std::string& entry) { return entry == name || entry.starts_with(name + "/"); });
    expected.erase("launch/" + dead_file);
    std::erase_if(expected,
        [&](const std::string& entry) { return entry == replaced || entry.starts_with(replaced + "/"); });
    EXPECT_TRUE(
        fs::is_directory(root / ".kestrovan" / "backups" / fmt::format("before-cloud-{}", id) / "scenes"));
    // What opening itself adds to a project it opens.
    auto after = test_support::entries_below(parent.path());
    std::erase_if(after, [](const std::string& entry) { return entry.starts_with("launch/.kestrovan"); });
    std::erase_if(expected, [](const std::string& entry) { return entry.starts_with("launch/.kestrovan"); });
    EXPECT_EQ(after, expected);
    EXPECT_TRUE(fs::exists(parent / live_folder));
    EXPECT_TRUE(fs::exists(root / live_file));
    EXPECT_EQ(test_support::read_text(outside / "keep.txt"), "outside");

    // Once their makers are killed, the next open removes them too.
    live_holder.kill();
    live_download.kill();
    ASSERT_TRUE(test_support::open_project_at(root));
    EXPECT_FALSE(fs::exists(parent / live_folder));
    EXPECT_FALSE(fs::exists(root / live_file));
}

// A project folder whose name is 250 bytes long, of 255 that a file system allows: the staging
// folders beside it carry a part of its name of bounded length, so that their names fit, and one
// of its own, so that a dead one is removed with this project's and another project's whose name
// begins alike stays.
TEST(Leftovers, TheStagingFoldersOfAProjectWithAVeryLongNameFitAndAreItsOwn)
{
    test_support::TempDir parent;
    const std::string name(250, 'n');
    const std::string alike = std::string(240, 'n') + std::string(10, 'm');
    const std::string part = project::sibling_name_part(name);
    ASSERT_NE(part, project::sibling_name_part(alike));
    EXPECT_EQ(project::sibling_name_part("launch"), "launch");
    const std::string own = fmt::format(".{}.kestrovan-cloud-copy-{}", part, id);
    const std::string other
        = fmt::format(".{}.kestrovan-cloud-copy-{}", project::sibling_name_part(alike), id);
    EXPECT_LE(own.size(), 255u);
    for (const std::string& folder : {own, other})
        Holder::folder(parent / folder).kill();

    project::remove_dead_staging_folders(parent.path(), name);
    EXPECT_FALSE(fs::exists(parent / own));
    EXPECT_TRUE(fs::exists(parent / other));
}

TEST(Leftovers, AMakerWhoseFolderIsRemovedBeforeItHoldsItMakesItAgain)
{
    test_support::TempDir parent;
    const fs::path folder = parent / fmt::format(".launch.kestrovan-create-{}", id);
    // A clean-up that got there first holds the folder it is about to remove.
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    const int cleaner = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(cleaner, 0);
    ASSERT_EQ(::flock(cleaner, LOCK_EX), 0);
    const int parent_fd = ::open(parent.path().c_str(), O_RDONLY | O_DIRECTORY);
    const int maker = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    // The maker's hold finds the folder gone once the clean-up lets go.
    fs::remove(folder);
    ::close(cleaner);
    EXPECT_FALSE(project::hold_in_place(parent_fd, folder.filename().c_str(), maker));
    ::close(maker);
    // Making it holds a folder that is there.
    const int held = project::make_held_folder(folder);
    ASSERT_GE(held, 0);
    EXPECT_TRUE(fs::is_directory(folder));
    const int other = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), -1);
    ::close(other);
    ::close(held);
    ::close(parent_fd);
}

// A killed import's held folder at the top of "assets" is settled by its record before it goes:
// an original it renamed aside goes back over the image that took its place, and the manifest
// stays as the open finds it. A folder of that name without a record is not emptied: it goes only
// while empty.
TEST(Leftovers, AnImportsFolderIsSettledByItsRecordAndOneWithoutARecordGoesOnlyWhileEmpty)
{
    test_support::TempDir parent;
    const fs::path root = parent / "launch";
    fs::create_directories(root / "assets");
    test_support::write_sample_project(root, {test_support::sample_scene("intro")});
    ASSERT_TRUE(test_support::open_project_at(root));

    // Killed after the image took the place of the user's file, before the manifest.
    const fs::path held = root / "assets" / fmt::format("website-import.{}.incoming", id);
    fs::create_directories(held);
    const std::string original_name = fmt::format("photo.{}.incoming", "1" + std::string(id).substr(1));
    test_support::write_text(held / original_name, "the user's photo");
    test_support::write_text(root / "assets/photo.png", "the site's photo");
    project::HeldImportRecord record;
    record.manifest_sha256 = std::string(64, '0');
    record.files.push_back(
        {"assets/photo.png", fmt::format("photo.{}.incoming", "2" + std::string(id).substr(1)), original_name,
            crypto::sha256_hex("the site's photo")});
    ASSERT_TRUE(project::write_held_import_record(held, record));
    // Received images of a killed import that planned nothing yet.
    const fs::path receiving
        = root / "assets" / fmt::format("website-import.{}.incoming", "3" + std::string(id).substr(1));
    fs::create_directories(receiving);
    test_support::write_text(receiving / fmt::format("logo.{}.incoming", id), "received");
    ASSERT_TRUE(project::write_held_import_record(receiving, {}));
    // Folders of that name without a record: one holding a file, one empty.
    const fs::path unknown = root / "assets" / fmt::format("mine.{}.incoming", id);
    fs::create_directories(unknown);
    test_support::write_text(unknown / "keep.png", "kept");
    const fs::path empty = root / "assets" / fmt::format("empty.{}.incoming", id);
    fs::create_directories(empty);

    // Killed between the renames of a file system that cannot exchange names: the user's file
    // waits in the held folder and its path is empty.
    const fs::path aside
        = root / "assets" / fmt::format("website-import.{}.incoming", "4" + std::string(id).substr(1));
    fs::create_directories(aside);
    test_support::write_text(aside / original_name, "the user's logo");
    const std::string new_logo_name = fmt::format("logo.{}.incoming", "5" + std::string(id).substr(1));
    test_support::write_text(aside / new_logo_name, "the site's logo");
    record.files = {{"assets/logo.png", new_logo_name, original_name, crypto::sha256_hex("the site's logo")}};
    ASSERT_TRUE(project::write_held_import_record(aside, record));

    const auto project = test_support::open_project_at(root);
    ASSERT_TRUE(project) << project.error();
    EXPECT_EQ(test_support::read_text(root / "assets/logo.png"), "the user's logo");
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_EQ(test_support::read_text(root / "assets/photo.png"), "the user's photo");
    EXPECT_FALSE(fs::exists(held));
    EXPECT_FALSE(fs::exists(receiving));
    EXPECT_EQ(test_support::read_text(unknown / "keep.png"), "kept");
    EXPECT_FALSE(fs::exists(empty));
}

// A killed My Library download's held folder in ".kestrovan" is settled by its record: unless the
// manifest it names is on disk, the file it names goes, and only while it holds the downloaded
// bytes, so a user's own file at that path stays. A folder a live download holds is left alone.
TEST(Leftovers, ADownloadsFolderTakesOutOnlyItsOwnFileUnlessItsManifestIsOnDisk)
{
    test_support::TempDir parent;
    const fs::path root = parent / "launch";
    fs::create_directories(root / "assets");
    test_support::write_sample_project(root, {test_support::sample_scene("intro")});
    ASSERT_TRUE(test_support::open_project_at(root));
    const fs::path data = root / project::library_download_held_parent;
    const auto held_folder = [&](char first) {
        return data / fmt::format("library-download.{}.incoming", first + std::string(id).substr(1));
    };
    const auto download = [&](const fs::path& held, const std::string& name, std::string manifest_sha256) {
        project::HeldImportRecord record;
        record.manifest_sha256 = std::move(manifest_sha256);
        record.files.push_back({"assets/" + name, fmt::format("{}.{}.incoming", name, id), std::string(),
            crypto::sha256_hex("downloaded " + name)});
        return project::write_held_import_record(held, record);
    };
    const std::string other_manifest(64, '0');

    // Killed before its manifest was on disk, or in the undo of a failed write.
    const fs::path undone = held_folder('1');
    fs::create_directories(undone);
    test_support::write_text(root / "assets/brand.png", "downloaded brand.png");
    ASSERT_TRUE(download(undone, "brand.png", other_manifest));
    // Killed before its file took its name, which a user's own file took since.
    const fs::path never_placed = held_folder('2');
    fs::create_directories(never_placed);
    test_support::write_text(root / "assets/mine.png", "the user's own picture");
    ASSERT_TRUE(download(never_placed, "mine.png", other_manifest));
    // Killed after its manifest was on disk, before its record went.
    const fs::path done = held_folder('3');
    fs::create_directories(done);
    test_support::write_text(root / "assets/kept.png", "downloaded kept.png");
    const auto manifest = test_support::read_text(root / "assets.manifest.json");
    ASSERT_TRUE(download(done, "kept.png", crypto::sha256_hex(manifest)));
    // Still installing in another process.
    const fs::path live = held_folder('4');
    auto holder = Holder::folder(live);
    test_support::write_text(root / "assets/live.png", "downloaded live.png");
    ASSERT_TRUE(download(live, "live.png", other_manifest));

    const auto project = test_support::open_project_at(root);
    ASSERT_TRUE(project) << project.error();
    EXPECT_FALSE(fs::exists(root / "assets/brand.png"));
    EXPECT_EQ(test_support::read_text(root / "assets/mine.png"), "the user's own picture");
    EXPECT_EQ(test_support::read_text(root / "assets/kept.png"), "downloaded kept.png");
    EXPECT_EQ(test_support::read_text(root / "assets/live.png"), "downloaded live.png");
    for (const fs::path& settled : {undone, never_placed, done})
        EXPECT_FALSE(fs::exists(settled)) << settled;
    EXPECT_TRUE(fs::exists(live / project::held_import_record_name));
}

// How the site's photo took its path.
enum class PhotoPlaced {
    RenamedAside, // the user's photo was renamed into the held folder first (names not exchanged)
    Swapped, // exchanged with the user's photo, which waits under the site's photo's held name
    WhereNothingStood,
};

// A project whose website import was cut short with `at_path` at "assets/photo.png", where the
// import's record puts the site's photo, placed there as `placed` says.
struct CutShortPhotoImport {
    test_support::TempDir parent;
    fs::path root = parent / "launch";
    fs::path held = root / "assets" / fmt::format("website-import.{}.incoming", id);
    std::string original_name = fmt::format("photo.{}.incoming", "1" + std::string(id).substr(1));
    std::string incoming_name = fmt::format("photo.{}.incoming", "2" + std::string(id).substr(1));
    project::HeldImportRecord record;

    explicit CutShortPhotoImport(const std::string& at_path, PhotoPlaced placed = PhotoPlaced::RenamedAside)
    {
        fs::create_directories(root / "assets");
        test_support::write_sample_project(root, {test_support::sample_scene("intro")});
        EXPECT_TRUE(test_support::open_project_at(root));
        fs::create_directories(held);
        if (placed != PhotoPlaced::WhereNothingStood)
            test_support::write_text(
                held / (placed == PhotoPlaced::Swapped ? incoming_name : original_name), "the user's photo");
        test_support::write_text(root / "assets/photo.png", at_path);
        record.manifest_sha256 = std::string(64, '0');
        record.files.push_back({"assets/photo.png", incoming_name,
            placed == PhotoPlaced::WhereNothingStood ? std::string() : original_name,
            crypto::sha256_hex("the site's photo")});
        EXPECT_TRUE(project::write_held_import_record(held, record));
    }
};

// A killed import whose original waits in its held folder while a file of other bytes than the
// import's stands at its path (the user saved one since): the original never goes back over it,
// and the held folder, which still holds the original, stays.
TEST(Leftovers, AnImportsOriginalNeverGoesBackOverAFileThatCameSince)
{
    CutShortPhotoImport cut("the user's newer photo");
    const fs::path& root = cut.root;

    const auto left = project::put_back_held_import(root, cut.held, cut.record);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.front().path, "assets/photo.png");
    EXPECT_EQ(test_support::read_text(root / "assets/photo.png"), "the user's newer photo");

    const auto project = test_support::open_project_at(root);
    ASSERT_TRUE(project) << project.error();
    EXPECT_EQ(test_support::read_text(root / "assets/photo.png"), "the user's newer photo");
    EXPECT_EQ(test_support::read_text(cut.held / cut.original_name), "the user's photo");
}

// An undo killed before each change of its judgement in turn, with another program's newer file at
// the path of a photo the import replaced, on a file system that exchanges names and on one that
// cannot (exFAT, FAT): every step was named in the record before the install's first change (the
// name beside the path, the original's bytes), so the next open finishes the judgement. The newer
// file keeps its path, whole, the original stays held, whole, nothing waits aside, and the open
// after it changes nothing.
TEST(Leftovers, AnUndoKilledAtAnyStepOfItsJudgementLosesNoNewerFile)
{
    if (!files::fail_changes({})) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    struct Case {
        const char* what;
        PhotoPlaced placed;
        bool exchanges;
    };
    for (const Case& c : {Case {"names exchanged", PhotoPlaced::Swapped, true},
             Case {"a file system without exchange", PhotoPlaced::RenamedAside, false}}) {
        for (int killed_at = 1;; ++killed_at) {
            SCOPED_TRACE(fmt::format("{}, killed before change {} of the undo", c.what, killed_at));
            CutShortPhotoImport cut("the user's newer photo", c.placed);
            const fs::path& root = cut.root;
            project::HeldImportFile& file = cut.record.files.front();
            file.aside = project::fresh_aside_name();
            file.original_sha256 = crypto::sha256_hex("the user's photo");
            ASSERT_TRUE(project::write_held_import_record(cut.held, cut.record));
            const auto file_system
                = [&](std::string_view what) { return !c.exchanges && what == "exchange" ? EINVAL : 0; };

            int changes = 0;
            {
                // The change that the kill comes before, and every one after it, is never made.
                test_support::ChosenChanges killed([&](std::string_view what, const fs::path&) {
                    if (const int refused = file_system(what)) return refused;
                    return ++changes >= killed_at ? EIO : 0;
                });
                (void)project::put_back_held_import(root, cut.held, cut.record);
            }
            const bool past_the_last = changes < killed_at;

            test_support::ChosenChanges same_file_system(
                [&](std::string_view what, const fs::path&) { return file_system(what); });
            const auto opened = test_support::open_project_at(root);
            ASSERT_TRUE(opened) << opened.error();
            EXPECT_EQ(test_support::read_text(root / "assets/photo.png"), "the user's newer photo");
            const std::string held_as
                = c.placed == PhotoPlaced::Swapped ? cut.incoming_name : cut.original_name;
            EXPECT_EQ(test_support::read_text(cut.held / held_as), "the user's photo");
            for (const auto& entry : fs::directory_iterator(root / "assets"))
                EXPECT_FALSE(project::is_aside_name(entry.path().filename().native())) << entry.path();
            const auto settled = test_support::folder_tree(root);
            ASSERT_TRUE(test_support::open_project_at(root));
            EXPECT_EQ(test_support::folder_tree(root), settled);
            if (past_the_last) break;
        }
    }
}

// A held folder whose record was marked installed (the command replied done) while what it holds
// could not go: whatever manifest is on disk by the next open, the install stands, and the folder
// goes with the originals that wait in it. The mark is taken whether or not its record reads.
TEST(Leftovers, AnImportMarkedInstalledStandsWhateverManifestIsOnDisk)
{
    for (const bool readable : {true, false}) {
        SCOPED_TRACE(readable ? "a record that reads" : "a record cut short");
        CutShortPhotoImport cut("the site's photo");
        const fs::path& root = cut.root;
        if (!readable)
            test_support::write_text(cut.held / project::held_import_record_name, "{\"manifestSha");
        ASSERT_TRUE(project::mark_held_import_installed(cut.held));

        const auto project = test_support::open_project_at(root);
        ASSERT_TRUE(project) << project.error();
        EXPECT_EQ(test_support::read_text(root / "assets/photo.png"), "the site's photo");
        EXPECT_EQ(
            test_support::manifest_entries(root)["assets/photo.png"], crypto::sha256_hex("the site's photo"));
        EXPECT_FALSE(fs::exists(cut.held));
    }
}

// Another program renames its file onto a path of an import while the undo judges what stands
// there, at each change the undo makes in turn: the undo acts only on what it moved aside and
// judged, so the other program's file stays at the path, whole, and an original that cannot go back
// over it stays held, whole too.
TEST(Leftovers, AFileAnotherProgramRenamesOntoAnImportsPathWhileItsUndoJudgesItStays)
{
    if (!files::fail_changes({})) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    struct Case {
        const char* what;
        PhotoPlaced placed;
    };
    for (const Case& c : {Case {"an image renamed in after the user's file", PhotoPlaced::RenamedAside},
             Case {"an image swapped with the user's file", PhotoPlaced::Swapped},
             Case {"an image where nothing stood", PhotoPlaced::WhereNothingStood}}) {
        for (int racing_at = 1;; ++racing_at) {
            SCOPED_TRACE(
                fmt::format("{}, another program's file renamed in at change {}", c.what, racing_at));
            CutShortPhotoImport cut("the site's photo", c.placed);
            const fs::path& root = cut.root;
            const fs::path& held = cut.held;
            const fs::path& parent = cut.parent.path();
            const fs::path theirs = parent / "theirs.png";
            test_support::write_text(theirs, "another program's photo");

            int changes = 0;
            bool raced = false;
            std::vector<project::NotPutBack> left;
            {
                test_support::ChosenChanges racer([&](std::string_view, const fs::path&) {
                    if (++changes == racing_at) {
                        fs::rename(theirs, root / "assets/photo.png");
                        raced = true;
                    }
                    return 0;
                });
                left = project::put_back_held_import(root, held, cut.record);
            }
            // Past the undo's last change.
            if (!raced) break;
            EXPECT_EQ(test_support::read_text(root / "assets/photo.png"), "another program's photo");
            if (c.placed != PhotoPlaced::WhereNothingStood) {
                ASSERT_EQ(left.size(), 1u);
                // Still held, under one name or another.
                size_t held_originals = 0;
                for (const auto& entry : fs::directory_iterator(held))
                    held_originals += test_support::read_text(entry.path()) == "the user's photo";
                EXPECT_EQ(held_originals, 1u);
            } else {
                EXPECT_TRUE(left.empty());
            }
        }
    }
}

// A killed re-import's held folder, whose record names a manifest other than the one on disk: the
// import stands once the emptying of its held folder had removed an original; otherwise it is
// undone whole. Either way the manifest then lists exactly the files the project holds, also where
// the folder times do not tell the open's own check that anything changed.
TEST(Leftovers, AnImportWhoseRecordedManifestWasRewrittenIsFinishedOrUndoneWholeAndListedAgain)
{
    enum class Left { Landed, EmptyingBegun, HalfInstalled };
    struct Case {
        const char* name;
        Left left;
        bool finished;
    };
    const Case cases[] = {
        {"every file in place and listed by a rescan, no original removed yet", Left::Landed, false},
        {"an original already removed from the held folder", Left::EmptyingBegun, true},
        {"the new image placed, a replaced file not swapped yet", Left::HalfInstalled, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir parent;
        const fs::path root = parent / "launch";
        test_support::write_sample_project(root, {test_support::sample_scene("intro")});
        fs::create_directories(root / "assets/brand");
        fs::create_directories(root / "assets/fresh");
        test_support::write_text(root / "assets/logo.png", "the user's logo");
        test_support::write_text(root / "assets/brand/mark.png", "the user's mark");
        ASSERT_TRUE(test_support::open_project_at(root));

        const fs::path held = root / "assets" / fmt::format("website-import.{}.incoming", id);
        fs::create_directories(held);
        const auto name_of = [](const char* stem, char first) {
            return fmt::format("{}.{}.incoming", stem, first + std::string(id).substr(1));
        };
        project::HeldImportRecord record;
        record.manifest_sha256 = std::string(64, '0');
        // In the order of the install.
        record.files
            = {{"assets/fresh/new.png", name_of("new", '3'), "", crypto::sha256_hex("the site's new image")},
                {"assets/brand/mark.png", name_of("mark", '2'), name_of("mark", '5'),
                    crypto::sha256_hex("the site's mark")},
                {"assets/logo.png", name_of("logo", '1'), name_of("logo", '4'),
                    crypto::sha256_hex("the site's logo")}};
        // The new image stands where nothing stood; each replaced file was exchanged with its image,
        // so that it waits in the held folder under its image's name.
        test_support::write_text(root / "assets/fresh/new.png", "the site's new image");
        test_support::write_text(root / "assets/brand/mark.png", "the site's mark");
        test_support::write_text(held / name_of("mark", '2'), "the user's mark");
        switch (c.left) {
        case Left::Landed:
        case Left::EmptyingBegun:
            test_support::write_text(root / "assets/logo.png", "the site's logo");
            if (c.left == Left::Landed)
                test_support::write_text(held / name_of("logo", '1'), "the user's logo");
            break;
        case Left::HalfInstalled:
            test_support::write_text(held / name_of("logo", '1'), "the site's logo");
            break;
        }
        ASSERT_TRUE(project::write_held_import_record(held, record));
        // A rescan lists what stands, as the import's own listing does once every file is in place;
        // where the emptying had begun, the manifest is another still (a change of another
        // process since, say), which lists none of the site's images.
        if (c.left != Left::EmptyingBegun) {
            ASSERT_TRUE(project::list_assets_from_root(root));
        }
        // Dated past every folder, as a file system of coarse times may leave it: only a rescan of
        // the open's own notices what the settling changed.
        const timespec later[2] = {{4'000'000'000, 0}, {4'000'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (root / "assets.manifest.json").c_str(), later, 0), 0);

        const auto project = test_support::open_project_at(root);
        ASSERT_TRUE(project) << project.error();
        EXPECT_FALSE(fs::exists(held));
        const std::map<std::string, std::string> expected = c.finished
            ? std::map<std::string, std::string> {{"assets/brand/mark.png", "the site's mark"},
                {"assets/fresh/new.png", "the site's new image"}, {"assets/logo.png", "the site's logo"}}
            : std::map<std::string, std::string> {
                {"assets/brand/mark.png", "the user's mark"}, {"assets/logo.png", "the user's logo"}};
        std::map<std::string, std::string> on_disk;
        for (const auto& entry : fs::recursive_directory_iterator(root / "assets"))
            if (entry.is_regular_file())
                on_disk[fs::relative(entry.path(), root).generic_string()]
                    = test_support::read_text(entry.path());
        EXPECT_EQ(on_disk, expected);
        std::map<std::string, std::string> listed_digests;
        for (const auto& [path, bytes] : expected)
            listed_digests[path] = crypto::sha256_hex(bytes);
        EXPECT_EQ(test_support::manifest_entries(root), listed_digests);
    }
}

// A killed download's record names a path that holds a file larger than any asset (a sparse one
// claiming a gigabyte): it is not the download's, told by its size without a byte of it hashed (its
// hash fails here, as a failing disk fails it, which would keep the folder), so the held folder is
// settled at once and the file stays.
TEST(Leftovers, AFileLargerThanAnyAssetAtARecordedPathIsToldApartWithoutBeingHashed)
{
    test_support::TempDir parent;
    const fs::path root = parent / "launch";
    fs::create_directories(root / "assets");
    test_support::write_sample_project(root, {test_support::sample_scene("intro")});
    ASSERT_TRUE(test_support::open_project_at(root));
    const fs::path held
        = root / project::library_download_held_parent / fmt::format("library-download.{}.incoming", id);
    fs::create_directories(held);
    project::HeldImportRecord record;
    record.manifest_sha256 = std::string(64, '0');
    record.files.push_back({"assets/big.bin", fmt::format("big.bin.{}.incoming", id), std::string(),
        crypto::sha256_hex("downloaded big.bin")});
    ASSERT_TRUE(project::write_held_import_record(held, record));
    const fs::path big = root / "assets/big.bin";
    test_support::write_text(big, "");
    fs::resize_file(big, uintmax_t {1} << 30);

    if (!files::fail_reads_of(big, EIO)) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    const auto project = test_support::open_project_at(root);
    files::fail_reads_of({}, 0);
    ASSERT_TRUE(project) << project.error();
    EXPECT_FALSE(fs::exists(held));
    EXPECT_EQ(fs::file_size(big), uintmax_t {1} << 30);
}
