// Saves of the edited manifest renaming every scene, in the built command driver frozen before
// each of a save's writes and killed: the project opens afterwards with the last save a reply
// reported, or the one on its way, whole: every scene under that save's name in the scene list
// and in its file, never some scenes renamed and others not.

#include "platform/json/reader.h"
#include "project/interrupted_changes.h"
#include "project/load.h"
#include "support/files.h"
#include "support/invoke_front_end.h"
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

// A save's record, each scene's file, then "project.json".
const int writes_per_manifest_save = 1 + static_cast<int>(saved_scene_ids.size()) + 1;

// The scene names of save `tag`: "{tag} intro", ...
std::string scene_name(const std::string& tag, const std::string& id)
{
    return tag + " " + id;
}

// Opens the project and sends a save naming every scene after `tag`, from the manifest it opened.
void open_and_save(InvokeFrontEnd& driver, const fs::path& root, const std::vector<std::string>& tags)
{
    driver.send("open", "open_project", json::Object {{"projectPath", root.string()}});
    const auto opened = driver.reply("open");
    ASSERT_TRUE(opened && opened->find("reply")) << driver.err();
    for (size_t save = 0; save < tags.size(); ++save) {
        json::Value manifest = *opened->find("reply")->find("manifest");
        for (auto& scene : manifest.find("scenes")->as_array())
            scene.as_object().set("name", scene_name(tags[save], scene.find("id")->as_string()));
        driver.send(
            fmt::format("save-{}", save), "save_project_manifest", json::Object {{"manifest", manifest}});
    }
}

// Opens the project in a new driver, as the editor does after a crash, and checks that every scene
// shows the names of one save, in the scene list and in its file: that save's tag ("Scene" for
// the names the project started with).
std::string expect_one_whole_save(const fs::path& home, const fs::path& root)
{
    {
        InvokeFrontEnd opener(KESTROVAN_INVOKE, home);
        opener.send("open", "open_project", json::Object {{"projectPath", root.string()}});
        const auto reply = opener.reply("open");
        EXPECT_TRUE(reply && reply->find("reply")) << (reply ? json::to_compact(*reply) : opener.err());
    }
    EXPECT_FALSE(fs::exists(root / project::manifest_save_record));
    auto loaded = project::load_project_from_root(root);
    EXPECT_TRUE(loaded) << loaded.error();
    if (!loaded || loaded->scenes.size() != saved_scene_ids.size()) return {};
    const std::string& first = loaded->manifest.scenes[0].name;
    const std::string tag = first.substr(0, first.size() - saved_scene_ids[0].size() - 1);
    for (size_t i = 0; i < saved_scene_ids.size(); ++i) {
        SCOPED_TRACE(saved_scene_ids[i]);
        EXPECT_EQ(loaded->manifest.scenes[i].name, scene_name(tag, saved_scene_ids[i]));
        const auto stored
            = json::parse(test_support::read_text(root / "scenes" / (saved_scene_ids[i] + ".json")));
        EXPECT_EQ(stored.value().find("name")->as_string(), scene_name(tag, saved_scene_ids[i]));
    }
    return tag;
}

} // namespace

TEST(ManifestSaveCrash, ADriverKilledBeforeAnyWriteOfASaveLeavesItWholeOrNotAtAll)
{
    test_support::TempDir home;
    const fs::path root = home / "project";
    test_support::write_project_of_scenes(root, saved_scene_ids);

    constexpr int saves = 2;
    std::string reported = "Scene";
    for (int stop = 1; stop <= writes_per_manifest_save * saves; ++stop) {
        SCOPED_TRACE(fmt::format("killed before write {}", stop));
        std::vector<std::string> tags;
        for (int save = 0; save < saves; ++save)
            tags.push_back(fmt::format("Stop {} save {}", stop, save));
        {
            InvokeFrontEnd driver(
                KESTROVAN_INVOKE, home.path(), {{"KESTROVAN_TEST_STOP_BEFORE_CHANGE", std::to_string(stop)}});
            open_and_save(driver, root, tags);
            if (HasFatalFailure()) return;
            ASSERT_TRUE(test_support::stopped(driver.pid()))
                << "never reached write " << stop << driver.err();
            driver.kill_now();
            ASSERT_TRUE(driver.wait_exit());
            const int answered = driver.replies_in_order("save", saves);
            if (answered > 0) reported = tags[static_cast<size_t>(answered - 1)];
            // Saves run one at a time: every save before the frozen one has replied.
            EXPECT_EQ(answered, (stop - 1) / writes_per_manifest_save);
        }
        // Frozen before the save's record was written: the save is not there; after it: the save is
        // there whole.
        const std::string& in_flight = tags[static_cast<size_t>((stop - 1) / writes_per_manifest_save)];
        const std::string expected = (stop - 1) % writes_per_manifest_save == 0 ? reported : in_flight;
        EXPECT_EQ(expect_one_whole_save(home.path(), root), expected);
        if (HasFailure()) return;
        reported = expected;
    }
}

TEST(ManifestSaveCrash, ASecondDriverOpeningDuringACutShortSaveShowsItWholeOnceTheFirstIsKilled)
{
    test_support::TempDir home;
    const fs::path root = home / "project";
    test_support::write_project_of_scenes(root, saved_scene_ids);

    // The first driver is frozen with its record and the first scene's file written, holding the
    // project; the second one's open waits for it.
    InvokeFrontEnd first(KESTROVAN_INVOKE, home.path(), {{"KESTROVAN_TEST_STOP_BEFORE_CHANGE", "3"}});
    open_and_save(first, root, {"First's"});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(test_support::stopped(first.pid())) << first.err();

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
