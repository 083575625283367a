/*
 * Changes a small sample project on disk in many ways and checks that the next load gives the same
 * outcome as a load made after the cache is cleared. The usual path is to write the project, load
 * it until it is kept, wait for the copy made ahead, make the change, load, and compare. Tables of
 * named changes feed the larger tests, for changes before a plain load and for changes around a
 * write of this process. The cache belongs to the process and outlives a test, so each test or
 * table case clears it before it writes its project.
 */
#include "platform/tasks.h"
#include "project/files.h"
#include "project/load.h"
#include "project/load_cache.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

namespace fs = std::filesystem;
using test_support::load_outcome;
using test_support::read_text;
using test_support::sample_scene;
using test_support::write_sample_project;
using test_support::write_text;

namespace {

// Rewrites `file` in place (the same inode, no rename), as an editor that truncates does.
void write_in_place(const fs::path& file, std::string_view bytes)
{
    // There is no O_CREAT, so the file must already exist. The inode stays, so a hard link or
    // symlink to the file sees the new bytes too.
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
    // A failed ASSERT returns from this helper only; the test that called it goes on.
    ASSERT_GE(fd, 0) << file;
    // One write call must take all the bytes; a short count fails the test.
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// Gives the scene whose metadata is `file` a vibe, in place.
void write_vibe_in_place(const fs::path& file)
{
    // The whole file is read before write_in_place truncates it.
    std::string metadata = read_text(file);
    // The 10 is the length of the text looked for: 6 for the quoted key, 1 for the colon, 1 for
    // the space and 2 for the empty quotes. The file must still hold an empty vibe spelled just
    // so, otherwise find gives npos and replace throws.
    metadata.replace(metadata.find("\"vibe\": \"\""), 10, "\"vibe\": \"calm\"");
    write_in_place(file, metadata);
}

// The code of "second" with one more line of comment, or with `from` replaced by `to`.
std::string edited_code(const fs::path& root, std::string_view from = {}, std::string_view to = {})
{
    // The code is read through the project's own path, so this also works when the file or its
    // folder is a link. It starts from what is on disk now, so repeated edits add up and each one
    // differs from the one before.
    std::string code = read_text(root / "code/second.js");
    if (from.empty()) return code + "// tuned the easing\n";
    // Only the first match is replaced. With `to` as long as `from`, the size of the file stays
    // the same.
    const size_t at = code.find(from);
    EXPECT_NE(at, std::string::npos);
    return code.replace(at, from.size(), to);
}

// The three-scene project every test here starts from, written at `root`.
void write_three_scenes(const fs::path& root)
{
    // The scene "second" is the one that gets edited, and its code must contain drawPixiFrame for
    // the same-size change. "third" is the bystander that other processes touch while "second" is
    // written.
    write_sample_project(
        root, {sample_scene("first", "canvas2d"), sample_scene("second"), sample_scene("third")});
}

// A project whose load is kept: three loads, as the first watches its folders, the second reads
// with them watched, and the third is given from memory.
void warm(const fs::path& root)
{
    for (int load = 0; load < 3; ++load)
        ASSERT_TRUE(project::load_project_from_root(root));
    // Asks for the kept load without making another, so a test that goes on from here starts with
    // something that can go stale.
    ASSERT_TRUE(project::kept_project(root)) << "the load of a plain project is kept";
}

// One row of a table: how to prepare the project, then what to do to it once it has been loaded.
struct Change {
    // Shown in a failure's trace, the only sign of which row failed.
    const char* name;
    std::function<void(const fs::path& root)> setup; // before the load is kept
    // Gets the root rather than capturing it, as each case has a new temporary folder. It may move
    // the root itself away.
    std::function<void(const fs::path& root)> make;
};

const std::vector<Change>& changes()
{
    // Built once, on the first call. The rows capture nothing, so they can be run against one root
    // after another.
    static const std::vector<Change> table {
        {"code replaced by a rename", {},
            [](const fs::path& root) {
                ASSERT_TRUE(project::atomic_write(root / "code/second.js", edited_code(root)));
            }},
        {"code written in place to the same size", {},
            [](const fs::path& root) {
                // Both names are 13 characters long, so the size of the file does not give the
                // change away.
                write_in_place(root / "code/second.js", edited_code(root, "drawPixiFrame", "drawPixiFramX"));
            }},
        {"a scene's metadata written in place", {},
            [](const fs::path& root) { write_vibe_in_place(root / "scenes/second.json"); }},
        {"project.json broken", {},
            [](const fs::path& root) { ASSERT_TRUE(project::atomic_write(root / "project.json", "[]\n")); }},
        {"the assets manifest written in place", {},
            [](const fs::path& root) { write_in_place(root / "assets.manifest.json", "{\"schema\": 1}\n"); }},
        {"a scene's code removed", {}, [](const fs::path& root) { fs::remove(root / "code/second.js"); }},
        {"a file put in a new folder below the assets", {},
            [](const fs::path& root) {
                // This folder did not exist when the load was kept, so both the new folder and the
                // file in it come after the watching began.
                fs::create_directories(root / "assets/later");
                write_text(root / "assets/later/notes.txt", "not media\n");
            }},
        {"code appended to by another process", {},
            [](const fs::path& root) {
                // The shell makes this write, so nothing in this process knows of it beforehand.
                // The path stands in single quotes and must not contain one.
                const std::string command
                    = "printf '// from a shell\\n' >> '" + (root / "code/second.js").string() + "'";
                ASSERT_EQ(std::system(command.c_str()), 0);
            }},
        {"the project folder put aside and another one put at its path", {},
            [](const fs::path& root) {
                // The path stays the same but leads to another folder, whose project has one scene
                // instead of three. The old folder lands beside it, still inside the test's
                // temporary folder.
                fs::rename(root, root.native() + ".old");
                fs::create_directories(root);
                write_sample_project(root, {sample_scene("other")});
            }},
        // What the folders' reports cannot show: such a project is read every time.
        {"code that is a link to a file in an unwatched folder, its target written",
            [](const fs::path& root) {
                fs::create_directories(root / "lib");
                fs::rename(root / "code/second.js", root / "lib/second.js");
                // The target is spelled from the root, which must be absolute: a relative target
                // would be resolved from the code folder.
                fs::create_symlink(root / "lib/second.js", root / "code/second.js");
            },
            [](const fs::path& root) { write_in_place(root / "lib/second.js", edited_code(root)); }},
        {"code with a second name in an unwatched folder, written through it",
            [](const fs::path& root) {
                fs::create_directories(root / "lib");
                // Both names lead to one inode, so a write through lib changes the code while the
                // entry in the code folder stays as it was.
                fs::create_hard_link(root / "code/second.js", root / "lib/alias.js");
            },
            [](const fs::path& root) { write_in_place(root / "lib/alias.js", edited_code(root)); }},
        {"the code folder a link to an unwatched folder, a file in it written",
            [](const fs::path& root) {
                fs::create_directories(root / "lib");
                // The whole folder moves and a link takes its name, so the files in it are
                // themselves plain files with one name.
                fs::rename(root / "code", root / "lib/code");
                fs::create_directory_symlink(root / "lib/code", root / "code");
            },
            [](const fs::path& root) { write_in_place(root / "lib/code/second.js", edited_code(root)); }},
        {"the assets manifest with a second name, written through it",
            [](const fs::path& root) {
                fs::create_directories(root / "lib");
                fs::create_hard_link(root / "assets.manifest.json", root / "lib/manifest.json");
            },
            [](const fs::path& root) { write_in_place(root / "lib/manifest.json", "{\"schema\": 1}\n"); }},
        {"a file in a folder below the assets removed",
            [](const fs::path& root) {
                // Unlike the row that adds a new folder, this one exists before the first load, so
                // the change is a removal in a folder already known.
                fs::create_directories(root / "assets/kept");
                write_text(root / "assets/kept/notes.txt", "not media\n");
            },
            [](const fs::path& root) { fs::remove(root / "assets/kept/notes.txt"); }},
    };
    return table;
}

// Waits while a copy of the kept load is being made ahead on the background pool, waking it.
void wait_for_spare(const fs::path& root)
{
    using project::LoadCache;
    (void)test_support::eventually([&] {
        tasks::background().detach([] {});
        // A state other than Coming ends the wait, so a project that gets no copy does not hold it
        // up. Running out of time is not a failure here; a test that needs the copy checks for
        // Ready itself.
        return LoadCache::process().spare_state(root) != LoadCache::SpareState::Coming;
    });
}

} // namespace

TEST(LoadCache, GivesWhatAFreshLoadGivesAfterEveryKindOfChange)
{
    for (const auto& change : changes()) {
        SCOPED_TRACE(change.name);
        project::LoadCache::process().clear();
        test_support::TempDir dir;
        // The root is a folder inside the temporary one, so a change can rename it and put another
        // at its path.
        const fs::path root = dir / "project";
        fs::create_directories(root);
        write_three_scenes(root);
        if (change.setup) {
            change.setup(root);
            // The same three loads as in warm, but without demanding that the result is kept: a
            // project with links or second names is read every time.
            for (int load = 0; load < 3; ++load)
                ASSERT_TRUE(project::load_project_from_root(root));
        } else {
            warm(root);
        }
        // The copy of the kept load made ahead for the next find is there when the change comes.
        wait_for_spare(root);

        change.make(root);
        const auto given = project::load_project_from_root(root);
        // Without this the second load could come from the same kept entry, and a stale answer
        // would be compared with itself.
        project::LoadCache::process().clear();
        const auto fresh = project::load_project_from_root(root);
        // Outcomes are compared first because some changes break the project, and then both loads
        // have to fail alike. Past this line, a good fresh load means `given` can be dereferenced
        // too.
        ASSERT_EQ(load_outcome(given), load_outcome(fresh));
        if (fresh) {
            EXPECT_EQ(*given, *fresh);
        }
    }
}

TEST(LoadCache, ACopyMadeAheadIsHandedOutOnlyWhileItsLoadStands)
{
    project::LoadCache::process().clear();
    test_support::TempDir dir;
    write_sample_project(dir.path(), {sample_scene("first"), sample_scene("second")});
    warm(dir.path());
    // Each round adds a 20-byte line to the code, so after three rounds the file is 60 bytes
    // longer and no round's text equals an earlier one.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        wait_for_spare(dir.path());
        // Makes sure a copy is really there, since a load without one would pass the checks below
        // and prove nothing about it.
        ASSERT_EQ(
            project::LoadCache::process().spare_state(dir.path()), project::LoadCache::SpareState::Ready);
        const auto given = project::load_project_from_root(dir.path());
        ASSERT_TRUE(given) << given.error();
        EXPECT_EQ(given->scenes.at(1).code, read_text(dir / "code/second.js"));
        // Changed after the copy was made: the copy is not what the next find gives.
        wait_for_spare(dir.path());
        const std::string edited = edited_code(dir.path());
        write_text(dir / "code/second.js", edited);
        const auto changed = project::load_project_from_root(dir.path());
        ASSERT_TRUE(changed) << changed.error();
        EXPECT_EQ(changed->scenes.at(1).code, edited);
        // The load read after the change is kept, and the next find gives it, not the old copy.
        const auto kept = project::load_project_from_root(dir.path());
        ASSERT_TRUE(kept) << kept.error();
        EXPECT_EQ(kept->scenes.at(1).code, edited);
        // The next round needs a kept load again before it can wait for a copy of it.
        warm(dir.path());
    }
}

