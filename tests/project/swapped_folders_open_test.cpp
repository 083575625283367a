// A folder of the project swapped for a link to a folder elsewhere while an open settles what a
// killed process left (another user of a shared folder, a sync client applying a collaborator's
// change): the settling of a cut-short deletion, the finish of a cut-short change of scene
// settings, the taking back of a killed change's held copies, the removal of a cut-short
// creation's lone file and the clean-ups of temporaries and downloads make their changes beneath the folders
// they opened and checked, so nothing outside the project is made, moved, written or removed at any moment,
// and the project holds what the settling did once the folder is put back.

#include "platform/json/writer.h"
#include "platform/write_watch.h"
#include "project/change_guards.h"
#include "project/load.h"
#include "project/project_paths.h"
#include "project/scene_deletion.h"
#include "project/scene_rename.h"
#include "project/staged_scenes.h"
#include "support/files.h"
#include "support/open_project.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"
#include "support/write_log.h"

#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using test_support::sample_scene;

namespace {

constexpr const char* settled_batch = "1700000000123-intro";

// A project of "intro" and "outro" beside a folder "outside", and the watch on that folder from
// the moment one of the project's folders is swapped for a link to it.
struct OpenSwapRace {
    test_support::TempDir dir;
    fs::path root;
    fs::path outside;
    std::map<std::string, std::string> outside_before;
    // What "outside" held whenever it differed from before, at any change after the swap.
    std::vector<std::string> reached;
    fs::path swapped;

    OpenSwapRace()
        : root(fs::canonical(dir.path()) / "project")
        , outside(fs::canonical(dir.path()) / "outside")
    {
        fs::create_directories(root);
        test_support::write_sample_project(root, {sample_scene("intro"), sample_scene("outro")});
        // As an opened project holds it: the lock's folder is no change of the open's own.
        fs::create_directories(root / ".kestrovan");
        fs::create_directories(outside);
    }

    // Files of these names outside, for a change through the link to meet.
    void put_outside(std::initializer_list<std::string> names)
    {
        for (const std::string& name : names)
            test_support::write_text(outside / name, fmt::format("their {}", name));
        outside_before = test_support::folder_tree(outside);
    }

    // Moves the project's folder `relative` aside within the project and puts a link to "outside"
    // at its name.
    void swap(const fs::path& relative)
    {
        fs::rename(root / relative, root / fs::path(relative.native() + ".moved"));
        fs::create_directory_symlink(outside, root / relative);
        swapped = relative;
    }

    // The folder back in its place, as the settling left it.
    void swap_back()
    {
        if (swapped.empty()) return;
        fs::remove(root / swapped);
        fs::rename(root / fs::path(swapped.native() + ".moved"), root / swapped);
    }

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

// The racer: `folder` is swapped right before the first change that `first` picks (by default the
// first change of all, the project's lock aside), and "outside" is looked at before every change
// after it.
class SwapAtChange {
public:
    using Pick = std::function<bool(const fs::path&)>;

