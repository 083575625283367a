/*
 * Checks how an export gets its file: a title is turned into a safe stem, a free name is found for
 * it, and the name is claimed by creating a file. Finished exports take the plain name, while
 * running ones stand under a hidden ".partial" name. Each test works in its own temporary folder
 * and looks at what is left there, since a failed or refused step must not leave files behind.
 * Error texts are compared too, with the path and the system's reason in them.
 */
#include "export/files.h"
#include "platform/write_watch.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

void touch(const fs::path& path)
{
    std::ofstream(path) << "x";
}

// Sorted because a directory is listed in no fixed order. Hidden names are included, which matters
// here because partials begin with a dot.
std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every lock through the file layer fails with `error` while it lives.
struct LocksFail {
    // The failure is set through a global function, so the destructor has to clear it with 0, or
    // later tests would run without locks as well.
    explicit LocksFail(int error) { EXPECT_TRUE(files::fail_locks(error)); }
    ~LocksFail() { files::fail_locks(0); }
};

} // namespace

TEST(SafeStem, KeepsLowerCaseLettersDigitsAndSingleHyphens)
{
    struct Case {
        std::string name;
        std::string stem;
    };
    // One known ending is removed, and only in lower case at the very end: "clip.mp4.mov" keeps
    // "mp4", while "Clip.PNG" and "clip.png " just lose the dot. The limit is 60 characters. 59
    // letters and " b" are cut right after the hyphen, which is then trimmed to leave 59; 58
    // letters and "-b" make exactly 60 and stay whole.
    const Case cases[] = {
        {"My Clip.png", "my-clip"},
        {"  Intro__Scene  ", "intro-scene"},
        {"a - b", "a-b"},
        {"a.b", "ab"},
        {"Clip.PNG", "clippng"},
        {"clip.png ", "clippng"},
        {"clip.webm", "clip"},
        {"clip.mp4.mov", "clipmp4"},
        {"Été 2024", "t-2024"},
        {"", "kestrovan"},
        {"---", "kestrovan"},
        {"ÉÉ", "kestrovan"},
        {"../../clip.mp4", "clip"},
        {"tab\there", "tabhere"},
        {std::string(59, 'a') + " b", std::string(59, 'a')},
        {std::string(100, 'z'), std::string(60, 'z')},
        {std::string(58, 'a') + " b", std::string(58, 'a') + "-b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(export_::safe_stem(c.name), c.stem) << c.name;
}

TEST(UniquePath, TakesThePlainNameThenTheFirstFreeNumber)
{
    test_support::TempDir dir;
    EXPECT_EQ(export_::unique_path(dir.path(), "clip", "png"), dir / "clip.png");
    touch(dir / "clip.png");
    // Number 3 is taken but 2 is not, so the search must fill the gap instead of going on from the
    // highest number. Another extension is a separate name and starts afresh.
    touch(dir / "clip-3.png");
    EXPECT_EQ(export_::unique_path(dir.path(), "clip", "png"), dir / "clip-2.png");
    EXPECT_EQ(export_::unique_path(dir.path(), "clip", "mp4"), dir / "clip.mp4");
}

TEST(UniquePath, ADanglingSymbolicLinkIsATakenName)
{
    test_support::TempDir dir;
    // The target does not exist, so an existence check that follows links would call the name
    // free, and writing to it would create a file somewhere else.
    fs::create_symlink(dir / "elsewhere" / "target.png", dir / "clip.png");
    EXPECT_EQ(export_::unique_path(dir.path(), "clip", "png"), dir / "clip-2.png");
}

TEST(UniquePath, FallsBackToAUuidWhenEveryNumberIsTaken)
{
    test_support::TempDir dir;
    touch(dir / "clip.png");
    for (int n = 2; n <= 9999; ++n)
        touch(dir / ("clip-" + std::to_string(n) + ".png"));
    const std::string name = export_::unique_path(dir.path(), "clip", "png").filename().string();
    // "clip-" is 5 characters, a UUID 36 and ".png" 4. Within the UUID, index 14 holds the version
    // digit, so the '4' checked below means a random one.
    ASSERT_EQ(name.size(), 5 + 36 + 4) << name;
    EXPECT_TRUE(name.starts_with("clip-") && name.ends_with(".png")) << name;
    EXPECT_EQ(name[5 + 14], '4') << name;

    auto reserved = export_::reserve_unique_path(dir.path(), "clip", "png");
    ASSERT_TRUE(reserved) << reserved.error();
    // Only the length can be compared, because each call makes a new UUID. Unlike the call above,
    // this one also creates the file.
    EXPECT_EQ(reserved->filename().string().size(), name.size());
    EXPECT_TRUE(fs::is_regular_file(*reserved));
}

TEST(ReserveUniquePath, CreatesTheChosenNameEmptySoTheNextCallerGetsAnother)
{
    test_support::TempDir dir;
    auto first = export_::reserve_unique_path(dir.path(), "clip", "mp4");
    auto second = export_::reserve_unique_path(dir.path(), "clip", "mp4");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, dir / "clip.mp4");
    EXPECT_EQ(*second, dir / "clip-2.mp4");
    EXPECT_EQ(fs::file_size(*first), 0u);
}

TEST(ReserveUniquePath, NeverCreatesAFileThroughASymbolicLink)
{
    test_support::TempDir dir;
    fs::create_directories(dir / "exports");
    fs::create_symlink(dir / "outside.mp4", dir / "exports" / "clip.mp4");
    auto reserved = export_::reserve_unique_path(dir / "exports", "clip", "mp4");
    ASSERT_TRUE(reserved) << reserved.error();
    EXPECT_EQ(*reserved, dir / "exports" / "clip-2.mp4");
    EXPECT_FALSE(fs::exists(dir / "outside.mp4"));
    EXPECT_TRUE(fs::is_symlink(dir / "exports" / "clip.mp4"));
}

// Reserving does not create the folder; it must exist beforehand. The error names the file that
// was to be made, not the folder that is missing.
TEST(ReserveUniquePath, AMissingFolderFailsWithTheCreateText)
{
    test_support::TempDir dir;
    auto reserved = export_::reserve_unique_path(dir / "missing", "clip", "png");
    ASSERT_FALSE(reserved);
    EXPECT_EQ(reserved.error(),
        "Could not create export file " + (dir / "missing" / "clip.png").string()
            + ": No such file or directory (os error 2)");
}

TEST(ReservePartial, AFileSystemThatCannotLockGivesTheFirstFreeNameUnlockedAndMakesNothingElse)
{
    // A network share whose lock manager does not answer, and one that has no locks at all.
    for (const int error : {ENOLCK, EOPNOTSUPP}) {
        SCOPED_TRACE(error);
        test_support::TempDir dir;
        // Declared inside the loop, so each round ends with locking restored before the next error
        // is set.
        const LocksFail locks(error);
        auto first = export_::reserve_partial(dir.path(), "clip", "mp4");
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(first->path, dir / ".clip.mp4.partial");
        EXPECT_EQ(first->final_path, dir / "clip.mp4");
        EXPECT_TRUE(first->hold);
        // No lock protects the first partial, yet its name is in use, so the second export moves
        // on to number 2. Neither call creates the final clip.mp4.
        auto second = export_::reserve_partial(dir.path(), "clip", "mp4");
        ASSERT_TRUE(second) << second.error();
        EXPECT_EQ(second->path, dir / ".clip-2.mp4.partial");
        EXPECT_EQ(
            names_in(dir.path()), (std::vector<std::string> {".clip-2.mp4.partial", ".clip.mp4.partial"}));
        // A partial nobody can lock cannot be told from a live one: the tidying leaves both.
        export_::remove_abandoned_partials(dir.path());
        EXPECT_EQ(names_in(dir.path()).size(), 2u);
    }
}

// With 7 names taken, the eighth try gets .clip-8.mp4.partial. With 8 taken, that try fails too
// and the error names it, although number 9 would be free.
TEST(ReservePartial, GivesUpWithTheCreateTextAfterEightTakenPartialNamesInARow)
{
    struct Case {
        int taken;
        std::string outcome;
    };
    const Case cases[] = {
        {7, ".clip-8.mp4.partial"},
        {8,
            "Could not create export file {dir}/.clip-8.mp4.partial: 8 names in a row were taken as they "
            "were reserved"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.taken);
        test_support::TempDir dir;
        // Partials of other editors' exports that stand under the names this one would take.
        for (int n = 1; n <= c.taken; ++n)
            touch(dir / (n == 1 ? std::string(".clip.mp4.partial") : fmt::format(".clip-{}.mp4.partial", n)));
        const auto before = names_in(dir.path());
        auto reserved = export_::reserve_partial(dir.path(), "clip", "mp4");
        std::string outcome = reserved ? reserved->path.filename().string() : reserved.error();
        // The temporary folder has a different path on each run, so it is replaced to let the
        // message be compared as a fixed text.
        if (const auto at = outcome.find(dir.path().string()); at != std::string::npos)
            outcome.replace(at, dir.path().string().size(), "{dir}");
        EXPECT_EQ(outcome, c.outcome);
        if (!reserved) {
            EXPECT_EQ(names_in(dir.path()), before);
        }
    }
}

TEST(ExportsFolder, IsCreatedWithItsParentsAndAFileInTheWayIsReported)
{
    test_support::TempDir dir;
    auto created = export_::create_exports_folder(dir / "a" / "b");
    ASSERT_TRUE(created) << created.error();
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "exports"));

    touch(dir / "file");
    // The parent is a regular file, so no folder can be made beneath it. Only the start of the
    // message is compared, which leaves the system's reason open.
    auto blocked = export_::create_exports_folder(dir / "file");
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with(
        "Could not create exports directory " + (dir / "file" / "exports").string() + ": "))
        << blocked.error();
}

