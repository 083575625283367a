/*
 * These tests replace run journals on a real file system and compare what is left on disk. Two of
 * them go through replace_journal_file as a single call. The third forks a child that takes the
 * same kind of replacement apart into create, write, swap and remove_displaced, and kills itself
 * after one of them. The journals come from a builder whose event count tells an old journal from
 * a new one, both in the raw bytes and after loading.
 */
#include "desktop_agent_runs/journal_replacement.h"
#include "desktop_agent_runs/local_agent_run_journal.h"
#include "platform/files.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace desktop_agent_runs;
namespace fs = std::filesystem;
using model::AgentStreamEvent;

namespace {

// The names in `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // A directory iterator yields its entries in no specified order, so a comparison with a fixed
    // list needs the sort.
    std::sort(names.begin(), names.end());
    return names;
}

// Event i carries the numbers i, i and 2i, so the third is 3, 3, 6. The count also moves
// updated_at, so journals of 300 and 301 events differ in more than their last event.
LocalAgentRunJournal journal_with_usage(uint64_t events)
{
    LocalAgentRunJournal journal;
    journal.run_id = "run-1";
    journal.conversation_id = "conversation-1";
    journal.request.message = "Make a title card";
    journal.request.model = "test/model";
    journal.created_at = 1700000000000;
    journal.updated_at = 1700000000000 + static_cast<int64_t>(events);
    for (uint64_t i = 1; i <= events; ++i)
        journal.events.push_back({AgentStreamEvent::Usage {i, i, 2 * i}});
    return journal;
}

// Cuts the bytes in two so that the joining of pieces is exercised as well: the three bytes "{}\n"
// go in as "{" and "}\n". The pieces are views into the caller's bytes, which must outlive the
// call.
Result<void> replace_with(const fs::path& target, std::string_view bytes)
{
    const std::string_view pieces[] = {bytes.substr(0, bytes.size() / 2), bytes.substr(bytes.size() / 2)};
    return replace_journal_file(target, pieces);
}

} // namespace

TEST(JournalReplacement, ReplacesOrCreatesTheFileWholeAndLeavesNothingBeside)
{
    struct Case {
        std::string_view name;
        // Prepares what is at the target's place before the replacement.
        void (*prepare)(const fs::path& target, const fs::path& elsewhere);
    };
    const Case cases[] = {
        {"no file yet", [](const fs::path&, const fs::path&) {}},
        {"an older file",
            [](const fs::path& target, const fs::path&) { test_support::write_text(target, "old"); }},
        {"a longer older file",
            [](const fs::path& target, const fs::path&) {
                // Writing shorter new bytes over this file in place would leave a tail of x's
                // behind them, which the comparison of the contents would show.
                test_support::write_text(target, std::string(70000, 'x'));
            }},
        {"a link to a file elsewhere",
            [](const fs::path& target, const fs::path& elsewhere) {
                test_support::write_text(elsewhere, "kept");
                fs::create_symlink(elsewhere, target);
            }},
    };
    const std::string bytes = journal_text(journal_with_usage(40));
    for (const Case& c : cases) {
        test_support::TempDir home;
        const fs::path folder = home / "conversations" / "project";
        fs::create_directories(folder);
        const fs::path target = folder / "run-1.json";
        c.prepare(target, home / "elsewhere.json");

        ASSERT_TRUE(replace_with(target, bytes)) << c.name;
        EXPECT_EQ(test_support::read_text(target), bytes) << c.name;
        // lstat looks at the name itself. With stat, a link left in place would pass as the
        // regular file it points to.
        struct stat status { };
        ASSERT_EQ(::lstat(target.c_str(), &status), 0) << c.name;
        EXPECT_TRUE(S_ISREG(status.st_mode)) << c.name;
        EXPECT_EQ(status.st_mode & 0777, 0600u) << c.name;
        EXPECT_EQ(names_in(folder), std::vector<std::string>({"run-1.json"})) << c.name;
        // Only the link case creates this file. Its old text shows that the replacement took the
        // link's place and did not write through it.
        if (fs::exists(home / "elsewhere.json")) {
            EXPECT_EQ(test_support::read_text(home / "elsewhere.json"), "kept") << c.name;
        }
    }
}

