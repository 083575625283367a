// cloud_pull_project end to end: a copy of the linked folder publishes a new head, the first
// folder pulls it through the real dispatcher from the fake cloud and its storage URLs.

#include "cloud/sync/project_pull.h"
#include "platform/crypto.h"
#include "platform/json/writer.h"
#include "project/canonical_snapshot.h"
#include "support/history_world.h"

#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;
using test_support::FakeSyncCloud;
using test_support::HistoryWorld;
using test_support::leftovers;
using test_support::pull_operation_id;
using test_support::read_text;
using test_support::tree_of;
using test_support::write_text;

namespace {

// One repeated letter is enough for the small asset; its 5000 bytes are the first part of the byte
// totals checked below.
const std::string logo(5000, 'L');
// Several chunks and buffers of the download.
const std::string added = [] {
    // 700 * 1024 is 716800 bytes, so with the 5000 bytes of the logo a full download counts to
    // 721800.
    std::string bytes(700 * 1024, 'a');
    // Every 97th byte gets a letter derived from its own index, for example 't' at 97 because 97 %
    // 26 is 19. The content is therefore not uniform, and chunks joined in the wrong order or
    // written twice would change the hash.
    for (size_t i = 0; i < bytes.size(); i += 97)
        bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}();

// The fake storage scripts a blob by this hash, and its GET paths end with it, so the tests use it
// both to pick the asset that misbehaves and to count the requests made for it.
std::string sha(const std::string& bytes)
{
    return crypto::sha256_hex(bytes);
}

// Builds a cancel call for the operation id the pull itself runs under. Its own call id, "cancel",
// lets the reply be told apart from the pull's reply among the printed lines.
std::string pull_cancel_line()
{
    return json::to_compact(json::Object {{"id", "cancel"}, {"cmd", "cloud_cancel_sync"},
        {"args", json::Object {{"operationId", std::string(pull_operation_id)}}}});
}

// A linked project with one asset whose copy published a head with changed code and a second asset.
struct NewHead {
    HistoryWorld world {{"intro"}, {{"logo.svg", logo}}};
    std::string head;

    // The world starts with one published revision at index 0. The copy adds the second, so the
    // head is `revisions.back()` and also index 1, which the helpers below use directly. The first
    // folder is left behind the head, which is the state a pull needs.
    NewHead()
    {
        world.publish_from_copy([&] { world.write_code_and_import("added.svg", added); });
        head = world.sync().workspace(world.workspace())->revisions.back().id;
    }
    // The stored head as the fetch sends it, for scripted variants.
    json::Value fetched()
    {
        // Index 1 is the revision that the constructor published. Both parts are values built for
        // the caller, so a test can change a field and hand the result to `revision_with` without
        // touching the stored revision.
        json::Value summary = world.sync().revision_summary(world.workspace(), 1);
        return json::Object {{"revision", summary},
            {"snapshot", world.sync().workspace(world.workspace())->revisions[1].snapshot}};
    }
    // Derives the grants from the head's own assets manifest, one per asset with a storage URL
    // keyed by its hash. Unedited, they agree with the revision, so a test that changes one field
    // knows which disagreement it caused.
    json::Value grants()
    {
        json::Array out;
        // The loop walks an array inside this value, so it is held in a local that outlives the
        // loop.
        const json::Value head_revision = fetched();
        for (const json::Value& entry :
            head_revision.find("snapshot")->find("assetsManifest")->find("assets")->as_array())
            out.push_back(json::Object {{"path", *entry.find("path")}, {"sha256", *entry.find("sha256")},
                {"mimeType", *entry.find("mimeType")}, {"byteLength", *entry.find("byteLength")},
                {"downloadUrl", world.sync().storage_url(entry.find("sha256")->as_string())}});
        return out;
    }
};

} // namespace

