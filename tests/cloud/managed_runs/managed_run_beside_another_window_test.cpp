// A managed run's result meets a project that another editor window changed while the cloud
// worked: a driver process of its own (kestrovan-invoke) saves while the fake cloud holds the run.
// The result is not installed over that change and the change stays as it was made; a resume of the
// run then installs the result, keeping the changed project in the backups. A window whose project
// is older than the folder does not start a run at all; a file the user adds or changes beside the
// project's own files counts as a change; a run with no stored start names the backup it filled.

#include "cloud/managed_runs/managed_agent_install.h"
#include "cloud/managed_runs/managed_agent_run.h"
#include "platform/crypto.h"
#include "platform/write_watch.h"
#include "project/file_limits.h"
#include "support/files.h"
#include "support/invoke_driver.h"
#include "support/managed_run_world.h"
#include "support/peak_memory.h"
#include "support/temp_dir.h"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::FakeManagedAgentCloud;
using test_support::ManagedRunWorld;
using test_support::PeakMemory;
using test_support::read_text;

const std::string changed_meanwhile = std::string(cloud::managed_install_failed_prefix)
    + std::string(cloud::managed_install_project_changed_text);

// Another window: opens `root` and runs one command there; its error text, or "(ok)".
std::string in_another_window(const fs::path& root, const std::string& command, json::Object args)
{
    const test_support::TempDir home;
    const auto run = test_support::run_driver(KESTROVAN_INVOKE, home.path(),
        {ManagedRunWorld::line("open", "open_project", {{"projectPath", root.string()}}),
            ManagedRunWorld::line("act", command, std::move(args))});
    for (const auto& line : run.replies) {
        const json::Value* id = line.find("id");
        if (!id || id->as_string() != "act") continue;
        if (const json::Value* error = line.find("error")) return error->as_string();
        return "(ok)";
    }
    return "(no reply from the other window: " + run.err + ")";
}

std::vector<fs::path> backups_in(const fs::path& root)
{
    std::vector<fs::path> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(root / ".kestrovan" / "backups", ignored))
        found.push_back(entry.path());
    return found;
}

bool staging_left_beside(const fs::path& root)
{
    for (const auto& entry : fs::directory_iterator(root.parent_path()))
        if (entry.path().filename().string().find(".kestrovan-managed-") != std::string::npos) return true;
    return false;
}

// What the other window does, and how to tell afterwards that it stands.
struct WindowChange {
    const char* what;
    std::function<std::string(const fs::path& root)> make; // its outcome
    std::function<void(const fs::path& project)> stands;
};

const std::string saved_code = "// saved by the other window\n";

std::vector<WindowChange> window_changes()
{
    return {
        {"saves the intro scene's code",
            [](const fs::path& root) {
                return in_another_window(root, "save_scene_code",
                    {{"sceneId", "intro"}, {"code", read_text(root / "code" / "intro.js") + saved_code}});
            },
            [](const fs::path& project) {
                EXPECT_TRUE(read_text(project / "code" / "intro.js").ends_with(saved_code));
            }},
        {"adds a scene",
            [](const fs::path& root) {
                return in_another_window(root, "add_scene",
                    {{"input", json::Object {{"name", "Closing"}, {"durationFrames", 90}}}});
            },
            [](const fs::path& project) {
                EXPECT_NE(read_text(project / "project.json").find("Closing"), std::string::npos);
            }},
    };
}