TEST(JournalReplacement, MissingFoldersAreMadeAndAFolderAtTheTargetStaysAndFailsAsARenameWould)
{
    test_support::TempDir home;
    const fs::path deep = home / "a" / "b" / "run-1.json";
    ASSERT_TRUE(replace_with(deep, "{}\n"));
    EXPECT_EQ(test_support::read_text(deep), "{}\n");

    const fs::path folder = home / "journals";
    const fs::path target = folder / "run-1.json";
    // The folder inside makes the target a directory that is not empty, so its survival can be
    // checked after the failure.
    fs::create_directories(target / "inside");
    const auto replaced = replace_with(target, "{}\n");
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error(), files::io_error("replace", target, "Is a directory (os error 21)"));
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    // A failed replacement must clean up too: no temporary file may remain beside the target.
    EXPECT_EQ(names_in(folder), std::vector<std::string>({"run-1.json"}));
}

// A process killed after any step of a replacement leaves, at the journal's path, the old journal or
// the new one, whole; a reader loads it, and only the steps before the swap leave the old one.
TEST(JournalReplacement, AProcessKilledAfterAnyStepLeavesTheOldOrTheNewJournalWhole)
{
    // The order matters, because each stop includes the steps before it. AfterSwap is 2, so the
    // child creates, writes (2 > 0) and swaps (2 > 1), but skips remove_displaced (2 > 2 is
    // false).
    enum Stop { AfterCreate, AfterWrite, AfterSwap, AfterRemove, StopCount };
    for (int stop = AfterCreate; stop < StopCount; ++stop) {
        test_support::TempDir home;
        const fs::path folder = home / "journals";
        const fs::path target = folder / "run-1.json";
        // Large enough that the write spans many pages.
        ASSERT_TRUE(write_journal(target, journal_with_usage(300)));
        const std::string old_bytes = test_support::read_text(target);
        const std::string new_bytes = journal_text(journal_with_usage(301));

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto replacement = JournalReplacement::create(target);
            // The child leaves only through _exit or the signal, so neither destructors nor the
            // rest of the test run in it, and nothing tidies up after the step under test.
            if (!replacement) ::_exit(1);
            if (stop > AfterCreate) {
                const std::string_view pieces[] = {new_bytes};
                if (!replacement->write(pieces)) ::_exit(1);
            }
            if (stop > AfterWrite && !replacement->swap()) ::_exit(1);
            if (stop > AfterSwap) replacement->remove_displaced();
            ::raise(SIGKILL);
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A step that fails ends the child with exit code 1, not by a signal, so this tells a
        // broken step from the intended kill.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "stop " << stop;

        EXPECT_EQ(test_support::read_text(target), stop >= AfterSwap ? new_bytes : old_bytes)
            << "stop " << stop;
        const auto journal = read_journal(target, "legacy");
        ASSERT_TRUE(journal) << "stop " << stop << ": " << journal.error();
        EXPECT_EQ(journal->events.size(), stop >= AfterSwap ? 301u : 300u) << "stop " << stop;
        // What a kill leaves beside it is a temporary file, never a second journal.
        size_t others = 0;
        for (const std::string& name : names_in(folder)) {
            if (name == "run-1.json") continue;
            EXPECT_TRUE(files::is_temporary_file_name(name)) << "stop " << stop << ": " << name;
            ++others;
        }
        // One file lies beside the journal from the creation on, and still does after the swap;
        // only remove_displaced brings the count to zero.
        EXPECT_EQ(others, stop == AfterRemove ? 0u : 1u) << "stop " << stop;
    }
}
