/*
 * Checks what happens to a local project when a Managed Agent result comes back: whether its
 * timeline is accepted, how its files replace the project folder, how the old assets are carried
 * over, and what the digest of the replaced files reacts to. The timeline cases run on results
 * built in memory, while the others work on real files below a temporary folder. The install tests
 * share a fixture that writes and loads a sample project. They then derive a returned project from
 * it, install that over the same root, and inspect the root, its backups and the folder around it.
 * Refused installs are held to the same standard throughout: an error is returned, the project
 * keeps its content and no staging folder stays beside it.
 */
#include "cloud/managed_runs/managed_agent_install.h"
#include "cloud/managed_runs/managed_project.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "project/load.h"
#include "support/files.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::must;

void put(const fs::path& file, std::string_view text)
{
    // Tests name files in folders that do not exist yet, such as assets/sub/deep.svg, so the
    // parents are created before the write.
    fs::create_directories(file.parent_path());
    test_support::write_text(file, text);
}

// Builds only the parts of a result that the timeline check is tested on. Without clips the
// manifest gets no timeline at all, which is a different case from a timeline that lacks a scene.
// With clips, each id gets a track of its own holding one clip, so {"a", "b"} becomes tracks t-a
// and t-b with clips c-a and c-b showing scenes a and b.
model::MotionAgentResult timeline_result(bool changed, std::vector<std::string> paths,
    std::optional<std::string> selected, std::optional<std::vector<std::string>> clips)
{
    model::MotionAgentResult result;
    result.changed = changed;
    result.changed_paths = std::move(paths);
    result.selected_scene_id = std::move(selected);
    if (clips) {
        model::ProjectTimeline timeline;
        for (const auto& id : *clips)
            timeline.tracks.push_back(
                {.id = "t-" + id, .layer = "scene", .clips = {{.id = "c-" + id, .scene_id = id}}});
        result.project.manifest.timeline = timeline;
    }
    return result;
}

// The ids that need a clip come from changed paths of the form scenes/<id>.json and from the
// selected scene; other changed paths ask for nothing. A result marked as unchanged is accepted
// even though it lists a scene and has no timeline.
TEST(ManagedAgentTimeline, ChangedScenesMustBeShownByAClipOfTheReturnedTimeline)
{
    const std::string missing = "Managed Agent returned scene files that are missing from the timeline: ";
    const std::string kept = ". The local project was not replaced.";
    const std::string no_timeline
        = "Managed Agent returned scenes without a canonical timeline; the local project was not replaced.";
    struct Row {
        const char* what;
        model::MotionAgentResult result;
        std::string error; // empty: accepted
    };
    // The sorted row shows how the message is put together: the paths give b, a, b, c and the
    // selection gives a again, the only clip shows c, and so "a, b" is left. For scenes/.json the
    // id between prefix and suffix is empty, so the message has nothing between its colon and its
    // full stop.
    const Row rows[] = {
        {"nothing changed", timeline_result(false, {"scenes/a.json"}, "a", std::nullopt), ""},
        {"code and assets only",
            timeline_result(true, {"code/a.js", "assets/x.png"}, std::nullopt, std::nullopt), ""},
        {"every changed scene shown",
            timeline_result(true, {"scenes/a.json", "scenes/b.json"}, "b", {{"a", "b"}}), ""},
        {"scenes without a timeline", timeline_result(true, {"scenes/a.json"}, std::nullopt, std::nullopt),
            no_timeline},
        {"a selected scene no clip shows", timeline_result(true, {}, "s9", {{"a"}}), missing + "s9" + kept},
        {"missing ids sorted, each once",
            timeline_result(
                true, {"scenes/b.json", "scenes/a.json", "scenes/b.json", "scenes/c.json"}, "a", {{"c"}}),
            missing + "a, b" + kept},
        {"the bare prefix and suffix name the empty id",
            timeline_result(true, {"scenes/.json"}, std::nullopt, {{"a"}}), missing + kept},
        {"a path that only looks like a scene",
            timeline_result(true, {"scenes/a.js", "xscenes/a.json"}, std::nullopt, std::nullopt), ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto checked = cloud::validate_managed_agent_timeline(row.result);
        // The error is printed only when a result that should pass was refused; for the other rows
        // the whole message is compared, with "(accepted)" standing in when there is no error to
        // read.
        if (row.error.empty())
            EXPECT_TRUE(checked) << checked.error();
        else
            EXPECT_EQ(checked ? "(accepted)" : checked.error(), row.error);
    }
}

// Gives each test its own project folder inside its own temporary folder. The project sits one
// level down so that anything an install leaves beside it can be seen by listing the parent.
class ManagedInstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(root);
        test_support::write_sample_project(root, {test_support::sample_scene("intro")});
        // The two assets differ in size, letter and depth, so a file that is cut short, swapped or
        // left out of a subfolder shows up when its text is compared.
        put(root / "assets" / "logo.svg", std::string(500, 'L'));
        put(root / "assets" / "sub" / "deep.svg", std::string(700, 'D'));
        // Local state that the returned project does not bring along. Tests look for it to tell
        // the old folder from the new one.
        put(root / ".kestrovan" / "sync.json", R"({"schema":"kestrovan.sync.v1"})");
        // Loading once proves the starting project valid, so a later refusal comes from what the
        // test changed. Tests also read assets.manifest.json after this point as the state to
        // compare with.
        must(project::load_project_from_root(root), "first load");
    }

    // Siblings of the project folder other than the project itself.
    std::vector<std::string> leftovers() const
    {
        // An empty list means that neither a staging folder nor a moved-away project was left next
        // to the root. Backups do not appear here, since they live inside the root under
        // .kestrovan/backups.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(home.path()))
            if (entry.path() != root) names.push_back(entry.path().filename().string());
        return names;
    }

    // Must stay declared before root, because members are initialised in declaration order and
    // root is computed from this path.
    test_support::TempDir home;
    // Canonical, because tests compare this path as text with error messages and with the root an
    // install returns. The last part is appended outside the call because fs::canonical needs an
    // existing path and SetUp creates the project folder only later.
    const fs::path root = fs::canonical(home.path()) / "project";
};

