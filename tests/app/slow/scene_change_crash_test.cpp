// The changes of one scene in the built command driver (its code saved, its settings changed with
// and without a new name, the scene deleted), each killed before every change it makes on disk and
// after its last, and run with each of its flushes failing: the project opens in a new driver, the
// files it lists are there, the user's files are all kept, the scene is wholly as it was or wholly
// changed (as the reply said, when there was one), and the command runs again.

#include "platform/crypto.h"
#include "platform/json/reader.h"
#include "project/load.h"
#include "support/asset_manifest_checks.h"
#include "support/crash_points.h"
#include "support/driver_calls.h"
#include "support/files.h"
#include "support/sample_project.h"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::InvokeFrontEnd;
using test_support::read_text;

const std::string old_state = "as it was";
const std::string new_state = "changed";

// The new code of "intro": more than a page, so that a cut write could not pass for it.
const std::string new_code
    = "function drawPixiFrame(app) { /* saved */ }\n// " + std::string(5 * 1024, 'n') + "\n";

// Every file of the project as prepared, with its bytes (the driver's own folder aside).
std::map<std::string, std::string> user_files(const fs::path& root)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).string();
        if (entry.is_regular_file() && !relative.starts_with(".kestrovan"))
            files[relative] = read_text(entry.path());
    }
    return files;
}

// The project of the scenes "intro" and "outro", and an asset that the assets manifest lists.
void write_scene_change_project(const fs::path& root)
{
    test_support::write_project_of_scenes(root, {"intro", "outro"});
    const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>";
    test_support::write_text(root / "assets" / "bg.svg", svg);
    model::AssetManifestEntry asset;
    asset.id = "asset-bg";
    asset.handle = "@asset:bg.svg";
    asset.path = "assets/bg.svg";
    asset.sha256 = crypto::sha256_hex(svg);
    asset.mime_type = "image/svg+xml";
    asset.byte_length = svg.size();
    asset.kind = "image";
    asset.role = "master";
    test_support::write_json(root / "assets.manifest.json",
        model::AssetsManifest {.schema = "kestrovan.assets.v2", .assets = {asset}}.to_json());
}

const std::map<std::string, std::string>& prepared_files()
{
    static const std::map<std::string, std::string> files = [] {
        test_support::TempDir scratch;
        write_scene_change_project(scratch / "project");
        return user_files(scratch / "project");
    }();
    return files;
}

json::Value parse_file(const fs::path& file)
{
    auto parsed = json::parse(read_text(file));
    EXPECT_TRUE(parsed) << file << " does not parse";
    return parsed ? *parsed : json::Value();
}

// The name "project.json" gives "intro", or "" when it lists no such scene.
std::string listed_name(const fs::path& root)
{
    const json::Value manifest = parse_file(root / "project.json");
    if (!manifest.is_object()) return {};
    for (const json::Value& scene : manifest.find("scenes")->as_array())
        if (scene.find("id")->as_string() == "intro") return scene.find("name")->as_string();
    return {};
}

// The state of "intro" after a change of its settings to `name` and `vibe`: its name in the scene
// list and in its file, and its direction, all as they were or all changed; anything else is shown.
std::string settings_state(const fs::path& root, const std::string& name, const std::string& vibe)
{
    const json::Value metadata = parse_file(root / "scenes" / "intro.json");
    if (!metadata.is_object()) return "a scene file that does not parse";
    const std::string listed = listed_name(root);
    const std::string filed = metadata.find("name")->as_string();
    const std::string direction = metadata.find("vibe")->as_string();
    const std::string motion_name = metadata.find("motionScene")->find("content")->as_string();
    if (listed == "Scene intro" && filed == listed && motion_name == listed && direction.empty())
        return old_state;
    if (listed == name && filed == name && motion_name == name && direction == vibe) return new_state;
    return fmt::format("listed as \"{}\", filed as \"{}\" (shown as \"{}\") with direction \"{}\"", listed,
        filed, motion_name, direction);
}

// The state of "intro"'s code: the text it had, the saved one (with the scene still listed), or else
// how much its file holds.
std::string code_state(const fs::path& root)
{
    if (listed_name(root) != "Scene intro") return "a scene list without intro";
    const std::string code = read_text(root / "code" / "intro.js");
    if (code == prepared_files().at("code/intro.js")) return old_state;
    if (code == new_code) return new_state;
    return fmt::format("code of {} bytes", code.size());
}