TEST(ManagedRunBesideAnotherWindow, AChangeSavedWhileTheRunWentIsNotReplacedAndAResumeInstallsOverIt)
{
    for (const auto& change : window_changes()) {
        SCOPED_TRACE(change.what);
        ManagedRunWorld world;
        const fs::path root = world.root();
        world.agent().state_with(ManagedRunWorld::running());
        world.agent().state_with(ManagedRunWorld::finished(test_support::returned_result(root)));
        std::string made;
        world.agent().on_state([&](size_t index) {
            if (index == 0) made = change.make(root);
        });

        const auto call = world.run();
        ASSERT_EQ(made, "(ok)");
        ASSERT_FALSE(call.reply);
        EXPECT_EQ(call.reply.error(), changed_meanwhile);
        change.stands(root);
        EXPECT_FALSE(read_text(root / "code" / "intro.js").ends_with(test_support::agent_change));
        EXPECT_TRUE(backups_in(root).empty());
        EXPECT_FALSE(staging_left_beside(root));
        for (const auto& event : call.events)
            EXPECT_NE(event.find("type")->as_string(), "projectChanged");

        // The result stays installable: the user resumes the run and it goes over the change, which
        // is kept in the backups.
        world.agent().on_state({});
        const auto resumed = world.resume();
        ASSERT_TRUE(resumed.reply) << resumed.reply.error();
        EXPECT_TRUE(world.intro_code().ends_with(test_support::agent_change));
        const auto backups = backups_in(root);
        ASSERT_EQ(backups.size(), 1u);
        change.stands(backups.front());
    }
}

TEST(ManagedRunBesideAnotherWindow, AWindowThatOnlyReadsTheProjectLeavesTheResultInstalled)
{
    ManagedRunWorld world;
    const fs::path root = world.root();
    world.agent().state_with(ManagedRunWorld::running());
    world.agent().state_with(ManagedRunWorld::finished(test_support::returned_result(root)));
    std::string made;
    world.agent().on_state([&](size_t index) {
        if (index == 0) made = in_another_window(root, "list_assets", {});
    });

    const auto call = world.run();
    ASSERT_EQ(made, "(ok)");
    ASSERT_TRUE(call.reply) << call.reply.error();
    EXPECT_TRUE(world.intro_code().ends_with(test_support::agent_change));
    EXPECT_EQ(backups_in(root).size(), 1u);
}

TEST(ManagedRunBesideAnotherWindow, AResumeOfARunThisProcessLostComparesWithTheRunsStart)
{
    for (const auto& change : window_changes()) {
        SCOPED_TRACE(change.what);
        ManagedRunWorld world;
        const fs::path root = world.root();
        // The run's command loses the run at its second poll; the cloud goes on and finishes it.
        world.agent().state_with(ManagedRunWorld::running());
        world.agent().state_with({503, R"({"message":"Run store is down."})"});
        world.agent().state_with(ManagedRunWorld::finished(test_support::returned_result(root)));
        const auto lost = world.run();
        ASSERT_FALSE(lost.reply);
        ASSERT_EQ(lost.reply.error(), "Run store is down.");

        ASSERT_EQ(change.make(root), "(ok)");
        const auto resumed = world.resume();
        ASSERT_FALSE(resumed.reply);
        EXPECT_EQ(resumed.reply.error(), changed_meanwhile);
        change.stands(root);
        EXPECT_TRUE(backups_in(root).empty());
        EXPECT_FALSE(staging_left_beside(root));

        const auto again = world.resume();
        ASSERT_TRUE(again.reply) << again.reply.error();
        EXPECT_TRUE(world.intro_code().ends_with(test_support::agent_change));
        ASSERT_EQ(backups_in(root).size(), 1u);
        change.stands(backups_in(root).front());
    }
}

// The stored starts of runs in the project folder.
std::vector<fs::path> stored_run_starts(const fs::path& root)
{
    std::vector<fs::path> found;
    std::error_code ignored;
    for (const auto& entry :
        fs::directory_iterator(root / fs::path(std::string(cloud::managed_run_starts_folder)), ignored))
        found.push_back(entry.path());
    return found;
}

std::string result_message(const test_support::ManagedRunWorld::Call& call)
{
    const json::Value* message = call.reply ? call.reply->find("message") : nullptr;
    return message ? message->as_string() : std::string();
}