TEST_F(ManagedInstall, AnAssetsFolderThatIsALinkIsNotCopiedFrom)
{
    // Taken while assets is still an ordinary folder, so the link made below is the only thing the
    // install can object to.
    const auto returned = test_support::returned_project(root);
    // A folder of the user's own, which a project received from someone else links to.
    const fs::path outside = home.path() / "private";
    put(outside / "id_ed25519", "PRIVATE KEY");
    put(outside / "holiday.png", "PNG");
    fs::remove_all(root / "assets");
    fs::create_directory_symlink(outside, root / "assets");

    const auto installed = cloud::install_managed_agent_project(root, returned);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(),
        "Project folder " + (root / "assets").string()
            + " is a symbolic link or resolves outside the selected project folder.");
    // Nothing of the outside folder reached a folder of the project, and the project is the one it was.
    EXPECT_TRUE(fs::is_symlink(root / "assets"));
    // The iterator does not descend into directory links by default, so root/assets adds no second
    // path to these files. A hit anywhere but in the outside folder would therefore be a real
    // copy.
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
        if (entry.path().filename() == "id_ed25519") {
            EXPECT_EQ(entry.path(), outside / "id_ed25519");
        }
        if (entry.path().filename() == "holiday.png") {
            EXPECT_EQ(entry.path(), outside / "holiday.png");
        }
    }
    EXPECT_EQ(test_support::read_text(outside / "id_ed25519"), "PRIVATE KEY");
    // The outside folder is itself a sibling of the project, so it is the one name expected here;
    // a second name would be a forgotten staging folder.
    EXPECT_EQ(leftovers(), std::vector<std::string> {"private"});
}