    SwapAtChange(OpenSwapRace& race, fs::path folder, Pick first = {})
        : m_changes([&race, folder = std::move(folder), first = std::move(first), this](
                        std::string_view, const fs::path& path) {
            // Taking the project's lock is not a change of the settling's own.
            if (path.filename() == "project.lock") return 0;
            if (!m_swapped && (!first || first(path))) {
                race.swap(folder);
                m_swapped = true;
            }
            if (m_swapped) race.look_outside();
            return 0;
        })
    {
    }
    bool swapped() const { return m_swapped; }

private:
    bool m_swapped = false;
    test_support::ChosenChanges m_changes;
};

std::vector<std::string> scene_ids(const model::LoadedProject& project)
{
    std::vector<std::string> ids;
    for (const auto& scene : project.scenes)
        ids.push_back(scene.scene.id);
    return ids;
}

// A deletion of "intro" that a kill cut short, with its record and trash folder: after
// "project.json" dropped the scene (its files still to move into the trash), or while a failed
// deletion was putting the files back (the scene listed, its files in the trash).
enum class CutDeletion { FilesToTrash, FilesBack };

void leave_cut_deletion(const fs::path& root, CutDeletion cut)
{
    const fs::path batch = root / project::trash_folder / settled_batch;
    fs::create_directories(batch);
    test_support::must(project::record_scene_deletion(root, {"intro", settled_batch}), "record");
    if (cut == CutDeletion::FilesBack) {
        fs::rename(root / "scenes/intro.json", batch / "intro.json");
        fs::rename(root / "code/intro.js", batch / "intro.js");
        return;
    }
    auto manifest = test_support::sample_manifest();
    manifest.scenes.push_back(sample_scene("outro").entry);
    test_support::write_manifest(root, manifest);
}

std::string lone_metadata(const std::string& id)
{
    return json::to_pretty(sample_scene(id).metadata.to_json()) + "\n";
}

} // namespace

TEST(SwappedFoldersAtOpen, SettlingACutShortDeletionReachesNothingBehindALinkSwappedInAtItsFirstChange)
{
    if (!files::fail_changes({})) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    for (const CutDeletion cut : {CutDeletion::FilesToTrash, CutDeletion::FilesBack}) {
        for (const char* folder : {"scenes", "code", ".kestrovan/trash", ".kestrovan"}) {
            const bool to_trash = cut == CutDeletion::FilesToTrash;
            SCOPED_TRACE(fmt::format("{} with {} swapped", to_trash ? "into the trash" : "back", folder));
            OpenSwapRace race;
            leave_cut_deletion(race.root, cut);
            // A move out of a swapped folder would take their files; a move into one would put the
            // scene's files beside them.
            if (to_trash)
                race.put_outside({"intro.json", "intro.js", "scene-deletion.json"});
            else
                race.put_outside({"scene-deletion.json"});
            Result<model::LoadedProject> opened = fail("not run");
            {
                SwapAtChange racer(race, folder);
                opened = test_support::open_project_at(race.root);
                ASSERT_TRUE(racer.swapped());
            }
            race.look_outside();
            EXPECT_EQ(race.reached, std::vector<std::string> {});
            EXPECT_EQ(test_support::folder_tree(race.outside), race.outside_before);
            const std::vector<std::string> listed
                = to_trash ? std::vector<std::string> {"outro"} : std::vector<std::string> {"intro", "outro"};
            if (opened) EXPECT_EQ(scene_ids(*opened), listed);

            // The deletion was settled in the folders the project holds: with the folder back, the
            // scene is deleted with both files in its trash folder, or there in full.
            race.swap_back();
            const auto again = test_support::open_project_at(race.root);
            ASSERT_TRUE(again) << again.error();
            EXPECT_EQ(scene_ids(*again), listed);
            EXPECT_FALSE(fs::exists(race.root / project::scene_deletion_record));
            const fs::path batch = race.root / project::trash_folder / settled_batch;
            EXPECT_EQ(fs::exists(batch / "intro.js"), to_trash);
            EXPECT_EQ(fs::exists(batch / "intro.json"), to_trash);
            EXPECT_EQ(fs::exists(race.root / "code/intro.js"), !to_trash);
            EXPECT_EQ(fs::exists(race.root / "scenes/intro.json"), !to_trash);
        }
    }
}

TEST(SwappedFoldersAtOpen, ReattachingStagedScenesSettlesACutShortDeletionBeneathTheFoldersItOpened)
{
    if (!files::fail_changes({})) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    for (const char* folder : {"scenes", "code"}) {
        SCOPED_TRACE(folder);
        OpenSwapRace race;
        leave_cut_deletion(race.root, CutDeletion::FilesToTrash);
        race.put_outside({"intro.json", "intro.js"});
        Result<std::vector<std::string>> reattached = fail("not run");
        {
            SwapAtChange racer(race, folder);
            reattached = project::reattach_staged_scenes(race.root);
            ASSERT_TRUE(racer.swapped());
        }
        race.look_outside();
        EXPECT_EQ(race.reached, std::vector<std::string> {});
        EXPECT_EQ(test_support::folder_tree(race.outside), race.outside_before);
        // Nothing of the deleted scene, nor of theirs, is taken for a staged scene.
        if (reattached) EXPECT_EQ(*reattached, std::vector<std::string> {});

        race.swap_back();
        const auto again = test_support::open_project_at(race.root);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(scene_ids(*again), std::vector<std::string> {"outro"});
        EXPECT_TRUE(fs::exists(race.root / project::trash_folder / settled_batch / "intro.js"));
        EXPECT_FALSE(fs::exists(race.root / project::scene_deletion_record));
    }
}

TEST(SwappedFoldersAtOpen, FinishingACutShortRenameRemovesNoRecordBehindALinkSwappedInAtItsFirstChange)
{
    if (!files::fail_changes({})) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    OpenSwapRace race;
    // The change of "intro"'s settings killed after it wrote the scene's file, before the list.
    constexpr const char* stamp = "2026-03-04T05:06:07.890Z";
    test_support::must(
        project::record_scene_rename(race.root, {"intro", "Scene intro", "Renamed", stamp}), "record");
    auto scene = sample_scene("intro");
    scene.metadata.name = "Renamed";
    scene.metadata.updated_at = stamp;
    test_support::write_json(race.root / scene.entry.scene_path, scene.metadata.to_json());
    race.put_outside({"scene-rename.json"});

    Result<model::LoadedProject> opened = fail("not run");
    {
        SwapAtChange racer(race, ".kestrovan");
        opened = test_support::open_project_at(race.root);
        ASSERT_TRUE(racer.swapped());
    }
    race.look_outside();
    EXPECT_EQ(race.reached, std::vector<std::string> {});
    EXPECT_EQ(test_support::folder_tree(race.outside), race.outside_before);
    if (opened) EXPECT_EQ(opened->manifest.scenes[0].name, "Renamed");

    // Finished in the project: the list took the name, and the record went from its folder.
    race.swap_back();
    EXPECT_FALSE(fs::exists(race.root / project::scene_rename_record));
    const auto again = test_support::open_project_at(race.root);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->manifest.scenes[0].name, "Renamed");
    EXPECT_EQ(again->scenes[0].metadata.name, "Renamed");
}