// The files of "intro" found in the trash (a deletion run again takes "outro" there too), with their bytes.
std::map<std::string, std::string> trashed_intro_files(const fs::path& root)
{
    std::map<std::string, std::string> found;
    const fs::path trash = root / ".kestrovan" / "trash";
    if (!fs::is_directory(trash)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(trash))
        if (const std::string name = entry.path().filename().string();
            entry.is_regular_file() && (name == "intro.json" || name == "intro.js")) {
            EXPECT_FALSE(found.contains(name)) << "intro is in the trash twice";
            found[name] = read_text(entry.path());
        }
    return found;
}

// The state of a deletion of "intro": listed with its two files in place and nothing of it in the
// trash, or unlisted with both files, whole, in the trash and nowhere else.
std::string deletion_state(const fs::path& root)
{
    const bool listed = !listed_name(root).empty();
    const bool in_place
        = fs::exists(root / "scenes" / "intro.json") || fs::exists(root / "code" / "intro.js");
    const auto trashed = trashed_intro_files(root);
    const std::map<std::string, std::string> whole {{"intro.json", prepared_files().at("scenes/intro.json")},
        {"intro.js", prepared_files().at("code/intro.js")}};
    if (listed && trashed.empty() && read_text(root / "scenes" / "intro.json") == whole.at("intro.json")
        && read_text(root / "code" / "intro.js") == whole.at("intro.js"))
        return old_state;
    if (!listed && !in_place && trashed == whole) return new_state;
    return fmt::format("{} with {} of its files in place and {} in the trash", listed ? "listed" : "unlisted",
        in_place ? "some" : "none", trashed.size());
}

struct SceneChange {
    const char* name;
    // Sends the command as call "command" to a driver with the project of `root` open.
    std::function<void(InvokeFrontEnd& driver, const fs::path& root)> send;
    // The state of the scene it changes: old_state, new_state, or what is wrong.
    std::function<std::string(const fs::path& root)> state;
    // The prepared files it may rewrite or move; its state covers them.
    std::set<std::string> changed;
};

void PrintTo(const SceneChange& change, std::ostream* out)
{
    *out << change.name;
}

void send_settings(InvokeFrontEnd& driver, const std::string& name, const std::string& vibe)
{
    driver.send("command", "update_scene_settings",
        json::Object {{"input",
            json::Object {{"sceneId", "intro"}, {"name", name}, {"vibe", vibe},
                {"assetPaths", json::Array {"assets/bg.svg"}}}}});
}

const std::set<std::string> scene_files {"project.json", "scenes/intro.json", "assets.manifest.json"};

const SceneChange scene_changes[] = {
    {"SaveCode",
        [](InvokeFrontEnd& driver, const fs::path&) {
            driver.send(
                "command", "save_scene_code", json::Object {{"sceneId", "intro"}, {"code", new_code}});
        },
        code_state, {"project.json", "scenes/intro.json", "code/intro.js", "assets.manifest.json"}},
    {"ChangeSettings",
        [](InvokeFrontEnd& driver, const fs::path&) {
            send_settings(driver, "Scene intro", "calm and slow");
        },
        [](const fs::path& root) { return settings_state(root, "Scene intro", "calm and slow"); },
        scene_files},
    {"Rename",
        [](InvokeFrontEnd& driver, const fs::path&) { send_settings(driver, "Opening", "calm opening"); },
        [](const fs::path& root) { return settings_state(root, "Opening", "calm opening"); }, scene_files},
    // Run again once "intro" is gone, the deletion takes the other scene.
    {"Delete",
        [](InvokeFrontEnd& driver, const fs::path& root) {
            const std::string scene = listed_name(root).empty() ? "outro" : "intro";
            driver.send("command", "delete_scene", json::Object {{"sceneId", scene}});
        },
        deletion_state, {"project.json", "scenes/intro.json", "code/intro.js", "assets.manifest.json"}},
};

// Every scene and code file the scene list names is there, and every asset the assets manifest
// lists, whole.
void expect_listed_files(const fs::path& root)
{
    const json::Value manifest = parse_file(root / "project.json");
    ASSERT_TRUE(manifest.is_object());
    for (const json::Value& scene : manifest.find("scenes")->as_array())
        for (const char* key : {"scenePath", "codePath"}) {
            const std::string path = scene.find(key)->as_string();
            EXPECT_TRUE(fs::is_regular_file(root / path)) << path << " is listed but missing";
        }
    test_support::expect_whole(root);
}