// A stored start that is there and cannot be read is not one that is absent: taken for none, the
// install would bury a save made while the run went on. It stays, the resume installs nothing and
// names it, and the first resume that can read it installs.
TEST(ManagedRunBesideAnotherWindow, AStoredStartThatCannotBeReadStaysAndNothingIsInstalledUntilItCanBeRead)
{
    if (!files::fail_reads_of({}, 0)) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    struct Restore {
        ~Restore() { files::fail_reads_of({}, 0); }
    } restore;
    for (const bool failing_disk : {true, false}) {
        SCOPED_TRACE(failing_disk ? "failing disk" : "larger than its limit");
        ManagedRunWorld world;
        const fs::path root = world.root();
        world.agent().state_with(ManagedRunWorld::running());
        world.agent().state_with({503, R"({"message":"Run store is down."})"});
        world.agent().state_with(ManagedRunWorld::finished(test_support::returned_result(root)));
        ASSERT_FALSE(world.run().reply);
        const auto starts = stored_run_starts(root);
        ASSERT_EQ(starts.size(), 1u);
        const std::string start = read_text(starts[0]);
        const std::string code_before = world.intro_code();
        if (failing_disk)
            files::fail_reads_of(starts[0], EIO);
        else // sparse: its size costs nothing on disk
            fs::resize_file(starts[0], project::max_record_file_bytes + 1);

        const auto refused = world.resume();
        ASSERT_FALSE(refused.reply);
        EXPECT_NE(
            refused.reply.error().find("Could not read " + starts[0].string() + ": "), std::string::npos)
            << refused.reply.error();
        EXPECT_EQ(world.intro_code(), code_before);
        EXPECT_TRUE(backups_in(root).empty());
        EXPECT_EQ(stored_run_starts(root), starts);

        files::fail_reads_of({}, 0);
        test_support::write_text(starts[0], start);
        const auto installed = world.resume();
        ASSERT_TRUE(installed.reply) << installed.reply.error();
        EXPECT_TRUE(world.intro_code().ends_with(test_support::agent_change));
    }
}

TEST(ManagedRunBesideAnotherWindow, AWindowWhoseProjectIsOlderThanTheFolderStartsNoRun)
{
    for (const auto& change : window_changes()) {
        SCOPED_TRACE(change.what);
        ManagedRunWorld world;
        const fs::path root = world.root();
        world.agent().state_with(ManagedRunWorld::finished(test_support::returned_result(root)));
        // This window loaded the project; then another one saved before this one asked for a run.
        const auto held = must(project::load_project_from_root(root), "load");
        ASSERT_EQ(change.make(root), "(ok)");

        const auto call
            = ManagedRunWorld::read(world.harness.run(ManagedRunWorld::line("run", "cloud_run_managed_agent",
                                        {{"request", test_support::sample_agent_request().serialize()},
                                            {"project", held.to_json()}, {"onEvent", "$channel"}})),
                "run");
        ASSERT_FALSE(call.reply);
        EXPECT_EQ(call.reply.error(), cloud::managed_run_project_outdated_text(fs::canonical(root)));
        EXPECT_TRUE(world.agent().paths().empty());
        change.stands(root);
        EXPECT_TRUE(backups_in(root).empty());
        EXPECT_TRUE(stored_run_starts(root).empty());
    }
}

TEST(ManagedRunBesideAnotherWindow, AWindowsProjectThatDiffersFromTheFolderOnlyInItsSaveTimeStartsTheRun)
{
    ManagedRunWorld world;
    const fs::path root = world.root();
    world.agent().state_with(ManagedRunWorld::finished(test_support::returned_result(root)));
    auto held = must(project::load_project_from_root(root), "load");
    held.manifest.updated_at = "2001-02-03T04:05:06.000Z";
    held.root = root.string() + "/.";

    const auto call
        = ManagedRunWorld::read(world.harness.run(ManagedRunWorld::line("run", "cloud_run_managed_agent",
                                    {{"request", test_support::sample_agent_request().serialize()},
                                        {"project", held.to_json()}, {"onEvent", "$channel"}})),
            "run");
    ASSERT_TRUE(call.reply) << call.reply.error();
    EXPECT_TRUE(world.intro_code().ends_with(test_support::agent_change));
}

// Files beside the project's own: the swap would take them into the backup with the old folder.
struct FileBeside {
    const char* what;
    std::string relative;
    std::optional<std::string> before; // none: added during the run
};

