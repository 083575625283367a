// Editor processes killed at random moments while they add, delete and save scenes and import
// media into one project: after every kill the project opens, every listed scene has both files,
// no scene reported deleted comes back, no imported asset is cut short, and no temporary file
// outlives the next open.

#include "invoke_session.h"
#include "platform/crypto.h"
#include "project/load.h"
#include "project/project_store.h"
#include "project/scene_deletion.h"
#include "project/scenes.h"
#include "project/stale_temporaries.h"
#include "support/files.h"
#include "support/open_project.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using invoke_test::InvokeSession;
using invoke_test::request;

namespace {

// 200 kills in all, in four projects side by side so that a busy machine still gets through them.
constexpr int shards = 4;
constexpr int wanted_kills = 50;
constexpr int steps_per_process = 2;
constexpr int commands_per_process = 4 * steps_per_process;

// A picture of random pixels: a few megabytes of PNG, so that a kill often lands inside a copy.
void draw_noise(const fs::path& path, unsigned seed)
{
    process::Options options;
    options.program = "convert";
    options.args
        = {"-seed", std::to_string(seed), "-size", "400x400", "xc:", "+noise", "Random", path.string()};
    auto output = process::run_and_collect(options);
    ASSERT_TRUE(output) << output.error();
    ASSERT_TRUE(output->status.success()) << output->err;
}

// One process's work: save the manifest as it stood, add a scene, import two pictures, delete
// the added scene; again and again.
std::vector<json::Value> script(
    const fs::path& root, const json::Value& manifest, int round, const std::vector<fs::path>& pictures)
{
    std::vector<json::Value> lines {
        request("open", "open_project", {{"projectPath", json::Value(root.string())}})};
    for (int step = 0; step < steps_per_process; ++step) {
        json::Value saved = manifest;
        saved.as_object().set("name", json::Value(fmt::format("Round {} save {}", round, step)));
        lines.push_back(
            request(fmt::format("save-{}", step), "save_project_manifest", {{"manifest", saved}}));
        lines.push_back(request(fmt::format("add-{}", step), "add_scene",
            {{"input",
                json::Value(json::Object {{"name", json::Value(fmt::format("Added {} {}", round, step))},
                    {"durationFrames", json::Value(30)}})}}));
        json::Array sources;
        for (const auto& picture : pictures)
            sources.push_back(json::Value(picture.string()));
        lines.push_back(request(
            fmt::format("import-{}", step), "import_assets", {{"sourcePaths", json::Value(sources)}}));
        lines.push_back(request(fmt::format("delete-{}", step), "delete_scene",
            {{"sceneId", json::Value(fmt::format("added-{}-{}", round, step))}}));
    }
    return lines;
}

std::vector<fs::path> temporaries_in(const fs::path& root)
{
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (project::is_temporary_file_name(entry.path().filename().native())) found.push_back(entry.path());
    return found;
}

} // namespace

class InvokeCrash : public testing::TestWithParam<int> { };

