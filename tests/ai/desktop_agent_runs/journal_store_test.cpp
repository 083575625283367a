/*
 * Runs the store of agent run journals against real folders in a temporary home and checks what is
 * left on disk. Most tests resolve a store from a conversations folder and a project folder, put
 * hand-made journals into it, then prune or list it and compare the file names that remain. The
 * creation time given to each journal decides which ones retention drops, so the numbers passed in
 * are the heart of those tests. Several tests prune or resolve the same store repeatedly in one
 * process, because an answer remembered from an earlier pass must not hide a later change on disk.
 * The last two tests work as a pair: one starts the test program again so that the other can hold
 * a run's lock in a separate process until it is killed.
 */
#include "ai/desktop_agent_runs/journal_store.h"
#include "ai/desktop_agent_runs/local_agent_run_journal.h"
#include "platform/files.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace desktop_agent_runs;
namespace fs = std::filesystem;

namespace {

// Makes the parent folders first, so a test can write into a folder that no store has made yet.
void write_bytes(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    test_support::write_text(path, bytes);
}

// The digest as the system's sha256sum prints it.
std::string sha256sum(const std::string& text)
{
    // Declared before the pipe, so it is destroyed after it: the command has been waited for by
    // the time its input is deleted.
    test_support::TempDir dir;
    write_bytes(dir / "input", text);
    const std::string command = "sha256sum " + (dir / "input").string();
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    char line[256] = {};
    // A failed command gives a text that can equal no digest, so the caller's comparison fails and
    // shows the reason instead of comparing an empty string.
    if (!pipe || !std::fgets(line, sizeof line, pipe.get())) return "(sha256sum failed)";
    // The line is the digest, then a separator and the file name; a SHA-256 in hex is 64
    // characters, so the cut leaves the digest alone.
    return std::string(line).substr(0, 64);
}

// Builds a record in memory only; put() writes it. The creation time is the caller's to choose,
// because pruning and listing order by it, and the update time is set equal to it.
LocalAgentRunJournal journal(const std::string& run_id, LocalAgentRunStatus status, int64_t created_at)
{
    LocalAgentRunJournal out;
    out.run_id = run_id;
    out.conversation_id = "chat";
    out.status = status;
    out.request.message = "Request " + run_id;
    out.request.model = "m";
    out.created_at = created_at;
    out.updated_at = created_at;
    return out;
}

// The ASSERT ends only this helper when a write fails. The calling test is marked failed but goes
// on, so later expectations may fail as a consequence of the first one.
void put(const fs::path& folder, const LocalAgentRunJournal& journal)
{
    ASSERT_TRUE(write_journal(journal_path(folder, journal.run_id), journal));
}

// One isolated home per test. The members are initialised in the order they are declared, and both
// paths are built from the temporary folder, so it has to stay first. Only the project folder is
// made up front; the conversations folder is left for resolving a store to make.
struct World {
    test_support::TempDir home;
    fs::path conversations = home / "data" / "agent-conversations";
    fs::path project = home / "project";
    World() { fs::create_directories(project); }
    // Resolves anew at each call, so calling it twice exercises a second resolution. A failure is
    // thrown, which lets a test use the store directly: GoogleTest reports the exception's text as
    // the test's failure.
    JournalStore store()
    {
        auto store = journal_store(conversations, project);
        if (!store) throw std::runtime_error(store.error());
        return *store;
    }
};

} // namespace

// The expected digest comes from the system's own tool, so the store's hashing is checked against
// an independent one. The project is also named through a symbolic link with a dot and a trailing
// slash added; both spellings lead to one canonical path and so must give one folder and one
// legacy id.
TEST(JournalStore, TheFolderIsTheSha256OfTheCanonicalProjectPathAlsoThroughALink)
{
    World world;
    fs::create_symlink(world.project, world.home / "link");
    const std::string digest = sha256sum(fs::canonical(world.project).string());

    auto direct = journal_store(world.conversations, world.project);
    auto linked = journal_store(world.conversations, world.home / "link" / "." / "");
    ASSERT_TRUE(direct) << direct.error();
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_EQ(direct->folder, fs::canonical(world.conversations) / digest);
    EXPECT_TRUE(fs::is_directory(direct->folder));
    EXPECT_EQ(linked->folder, direct->folder);
    EXPECT_EQ(direct->legacy_conversation_id, "legacy-" + digest.substr(0, 24));
    EXPECT_EQ(linked->legacy_conversation_id, direct->legacy_conversation_id);
    // The prefix "legacy-" has 7 characters and 24 of the digest follow: 7 + 24 = 31.
    EXPECT_EQ(direct->legacy_conversation_id.size(), 31u);
}

