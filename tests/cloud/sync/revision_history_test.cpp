// Listing, restoring and comparing cloud revisions through the real dispatcher against the fake
// cloud.

#include "cloud/sync/cloud_revision.h"
#include "cloud/sync/revision_comparison.h"
#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "support/history_world.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>

using test_support::FakeSyncCloud;
using test_support::HistoryWorld;
using test_support::read_text;
using test_support::SyncWorld;

namespace {

// Gives text for both outcomes, so a command that succeeds where an error was expected puts its
// reply into the failed comparison and no error is read from a result that holds none.
std::string error_of(const Result<json::Value>& reply)
{
    return reply ? "(succeeded: " + json::to_compact(*reply) + ")" : reply.error();
}

json::Object selected(std::string id)
{
    return json::Object {{"selectedRevisionId", std::move(id)}};
}

} // namespace

// The missing sidecar is reported ahead of the missing sign-in, since the world is signed out as
// well and none of the three messages speaks of that. The ids are 16 bytes long, the shortest
// accepted length, so the length check cannot be what answers.
TEST(CloudRevisionHistory, AProjectWithoutASidecarIsToldToSyncFirstEvenWhenSignedOut)
{
    SyncWorld world;
    world.sign_out();
    EXPECT_EQ(error_of(world.command("cloud_list_revisions")),
        "Sync this project before opening Cloud version history.");
    EXPECT_EQ(error_of(world.command("cloud_restore_revision", selected(std::string(16, 'r')))),
        "Sync this project before restoring Cloud history.");
    EXPECT_EQ(error_of(world.command("cloud_compare_revision", selected(std::string(16, 'r')))),
        "Sync this project before comparing Cloud history.");
    // The refusals come from local state alone: not one request has reached the fake cloud,
    // neither for a session nor for a listing.
    EXPECT_TRUE(world.sync().requests().empty());
}

TEST(CloudRevisionHistory, TheListingIsTheCloudsArrayAsReceived)
{
    HistoryWorld world;
    world.publish_code_change();
    auto listed = world.command("cloud_list_revisions");
    ASSERT_TRUE(listed) << listed.error();
    // One revision comes from building the world and one from the code change. The reply lists the
    // newest first while the fake keeps its revisions oldest first, so entry 0 of the listing is
    // compared with summary 1.
    ASSERT_EQ(listed->as_array().size(), 2u);
    EXPECT_EQ(json::to_compact(listed->as_array()[0]),
        json::to_compact(world.sync().revision_summary(world.workspace(), 1)));
    const auto request = world.sync().requests("GET", FakeSyncCloud::revisions_path).back();
    // The whole query map is compared, so an extra parameter would fail here just as a missing one
    // would.
    EXPECT_EQ(request.query,
        (std::map<std::string, std::string> {{"limit", "100"}, {"workspaceId", world.workspace()}}));
    EXPECT_EQ(request.header("Authorization"), "Bearer access-1");

    // Any order, several heads and absent optional keys pass unchanged.
    const std::string entries
        = R"([{"revisionId":"b","snapshotHash":"h","source":"push","createdAt":2,"isHead":true},)"
          R"({"revisionId":"a","parentRevisionId":null,"snapshotHash":"h","source":"restore","createdAt":1,"isHead":true,"more":1}])";
    world.sync().revisions_with({200, R"({"headRevisionId":"b","revisions":)" + entries + "}"});
    listed = world.command("cloud_list_revisions");
    ASSERT_TRUE(listed) << listed.error();
    // Order and both heads are kept, but the entries are read into a record and written out again:
    // the null parentRevisionId and the unknown member "more" of revision a are gone from the
    // reply.
    EXPECT_EQ(json::to_compact(*listed),
        R"([{"revisionId":"b","snapshotHash":"h","source":"push","createdAt":2,"isHead":true},)"
        R"({"revisionId":"a","snapshotHash":"h","source":"restore","createdAt":1,"isHead":true}])");

    // A listing with no head and no revisions counts as malformed, not as an empty history. Only
    // the start of the message is compared, as the rest is the parser's detail.
    world.sync().revisions_with({200, R"({"headRevisionId":null,"revisions":[]})"});
    EXPECT_TRUE(
        error_of(world.command("cloud_list_revisions")).starts_with("Cloud returned an invalid response: "));
    // For a failed status the message is the text in the body's "error" member. The test of a
    // malformed selected revision sends its text under "message", and that is passed on in the
    // same way.
    world.sync().revisions_with({503, R"({"error":"Maintenance."})"});
    EXPECT_EQ(error_of(world.command("cloud_list_revisions")), "Maintenance.");
}