TEST(AtomicWrite, CreatesMissingFoldersAndLeavesAnOwnerOnlyFile)
{
    test_support::TempDir dir;
    const fs::path target = dir / "x" / "y" / "still.png";
    ASSERT_TRUE(export_::atomic_write(target, "bytes"));
    EXPECT_EQ(test_support::read_text(target), "bytes");
    struct stat info { };
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(ReadJson, NamesTheFileWhenItCannotBeReadOrParsed)
{
    test_support::TempDir dir;
    auto missing = export_::read_json(dir / "project.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
        "Could not read " + (dir / "project.json").string() + ": No such file or directory (os error 2)");
    // This is well-formed JSON, so the failure comes from the type of a value and not from the
    // syntax. Such an error still has to give the line and column.
    test_support::write_text(dir / "project.json", "{\"schema\": 5}");
    auto bad = export_::read_json(dir / "project.json");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(
        bad.error().starts_with("Could not parse " + (dir / "project.json").string() + ": invalid type"))
        << bad.error();
    EXPECT_NE(bad.error().find("line 1 column"), std::string::npos) << bad.error();
}

TEST(IoError, ReplacesBytesThatAreNotUtf8InThePath)
{
    // The byte 0xff never occurs in UTF-8. It is replaced by U+FFFD, whose three bytes are EF BF
    // BD, so the message stays valid text while the rest of the path is kept.
    EXPECT_EQ(export_::io_error("read", fs::path("/tmp/a\xff.png"), "boom"),
        "Could not read /tmp/a\xEF\xBF\xBD.png: boom");
}