// The link is planted under the exact digest name before the first resolution. It leads to a real
// directory, so a check that merely asks whether the folder exists would accept it; the refusal
// has to come from looking at where the name resolves.
TEST(JournalStore, AJournalFolderLinkedOutsideAppDataIsRefused)
{
    World world;
    const std::string digest = sha256sum(fs::canonical(world.project).string());
    fs::create_directories(world.conversations);
    fs::create_directories(world.home / "elsewhere");
    fs::create_symlink(world.home / "elsewhere", world.conversations / digest);

    auto store = journal_store(world.conversations, world.project);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), "The desktop agent run directory resolves outside app data.");
}

TEST(JournalStore, AStoreResolvedBeforeIsResolvedAgainOnceItsFoldersChanged)
{
    // Each case resolves a store, changes the folders, and resolves again: the answer must be
    // what a first resolution would give now.
    struct Case {
        const char* name;
        // Gets the store resolved before the change, because some cases have to alter that very
        // folder.
        std::function<void(World&, const JournalStore&)> change;
        // Gets the result unopened, since for some cases the right answer is an error.
        std::function<void(World&, const Result<JournalStore>&)> check;
    };
    const std::vector<Case> cases = {
        {"the store's folder removed is made again",
            [](World&, const JournalStore& first) { fs::remove_all(first.folder); },
            [](World&, const Result<JournalStore>& again) {
                ASSERT_TRUE(again) << again.error();
                EXPECT_TRUE(fs::is_directory(again->folder));
            }},
        {"the store's folder swapped for a link outside app data is refused",
            [](World& world, const JournalStore& first) {
                // The folder has to go first: a symbolic link cannot be made at a name that is
                // taken.
                fs::remove_all(first.folder);
                fs::create_directories(world.home / "elsewhere");
                fs::create_symlink(world.home / "elsewhere", first.folder);
            },
            [](World&, const Result<JournalStore>& again) {
                ASSERT_FALSE(again);
                EXPECT_EQ(again.error(), "The desktop agent run directory resolves outside app data.");
            }},
        {"the project folder gone fails with the resolve text",
            [](World& world, const JournalStore&) { fs::remove_all(world.project); },
            [](World& world, const Result<JournalStore>& again) {
                ASSERT_FALSE(again);
                // Only the start is compared; what follows the colon is the reason the path could
                // not be resolved.
                EXPECT_TRUE(again.error().starts_with(
                    "Could not resolve the active project folder " + world.project.string() + ": "))
                    << again.error();
            }},
        {"the project folder swapped for a link takes the store of where it leads",
            [](World& world, const JournalStore&) {
                fs::remove_all(world.project);
                fs::create_directories(world.home / "other-project");
                fs::create_symlink(world.home / "other-project", world.project);
            },
            [](World& world, const Result<JournalStore>& again) {
                ASSERT_TRUE(again) << again.error();
                // The path asked for is the same as before, but the digest is taken of the folder
                // the link leads to, so the answer must move to another store.
                EXPECT_EQ(again->folder,
                    fs::canonical(world.conversations)
                        / sha256sum(fs::canonical(world.home / "other-project").string()));
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        const JournalStore first = world.store();
        // A second resolution with nothing changed must agree with the first. It also gives
        // anything remembered between calls a chance to be in use before the folders change.
        const auto same = journal_store(world.conversations, world.project);
        ASSERT_TRUE(same) << same.error();
        EXPECT_EQ(same->folder, first.folder);
        c.change(world, first);
        c.check(world, journal_store(world.conversations, world.project));
    }
}

// Here the project was missing from the start, whereas the similar case above loses a project that
// had already been resolved once.
TEST(JournalStore, AMissingProjectFolderFailsWithTheResolveText)
{
    World world;
    auto store = journal_store(world.conversations, world.home / "gone");
    ASSERT_FALSE(store);
    EXPECT_TRUE(store.error().starts_with(
        "Could not resolve the active project folder " + (world.home / "gone").string() + ": "))
        << store.error();
}

// The finished journals are created at 1000 to 1100, one more than may be kept, so exactly
// done-000 has to go. The running ones are created at 0 to 9, older than all of those: if age
// alone decided, they would be the first removed.
TEST(JournalStore, PruningKeepsTheNewest100FinishedJournalsAndNeverTheRunningOrUnreadableOnes)
{
    World world;
    const JournalStore store = world.store();
    for (int i = 0; i < 101; ++i)
        put(store.folder, journal(fmt::format("done-{:03}", i), LocalAgentRunStatus::Succeeded, 1000 + i));
    for (int i = 0; i < 10; ++i)
        put(store.folder, journal(fmt::format("live-{}", i), LocalAgentRunStatus::Running, i));
    // Neither a journal that cannot be parsed nor a file of another kind can be judged finished,
    // so both must be left where they are.
    write_bytes(store.folder / "broken.json", "{not json");
    write_bytes(store.folder / "notes.txt", "kept");

    ASSERT_TRUE(prune_terminal_journals(store.folder, store.legacy_conversation_id, std::nullopt));
    EXPECT_FALSE(fs::exists(journal_path(store.folder, "done-000")));
    EXPECT_TRUE(fs::exists(journal_path(store.folder, "done-001")));
    EXPECT_TRUE(fs::exists(journal_path(store.folder, "live-0")));
    EXPECT_TRUE(fs::exists(store.folder / "broken.json"));
    EXPECT_TRUE(fs::exists(store.folder / "notes.txt"));

    // Back to 101: the protected oldest stays and the next oldest goes.
    put(store.folder, journal("done-000", LocalAgentRunStatus::Failed, 1));
    // done-000 is back with creation time 1, the oldest of 101. The path passed here exempts it
    // from removal, so the one that goes is done-001, created at 1001.
    ASSERT_TRUE(prune_terminal_journals(
        store.folder, store.legacy_conversation_id, journal_path(store.folder, "done-000")));
    EXPECT_TRUE(fs::exists(journal_path(store.folder, "done-000")));
    EXPECT_FALSE(fs::exists(journal_path(store.folder, "done-001")));
    size_t finished = 0;
    // Each comparison adds 1 or 0. What remains is done-000 and done-002 to done-100, so 1 + 99 =
    // 100: the protected journal counts towards the limit and is not kept on top of it.
    for (const auto& entry : fs::directory_iterator(store.folder))
        finished += entry.path().filename().string().starts_with("done-");
    EXPECT_EQ(finished, 100u);
}

// With 140 journals each pruner has 40 to remove, which gives the threads many chances to meet on
// the same file. Every round starts from a fresh store, because one that has been pruned has
// nothing left to race over.
TEST(JournalStore, PrunersRacingOverOneStoreAllSucceedAndKeepTheNewest100)
{
    // A run's end prunes after its reply while the next run's start prunes the same store (and
    // another editor may too): each of them picks the same oldest journals, and whichever removes
    // one second must not refuse its run for it.
    constexpr int pruners = 4;
    for (int round = 0; round < 3; ++round) {
        World world;
        const JournalStore store = world.store();
        for (int i = 0; i < 140; ++i)
            put(store.folder,
                journal(fmt::format("done-{:03}", i), LocalAgentRunStatus::Succeeded, 1000 + i));
        // A starting gate: each thread takes one off and spins until the count is 0, so no thread
        // begins to prune before all of them are running.
        std::atomic<int> waiting {pruners};
        // One slot per thread, sized before the threads start. No two threads touch the same
        // string, and the slots are read only after the joins, so no lock is needed.
        std::vector<std::string> failures(pruners);
        std::vector<std::thread> threads;
        for (int p = 0; p < pruners; ++p)
            threads.emplace_back([&, p] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0)
                    std::this_thread::yield();
                auto pruned
                    = prune_terminal_journals(store.folder, store.legacy_conversation_id, std::nullopt);
                if (!pruned) failures[p] = pruned.error();
            });
        for (auto& thread : threads)
            thread.join();
        for (const std::string& failure : failures)
            EXPECT_EQ(failure, "") << "round " << round;
        // 140 - 100 = 40, so done-000 to done-039 must be gone and done-040 to done-139 must
        // remain. The check runs both ways, which also catches a race that removes too many.
        for (int i = 0; i < 140; ++i)
            EXPECT_EQ(fs::exists(journal_path(store.folder, fmt::format("done-{:03}", i))), i >= 40)
                << "round " << round << " journal " << i;
    }
}

