// cloud_workspace_status and cloud_project_preflight through the real dispatcher and the fake cloud.

#include "cloud/sync/workspace_status.h"
#include "support/sync_world.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using test_support::FakeSyncCloud;
using test_support::read_text;
using test_support::SyncWorld;
using test_support::write_text;

namespace {

// Serves as a head hash that differs from the one the project itself gives.
constexpr std::string_view hash_a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// A sidecar that matches the project as it stands, at revision "rev-1".
void link(SyncWorld& world, std::string revision = "rev-1")
{
    // Preflight comes first because it may write a workspace id into a project that has none; the
    // id read on the next line is then the final one.
    const std::string hash = world.preflight_hash();
    const std::string workspace = world.workspace_id();
    fs::create_directories(world.root() / ".kestrovan");
    // Writing the sidecar must not alter the project's hash, or the project would count as edited
    // as soon as it was linked.
    write_text(world.root() / ".kestrovan" / "sync.json",
        json::to_pretty(json::Object {{"schema", "kestrovan.sync.v1"}, {"workspaceId", workspace},
            {"cloudProjectId", "cp-1"}, {"lastSyncedRevisionId", revision}, {"lastSyncedSnapshotHash", hash},
            {"lastSyncedAt", "2025-03-01T10:15:30+00:00"}})
            + "\n");
}

// `extra` lands inside the workspace object right after the hash, so it has to begin with a comma,
// as in `,"deleteAfter":99`. Nothing is escaped, so the arguments must already be valid JSON text.
std::string status_body(std::string_view revision, std::string_view hash, std::string_view extra = "")
{
    return std::string(R"({"workspace":{"cloudProjectId":"cp-1","headRevisionId":")") + std::string(revision)
        + R"(","headSnapshotHash":")" + std::string(hash) + "\"" + std::string(extra) + "}}";
}

} // namespace

TEST(CloudWorkspaceStatus, AnUnlinkedProjectIsNullWithoutARequestEvenSignedOut)
{
    // The world has no sidecar until link() is called, which is what makes the project unlinked
    // here.
    SyncWorld world;
    world.sign_out();
    EXPECT_EQ(json::to_compact(world.command("cloud_workspace_status").value()), "null");
    EXPECT_TRUE(world.sync().requests().empty());
    EXPECT_TRUE(world.cloud.seen().empty());
}

TEST(CloudWorkspaceStatus, WithoutAnOpenProjectAsksToOpenOne)
{
    // This world has neither a project nor a session, so each error shows what its command checks
    // first: the status looks for the project, the preflight for the session.
    test_support::CloudWorld world;
    EXPECT_EQ(world.harness.error("cloud_workspace_status", {}), "Open a local project before syncing.");
    EXPECT_EQ(world.harness.error("cloud_project_preflight", {}), "Sign in to Kestrovan Cloud first.");
}

TEST(CloudWorkspaceStatus, ALinkedProjectSignedOutAsksToSignIn)
{
    SyncWorld world;
    // Linking has to come before signing out, because it runs a preflight and that needs a
    // session.
    link(world);
    world.sign_out();
    EXPECT_EQ(world.harness.error("cloud_workspace_status", {}), "Sign in to Kestrovan Cloud first.");
    EXPECT_TRUE(world.sync().requests().empty());
}

TEST(CloudWorkspaceStatus, AskForTheSidecarsWorkspaceWithTheSessionToken)
{
    SyncWorld world;
    link(world);
    // A null workspace from the cloud gives a null reply although the sidecar exists; unlike the
    // unlinked case, one request is sent to find that out.
    world.sync().status_with({200, R"({"workspace":null})"});
    EXPECT_EQ(json::to_compact(world.command("cloud_workspace_status").value()), "null");
    const auto requests = world.sync().requests("GET", FakeSyncCloud::status_path);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query.at("workspaceId"), world.workspace_id());
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer access-1");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
}

TEST(CloudWorkspaceStatus, AProjectIdThatIsNotTextFailsAndAnAbsentWorkspaceIsNull)
{
    SyncWorld world;
    link(world);
    // An id of the wrong type is an error, not treated as absent. A body without "workspace" gives
    // null instead, and a failed status hands on the cloud's own "message".
    world.sync().status_with({200, R"({"workspace":{"cloudProjectId":42}})"});
    EXPECT_EQ(
        world.harness.error("cloud_workspace_status", {}), "Cloud status did not include a project id.");
    world.sync().status_with({200, R"({"other":1})"});
    EXPECT_EQ(json::to_compact(world.command("cloud_workspace_status").value()), "null");
    world.sync().status_with({503, R"({"message":"Down for maintenance."})"});
    EXPECT_EQ(world.harness.error("cloud_workspace_status", {}), "Down for maintenance.");
}

