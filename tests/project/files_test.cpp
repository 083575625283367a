/*
 * Exercises the project file helpers against a real temporary folder: replacing a file atomically,
 * resolving and opening paths inside a project root, formatting timestamps and validating names. A
 * typical file test builds its own folder tree, makes one call, then checks both the exact error
 * text and what is left on disk. Cases that need a process-wide limit or another user run in a
 * child process, which hands its outcome back as a string. The path tests share a fixture with a
 * project folder and outside neighbours, and two of them carry one set of seen folders through
 * many opens to compare the answers with those of separate calls.
 */
#include "platform/os_error.h"
#include "project/files.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::run_in_child;
using test_support::TempDir;
using test_support::write_text;

namespace {

// Looks only at direct entries, not into subfolders, so a caller has to pass the folder that holds
// the target itself. A missing folder makes the iterator throw, which fails the test instead of
// giving an empty list.
std::vector<std::string> temporary_files_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".tmp")) names.push_back(name);
    }
    return names;
}

unsigned permission_bits(const fs::path& path)
{
    // lstat describes a link itself, not what it points to. The mask drops the file type bits: a
    // regular file reports 0100600, and only 0600 is left to compare.
    struct stat status { };
    EXPECT_EQ(::lstat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

// Flattens a result to text so that it can cross from a child process. An unexpected success
// arrives as "ok", which then fails the comparison with the expected error.
std::string error_or_ok(const Result<void>& result)
{
    return result ? std::string("ok") : result.error();
}

// Whether `error` is `prefix` followed by the quoted path of a temporary file in `folder`
// (".tmp" and six letters or digits).
bool is_temporary_file_error(const std::string& error, const std::string& prefix, const fs::path& folder)
{
    const std::string start = prefix + " at path \"" + folder.string() + "/.tmp";
    // The 7 is the six name characters plus the closing quote. This check comes first so that the
    // range below is known to hold exactly those six characters.
    if (!error.starts_with(start) || error.size() != start.size() + 7 || !error.ends_with('"')) return false;
    // The last character is the quote and is left out. The cast matters because isalnum is
    // undefined for a negative char.
    return std::all_of(error.begin() + static_cast<long>(start.size()), error.end() - 1,
        [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

} // namespace

TEST(IoError, ShowsTheActionThePathAndTheSystemTextWithItsNumber)
{
    EXPECT_EQ(project::io_error("read", "/p/project.json", os_error_text(ENOENT)),
        "Could not read /p/project.json: No such file or directory (os error 2)");

    // The numbers are the Linux errno values, and the words are the system's untranslated
    // messages, so these cases depend on the platform.
    const std::vector<std::pair<int, std::string>> cases = {
        {ENOENT, "No such file or directory (os error 2)"},
        {EACCES, "Permission denied (os error 13)"},
        {EEXIST, "File exists (os error 17)"},
        {ENOTDIR, "Not a directory (os error 20)"},
        {EISDIR, "Is a directory (os error 21)"},
        {ENOSPC, "No space left on device (os error 28)"},
    };
    for (const auto& [number, text] : cases)
        EXPECT_EQ(os_error_text(number), text);
}

TEST(AtomicWrite, CreatesMissingParentFoldersThenTheFile)
{
    TempDir dir;
    // Neither "project" nor "scenes" exists yet, so two levels have to be created before the file
    // can be.
    const fs::path target = dir / "project/scenes/intro.json";
    ASSERT_TRUE(project::atomic_write(target, "{}\n"));
    EXPECT_EQ(read_text(target), "{}\n");
    EXPECT_TRUE(temporary_files_in(target.parent_path()).empty());
}

TEST(AtomicWrite, ReplacingATargetLeavesNoTemporaryFileBehind)
{
    TempDir dir;
    const fs::path target = dir / "project.json";
    // The old content is far longer than the new, so writing over it in place without truncating
    // would leave a visible tail of x.
    write_text(target, std::string(10000, 'x'));
    ASSERT_TRUE(project::atomic_write(target, "short"));
    EXPECT_EQ(read_text(target), "short");
    // Empty content is a valid write: the target stays, with length zero.
    ASSERT_TRUE(project::atomic_write(target, ""));
    EXPECT_EQ(read_text(target), "");
    EXPECT_TRUE(temporary_files_in(dir.path()).empty());
}

TEST(AtomicWrite, TheReplacedFileHasMode0600WhateverTheOldFileHad)
{
    TempDir dir;
    const fs::path target = dir / "project.json";
    // The old file is given 0644, so a mode copied from it would differ from the expected 0600.
    write_text(target, "old");
    ::chmod(target.c_str(), 0644);
    ASSERT_TRUE(project::atomic_write(target, "new"));
    EXPECT_EQ(permission_bits(target), 0600u);

    const fs::path fresh = dir / "fresh.json";
    ASSERT_TRUE(project::atomic_write(fresh, "new"));
    EXPECT_EQ(permission_bits(fresh), 0600u);
}

TEST(AtomicWrite, ASymbolicLinkTargetBecomesARegularFileAndItsDestinationIsUntouched)
{
    TempDir dir;
    const fs::path destination = dir / "elsewhere.json";
    write_text(destination, "kept");
    const fs::path target = dir / "link.json";
    fs::create_symlink(destination, target);

    // Replacing acts on the name "link.json" itself. Opening the target for writing would instead
    // follow the link and change elsewhere.json.
    ASSERT_TRUE(project::atomic_write(target, "new"));
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(read_text(destination), "kept");
}

TEST(AtomicWrite, AParentThatIsAFileFailsWithTheCreateDirectoryText)
{
    TempDir dir;
    write_text(dir / "blocker", "a file, not a folder");

    // The parent's name is taken by a file, so creating it reports EEXIST. One level further down,
    // the file stands in the middle of the path and the cause becomes ENOTDIR. Both messages name
    // the folder, not the target.
    const auto direct = project::atomic_write(dir / "blocker/x.json", "{}");
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(),
        "Could not create directory " + (dir / "blocker").string() + ": File exists (os error 17)");

    const auto deeper = project::atomic_write(dir / "blocker/sub/x.json", "{}");
    ASSERT_FALSE(deeper);
    EXPECT_EQ(deeper.error(),
        "Could not create directory " + (dir / "blocker/sub").string() + ": Not a directory (os error 20)");
    EXPECT_EQ(read_text(dir / "blocker"), "a file, not a folder");
}

TEST(AtomicWrite, ATargetWithoutAParentFolderIsRefused)
{
    // The root needs its own case: parent_path() of "/" is "/" again, not empty. For the empty
    // path the message starts with the space before "has".
    for (const std::string path : {"", "/"}) {
        const auto result = project::atomic_write(path, "{}");
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error(), path + " has no parent directory.");
    }
}

TEST(AtomicWrite, AFailedRenameKeepsTheTargetAndRemovesTheTemporaryFile)
{
    TempDir dir;
    const fs::path target = dir / "occupied";
    // A file cannot be renamed over a directory, so the failure comes at the last step, when the
    // temporary file already exists and has to be removed.
    fs::create_directory(target);
    write_text(target / "inside.txt", "kept");

    const auto result = project::atomic_write(target, "new");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Could not replace " + target.string() + ": Is a directory (os error 21)");
    EXPECT_EQ(read_text(target / "inside.txt"), "kept");
    EXPECT_TRUE(temporary_files_in(dir.path()).empty());
}

TEST(AtomicWrite, AWriteThatFailsHalfWayKeepsTheOldContentAndRemovesTheTemporaryFile)
{
    // A file-size limit stands in for a full disk: the first write stops short at the limit and
    // the next one fails with EFBIG.
    TempDir dir;
    const fs::path target = dir / "project.json";
    write_text(target, "old content");

    // The signal setting and the size limit apply to a whole process, so they are set in a child
    // and cannot disturb later tests.
    const std::string error = run_in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // SIGXFSZ would end the process by default; ignored above, it lets write return EFBIG. Of
        // the 100,000 bytes only 4,096 fit, so the failure comes with part of the content already
        // on disk.
        const rlimit limit {4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        return error_or_ok(project::atomic_write(target, std::string(100000, 'n')));
    });

    EXPECT_TRUE(is_temporary_file_error(error,
        "Could not write temporary file for " + target.string() + ": File too large (os error 27)",
        dir.path()))
        << error;
    // Only the temporary file met the limit; the target is not touched until its replacement is
    // complete.
    EXPECT_EQ(read_text(target), "old content");
    EXPECT_TRUE(temporary_files_in(dir.path()).empty());
}

TEST(AtomicWrite, AReadOnlyFolderFailsAtTheTemporaryFileAndLeavesTheTargetAlone)
{
    // Root ignores permission bits, so under root the write runs in a child that has dropped to
    // the unprivileged "nobody" user.
    TempDir dir;
    const fs::path folder = dir / "read-only";
    fs::create_directory(folder);
    const fs::path target = folder / "project.json";
    // The target has to be written before the folder becomes 0555, since afterwards an ordinary
    // user could no longer create it. The 0755 on the outer folder lets the unprivileged user
    // reach the inner one.
    write_text(target, "old content");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(target.c_str(), 0644);
    ::chmod(folder.c_str(), 0555);

    // The return type is spelled out because the two returns, a literal and a std::string, would
    // otherwise deduce different types.
    const std::string error = run_in_child([&]() -> std::string {
        if (!test_support::drop_to_unprivileged_user()) return "skip";
        return error_or_ok(project::atomic_write(target, "new content"));
    });
    // The skip is raised here because the child can only report back; this process holds the
    // test's result.
    if (error == "skip") GTEST_SKIP() << "running as root and cannot drop to an unprivileged user";

    EXPECT_TRUE(is_temporary_file_error(error,
        "Could not create temporary file in " + folder.string() + ": Permission denied (os error 13)",
        folder))
        << error;
    EXPECT_EQ(read_text(target), "old content");
    EXPECT_TRUE(temporary_files_in(folder).empty());
}

TEST(AtomicWrite, ConcurrentWritersOfOneTargetLeaveOneCompleteContent)
{
    TempDir dir;
    const fs::path target = dir / "shared.json";
    // Each content has its own letter and length, so a mixed or shortened file equals none of the
    // four.
    const std::vector<std::string> contents = {
        std::string(50000, 'a'), std::string(70000, 'b'), std::string(30000, 'c'), std::string(90000, 'd')};
    {
        // The inner block ends the threads' lifetime: each jthread joins in its destructor, so all
        // 80 writes are done before the file is read. The contents are captured by reference and
        // outlive the threads.
        std::vector<std::jthread> writers;
        for (const auto& content : contents)
            writers.emplace_back([&] {
                for (int i = 0; i < 20; ++i)
                    EXPECT_TRUE(project::atomic_write(target, content));
            });
    }
    const std::string result = read_text(target);
    EXPECT_NE(std::find(contents.begin(), contents.end(), result), contents.end());
    EXPECT_TRUE(temporary_files_in(dir.path()).empty());
}

TEST(Timestamp, IsUtcWithZeroPaddedFieldsAndExactlyThreeFractionDigits)
{
    using namespace std::chrono;
    // The sum is in nanoseconds, which may be finer than the clock's own tick, so it needs an
    // explicit cast to become a time_point.
    const auto at = [](year_month_day date, hours h, minutes m, seconds s, nanoseconds fraction) {
        return system_clock::time_point(
            duration_cast<system_clock::duration>(sys_days(date).time_since_epoch() + h + m + s + fraction));
    };
    // A fraction of 6 ms must show as ".006". 999,999 us is 999.999 ms and must show as ".999";
    // rounding would carry it into 1 March. In the same way 1,500 us gives ".001".
    const std::vector<std::pair<system_clock::time_point, std::string>> cases = {
        {at(2026y / 1 / 2, 3h, 4min, 5s, 6ms), "2026-01-02T03:04:05.006Z"},
        {at(2026y / 7 / 20, 12h, 34min, 56s, 789ms), "2026-07-20T12:34:56.789Z"},
        {at(1970y / 1 / 1, 0h, 0min, 0s, 0ns), "1970-01-01T00:00:00.000Z"},
        // Truncated, never rounded up into the next second or day.
        {at(2024y / 2 / 29, 23h, 59min, 59s, 999999us), "2024-02-29T23:59:59.999Z"},
        {at(1999y / 12 / 31, 23h, 59min, 59s, 1500us), "1999-12-31T23:59:59.001Z"},
    };
    for (const auto& [time, text] : cases)
        EXPECT_EQ(project::timestamp(time), text);
}

TEST(Timestamp, NowIsTheCurrentTime)
{
    // The call under test is bracketed by two readings of the same clock, so no fixed time is
    // needed; this relies on the clock not being set back in between.
    const std::string before = project::timestamp(std::chrono::system_clock::now());
    const std::string now = project::now();
    const std::string after = project::timestamp(std::chrono::system_clock::now());
    // Has to stop the test on a wrong length, because the loop indexes a 24-character pattern with
    // the same position.
    ASSERT_EQ(now.size(), 24u) << now;
    for (size_t i = 0; i < now.size(); ++i) {
        // A 0 in the pattern stands for any digit; every other character must match exactly.
        const char expected = std::string_view("0000-00-00T00:00:00.000Z")[i];
        if (expected == '0')
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(now[i]))) << now;
        else
            EXPECT_EQ(now[i], expected) << now;
    }
    // The fixed layout sorts like the times it shows.
    EXPECT_LE(before, now);
    // Equality is allowed because all three readings may fall within one millisecond.
    EXPECT_LE(now, after);
}