// Follows a successful install through both folders. The new root must hold the returned scenes
// and code together with the old assets and their manifest, while the backup must hold the old
// code and the old sync state.
TEST_F(ManagedInstall, TheReturnedFilesAndTheOldAssetsReplaceTheFolderWhichStaysAsABackup)
{
    const std::string manifest_before = test_support::read_text(root / "assets.manifest.json");
    const auto returned = test_support::returned_project(root);
    // A link to a single file among ordinary assets does not stop the install, unlike a linked
    // assets folder. The link is dropped and its target is not copied in its place.
    fs::create_symlink("/etc/hostname", root / "assets" / "linked.svg");

    const auto installed = cloud::install_managed_agent_project(root, returned);
    ASSERT_TRUE(installed) << installed.error();

    EXPECT_EQ(installed->root, root.string());
    EXPECT_EQ(installed->manifest.scenes.size(), 2u);
    EXPECT_TRUE(test_support::read_text(root / "code" / "intro.js").ends_with(test_support::agent_change));
    EXPECT_TRUE(fs::exists(root / "scenes" / "outro.json"));
    EXPECT_EQ(test_support::read_text(root / "assets" / "logo.svg"), std::string(500, 'L'));
    EXPECT_EQ(test_support::read_text(root / "assets" / "sub" / "deep.svg"), std::string(700, 'D'));
    EXPECT_EQ(test_support::read_text(root / "assets.manifest.json"), manifest_before);
    // symlink_status looks at the link itself, so this also catches a link that was carried over
    // but points to nothing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "assets" / "linked.svg")));
    // The sync state belongs to the replaced project: it is gone from the new root and found again
    // in the backup below.
    EXPECT_FALSE(fs::exists(root / ".kestrovan" / "sync.json"));

    std::vector<fs::path> backups;
    for (const auto& entry : fs::directory_iterator(root / ".kestrovan" / "backups"))
        backups.push_back(entry.path());
    // Fatal on purpose, since the checks below index the first backup.
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(std::regex_match(backups[0].filename().string(), std::regex("before-cloud-[0-9a-f]{32}")))
        << backups[0];
    EXPECT_TRUE(fs::exists(backups[0] / ".kestrovan" / "sync.json"));
    EXPECT_FALSE(
        test_support::read_text(backups[0] / "code" / "intro.js").ends_with(test_support::agent_change));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ManagedInstall, TheInstalledFilesAreTheReturnedRecordsWrittenPretty)
{
    auto returned = test_support::returned_project(root);
    // Characters that a JSON writer has to escape or pass through unchanged. The expected text
    // comes from the same writer, so this pins the installed file to that output plus one newline,
    // not to particular escapes.
    returned.manifest.name = "Quote \" backslash \\ slash / snowman \u2603";
    const auto installed = cloud::install_managed_agent_project(root, returned);
    ASSERT_TRUE(installed) << installed.error();

    EXPECT_EQ(
        test_support::read_text(root / "project.json"), json::to_pretty(returned.manifest.to_json()) + "\n");
    for (const auto& scene : returned.scenes) {
        SCOPED_TRACE(scene.scene.id);
        EXPECT_EQ(test_support::read_text(root / scene.scene.scene_path),
            json::to_pretty(scene.metadata.to_json()) + "\n");
        // Code is compared without an added newline: it is written as it was returned, unlike the
        // JSON files.
        EXPECT_EQ(test_support::read_text(root / scene.scene.code_path), scene.code);
    }
    EXPECT_EQ(installed->manifest, returned.manifest);
}

