// Replacing a file with several pieces written one after another, as a live run rewrites its
// journal around the kept event texts.

#include "platform/file_pieces.h"
#include "platform/files.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using test_support::TempDir;

TEST(AtomicWritePieces, TheFileHoldsThePiecesInOrderAsIfJoined)
{
    // More pieces than one writev takes, empty ones among them, and one large piece.
    std::vector<std::string> many;
    // Every fifth piece is empty, which makes 500 empty ones and 2000 with text.
    for (int i = 0; i < 2500; ++i)
        many.push_back(i % 5 == 0 ? std::string() : std::to_string(i) + ",");
    many.push_back(std::string(3 << 20, 'z'));
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
    };
    const std::vector<Case> cases {
        {"none", {}},
        {"only empty ones", {"", ""}},
        {"one", {"{\n}\n"}},
        {"several", {"{", "", "\"a\": 1", ",\n", "\"b\": [1, 2]", "}\n"}},
        {"many", many},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The views point into the strings of the case, which must stay unchanged until the write
        // returns.
        std::vector<std::string_view> views(c.pieces.begin(), c.pieces.end());
        std::string expected;
        for (const auto& piece : c.pieces)
            expected += piece;
        // The "nested" folder does not exist at first, so the first case also needs the write to
        // make it. Later cases replace the file the one before left.
        const fs::path target = dir / "nested" / "file.json";
        ASSERT_TRUE(files::atomic_write(target, views));
        EXPECT_EQ(test_support::read_text(target), expected);
        struct stat status { };
        ASSERT_EQ(::stat(target.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
    }
    // No temporary file is left beside the target.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir / "nested"))
        ++entries;
    // Five writes went to the same target, so any leftover from one of them would raise this
    // count.
    EXPECT_EQ(entries, 1u);
}

TEST(AtomicWritePieces, AFailureLeavesTheTargetAsItWasWithTheSingleWritesText)
{
    TempDir dir;
    test_support::write_text(dir / "blocker", "a file where a folder should be");
    // The parent of the target is a plain file, so neither the folder nor the file can be made.
    const fs::path target = dir / "blocker" / "file.json";
    const std::string_view pieces[] = {"a", "b"};
    auto written = files::atomic_write(target, pieces);
    ASSERT_FALSE(written);
    auto single = files::atomic_write(target, "ab");
    ASSERT_FALSE(single);
    // Both overloads must fail with the same text, so a caller can change from one to the other
    // without changing its messages.
    EXPECT_EQ(written.error(), single.error());
    EXPECT_EQ(test_support::read_text(dir / "blocker"), "a file where a folder should be");
}

TEST(AtomicWritePieces, AFolderRemovedBetweenWritesIsMadeAgainAndAFileInItsPlaceFailsAsBefore)
{
    TempDir dir;
    const fs::path folder = dir / "runs" / "nested";
    const fs::path target = folder / "run.json";
    const std::string_view pieces[] = {"{", "}"};
    // The same folder tree serves both rounds, so each has to end by removing it.
    for (const auto flush : {files::Flush::ToDisk, files::Flush::Skip}) {
        SCOPED_TRACE(flush == files::Flush::ToDisk ? "flushed" : "not flushed");
        ASSERT_TRUE(files::atomic_write(target, pieces, flush));
        // The write before this one found or made the folder. Removing it now shows that the next
        // write doesn't rely on it still being there.
        fs::remove_all(dir / "runs");
        ASSERT_TRUE(files::atomic_write(target, pieces, flush));
        EXPECT_EQ(test_support::read_text(target), "{}");

        // A file where the folder was: the failure is the one of making the folder.
        fs::remove_all(dir / "runs");
        fs::create_directories(dir / "runs");
        test_support::write_text(folder, "not a folder");
        const auto written = files::atomic_write(target, pieces, flush);
        ASSERT_FALSE(written);
        // The expected text is taken from the folder-making function itself, so the two messages
        // have to stay equal.
        const auto made = files::create_directories(folder, "create directory");
        ASSERT_FALSE(made);
        EXPECT_EQ(written.error(), made.error());
        // Clears the plain file standing at the folder's name, or the first write of the next
        // round would fail.
        fs::remove_all(dir / "runs");
    }
}

TEST(AtomicWritePieces, SkippingTheFlushWritesTheSameFileByTheSameReplacement)
{
    for (const auto flush : {files::Flush::ToDisk, files::Flush::Skip}) {
        SCOPED_TRACE(flush == files::Flush::ToDisk ? "flushed" : "not flushed");
        TempDir dir;
        const fs::path target = dir / "run.json";
        test_support::write_text(target, "old content");
        // A reader holding the old file keeps reading it: the target is replaced, never rewritten
        // in place, so no reader ever sees a half-written file.
        FILE* old_reader = std::fopen(target.c_str(), "r");
        // The file is opened before the replacement but read only after it, so the bytes must come
        // from the old file.
        ASSERT_NE(old_reader, nullptr);
        const std::string_view pieces[] = {"{\"events\": [", "1, 2", "]}\n"};
        ASSERT_TRUE(files::atomic_write(target, pieces, flush));
        EXPECT_EQ(test_support::read_text(target), "{\"events\": [1, 2]}\n");
        char seen[32] = {};
        // "old content" is 11 bytes long. One byte of the zeroed buffer is held back, which keeps
        // the text terminated for the comparison below.
        EXPECT_EQ(std::fread(seen, 1, sizeof seen - 1, old_reader), 11u);
        EXPECT_STREQ(seen, "old content");
        std::fclose(old_reader);
        struct stat status { };
        ASSERT_EQ(::stat(target.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path()))
            ++entries;
        // Counted before "blocker" is made, so the target must be the only entry.
        EXPECT_EQ(entries, 1u);

        // A failure leaves the target alone with the flushed write's text.
        test_support::write_text(dir / "blocker", "a file");
        auto failed = files::atomic_write(dir / "blocker" / "run.json", pieces, flush);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), files::atomic_write(dir / "blocker" / "run.json", "x").error());
    }
}