// Changes the status or the creation time of journals under names that an earlier pass has already
// seen. A pass that went by the name alone would use the old values and remove the wrong file.
TEST(JournalStore, PruningSeesJournalsReplacedSinceItsLastPass)
{
    World world;
    const JournalStore store = world.store();
    for (int i = 0; i < 100; ++i)
        put(store.folder, journal(fmt::format("done-{:03}", i), LocalAgentRunStatus::Succeeded, 1000 + i));
    // Exactly 100 finished journals, so this pass removes nothing; it is here so that the next one
    // has an earlier pass behind it.
    ASSERT_TRUE(prune_terminal_journals(store.folder, store.legacy_conversation_id, std::nullopt));

    // Another process rewrites two of them: one becomes the oldest, one is running again.
    put(store.folder, journal("done-099", LocalAgentRunStatus::Succeeded, 1));
    put(store.folder, journal("done-050", LocalAgentRunStatus::Running, 2));
    // One that went away and came back finished under the same name but is now the newest.
    ASSERT_TRUE(fs::remove(journal_path(store.folder, "done-000")));
    put(store.folder, journal("done-000", LocalAgentRunStatus::Failed, 9000));
    put(store.folder, journal("late-1", LocalAgentRunStatus::Succeeded, 5000));
    put(store.folder, journal("late-2", LocalAgentRunStatus::Succeeded, 5001));

    // 101 finished ones: only the one now oldest goes.
    ASSERT_TRUE(prune_terminal_journals(store.folder, store.legacy_conversation_id, std::nullopt));
    // It was the newest of the first hundred, created at 1099, and now has creation time 1. The
    // count is 100, less done-050 which is running, plus the two late ones, so 101 finished and
    // one to go.
    EXPECT_FALSE(fs::exists(journal_path(store.folder, "done-099")));
    for (const char* kept : {"done-000", "done-001", "done-050", "late-1", "late-2"})
        EXPECT_TRUE(fs::exists(journal_path(store.folder, kept))) << kept;

    // A second pass with nothing changed removes nothing more.
    ASSERT_TRUE(prune_terminal_journals(store.folder, store.legacy_conversation_id, std::nullopt));
    size_t journals = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(store.folder))
        ++journals;
    // The 100 finished journals that may be kept, plus done-050, which is running and is not
    // counted among them.
    EXPECT_EQ(journals, 101u);
}