// The full successful path. The folder is compared with three things: the copy that published the
// head, the sidecar that must name the head, and its own earlier state, which must reappear in the
// backup.
TEST(CloudPullProject, ThePulledFolderEqualsTheRevisionNamesItInTheSidecarAndKeepsTheOldFolderAsABackup)
{
    NewHead fixture;
    auto& world = fixture.world;
    // Taken before the pull and without leaving out `.kestrovan`, so the later comparison with the
    // backup covers the old sidecar too.
    const auto before = tree_of(world.root());
    const auto pull = world.pull();
    ASSERT_TRUE(pull.reply) << pull.reply.error();

    // Every project file equals the copy that published the revision.
    EXPECT_EQ(tree_of(world.root(), {".kestrovan"}), tree_of(world.copy_root(), {".kestrovan"}));
    // The sidecar must carry the head's id and hash together, since later status and pull calls
    // measure both sides against them.
    const auto sidecar = json::parse(*world.sidecar_text()).value();
    EXPECT_EQ(sidecar.find("lastSyncedRevisionId")->as_string(), fixture.head);
    EXPECT_EQ(sidecar.find("lastSyncedSnapshotHash")->as_string(),
        world.sync().workspace(world.workspace())->revisions.back().snapshot_hash);
    EXPECT_EQ(sidecar.find("workspaceId")->as_string(), world.workspace());

    const auto& reply = *pull.reply;
    // Compared as compact text, so the reply has to carry the same fields in the same order as the
    // cloud's own summary of revision 1.
    EXPECT_EQ(json::to_compact(*reply.find("revision")),
        json::to_compact(world.sync().revision_summary(world.workspace(), 1)));
    const std::string backup = reply.find("backupPath")->as_string();
    const std::string backups = (world.root() / ".kestrovan" / "backups").string();
    // The backup lives inside the project's own `.kestrovan` folder. What follows the prefix is a
    // generated id of 32 lower-case hex digits, checked by length and by character rather than by
    // value.
    const std::string prefix = backups + "/before-cloud-";
    ASSERT_TRUE(backup.starts_with(prefix)) << backup;
    const std::string id = backup.substr(prefix.size());
    EXPECT_EQ(id.size(), 32u) << backup;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << backup;
    // The backup has to match the whole earlier tree, not just the files that the new revision
    // replaced.
    auto kept = tree_of(backup);
    auto expected = before;
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(reply.find("project")->find("root")->as_string(), world.root().string());
    // The folder's contents were exchanged, but the app must still have the same root path open,
    // as the reply's project also says.
    EXPECT_EQ(**world.state().project_root.lock().value(), world.root());
    EXPECT_TRUE(leftovers(world.root()).empty());

    // 5000 + 716800 = 721800, the sum over both assets of the head and not just the one that is
    // new.
    const uint64_t total = logo.size() + added.size();
    // "validating" stands here twice: once before the download, and again between the download and
    // the install.
    EXPECT_EQ(pull.phases(),
        (std::vector<std::string> {"validating", "downloading", "validating", "installing", "complete"}));
    // The whole record is compared as text, which fixes the field order as well. Totals are still
    // 0 because the revision, and with it the asset sizes, is not known yet.
    EXPECT_EQ(json::to_compact(pull.progress.front()),
        R"({"operationId":")" + std::string(pull_operation_id)
            + R"(","phase":"validating","completedBytes":0,"totalBytes":0,"cancellable":true,"message":"Checking the active Cloud version"})");
    // The record before the last one. From this point `cancellable` is false while both byte
    // counts already stand at the full total.
    const auto& installing = pull.progress[pull.progress.size() - 2];
    EXPECT_EQ(json::to_compact(installing),
        R"({"operationId":")" + std::string(pull_operation_id) + R"(","phase":"installing","completedBytes":)"
            + std::to_string(total) + R"(,"totalBytes":)" + std::to_string(total)
            + R"(,"cancellable":false,"message":"Installing the validated Cloud version atomically"})");
    EXPECT_EQ(
        pull.progress.back().find("message")->as_string(), "Cloud version installed with a local backup");
    // Follows the byte count through the downloading records: it may stand still or grow, but must
    // not fall or pass the total.
    uint64_t previous = 0;
    for (const auto& record : pull.progress) {
        if (record.find("phase")->as_string() != "downloading") continue;
        EXPECT_GE(record.find("completedBytes")->as_unsigned(), previous);
        previous = record.find("completedBytes")->as_unsigned();
        EXPECT_LE(previous, total);
    }
    // The last downloading record must reach the total. This also fails if there was no
    // downloading record, because `previous` would still be 0.
    EXPECT_EQ(previous, total);

    // Storage got nothing of ours; the grant call named the revision.
    for (const auto& get : world.sync().requests("GET", FakeSyncCloud::storage_prefix)) {
        // Downloads go to storage URLs, not to the cloud API, so the session's token must not
        // travel with them.
        EXPECT_FALSE(get.has_header("Authorization"));
        EXPECT_FALSE(get.has_header("Accept"));
    }
    // One call covers both assets, and its exact body shows that the grants are asked for this
    // revision and not for whatever is newest.
    const auto grant_call = world.sync().requests("POST", FakeSyncCloud::download_path);
    ASSERT_EQ(grant_call.size(), 1u);
    EXPECT_EQ(grant_call[0].body,
        R"({"workspaceId":")" + world.workspace() + R"(","revisionId":")" + fixture.head + R"("})");
    // A registration left behind would make the next transfer look like a second one running at
    // the same time.
    EXPECT_FALSE(world.state().cloud.lock().value()->active_operation);
    // Now in step: a second pull has nothing to do.
    EXPECT_EQ(world.pull().reply.error(), "Desktop already matches the active Cloud revision.");
}