// Builds a new tree for each test: "proj" is the root, "proj2" a neighbour whose name begins with
// the root's, and outside.json lies beside both. The outside files really exist, so refusing them
// is about where they lie, not about a missing file.
class CanonicalProjectFile : public ::testing::Test {
protected:
    CanonicalProjectFile()
    {
        fs::create_directories(root / "scenes");
        write_text(root / "project.json", "{}");
        write_text(root / "scenes/intro.json", "{}");
        fs::create_directories(dir / "proj2");
        write_text(dir / "proj2/project.json", "{}");
        write_text(dir / "outside.json", "{}");
    }

    // Takes the path as the caller wrote it, not its resolved form: "../outside.json" appears
    // unchanged in the message.
    std::string outside_text(const fs::path& path)
    {
        return "Project file " + path.string() + " resolves outside the selected project folder.";
    }

    // Must stay declared before root, which is initialized from it. Expected paths are built from
    // root as it stands, so the temporary folder's own path has to be free of links.
    TempDir dir;
    const fs::path root = dir / "proj";
};

TEST_F(CanonicalProjectFile, AcceptsFilesInsideTheRootAndTheRootItself)
{
    EXPECT_EQ(project::canonical_project_file(root, root / "scenes/intro.json"), root / "scenes/intro.json");
    EXPECT_EQ(
        project::canonical_project_file(root, root / "scenes/./../project.json"), root / "project.json");
    // The root counts as lying inside itself.
    EXPECT_EQ(project::canonical_project_file(root, root), root);
    // A relative path is taken from the root, not from the working directory of the process.
    EXPECT_EQ(project::canonical_project_file(root, "scenes/intro.json"), root / "scenes/intro.json");
}