// A write through a shared mapping reaches no folder's report until the file's last user lets it
// go, but it changes the file's change time (or its bytes, compared for a file changed moments
// before its load): the kept load is not given meanwhile.
TEST(LoadCache, AWriteThroughASharedMappingIsSeenBeforeTheMappingEnds)
{
    project::LoadCache::process().clear();
    test_support::TempDir dir;
    write_sample_project(dir.path(), {sample_scene("first"), sample_scene("second")});
    const fs::path code = dir / "code/second.js";
    // Taken before the mapping, both for its length and as the text that a stale load would give.
    const std::string before = read_text(code);
    warm(dir.path());

    // A shared mapping that can be written needs the file open for reading as well as writing.
    const int fd = ::open(code.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // The mapping outlives the descriptor, so closing it next leaves the mapping as the file's
    // user.
    void* mapped = ::mmap(nullptr, before.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(mapped, MAP_FAILED);
    // Replaces the last byte, so the size stays the same. That byte must not already be a space,
    // or nothing would change.
    static_cast<char*>(mapped)[before.size() - 1] = ' ';
    auto mapped_load = project::load_project_from_root(dir.path());
    ASSERT_TRUE(mapped_load) << mapped_load.error();
    EXPECT_EQ(mapped_load->scenes[1].code, read_text(code));
    // Shows that the mapped byte reached the load; the comparison with the file alone would also
    // hold if the write had done nothing.
    EXPECT_NE(mapped_load->scenes[1].code, before);

    ::munmap(mapped, before.size());
    // With the mapping gone, the load must still give the new bytes and not fall back to the
    // earlier entry.
    auto loaded = project::load_project_from_root(dir.path());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->scenes[1].code, read_text(code));
    EXPECT_NE(loaded->scenes[1].code, before);
}

TEST(LoadCache, NothingIsKeptOfAFolderUntilItWasWatchedBeforeItsFilesWereRead)
{
    project::LoadCache::process().clear();
    test_support::TempDir dir;
    write_sample_project(dir.path(), {sample_scene("first")});
    EXPECT_FALSE(project::kept_project(dir.path()));
    ASSERT_TRUE(project::load_project_from_root(dir.path()));
    EXPECT_FALSE(project::kept_project(dir.path())) << "the first load read before its folders were watched";
    // The folders are watched by now, so what this second load reads can be kept. The third load
    // in warm only takes it from memory.
    ASSERT_TRUE(project::load_project_from_root(dir.path()));
    const auto kept = project::kept_project(dir.path());
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, *project::load_project_from_root(dir.path()));
}