// The cases differ in what the change leaves visible in the store's folder: some replace the entry
// there, while others alter only the content behind an entry that stays as it was.
TEST(JournalStore, APassThatTrustsWhatItRemembersStillSeesEveryJournalChangedSinceTheLastOne)
{
    // Between two passes the oldest kept journal comes back as a running one, by each way a file
    // can change. The pass before remembered it as finished; the next must not remove it.
    using Step = std::function<void(const fs::path& journal, const fs::path& other, const std::string& text)>;
    const Step nothing = [](const fs::path&, const fs::path&, const std::string&) {};
    // The name and its entry in the folder stay; only the content differs.
    const Step write_in_place = [](const fs::path& journal, const fs::path&, const std::string& text) {
        write_bytes(journal, text);
    };
    // Writes to the path outside the store's folder, so nothing in that folder is touched by name.
    // The change reaches the journal only through the link set up by the case's prepare step.
    const Step write_other = [](const fs::path&, const fs::path& other, const std::string& text) {
        test_support::write_text(other, text);
    };
    // Prepare runs before the first pass, so that the passes learn the journal in the form it sets
    // up. Change runs between the second pass and the third, which is the one being tested.
    struct Case {
        const char* label;
        Step prepare;
        Step change;
        // The newest journal the first two passes remove: a journal that is a link is never read
        // (the editor's own files are read through no link), so it is not among the finished ones
        // counted, and one fewer goes.
        const char* pruned_first = "done-001";
    };
    const std::vector<Case> cases {
        {"replaced by a rename", nothing,
            [](const fs::path& journal, const fs::path&, const std::string& text) {
                ASSERT_TRUE(files::atomic_write(journal, text));
            }},
        {"written in place", nothing, write_in_place},
        {"removed and made again", nothing,
            [](const fs::path& journal, const fs::path&, const std::string& text) {
                fs::remove(journal);
                write_bytes(journal, text);
            }},
        {"a link whose target is written",
            [](const fs::path& journal, const fs::path& other, const std::string&) {
                // The journal's content moves outside the store and a symbolic link takes its
                // name, so a later write to the target leaves the link itself unchanged.
                fs::rename(journal, other);
                fs::create_symlink(other, journal);
            },
            write_other, "done-000"},
        {"a file written through its other name",
            [](const fs::path& journal, const fs::path& other, const std::string&) {
                // Both names stand for one and the same file, so unlike the symbolic link this
                // still looks like an ordinary file in the store and is counted as a journal.
                fs::create_hard_link(journal, other);
            },
            write_other},
    };
    for (const Case& test : cases) {
        World world;
        const JournalStore store = world.store();
        for (int i = 0; i <= 100; ++i)
            put(store.folder,
                journal(fmt::format("done-{:03}", i), LocalAgentRunStatus::Succeeded, 1000 + i));
        // 101 journals lose done-000 in the first pass; done-101 makes them 101 again and done-001
        // goes in the second. That leaves done-002 as the oldest, the next to go if it were still
        // taken for finished.
        const fs::path oldest_kept = journal_path(store.folder, "done-002");
        const fs::path other = world.home / "done-002.json";
        // The creation time stays 1002, the same as in the finished version. Only the status
        // protects the journal, so a pass that used the remembered status would remove it.
        const std::string running = journal_text(journal("done-002", LocalAgentRunStatus::Running, 1002));
        test.prepare(oldest_kept, other, running);
        // The first pass learns the folder's journals; the second trusts what it learnt.
        ASSERT_TRUE(prune_terminal_journals(store.folder, store.legacy_conversation_id, std::nullopt));
        // Brings the count over the limit again, so that the second pass has to choose a journal
        // to remove.
        put(store.folder, journal("done-101", LocalAgentRunStatus::Succeeded, 1101));
        ASSERT_TRUE(prune_terminal_journals(store.folder, store.legacy_conversation_id, std::nullopt));
        // Confirms the starting position before the change is made. With the symbolic link only
        // 100 journals are counted at first, so the first pass removes nothing and the second
        // removes done-000.
        ASSERT_FALSE(fs::exists(journal_path(store.folder, test.pruned_first))) << test.label;

        test.change(oldest_kept, other, running);
        put(store.folder, journal("done-102", LocalAgentRunStatus::Succeeded, 1102));
        ASSERT_TRUE(prune_terminal_journals(store.folder, store.legacy_conversation_id, std::nullopt));
        // 100 finished ones and a running one: nothing goes.
        EXPECT_TRUE(fs::exists(oldest_kept)) << test.label;
        // The next oldest after done-002. It would go if the pass counted one finished journal too
        // many and then spared done-002 without counting it out. In the symbolic link case the one
        // over the limit is done-001, so done-003 stays there as well.
        EXPECT_TRUE(fs::exists(journal_path(store.folder, "done-003"))) << test.label;
        EXPECT_TRUE(fs::exists(journal_path(store.folder, "done-102"))) << test.label;
    }
}