// Every scene and code file the scene list names is there: what the change must leave at each
// moment, judged before any open settles what a kill left.
void expect_listed_scene_files(const fs::path& root)
{
    const json::Value manifest = parse_file(root / "project.json");
    ASSERT_TRUE(manifest.is_object());
    for (const json::Value& scene : manifest.find("scenes")->as_array())
        for (const char* key : {"scenePath", "codePath"}) {
            const std::string path = scene.find(key)->as_string();
            EXPECT_TRUE(fs::is_regular_file(root / path)) << path << " is listed but missing before any open";
        }
}

// No folder in the trash is empty: a deletion's folder holds its scene's files or goes.
void expect_no_empty_trash_folder(const fs::path& root)
{
    const fs::path trash = root / ".kestrovan" / "trash";
    if (!fs::is_directory(trash)) return;
    for (const auto& entry : fs::directory_iterator(trash))
        EXPECT_FALSE(entry.is_directory() && fs::is_empty(entry.path()))
            << entry.path().filename() << " is an empty trash folder";
}

// Every file the user had that the change does not cover is there with its bytes.
void expect_files_kept(const fs::path& root, const SceneChange& change)
{
    for (const auto& [path, bytes] : prepared_files()) {
        if (change.changed.contains(path)) continue;
        ASSERT_TRUE(fs::is_regular_file(root / path)) << path << " is gone";
        EXPECT_EQ(read_text(root / path), bytes) << path << " changed";
    }
}

// A change that replied leaves neither a record nor held copies of the files it replaced.
void expect_nothing_left_to_settle(const fs::path& root)
{
    for (const auto& entry : fs::directory_iterator(root / ".kestrovan")) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.ends_with(".held") || name.ends_with(".done") || name == "scene-deletion.json"
            || name == "scene-rename.json")
            << name << " is left";
    }
}

// The change run in a driver with the project open, checked after each try: the reply says what is
// on disk, the next open settles what a kill left, and the change runs again.
test_support::CrashPoints scene_change_points(const SceneChange& change)
{
    test_support::CrashPoints points;
    points.prepare = [](const fs::path& home) { write_scene_change_project(home / "project"); };
    points.before = [](InvokeFrontEnd& driver, const fs::path& home) {
        test_support::open_in(driver, home / "project");
    };
    points.command
        = [&change](InvokeFrontEnd& driver, const fs::path& home) { change.send(driver, home / "project"); };
    // The check's own drivers start as the tries' do.
    points.check = [points, &change](const fs::path& home, const std::optional<json::Value>& reply) {
        const fs::path root = home / "project";
        expect_listed_scene_files(root);
        // The reply says what is on disk: done is all of the change, a failure none of it.
        if (test_support::reply_ok(reply)) {
            EXPECT_EQ(change.state(root), new_state);
        } else if (reply) {
            EXPECT_EQ(change.state(root), old_state) << test_support::reply_text(reply);
        }
        // The next driver to open the project settles what a kill left: the scene is wholly one or
        // the other.
        {
            auto opener = points.start(home, {});
            points.before(*opener, home);
        }
        if (::testing::Test::HasFailure()) return;
        const std::string settled = change.state(root);
        if (test_support::reply_ok(reply)) {
            EXPECT_EQ(settled, new_state);
        } else if (reply) {
            EXPECT_EQ(settled, old_state);
        } else {
            EXPECT_TRUE(settled == old_state || settled == new_state) << settled;
        }
        expect_listed_files(root);
        expect_files_kept(root, change);
        expect_no_empty_trash_folder(root);
        test_support::expect_opens_and_runs_again(points, home);
        EXPECT_EQ(change.state(root), new_state);
        expect_listed_files(root);
        expect_nothing_left_to_settle(root);
    };
    return points;
}

class SceneChangeCrash : public ::testing::TestWithParam<SceneChange> { };

TEST_P(SceneChangeCrash, KilledAtEachChangeOrFailingEachFlushLeavesTheSceneWholeAsTheReplySaid)
{
    test_support::try_every_crash_point(scene_change_points(GetParam()));
}

const SceneChange& scene_change_named(std::string_view name)
{
    for (const SceneChange& change : scene_changes)
        if (name == change.name) return change;
    throw std::invalid_argument(std::string(name));
}

// Each change's second faults are a sweep several times the length of its crash points, and every
// try flushes at each of its points, which a busy disk slows most: each change's sweep is cut into
// parts, each in a suite (a ctest entry) of its own.
constexpr long scene_change_parts = 9;