TEST(CloudWorkspaceStatus, EachChangeFlagFollowsTheSidecarAndTheCloud)
{
    SyncWorld world;
    link(world);
    // Taken after linking, this equals the hash in the sidecar, so a body with "rev-1" and this
    // hash describes a cloud where nothing has moved.
    const std::string synced = world.preflight_hash();
    struct Case {
        std::string name;
        std::string body;
        // When set, the code file gets an extra line before the command runs, so the project no
        // longer matches the sidecar's hash.
        bool edit_code;
        bool local, cloud;
    };
    // The cloud counts as changed when its own flag is true, or when its head revision or head
    // hash differs from the sidecar's. A flag that is not a boolean is ignored, and a missing head
    // counts as different. A local edit alone leaves the cloud flag false.
    const Case cases[] = {
        {"nothing changed", status_body("rev-1", synced), false, false, false},
        {"cloud flag", status_body("rev-1", synced, R"(,"cloudHasChanges":true)"), false, false, true},
        {"cloud flag of the wrong type", status_body("rev-1", synced, R"(,"cloudHasChanges":"yes")"), false,
            false, false},
        {"another head revision", status_body("rev-2", synced), false, false, true},
        {"another head hash", status_body("rev-1", hash_a), false, false, true},
        {"no head at all", R"({"workspace":{"cloudProjectId":"cp-1"}})", false, false, true},
        {"local edit", status_body("rev-1", synced), true, true, false},
        {"both", status_body("rev-2", synced), true, true, true},
    };
    const auto code = world.root() / "code" / "intro.js";
    const std::string original = read_text(code);
    for (const auto& c : cases) {
        // Every case rewrites the file from the original text, so an edit neither carries over
        // into the next case nor piles up.
        write_text(code, c.edit_code ? original + "// edited\n" : original);
        world.sync().status_with({200, c.body});
        auto status = world.command("cloud_workspace_status");
        ASSERT_TRUE(status) << c.name << ": " << status.error();
        EXPECT_EQ(status->find("localHasChanges")->as_bool(), c.local) << c.name;
        EXPECT_EQ(status->find("cloudHasChanges")->as_bool(), c.cloud) << c.name;
        // A conflict needs both sides changed: "rev-2" with an unedited project is only a cloud
        // change, and with the edit it becomes a conflict.
        EXPECT_EQ(status->find("conflict")->as_bool(), c.local && c.cloud) << c.name;
    }
}

TEST(CloudWorkspaceStatus, TheReplyKeepsItsKeyOrderAndLeavesAbsentOptionalsOut)
{
    SyncWorld world;
    link(world);
    const std::string synced = world.preflight_hash();
    const std::string workspace = world.workspace_id();
    // The body sends "deleteAfter" before "cloudProjectUpdatedAt" and no "updatedAt". The reply
    // puts "deleteAfter" last and fills "updatedAt" with 0, and the negative time passes
    // unchanged.
    world.sync().status_with(
        {200, status_body("rev-1", synced, R"(,"deleteAfter":99,"cloudProjectUpdatedAt":-5)")});
    // Comparing the whole compact text checks the key order and would also catch an extra key,
    // which looking up single members would miss.
    EXPECT_EQ(json::to_compact(world.command("cloud_workspace_status").value()),
        R"({"workspaceId":")" + workspace + R"(","headRevisionId":"rev-1","headSnapshotHash":")" + synced
            + R"(","cloudProjectId":"cp-1","openUrl":")" + world.endpoints().web_base
            + "/studio?workspaceId=" + workspace
            + R"(","localHasChanges":false,"cloudHasChanges":false,"conflict":false,"updatedAt":0,)"
              R"("cloudProjectUpdatedAt":-5,"deleteAfter":99})");
}

TEST(CloudWorkspaceStatus, OnlyUpdatedAtChangesLeaveTheProjectUnchanged)
{
    SyncWorld world;
    link(world);
    const std::string synced = world.preflight_hash();
    auto scene = json::parse(read_text(world.root() / "scenes" / "intro.json")).value();
    // The loop takes members by reference so that the parsed scene itself changes; only a
    // top-level "updatedAt" is touched.
    for (auto& member : scene.as_object().members())
        if (member.key == "updatedAt") member.value = "2031-01-01T00:00:00.000Z";
    write_text(world.root() / "scenes" / "intro.json", json::to_compact(scene));
    world.sync().status_with({200, status_body("rev-1", synced)});
    // The saved scene differs from the one that was linked, yet its hash must still match the
    // sidecar's, or merely saving a scene would show up as a local change.
    EXPECT_FALSE(world.command("cloud_workspace_status").value().find("localHasChanges")->as_bool());
}