// With no assets in the head there is nothing to grant or download, so the phases go from the
// first check straight to the install.
TEST(CloudPullProject, AHeadWithoutAssetsIsPulledWithoutAGrantCallAndAZeroTotal)
{
    HistoryWorld world;
    world.publish_code_change("version 3");
    const auto pull = world.pull();
    ASSERT_TRUE(pull.reply) << pull.reply.error();
    EXPECT_EQ(
        read_text(world.root() / "code" / "intro.js"), read_text(world.copy_root() / "code" / "intro.js"));
    EXPECT_EQ(pull.phases(), (std::vector<std::string> {"validating", "installing", "complete"}));
    // Even the final record keeps a total of 0, so a reader of these records must not divide by
    // it.
    EXPECT_EQ(pull.progress.back().find("totalBytes")->as_unsigned(), 0u);
    EXPECT_EQ(world.sync().count("POST", FakeSyncCloud::download_path), 0u);
}

// Covers the combinations in which a pull must refuse. The remaining one, an unchanged folder with
// a newer head, is what the tests that succeed use.
TEST(CloudPullProject, OnlyAnUnchangedFolderWithANewerHeadIsPulled)
{
    // The flags say how each world is prepared before the pull. The error tells which side is
    // ahead: neither, the local folder, or both.
    const struct {
        const char* name;
        bool local_edit;
        bool updated_at_only;
        bool new_head;
        std::string error;
    } cases[] = {
        {"nothing changed", false, false, false, "Desktop already matches the active Cloud revision."},
        {"only updatedAt changed", false, true, false, "Desktop already matches the active Cloud revision."},
        {"only a local edit", true, false, false,
            "Cloud has no newer revision. Push the local changes instead."},
        {"both changed", true, false, true,
            "Both Desktop and Cloud changed. Keep the local project as a new Cloud copy or download Cloud to "
            "a new "
            "folder; the current project was not overwritten."},
    };
    for (const auto& c : cases) {
        HistoryWorld world;
        if (c.new_head) world.publish_code_change();
        if (c.local_edit) HistoryWorld::append_comment(world.root() / "code" / "intro.js", "mine");
        // Rewrites the manifest with another `updatedAt` and nothing else. The file's bytes
        // differ, yet the folder must still count as unchanged, so the comparison cannot rest on
        // raw file contents.
        if (c.updated_at_only) {
            auto manifest = json::parse(read_text(world.root() / "project.json")).value();
            manifest.as_object().set("updatedAt", "2031-01-01T00:00:00.000Z");
            write_text(world.root() / "project.json", json::to_pretty(manifest) + "\n");
        }
        const auto before = tree_of(world.root());
        const auto pull = world.pull();
        // If a pull succeeds by mistake, the comparison fails with "(pulled)" instead of asking a
        // successful reply for its error.
        EXPECT_EQ(pull.reply ? std::string("(pulled)") : pull.reply.error(), c.error) << c.name;
        EXPECT_EQ(tree_of(world.root()), before) << c.name;
        EXPECT_EQ(pull.phases(), (std::vector<std::string> {"validating"})) << c.name;
        // The decision is made before the revision is fetched, so a refusal costs no download of
        // the snapshot.
        EXPECT_EQ(world.sync().count("GET", FakeSyncCloud::revision_path), 0u) << c.name;
    }
}