void try_scene_change_second_faults(std::string_view name, test_support::Share share)
{
    test_support::try_every_second_fault(scene_change_points(scene_change_named(name)), share);
}

// The number of the first line of `lines` past the first `before` that holds each of `parts`.
long first_line_with(
    const std::vector<std::string>& lines, long before, const std::vector<std::string>& parts)
{
    for (long n = before; n < static_cast<long>(lines.size()); ++n) {
        const std::string& line = lines[static_cast<size_t>(n)];
        if (std::all_of(parts.begin(), parts.end(), [&](const auto& part) { return line.contains(part); }))
            return n + 1;
    }
    ADD_FAILURE() << "no line holds " << parts.front();
    return 0;
}

KESTROVAN_SWEEP_IN_PARTS(SceneChangeSecondFaultSaveCode,
    KilledInsideItsUndoOrItsRecoveringOpenOrMeetingAFullDiskLeavesTheSceneWhole, scene_change_parts)
{
    try_scene_change_second_faults("SaveCode", share());
}

KESTROVAN_SWEEP_IN_PARTS(SceneChangeSecondFaultChangeSettings,
    KilledInsideItsUndoOrItsRecoveringOpenOrMeetingAFullDiskLeavesTheSceneWhole, scene_change_parts)
{
    try_scene_change_second_faults("ChangeSettings", share());
}

KESTROVAN_SWEEP_IN_PARTS(SceneChangeSecondFaultRename,
    KilledInsideItsUndoOrItsRecoveringOpenOrMeetingAFullDiskLeavesTheSceneWhole, scene_change_parts)
{
    try_scene_change_second_faults("Rename", share());
}

KESTROVAN_SWEEP_IN_PARTS(SceneChangeSecondFaultDelete,
    KilledInsideItsUndoOrItsRecoveringOpenOrMeetingAFullDiskLeavesTheSceneWhole, scene_change_parts)
{
    try_scene_change_second_faults("Delete", share());
}

TEST(SceneChangeSecondFault, ADeletionKilledWhileItTakesBackAFailedMoveIntoTheTrashLeavesAProjectThatOpens)
{
    const auto points = scene_change_points(scene_change_named("Delete"));
    const auto span = test_support::count_crash_points(points);
    ASSERT_FALSE(HasFailure());
    // The flush of the trash folder once the scene's file moved in: the deletion takes itself back.
    const long flush
        = first_line_with(span.log.flushes, span.flushes_before, {"/.kestrovan/trash/", "intro.json"});
    ASSERT_FALSE(HasFailure());
    EXPECT_GT(test_support::kill_inside_the_undo_of(points, flush), 1);
}

TEST(SceneChangeSecondFault, ASaveThatFillsTheDiskAtItsLastWriteSaysItFailedAndLeavesTheSceneAsItWas)
{
    // Also where the file system refuses links (exFAT), so that the replaced files are copied.
    for (const bool links : {true, false})
        for (const char* name : {"SaveCode", "Rename"}) {
            SCOPED_TRACE(fmt::format("{}{}", name, links ? "" : " without links"));
            auto points = scene_change_points(scene_change_named(name));
            if (!links)
                points.start = [](const fs::path& home, test_support::DriverEnv env) {
                    env.emplace_back("KESTROVAN_TEST_NO_EXCHANGE_OR_LINK", "1");
                    return std::make_unique<InvokeFrontEnd>(KESTROVAN_INVOKE, home, std::move(env));
                };
            const auto span = test_support::count_crash_points(points);
            ASSERT_FALSE(HasFailure());
            // The last write is "project.json"'s: every other file of the change is written by then.
            const long write = span.writes_before + span.writes;
            ASSERT_TRUE(span.log.writes[static_cast<size_t>(write - 1)].ends_with("/project.json"))
                << span.log.writes[static_cast<size_t>(write - 1)];
            const auto wait = [](InvokeFrontEnd& driver) {
                auto reply = test_support::command_reply(driver);
                EXPECT_TRUE(reply && !test_support::reply_ok(reply)) << test_support::reply_text(reply);
                return reply;
            };
            ASSERT_TRUE(test_support::run_try(points, "KESTROVAN_TEST_DISK_FULL_AT", write, wait));
        }
}

INSTANTIATE_TEST_SUITE_P(SceneChanges, SceneChangeCrash, ::testing::ValuesIn(scene_changes),
    [](const ::testing::TestParamInfo<SceneChange>& info) { return std::string(info.param.name); });

} // namespace