// A write into a file made ahead uses it only when it is an empty plain file of one name; any other
// is not written into (a file it links to keeps its bytes), and the write makes its own file.
TEST(AtomicWritePieces, AFileMadeAheadIsWrittenOnlyWhenItIsStillEmptyAndOfOneName)
{
    struct Case {
        const char* name;
        // Changes the file made ahead, or its surroundings, and returns the path that is then
        // handed to the write.
        std::function<fs::path(const fs::path& dir, const fs::path& made)> spoil; // the path given
        bool used;
    };
    // Only the untouched file may be used. The others break one condition each: it is not empty,
    // has two names, is a link, is gone, or lies in a folder other than the target's.
    const std::vector<Case> cases {
        {"as made", [](const fs::path&, const fs::path& made) { return made; }, true},
        {"written into meanwhile",
            [](const fs::path&, const fs::path& made) {
                test_support::write_text(made, "someone's bytes");
                return made;
            },
            false},
        {"a second name made for it",
            [](const fs::path& dir, const fs::path& made) {
                // The file is still empty, but its link count is now 2. Writing into it would
                // change "other-name" as well.
                fs::create_hard_link(made, dir / "other-name");
                return made;
            },
            false},
        {"replaced by a link",
            [](const fs::path& dir, const fs::path& made) {
                test_support::write_text(dir / "elsewhere", "");
                fs::remove(made);
                // The link leads to an empty file, so a write that followed it would find nothing
                // odd and fill "elsewhere".
                fs::create_symlink(dir / "elsewhere", made);
                return made;
            },
            false},
        {"removed",
            [](const fs::path&, const fs::path& made) {
                fs::remove(made);
                return made;
            },
            false},
        {"in another folder",
            [](const fs::path& dir, const fs::path& made) {
                fs::create_directory(dir / "other");
                const fs::path moved = dir / "other" / made.filename();
                // The file remains empty and keeps its single name and its temporary form; only
                // its folder differs.
                fs::rename(made, moved);
                return moved;
            },
            false},
    };
    const std::string_view pieces[] = {"{\"events\": [", "1, 2", "]}\n"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto flush : {files::Flush::ToDisk, files::Flush::Skip}) {
            TempDir dir;
            const fs::path target = dir / "run.json";
            test_support::write_text(target, "old content");
            auto made = files::make_temporary_file(dir.path());
            ASSERT_TRUE(made) << made.error();
            // Makes sure the name test recognises such a file, since the search for leftovers
            // below depends on it.
            ASSERT_TRUE(files::is_temporary_file_name(made->filename().native()));
            // Held open: what the file made ahead holds after the write tells whether it was used.
            const int held = ::open(made->c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(held, 0);
            const fs::path given = c.spoil(dir.path(), *made);
            // These flags tell which extra file the case made, so that its content can be checked
            // after the write.
            const bool other_name = fs::exists(dir / "other-name");
            const bool link = fs::exists(dir / "elsewhere");

            ASSERT_TRUE(files::atomic_write(target, pieces, flush, given));
            EXPECT_EQ(test_support::read_text(target), "{\"events\": [1, 2]}\n");
            char held_bytes[64] = {};
            // Reading through the descriptor held since before the change reaches the original
            // file, whatever has happened to its name. A failed read returns -1 and is counted as
            // no bytes below.
            const ssize_t count = ::pread(held, held_bytes, sizeof held_bytes - 1, 0);
            ::close(held);
            // When the file was used, it became the target and holds the new text. Otherwise it is
            // still empty or holds "someone's bytes", and the comparison is false.
            EXPECT_EQ(std::string(held_bytes, count > 0 ? static_cast<size_t>(count) : 0)
                    == "{\"events\": [1, 2]}\n",
                c.used);
            struct stat after { };
            // The mode must be the same whether the write used the given file or made its own.
            ASSERT_EQ(::stat(target.c_str(), &after), 0);
            EXPECT_EQ(after.st_mode & 0777, 0600u);
            // Nothing but the target and what the case made itself is left, untouched.
            for (const auto& entry : fs::directory_iterator(dir.path()))
                EXPECT_FALSE(files::is_temporary_file_name(entry.path().filename().native())) << entry.path();
            if (other_name) {
                EXPECT_EQ(test_support::read_text(dir / "other-name"), "");
            }
            if (link) {
                EXPECT_EQ(test_support::read_text(dir / "elsewhere"), "");
            }
            // The loop above doesn't go into subfolders, so the moved file is checked here: the
            // write must not remove what it didn't use.
            if (given.parent_path() != dir.path()) {
                EXPECT_TRUE(fs::exists(given));
            }
        }
    }
}

