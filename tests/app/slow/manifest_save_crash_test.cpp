// Saves of the edited manifest renaming every scene, in the built command driver killed before
// each change a save makes on disk and with each of its flushes failing: the project opens
// afterwards with the last save a reply reported, or the one on its way, whole: every scene under
// that save's name in the scene list and in its file, never some scenes renamed and others not; a
// failure reply leaves the names as they were.

#include "platform/json/reader.h"
#include "project/change_guards.h"
#include "project/interrupted_changes.h"
#include "project/load.h"
#include "support/asset_manifest_checks.h"
#include "support/crash_points.h"
#include "support/driver_calls.h"
#include "support/files.h"
#include "support/invoke_front_end.h"
#include "support/listed_scene_checks.h"
#include "support/lock_waiters.h"
#include "support/sample_project.h"
#include "support/stopped_process.h"
#include "support/temp_dir.h"

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::InvokeFrontEnd;

const std::vector<std::string> saved_scene_ids {"intro", "middle", "outro"};

// The scene names of save `tag`: "{tag} intro", ...
std::string scene_name(const std::string& tag, const std::string& id)
{
    return tag + " " + id;
}

// Sends a save naming every scene after `tag`, from the manifest the driver's call "open" opened.
void send_manifest_save(InvokeFrontEnd& driver, const std::string& id, const std::string& tag)
{
    const json::Value opened = test_support::reply_value(driver, "open");
    ASSERT_TRUE(opened.find("manifest")) << driver.err();
    json::Value manifest = *opened.find("manifest");
    for (auto& scene : manifest.find("scenes")->as_array())
        scene.as_object().set("name", scene_name(tag, scene.find("id")->as_string()));
    driver.send(id, "save_project_manifest", json::Object {{"manifest", manifest}});
}

