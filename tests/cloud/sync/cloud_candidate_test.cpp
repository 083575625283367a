// The rule for relative paths the cloud sends, and the swap of a candidate folder into a project's
// place with the displaced folder kept as a backup.

#include "cloud/sync/cloud_candidate.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/write_watch.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;
using test_support::folder_tree;
using test_support::read_text;
using test_support::TempDir;

namespace {

// A file with its folders made.
void write_candidate_text(const fs::path& path, std::string_view text)
{
    // Does nothing when the folders already exist, so several files can go into one folder.
    fs::create_directories(path.parent_path());
    test_support::write_text(path, text);
}

// One accepted path and the prefix it has to start with; the expected result is the root joined
// with the path.
struct PathCase {
    std::string relative;
    std::string prefix;
};

// Lists one level only, hidden names included. The names are sorted because a directory iterator
// gives no fixed order, and the tests compare whole lists to show that nothing was left beside the
// project.
std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// The rows cover an absolute path, a backslash, empty, "." and ".." segments, a path with nothing
// after its prefix, a prefix in another case, and a path under another prefix. The bare "code" is
// refused because the prefix includes its slash.
TEST(CloudPathRule, RefusesEveryFormThatCouldLeaveTheRootOrMissItsPrefix)
{
    // {relative path, required prefix, the path as the message quotes it}
    const std::tuple<std::string, std::string, std::string> refused[] = {
        {"/assets/a.png", "assets/", "\"/assets/a.png\""},
        {"assets\\a.png", "assets/", "\"assets\\\\a.png\""},
        {"assets//a.png", "assets/", "\"assets//a.png\""},
        {"assets/./a.png", "assets/", "\"assets/./a.png\""},
        {"assets/../a.png", "assets/", "\"assets/../a.png\""},
        {"assets/", "assets/", "\"assets/\""},
        {"Assets/a.png", "assets/", "\"Assets/a.png\""},
        {"", "assets/", "\"\""},
        {"assets/sub/", "assets/", "\"assets/sub/\""},
        {"assets/sub/..", "assets/", "\"assets/sub/..\""},
        {"assets/../../etc/passwd", "assets/", "\"assets/../../etc/passwd\""},
        {"scenes/a.json", "code/", "\"scenes/a.json\""},
        {"code", "code/", "\"code\""},
    };
    for (const auto& [relative, prefix, quoted] : refused) {
        const auto result = cloud::validated_candidate_path("/root", relative, prefix);
        ASSERT_FALSE(result) << relative;
        // The whole message is compared, so the escaping counts as well: the one backslash in
        // assets\a.png comes out doubled.
        EXPECT_EQ(result.error(), "Cloud revision contains unsafe path " + quoted + ".");
    }
}

TEST(CloudPathRule, AcceptsNestedPathsUnderTheirPrefixAndJoinsThemToTheRoot)
{
    // Only a segment that is exactly ".." is refused. "..a.png" and ".hidden" merely begin with a
    // dot and are ordinary names, so a plain search for ".." in the path would refuse too much.
    const PathCase accepted[] = {
        {"assets/sub/a.png", "assets/"},
        {"assets/a.png", "assets/"},
        {"scenes/intro.json", "scenes/"},
        {"code/intro.js", "code/"},
        {"assets/..a.png", "assets/"},
        {"assets/.hidden", "assets/"},
    };
    for (const auto& [relative, prefix] : accepted) {
        const auto result = cloud::validated_candidate_path("/root", relative, prefix);
        ASSERT_TRUE(result) << relative << ": " << result.error();
        EXPECT_EQ(*result, fs::path("/root") / relative);
    }
}

TEST(CloudPathRule, QuotesThePathAsAStringLiteralInTheError)
{
    // Each path here is refused for a reason of its own, a ".." segment and a leading slash, so
    // the quote and the line break only test how the message is written. The line break becomes a
    // backslash and an n, which keeps the message on one line.
    EXPECT_EQ(cloud::validated_candidate_path("/root", "assets/../a\"b.png", "assets/").error(),
        "Cloud revision contains unsafe path \"assets/../a\\\"b.png\".");
    EXPECT_EQ(cloud::validated_candidate_path("/root", "/assets/a\n.png", "assets/").error(),
        "Cloud revision contains unsafe path \"/assets/a\\n.png\".");
}

TEST(CloudCandidateSwap, InstallsTheCandidateAndKeepsThePreviousProjectWithItsOwnKestrovanFolder)
{
    TempDir dir;
    const auto project = dir / "Film";
    const auto candidate = dir / ".Film.kestrovan-incoming-0123";
    write_candidate_text(project / "project.json", "old");
    write_candidate_text(project / ".kestrovan" / "sync.json", "old link");
    write_candidate_text(project / ".kestrovan" / "backups" / "before-cloud-older" / "project.json", "older");
    write_candidate_text(candidate / "project.json", "new");
    write_candidate_text(candidate / ".kestrovan" / "sync.json", "new link");
    // Taken before the swap and with the older backup inside, so the later comparison covers the
    // whole old folder, its link file and its earlier backups included.
    const auto before = folder_tree(project);

    const auto backup = cloud::install_cloud_candidate(project, candidate);
    ASSERT_TRUE(backup) << backup.error();

    EXPECT_EQ(read_text(project / "project.json"), "new");
    EXPECT_EQ(read_text(project / ".kestrovan" / "sync.json"), "new link");
    // On plain success the result is nothing but the path of the backup, so it can be used as a
    // path directly. The failed backup move further down returns a longer text.
    const fs::path backup_path(*backup);
    EXPECT_EQ(backup_path.parent_path(), project / ".kestrovan" / "backups");
    EXPECT_TRUE(std::regex_match(backup_path.filename().string(), std::regex("before-cloud-[0-9a-f]{32}")))
        << *backup;
    // The old .kestrovan folder moves along with its project and is not merged into the new one.
    // The older backup therefore now lies inside the new backup.
    EXPECT_EQ(folder_tree(backup_path), before);
    // Nothing is left beside the project: the candidate is the project now, the aside folder a backup.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string> {"Film"});
}

// A swap whose names cannot be forced to disk is no install: a crash of the machine could bring the
// old project back after a reply that named the new one, so the old one is put back at once.
TEST(CloudCandidateSwap, ASwapWhoseFolderCannotGoToDiskIsTakenBackAndFailsWithTheProjectAsItWas)
{
    // This call does two jobs: its result tells whether the hook is built in, and its empty path
    // with error 0 sets no failure.
    if (!files::fail_folder_flushes({}, 0)) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    TempDir dir;
    const auto project = dir / "Film";
    const auto candidate = dir / ".Film.kestrovan-incoming-0123";
    write_candidate_text(project / "project.json", "old");
    write_candidate_text(candidate / "project.json", "new");

    // The parent folder is the one that holds both swapped names, so its flush is what would make
    // the swap last.
    files::fail_folder_flushes(dir.path(), EIO);
    const auto result = cloud::install_cloud_candidate(project, candidate);
    // Cleared before the first assertion, because a failing ASSERT returns from the test at once
    // and would leave the failure set for the tests that follow.
    files::fail_folder_flushes({}, 0);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Could not atomically install the Cloud project: " + os_error_text(EIO));
    EXPECT_EQ(read_text(project / "project.json"), "old");
    // The candidate is back under its own name with its own content, so the exchange was undone in
    // both directions and the install can be tried again.
    EXPECT_EQ(read_text(candidate / "project.json"), "new");
    EXPECT_FALSE(fs::exists(project / ".kestrovan" / "backups"));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string> {".Film.kestrovan-incoming-0123", "Film"}));
}

