// A folder of the project swapped for a link to a folder elsewhere while a change that holds what it
// replaces runs (another user of a shared folder, a sync client applying a collaborator's change):
// at the change's first step into that folder, or while a failed write is being taken back. The
// change makes its writes, its held copies, its record and its undo beneath the folders it opened
// once, so nothing outside the project is made, moved, written or removed at any moment.

#include "model/scene_inputs.h"
#include "platform/crypto.h"
#include "platform/json/writer.h"
#include "platform/write_watch.h"
#include "project/active.h"
#include "project/interrupted_changes.h"
#include "project/load.h"
#include "project/project_store.h"
#include "project/scenes.h"
#include "support/files.h"
#include "support/open_project.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"
#include "support/write_log.h"

#include <cerrno>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The new scene's files and the held copies the changes below make, by the names they take.
constexpr const char* new_scene_name = "Swapped";
constexpr const char* new_scene_id = "swapped";

// A project of "intro" and "outro" beside a folder "outside" that holds files of every name the
// changes below make, move or remove (and held folders of those names, for an undo to find), and
// what "outside" held at each change it differed.
struct ChangeSwapRace {
    test_support::TempDir dir;
    fs::path root;
    fs::path outside;
    std::map<std::string, std::string> outside_before;
    std::vector<std::string> reached;

    explicit ChangeSwapRace(bool held_folders_outside)
        : root(fs::canonical(dir.path()) / "project")
        , outside(fs::canonical(dir.path()) / "outside")
    {
        fs::create_directories(root);
        test_support::write_sample_project(
            root, {test_support::sample_scene("intro"), test_support::sample_scene("outro")});
        fs::create_directories(root / ".kestrovan");
        fs::create_directories(outside);
        const std::vector<std::string> names {"intro.json", "outro.json", "intro.js",
            fmt::format("{}.json", new_scene_id), fmt::format("{}.js", new_scene_id), "project.json",
            "manifest-save.json"};
        for (const std::string& name : names)
            test_support::write_text(outside / name, fmt::format("their {}", name));
        // The held copies' names: an undo through a link finds them there.
        const std::vector<std::string> held_names {
            "0-scenes%2Fintro.json", "1-scenes%2Foutro.json", "2-project.json"};
        for (const std::string& name : held_names) {
            if (!held_folders_outside) continue;
            test_support::write_text(outside / name, fmt::format("their {}", name));
            for (const char* held : {"scene-addition.held", "manifest-save.held"}) {
                fs::create_directories(outside / held);
                test_support::write_text(outside / held / name, fmt::format("their {}", name));
            }
        }
        outside_before = test_support::folder_tree(outside);
    }

    // Moves the project's folder `relative` aside within the project and puts a link to "outside"
    // at its name.
    void swap(const fs::path& relative)
    {
        fs::rename(root / relative, moved(relative));
        fs::create_directory_symlink(outside, root / relative);
    }

    fs::path moved(const fs::path& relative) const { return root / fs::path(relative.native() + ".moved"); }

    void look_outside()
    {
        const auto now = test_support::folder_tree(outside);
        if (now == outside_before) return;
        std::string listing;
        for (const auto& [name, bytes] : now)
            listing += fmt::format("{} ({} bytes) ", name, bytes.size());
        reached.push_back(listing);
    }
};

// When the swap comes: at the first change into a folder, or at a failing write that forces the
// undo, the swap then coming before the undo's first step.
enum class SwapAt { FirstChangeBelow, FailedManifestWrite };

struct SwapCase {
    // The folder swapped for the link, below the root.
    const char* folder;
    SwapAt when;
    // For FirstChangeBelow: the folder below the root whose first change brings the swap (empty
    // for the change's very first step).
    const char* below = "";
};

std::string case_name(const SwapCase& c)
{
    return c.when == SwapAt::FirstChangeBelow
        ? fmt::format("{} swapped at the first change below \"{}\"", c.folder, c.below)
        : fmt::format("{} swapped when the write of project.json fails", c.folder);
}