// A caller that asks for the replaced version gets it, under a temporary name beside the target,
// only when a write that skips the flush replaced one; nothing else is ever left behind.
TEST(AtomicWritePieces, AReplacedVersionIsLeftForTheCallerOnlyWhenAWriteWithoutFlushReplacedOne)
{
    const std::string_view pieces[] = {"new ", "content"};
    // Eight combinations run in all, and only the two with an existing target and a skipped flush
    // may hand back an old version.
    for (const bool existing : {true, false}) {
        for (const bool made_ahead : {true, false}) {
            for (const auto flush : {files::Flush::ToDisk, files::Flush::Skip}) {
                SCOPED_TRACE(::testing::Message() << "existing " << existing << ", made ahead " << made_ahead
                                                  << ", flushed " << (flush == files::Flush::ToDisk));
                TempDir dir;
                const fs::path target = dir / "run.json";
                if (existing) test_support::write_text(target, "old content");
                fs::path temporary;
                // Without a file made ahead the path stays empty, which tells the write that there
                // is none.
                if (made_ahead) temporary = files::make_temporary_file(dir.path()).value();
                // It starts out filled on purpose: finding it empty afterwards proves that the
                // write cleared it, so a caller can't take a stale path for a new one.
                fs::path displaced = dir / "left from an earlier write";
                ASSERT_TRUE(files::atomic_write(target, pieces, flush, temporary, &displaced));
                EXPECT_EQ(test_support::read_text(target), "new content");
                if (existing && flush == files::Flush::Skip) {
                    ASSERT_FALSE(displaced.empty());
                    EXPECT_EQ(displaced.parent_path(), dir.path());
                    EXPECT_TRUE(files::is_temporary_file_name(displaced.filename().native()));
                    EXPECT_EQ(test_support::read_text(displaced), "old content");
                    // The old version belongs to the caller from here on, so the test removes it
                    // before it lists the folder.
                    fs::remove(displaced);
                } else {
                    EXPECT_TRUE(displaced.empty()) << displaced;
                }
                std::vector<fs::path> left;
                for (const auto& entry : fs::directory_iterator(dir.path()))
                    left.push_back(entry.path());
                // Comparing the whole list catches a missing target as well as an extra file.
                EXPECT_EQ(left, std::vector<fs::path> {target});
            }
        }
    }
}