// The backups folder is made even when its flush fails: the replaced project still goes into it,
// and the result names where it is.
TEST(CloudCandidateSwap, ABackupsFolderWhoseFlushFailedStillReceivesTheReplacedProject)
{
    if (!files::fail_folder_flushes({}, 0)) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    TempDir dir;
    const auto project = dir / "Film";
    const auto candidate = dir / ".Film.kestrovan-incoming-0123";
    write_candidate_text(project / "project.json", "old");
    write_candidate_text(candidate / "project.json", "new");

    // Neither folder has a .kestrovan yet, so it comes into being during the install. Its flush is
    // the one that would record the new name "backups" on disk, and the swap in the parent folder
    // is not affected.
    files::fail_folder_flushes(project / ".kestrovan", EIO);
    const auto backup = cloud::install_cloud_candidate(project, candidate);
    files::fail_folder_flushes({}, 0);

    // The install has already happened when this flush fails, so the answer must be a success: an
    // error would suggest that the old project is still in place.
    ASSERT_TRUE(backup) << backup.error();
    EXPECT_EQ(fs::path(*backup).parent_path(), project / ".kestrovan" / "backups");
    EXPECT_EQ(read_text(fs::path(*backup) / "project.json"), "old");
    EXPECT_EQ(read_text(project / "project.json"), "new");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string> {"Film"});
}