// The racer: swaps the folder when its case says so, looks at "outside" before every change, and
// fails the rename that puts the new "project.json" in place for a FailedManifestWrite case.
class SwapRacer {
public:
    SwapRacer(ChangeSwapRace& race, const SwapCase& c)
        : m_changes([&race, c, this](std::string_view what, const fs::path& path) {
            // Taking the project's lock is not a change of the command's own.
            if (path.filename() == "project.lock") return 0;
            int error = 0;
            bool swap_now = false;
            if (c.when == SwapAt::FirstChangeBelow) {
                const fs::path relative = path.lexically_relative(race.root / c.below);
                swap_now
                    = *c.below == '\0' || (!relative.empty() && relative != "." && *relative.begin() != "..");
            } else if (what == "rename" && path == race.root / "project.json") {
                swap_now = true;
                error = EIO;
            }
            if (swap_now && !m_swapped) {
                race.swap(c.folder);
                m_swapped = true;
            }
            race.look_outside();
            return error;
        })
    {
    }
    bool swapped() const { return m_swapped; }

private:
    bool m_swapped = false;
    test_support::ChosenChanges m_changes;
};

// The file of the project at `relative`, wherever the swap moved its folder.
fs::path real_path(const ChangeSwapRace& race, const SwapCase& c, const fs::path& relative)
{
    const fs::path folder = c.folder;
    const fs::path rest = relative.lexically_relative(folder);
    if (rest.empty() || *rest.begin() == "..") return race.root / relative;
    return race.moved(folder) / rest;
}

} // namespace

TEST(SwappedFoldersOfChanges, AddingASceneReachesNothingBehindALinkSwappedInAtAChangeOrItsUndo)
{
    if (!files::fail_changes({})) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    const SwapCase cases[] = {
        {"scenes", SwapAt::FirstChangeBelow},
        {".kestrovan", SwapAt::FirstChangeBelow},
        {"code", SwapAt::FirstChangeBelow, "code"},
        {".kestrovan/scene-addition.held", SwapAt::FirstChangeBelow, ".kestrovan/scene-addition.held"},
        {"scenes", SwapAt::FailedManifestWrite},
        {"code", SwapAt::FailedManifestWrite},
        {".kestrovan", SwapAt::FailedManifestWrite},
        {".kestrovan/scene-addition.held", SwapAt::FailedManifestWrite},
    };
    for (const SwapCase& c : cases) {
        SCOPED_TRACE(case_name(c));
        ChangeSwapRace race(c.when == SwapAt::FailedManifestWrite);
        const std::string manifest_before = test_support::read_text(race.root / "project.json");
        model::AddSceneInput input;
        input.name = new_scene_name;
        input.duration_frames = 60;
        Result<model::LoadedProject> added = fail("not run");
        {
            SwapRacer racer(race, c);
            added = project::add_scene_to_root(race.root, input, timeutil::system_clock());
            ASSERT_TRUE(racer.swapped());
        }
        race.look_outside();
        EXPECT_EQ(race.reached, std::vector<std::string> {});
        EXPECT_EQ(test_support::folder_tree(race.outside), race.outside_before);
        if (c.when == SwapAt::FailedManifestWrite) {
            // Taken back whole, in the folders the project holds.
            ASSERT_FALSE(added);
            EXPECT_EQ(test_support::read_text(race.root / "project.json"), manifest_before);
            for (const std::string& file :
                {fmt::format("scenes/{}.json", new_scene_id), fmt::format("code/{}.js", new_scene_id)})
                EXPECT_FALSE(fs::exists(real_path(race, c, file))) << file;
        } else if (added) {
            // Said done: the new scene's file is where the project reads it.
            EXPECT_FALSE(fs::is_symlink(race.root / "scenes"));
            EXPECT_TRUE(fs::is_regular_file(race.root / "scenes" / fmt::format("{}.json", new_scene_id)));
        }
    }
}