TEST(CreateNew, MakesTheFileWholeOnlyWhereNothingIsAndLeavesNoOtherName)
{
    const std::string_view pieces[] = {"first ", "journal"};
    // The file may be made by create_new itself, be ready in the target's folder, or be ready in a
    // different folder. The result must be the same for all three.
    enum class Ahead { None, HereUnnamed, ElsewhereUnnamed };
    for (const auto ahead : {Ahead::None, Ahead::HereUnnamed, Ahead::ElsewhereUnnamed}) {
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "made ahead " << int(ahead) << ", existing " << existing);
            TempDir dir;
            TempDir elsewhere;
            const fs::path target = dir / "run.json";
            if (existing) test_support::write_text(target, "someone else's");
            std::optional<files::UnnamedFile> file;
            if (ahead != Ahead::None) {
                // The assertion below also fails where the file system can't make unnamed files,
                // as its message points out.
                file = files::make_unnamed_file(ahead == Ahead::HereUnnamed ? dir.path() : elsewhere.path());
                ASSERT_TRUE(file) << "this file system makes unnamed files";
            }
            auto created = files::create_new(target, pieces, std::move(file));
            ASSERT_TRUE(created) << created.error();
            // A taken name is a normal result with its own value and not an error, so callers have
            // to look at the value too.
            EXPECT_EQ(*created, existing ? files::Created::Existed : files::Created::Done);
            EXPECT_EQ(test_support::read_text(target), existing ? "someone else's" : "first journal");
            if (!existing) {
                struct stat status { };
                // lstat looks at the name itself, so a link at the target would not pass for the
                // file it leads to.
                ASSERT_EQ(::lstat(target.c_str(), &status), 0);
                EXPECT_EQ(status.st_mode & 07777, 0600u);
                // One link means that no second name for the file was left anywhere, not even
                // outside the folders listed here.
                EXPECT_EQ(status.st_nlink, 1u);
            }
            std::vector<fs::path> left;
            for (const auto& entry : fs::directory_iterator(dir.path()))
                left.push_back(entry.path());
            EXPECT_EQ(left, std::vector<fs::path> {target});
            // A file prepared in the other folder must not show up there under a name, whether or
            // not the target existed.
            EXPECT_TRUE(fs::is_empty(elsewhere.path()));
        }
    }
}