TEST_P(InvokeCrash, EditorProcessesKilledAtAnyMomentLeaveAProjectThatOpensWithWholeFiles)
{
    test_support::TempDir dir;
    test_support::TempDir homes;
    test_support::TempDir media;
    const fs::path root = dir / "project";
    fs::create_directories(root);
    test_support::write_sample_project(root,
        {test_support::sample_scene("intro", "pixi", 30),
            test_support::sample_scene("outro", "canvas2d", 30)});

    // What every imported file must hold in full: one of the pictures, by content.
    std::vector<fs::path> pictures {media / "noise-a.png", media / "noise-b.png"};
    std::set<std::string> picture_hashes;
    for (size_t i = 0; i < pictures.size(); ++i) {
        draw_noise(pictures[i], static_cast<unsigned>(i + 1 + 10 * GetParam()));
        picture_hashes.insert(test_support::must(
            crypto::sha256_file_hex(pictures[i], test_support::max_read_bytes, "open", "hash"), "hash"));
    }

    std::mt19937 random(std::random_device {}());
    // Killed after a random number of finished commands and a little more, so that the kills
    // spread over every command and into its writes whatever the speed of the machine.
    std::uniform_int_distribution<int> finished_before_kill(0, commands_per_process - 1);
    std::uniform_int_distribution<int> delay_us(0, 15'000);
    test_support::NoAssetScope scope;
    project::ActiveRoot active("Project state lock was poisoned.");
    int kills = 0;
    int mid_command = 0;
    std::map<std::string, int> completed;
    int leftovers = 0;
    while (kills < wanted_kills) {
        const auto manifest = json::parse(test_support::read_text(root / "project.json"));
        ASSERT_TRUE(manifest);
        auto session = InvokeSession::start(homes / std::to_string(kills));
        ASSERT_TRUE(session) << session.error();
        for (const auto& line : script(root, *manifest, kills, pictures))
            ASSERT_TRUE((*session)->send(line));
        // The hang guard only: a reply that takes a minute means the process is stuck.
        const auto hang_guard = [] { return invoke_test::Clock::now() + std::chrono::seconds(60); };
        const auto opened = (*session)->next_reply(hang_guard());
        ASSERT_TRUE(opened && invoke_test::is_ok(*opened))
            << (opened ? invoke_test::error_of(*opened) : "no reply to open_project");
        std::vector<json::Value> taken;
        for (int wait_for = finished_before_kill(random); wait_for > 0; --wait_for) {
            auto reply = (*session)->next_reply(hang_guard());
            ASSERT_TRUE(reply) << "after kill " << kills << ": the process stopped answering";
            taken.push_back(std::move(*reply));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        std::vector<std::string> lines;
        for (const auto& reply : taken)
            lines.push_back(json::to_compact(reply));
        for (auto& line : (*session)->kill_and_collect())
            lines.push_back(std::move(line));
        ++kills;

        std::set<std::string> deleted;
        size_t replies = 0;
        for (const auto& line : lines) {
            const auto reply = json::parse(line);
            if (!reply || !reply->find("id")) continue;
            ++replies;
            const std::string id = invoke_test::id_of(*reply);
            const std::string kind = id.substr(0, id.find('-'));
            if (!invoke_test::is_ok(*reply)) continue;
            ++completed[kind];
            if (kind == "delete") deleted.insert(fmt::format("added-{}-{}", kills - 1, id.substr(7)));
        }
        if (replies < commands_per_process) ++mid_command;

        const auto project = project::open_project(scope, active, root.string());
        ASSERT_TRUE(project) << "after kill " << kills << ": " << project.error();
        for (const auto& scene : project->scenes) {
            EXPECT_FALSE(deleted.contains(scene.scene.id))
                << "after kill " << kills << ": " << scene.scene.id;
            EXPECT_TRUE(fs::is_regular_file(root / scene.scene.scene_path)) << scene.scene.id;
            EXPECT_TRUE(fs::is_regular_file(root / scene.scene.code_path)) << scene.scene.id;
        }
        EXPECT_EQ(temporaries_in(root), std::vector<fs::path> {}) << "after kill " << kills;
        EXPECT_FALSE(fs::exists(root / project::scene_deletion_record)) << "after kill " << kills;
        for (const auto& entry : fs::directory_iterator(root / "assets")) {
            const auto hash
                = crypto::sha256_file_hex(entry.path(), test_support::max_read_bytes, "open", "hash");
            ASSERT_TRUE(hash) << hash.error();
            EXPECT_TRUE(picture_hashes.contains(*hash))
                << "after kill " << kills << ": " << entry.path() << " is not a whole picture ("
                << fs::file_size(entry.path()) << " bytes)";
        }

        // Keep the project small: the imported pictures and any scene a kill left added go again.
        for (const auto& entry : fs::directory_iterator(root / "assets"))
            fs::remove(entry.path());
        for (const auto& scene : project->scenes) {
            if (!scene.scene.id.starts_with("added-")) continue;
            ++leftovers;
            test_support::must(project::delete_scene_from_root(root, scene.scene.id), "remove a left scene");
        }
    }
    EXPECT_GE(kills, wanted_kills);
    // The kills hit the processes while they worked, and every kind of change got done often.
    EXPECT_GT(mid_command, kills / 2);
    for (const char* kind : {"save", "add", "import", "delete"})
        EXPECT_GT(completed[kind], 5) << kind;
    std::cout << kills << " kills, " << mid_command
              << " in the middle of the work; completed: " << completed["save"] << " saves, "
              << completed["add"] << " additions, " << completed["import"] << " imports, "
              << completed["delete"] << " deletions; " << leftovers << " added scenes left by a kill\n";
}

INSTANTIATE_TEST_SUITE_P(FourProjects, InvokeCrash, testing::Range(0, shards));