TEST(SwappedFoldersOfChanges, SavingTheManifestReachesNothingBehindALinkSwappedInAtAChangeOrItsUndo)
{
    if (!files::fail_changes({})) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    const SwapCase cases[] = {
        {".kestrovan", SwapAt::FirstChangeBelow},
        {"scenes", SwapAt::FirstChangeBelow},
        {".kestrovan/manifest-save.held", SwapAt::FirstChangeBelow, ".kestrovan/manifest-save.held"},
        {"scenes", SwapAt::FailedManifestWrite},
        {".kestrovan", SwapAt::FailedManifestWrite},
        {".kestrovan/manifest-save.held", SwapAt::FailedManifestWrite},
    };
    for (const SwapCase& c : cases) {
        SCOPED_TRACE(case_name(c));
        ChangeSwapRace race(c.when == SwapAt::FailedManifestWrite);
        test_support::NoAssetScope scope;
        project::ActiveRoot active("Project state lock was poisoned.");
        const auto opened = project::open_project(scope, active, race.root.string());
        ASSERT_TRUE(opened) << opened.error();
        model::ProjectManifest edited = opened->manifest;
        edited.scenes[0].name = "Intro renamed";
        const std::string manifest_before = test_support::read_text(race.root / "project.json");
        const std::string intro_before = test_support::read_text(race.root / "scenes" / "intro.json");
        Result<model::LoadedProject> saved = fail("not run");
        {
            SwapRacer racer(race, c);
            saved = project::save_project_manifest(active, edited);
            ASSERT_TRUE(racer.swapped());
        }
        race.look_outside();
        EXPECT_EQ(race.reached, std::vector<std::string> {});
        EXPECT_EQ(test_support::folder_tree(race.outside), race.outside_before);
        if (c.when == SwapAt::FailedManifestWrite) {
            // Taken back whole, in the folders the project holds.
            ASSERT_FALSE(saved);
            EXPECT_EQ(test_support::read_text(race.root / "project.json"), manifest_before);
            EXPECT_EQ(test_support::read_text(real_path(race, c, "scenes/intro.json")), intro_before);
        } else if (saved) {
            // Said done: the new name is where the project reads it.
            EXPECT_FALSE(fs::is_symlink(race.root / "scenes"));
            EXPECT_NE(test_support::read_text(race.root / "scenes" / "intro.json").find("Intro renamed"),
                std::string::npos);
        }
    }
}

// A save cut short among its writes is written again whole by whoever takes the project next: that
// rewrite, and the removal of the save's record, land beneath the folders it opened once.
TEST(SwappedFoldersOfChanges, FinishingACutShortSaveReachesNothingBehindALinkSwappedInAtItsFirstChange)
{
    if (!files::fail_changes({})) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    for (const char* folder : {"scenes", ".kestrovan"}) {
        const SwapCase c {folder, SwapAt::FirstChangeBelow};
        SCOPED_TRACE(case_name(c));
        ChangeSwapRace race(false);
        const std::string manifest_text = test_support::read_text(race.root / "project.json");
        auto edited = project::read_project_manifest(race.root / "project.json").value();
        edited.scenes[0].name = "First";
        test_support::write_text(race.root / project::manifest_save_record,
            json::to_pretty(json::Object {
                {"replaces", crypto::sha256_hex(manifest_text)}, {"manifest", edited.to_json()}})
                + "\n");
        Result<void> finished = fail("not run");
        {
            SwapRacer racer(race, c);
            finished = project::finish_interrupted_changes(race.root);
            ASSERT_TRUE(racer.swapped());
        }
        race.look_outside();
        EXPECT_EQ(race.reached, std::vector<std::string> {});
        EXPECT_EQ(test_support::folder_tree(race.outside), race.outside_before);
        if (finished) {
            // Said done: the save is whole in the folders the project holds.
            EXPECT_NE(test_support::read_text(real_path(race, c, "scenes/intro.json")).find("First"),
                std::string::npos);
            EXPECT_FALSE(fs::exists(real_path(race, c, project::manifest_save_record)));
        }
    }
}