TEST_F(CanonicalProjectFile, RefusesAFolderThatOnlySharesTheRootsPrefix)
{
    // As plain text this path does begin with the root's path, so only a comparison of whole
    // folder names can tell the two apart.
    const auto result = project::canonical_project_file(root, dir / "proj2/project.json");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), outside_text(dir / "proj2/project.json"));
}

TEST_F(CanonicalProjectFile, RefusesADotDotPathThatLeavesTheRoot)
{
    // The second path climbs from scenes to proj and on to the folder above before entering proj2.
    // The third shows that a relative path is held to the same rule.
    for (const fs::path& path :
        {root / "../outside.json", root / "scenes/../../proj2/project.json", fs::path("../outside.json")}) {
        const auto result = project::canonical_project_file(root, path);
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error(), outside_text(path));
    }
}

TEST_F(CanonicalProjectFile, FollowsSymbolicLinksAndRefusesOnesThatEscape)
{
    // Two links lead out, one as the file itself and one as a folder on the way; the third stays
    // inside and must be accepted.
    fs::create_symlink(dir / "outside.json", root / "scenes/escape.json");
    fs::create_symlink(dir / "proj2", root / "linked-folder");
    fs::create_symlink(root / "project.json", root / "scenes/alias.json");

    for (const fs::path& path : {root / "scenes/escape.json", root / "linked-folder/project.json"}) {
        const auto result = project::canonical_project_file(root, path);
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error(), outside_text(path));
    }
    // The answer is the link's destination, not the name that was asked for.
    EXPECT_EQ(project::canonical_project_file(root, root / "scenes/alias.json"), root / "project.json");
}