TEST(SwappedFoldersAtOpen, RemovingLoneSceneFilesRemovesNothingBehindALinkSwappedInAtTheFirstRemoval)
{
    if (!files::fail_changes({})) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    OpenSwapRace race;
    // What two creations killed after their first write leave, and files of the same names outside.
    for (const std::string id : {"cut", "halted"})
        test_support::write_text(race.root / "scenes" / (id + ".json"), lone_metadata(id));
    race.put_outside({"cut.json", "halted.json"});

    Result<model::LoadedProject> opened = fail("not run");
    {
        // Nothing else is left to settle: the open's first change is the first removal.
        SwapAtChange racer(race, "scenes");
        opened = test_support::open_project_at(race.root);
        ASSERT_TRUE(racer.swapped());
    }
    race.look_outside();
    EXPECT_EQ(race.reached, std::vector<std::string> {});
    EXPECT_EQ(test_support::folder_tree(race.outside), race.outside_before);

    race.swap_back();
    EXPECT_FALSE(fs::exists(race.root / "scenes/cut.json"));
    EXPECT_FALSE(fs::exists(race.root / "scenes/halted.json"));
    const auto again = test_support::open_project_at(race.root);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(scene_ids(*again), (std::vector<std::string> {"intro", "outro"}));
}

TEST(SwappedFoldersAtOpen, TheCleanUpsRemoveNothingBehindALinkSwappedInAtTheirFirstRemoval)
{
    if (!files::fail_changes({})) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    const std::string incoming = fmt::format("still-coming.{}.incoming", std::string(32, 'a'));
    const std::string later = fmt::format("also-coming.{}.incoming", std::string(32, 'b'));
    struct Case {
        const char* folder;
        // The clean-up whose first removal the swap comes at.
        const char* kind;
    };
    const Case cases[] = {{"scenes", ".tmp"}, {"code", ".tmp"}, {".kestrovan", ".tmp"}, {"assets", ".tmp"},
        {"assets", ".incoming"}, {".kestrovan", ".incoming"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} at the first {}", c.folder, c.kind));
        OpenSwapRace race;
        fs::create_directories(race.root / "assets");
        // Temporaries of killed writers in each folder, and dead downloads: two of each, so that
        // one is left to remove after the swap.
        for (const char* in : {".", "scenes", "code", "assets", ".kestrovan"})
            for (const char* name : {".tmpAb3xYz", ".tmpQ0w9E8"})
                test_support::write_text(race.root / in / name, "half a file");
        for (const char* in : {"assets", ".kestrovan"})
            for (const std::string& name : {incoming, later})
                test_support::write_text(race.root / in / name, "half a download");
        race.put_outside({".tmpAb3xYz", ".tmpQ0w9E8", incoming, later});

        Result<model::LoadedProject> opened = fail("not run");
        {
            const std::string kind = c.kind;
            const fs::path folder = race.root / c.folder;
            SwapAtChange racer(race, c.folder, [kind, folder](const fs::path& path) {
                return path.parent_path() == folder
                    && path.filename().native().find(kind) != std::string::npos;
            });
            opened = test_support::open_project_at(race.root);
            ASSERT_TRUE(racer.swapped());
        }
        race.look_outside();
        EXPECT_EQ(race.reached, std::vector<std::string> {});
        EXPECT_EQ(test_support::folder_tree(race.outside), race.outside_before);

        // With the folder back, the next open removes what the swap left.
        race.swap_back();
        const auto again = test_support::open_project_at(race.root);
        ASSERT_TRUE(again) << again.error();
        for (const char* in : {".", "scenes", "code", "assets", ".kestrovan"})
            EXPECT_FALSE(fs::exists(race.root / in / ".tmpAb3xYz")) << in;
        EXPECT_FALSE(fs::exists(race.root / "assets" / incoming));
        EXPECT_FALSE(fs::exists(race.root / ".kestrovan" / later));
    }
}