// The whole error text is compared, including the system's message and number, so a change of
// wording in the store shows up here. The two calls cover a path that does not exist and a path
// that is not a folder.
TEST(JournalStore, PruningAFolderThatCannotBeListedFailsWithTheFoldersTextAndRemovesNothing)
{
    World world;
    const JournalStore store = world.store();
    const fs::path missing = store.folder / "gone";
    const auto pruned = prune_terminal_journals(missing, store.legacy_conversation_id, std::nullopt);
    ASSERT_FALSE(pruned);
    EXPECT_EQ(pruned.error(),
        "Could not list desktop agent runs for retention cleanup " + missing.string()
            + ": No such file or directory (os error 2)");

    // A journal in place of the folder.
    put(store.folder, journal("done-1", LocalAgentRunStatus::Succeeded, 1));
    const fs::path file = journal_path(store.folder, "done-1");
    const auto refused = prune_terminal_journals(file, store.legacy_conversation_id, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
        "Could not list desktop agent runs for retention cleanup " + file.string()
            + ": Not a directory (os error 20)");
    // The path handed in is itself a finished journal; failing to list it must not lead to
    // removing it.
    EXPECT_TRUE(fs::exists(file));
}

// The journals are written out of order, and "ab" is written before "a" although both were created
// at 10, so the expected order can come neither from the writing order nor from the time alone.
// The four statuses differ to show that listing does not filter by status.
TEST(JournalStore, ListingSkipsUnreadableFilesAndSortsByCreationThenRunId)
{
    World world;
    const JournalStore store = world.store();
    put(store.folder, journal("b", LocalAgentRunStatus::Succeeded, 20));
    put(store.folder, journal("ab", LocalAgentRunStatus::Running, 10));
    put(store.folder, journal("a", LocalAgentRunStatus::Failed, 10));
    put(store.folder, journal("c", LocalAgentRunStatus::Canceled, 5));
    // This is valid JSON but an array, not a journal. One such file must not make the whole
    // listing fail.
    write_bytes(store.folder / "broken.json", "[]");

    auto journals = sorted_journals(store);
    ASSERT_TRUE(journals) << journals.error();
    std::vector<std::string> ids;
    for (const auto& j : *journals)
        ids.push_back(j.run_id);
    // Creation times 5, 10, 10 and 20. The tie at 10 is settled by run id, where "a" sorts before
    // "ab" because it is a prefix of it.
    EXPECT_EQ(ids, std::vector<std::string>({"c", "a", "ab", "b"}));
}

// The old folder lies inside the project. It holds one journal to copy, one whose name is already
// taken in the store, a symbolic link to a file outside the project, and a file that is no
// journal.
TEST(JournalStore, OldJournalsAreCopiedInOnceWithoutOverwritingOrFollowingLinks)
{
    World world;
    const fs::path old_folder = world.project / ".kestrovan" / "agent-runs";
    const LocalAgentRunJournal kept = journal("kept", LocalAgentRunStatus::Succeeded, 1);
    put(old_folder, journal("old", LocalAgentRunStatus::Succeeded, 2));
    put(old_folder, journal("kept", LocalAgentRunStatus::Failed, 3));
    write_bytes(world.home / "secret.json", "outside the project");
    fs::create_symlink(world.home / "secret.json", old_folder / "linked.json");
    write_bytes(old_folder / "notes.txt", "not a journal");

    const std::string digest = sha256sum(fs::canonical(world.project).string());
    const fs::path folder = world.conversations / digest;
    fs::create_directories(folder);
    // Written before the store is resolved for the first time, so the copying meets a name that is
    // already taken. The old folder's version has another status and creation time, so an
    // overwrite would change the bytes.
    put(folder, kept);
    const std::string kept_bytes = test_support::read_text(journal_path(folder, "kept"));

    const JournalStore store = world.store();
    ASSERT_EQ(store.folder, folder);
    EXPECT_EQ(test_support::read_text(journal_path(folder, "old")),
        test_support::read_text(journal_path(old_folder, "old")));
    EXPECT_EQ(test_support::read_text(journal_path(folder, "kept")), kept_bytes);
    // Asks about the name itself without following it, so the check would also notice a link that
    // had been copied as a link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "linked.json")));
    EXPECT_FALSE(fs::exists(folder / "notes.txt"));
    // The journals are copied and not moved: the old folder keeps its own.
    EXPECT_TRUE(fs::exists(journal_path(old_folder, "old")));
}