// A folder can already hold the head's files while its sidecar names an older revision. The pull
// then repairs the sidecar, even though its reply is the "already matches" error, and leaves the
// project files alone.
TEST(CloudPullProject, AFolderHoldingTheHeadBehindAnOlderSidecarRecordsTheHeadWithoutDownloading)
{
    // The sidecar as a push that ended between its commit and its sidecar write leaves it.
    HistoryWorld world;
    // Kept so that it can be put back twice: first for the folder that equals the head, then for
    // one that does not.
    const std::string first_sidecar = *world.sidecar_text();
    HistoryWorld::append_comment(world.root() / "code" / "intro.js", "pushed");
    const auto pushed = world.push_now();
    ASSERT_TRUE(pushed.reply) << pushed.reply.error();
    const std::string head = pushed.reply->find("revisionId")->as_string();
    // The push above updated the sidecar; putting the old text back leaves the cloud and the files
    // at the new head and just the record behind.
    write_text(world.root() / ".kestrovan" / "sync.json", first_sidecar);
    const auto files = tree_of(world.root(), {".kestrovan"});

    // Measured against the old sidecar, both sides have moved, so both change flags are true. They
    // are no conflict because they moved to the same content.
    const auto status = world.command("cloud_workspace_status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->find("localHasChanges")->as_bool());
    EXPECT_TRUE(status->find("cloudHasChanges")->as_bool());
    EXPECT_FALSE(status->find("conflict")->as_bool()) << "the folder holds the head's files";

    const auto pull = world.pull();
    EXPECT_EQ(pull.reply.error(), std::string(cloud::already_matches_text));
    EXPECT_EQ(world.sync().count("GET", FakeSyncCloud::revision_path), 0u);
    EXPECT_EQ(tree_of(world.root(), {".kestrovan"}), files);
    // The reply was an error, but the sidecar must now name the pushed head with its hash, as the
    // push itself would have recorded it.
    const auto sidecar = json::parse(*world.sidecar_text()).value();
    EXPECT_EQ(sidecar.find("lastSyncedRevisionId")->as_string(), head);
    EXPECT_EQ(
        sidecar.find("lastSyncedSnapshotHash")->as_string(), pushed.reply->find("snapshotHash")->as_string());
    // With the sidecar repaired, the same files and the same head no longer count as changes on
    // either side.
    const auto after = world.command("cloud_workspace_status");
    ASSERT_TRUE(after) << after.error();
    EXPECT_FALSE(after->find("localHasChanges")->as_bool());
    EXPECT_FALSE(after->find("cloudHasChanges")->as_bool());

    // Files that differ from that head stay a conflict that the pull refuses.
    write_text(world.root() / ".kestrovan" / "sync.json", first_sidecar);
    // One more comment makes the files differ from the head. With the old sidecar in place, both
    // sides have now changed to different content.
    HistoryWorld::append_comment(world.root() / "code" / "intro.js", "edited again");
    EXPECT_TRUE(world.command("cloud_workspace_status")->find("conflict")->as_bool());
    EXPECT_EQ(world.pull().reply.error(), std::string(cloud::both_changed_text));
    // A refused pull must not repair the sidecar: naming the head here would hide that the folder
    // was never brought in step with it.
    EXPECT_EQ(*world.sidecar_text(), first_sidecar);
}

// A folder that was never synced has no workspace to pull from. The first "validating" record is
// sent before that is found out, so exactly one record precedes the error.
TEST(CloudPullProject, AnUnlinkedFolderGetsOneRecordAndTheSyncFirstText)
{
    test_support::SyncWorld world;
    const auto lines = world.harness.run(HistoryWorld::pull_line());
    const auto pull = HistoryWorld::read_pull(lines);
    EXPECT_EQ(pull.reply.error(), "Sync this project before pulling a Cloud revision.");
    ASSERT_EQ(pull.progress.size(), 1u);
    EXPECT_EQ(pull.progress[0].find("phase")->as_string(), "validating");
}

// The revision the pull prepares must still be the head. The test upsets this in two ways: a
// fetched revision that says it is not the head, and a status whose hash differs from the stored
// one.
TEST(CloudPullProject, AHeadThatMovedBeforeTheFetchIsNotPulled)
{
    NewHead fixture;
    auto& world = fixture.world;
    const auto before = tree_of(world.root());
    json::Value stale = fixture.fetched();
    // The snapshot and its hash stay correct; only the flag says that a newer revision has taken
    // over.
    stale.find("revision")->as_object().set("isHead", false);
    world.sync().revision_with({200, json::to_compact(stale)});
    const std::string moved
        = "Cloud head changed while preparing the pull. Review the newer revision and retry.";
    EXPECT_EQ(world.pull().reply.error(), moved);

    // The status names the stored head's id but gives a hash of 64 'e' characters, so id and hash
    // no longer describe the same revision.
    const std::string other_hash(64, 'e');
    world.sync().status_with({200,
        json::to_compact(json::Object {{"workspace",
            json::Object {{"headRevisionId", fixture.head}, {"headSnapshotHash", other_hash}}}})});
    EXPECT_EQ(world.pull().reply.error(), moved);
    EXPECT_EQ(tree_of(world.root()), before);
    EXPECT_TRUE(leftovers(world.root()).empty());
    // Both attempts end before the asset grants are requested.
    EXPECT_EQ(world.sync().count("POST", FakeSyncCloud::download_path), 0u);
}

// Each case lets the download of one asset fail in its own way. The other asset is served
// normally, so a staging folder with good files in it may exist by then and has to be removed.
TEST(CloudPullProject, EveryCandidateFailureLeavesTheProjectAsItWasWithNoStagingFolder)
{
    const std::string added_sha = sha(added);
    const std::string path = "assets/added.svg";
    using Script = FakeSyncCloud::StorageScript;
    // The GET count separates faults that are retried from those that are final. A 503, wrong
    // bytes and a cut-off body are tried three times; a 404, a missing length or a wrong type
    // fails at once. The two type cases show that the text before the semicolon has to match
    // exactly, including letter case and spaces.
    const struct {
        const char* name;
        Script script;
        std::string error;
        size_t gets; // storage GETs of the failing asset
    } cases[] = {
        {"404 once", {.statuses = {404}}, "Cloud rejected download " + path + " with status 404 Not Found.",
            1},
        {"503 three times", {.statuses = {503, 503, 503}},
            "Cloud rejected download " + path + " with status 503 Service Unavailable.", 3},
        {"no Content-Length", {.chunked = true}, "Cloud asset " + path + " has an unexpected byte length.",
            1},
        {"another case of the type", {.content_type = "image/SVG+xml"},
            "Cloud asset " + path + " has an unexpected MIME type.", 1},
        {"a space before the parameter", {.content_type = "image/svg+xml ;q=1"},
            "Cloud asset " + path + " has an unexpected MIME type.", 1},
        {"other bytes", {.wrong_bytes = true}, "Cloud asset " + path + " failed its SHA-256 check.", 3},
        {"a body cut off", {.drop = true}, "Cloud asset " + path + " download stopped: ", 3},
    };
    for (const auto& c : cases) {
        // A new world for each case, so scripted storage replies and request counts do not carry
        // over.
        NewHead fixture;
        auto& world = fixture.world;
        world.sync().script_storage(added_sha, c.script);
        const auto before = tree_of(world.root());
        const auto pull = world.pull();
        ASSERT_FALSE(pull.reply) << c.name;
        // Compared by prefix because the text for a cut-off body goes on after "download stopped:
        // " with a detail that the table leaves open.
        EXPECT_TRUE(pull.reply.error().starts_with(c.error)) << c.name << ": " << pull.reply.error();
        EXPECT_EQ(tree_of(world.root()), before) << c.name;
        EXPECT_TRUE(leftovers(world.root()).empty()) << c.name;
        // Counts the requests for the failing asset alone by the hash at the end of the path; GETs
        // for the logo would otherwise be added in.
        size_t gets = 0;
        for (const auto& get : world.sync().requests("GET", FakeSyncCloud::storage_prefix))
            gets += get.path.ends_with(added_sha);
        EXPECT_EQ(gets, c.gets) << c.name;
        // A failure must not be reported as a cancel that the user asked for.
        EXPECT_NE(pull.phases().back(), "canceled") << c.name;
        EXPECT_FALSE(world.state().cloud.lock().value()->active_operation) << c.name;
    }
}

// The counterpart of the refused "image/svg+xml ;q=1": here the semicolon follows the type
// directly, so the text before it is exactly the declared type.
TEST(CloudPullProject, AParameterAfterTheMediaTypeIsAccepted)
{
    NewHead fixture;
    fixture.world.sync().script_storage(sha(added), {.content_type = "image/svg+xml; q=1"});
    const auto pull = fixture.world.pull();
    EXPECT_TRUE(pull.reply) << pull.reply.error();
}

// The replies are well formed but wrong in one respect each. The expected text shows which check
// caught the fault, so the table also fixes the order in which the checks run.
TEST(CloudPullProject, ARevisionThatFailsItsChecksIsNotInstalled)
{
    const std::string fake_hash(64, 'f');
    const struct {
        const char* name;
        // Each script gets the fixture before the pull and changes what the cloud will answer; the
        // local folder is not touched.
        std::function<void(NewHead&)> script;
        std::string error;
    } cases[] = {
        {"snapshot hash",
            [&](NewHead& f) {
                // The false hash has to go into both the revision and the status. If the two
                // disagreed, the pull would stop with the text for a moved head and never compare
                // the hash with the snapshot.
                json::Value fetched = f.fetched();
                fetched.find("revision")->as_object().set("snapshotHash", fake_hash);
                f.world.sync().revision_with({200, json::to_compact(fetched)});
                f.world.sync().status_with({200,
                    json::to_compact(json::Object {{"workspace",
                        json::Object {{"headRevisionId", f.head}, {"headSnapshotHash", fake_hash}}}})});
            },
            "Downloaded Cloud project failed its canonical snapshot check."},
        {"another workspace",
            [&](NewHead& f) {
                // The manifest changes while the revision's hash stays as it was. The expected
                // text is the one about the workspace, so that check has to come before the hash
                // check.
                json::Value fetched = f.fetched();
                fetched.find("snapshot")
                    ->find("manifest")
                    ->as_object()
                    .set("workspaceId", "6f1c8a0e-0000-4000-8000-000000000000");
                f.world.sync().revision_with({200, json::to_compact(fetched)});
            },
            "Cloud revision belongs to another portable workspace."},
        {"a scene path outside scenes/",
            [&](NewHead& f) {
                // The path begins with "scenes/" but climbs out again through "..", so a test of
                // the prefix alone would let it pass.
                json::Value fetched = f.fetched();
                fetched.find("snapshot")
                    ->find("manifest")
                    ->find("scenes")
                    ->as_array()[0]
                    .as_object()
                    .set("scenePath", "scenes/../../evil.json");
                f.world.sync().revision_with({200, json::to_compact(fetched)});
            },
            R"(Cloud revision contains unsafe path "scenes/../../evil.json".)"},
        {"an unsafe grant path",
            [&](NewHead& f) {
                // Here the revision is sound and the grant carries the bad path. The reply must
                // name the path as unsafe instead of merely saying that the grants do not match.
                json::Value grants = f.grants();
                grants.as_array()[0].as_object().set("path", "assets/../project.json");
                f.world.sync().download_grants_with(
                    {200, json::to_compact(json::Object {{"assets", grants}})});
            },
            R"(Cloud revision contains unsafe path "assets/../project.json".)"},
    };
    for (const auto& c : cases) {
        NewHead fixture;
        c.script(fixture);
        const auto before = tree_of(fixture.world.root());
        const auto pull = fixture.world.pull();
        EXPECT_EQ(pull.reply ? std::string("(pulled)") : pull.reply.error(), c.error) << c.name;
        EXPECT_EQ(tree_of(fixture.world.root()), before) << c.name;
        EXPECT_TRUE(leftovers(fixture.world.root()).empty()) << c.name;
    }
}

// The grants have to match the assets manifest entry by entry. Each edit breaks that in one way,
// and all of them must end in the same refusal before storage is contacted.
TEST(CloudPullProject, GrantsThatDisagreeWithTheAssetsManifestAreRefusedBeforeAnyDownload)
{
    const struct {
        const char* name;
        // The head has two assets, so `g[0]` and `g[1]` exist. Granting one path twice keeps the
        // count at two while an asset goes without a grant, which comparing counts alone would
        // miss.
        std::function<void(json::Array&)> edit;
    } cases[] = {
        {"one grant missing", [](json::Array& g) { g.pop_back(); }},
        {"another hash", [](json::Array& g) { g[0].as_object().set("sha256", std::string(64, '0')); }},
        {"another size", [](json::Array& g) { g[0].as_object().set("byteLength", 1); }},
        {"another type", [](json::Array& g) { g[0].as_object().set("mimeType", "image/png"); }},
        {"another path", [](json::Array& g) { g[0].as_object().set("path", "assets/other.svg"); }},
        {"a path granted twice", [](json::Array& g) { g[1] = g[0]; }},
        {"one grant too many", [](json::Array& g) { g.push_back(g[0]); }},
        {"the grants of another order with swapped hashes",
            [](json::Array& g) {
                // Saved first because the next line overwrites it. After the swap, the set of
                // paths and the set of hashes are both still right; only their pairing is wrong.
                json::Value first_sha = *g[0].find("sha256");
                g[0].as_object().set("sha256", *g[1].find("sha256"));
                g[1].as_object().set("sha256", first_sha);
            }},
    };
    for (const auto& c : cases) {
        NewHead fixture;
        json::Value grants = fixture.grants();
        c.edit(grants.as_array());
        fixture.world.sync().download_grants_with({200, json::to_compact(json::Object {{"assets", grants}})});
        const auto before = tree_of(fixture.world.root());
        const auto pull = fixture.world.pull();
        EXPECT_EQ(pull.reply ? std::string("(pulled)") : pull.reply.error(),
            "Cloud did not grant every source asset required by this revision.")
            << c.name;
        EXPECT_EQ(fixture.world.sync().count("GET", FakeSyncCloud::storage_prefix), 0u) << c.name;
        EXPECT_EQ(tree_of(fixture.world.root()), before) << c.name;
        EXPECT_TRUE(leftovers(fixture.world.root()).empty()) << c.name;
    }
    // The same grants in another order are fine.
    NewHead fixture;
    // The positive case: each grant still belongs to its asset, so the position in the list must
    // not matter.
    json::Value grants = fixture.grants();
    std::swap(grants.as_array()[0], grants.as_array()[1]);
    fixture.world.sync().download_grants_with({200, json::to_compact(json::Object {{"assets", grants}})});
    const auto pull = fixture.world.pull();
    EXPECT_TRUE(pull.reply) << pull.reply.error();
}

// The size limit applies to the declared length, so a huge asset is refused before its grant or
// its bytes are requested.
TEST(CloudPullProject, AnAssetDeclaredOverTheSizeLimitIsRefusedBeforeItIsRequested)
{
    const std::string path = "assets/added.svg";
    // The first value is one byte past the limit, 536870913. The second, 2147483648, is one more
    // than a signed 32-bit integer holds. The casts make the products 64-bit; in plain `int` the
    // second would overflow.
    for (const uint64_t declared : {uint64_t(512) * 1024 * 1024 + 1, uint64_t(2) * 1024 * 1024 * 1024}) {
        NewHead fixture;
        auto& world = fixture.world;
        // The revision and its grants agree on the size, so nothing but the limit refuses it.
        json::Value fetched = fixture.fetched();
        json::Value grants = fixture.grants();
        for (json::Value& entry :
            fetched.find("snapshot")->find("assetsManifest")->find("assets")->as_array())
            if (entry.find("path")->as_string() == path) entry.as_object().set("byteLength", declared);
        for (json::Value& grant : grants.as_array())
            if (grant.find("path")->as_string() == path) grant.as_object().set("byteLength", declared);
        world.sync().revision_with({200, json::to_compact(fetched)});
        world.sync().download_grants_with({200, json::to_compact(json::Object {{"assets", grants}})});
        const auto before = tree_of(world.root());

        const auto pull = world.pull();
        EXPECT_EQ(pull.reply ? std::string("(pulled)") : pull.reply.error(),
            "Asset " + path + " must contain between 1 byte and 512 MB.")
            << declared;
        EXPECT_EQ(world.sync().count("GET", FakeSyncCloud::storage_prefix), 0u) << declared;
        // The scripted grants are never asked for, which shows that the revision's own manifest is
        // enough for the refusal.
        EXPECT_EQ(world.sync().count("POST", FakeSyncCloud::download_path), 0u) << declared;
        EXPECT_EQ(tree_of(world.root()), before) << declared;
        EXPECT_TRUE(leftovers(world.root()).empty()) << declared;
        EXPECT_FALSE(world.state().cloud.lock().value()->active_operation) << declared;
    }
}

// Cancels while a body is on its way. The canceled record must be the last one, and the unfinished
// download must be neither kept nor retried.
TEST(CloudPullProject, CancelDuringADownloadLeavesNothingAndSendsOneCanceledRecord)
{
    NewHead fixture;
    auto& world = fixture.world;
    // Storage starts this body and then holds it until `release()`, which gives the test a fixed
    // point at which the download is under way.
    world.sync().script_storage(sha(added), {.hold_body = true});
    const auto before = tree_of(world.root());
    std::vector<std::string> lines;
    // `run` returns only when the pull has answered, so it needs its own thread while this one
    // sends the cancel. `lines` is written there and must not be read before the join.
    std::thread puller([&] { lines = world.harness.run(HistoryWorld::pull_line()); });
    ASSERT_TRUE(world.sync().wait_for_held_body());
    world.harness.app().run_line(pull_cancel_line());
    world.sync().release();
    puller.join();

    // The cancel prints to the same output as the pull, so its reply is found among the pull's
    // lines. `true` means that a running operation was reached.
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), R"({"id":"cancel","ok":true,"reply":true})"), lines.end());
    const auto pull = HistoryWorld::read_pull(lines);
    EXPECT_EQ(pull.reply.error(), "Cloud sync canceled.");
    // The canceled record falls back to zero for both counts instead of keeping what had been
    // downloaded so far.
    EXPECT_EQ(json::to_compact(pull.progress.back()),
        R"({"operationId":")" + std::string(pull_operation_id)
            + R"(","phase":"canceled","completedBytes":0,"totalBytes":0,"cancellable":false,"message":"Cloud pull canceled; the open project was not changed"})");
    EXPECT_EQ(pull.phases(), (std::vector<std::string> {"validating", "downloading", "canceled"}));
    EXPECT_EQ(tree_of(world.root()), before);
    EXPECT_TRUE(leftovers(world.root()).empty());
    // One GET shows that a canceled download is not taken for a transient failure, which would
    // have been requested again.
    size_t gets = 0;
    for (const auto& get : world.sync().requests("GET", FakeSyncCloud::storage_prefix))
        gets += get.path.ends_with(sha(added));
    EXPECT_EQ(gets, 1u);
    EXPECT_FALSE(world.state().cloud.lock().value()->active_operation);
}