TEST(CloudRevisionHistory, ARevisionIdMustHold16To512BytesBeforeAnythingElseIsLookedAt)
{
    HistoryWorld world;
    // Building the world has already sent requests, so the check further down compares with this
    // count and not with zero.
    const size_t before = world.sync().requests().size();
    // The lengths just outside the accepted range on either side; 16 and 512, the outermost
    // accepted ones, follow below.
    for (const size_t length : {15, 513}) {
        EXPECT_EQ(error_of(world.command("cloud_restore_revision", selected(std::string(length, 'x')))),
            "Cloud revision id is invalid.");
        EXPECT_EQ(error_of(world.command("cloud_compare_revision", selected(std::string(length, 'x')))),
            "Cloud revision id is invalid.");
    }
    EXPECT_EQ(world.sync().requests().size(), before);
    // Accepted lengths reach the cloud, which does not know them.
    for (const size_t length : {16, 512})
        EXPECT_EQ(error_of(world.command("cloud_compare_revision", selected(std::string(length, 'x')))),
            "Revision not found.");
}

TEST(CloudRevisionHistory, ARestorePublishesTheSelectedContentAsANewHeadAndLeavesTheFolderAlone)
{
    HistoryWorld world;
    const std::string first = world.sync().workspace(world.workspace())->revisions[0].id;
    world.publish_code_change();
    const std::string head = world.sync().workspace(world.workspace())->revisions[1].id;
    // Taken after the second publish and before the restore, so any difference found at the end
    // can only come from the restore.
    const std::string sidecar = *world.sidecar_text();
    const auto tree = test_support::tree_of(world.root());

    auto restored = world.command("cloud_restore_revision", selected(first));
    ASSERT_TRUE(restored) << restored.error();
    const auto posted = world.sync().requests("POST", FakeSyncCloud::restore_path);
    ASSERT_EQ(posted.size(), 1u);
    // The keys are collected in the order they were sent and compared as a list, so a missing,
    // additional or reordered member fails the test.
    const auto body = posted[0].json();
    std::vector<std::string> keys;
    for (const auto& member : body.as_object())
        keys.push_back(member.key);
    EXPECT_EQ(keys,
        (std::vector<std::string> {
            "workspaceId", "selectedRevisionId", "baseRevisionId", "revisionId", "idempotencyKey"}));
    EXPECT_EQ(body.find("workspaceId")->as_string(), world.workspace());
    EXPECT_EQ(body.find("selectedRevisionId")->as_string(), first);
    // The base is the head at the time of the call, not the revision being restored; here the two
    // differ because of the code change published in between.
    EXPECT_EQ(body.find("baseRevisionId")->as_string(), head);
    const std::string new_id = body.find("revisionId")->as_string();
    EXPECT_EQ(new_id.size(), 32u);
    // The new revision's id and the idempotency key are separate values, so one must not be reused
    // for the other.
    EXPECT_NE(body.find("idempotencyKey")->as_string(), new_id);

    // The reply describes the new revision under the very id sent in the request, and names the
    // selected one only as its origin.
    EXPECT_EQ(restored->find("revisionId")->as_string(), new_id);
    EXPECT_EQ(restored->find("restoredFromRevisionId")->as_string(), first);
    EXPECT_TRUE(restored->find("isHead")->as_bool());
    EXPECT_EQ(*world.sidecar_text(), sidecar);
    EXPECT_EQ(test_support::tree_of(world.root()), tree);
}

TEST(CloudRevisionHistory, ARestoreMissingFromTheListingIsReportedAndASecondCallPublishesAgain)
{
    HistoryWorld world;
    const std::string head = world.sync().workspace(world.workspace())->revisions[0].id;
    // The fake still commits each restore but leaves it out of the listing, which is where the
    // command looks for the new revision.
    world.sync().hide_restored();
    // Restoring the head itself is sent like any other restore.
    for (int call = 0; call < 2; ++call)
        EXPECT_EQ(error_of(world.command("cloud_restore_revision", selected(head))),
            "Restored Cloud revision was committed but is not yet visible in history.");
    // One revision from building the world plus one for each of the two calls. The error does not
    // mean that nothing was published, so repeating the command adds another revision.
    EXPECT_EQ(world.sync().workspace(world.workspace())->revisions.size(), 3u);
}