namespace {

// A write of this process as the project-file tool makes it: the load before it, the atomic write
// of one scene's code, and the reload that checks the project still loads. `meanwhile` runs between
// the write and the reload. The first failure is the outcome.
Result<model::LoadedProject> own_write(const fs::path& root, std::string_view relative, std::string_view code,
    const std::function<void(const fs::path& root)>& meanwhile = {})
{
    // If the project does not load, its error is returned and nothing is written.
    auto before = project::load_project_from_root(root);
    if (!before) return before;
    TRY(project::atomic_write(root / relative, code));
    if (meanwhile) meanwhile(root);
    // The project loaded before the write is moved into the reload, together with the path that
    // was written, so `before` must not be used afterwards.
    return project::reload_after_code_write(root, std::move(*before), root / relative);
}

// Runs `command` through the shell: a change made by another process.
void run_elsewhere(const std::string& command)
{
    // The status is 0 only if the shell ran and the command succeeded, so a change that did not
    // happen cannot pass as one that went unnoticed.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::string quoted(const fs::path& path)
{
    // Single quotes keep spaces and dollar signs from the shell. The path itself must not contain
    // a single quote.
    return "'" + path.string() + "'";
}

// Here `setup` stays empty in each row, as the test that uses the table warms the project itself
// and does not look at it. The code written by this process is second.js; third belongs to the
// bystander.
const std::vector<Change>& changes_around_own_writes()
{
    static const std::vector<Change> table {
        {"another scene's code appended to by another process", {},
            [](const fs::path& root) {
                run_elsewhere("printf '// from a shell\\n' >> " + quoted(root / "code/third.js"));
            }},
        {"the written code appended to by another process", {},
            [](const fs::path& root) {
                run_elsewhere("printf '// from a shell\\n' >> " + quoted(root / "code/second.js"));
            }},
        {"the written code replaced by another process through a file named as ours", {},
            [](const fs::path& root) {
                // The copy is made, extended and moved over second.js within the code folder, so
                // by file names it looks like an atomic write of this process. The name alone must
                // not be enough to take it for one.
                const fs::path temporary = root / "code/.tmpAbC123";
                run_elsewhere("cp " + quoted(root / "code/second.js") + " " + quoted(temporary)
                    + " && printf '// theirs\\n' >> " + quoted(temporary) + " && mv " + quoted(temporary)
                    + " " + quoted(root / "code/second.js"));
            }},
        {"a file named as our temporary files left in the code folder by another process", {},
            [](const fs::path& root) { run_elsewhere("printf 'x' > " + quoted(root / "code/.tmpAbC123")); }},
        {"another scene's code removed by another process", {},
            [](const fs::path& root) { run_elsewhere("rm " + quoted(root / "code/third.js")); }},
        {"a scene's metadata written in place", {},
            [](const fs::path& root) { write_vibe_in_place(root / "scenes/third.json"); }},
        {"project.json broken", {},
            [](const fs::path& root) { ASSERT_TRUE(project::atomic_write(root / "project.json", "[]\n")); }},
        {"the written code given a second name in an unwatched folder", {},
            [](const fs::path& root) {
                fs::create_directories(root / "lib");
                // No bytes change here, only the number of names the file has. From then on it
                // could be written through lib.
                fs::create_hard_link(root / "code/second.js", root / "lib/alias.js");
            }},
    };
    return table;
}

// When another process's change comes, for a table of changes.
enum class Moment { BetweenTheWriteAndItsReload, BetweenTwoWrites };

void expect_fresh_outcome(const fs::path& root, const Result<model::LoadedProject>& given)
{
    // This empties the cache, so a caller that needs a kept load afterwards has to warm the
    // project again.
    project::LoadCache::process().clear();
    const auto fresh = project::load_project_from_root(root);
    ASSERT_EQ(load_outcome(given), load_outcome(fresh));
    if (fresh) {
        EXPECT_EQ(*given, *fresh);
    }
}

} // namespace

TEST(LoadCache, TheLoadBroughtUpToDateAfterAWriteOfThisProcessIsKept)
{
    project::LoadCache::process().clear();
    test_support::TempDir dir;
    write_three_scenes(dir.path());
    warm(dir.path());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        wait_for_spare(dir.path());
        const std::string edited = edited_code(dir.path());
        const auto written = own_write(dir.path(), "code/second.js", edited);
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(written->scenes.at(1).code, edited);
        // Asked straight after the write with no load in between, so what is found was left by
        // own_write.
        const auto kept = project::kept_project(dir.path());
        ASSERT_TRUE(kept) << "the write's own change leaves its load kept";
        EXPECT_EQ(*kept, *written);
        expect_fresh_outcome(dir.path(), *kept);
        // The comparison above cleared the cache, and the next round starts from a kept load.
        warm(dir.path());
    }
}