// The first resolution has already copied from the old folder once. If that were remembered as
// finished for the rest of the process, the journal added afterwards would not arrive.
TEST(JournalStore, AnOldJournalAddedLaterInTheSameProcessIsCopiedAtTheNextResolution)
{
    World world;
    const fs::path old_folder = world.project / ".kestrovan" / "agent-runs";
    put(old_folder, journal("first", LocalAgentRunStatus::Succeeded, 1));
    const JournalStore store = world.store();
    ASSERT_TRUE(fs::exists(journal_path(store.folder, "first")));

    put(old_folder, journal("later", LocalAgentRunStatus::Failed, 2));
    EXPECT_EQ(world.store().folder, store.folder);
    EXPECT_EQ(test_support::read_text(journal_path(store.folder, "later")),
        test_support::read_text(journal_path(old_folder, "later")));
}

// Either of the two folders on the way to the old journals may be the link. In both cases the
// journal can be read at the usual path inside the project, so checking only the last folder would
// miss the first case.
TEST(JournalStore, AnOldFolderReachedThroughALinkIsNotCopiedFrom)
{
    for (const bool link_hidden_folder : {true, false}) {
        SCOPED_TRACE(link_hidden_folder ? ".kestrovan is a link" : "agent-runs is a link");
        World world;
        const fs::path outside = world.home / "outside" / "agent-runs";
        put(outside, journal("planted", LocalAgentRunStatus::Succeeded, 1));
        if (link_hidden_folder) {
            fs::create_symlink(world.home / "outside", world.project / ".kestrovan");
        } else {
            fs::create_directories(world.project / ".kestrovan");
            fs::create_symlink(outside, world.project / ".kestrovan" / "agent-runs");
        }
        const JournalStore store = world.store();
        EXPECT_FALSE(fs::exists(journal_path(store.folder, "planted")));
    }
}

// The ages of 61 and 59 minutes sit on either side of the one hour limit. The names that stay
// differ from a temporary name by one thing each: one character too few after the prefix, or no
// leading dot. The last entry has a fitting name and age but is a folder.
TEST(JournalStore, PruningRemovesOnlyTemporaryFilesThatAKilledWriterLeftAnHourAgo)
{
    World world;
    const JournalStore store = world.store();
    put(store.folder, journal("live", LocalAgentRunStatus::Running, 1));
    // Moves the time of last change back by the given minutes, so the test need not wait.
    const auto age = [&](const std::string& name, std::chrono::minutes minutes) {
        fs::last_write_time(store.folder / name, fs::file_time_type::clock::now() - minutes);
    };
    struct Entry {
        std::string name;
        std::chrono::minutes age;
        bool folder;
        bool kept;
    };
    const Entry entries[] = {
        {".tmpAb12Cd", std::chrono::minutes(61), false, false},
        {".tmpZZZZZZ", std::chrono::minutes(24 * 60), false, false},
        // A write going on now, or a moment ago.
        {".tmpXy34Ef", std::chrono::minutes(0), false, true},
        {".tmpGh56Ij", std::chrono::minutes(59), false, true},
        // Not a temporary file's name, or not a file.
        {".tmpAb12C", std::chrono::minutes(120), false, true},
        {"tmpAb12Cde", std::chrono::minutes(120), false, true},
        {".tmpKl78Mn", std::chrono::minutes(120), true, true},
    };
    for (const Entry& entry : entries) {
        if (entry.folder)
            fs::create_directories(store.folder / entry.name);
        else
            write_bytes(store.folder / entry.name, "{\n  \"schema\": \"kestrovan.desktop-agent-run.v5\"");
        // Has to come after the entry is made, because making it sets its time to now.
        age(entry.name, entry.age);
    }
    ASSERT_TRUE(prune_terminal_journals(store.folder, store.legacy_conversation_id, std::nullopt));
    for (const Entry& entry : entries)
        EXPECT_EQ(fs::exists(store.folder / entry.name), entry.kept) << entry.name;
    EXPECT_TRUE(fs::exists(journal_path(store.folder, "live")));
}