TEST_F(ManagedInstall, ManyAssetsInNestedFoldersAreCopiedWholeBesideTheirManifest)
{
    // Enough files in enough folders that several threads share the copy.
    std::vector<std::pair<fs::path, std::string>> assets;
    for (int folder = 0; folder < 4; ++folder)
        for (int file = 0; file < 15; ++file) {
            const fs::path path = fs::path("assets") / ("f" + std::to_string(folder)) / "deeper"
                / ("a" + std::to_string(folder) + "-" + std::to_string(file) + ".svg");
            // Every file has its own length: folder 0, file 0 has 1000 bytes and folder 3, file 14
            // has 1000 + 7919 * 59 = 468221. The letters repeat from folder to folder, so it is
            // the length that exposes two files swapped between folders.
            assets.emplace_back(path, std::string(1000 + 7919 * (folder * 15 + file), char('a' + file)));
            put(root / path, assets.back().second);
        }
    // The manifest is read only after this load, so the text compared at the end is the one that
    // stands once the project with all its new assets has been loaded.
    must(project::load_project_from_root(root), "load after adding assets");
    const std::string manifest_before = test_support::read_text(root / "assets.manifest.json");

    const auto installed = cloud::install_managed_agent_project(root, test_support::returned_project(root));
    ASSERT_TRUE(installed) << installed.error();

    for (const auto& [path, bytes] : assets)
        EXPECT_EQ(test_support::read_text(root / path), bytes) << path;
    EXPECT_EQ(test_support::read_text(root / "assets" / "logo.svg"), std::string(500, 'L'));
    EXPECT_EQ(test_support::read_text(root / "assets.manifest.json"), manifest_before);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ManagedInstall, TheHookBeforeTheSwapSeesTheProjectTheInstallReturns)
{
    std::vector<model::LoadedProject> seen;
    // Keeps a copy of each project it is given, so both the number of calls and the content can be
    // checked after the install has returned.
    const auto hook = [&seen](const model::LoadedProject& project) { seen.push_back(project); };

    auto broken = test_support::returned_project(root);
    // The metadata no longer carries the id of the scene it belongs to, so the result fails to
    // load. The hook must not run for a project that will not be installed.
    broken.scenes.back().metadata.id = "not-outro";
    ASSERT_FALSE(cloud::install_managed_agent_project(root, broken, cloud::WorkspaceCheck::None, hook));
    EXPECT_TRUE(seen.empty());

    // Without an assets manifest the staged load writes one, after the flush may have begun.
    fs::remove(root / "assets.manifest.json");
    const auto installed = cloud::install_managed_agent_project(
        root, test_support::returned_project(root), cloud::WorkspaceCheck::None, hook);
    ASSERT_TRUE(installed) << installed.error();
    ASSERT_EQ(seen.size(), 1u);
    // The hook, the return value and a fresh load from disk must agree on one project. If the
    // install returned something read before the last file was written, such as the new assets
    // manifest, these comparisons would differ.
    EXPECT_EQ(seen.front(), *installed);
    EXPECT_EQ(*installed, must(project::load_project_from_root(root), "load after the install"));
    EXPECT_TRUE(fs::exists(root / "assets.manifest.json"));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ManagedInstall, AnUnsafeCodePathFailsLeavingTheProjectAndNoStagingFolder)
{
    auto returned = test_support::returned_project(root);
    // From the code folder this path climbs two levels and would end at evil.js beside the
    // project, which is why the test looks for that name in the temporary folder at the end.
    returned.scenes.back().scene.code_path = "code/../../evil.js";
    const std::string code_before = test_support::read_text(root / "code" / "intro.js");

    const auto installed = cloud::install_managed_agent_project(root, returned);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), R"(Cloud revision contains unsafe path "code/../../evil.js".)");
    EXPECT_EQ(test_support::read_text(root / "code" / "intro.js"), code_before);
    EXPECT_TRUE(fs::exists(root / ".kestrovan" / "sync.json"));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(fs::exists(home.path() / "evil.js"));
}

// The mismatch shows only when the result is loaded as a project, so this covers a refusal later
// than the path check. The missing outro.json shows that the root was not replaced, and the empty
// sibling list that the attempt was cleaned up.
TEST_F(ManagedInstall, AResultThatDoesNotLoadIsRefusedBeforeTheSwap)
{
    auto returned = test_support::returned_project(root);
    returned.scenes.back().metadata.id = "not-outro";

    const auto installed = cloud::install_managed_agent_project(root, returned);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(
        installed.error().starts_with("Managed Agent result could not be validated before installation: "))
        << installed.error();
    EXPECT_FALSE(fs::exists(root / "scenes" / "outro.json"));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ManagedInstall, AResumeOnlyReplacesTheProjectOfTheWorkspaceItsResultNames)
{
    auto returned = test_support::returned_project(root);
    // An id the sample project does not have. With SameWorkspace the install compares the two and
    // refuses; the absent backups folder shows that the swap was not started.
    returned.manifest.workspace_id = "11111111-2222-4333-8444-555555555555";

    const auto installed
        = cloud::install_managed_agent_project(root, returned, cloud::WorkspaceCheck::SameWorkspace);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(),
        "The Managed Agent result belongs to another project than the open one; the local project was not "
        "replaced.");
    EXPECT_FALSE(fs::exists(root / "scenes" / "outro.json"));
    EXPECT_FALSE(fs::exists(root / ".kestrovan" / "backups"));
    EXPECT_TRUE(leftovers().empty());
}

TEST(ManagedAssetTree, AMissingSourceCopiesNothingAndSpecialFilesAreSkipped)
{
    test_support::TempDir home;
    // A project without assets is not an error: the copy succeeds and does not even create the
    // destination folder.
    EXPECT_TRUE(cloud::copy_managed_asset_tree(home.path() / "absent", home.path() / "copy"));
    EXPECT_FALSE(fs::exists(home.path() / "copy"));

    const fs::path source = home.path() / "assets";
    put(source / "a" / "b" / "c.svg", "deep");
    put(source / "empty.svg", "");
    fs::create_directories(source / "folder-only");
    // The link leads back to the folder that holds both source and copy, so a copy that followed
    // it would run into itself. It must be skipped, while the empty folder made above is kept.
    fs::create_directory_symlink(home.path(), source / "loop");
    ASSERT_TRUE(cloud::copy_managed_asset_tree(source, home.path() / "copy"));
    EXPECT_EQ(test_support::read_text(home.path() / "copy" / "a" / "b" / "c.svg"), "deep");
    EXPECT_EQ(test_support::read_text(home.path() / "copy" / "empty.svg"), "");
    EXPECT_TRUE(fs::is_directory(home.path() / "copy" / "folder-only"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(home.path() / "copy" / "loop")));
}