TEST(CloudRevisionHistory, AStatusWithoutAHeadStopsRestoreAndComparisonBeforeTheirRequests)
{
    HistoryWorld world;
    // Two shapes of a status without a head: a workspace whose head is null here, and a reply with
    // no workspace member at all below. Both must give the same message.
    world.sync().status_with({200, R"({"workspace":{"headRevisionId":null}})"});
    const std::string id(20, 'r');
    EXPECT_EQ(error_of(world.command("cloud_restore_revision", selected(id))),
        "Cloud workspace has no active revision.");
    world.sync().status_with({200, R"({"other":1})"});
    EXPECT_EQ(error_of(world.command("cloud_compare_revision", selected(id))),
        "Cloud workspace has no active revision.");
    EXPECT_EQ(world.sync().count("POST", FakeSyncCloud::restore_path), 0u);
    EXPECT_EQ(world.sync().count("GET", FakeSyncCloud::revision_path), 0u);
}

TEST(CloudRevisionHistory, TheHeadComparedWithItselfTakesOneFetchAndShowsNoChange)
{
    HistoryWorld world;
    const std::string head = world.sync().workspace(world.workspace())->revisions[0].id;
    auto compared = world.command("cloud_compare_revision", selected(head));
    ASSERT_TRUE(compared) << compared.error();
    // As the selected id is also the head's, one fetched snapshot serves both sides.
    EXPECT_EQ(world.sync().count("GET", FakeSyncCloud::revision_path), 1u);
    const auto summary = json::to_compact(world.sync().revision_summary(world.workspace(), 0));
    EXPECT_EQ(json::to_compact(*compared),
        R"({"selected":)" + summary + R"(,"current":)" + summary
            + R"(,"scenesAdded":0,"scenesChanged":0,"scenesRemoved":0,"assetsAdded":0,"assetsChanged":0,)"
              R"("assetsRemoved":0,"projectSettingsChanged":false})");
}

TEST(CloudRevisionHistory, AnOlderRevisionIsComparedWithTheHeadSelectedFirst)
{
    HistoryWorld world;
    const std::string first = world.sync().workspace(world.workspace())->revisions[0].id;
    world.publish_from_copy([&] { world.write_code_and_import(); });
    auto compared = world.command("cloud_compare_revision", selected(first));
    ASSERT_TRUE(compared) << compared.error();
    const auto fetches = world.sync().requests("GET", FakeSyncCloud::revision_path);
    ASSERT_EQ(fetches.size(), 2u);
    // The selected revision is fetched before the head. Tests that script two revision replies
    // rely on this, since the first scripted reply goes to the selected side.
    EXPECT_EQ(fetches[0].query.at("revisionId"), first);
    EXPECT_EQ(compared->find("scenesChanged")->as_unsigned(), 1u);
    // Counts read from the selected revision towards the head: an asset found only in the head is
    // added, and would be removed if the sides were swapped.
    EXPECT_EQ(compared->find("assetsAdded")->as_unsigned(), 1u);
    EXPECT_EQ(compared->find("assetsRemoved")->as_unsigned(), 0u);
    EXPECT_EQ(compared->find("selected")->find("revisionId")->as_string(), first);
    EXPECT_TRUE(compared->find("current")->find("isHead")->as_bool());
}

namespace {

// A revision reply carrying `snapshot`, a JSON text sent as it stands.
FakeSyncCloud::Reply revision_carrying(std::string_view id, std::string_view snapshot)
{
    // The snapshot is spliced in as text, so doubled keys, member order and forms such as 30.0 or
    // -0.0 reach the parser as written. The snapshotHash is "h" for every snapshot, so differences
    // can only be found in the content.
    return {200,
        R"({"revision":{"revisionId":")" + std::string(id)
            + R"(","snapshotHash":"h","source":"push","createdAt":1,"isHead":false},"snapshot":)"
            + std::string(snapshot) + "}"};
}

// A snapshot text of two scenes, a and b, and one asset; each piece as written.
struct SnapshotText {
    // The save time updatedAt sits among the settings but is left out of their comparison, whereas
    // a change to fps counts.
    std::string manifest_members = R"("name":"Film","fps":30,"updatedAt":"t1")";
    std::string scene_a = R"({"metadata":{"id":"a","x":1},"code":"A"})";
    std::string scene_b = R"({"metadata":{"id":"b"},"code":"B"})";
    std::string asset = R"({"handle":"@asset:x","sha256":"1"})";