TEST(SwappedFoldersAtOpen, ATrashFolderThatIsALinkStopsTheSettlingWithTheRefusalAndKeepsTheRecord)
{
    for (const CutDeletion cut : {CutDeletion::FilesToTrash, CutDeletion::FilesBack}) {
        for (const fs::path folder :
            {fs::path(project::trash_folder), fs::path(project::trash_folder) / settled_batch}) {
            SCOPED_TRACE(
                fmt::format("{} {}", cut == CutDeletion::FilesToTrash ? "into" : "out of", folder.string()));
            OpenSwapRace race;
            leave_cut_deletion(race.root, cut);
            race.put_outside({"victim.txt"});
            // Linked before the open, as a project that came from someone else may hold it.
            race.swap(folder);
            const std::string record = test_support::read_text(race.root / project::scene_deletion_record);

            const auto opened = test_support::open_project_at(race.root);
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), project::own_folder_refusal(race.root / folder));
            EXPECT_EQ(test_support::folder_tree(race.outside), race.outside_before);
            EXPECT_EQ(test_support::read_text(race.root / project::scene_deletion_record), record);
        }
    }
}

TEST(SwappedFoldersAtOpen, TakingBackHeldCopiesReachesNothingBehindALinkSwappedInAtItsFirstChange)
{
    if (!files::fail_changes({})) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    // Changes that keep their held copies without a record, killed after both files were written:
    // the open takes "project.json" back first, then "scenes/intro.json".
    for (const std::string_view kind : {project::scene_settings_held, project::manifest_save_held}) {
        const std::string held = std::string(kind) + ".held";
        const std::string held_name = fs::path(held).filename().native();
        for (const std::string& folder : {std::string(".kestrovan"), held, std::string("scenes")}) {
            SCOPED_TRACE(fmt::format("{} with {} swapped", held_name, folder));
            OpenSwapRace race;
            const std::string intro = test_support::read_text(race.root / "scenes/intro.json");
            const std::string manifest = test_support::read_text(race.root / "project.json");
            fs::create_directories(race.root / held);
            fs::copy_file(race.root / "scenes/intro.json", race.root / held / "0-scenes%2Fintro.json");
            fs::copy_file(race.root / "project.json", race.root / held / "1-project.json");
            auto renamed = sample_scene("intro");
            renamed.metadata.name = "Renamed";
            test_support::write_json(race.root / "scenes/intro.json", renamed.metadata.to_json());
            // Whatever the link leads to holds files of the names a taking back moves from and to.
            fs::create_directories(race.outside / held_name);
            for (const std::string& name :
                {held_name + "/0-scenes%2Fintro.json", held_name + "/1-project.json",
                    std::string("0-scenes%2Fintro.json"), std::string("1-project.json")})
                test_support::write_text(race.outside / name, "their copy");
            race.put_outside({"intro.json", "project.json"});

            {
                SwapAtChange racer(race, folder);
                (void)test_support::open_project_at(race.root);
                ASSERT_TRUE(racer.swapped());
            }
            race.look_outside();
            EXPECT_EQ(race.reached, std::vector<std::string> {});
            EXPECT_EQ(test_support::folder_tree(race.outside), race.outside_before);

            // Taken back in the project's own folders: with the folder back, the files hold their
            // old bytes and the held folder goes at the next open.
            race.swap_back();
            const auto again = test_support::open_project_at(race.root);
            ASSERT_TRUE(again) << again.error();
            EXPECT_EQ(test_support::read_text(race.root / "scenes/intro.json"), intro);
            EXPECT_EQ(test_support::read_text(race.root / "project.json"), manifest);
            EXPECT_FALSE(fs::exists(race.root / held));
        }
    }
}

TEST(SwappedFoldersAtOpen, AHeldFolderThatIsALinkStopsTheSettlingWithTheRefusal)
{
    OpenSwapRace race;
    const std::string held = std::string(project::scene_settings_held) + ".held";
    fs::create_directories(race.root / held);
    race.put_outside({"0-scenes%2Fintro.json"});
    // Linked before the open, as a project that came from someone else may hold it.
    race.swap(held);

    const auto opened = test_support::open_project_at(race.root);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), project::own_folder_refusal(race.root / held));
    EXPECT_EQ(test_support::folder_tree(race.outside), race.outside_before);
    EXPECT_TRUE(fs::is_symlink(race.root / held));
}