TEST(CloudPullProject, CancelEndsAPullWhoseRequestTheCloudHoldsOpen)
{
    // Where the pull stalls: the n-th request of the pull held before its reply (0 for none),
    // or the added asset's body held halfway.
    struct Case {
        const char* name;
        size_t held_request;
        std::string_view held_path;
        std::vector<std::string> phases;
    };
    // Requests are counted from the start of the pull, so the revision fetch is the second and the
    // grants the third. "downloading" appears only in the body case because the other two stall
    // before any asset is requested.
    const Case cases[] = {
        {"the revision fetch", 2, FakeSyncCloud::revision_path, {"validating", "canceled"}},
        {"the asset grants", 3, FakeSyncCloud::download_path, {"validating", "canceled"}},
        {"an asset body", 0, "", {"validating", "downloading", "canceled"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewHead fixture;
        auto& world = fixture.world;
        const auto before = tree_of(world.root());
        // `hold_request` counts all requests the cloud has seen, and the fixture already made
        // some. With 7 seen so far, holding the pull's second request means holding number 9.
        if (c.held_request)
            world.sync().hold_request(world.sync().requests().size() + c.held_request);
        else
            world.sync().script_storage(sha(added), {.hold_body = true});
        // Marks where this pull's output begins, so the wait for completed bytes does not look at
        // earlier lines.
        const size_t printed_before = world.harness.lines().size();
        std::vector<std::string> lines;
        std::thread puller([&] { lines = world.harness.run(HistoryWorld::pull_line()); });
        if (c.held_request) {
            ASSERT_TRUE(world.sync().wait_for_held_request());
            // Guards the numbers in the table: if the pull gained or lost a request, the hold
            // would land on another path and the case would test the wrong thing.
            ASSERT_EQ(world.sync().requests().back().path, c.held_path);
        } else {
            ASSERT_TRUE(world.sync().wait_for_held_body());
            // 5000 + 716800 / 2 = 363400 bytes: the logo is complete and half of the second asset
            // has been counted, so the pull is now waiting for bytes that do not come.
            ASSERT_TRUE(test_support::wait_for_completed_bytes(
                world.harness, printed_before, logo.size() + added.size() / 2));
        }
        world.harness.app().run_line(pull_cancel_line());
        // Joined before `release()`, unlike in the test above. The pull has to end by the cancel
        // alone; if it waited for the cloud, this join would not return.
        puller.join();

        // The pull ended while the cloud still sent nothing: no reply or chunk carried the cancel.
        EXPECT_FALSE(c.held_request ? world.sync().held_request_went_on() : world.sync().held_body_went_on());
        // Lets the fake cloud finish its held reply, but only after the check that it was still
        // held when the pull ended.
        world.sync().release();
        const auto pull = HistoryWorld::read_pull(lines);
        EXPECT_EQ(pull.reply.error(), "Cloud sync canceled.");
        EXPECT_EQ(pull.phases(), c.phases);
        EXPECT_EQ(tree_of(world.root()), before);
        EXPECT_TRUE(leftovers(world.root()).empty());
        EXPECT_FALSE(world.state().cloud.lock().value()->active_operation);
    }
}

// The folder is checked again after the download, so an edit saved in the meantime is found before
// anything is replaced.
TEST(CloudPullProject, AnEditSavedDuringTheDownloadStopsThePullAndStaysInPlace)
{
    NewHead fixture;
    auto& world = fixture.world;
    world.sync().script_storage(sha(added), {.hold_body = true});
    const std::string sidecar = *world.sidecar_text();
    std::vector<std::string> lines;
    std::thread puller([&] { lines = world.harness.run(HistoryWorld::pull_line()); });
    // Once the body is held, the first check has already passed with the folder unchanged; the
    // edit below can be caught only by a later one.
    ASSERT_TRUE(world.sync().wait_for_held_body());
    const auto code_file = world.root() / "code" / "intro.js";
    HistoryWorld::append_comment(code_file, "saved meanwhile");
    // Read back after the edit, so the final comparison covers the whole file with the added
    // comment.
    const std::string saved = read_text(code_file);
    world.sync().release();
    puller.join();

    const auto pull = HistoryWorld::read_pull(lines);
    EXPECT_EQ(pull.reply.error(),
        "Both Desktop and Cloud changed. Keep the local project as a new Cloud copy or download Cloud to a "
        "new "
        "folder; the current project was not overwritten.");
    EXPECT_EQ(read_text(code_file), saved);
    EXPECT_EQ(*world.sidecar_text(), sidecar);
    // Without a backups folder it is clear that the pull stopped before it began to exchange the
    // folders.
    EXPECT_FALSE(fs::exists(world.root() / ".kestrovan" / "backups"));
    EXPECT_TRUE(leftovers(world.root()).empty());
}

// The scene file is too large only in the form in which it would be written. The revision must
// therefore pass every earlier check, which means computing a matching hash here.
TEST(CloudPullProject, ARevisionWhoseSceneFileIsPastItsSizeLimitIsRefusedBeforeAnythingIsWritten)
{
    HistoryWorld world;
    world.publish_code_change("version 3");
    const std::string head = world.sync().workspace(world.workspace())->revisions.back().id;
    // The stored head with an unknown member in its scene metadata that takes the scene file past
    // its limit, under the snapshot hash that is right for it: every other check passes.
    json::Value fetched = json::Object {{"revision", world.sync().revision_summary(world.workspace(), 1)},
        {"snapshot", world.sync().workspace(world.workspace())->revisions[1].snapshot}};
    // A reference into `fetched`, so the padding added through it becomes part of the reply that
    // is sent.
    json::Value& snapshot = *fetched.find("snapshot");
    json::Object& scene = snapshot.find("scenes")->as_array()[0].as_object();
    // 52 strings of 1 MiB each make at least 54525952 bytes, above the limit of 48 MiB, which is
    // 50331648.
    scene.find("metadata")
        ->as_object()
        .set("padding", json::Array(52, json::Value(std::string(1 << 20, 'p'))));
    const json::Object& entry = snapshot.find("manifest")->find("scenes")->as_array()[0].as_object();
    // The files in the form that the hash is taken over: JSON files pretty-printed with a final
    // newline, code as it stands. The tree is built after the padding went in, so the hash covers
    // it. One scene and no assets give four entries.
    std::vector<project_format::CanonicalEntry> tree {
        {"project.json", json::to_pretty(*snapshot.find("manifest")) + "\n"},
        {"assets.manifest.json", json::to_pretty(*snapshot.find("assetsManifest")) + "\n"},
        {entry.find("scenePath")->as_string(), json::to_pretty(*scene.find("metadata")) + "\n"},
        {entry.find("codePath")->as_string(), scene.find("code")->as_string()},
    };
    const std::string hash = project_format::canonical_snapshot_hash(std::move(tree)).value();
    // The revision and the status both get the new hash; with the old one in either place the pull
    // would stop at an earlier check.
    fetched.find("revision")->as_object().set("snapshotHash", hash);
    world.sync().revision_with({200, json::to_compact(fetched)});
    world.sync().status_with({200,
        json::to_compact(json::Object {
            {"workspace", json::Object {{"headRevisionId", head}, {"headSnapshotHash", hash}}}})});

    const auto before = tree_of(world.root());
    const auto pull = world.pull();
    EXPECT_EQ(pull.reply ? std::string("(pulled)") : pull.reply.error(),
        "Could not install scenes/intro.json: the file is larger than the 48 MiB limit");
    EXPECT_EQ(tree_of(world.root()), before);
    EXPECT_TRUE(leftovers(world.root()).empty());
}