    std::string text() const
    {
        // The manifest always names a, b and c, though the scenes by default are only a and b. A
        // case can thus swap b for c and still have a reference for it. An empty scene_b takes its
        // comma with it, which keeps the array valid JSON.
        return R"({"manifest":{)" + manifest_members
            + R"(,"scenes":[{"id":"a","name":"A"},{"id":"b","name":"B"},{"id":"c","name":"C"}]},"scenes":[)"
            + scene_a + (scene_b.empty() ? "" : "," + scene_b) + R"(],"assetsManifest":{"assets":[)" + asset
            + "]}}";
    }
};

std::string counts_of(const json::Value& reply)
{
    // Builds texts such as "1 1 1 0 1 0 same settings". Order and spacing must match the format
    // string in counts_of_whole_snapshots, because the two results are compared as strings.
    std::string out;
    for (const char* key :
        {"scenesAdded", "scenesChanged", "scenesRemoved", "assetsAdded", "assetsChanged", "assetsRemoved"})
        out += std::to_string(reply.find(key)->as_unsigned()) + " ";
    return out + (reply.find("projectSettingsChanged")->as_bool() ? "settings" : "same settings");
}

// The comparison as the whole snapshots give it, each scene and asset value compared with same_json.
std::string counts_of_whole_snapshots(const std::string& selected, const std::string& current)
{
    // Parses the same bodies the fake sends but calls the map and count functions directly, giving
    // a second result that does not pass through the command.
    const auto read = [](const std::string& snapshot) {
        return json::from_text<cloud::CloudRevisionResponse>(revision_carrying("r", snapshot).body).value();
    };
    const auto s = read(selected);
    const auto c = read(current);
    const auto scenes = cloud::revision_change_counts(
        cloud::revision_scene_map(s.snapshot).value(), cloud::revision_scene_map(c.snapshot).value());
    const auto assets = cloud::revision_change_counts(
        cloud::revision_asset_map(s.snapshot).value(), cloud::revision_asset_map(c.snapshot).value());
    const bool settings
        = !cloud::same_json(cloud::project_settings(s.snapshot), cloud::project_settings(c.snapshot));
    return fmt::format("{} {} {} {} {} {} {}", scenes.added, scenes.changed, scenes.removed, assets.added,
        assets.changed, assets.removed, settings ? "settings" : "same settings");
}

} // namespace

