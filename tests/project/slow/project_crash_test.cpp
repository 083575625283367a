// The editor core killed at random moments while it changes a project: every file it leaves is
// whole, and the project either opens or says clearly why not.

#include "platform/json/reader.h"
#include "project/load.h"
#include "project/project_store.h"
#include "project/scenes.h"
#include "project/staged_scenes.h"
#include "support/files.h"
#include "support/open_project.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr size_t scene_ceiling = 48;

// What the editor does all day: adds a scene (alternately through the add-scene routine and as a
// staged pair of files that re-attachment lists) and saves the manifest with the scenes renamed
// and reordered. Errors are expected after an earlier kill left the project between two writes;
// the next call repairs what it can. A byte on `progress` marks the end of each round.
[[noreturn]] void edit_forever(const fs::path& root, unsigned seed, int progress)
{
    project::ActiveRoot active("Project state lock was poisoned.");
    **active.lock() = root;
    std::mt19937 random(seed);
    for (unsigned round = 0;; ++round) {
        if (auto stored = project::read_project_manifest(root / "project.json")) {
            if (stored->scenes.size() < scene_ceiling) {
                const std::string id = "s" + std::to_string(seed) + "-" + std::to_string(round);
                if (round % 2 == 0) {
                    model::AddSceneInput input;
                    input.name = "Added " + id;
                    input.duration_frames = 30;
                    input.engine = round % 4 == 0 ? "canvas2d" : "pixi";
                    (void)project::add_scene_to_root(root, input);
                } else {
                    const auto scene = test_support::sample_scene(id, "pixi", 30);
                    (void)project::atomic_json(root / scene.entry.scene_path, scene.metadata.to_json());
                    (void)project::atomic_write(root / scene.entry.code_path, scene.code);
                    (void)project::recover_staged_scene_pairs(root);
                }
            }
        }
        if (auto stored = project::read_project_manifest(root / "project.json")) {
            auto edited = *stored;
            std::shuffle(edited.scenes.begin(), edited.scenes.end(), random);
            for (auto& scene : edited.scenes)
                scene.name = "Scene " + scene.id + " take " + std::to_string(round);
            edited.name = "Crash " + std::to_string(round);
            (void)project::save_project_manifest(active, std::move(edited));
        }
        (void)::write(progress, "r", 1);
    }
}

// Every JSON file of the project parses; temporary files a killed writer left are cleared.
void expect_whole_files(const fs::path& root, int kill)
{
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const auto name = entry.path().filename().string();
        if (name.starts_with(".tmp")) {
            fs::remove(entry.path());
            continue;
        }
        if (entry.path().extension() == ".json") {
            const std::string text = test_support::read_text(entry.path());
            EXPECT_TRUE(json::parse(text)) << "after kill " << kill << ": " << entry.path() << " holds "
                                           << text.size() << " bytes that do not parse";
        }
    }
}

} // namespace

TEST(ProjectCrash, AnEditorKilledAtAnyMomentLeavesWholeFilesAndAProjectThatOpensOrSaysWhyNot)
{
    test_support::TempDir dir;
    test_support::write_sample_project(dir.path(),
        {test_support::sample_scene("intro", "pixi", 30),
            test_support::sample_scene("outro", "canvas2d", 30)});

    std::mt19937 random(std::random_device {}());
    std::uniform_int_distribution<int> delay_us(200, 20'000);
    test_support::NoAssetScope scope;
    project::ActiveRoot active("Project state lock was poisoned.");
    int kills = 0;
    int opened = 0;
    int changes = 0;
    std::string previous = test_support::read_text(dir / "project.json");
    std::set<std::string> refusals;
    // Every kill comes after a finished round of edits (see below), so each one meets a project
    // that changed. Each round has a hang guard of its own (the poll below); how long the sixty take
    // depends on the machine's load and is no measure of the editor, so no deadline ends the loop.
    constexpr int wanted_kills = 60;
    while (kills < wanted_kills) {
        int progress[2];
        ASSERT_EQ(::pipe2(progress, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(progress[0]);
            edit_forever(dir.path(), static_cast<unsigned>(kills), progress[1]);
        }
        ::close(progress[1]);
        // The delay runs from the end of the editor's first round, not from its start: on a busy
        // machine one round can take longer than any fixed delay, and kills that always came
        // before it would never meet a changed project. The poll's limit is a hang guard.
        pollfd first_round {progress[0], POLLIN, 0};
        const bool edited = ::poll(&first_round, 1, 60'000) == 1 && (first_round.revents & POLLIN);
        if (edited) std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(progress[0]);
        ASSERT_TRUE(edited) << "the editor finished no round";
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the editor stopped by itself";
        ++kills;

        expect_whole_files(dir.path(), kills);
        const std::string manifest = test_support::read_text(dir / "project.json");
        if (manifest != previous) ++changes;
        previous = manifest;
        const auto project = project::open_project(scope, active, dir.path().string());
        if (project) {
            ++opened;
            continue;
        }
        // A refusal names what is wrong; it never meets a file cut short.
        EXPECT_FALSE(project.error().starts_with("Could not parse")) << project.error();
        EXPECT_FALSE(project.error().empty());
        refusals.insert(project.error());
    }
    EXPECT_GE(kills, wanted_kills);
    EXPECT_GT(opened, 0);
    // The editor got to change the project between kills, so the kills hit live writes.
    EXPECT_GT(changes, 10);
    const auto last = project::read_project_manifest(dir / "project.json");
    ASSERT_TRUE(last) << last.error();
    EXPECT_GT(last->scenes.size(), 2u);
    std::cout << kills << " kills, " << changes << " changes seen, " << opened << " opened, "
              << last->scenes.size() << " scenes at the end\n";
    for (const auto& refusal : refusals)
        std::cout << "refused once or more: " << refusal << "\n";
}