TEST(LoadCache, AnotherChangeAroundAWriteOfThisProcessIsSeenByTheNextLoadAndWrite)
{
    // Two moments and eight changes make sixteen runs, each with its own project.
    for (const Moment moment : {Moment::BetweenTheWriteAndItsReload, Moment::BetweenTwoWrites}) {
        for (const auto& change : changes_around_own_writes()) {
            SCOPED_TRACE(change.name);
            SCOPED_TRACE(moment == Moment::BetweenTwoWrites ? "between two writes" : "before the reload");
            project::LoadCache::process().clear();
            test_support::TempDir dir;
            const fs::path root = dir / "project";
            fs::create_directories(root);
            write_three_scenes(root);
            warm(root);
            wait_for_spare(root);

            const bool before_reload = moment == Moment::BetweenTheWriteAndItsReload;
            // For the later moment an empty function is passed, which own_write skips.
            const auto first
                = own_write(root, "code/second.js", edited_code(root), before_reload ? change.make : nullptr);
            // The first write has to succeed for each row, even when project.json is broken before
            // its reload. Noticing the other change is asked of the next write and load, not of
            // this reload.
            ASSERT_TRUE(first) << first.error();
            if (!before_reload) change.make(root);
            // The new code is built from the file as the other process left it, so its lines stay
            // in. If the change broke the project, own_write stops at its first load and returns
            // that error.
            const auto second = own_write(root, "code/second.js", edited_code(root));
            const auto given = project::load_project_from_root(root);
            // The write's reload and the plain load after it must agree, in failure as in success.
            // Then the plain load is held against one from a cleared cache.
            ASSERT_EQ(load_outcome(second), load_outcome(given));
            if (given) {
                EXPECT_EQ(*second, *given);
            }
            expect_fresh_outcome(root, given);
        }
    }
}