TEST(CloudCandidateSwap, TheProjectPathHoldsAProjectAtEveryMomentOfTheSwaps)
{
    // A crash may stop a swap between any two of its steps; whatever a watcher sees at the
    // project's path is then what the next start opens.
    TempDir dir;
    const auto project = dir / "Film";
    write_candidate_text(project / "project.json", "0");
    std::atomic<bool> done {false};
    std::atomic<int> missing {0};
    // Asks for the manifest without pausing while the main thread swaps. A project moved away
    // first and replaced in a second step would leave a gap in which stat fails, and each such
    // failure is counted.
    std::thread watcher([&] {
        struct stat status { };
        while (!done.load())
            if (::stat((project / "project.json").c_str(), &status) != 0) ++missing;
    });
    // Many rounds give the watcher many chances to hit a short gap. Each candidate carries its
    // round number, so the project must end with the text 200.
    for (int swap = 1; swap <= 200; ++swap) {
        const auto candidate = dir / ("candidate-" + std::to_string(swap));
        write_candidate_text(candidate / "project.json", std::to_string(swap));
        const auto backup = cloud::install_cloud_candidate(project, candidate);
        ASSERT_TRUE(backup) << backup.error();
        // Each swap keeps the previous folder, its own backups inside; only the last is kept here.
        fs::remove_all(*backup);
    }
    // Must be set before the join, since the watcher's loop ends on nothing else.
    done = true;
    watcher.join();
    EXPECT_EQ(read_text(project / "project.json"), "200");
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string> {"Film"});
}

TEST(CloudCandidateSwap, AFailedBackupMoveStillSucceedsAndNamesTheSiblingFolderAndTheError)
{
    TempDir dir;
    const auto project = dir / "Film";
    const auto candidate = dir / "candidate";
    write_candidate_text(project / "project.json", "old");
    write_candidate_text(candidate / "project.json", "new");
    // A file where the backups folder's parent should be: the folder cannot be made.
    write_candidate_text(candidate / ".kestrovan", "not a folder");

    // The swap comes first, so the candidate's .kestrovan file is the project's by the time the
    // backups folder is wanted. The old project then stays beside the new one under a hidden name.
    const auto result = cloud::install_cloud_candidate(project, candidate);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_text(project / "project.json"), "new");
    // The first group is the folder that holds the old project, and the reason follows in
    // parentheses. In this case the result is a text to show and not a path to open as it stands.
    const std::regex form("(.*/\\.Film\\.kestrovan-backup-[0-9a-f]{32}) \\(backup folder move failed: .+\\)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(*result, match, form)) << *result;
    EXPECT_EQ(fs::path(match[1].str()).parent_path(), dir.path());
    EXPECT_EQ(read_text(fs::path(match[1].str()) / "project.json"), "old");
}

TEST(CloudCandidateSwap, AMissingCandidateLeavesTheProjectInPlace)
{
    TempDir dir;
    const auto project = dir / "Film";
    write_candidate_text(project / "project.json", "old");
    const auto before = folder_tree(project);

    // The project exists and only the candidate is absent, so the error has to come from the
    // install step. The whole tree is compared afterwards to show that the project kept
    // everything.
    const auto result = cloud::install_cloud_candidate(project, dir / "gone");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Could not atomically install the Cloud project: "))
        << result.error();
    EXPECT_EQ(folder_tree(project), before);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string> {"Film"});
}

TEST(CloudCandidateSwap, AProjectThatCannotBeMovedAsideChangesNothing)
{
    TempDir dir;
    // Neither folder exists. The text about staging shows that the project's side is reported
    // first, before the missing candidate.
    const auto result = cloud::install_cloud_candidate(dir / "missing", dir / "candidate");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Could not stage the current local project for backup: "))
        << result.error();
}

TEST(CloudCandidateSwap, RefusesARootFolderAndANameThatIsNotUtf8BeforeMovingAnything)
{
    // The root is its own parent, so there is no folder beside it in which names could be
    // exchanged.
    EXPECT_EQ(cloud::install_cloud_candidate("/", "/tmp/x").error(),
        "Project folder has no parent for an atomic Cloud update.");

    TempDir dir;
    // The byte 0xff occurs nowhere in valid UTF-8. Both folders are real and complete, so the name
    // alone causes the refusal, and the two reads at the end show that it came before any move.
    const auto project = dir / std::string("Film\xff");
    const auto candidate = dir / "candidate";
    write_candidate_text(project / "project.json", "old");
    write_candidate_text(candidate / "project.json", "new");
    EXPECT_EQ(cloud::install_cloud_candidate(project, candidate).error(),
        "Project folder name is not valid UTF-8.");
    EXPECT_EQ(read_text(project / "project.json"), "old");
    EXPECT_EQ(read_text(candidate / "project.json"), "new");
}