// Opens the project and sends a save for each tag.
void open_and_save(InvokeFrontEnd& driver, const fs::path& root, const std::vector<std::string>& tags)
{
    test_support::open_in(driver, root);
    for (size_t save = 0; save < tags.size(); ++save) {
        send_manifest_save(driver, fmt::format("save-{}", save), tags[save]);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// Checks that every scene shows the names of one save, in the scene list and in its file, and that
// every file the project lists is there: that save's tag ("Scene" for the names the project
// started with).
std::string manifest_one_whole_save(const fs::path& root)
{
    EXPECT_FALSE(fs::exists(root / project::manifest_save_record));
    auto loaded = project::load_project_from_root(root);
    EXPECT_TRUE(loaded) << loaded.error();
    if (!loaded || loaded->scenes.size() != saved_scene_ids.size()) return {};
    test_support::expect_listed_whole(root);
    const std::string& first = loaded->manifest.scenes[0].name;
    const std::string tag = first.substr(0, first.size() - saved_scene_ids[0].size() - 1);
    for (size_t i = 0; i < saved_scene_ids.size(); ++i) {
        SCOPED_TRACE(saved_scene_ids[i]);
        const auto& entry = loaded->manifest.scenes[i];
        EXPECT_EQ(entry.name, scene_name(tag, saved_scene_ids[i]));
        EXPECT_TRUE(fs::is_regular_file(root / entry.code_path)) << entry.code_path;
        const auto stored = json::parse(test_support::read_text(root / entry.scene_path));
        EXPECT_EQ(stored.value().find("name")->as_string(), scene_name(tag, saved_scene_ids[i]));
    }
    return tag;
}

// Opens the project in a new driver, as the editor does after a crash (which finishes a save cut
// short), and gives the tag of the one whole save it then holds.
std::string expect_one_whole_save(const fs::path& home, const fs::path& root)
{
    {
        InvokeFrontEnd opener(KESTROVAN_INVOKE, home);
        opener.send("open", "open_project", json::Object {{"projectPath", root.string()}});
        const auto reply = opener.reply("open");
        EXPECT_TRUE(reply && reply->find("reply")) << (reply ? json::to_compact(*reply) : opener.err());
    }
    return manifest_one_whole_save(root);
}

// A project of the saved scenes in `root`, opened once, as each try of a test that kills one driver
// after another in the same project finds it: the first open makes the project's own folder and
// lock file, which later opens find there.
void write_opened_project(const fs::path& home, const fs::path& root)
{
    test_support::write_project_of_scenes(root, saved_scene_ids);
    InvokeFrontEnd opener(KESTROVAN_INVOKE, home);
    test_support::open_in(opener, root);
    test_support::finish(opener);
}

// The changes of two saves, counted from the driver's start: the first change of each save (the
// writing of its record), and the number of the last change of the second save.
struct SaveChanges {
    std::vector<long> record_writes;
    long last = 0;
};

SaveChanges count_two_saves()
{
    test_support::TempDir home;
    const fs::path root = home / "project";
    write_opened_project(home.path(), root);
    const fs::path log = home / "change.log";
    {
        InvokeFrontEnd driver(KESTROVAN_INVOKE, home.path(), {{"KESTROVAN_TEST_CHANGE_LOG", log.string()}});
        open_and_save(driver, root, {"Count 0", "Count 1"});
        test_support::finish(driver);
        EXPECT_EQ(driver.replies_in_order("save", 2), 2) << driver.err();
    }
    const auto changes = test_support::ChangeLog::read(log).changes;
    SaveChanges counted;
    counted.last = static_cast<long>(changes.size());
    const std::string record = std::string(" rename ") + (root / project::manifest_save_record).string();
    for (size_t n = 0; n < changes.size(); ++n)
        if (changes[n].ends_with(record)) counted.record_writes.push_back(static_cast<long>(n + 1));
    EXPECT_EQ(counted.record_writes.size(), 2u) << "each save writes its record once";
    return counted;
}

// A save renaming every scene "Saved ...", checked after each try: as the reply left it, and whole
// either way once a new driver opened it.
test_support::CrashPoints manifest_save_points()
{
    test_support::CrashPoints points;
    points.prepare = [](const fs::path& home) {
        test_support::write_project_of_scenes(home / "project", saved_scene_ids);
    };
    points.before = [](InvokeFrontEnd& driver, const fs::path& home) {
        test_support::open_in(driver, home / "project");
    };
    points.command
        = [](InvokeFrontEnd& driver, const fs::path&) { send_manifest_save(driver, "command", "Saved"); };
    // The check's own drivers start as the tries' do.
    points.check = [points](const fs::path& home, const std::optional<json::Value>& reply) {
        const fs::path root = home / "project";
        test_support::expect_listed_scenes_whole(root);
        // As the reply left it: done is the save whole, a failure the names as they were.
        if (reply) {
            EXPECT_EQ(manifest_one_whole_save(root), test_support::reply_ok(reply) ? "Saved" : "Scene")
                << test_support::reply_text(reply);
        }
        // A new driver opens it (finishing a save cut short after its record), whole either way,
        // and saves again.
        const std::string opened = expect_one_whole_save(home, root);
        if (test_support::reply_ok(reply)) {
            EXPECT_EQ(opened, "Saved");
        }
        if (reply && !test_support::reply_ok(reply)) {
            EXPECT_EQ(opened, "Scene");
        }
        test_support::expect_opens_and_runs_again(points, home);
        EXPECT_EQ(manifest_one_whole_save(root), "Saved");
        EXPECT_FALSE(project::held_copies_left(root, project::manifest_save_held));
    };
    return points;
}

} // namespace

TEST(ManifestSaveCrash, ASaveKilledAtEachChangeOrFailingEachFlushLeavesItWholeOrNotAtAll)
{
    test_support::try_every_crash_point(manifest_save_points());
}

// A save rewrites every scene's file, so its second faults are many, and each flushes at every point,
// which a busy disk slows most: each part runs in a suite (a ctest entry) of its own.
constexpr long manifest_save_parts = 27;

KESTROVAN_SWEEP_IN_PARTS(ManifestSaveSecondFault,
    ASaveKilledInsideItsUndoOrItsRecoveringOpenOrMeetingAFullDiskLeavesItWholeOrNotAtAll, manifest_save_parts)
{
    test_support::try_every_second_fault(manifest_save_points(), share());
}

TEST(ManifestSaveCrash, ADriverKilledBeforeAnyChangeOfTwoSavesLeavesEachWholeOrNotAtAll)
{
    const SaveChanges counted = count_two_saves();
    ASSERT_FALSE(HasFailure());
    test_support::TempDir home;
    const fs::path root = home / "project";
    write_opened_project(home.path(), root);
    ASSERT_FALSE(HasFailure());

    constexpr int saves = 2;
    std::string reported = "Scene";
    for (long stop = counted.record_writes[0]; stop <= counted.last; ++stop) {
        SCOPED_TRACE(fmt::format("killed before change {}", stop));
        std::vector<std::string> tags;
        for (int save = 0; save < saves; ++save)
            tags.push_back(fmt::format("Stop {} save {}", stop, save));
        // The save the kill stops, and whether it stops before that save's record.
        const size_t in_flight = stop < counted.record_writes[1] ? 0 : 1;
        const bool before_record = stop == counted.record_writes[in_flight];
        {
            InvokeFrontEnd driver(
                KESTROVAN_INVOKE, home.path(), {{"KESTROVAN_TEST_STOP_BEFORE_CHANGE", std::to_string(stop)}});
            open_and_save(driver, root, tags);
            if (HasFatalFailure()) return;
            ASSERT_TRUE(test_support::stopped(driver.pid()))
                << "never reached change " << stop << driver.err();
            driver.kill_now();
            ASSERT_TRUE(driver.wait_exit());
            const int answered = driver.replies_in_order("save", saves);
            if (answered > 0) reported = tags[static_cast<size_t>(answered - 1)];
            // Saves run one at a time: every save before the frozen one has replied.
            EXPECT_EQ(answered, static_cast<int>(in_flight));
        }
        // Frozen before the save's record was written: the save is not there; after it: the save is
        // there whole.
        const std::string expected = before_record ? reported : tags[in_flight];
        EXPECT_EQ(expect_one_whole_save(home.path(), root), expected);
        if (HasFailure()) return;
        reported = expected;
    }
}

TEST(ManifestSaveCrash, ASecondDriverOpeningDuringACutShortSaveShowsItWholeOnceTheFirstIsKilled)
{
    // The first driver is frozen with its record and the first scene's file written (before the
    // second scene's file takes its name), holding the project; the second one's open waits for it.
    test_support::TempDir count_home;
    const fs::path count_log = count_home / "change.log";
    test_support::write_project_of_scenes(count_home / "project", saved_scene_ids);
    {
        InvokeFrontEnd counter(
            KESTROVAN_INVOKE, count_home.path(), {{"KESTROVAN_TEST_CHANGE_LOG", count_log.string()}});
        open_and_save(counter, count_home / "project", {"Counted"});
        if (HasFatalFailure()) return;
        EXPECT_EQ(test_support::outcome(counter, "save-0"), "(ok)") << counter.err();
        test_support::finish(counter);
    }
    long second_scene = 0;
    const auto changes = test_support::ChangeLog::read(count_log).changes;
    for (size_t n = 0; n < changes.size() && second_scene == 0; ++n)
        if (changes[n].ends_with("/scenes/middle.json")) second_scene = static_cast<long>(n + 1);
    ASSERT_GT(second_scene, 0) << "the save never writes the second scene's file";

    test_support::TempDir home;
    const fs::path root = home / "project";
    test_support::write_project_of_scenes(root, saved_scene_ids);
    InvokeFrontEnd first(
        KESTROVAN_INVOKE, home.path(), {{"KESTROVAN_TEST_STOP_BEFORE_CHANGE", std::to_string(second_scene)}});
    open_and_save(first, root, {"First's"});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(test_support::stopped(first.pid())) << first.err();
    EXPECT_TRUE(fs::exists(root / project::manifest_save_record));

    InvokeFrontEnd second(KESTROVAN_INVOKE, home.path());
    second.send("open", "open_project", json::Object {{"projectPath", root.string()}});
    ASSERT_TRUE(test_support::eventually([&] { return test_support::waits_for_lock(second.pid()); }));
    first.kill_now();
    ASSERT_TRUE(first.wait_exit());

    const auto reply = second.reply("open");
    ASSERT_TRUE(reply && reply->find("reply")) << second.err();
    for (const auto& scene : reply->find("reply")->find("manifest")->find("scenes")->as_array())
        EXPECT_EQ(scene.find("name")->as_string(), scene_name("First's", scene.find("id")->as_string()));
    EXPECT_EQ(expect_one_whole_save(home.path(), root), "First's");
}