TEST_F(CanonicalProjectFile, APathThatCannotBeResolvedGivesTheResolveText)
{
    // The empty path is an error, although relative paths are joined to the root: it must not come
    // to mean the root itself.
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {root / "scenes/missing.json", "No such file or directory (os error 2)"},
        {root / "project.json/inner.json", "Not a directory (os error 20)"},
        {"", "No such file or directory (os error 2)"},
    };
    for (const auto& [path, cause] : cases) {
        const auto result = project::canonical_project_file(root, path);
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error(), "Could not resolve " + path.string() + ": " + cause);
    }
}

TEST_F(CanonicalProjectFile, GivesTheResolvedFormForEveryWayOfWritingAPathInside)
{
    fs::create_directories(root / "scenes/nested/deeper");
    write_text(root / "scenes/nested/deeper/clip.json", "{}");
    // One link is absolute and one relative. The relative one counts from the folder that holds
    // it, so scenes/relative-link/deeper leads to scenes/nested/deeper.
    fs::create_symlink(root / "scenes", root / "scene-link");
    fs::create_symlink("nested", root / "scenes/relative-link");
    const std::vector<std::pair<fs::path, fs::path>> cases = {
        {root / "scenes/nested/deeper/clip.json", root / "scenes/nested/deeper/clip.json"},
        {root / "scenes//intro.json", root / "scenes/intro.json"},
        {root / "scenes/./intro.json", root / "scenes/intro.json"},
        {root / "scenes/nested/../intro.json", root / "scenes/intro.json"},
        {root / "scene-link/intro.json", root / "scenes/intro.json"},
        {root / "scenes/relative-link/deeper/clip.json", root / "scenes/nested/deeper/clip.json"},
        {root / "scenes", root / "scenes"},
        {root / "scenes/", root / "scenes"},
        {root.string() + "/", root},
        {"scenes/nested/deeper/clip.json", root / "scenes/nested/deeper/clip.json"},
    };
    for (const auto& [path, expected] : cases) {
        const auto result = project::canonical_project_file(root, path);
        ASSERT_TRUE(result) << path << ": " << result.error();
        // Compares the raw strings because path equality goes by component and would let
        // "scenes//intro.json" pass for "scenes/intro.json".
        EXPECT_EQ(result->native(), expected.native()) << path;
    }
    // A file named as a folder and a name missing part of the way do not resolve.
    for (const fs::path& path : {root / "scenes/intro.json/", root / "scenes/missing/intro.json"})
        EXPECT_FALSE(project::canonical_project_file(root, path)) << path;
}