// Each case is held against written counts and against the whole-snapshot result, so both ways
// must agree even on odd input. With doubled keys the side matters: x twice in the selected scene
// against x and y in the head counts as the same, while the reverse counts as changed.
TEST(CloudRevisionHistory, TheSelectedRevisionKeptAsDigestsComparesWithTheHeadAsTheWholeSnapshotsWould)
{
    const SnapshotText base;
    // Edits a copy, so base stays as it is for the other cases.
    const auto edited = [&](auto edit) {
        SnapshotText text = base;
        edit(text);
        return text;
    };
    const struct {
        const char* what;
        SnapshotText selected;
        SnapshotText current;
        std::string counts;
    } cases[] = {
        {"members in another order and another save time", base, edited([](SnapshotText& t) {
             t.manifest_members = R"("updatedAt":"t2","fps":30,"name":"Film")";
             t.scene_a = R"({"code":"A","metadata":{"x":1,"id":"a"}})";
         }),
            "0 0 0 0 0 0 same settings"},
        {"integers against numbers with a fraction", base, edited([](SnapshotText& t) {
             t.manifest_members = R"("name":"Film","fps":30.0,"updatedAt":"t1")";
             // Numbers differ by their written kind, not just their value: 1 against 1.0 makes
             // scene a changed, and 30 against 30.0 makes the settings changed, hence "0 1 0 0 0 0
             // settings".
             t.scene_a = R"({"metadata":{"id":"a","x":1.0},"code":"A"})";
         }),
            "0 1 0 0 0 0 settings"},
        {"zero against negative zero",
            edited([](SnapshotText& t) { t.scene_a = R"({"metadata":{"id":"a","x":0.0},"code":"A"})"; }),
            edited([](SnapshotText& t) { t.scene_a = R"({"metadata":{"id":"a","x":-0.0},"code":"A"})"; }),
            "0 0 0 0 0 0 same settings"},
        {"a key twice in the selected scene",
            edited([](SnapshotText& t) { t.scene_a = R"({"metadata":{"id":"a","x":1,"x":1},"code":"A"})"; }),
            edited([](SnapshotText& t) { t.scene_a = R"({"metadata":{"id":"a","x":1,"y":1},"code":"A"})"; }),
            "0 0 0 0 0 0 same settings"},
        {"a key twice in the head's scene",
            edited([](SnapshotText& t) { t.scene_a = R"({"metadata":{"id":"a","x":1,"y":1},"code":"A"})"; }),
            edited([](SnapshotText& t) { t.scene_a = R"({"metadata":{"id":"a","x":1,"x":1},"code":"A"})"; }),
            "0 1 0 0 0 0 same settings"},
        {"a key twice in the settings of both",
            edited([](SnapshotText& t) { t.manifest_members += R"(,"k":[1,{"z":2}],"k":[1,{"z":2}])"; }),
            edited([](SnapshotText& t) { t.manifest_members += R"(,"k":[1,{"z":2}],"k":[1,{"z":2}])"; }),
            "0 0 0 0 0 0 same settings"},
        {"code changed, a scene added and one removed, an asset changed", base, edited([](SnapshotText& t) {
             t.scene_a = R"({"metadata":{"id":"a","x":1},"code":"A changed"})";
             // Replacing b by c counts once as removed and once as added. Together with the new
             // code of a, and the asset that keeps its handle but has another hash, this gives "1
             // 1 1 0 1 0".
             t.scene_b = R"({"metadata":{"id":"c"},"code":"C"})";
             t.asset = R"({"handle":"@asset:x","sha256":"2"})";
         }),
            "1 1 1 0 1 0 same settings"},
        {"an asset under another handle and a scene gone", base, edited([](SnapshotText& t) {
             t.scene_b.clear();
             // Assets are matched by handle, not by hash: the same sha256 under @asset:y is one
             // asset added and one removed, never a changed one.
             t.asset = R"({"handle":"@asset:y","sha256":"1"})";
         }),
            "0 0 1 1 0 1 same settings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new world for each case, so that scripted replies and the count of two fetches do not
        // carry over from the case before.
        HistoryWorld world;
        world.sync().revision_with(revision_carrying("selected-revision-1", c.selected.text()));
        world.sync().revision_with(revision_carrying("current-revision-1", c.current.text()));
        auto compared = world.command("cloud_compare_revision", selected("selected-revision-1"));
        ASSERT_TRUE(compared) << compared.error();
        EXPECT_EQ(world.sync().count("GET", FakeSyncCloud::revision_path), 2u);
        EXPECT_EQ(counts_of(*compared), c.counts);
        EXPECT_EQ(counts_of(*compared), counts_of_whole_snapshots(c.selected.text(), c.current.text()));
        EXPECT_EQ(compared->find("selected")->find("revisionId")->as_string(), "selected-revision-1");
        EXPECT_EQ(compared->find("current")->find("revisionId")->as_string(), "current-revision-1");
    }
}

TEST(CloudRevisionHistory, AMalformedSelectedRevisionIsReportedOnlyOnceTheHeadIsFetched)
{
    HistoryWorld world;
    SnapshotText malformed;
    // Leaves out the handle, the key by which assets are matched.
    malformed.asset = R"({"sha256":"1"})";
    world.sync().revision_with(revision_carrying("selected-revision-1", malformed.text()));
    // The head's fetch fails, and that error is reported although the selected snapshot, already
    // received, is malformed. The command therefore has to hold back its verdict on the first
    // snapshot until the second request is done.
    world.sync().revision_with({503, R"({"message":"Revision store is down."})"});
    EXPECT_EQ(error_of(world.command("cloud_compare_revision", selected("selected-revision-1"))),
        "Revision store is down.");

    world.sync().revision_with(revision_carrying("selected-revision-1", malformed.text()));
    SnapshotText without_scene_files;
    // No manifest entry has the id ghost. This fault in the head's scenes is the one reported,
    // ahead of the selected revision's asset without a handle, so checking the selected snapshot
    // completely first would change the message.
    without_scene_files.scene_a = R"({"metadata":{"id":"ghost"}})";
    world.sync().revision_with(revision_carrying("current-revision-1", without_scene_files.text()));
    EXPECT_EQ(error_of(world.command("cloud_compare_revision", selected("selected-revision-1"))),
        "Cloud revision scene ghost has no manifest reference.");
}