TEST(ManagedRunBesideAnotherWindow, AFileBesideTheProjectsOwnChangedWhileTheRunWentIsNotReplaced)
{
    const std::vector<FileBeside> files {
        {"a note added at the project's root", "notes.txt", std::nullopt},
        {"a code file that no scene lists, changed", "code/draft.js", "export const draft = 1;\n"},
        {"a code file that no scene lists, added", "code/draft.js", std::nullopt},
        {"a file in a folder of the user's own, changed", "research/links.md", "- one\n"},
    };
    const std::string written = "written while the run went on\n";
    for (const auto& file : files) {
        SCOPED_TRACE(file.what);
        ManagedRunWorld world;
        const fs::path root = world.root();
        fs::create_directories((root / file.relative).parent_path());
        if (file.before) test_support::write_text(root / file.relative, *file.before);
        world.agent().state_with(ManagedRunWorld::running());
        world.agent().state_with(ManagedRunWorld::finished(test_support::returned_result(root)));
        world.agent().on_state([&](size_t index) {
            if (index == 0) test_support::write_text(root / file.relative, written);
        });

        const auto call = world.run();
        ASSERT_FALSE(call.reply);
        EXPECT_EQ(call.reply.error(), changed_meanwhile);
        EXPECT_EQ(read_text(root / file.relative), written);
        EXPECT_FALSE(world.intro_code().ends_with(test_support::agent_change));
        EXPECT_TRUE(backups_in(root).empty());
        EXPECT_FALSE(staging_left_beside(root));

        world.agent().on_state({});
        const auto resumed = world.resume();
        ASSERT_TRUE(resumed.reply) << resumed.reply.error();
        EXPECT_TRUE(world.intro_code().ends_with(test_support::agent_change));
        const auto backups = backups_in(root);
        ASSERT_EQ(backups.size(), 1u);
        EXPECT_EQ(read_text(backups.front() / file.relative), written);
    }
}

TEST(ManagedRunBesideAnotherWindow, ALargeDataFileIsComparedInChunksAndItsChangeWhileTheRunWentIsNotReplaced)
{
    // Sparse: nothing of it is on disk, so the run reads zeros as fast as the digest hashes them.
    constexpr uint64_t data_bytes = uint64_t {256} << 20;
    constexpr uint64_t memory_bound = uint64_t {64} << 20;
    // The scene file is one that the digest reads as JSON, up to its bound: it grows only after the
    // run started, since the project must open to start it.
    for (const char* relative : {"data/big.json", "data/big.dat", "scenes/intro.json"}) {
        SCOPED_TRACE(relative);
        ManagedRunWorld world;
        const fs::path root = world.root();
        const fs::path data = root / relative;
        const bool listed = std::string_view(relative).starts_with("scenes/");
        const auto grow = [&] {
            fs::create_directories(data.parent_path());
            test_support::write_text(data, "");
            fs::resize_file(data, data_bytes);
        };
        if (!listed) grow();
        world.agent().state_with(ManagedRunWorld::running());
        world.agent().state_with(ManagedRunWorld::finished(test_support::returned_result(root)));
        bool started = false;
        world.agent().on_state([&](size_t index) {
            if (index != 0) return;
            started = true;
            if (listed) grow();
            std::fstream out(data, std::ios::in | std::ios::out | std::ios::binary);
            out.seekp(static_cast<std::streamoff>(data_bytes / 2));
            out << "written while the run went on";
        });

        const auto peak = PeakMemory::start();
        const auto call = world.run();
        ASSERT_TRUE(started);
        ASSERT_FALSE(call.reply);
        EXPECT_EQ(call.reply.error(), changed_meanwhile);
        ASSERT_TRUE(peak) << "this kernel cannot set back the peak of resident memory";
        EXPECT_LT(peak->growth(), memory_bound);
        EXPECT_EQ(fs::file_size(data), data_bytes);
        EXPECT_FALSE(world.intro_code().ends_with(test_support::agent_change));
        EXPECT_TRUE(backups_in(root).empty());
        EXPECT_FALSE(staging_left_beside(root));
    }
}