// Each change is made on disk and in the model alike, then a pass is run and the folder compared
// with what the model says should be left. The passes with nothing changed in between come before
// further changes on purpose: a shortcut taken for an unchanged folder must still notice the next
// change.
TEST(JournalStore, PassesThatFindTheFolderUnchangedStillSeeEveryJournalMadeOrRemovedBetweenThem)
{
    World world;
    const JournalStore store = world.store();
    // The test's own account of the folder: run id -> status and creation time.
    std::map<std::string, std::pair<LocalAgentRunStatus, int64_t>> model;
    // Writes the journal and enters it in the model in one step, so that the two cannot drift
    // apart.
    const auto add = [&](const std::string& id, LocalAgentRunStatus status, int64_t created_at) {
        put(store.folder, journal(id, status, created_at));
        model[id] = {status, created_at};
    };
    // Another process's change, made by a child process so that nothing of this one takes part.
    const auto by_other_process = [&](const std::string& command) {
        // Runs in a shell that first enters the store's folder, so commands can name journals
        // without a path. The ASSERT leaves only this lambda.
        ASSERT_EQ(std::system(("cd '" + store.folder.string() + "' && " + command).c_str()), 0) << command;
    };
    // Works out the result from the model alone, without reading the folder. Running journals are
    // all kept; the others are sorted by creation time and then file name, and as many as exceed
    // 100 are dropped from the old end. With 130 finished ones, the first 30 go.
    const auto expected_names = [&] {
        std::vector<std::pair<int64_t, std::string>> finished;
        std::set<std::string> names;
        for (const auto& [id, entry] : model) {
            if (entry.first == LocalAgentRunStatus::Running)
                names.insert(id + ".json");
            else
                finished.emplace_back(entry.second, id + ".json");
        }
        std::sort(finished.begin(), finished.end());
        const size_t dropped = finished.size() > 100 ? finished.size() - 100 : 0;
        for (size_t i = dropped; i < finished.size(); ++i)
            names.insert(finished[i].second);
        return names;
    };
    // Takes in every name and not just the journals, so a leftover temporary file makes the
    // comparison fail too.
    const auto actual_names = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(store.folder))
            names.insert(entry.path().filename().string());
        return names;
    };
    const auto pass_and_check = [&](const std::string& label) {
        ASSERT_TRUE(prune_terminal_journals(store.folder, store.legacy_conversation_id, std::nullopt))
            << label;
        const auto expected = expected_names();
        EXPECT_EQ(actual_names(), expected) << label;
        // The model keeps only what the folder keeps.
        std::erase_if(model, [&](const auto& entry) { return !expected.contains(entry.first + ".json"); });
    };

    for (int i = 0; i < 101; ++i)
        add(fmt::format("done-{:03}", i), LocalAgentRunStatus::Succeeded, 1000 + i);
    pass_and_check("first pass");
    pass_and_check("nothing changed");
    pass_and_check("nothing changed again");

    add("older", LocalAgentRunStatus::Succeeded, 1);
    pass_and_check("an older journal made");
    pass_and_check("nothing changed after a removal");

    const std::string running = journal_text(journal("live", LocalAgentRunStatus::Running, 2));
    // Written outside the store first, so that within it the journal appears by a move alone. It
    // is created at 2, older than the finished ones, and must still stay because it is running.
    write_bytes(world.home / "live.json", running);
    by_other_process("mv '" + (world.home / "live.json").string() + "' live.json");
    model["live"] = {LocalAgentRunStatus::Running, 2};
    pass_and_check("a running journal moved in by another process");

    by_other_process("rm done-050.json");
    model.erase("done-050");
    pass_and_check("a journal removed by another process");
    // Only 99 finished journals are left after the removal, so this one fits although it is the
    // oldest of all.
    add("oldest", LocalAgentRunStatus::Failed, 0);
    pass_and_check("a journal made where one was removed");
    // Now there are 101, two of them created at 0. The file name settles the tie:
    // "older-still.json" sorts before "oldest.json", so the journal just made is the one to go.
    add("older-still", LocalAgentRunStatus::Failed, 0);
    pass_and_check("one more than may be kept");

    // More changed names than are looked at one by one.
    for (int i = 0; i < 30; ++i)
        add(fmt::format("batch-{:02}", i), LocalAgentRunStatus::Canceled, 500 + i);
    // 100 finished and 30 new make 130. The 30 oldest are "oldest" and batch-00 to batch-28,
    // created at 500 to 528, so batch-29 is the only one of the batch to stay.
    pass_and_check("many journals made at once");
    pass_and_check("nothing changed after many");

    // A temporary file a killed writer left an hour ago, put in place between two passes that
    // each find nothing else changed.
    write_bytes(store.folder / ".tmpQr90St", "{");
    fs::last_write_time(
        store.folder / ".tmpQr90St", fs::file_time_type::clock::now() - std::chrono::hours(2));
    pass_and_check("a stale temporary file");
    EXPECT_FALSE(fs::exists(store.folder / ".tmpQr90St"));

    // One seen young and left alone, then made an hour older: the next pass looks at it again.
    write_bytes(store.folder / ".tmpYo7ng2", "{");
    // Calls the pruning directly, because pass_and_check would fail here: the young temporary file
    // rightly stays, but the model does not know it. The second call meets a folder in which
    // nothing has changed since the first.
    ASSERT_TRUE(prune_terminal_journals(store.folder, store.legacy_conversation_id, std::nullopt));
    ASSERT_TRUE(prune_terminal_journals(store.folder, store.legacy_conversation_id, std::nullopt));
    EXPECT_TRUE(fs::exists(store.folder / ".tmpYo7ng2"));
    // Changing a file's own time does not change the folder that holds it, so a pass that looked
    // only at the folder would see no reason to check this file again.
    fs::last_write_time(
        store.folder / ".tmpYo7ng2", fs::file_time_type::clock::now() - std::chrono::hours(2));
    pass_and_check("a temporary file seen young that has grown stale");
    EXPECT_FALSE(fs::exists(store.folder / ".tmpYo7ng2"));
}