TEST_F(CanonicalProjectFile, OneSetOfSeenFoldersAcrossManyFilesGivesTheSameAnswers)
{
    fs::create_directories(root / "scenes/nested/deeper");
    write_text(root / "scenes/nested/deeper/clip.json", "{}");
    write_text(root / "scenes/outro.json", "{}");
    fs::create_symlink(root / "scenes", root / "scene-link");
    fs::create_symlink(dir / "proj2", root / "linked-folder");
    fs::create_symlink(dir / "outside.json", root / "scenes/escape.json");
    fs::create_symlink(root / "project.json", root / "scenes/alias.json");
    // Mixes good, missing and escaping paths so that a failed lookup can affect those after it if
    // it leaves something wrong in the set. intro.json stands first and last, so it is asked for
    // both before and after the others.
    const std::vector<fs::path> paths = {root / "scenes/intro.json", root / "scenes/outro.json",
        root / "scenes/nested/deeper/clip.json", root / "scenes/missing.json", root / "scenes/escape.json",
        root / "scenes/alias.json", root / "scene-link/intro.json", root / "linked-folder/project.json",
        root / "scenes/nested/missing/clip.json", root / "project.json/inner.json",
        root / "scenes/./intro.json", root / "scenes/", "scenes/intro.json", "", root / "../outside.json",
        root / "scenes/intro.json"};
    project::SeenFolders seen;
    // Twice over, so that the second pass meets every folder already seen.
    for (int pass = 0; pass < 2; ++pass) {
        for (const fs::path& path : paths) {
            // The call without a set is the reference; the shared one must give the same path or
            // the same error text.
            const auto alone = project::canonical_project_file(root, path);
            const auto shared = project::open_project_file(root, path, seen);
            ASSERT_EQ(alone.has_value(), shared.has_value()) << path;
            if (alone)
                EXPECT_EQ(alone->native(), shared->path.native()) << path;
            else
                EXPECT_EQ(alone.error(), shared.error()) << path;
        }
    }
    // The set holds folders by their resolved path: scenes is in it, while the link to it is not,
    // though a path went through that link.
    EXPECT_TRUE(seen.contains((root / "scenes").native()));
    EXPECT_FALSE(seen.contains((root / "scene-link").native()));
}

