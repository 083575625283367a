// Every time stamp the project store writes comes from the clock the application state holds, so a
// test that fixes that clock fixes every stamp.

#include "platform/json/reader.h"
#include "platform/time.h"
#include "support/files.h"
#include "support/headless_harness.h"

#include <gtest/gtest.h>
#include <string>

namespace fs = std::filesystem;
using test_support::read_text;

namespace {

// Drives the project commands through a headless harness under a fake clock and reads the stamps
// back from the JSON files on disk. The clock is set to a new time before each command, so a stamp
// shows which command wrote it. The steps build on each other: the scene has to be added before
// its code can be saved, and it is deleted last.
json::Value read_json_file(const fs::path& path)
{
    auto value = json::parse(read_text(path));
    EXPECT_TRUE(value) << path;
    // A file that does not parse fails the test but yields an empty value, so the remaining checks
    // still run.
    return value ? std::move(*value) : json::Value();
}

std::string text_at(const json::Value& object, std::string_view key)
{
    const json::Value* value = object.find(key);
    // A missing or non-string field comes back as text such as "(missing updatedAt)", so the
    // failed comparison names the key.
    return value && value->is_string() ? value->as_string() : "(missing " + std::string(key) + ")";
}

} // namespace

TEST(StoreClock, EveryCommandStampsItsFilesWithTheClockOfTheState)
{
    test_support::HeadlessHarness h;
    timeutil::FakeClock clock;
    // Installed before the first command, because project creation already writes stamps.
    h.state().clock = &clock;

    clock.set_ms(1'700'000'000'123); // 2023-11-14T22:13:20.123Z
    h.project("create_project",
        {{"parentPath", h.home().string()}, {"name", "Clocked"}, {"width", 1920u}, {"height", 1080u}});
    const fs::path root = h.home() / "clocked";
    ASSERT_TRUE(fs::exists(root / "project.json"));
    json::Value manifest = read_json_file(root / "project.json");
    EXPECT_EQ(text_at(manifest, "createdAt"), "2023-11-14T22:13:20.123Z");
    EXPECT_EQ(text_at(manifest, "updatedAt"), "2023-11-14T22:13:20.123Z");

    clock.set_ms(1'700'000'100'456); // 2023-11-14T22:15:00.456Z
    h.project("add_scene", {{"input", json::Object {{"name", "Intro"}, {"durationFrames", 90u}}}});
    const json::Value scene = read_json_file(root / "scenes/intro.json");
    EXPECT_EQ(text_at(scene, "createdAt"), "2023-11-14T22:15:00.456Z");
    EXPECT_EQ(text_at(scene, "updatedAt"), "2023-11-14T22:15:00.456Z");
    // Adding a scene also touches the project, so the manifest carries the same time as the new
    // scene file.
    EXPECT_EQ(text_at(read_json_file(root / "project.json"), "updatedAt"), "2023-11-14T22:15:00.456Z");

    clock.set_ms(1'700'000'200'789); // 2023-11-14T22:16:40.789Z
    // The code saved is the text just read from disk, so updatedAt moves even though the content
    // is unchanged.
    h.project("save_scene_code", {{"sceneId", "intro"}, {"code", read_text(root / "code/intro.js")}});
    EXPECT_EQ(text_at(read_json_file(root / "scenes/intro.json"), "updatedAt"), "2023-11-14T22:16:40.789Z");
    EXPECT_EQ(text_at(read_json_file(root / "project.json"), "updatedAt"), "2023-11-14T22:16:40.789Z");

    clock.set_ms(1'700'000'300'000);
    h.project("delete_scene", {{"sceneId", "intro"}});
    // The trash folder name joins the raw clock milliseconds and the scene id, so it follows the
    // fake clock too.
    EXPECT_TRUE(fs::exists(root / ".kestrovan/trash/1700000300000-intro/intro.json"));
    // A whole second still prints three decimals: 1,700,000,300,000 ms ends in .000Z.
    EXPECT_EQ(text_at(read_json_file(root / "project.json"), "updatedAt"), "2023-11-14T22:18:20.000Z");
}