TEST(ManagedRunBesideAnotherWindow, AnAssetImportedWhileTheRunWentIsCarriedIntoTheInstalledProject)
{
    ManagedRunWorld world;
    const fs::path root = world.root();
    const fs::path picked = world.harness.home() / "picked" / "badge.svg";
    fs::create_directories(picked.parent_path());
    test_support::write_text(picked, "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    world.agent().state_with(ManagedRunWorld::running());
    world.agent().state_with(ManagedRunWorld::finished(test_support::returned_result(root)));
    std::string made;
    size_t starts_during_run = 0;
    world.agent().on_state([&](size_t index) {
        if (index != 0) return;
        starts_during_run = stored_run_starts(root).size();
        made = in_another_window(root, "import_assets", {{"sourcePaths", json::Array {picked.string()}}});
    });

    const auto call = world.run();
    ASSERT_EQ(made, "(ok)");
    ASSERT_TRUE(call.reply) << call.reply.error();
    EXPECT_TRUE(world.intro_code().ends_with(test_support::agent_change));
    EXPECT_NE(read_text(root / "assets.manifest.json").find("badge"), std::string::npos);
    // The run kept its start in the project while it went on, and the start went with the run.
    EXPECT_EQ(starts_during_run, 1u);
    EXPECT_TRUE(stored_run_starts(root).empty());
    const auto backups = backups_in(root);
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(stored_run_starts(backups.front()).empty());
    // A checked install says nothing of the backup.
    EXPECT_EQ(result_message(call), test_support::returned_result(root).message);
}

TEST(ManagedRunBesideAnotherWindow, ARunWithNoStoredStartInstallsAndItsReplyNamesTheBackup)
{
    const auto change = window_changes().front();
    ManagedRunWorld world;
    const fs::path root = world.root();
    world.agent().state_with(ManagedRunWorld::running());
    world.agent().state_with({503, R"({"message":"Run store is down."})"});
    world.agent().state_with(ManagedRunWorld::finished(test_support::returned_result(root)));
    const auto lost = world.run();
    ASSERT_FALSE(lost.reply);
    ASSERT_EQ(lost.reply.error(), "Run store is down.");
    // As a run started by an editor that kept no start leaves it.
    ASSERT_EQ(stored_run_starts(root).size(), 1u);
    fs::remove_all(root / fs::path(std::string(cloud::managed_run_starts_folder)));
    ASSERT_EQ(change.make(root), "(ok)");

    const auto resumed = world.resume();
    ASSERT_TRUE(resumed.reply) << resumed.reply.error();
    EXPECT_TRUE(world.intro_code().ends_with(test_support::agent_change));
    const auto backups = backups_in(root);
    ASSERT_EQ(backups.size(), 1u);
    change.stands(backups.front());
    EXPECT_EQ(result_message(resumed),
        test_support::returned_result(root).message + "\n\n"
            + cloud::managed_run_unchecked_install_text(fs::canonical(root),
                (fs::canonical(root) / ".kestrovan" / "backups" / backups.front().filename()).string()));
}

} // namespace

TEST(ManagedRunBesideAnotherWindow, AFolderOfStartsThatLeadsOutOfTheProjectIsNeitherReadNorTidied)
{
    ManagedRunWorld world;
    const fs::path root = world.root();
    // A project received from someone else, whose folder of run starts is a link to a folder of the
    // user's, which holds a file named as the start of the run that the user resumes.
    const test_support::TempDir outside;
    const std::string start_name = crypto::sha256_hex(std::string_view("run-1")) + ".json";
    test_support::write_text(outside / start_name, R"({"runId":"run-1","digest":"not this folder"})");
    fs::create_directories(root / ".kestrovan");
    fs::create_directory_symlink(
        outside.path(), root / fs::path(std::string(cloud::managed_run_starts_folder)));
    const auto before = test_support::folder_tree(outside.path());
    world.agent().state_with(ManagedRunWorld::finished(test_support::returned_result(root)));

    const auto resumed = world.resume();
    // No start of the project's own says where the run began: the result goes in, and the reply
    // names the backup that keeps the folder it replaced.
    ASSERT_TRUE(resumed.reply) << resumed.reply.error();
    EXPECT_TRUE(world.intro_code().ends_with(test_support::agent_change));
    EXPECT_EQ(test_support::folder_tree(outside.path()), before);
}