TEST_F(CanonicalProjectFile, AFileOpenedOnTheWayReadsAsTheResolvedPathWould)
{
    fs::create_directories(root / "scenes/nested");
    write_text(root / "scenes/nested/clip.json", "{\"clip\": 1}");
    write_text(root / "scenes/unreadable.json", "{}");
    ::chmod((root / "scenes/unreadable.json").c_str(), 0);
    // Opening a pipe for reading normally blocks until a writer appears, and there is none here.
    // Both routes must return from this path for the test to finish.
    ASSERT_EQ(::mkfifo((root / "scenes/pipe.json").c_str(), 0600), 0);
    fs::create_symlink(root / "scenes", root / "scene-link");
    fs::create_symlink(dir / "outside.json", root / "scenes/escape.json");
    fs::create_symlink(root / "project.json", root / "scenes/alias.json");
    fs::create_symlink(root / "scenes/missing.json", root / "scenes/dangling.json");
    // The last path holds a NUL byte, built from a counted string. Passed on as a C string it
    // would end at "scenes/intro", a different name.
    const std::vector<fs::path> paths = {root / "project.json", root / "scenes/intro.json",
        root / "scenes/nested/clip.json", root / "scenes/unreadable.json", root / "scenes/pipe.json",
        root / "scenes/nested", root / "scenes/missing.json", root / "scenes/escape.json",
        root / "scenes/alias.json", root / "scenes/dangling.json", root / "scene-link/intro.json",
        root / "scenes/./intro.json", root / "scenes/intro.json/", "scenes/intro.json", "",
        root / "../outside.json", root / "project.json/inner.json",
        fs::path(root.string() + "/scenes/intro" + std::string(1, '\0') + ".json")};
    project::SeenFolders seen;
    for (int pass = 0; pass < 2; ++pass) {
        for (const fs::path& path : paths) {
            const auto resolved = project::canonical_project_file(root, path);
            auto opened = project::open_project_file(root, path, seen);
            ASSERT_EQ(resolved.has_value(), opened.has_value()) << path;
            // With nothing resolved there is nothing to read, so only the two error texts are
            // compared.
            if (!resolved) {
                EXPECT_EQ(resolved.error(), opened.error()) << path;
                continue;
            }
            EXPECT_EQ(resolved->native(), opened->path.native()) << path;
            const auto expected = files::read_file(*resolved, test_support::max_read_bytes);
            // Reading consumes the opened file, so its path is checked before this move. Contents
            // or read errors must match those of opening the resolved path afresh, for the folder
            // and the pipe too.
            const auto read = std::move(*opened).read(test_support::max_read_bytes);
            ASSERT_EQ(expected.has_value(), read.has_value()) << path;
            if (expected)
                EXPECT_EQ(*expected, *read) << path;
            else
                EXPECT_EQ(expected.error(), read.error()) << path;
        }
    }
}

TEST(ValidateName, AcceptsOrRefusesWithTheExactMessage)
{
    const std::string length = "Scene name must contain between 1 and 120 characters.";
    const std::string control = "Scene name cannot contain control characters.";
    // Each é takes two bytes in UTF-8, so this name is 240 bytes long and passes only if
    // characters are counted, not bytes.
    std::string accented_120;
    for (int i = 0; i < 120; ++i)
        accented_120 += "é";

    // An empty message means the name is accepted. Blanks at the ends are trimmed before counting:
    // 2 + 120 + 2 characters pass, and a name of blanks alone counts as empty. Tabs and line
    // breaks are refused only when they are left inside; an escape character is refused even at
    // the end, as it is not trimmed.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Intro", ""},
        {"  padded on both ends  ", ""},
        {"\t\n trimmed controls \r\n", ""},
        {"\u00a0no-break and ideographic spaces\u3000", ""},
        {std::string(120, 'x'), ""},
        {"  " + std::string(120, 'x') + "  ", ""},
        {accented_120, ""},
        {"", length},
        {" \t\n ", length},
        {std::string(121, 'x'), length},
        {accented_120 + "é", length},
        // The length is checked before the characters.
        {std::string(121, '\x01'), length},
        {"tab\tinside", control},
        {"nul" + std::string(1, '\0') + "inside", control},
        {"delete\x7finside", control},
        {"next line\u0085inside", control},
        {"c1 \u009f control", control},
        {"escape\x1b", control},
    };
    for (const auto& [text, message] : cases) {
        const auto result = project::validate_name(text, "Scene name");
        EXPECT_EQ(result ? std::string() : result.error(), message) << '"' << text << '"';
    }
    // The second argument is the label that opens the message, so one check serves different kinds
    // of name.
    EXPECT_EQ(project::validate_name("", "Project name").error(),
        "Project name must contain between 1 and 120 characters.");
}
