// Workspace deletion and its cancel through the real dispatcher: the project folder's sidecar
// names the workspace, the fake cloud answers.

#include "support/cloud_world.h"
#include "support/files.h"

#include <gtest/gtest.h>

using test_support::cloud_session;
using test_support::CloudWorld;
using test_support::FakeCloud;
using namespace test_support::cloud_times;

namespace {

// The id "ws-sidecar" differs from the manifest's "ws-manifest", so a request body shows which of
// the two files it was taken from.
constexpr std::string_view linked_sidecar
    = R"({"schema":"kestrovan.sync.v1","workspaceId":"ws-sidecar","cloudProjectId":"p-1",)"
      R"("lastSyncedRevisionId":"r-1","lastSyncedSnapshotHash":"h","lastSyncedAt":"2026-01-01T00:00:00+00:00"})";

// A world with a project folder open; `linked` gives it the sidecar above.
struct DeletionWorld : CloudWorld {
    // Built from the base class's harness, which is already constructed when this initialiser
    // runs.
    std::filesystem::path root = harness.home() / "project";

    explicit DeletionWorld(bool linked)
    {
        // One call makes both the project folder and its ".kestrovan" folder, which the two writes
        // below need.
        std::filesystem::create_directories(root / ".kestrovan");
        // The manifest names another workspace: only the sidecar counts.
        test_support::write_text(root / "project.json", R"({"workspaceId":"ws-manifest"})");
        // Unlinked still leaves an empty ".kestrovan" folder: a project counts as linked by the
        // file, not by the folder.
        if (linked) test_support::write_text(root / ".kestrovan" / "sync.json", linked_sidecar);
        harness.activate(root);
    }
};

constexpr std::string_view request_command = "cloud_request_workspace_deletion";
constexpr std::string_view cancel_command = "cloud_cancel_workspace_deletion";

} // namespace

TEST(CloudWorkspaceDeletion, TheProjectIsCheckedBeforeTheSession)
{
    // The same errors with and without a session prove that the session is not what is looked at
    // first.
    for (const bool signed_in : {false, true}) {
        CloudWorld world;
        if (signed_in) world.store(cloud_session(far, far));
        EXPECT_EQ(world.harness.error(request_command, {}), "Open a local project before syncing.");
        EXPECT_EQ(world.harness.error(cancel_command, {}), "Open a local project before syncing.");
        // This world never gets a session in either pass, so its errors show that the link is
        // checked before the sign-in too.
        DeletionWorld unlinked(false);
        EXPECT_EQ(unlinked.harness.error(request_command, {}),
            "Sync this project before requesting Cloud deletion.");
        EXPECT_EQ(unlinked.harness.error(cancel_command, {}),
            "This local project is not linked to Kestrovan Cloud.");
        EXPECT_EQ(world.cloud.seen().size() + unlinked.cloud.seen().size(), 0u);
    }
    // Only with a project open and a sidecar in place does the missing session become the error.
    DeletionWorld linked(true);
    EXPECT_EQ(linked.harness.error(request_command, {}), "Sign in to Kestrovan Cloud first.");
}

TEST(CloudWorkspaceDeletion, ARequestSendsTheSidecarsWorkspaceAndRepliesTheTwoTimes)
{
    DeletionWorld world(true);
    world.store(cloud_session(far, far));
    // The answer has its keys in another order, an extra "status" and a negative time. The reply
    // must keep just the two times, in its own order, with -5 passed through as it came.
    world.cloud.answer_on(FakeCloud::deletion_path,
        FakeCloud::Answer {
            200, R"({"deleteAfter":-5,"status":"pending","deletionRequestedAt":1700000000000})"});
    auto reply = world.harness.call(request_command, {});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(json::to_compact(*reply), R"({"deletionRequestedAt":1700000000000,"deleteAfter":-5})");
    const auto seen = world.cloud.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, FakeCloud::deletion_path);
    EXPECT_EQ(seen[0].body, R"({"workspaceId":"ws-sidecar"})");
    EXPECT_EQ(seen[0].authorization, "Bearer access-1");
}

TEST(CloudWorkspaceDeletion, ACancelDropsAnyJsonReplyAndRefusesAnEmptyOne)
{
    // The second value is the start of the outcome: the compact reply on success, the error text
    // on failure. A 200 with an empty body is still an error, while a 409 gives its "error" text.
    const std::vector<std::pair<FakeCloud::Answer, std::string>> cases = {
        {{200, "true"}, "null"},
        {{200, "{}"}, "null"},
        {{200, ""}, "Cloud returned an invalid response: "},
        {{409, R"({"error":"Nothing to cancel."})"}, "Nothing to cancel."},
    };
    for (const auto& [answer, expected] : cases) {
        // A new world for each case keeps seen() at exactly one request.
        DeletionWorld world(true);
        world.store(cloud_session(far, far));
        world.cloud.answer_on(FakeCloud::cancel_deletion_path, answer);
        auto reply = world.harness.call(cancel_command, {});
        const std::string outcome = reply ? json::to_compact(*reply) : reply.error();
        EXPECT_TRUE(outcome.starts_with(expected)) << outcome;
        const auto seen = world.cloud.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].body, R"({"workspaceId":"ws-sidecar"})");
    }
}

TEST(CloudWorkspaceDeletion, AReplyWithoutBothTimesIsAnInvalidResponse)
{
    DeletionWorld world(true);
    world.store(cloud_session(far, far));
    // "deletionRequestedAt" is valid here, so the absent "deleteAfter" alone must fail the reply.
    world.cloud.answer_on(FakeCloud::deletion_path, FakeCloud::Answer {200, R"({"deletionRequestedAt":1})"});
    const std::string error = world.harness.error(request_command, {});
    EXPECT_TRUE(error.starts_with("Cloud returned an invalid response: ")) << error;
}

TEST(CloudWorkspaceDeletion, AnUnreadableSidecarIsReportedWithItsPath)
{
    DeletionWorld world(false);
    // Written after the project was activated, so the command must read the sidecar when it runs.
    test_support::write_text(world.root / ".kestrovan" / "sync.json", "{not json");
    // With a session stored, a missing sign-in cannot be the cause of the error.
    world.store(cloud_session(far, far));
    const std::string error = world.harness.error(request_command, {});
    EXPECT_TRUE(
        error.starts_with("Could not parse " + (world.root / ".kestrovan" / "sync.json").string() + ": "))
        << error;
    EXPECT_EQ(world.cloud.seen().size(), 0u);
}