TEST(CloudProjectPreflight, ThreeScenesAndTwoAssetsCountEightFilesAndEveryByte)
{
    SyncWorld world(
        {"a", "b", "c"}, {{"logo.svg", std::string(1000, 'x')}, {"mark.svg", std::string(2345, 'y')}});
    // Preflight runs before the sizes are read, so the sum below is taken from the files as it
    // leaves them.
    auto reply = world.command("cloud_project_preflight").value();
    uint64_t canonical = fs::file_size(world.root() / "assets.manifest.json");
    for (std::string id : {"a", "b", "c"})
        canonical += fs::file_size(world.root() / "scenes" / (id + ".json"))
            + fs::file_size(world.root() / "code" / (id + ".js"));
    // "project.json" counts in its re-serialised form, which is how the store writes it.
    canonical += fs::file_size(world.root() / "project.json");
    // Eight is the asset manifest, "project.json", three scenes and three code files. The two
    // assets are counted apart, with 1000 + 2345 = 3345 bytes, and only the total adds both sums.
    EXPECT_EQ(reply.find("canonicalFileCount")->as_unsigned(), 8u);
    EXPECT_EQ(reply.find("canonicalBytes")->as_unsigned(), canonical);
    EXPECT_EQ(reply.find("assetCount")->as_unsigned(), 2u);
    EXPECT_EQ(reply.find("assetBytes")->as_unsigned(), 3345u);
    EXPECT_EQ(reply.find("totalBytes")->as_unsigned(), canonical + 3345u);
    EXPECT_FALSE(reply.find("alreadyLinked")->as_bool());
    EXPECT_EQ(reply.find("snapshotHash")->as_string().size(), 64u);
    // The figures come from the local files alone; the sync cloud is not asked.
    EXPECT_TRUE(world.sync().requests().empty());
}

TEST(CloudProjectPreflight, ANeverSyncedProjectIsMigratedBeforeItIsHashed)
{
    // The last argument gives a project without a workspace id, as the next check confirms before
    // preflight adds one.
    SyncWorld world({"intro"}, {}, false);
    EXPECT_EQ(json::parse(read_text(world.root() / "project.json")).value().find("workspaceId"), nullptr);
    const std::string hash = world.preflight_hash();
    const std::string workspace = world.workspace_id();
    EXPECT_EQ(workspace.size(), 36u);
    // The approved hash is the migrated project's: asking again changes nothing.
    EXPECT_EQ(world.preflight_hash(), hash);
    // A new id on each run would change the project, and a hash approved earlier would no longer
    // match.
    EXPECT_EQ(world.workspace_id(), workspace);
}

TEST(CloudProjectPreflight, ASidecarOfAnotherWorkspaceIsRefused)
{
    SyncWorld world;
    link(world);
    // Accepting the untouched sidecar first shows that the refusal below comes from the one member
    // changed in between.
    EXPECT_TRUE(world.command("cloud_project_preflight").value().find("alreadyLinked")->as_bool());
    auto sidecar = json::parse(read_text(world.root() / ".kestrovan" / "sync.json")).value();
    // The workspace id still matches; an unknown schema alone is refused, with the same message as
    // a foreign workspace.
    for (auto& member : sidecar.as_object().members())
        if (member.key == "schema") member.value = "kestrovan.sync.v0";
    write_text(world.root() / ".kestrovan" / "sync.json", json::to_compact(sidecar));
    EXPECT_EQ(world.harness.error("cloud_project_preflight", {}),
        "The local sync sidecar belongs to another workspace.");
}

TEST(ProjectAssetKind, AKindWinsElseTheMimeTypeDecides)
{
    // Without a kind, a MIME type with no match of its own falls back to "image", which is why
    // "audio/mpeg" gives "image". An asset becomes "audio" here through its kind, which in the
    // last row also overrides "video/mp4".
    const std::tuple<std::optional<std::string>, std::string, std::string> cases[] = {
        {std::nullopt, "video/mp4", "video"},
        {std::nullopt, "audio/mpeg", "image"},
        {std::nullopt, "model/gltf-binary", "model"},
        {std::nullopt, "application/vnd.kestrovan.waveform+json", "data"},
        {std::nullopt, "image/png", "image"},
        {"audio", "video/mp4", "audio"},
    };
    for (const auto& [kind, mime, expected] : cases) {
        model::ProjectAsset asset;
        asset.kind = kind;
        asset.mime_type = mime;
        EXPECT_EQ(cloud::project_asset_kind(asset), expected) << mime;
    }
}