// A result has two layers: the outer one is false when trying failed, the inner one is empty when
// someone else holds the lock. A lock already held is therefore not an error, and each check looks
// at both layers.
TEST(RunLock, ExcludesItsRunIdForEveryOtherHolderUntilDroppedOrItsProcessIsKilled)
{
    test_support::TempDir dir;
    auto first = RunLock::try_acquire(dir.path(), "run-1");
    ASSERT_TRUE(first && *first);
    auto again = RunLock::try_acquire(dir.path(), "run-1");
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(*again) << "a second holder of the same run";
    auto other = RunLock::try_acquire(dir.path(), "run-2");
    ASSERT_TRUE(other && *other) << "another run";
    // Drops the lock while the result object lives on, so it is the release and not the end of a
    // scope that frees the run.
    first->reset();
    auto after = RunLock::try_acquire(dir.path(), "run-1");
    ASSERT_TRUE(after && *after) << "after the first holder let go";

    // The holder is this test program started again: a child that only forked could meet a lock
    // another thread held at the fork inside the hashing library.
    int ready[2];
    // The child reports over this pipe. Its writing end becomes descriptor 3 in the child and
    // stays open when the program is started again.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(ready[1], 3);
        ::setenv("KESTROVAN_RUN_LOCK_FOLDER", dir.path().c_str(), 1);
        ::execl("/proc/self/exe", "journal-store-test", "--gtest_filter=RunLockHolder.*", nullptr);
        ::_exit(127);
    }
    char told = 0;
    // Waits until the child has tried to take the lock; without this the next attempt could come
    // first and take run-3 itself.
    ASSERT_EQ(::read(ready[0], &told, 1), 1);
    EXPECT_EQ(told, 'y');
    auto while_held = RunLock::try_acquire(dir.path(), "run-3");
    ASSERT_TRUE(while_held);
    EXPECT_FALSE(*while_held) << "held by a live process";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // Sending the signal does not wait for the process to end, but waitpid does. Only after it is
    // the child certain to be gone, so trying earlier could still find the lock held.
    auto after_kill = RunLock::try_acquire(dir.path(), "run-3");
    ASSERT_TRUE(after_kill && *after_kill) << "its process was killed";
}

// The other process of the test above: takes run-3's lock in the folder it is given, says whether
// it got it on descriptor 3, and holds it until it is killed. Skipped when run on its own.
TEST(RunLockHolder, HoldsRunThreesLockUntilKilled)
{
    // Set only by the test above for its child. In an ordinary run of all the tests it is absent,
    // and without the skip this test would wait forever.
    const char* folder = std::getenv("KESTROVAN_RUN_LOCK_FOLDER");
    if (!folder)
        GTEST_SKIP()
            << "started by RunLock.ExcludesItsRunIdForEveryOtherHolderUntilDroppedOrItsProcessIsKilled";
    auto held = RunLock::try_acquire(folder, "run-3");
    // Both a failed attempt and a lock held elsewhere are reported as 'n'; the parent accepts
    // nothing but 'y'.
    const char told = held && *held ? 'y' : 'n';
    (void)!::write(3, &told, 1);
    // Keeps the lock object in scope, so it is not released by leaving the function. The loop is
    // needed because pause returns after a signal that has a handler.
    for (;;)
        ::pause();
}