// A second name made outside the project after its load was kept, and writes through it, which
// none of the project's folders hears of.
TEST(LoadCache, AFileGivenASecondNameElsewhereAfterTheLoadWasKeptIsReadAgain)
{
    struct Case {
        const char* name;
        // Relative to the root; the file that gets the second name.
        const char* file;
        // Gets both paths, as the edit reads the code by its project name and writes it through
        // the alias.
        std::function<void(const fs::path& alias, const fs::path& root)> write;
    };
    const std::vector<Case> cases {
        {"code written in place through the new name", "code/second.js",
            [](const fs::path& alias, const fs::path& root) { write_in_place(alias, edited_code(root)); }},
        {"code written and the new name removed again", "code/second.js",
            [](const fs::path& alias, const fs::path& root) {
                write_in_place(alias, edited_code(root));
                // The file is back to one name when the next load comes, so a count of its names
                // would not show what happened.
                fs::remove(alias);
            }},
        {"a scene's metadata written through the new name", "scenes/second.json",
            [](const fs::path& alias, const fs::path&) { write_vibe_in_place(alias); }},
        {"the assets manifest written through the new name", "assets.manifest.json",
            [](const fs::path& alias, const fs::path&) { write_in_place(alias, "{\"schema\": 1}\n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        project::LoadCache::process().clear();
        test_support::TempDir dir;
        const fs::path root = dir / "project";
        fs::create_directories(root);
        write_three_scenes(root);
        warm(root);
        wait_for_spare(root);

        // Beside the root but in the same temporary folder, so it is outside the project and a
        // hard link to it can still be made.
        const fs::path alias = dir / "elsewhere";
        // Made after warm, unlike the second names in the first table, which exist before the
        // first load.
        fs::create_hard_link(root / c.file, alias);
        c.write(alias, root);
        const auto given = project::load_project_from_root(root);
        expect_fresh_outcome(root, given);
        // Compares text, not pointers. Only the code rows demand a load that succeeds; for the
        // others it is enough to match the fresh outcome.
        if (std::string_view(c.file) == "code/second.js") {
            ASSERT_TRUE(given) << given.error();
            EXPECT_EQ(given->scenes.at(1).code, read_text(root / c.file));
        }
    }
}