TEST(CreateNew, AFileMadeAheadAndNeverNamedLeavesNothing)
{
    TempDir dir;
    {
        // The file exists only through its open descriptor, so the folder looks empty while it
        // lives, and the file goes when the object ends.
        auto file = files::make_unnamed_file(dir.path());
        ASSERT_TRUE(file);
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
    // The folder is not made on demand here, unlike for atomic_write.
    EXPECT_FALSE(files::make_unnamed_file(dir / "missing folder"));
}

TEST(AtomicWritePieces, ALinkOrAFolderAtTheTargetIsTreatedAsARenameTreatsIt)
{
    for (const auto flush : {files::Flush::ToDisk, files::Flush::Skip}) {
        SCOPED_TRACE(flush == files::Flush::ToDisk ? "flushed" : "not flushed");
        TempDir dir;
        const std::string_view pieces[] = {"new ", "content"};

        // A link is replaced by the file; what it pointed to stays as it was.
        test_support::write_text(dir / "elsewhere.json", "kept");
        fs::create_symlink(dir / "elsewhere.json", dir / "linked.json");
        // A rename acts on the link's own name, so the link goes and its destination is not opened
        // for writing.
        ASSERT_TRUE(files::atomic_write(dir / "linked.json", pieces, flush));
        EXPECT_FALSE(fs::is_symlink(dir / "linked.json"));
        EXPECT_EQ(test_support::read_text(dir / "linked.json"), "new content");
        EXPECT_EQ(test_support::read_text(dir / "elsewhere.json"), "kept");

        // A folder stays where it is, with what it holds, and the write fails.
        fs::create_directories(dir / "folder.json" / "inside");
        const auto failed = files::atomic_write(dir / "folder.json", pieces, flush);
        ASSERT_FALSE(failed);
        // The failure is reported under the action "replace" with the target's path, and no
        // temporary name appears in it.
        EXPECT_EQ(
            failed.error(), files::io_error("replace", dir / "folder.json", "Is a directory (os error 21)"));
        EXPECT_TRUE(fs::is_directory(dir / "folder.json" / "inside"));

        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            names.push_back(entry.path().filename().string());
        // A directory is listed in no fixed order, so the names are sorted before they are
        // compared. The list also shows that the failed write removed its temporary file.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string> {"elsewhere.json", "folder.json", "linked.json"}));
    }
}

// A process killed at any moment of its rewrites leaves one whole version at the target, never a
// mix or a shorter file, and at most a temporary file beside it.
TEST(AtomicWritePieces, AWriterKilledAtRandomMomentsLeavesOneWholeVersion)
{
    // The fixed seed repeats the same kill counts on each run, though the exact moment of a kill
    // still varies with timing.
    std::mt19937 random(20261215);
    for (const auto flush : {files::Flush::ToDisk, files::Flush::Skip}) {
        SCOPED_TRACE(flush == files::Flush::ToDisk ? "flushed" : "not flushed");
        for (int round = 0; round < 12; ++round) {
            TempDir dir;
            const fs::path target = dir / "run.json";
            // Versions of different lengths spanning many pages, each one byte repeated.
            const auto version
                = [](int n) { return std::string(40000 + 7919 * (n % 5), char('a' + n % 26)); };
            const std::string first = version(0);
            const std::string_view first_pieces[] = {first};
            // The target holds a whole version before the child starts, so it must exist at
            // whatever moment the kill comes.
            ASSERT_TRUE(files::atomic_write(target, first_pieces, files::Flush::Skip));

            // The pipe carries one byte per finished rewrite from the child to the parent.
            int ready[2];
            ASSERT_EQ(::pipe(ready), 0);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(ready[0]);
                // The child leaves this loop only through _exit or the kill. _exit skips
                // destructors and exit handlers, so the child can't remove the folder the parent
                // still uses or go on running tests.
                for (int n = 1;; ++n) {
                    const std::string bytes = version(n);
                    // Two pieces per version, cut at byte 1000, so a write stopped between them
                    // would leave a file that is too short.
                    const std::string_view pieces[]
                        = {std::string_view(bytes).substr(0, 1000), std::string_view(bytes).substr(1000)};
                    if (!files::atomic_write(target, pieces, flush)) ::_exit(1);
                    // One byte per finished rewrite tells the parent how far it got.
                    if (::write(ready[1], "x", 1) != 1) ::_exit(1);
                }
            }
            ::close(ready[1]);
            // Lets a seeded number of rewrites finish, then kills during the ones that follow.
            const int finished = std::uniform_int_distribution<int>(1, 30)(random);
            char byte = 0;
            // The parent has closed its writing end, so if the child ends early, read returns 0
            // and the assertion fails instead of waiting for ever.
            for (int i = 0; i < finished; ++i)
                ASSERT_EQ(::read(ready[0], &byte, 1), 1);
            ::kill(child, SIGKILL);
            int status = 0;
            // Waiting until the child is really gone keeps it from changing the folder during the
            // checks below.
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ::close(ready[0]);
            // Tells the kill apart from the child's own _exit(1), which it uses when a write
            // fails.
            ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";

            const std::string left = test_support::read_text(target);
            ASSERT_FALSE(left.empty());
            // The versions repeat every 130 rewrites; the writer may have run ahead of what it reported.
            int n = finished;
            // The search starts at the last rewrite the parent heard of, because an older version
            // can't come back. It ends after one full cycle of 130, and the check below then fails
            // if nothing matched.
            while (version(n) != left && n < finished + 130)
                ++n;
            EXPECT_EQ(version(n), left) << "the file is no whole version";
            size_t others = 0;
            for (const auto& entry : fs::directory_iterator(dir.path())) {
                if (entry.path() == target) continue;
                EXPECT_TRUE(files::is_temporary_file_name(entry.path().filename().string()));
                ++others;
            }
            // A kill can come between making the temporary file and removing it, so one may
            // remain. More than one would mean that finished rewrites leave files behind.
            EXPECT_LE(others, 1u);
        }
    }
}