TEST(ManagedAssetTree, ManyFilesAreCopiedWithTheirBytesAndPermissions)
{
    test_support::TempDir home;
    const fs::path source = home.path() / "assets";
    std::vector<std::pair<fs::path, std::string>> files;
    for (int i = 0; i < 50; ++i) {
        const fs::path relative = fs::path(i % 2 ? "odd" : "even") / ("f" + std::to_string(i) + ".bin");
        // Lengths run from 0 bytes for the first file to 49 * 4099 = 200851 for the last, and each
        // file is filled with its own byte value, so lost, mixed or truncated content is noticed.
        files.emplace_back(relative, std::string(size_t(i) * 4099, char(i)));
        put(source / relative, files.back().second);
    }
    // Two different modes, read and write for the owner only against full owner rights plus group
    // read. A copy that gave all files one default mode could match at most one of them.
    fs::permissions(source / files[3].first, fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(source / files[4].first, fs::perms::owner_all | fs::perms::group_read);

    ASSERT_TRUE(cloud::copy_managed_asset_tree(source, home.path() / "copy"));
    for (const auto& [relative, bytes] : files)
        EXPECT_EQ(test_support::read_text(home.path() / "copy" / relative), bytes) << relative;
    EXPECT_EQ(fs::status(home.path() / "copy" / files[3].first).permissions(),
        fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(home.path() / "copy" / files[4].first).permissions(),
        fs::perms::owner_all | fs::perms::group_read);
}

// A folder already standing where a file should go makes that one copy fail. With several such
// failures, the error must name the one listed first, whichever thread met its failure first.
TEST(ManagedAssetTree, TheFirstFailureInListingOrderIsTheOneReported)
{
    test_support::TempDir home;
    const fs::path source = home.path() / "assets";
    for (int i = 0; i < 40; ++i)
        put(source / ("f" + std::to_string(i) + ".bin"), std::string(20000, 'x'));
    // The copy lists the folder as the file system does, and so does this iterator.
    std::vector<fs::path> listed;
    for (const auto& entry : fs::directory_iterator(source))
        listed.push_back(entry.path().filename());
    // The rows use listing positions up to 39, so a shorter listing has to stop the test before it
    // is indexed.
    ASSERT_EQ(listed.size(), 40u);

    struct Row {
        const char* what;
        std::vector<size_t> failing; // listing positions whose destination is a folder already
    };
    // Positions within a row must be ascending, because the first one is taken as the failure to
    // be reported.
    const Row rows[] = {
        {"one in the middle", {12}},
        {"two, the earlier wins", {12, 30}},
        {"the first and the last", {0, 39}},
        {"the last only", {39}},
    };
    int round = 0;
    for (const Row& row : rows) {
        // Threads finish in any order; the outcome must not depend on it.
        for (int attempt = 0; attempt < 5; ++attempt) {
            SCOPED_TRACE(std::string(row.what) + ", attempt " + std::to_string(attempt));
            // Each attempt gets a new destination, copy0 to copy19 over four rows of five
            // attempts, so files from an earlier attempt cannot satisfy the checks.
            const fs::path copy = home.path() / ("copy" + std::to_string(round++));
            for (size_t position : row.failing)
                fs::create_directories(copy / listed[position]);
            const auto copied = cloud::copy_managed_asset_tree(source, copy);
            ASSERT_FALSE(copied);
            // Only the part up to the colon is compared; the reason after it is left open.
            const std::string expected
                = "Could not copy " + (source / listed[row.failing.front()]).string() + ": ";
            EXPECT_TRUE(copied.error().starts_with(expected)) << copied.error();
            // Files listed before the reported failure must be complete: with 12 as the first
            // failure, positions 0 to 11 are read back. Nothing is promised about later files,
            // which may or may not have been copied by then.
            for (size_t position = 0; position < row.failing.front(); ++position)
                EXPECT_EQ(test_support::read_text(copy / listed[position]), std::string(20000, 'x'));
        }
    }
}

} // namespace

namespace {

// `file`'s JSON written again as another save of the same content would write it: compact, its
// keys in reverse order and, where it has one, another save time.
void save_again_with_another_layout(const fs::path& file)
{
    json::Value value = must(json::parse(test_support::read_text(file)), "parse");
    // Only the top-level keys are reversed; nested values are taken over as they are.
    json::Object reordered;
    const auto& members = value.as_object().members();
    for (auto member = members.rbegin(); member != members.rend(); ++member)
        reordered.push_back(member->key,
            member->key == "updatedAt" ? json::Value("2031-01-01T00:00:00.000Z") : member->value);
    test_support::write_text(file, json::to_compact(json::Value(std::move(reordered))));
}

void overwrite_at(const fs::path& file, uint64_t offset, std::string_view bytes)
{
    // Opening for both reading and writing keeps the rest of the file, where writing alone would
    // empty it. The file must already exist, since this mode does not create one.
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

// Saving the manifest or a scene it lists again with another layout or save time must not change
// the digest, while a real change of bytes elsewhere must. What counts is whether the manifest
// lists the file, not its folder or its .json ending.
TEST_F(ManagedInstall, TheDigestReadsTheManifestAndItsScenesAsJsonAndEveryOtherFileByItsBytes)
{
    const struct {
        const char* what;
        std::function<void(const fs::path& root)> change;
        bool same;
    } rows[] = {
        {"the manifest saved again",
            [](const fs::path& at) { save_again_with_another_layout(at / "project.json"); }, true},
        {"a listed scene file saved again",
            [](const fs::path& at) { save_again_with_another_layout(at / "scenes" / "intro.json"); }, true},
        {"a JSON file no scene lists saved again",
            [](const fs::path& at) { save_again_with_another_layout(at / "scenes" / "draft.json"); }, false},
        {"a JSON-named data file changed in its middle",
            [](const fs::path& at) { overwrite_at(at / "data" / "big.json", 3 << 20, "changed"); }, false},
        {"a data file changed in its middle",
            [](const fs::path& at) { overwrite_at(at / "data" / "big.dat", 3 << 20, "changed"); }, false},
        {"a data file written again with its bytes",
            [](const fs::path& at) { overwrite_at(at / "data" / "big.dat", 0, std::string(16, '\0')); },
            true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::path at = home.path() / "digest";
        // Each row starts from a newly written project, so the change of one row cannot reach the
        // digest of the next.
        fs::remove_all(at);
        fs::create_directories(at);
        test_support::write_sample_project(at, {test_support::sample_scene("intro")});
        // Not the scene the manifest lists, though it looks like one.
        put(at / "scenes" / "draft.json",
            json::to_pretty(test_support::sample_scene("draft").metadata.to_json()));
        for (const char* data : {"big.json", "big.dat"}) {
            put(at / "data" / data, "");
            // Growing the empty file fills it with zeros, 8 MiB in all. The changes are made 3 MiB
            // in and keep the size, so a digest taken from the length or from the two ends would
            // miss them. The row that writes 16 zeros over zeros leaves the bytes equal and must
            // leave the digest equal too.
            fs::resize_file(at / "data" / data, 8 << 20);
        }
        const std::string before = cloud::replaced_files_digest(at);
        // Two readings of an untouched folder must agree, or the comparison after the change would
        // prove nothing.
        EXPECT_EQ(cloud::replaced_files_digest(at), before);
        row.change(at);
        EXPECT_EQ(cloud::replaced_files_digest(at) == before, row.same);
    }
}

namespace {

// Every file below `root` (relative path → bytes).
std::map<std::string, std::string> installed_tree_of(const fs::path& root)
{
    // Folders are not recorded, so two trees that differ only in empty folders compare equal.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), root).string()] = test_support::read_text(entry.path());
    return files;
}

} // namespace

TEST_F(ManagedInstall, AReturnedFilePastTheLimitOfItsKindIsRefusedBeforeAnythingIsWritten)
{
    // Short strings, many of them, as a hostile result would send.
    const auto padding = [](size_t mebibytes) {
        // There are 1024 strings of 1024 characters for each mebibyte asked for, so padding(5)
        // holds 5 MiB of text before quotes and commas, which is past the 4 MiB limit of the
        // manifest; padding(49) passes the 48 MiB limit of a scene in the same way.
        return json::Value(json::Array(mebibytes * 1024, json::Value(std::string(1024, 'p'))));
    };
    const struct {
        const char* file;
        const char* limit;
        std::function<void(model::LoadedProject&)> grow;
    } cases[] = {
        {"project.json", "4 MiB",
            [&](model::LoadedProject& p) { p.manifest.extra.insert_or_assign("padding", padding(5)); }},
        {"scenes/outro.json", "48 MiB",
            [&](model::LoadedProject& p) {
                p.scenes.back().metadata.extra.insert_or_assign("padding", padding(49));
            }},
        {"code/outro.js", "1 MiB",
            [](model::LoadedProject& p) { p.scenes.back().code += std::string(size_t {1} << 20, ' '); }},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so only one file at a time is past its limit and the message
        // can name just that one.
        auto returned = test_support::returned_project(root);
        c.grow(returned);
        const auto before = installed_tree_of(root);

        const auto installed = cloud::install_managed_agent_project(root, returned);
        EXPECT_EQ(installed ? std::string("(installed)") : installed.error(),
            std::string("Could not install ") + c.file + ": the file is larger than the " + c.limit
                + " limit");
        // The whole tree is compared, including .kestrovan, so a backup begun too early would be
        // noticed as well as a changed project file.
        EXPECT_EQ(installed_tree_of(root), before) << c.file;
        EXPECT_TRUE(leftovers().empty()) << c.file;
    }
}

// The install copies every file below "assets" whole, and the assets manifest: a file larger than
// any asset (a sparse one claims gigabytes it does not hold on disk, which its copy would hold),
// files past the assets' total together, or a manifest larger than its reader accepts, are refused
// by the sizes the file system gives before anything is copied.
TEST_F(ManagedInstall, AssetFilesPastTheirLimitsAreRefusedByTheirSizesBeforeAnythingIsCopied)
{
    // Also replaces a file that is already there: put empties it before it is resized, which is
    // how the assets manifest becomes an oversized one.
    const auto sparse = [](const fs::path& file, uintmax_t size) {
        put(file, "");
        fs::resize_file(file, size);
    };
    const uintmax_t mebibyte = 1 << 20;
    const struct {
        const char* what;
        std::vector<std::pair<std::string, uintmax_t>> files;
        std::string error; // the start of the message
        std::string cause; // the end of the message
    } cases[] = {
        {"one file past the limit of an asset", {{"assets/big.bin", 600 * mebibyte}},
            "Could not copy " + (root / "assets/big.bin").string(),
            ": the file is larger than the 512 MiB limit"},
        {"files past the total together",
            {{"assets/a.bin", 420 * mebibyte}, {"assets/b.bin", 420 * mebibyte},
                {"assets/c.bin", 420 * mebibyte}, {"assets/d.bin", 420 * mebibyte},
                {"assets/e.bin", 420 * mebibyte}},
            "Could not copy " + (root / "assets").string(),
            ": the project's asset files are larger than the 2048 MiB limit together"},
        {"an assets manifest past its limit", {{"assets.manifest.json", 64 * mebibyte}},
            "Could not preserve the asset manifest: ", "the file is larger than the 8 MiB limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto returned = test_support::returned_project(root);
        // Kept because the last case overwrites this file and the cleanup then removes it; it is
        // written back at the end of each round.
        const std::string manifest = test_support::read_text(root / "assets.manifest.json");
        for (const auto& [relative, size] : c.files)
            sparse(root / relative, size);
        const std::string code = test_support::read_text(root / "code" / "intro.js");

        const auto installed = cloud::install_managed_agent_project(root, returned);
        ASSERT_FALSE(installed);
        EXPECT_TRUE(installed.error().starts_with(c.error)) << installed.error();
        EXPECT_TRUE(installed.error().ends_with(c.cause)) << installed.error();
        EXPECT_TRUE(leftovers().empty());
        EXPECT_EQ(test_support::read_text(root / "code" / "intro.js"), code);
        EXPECT_FALSE(fs::exists(root / ".kestrovan" / "backups"));
        for (const auto& [relative, size] : c.files) {
            // Sizes are compared instead of contents, as reading these files would bring hundreds
            // of mebibytes of zeros into memory. They are removed afterwards so that they do not
            // count towards the next case.
            EXPECT_EQ(fs::file_size(root / relative), size) << relative;
            fs::remove(root / relative);
        }
        test_support::write_text(root / "assets.manifest.json", manifest);
    }
}
