// cloud_push_project end to end: the real dispatcher, the fake cloud and its storage URLs.

#include "cloud/sync/prepared_cloud_snapshot.h"
#include "cloud/sync/project_push.h"
#include "platform/crypto.h"
#include "platform/http/client.h"
#include "project/load.h"
#include "support/sync_world.h"

#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using test_support::FakeSyncCloud;
using test_support::push_operation_id;
using test_support::read_text;
using test_support::SyncWorld;
using test_support::write_text;

namespace {

// The two assets differ in letter and size, 5000 and 9000 bytes, so a mix-up would show in the
// hashes, the lengths and the total of 14000.
const std::string push_logo(5000, 'L');
const std::string mark(9000, 'M');

// The order matters: the preflight's asset list and the verify call are compared with the logo
// first and the mark second.
std::vector<std::pair<std::string, std::string>> two_assets()
{
    return {{"logo.svg", push_logo}, {"mark.svg", mark}};
}

// Uploaded blobs are stored under this hash, so it serves as the key for looking up what arrived
// and for scripting a storage fault.
std::string push_sha(const std::string& bytes)
{
    return crypto::sha256_hex(bytes);
}

// Accepts exactly 32 lower-case hex digits. A UUID with dashes has 36 characters and fails, as do
// upper-case digits. The idempotency key has the same shape and is checked with it too.
bool is_reservation_id(const std::string& text)
{
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

// The default id is the one the pushes here run under, so a call without arguments cancels the
// running push.
std::string push_cancel_line(std::string_view id = push_operation_id)
{
    return json::to_compact(json::Object {{"id", "cancel"}, {"cmd", "cloud_cancel_sync"},
        {"args", json::Object {{"operationId", std::string(id)}}}});
}

// The reply of the cancel call among `lines`.
std::string cancel_reply(const std::vector<std::string>& lines)
{
    // Returns the first line with the cancel call's id, and otherwise a readable text, so a
    // missing reply shows up in the failed comparison.
    for (const auto& line : lines)
        if (line.find(R"("id":"cancel")") != std::string::npos) return line;
    return "(no cancel reply)";
}

} // namespace

// Follows a first push through each request it sends, then through the sidecar, and ends with a
// second push that builds on the first. Most values are compared exactly, so a change to a
// request's fields or their order shows up here.
TEST(CloudPushProject, AFirstPushSendsBothBodiesWithoutABaseUploadsWhatIsMissingAndLinksTheFolder)
{
    SyncWorld world({"intro"}, two_assets());
    // The hash stands for the user's approval of the preflight; the push compares it with the
    // files before it sends anything.
    const std::string hash = world.preflight_hash();
    const auto push = world.push(hash);
    ASSERT_TRUE(push.reply) << push.reply.error();
    const std::string workspace = world.workspace_id();

    EXPECT_EQ(push.phases(),
        (std::vector<std::string> {"validating", "preflight", "uploading", "committing", "complete"}));
    // The final record shows a full count and can no longer be canceled.
    const auto& last = push.progress.back();
    EXPECT_EQ(last.find("completedBytes")->as_unsigned(), last.find("totalBytes")->as_unsigned());
    EXPECT_FALSE(last.find("cancellable")->as_bool());
    // Uploading climbs to every asset byte and never passes the total.
    uint64_t previous = 0;
    // Records of other phases are skipped, because their counts are not part of the climb.
    for (const auto& record : push.progress) {
        if (record.find("phase")->as_string() != "uploading") continue;
        EXPECT_GE(record.find("completedBytes")->as_unsigned(), previous);
        previous = record.find("completedBytes")->as_unsigned();
    }
    // Third from the end: after it come the committing and complete records.
    EXPECT_EQ(
        push.progress[push.progress.size() - 3].find("message")->as_string(), "Private source assets ready");

    const auto preflight = world.sync().requests("POST", FakeSyncCloud::preflight_path);
    ASSERT_EQ(preflight.size(), 1u);
    // The preflight carries the session token and the project format, but no Accept header.
    EXPECT_FALSE(preflight[0].has_header("Accept"));
    EXPECT_EQ(preflight[0].header("Authorization"), "Bearer access-1");
    EXPECT_EQ(preflight[0].header("X-Kestrovan-Project-Format"), "0.2.0");
    const auto body = preflight[0].json();
    // A folder that was never synced has no revision to build on, so the base is sent as null and
    // not left out.
    EXPECT_TRUE(body.find("baseRevisionId")->is_null());
    EXPECT_EQ(body.find("workspaceId")->as_string(), workspace);
    // The client makes this id up before the upload. The commit below uses it again as the
    // revision id, which ties the reserved space to the revision.
    const std::string reservation = body.find("reservationId")->as_string();
    EXPECT_TRUE(is_reservation_id(reservation)) << reservation;
    // 5000 + 9000 = 14000. The total checked next adds the canonical bytes of the project files to
    // that.
    EXPECT_EQ(body.find("assetBytes")->as_unsigned(), push_logo.size() + mark.size());
    EXPECT_EQ(body.find("totalBytes")->as_unsigned(),
        body.find("canonicalBytes")->as_unsigned() + push_logo.size() + mark.size());
    EXPECT_EQ(body.find("assetCount")->as_unsigned(), 2u);
    EXPECT_EQ(json::to_compact(*body.find("assets")),
        R"([{"sha256":")" + push_sha(push_logo) + R"(","byteLength":5000},{"sha256":")" + push_sha(mark)
            + R"(","byteLength":9000}])");

    const auto commit = world.sync().requests("POST", FakeSyncCloud::commit_path);
    ASSERT_EQ(commit.size(), 1u);
    const auto commit_body = commit[0].json();
    EXPECT_TRUE(commit_body.find("baseRevisionId")->is_null());
    EXPECT_EQ(commit_body.find("revisionId")->as_string(), reservation);
    EXPECT_EQ(commit_body.find("snapshotHash")->as_string(), hash);
    EXPECT_TRUE(is_reservation_id(commit_body.find("idempotencyKey")->as_string()));
    // The idempotency key is generated apart from the reservation, although both have the same
    // form.
    EXPECT_NE(commit_body.find("idempotencyKey")->as_string(), reservation);

    // The storage PUTs carry the grant's header and nothing of the cloud API's.
    const auto puts = world.sync().requests("PUT", FakeSyncCloud::storage_prefix);
    // Both assets are uploaded because the cloud had neither of them.
    ASSERT_EQ(puts.size(), 2u);
    for (const auto& put : puts) {
        EXPECT_EQ(put.header("x-upload-token"), "grant-token");
        EXPECT_FALSE(put.has_header("Authorization"));
        EXPECT_FALSE(put.has_header("X-Kestrovan-Desktop-Version"));
        EXPECT_FALSE(put.has_header("Accept"));
    }
    // The stored bytes are compared with the source, so an upload cut short or sent under the
    // wrong hash would be seen.
    EXPECT_EQ(world.sync().blobs().at(push_sha(push_logo)), push_logo);
    EXPECT_EQ(world.sync().blobs().at(push_sha(mark)), mark);
    // One call verifies both uploads together, in the order of the asset list.
    const auto verify = world.sync().requests("POST", FakeSyncCloud::verify_path);
    ASSERT_EQ(verify.size(), 1u);
    EXPECT_EQ(json::to_compact(*verify[0].json().find("hashes")),
        "[\"" + push_sha(push_logo) + "\",\"" + push_sha(mark) + "\"]");

    const auto cloud_workspace = world.sync().workspace(workspace).value();
    ASSERT_EQ(cloud_workspace.revisions.size(), 1u);
    // Compared as compact text, so field order counts. The project id comes from the cloud, while
    // the revision id is the reservation that the client chose.
    EXPECT_EQ(json::to_compact(push.reply.value()),
        R"({"workspaceId":")" + workspace + R"(","revisionId":")" + reservation + R"(","snapshotHash":")"
            + hash + R"(","cloudProjectId":")" + cloud_workspace.cloud_project_id + R"(","openUrl":")"
            + world.endpoints().web_base + "/studio?workspaceId=" + workspace + "\"}");
    // The whole file is compared, with its indentation and final newline. The time is 1700000000
    // seconds after the Unix epoch, so this holds only with the fixed clock of the test world.
    EXPECT_EQ(world.sidecar_text().value(),
        "{\n  \"schema\": \"kestrovan.sync.v1\",\n  \"workspaceId\": \"" + workspace
            + "\",\n  \"cloudProjectId\": \"" + cloud_workspace.cloud_project_id
            + "\",\n  \"lastSyncedRevisionId\": \"" + reservation + "\",\n  \"lastSyncedSnapshotHash\": \""
            + hash + "\",\n  \"lastSyncedAt\": \"2023-11-14T22:13:20+00:00\"\n}\n");

    // Afterwards both sides agree, and the next push sends its base and only what changed.
    auto status = world.command("cloud_workspace_status").value();
    EXPECT_FALSE(status.find("localHasChanges")->as_bool());
    EXPECT_FALSE(status.find("cloudHasChanges")->as_bool());
    // Changes code and no asset, so the second push has a new snapshot but nothing new to upload.
    write_text(
        world.root() / "code" / "intro.js", read_text(world.root() / "code" / "intro.js") + "// more\n");
    const auto second = world.push_now();
    ASSERT_TRUE(second.reply) << second.reply.error();
    // Index 1 is the second commit. Its base must be the revision from the first push, read back
    // from the sidecar written there.
    EXPECT_EQ(world.sync()
                  .requests("POST", FakeSyncCloud::commit_path)[1]
                  .json()
                  .find("baseRevisionId")
                  ->as_string(),
        reservation);
    // Still two PUTs in total over both pushes: assets that the cloud already holds are not sent
    // again.
    EXPECT_EQ(world.sync().count("PUT", FakeSyncCloud::storage_prefix), 2u);
}

// Without assets the upload phase falls away completely, along with the call that asks for upload
// grants. The preflight still sends an empty list and zero counts.
TEST(CloudPushProject, AProjectWithoutAssetsAsksForNoGrants)
{
    SyncWorld world;
    const auto push = world.push_now();
    ASSERT_TRUE(push.reply) << push.reply.error();
    const auto body = world.sync().requests("POST", FakeSyncCloud::preflight_path)[0].json();
    EXPECT_EQ(body.find("assetBytes")->as_unsigned(), 0u);
    EXPECT_EQ(body.find("assetCount")->as_unsigned(), 0u);
    EXPECT_EQ(json::to_compact(*body.find("assets")), "[]");
    EXPECT_EQ(world.sync().count("POST", FakeSyncCloud::prepare_path), 0u);
    EXPECT_EQ(
        push.phases(), (std::vector<std::string> {"validating", "preflight", "committing", "complete"}));
    EXPECT_EQ(push.progress[2].find("completedBytes")->as_unsigned(), 0u);
}

// Three refusals in the order in which they are found: a malformed id, a missing approval and an
// approval for other files. None may send a request or write the sidecar.
TEST(CloudPushProject, RefusesBadIdsAndUnapprovedOrChangedSnapshotsBeforeAnythingReachesTheCloud)
{
    SyncWorld world;
    const std::string hash = world.preflight_hash();
    // The id is checked before the first progress record, so the list stays empty here, while the
    // next two refusals come after "validating".
    auto invalid = world.push(hash, "abc");
    EXPECT_EQ(invalid.reply.error(), "Cloud sync operation id is invalid.");
    EXPECT_TRUE(invalid.progress.empty());

    auto empty = world.push("");
    EXPECT_EQ(empty.reply.error(), "Review the project sync preflight before uploading.");
    EXPECT_EQ(empty.phases(), std::vector<std::string> {"validating"});

    // The edit comes after the hash was taken, so the approved hash describes files that no longer
    // exist in that form.
    write_text(
        world.root() / "code" / "intro.js", read_text(world.root() / "code" / "intro.js") + "// changed\n");
    auto changed = world.push(hash);
    EXPECT_EQ(changed.reply.error(),
        "The project changed after sync approval. Review the updated preflight before uploading.");
    EXPECT_TRUE(world.sync().requests().empty());
    EXPECT_FALSE(world.sidecar_text());
    // Every failure released the registration.
    EXPECT_FALSE(world.state().cloud.lock().value()->active_operation);
}

// The open project is checked before the operation id: the malformed "abc" gets the same answer as
// a valid id.
TEST(CloudPushProject, WithoutAnOpenProjectFailsWhateverTheOperationId)
{
    test_support::CloudWorld world;
    // A valid session is stored, so the missing project is the one thing that can stop the push.
    world.store(test_support::cloud_session(test_support::cloud_times::far, test_support::cloud_times::far));
    for (std::string_view id : {std::string_view("abc"), push_operation_id}) {
        auto push = SyncWorld::read_push(world.harness.run(SyncWorld::push_line(std::string(64, 'a'), id)));
        EXPECT_EQ(push.reply.error(), "Open a local project before syncing.");
        EXPECT_TRUE(push.progress.empty());
    }
}

// Grant headers come from the cloud's reply and are checked before they go into a request. A
// single bad one stops the push before any upload.
TEST(CloudPushProject, GrantHeadersAcceptATabAndRefuseABadNameOrValueBeforeAnyPut)
{
    struct Case {
        json::Value headers;
        std::optional<std::string_view> error;
    };
    // A tab inside a value is allowed. A space in a name, a line feed in a value and the control
    // character 0x7f are not; a line feed could otherwise begin a new header line.
    const Case cases[] = {
        {json::Object {{"x-meta", "a\tb"}, {"X-Upper", "V"}}, std::nullopt},
        {json::Object {{"x bad", "v"}}, "Cloud returned an invalid upload header name."},
        {json::Object {{"x-ok", "line\nfeed"}}, "Cloud returned an invalid upload header value."},
        {json::Object {{"x-ok", "del\x7f"}}, "Cloud returned an invalid upload header value."},
    };
    for (const auto& c : cases) {
        SyncWorld world({"intro"}, {{"logo.svg", push_logo}});
        world.sync().grant_headers(c.headers);
        const auto push = world.push_now();
        if (!c.error) {
            ASSERT_TRUE(push.reply) << push.reply.error();
            const auto put = world.sync().requests("PUT", FakeSyncCloud::storage_prefix).at(0);
            // The tab must arrive unchanged. The next lookup finds "X-Upper" by its lower-case
            // name, as header names do not depend on case.
            EXPECT_EQ(put.header("x-meta"), "a\tb");
            EXPECT_EQ(put.header("x-upper"), "V");
            continue;
        }
        EXPECT_EQ(push.reply.error(), *c.error);
        EXPECT_EQ(world.sync().count("PUT", FakeSyncCloud::storage_prefix), 0u);
        EXPECT_EQ(world.sync().count("POST", FakeSyncCloud::commit_path), 0u);
    }
}

// Separates the statuses worth another try, which are 408, 429 and the 5xx range, from those that
// another attempt would not change.
TEST(CloudPushProject, TransientStorageStatusesAreTriedThreeTimesAndOthersOnce)
{
    // 500 and 599 are the two ends of the 5xx range. The second number is the count of PUTs
    // expected in total, the first try included.
    const std::pair<int, size_t> cases[]
        = {{408, 3}, {429, 3}, {500, 3}, {599, 3}, {400, 1}, {403, 1}, {404, 1}};
    for (const auto& [status, attempts] : cases) {
        SyncWorld world({"intro"}, {{"logo.svg", push_logo}});
        // Three scripted failures cover every attempt; with fewer, the last try would succeed and
        // the push would go through.
        world.sync().script_storage(push_sha(push_logo), {.statuses = {status, status, status}});
        const auto push = world.push_now();
        ASSERT_FALSE(push.reply) << status;
        EXPECT_EQ(push.reply.error(),
            "Cloud rejected source asset assets/logo.svg with status " + http::status_text(status) + ".")
            << status;
        EXPECT_EQ(world.sync().count("PUT", FakeSyncCloud::storage_prefix), attempts) << status;
        size_t retries = 0;
        for (const auto& record : push.progress)
            retries += record.find("message")->as_string() == "Temporary transfer failure; retrying safely";
        // A retry is announced between attempts and not after the last one: three attempts give
        // two messages, one attempt gives none.
        EXPECT_EQ(retries, attempts - 1) << status;
        EXPECT_EQ(world.sync().count("POST", FakeSyncCloud::commit_path), 0u);
        EXPECT_FALSE(world.sidecar_text());
    }
}

// The count of completed bytes is not strictly rising over a whole push. A failed attempt takes
// back the bytes of its asset, and the next one counts them again.
TEST(CloudPushProject, AFailedAttemptFollowedByASuccessClimbsAgainFromTheAssetsStart)
{
    SyncWorld world({"intro"}, {{"logo.svg", push_logo}});
    // One failure is scripted, so the second PUT succeeds.
    world.sync().script_storage(push_sha(push_logo), {.statuses = {503}});
    const auto push = world.push_now();
    ASSERT_TRUE(push.reply) << push.reply.error();
    EXPECT_EQ(world.sync().count("PUT", FakeSyncCloud::storage_prefix), 2u);
    bool dropped = false;
    uint64_t previous = 0;
    for (const auto& record : push.progress) {
        if (record.find("phase")->as_string() != "uploading") continue;
        const uint64_t completed = record.find("completedBytes")->as_unsigned();
        // The logo is the only asset, so after the failed attempt the count returns towards 0
        // before it climbs to 5000 again.
        if (completed < previous) dropped = true;
        previous = completed;
    }
    EXPECT_TRUE(dropped);
    EXPECT_EQ(world.sync().blobs().at(push_sha(push_logo)), push_logo);
}

// The files were hashed for the preflight, so an asset that changes afterwards must not be
// uploaded under the old hash.
TEST(CloudPushProject, AnAssetFileChangedAfterThePreflightIsNotSent)
{
    SyncWorld world({"intro"}, {{"logo.svg", push_logo}});
    // The hook runs when the cloud receives the preflight, which lies between hashing and upload.
    // The file grows from 5000 to 5005 bytes.
    world.sync().on_preflight([&] { write_text(world.root() / "assets" / "logo.svg", push_logo + "grown"); });
    const auto push = world.push_now();
    EXPECT_EQ(push.reply.error(), "Source asset assets/logo.svg changed before upload.");
    EXPECT_EQ(world.sync().count("PUT", FakeSyncCloud::storage_prefix), 0u);
}

// A manifest or an assets folder dated ahead of the clock (unpacked from a machine whose clock ran
// ahead, kept so by a sync client) hides no picture that came afterwards from what a push uploads.
TEST(CloudPushProject, APictureAddedAfterAManifestOrFolderDatedAheadOfTheClockIsUploaded)
{
    // The two dates are tested apart, since either one could hide the new file if the push trusted
    // modification times.
    for (const char* dated : {"assets.manifest.json", "assets"}) {
        SCOPED_TRACE(dated);
        SyncWorld world({"intro"}, {{"logo.svg", push_logo}});
        // Access and modification time, both 4000000000 seconds after the epoch, which falls in
        // the year 2096.
        const timespec ahead[2] = {{4'000'000'000, 0}, {4'000'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (world.root() / dated).c_str(), ahead, 0), 0);
        // What the folder held before the picture came, as a window shows it.
        EXPECT_FALSE(world.preflight_hash().empty());
        // Written after the preflight above has already looked at the folder. Creating a file sets
        // the folder's own time to now, which for the "assets" case is earlier than the date it
        // had.
        write_text(world.root() / "assets" / "mark.svg", mark);

        const auto push = world.push_now();
        ASSERT_TRUE(push.reply) << push.reply.error();
        const auto preflight = world.sync().requests("POST", FakeSyncCloud::preflight_path);
        ASSERT_EQ(preflight.size(), 1u);
        // Two assets, so the picture that came later is in the list the preflight sends and not
        // just on disk.
        EXPECT_EQ(preflight[0].json().find("assetCount")->as_unsigned(), 2u);
        EXPECT_EQ(world.sync().blobs().count(push_sha(mark)), 1u);
    }
}

// An asset path is resolved before the upload, and a link that leads out of the assets folder
// stops the push even though the file's content matches.
TEST(CloudPushProject, AnAssetLinkThatLeavesTheAssetsFolderIsNotUploaded)
{
    SyncWorld world({"intro"}, {{"logo.svg", push_logo}});
    const auto outside = world.harness.home() / "secret.txt";
    write_text(outside, push_logo); // the same size, so only containment can stop it
    // The exchange happens after the preflight, so the asset was an ordinary file when it was
    // hashed. The old file has to be removed first because a link cannot be created over an
    // existing path.
    world.sync().on_preflight([&] {
        fs::remove(world.root() / "assets" / "logo.svg");
        fs::create_symlink(outside, world.root() / "assets" / "logo.svg");
    });
    const auto push = world.push_now();
    ASSERT_FALSE(push.reply);
    // Only a part of the message is compared, as the rest is not fixed by this test.
    EXPECT_NE(push.reply.error().find("resolves outside the"), std::string::npos) << push.reply.error();
    EXPECT_EQ(world.sync().count("PUT", FakeSyncCloud::storage_prefix), 0u);
}

// A storage URL with plain http to a remote host is refused. The exact text also shows that the
// URL itself is not repeated to the user.
TEST(CloudPushProject, AStorageUrlOutsideTheUrlRuleIsRefusedWithoutNamingIt)
{
    SyncWorld world({"intro"}, {{"logo.svg", push_logo}});
    world.sync().grant_origin("http://storage.example.com");
    const auto push = world.push_now();
    EXPECT_EQ(push.reply.error(), "Kestrovan Cloud sent an unsafe URL.");
    EXPECT_EQ(world.sync().count("PUT", FakeSyncCloud::storage_prefix), 0u);
}

TEST(CloudPushProject, AGrantForAnUnknownHashFailsBeforeAnyPut)
{
    SyncWorld world({"intro"}, {{"logo.svg", push_logo}});
    // The reply mixes the two forms a grant can take, an array of hash, URL and headers, and an
    // object. The first grant is valid and the second names an unknown hash, so zero PUTs means
    // that the whole list is checked before the first upload.
    world.sync().prepare_with({200,
        R"({"missing":[[")" + push_sha(push_logo) + R"(",")" + world.sync().storage_url(push_sha(push_logo))
            + R"(",{}],{"sha256":"00","uploadUrl":"https://x.test/u","headers":{}}]})"});
    const auto push = world.push_now();
    EXPECT_EQ(push.reply.error(), "Cloud requested an asset that is not in the canonical manifest.");
    EXPECT_EQ(world.sync().count("PUT", FakeSyncCloud::storage_prefix), 0u);
}

// Anything but status 200 stops the push, other successful codes included. The message comes from
// the cloud's reply when it has one, as with 402; a body that is not JSON gives the general text
// with the status.
TEST(CloudPushProject, APreflightThatIsNotAPlain200FailsBeforeAnyUpload)
{
    const std::pair<FakeSyncCloud::Reply, std::string_view> cases[] = {
        {{201, R"({"ok":true})"}, "Cloud preflight returned an unexpected status 201 Created."},
        {{204, ""}, "Cloud preflight returned an unexpected status 204 No Content."},
        {{402, R"({"message":"Cloud storage quota exceeded."})"}, "Cloud storage quota exceeded."},
        {{500, "oops"}, "Cloud request failed with 500 Internal Server Error."},
    };
    for (const auto& [reply, error] : cases) {
        // A new world for each reply, so the counts below belong to this push alone.
        SyncWorld world({"intro"}, {{"logo.svg", push_logo}});
        world.sync().preflight_with(reply);
        EXPECT_EQ(world.push_now().reply.error(), error);
        EXPECT_EQ(world.sync().count("POST", FakeSyncCloud::prepare_path), 0u);
        EXPECT_EQ(world.sync().count("POST", FakeSyncCloud::commit_path), 0u);
    }
}

// When the reply to a commit is lost, the client cannot know whether it took effect. It sends the
// same body again, and the unchanged key lets the cloud recognize the repeat.
TEST(CloudPushProject, ALostCommitReplyIsRetriedWithTheSameIdempotencyKeyAndCommitsOnce)
{
    SyncWorld world;
    // The first commit takes effect and only its reply is lost, which is why a second revision
    // would appear if the key were new.
    world.sync().lose_commit_replies(1);
    const auto push = world.push_now();
    ASSERT_TRUE(push.reply) << push.reply.error();
    const auto commits = world.sync().requests("POST", FakeSyncCloud::commit_path);
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_EQ(commits[0].json().find("idempotencyKey")->as_string(),
        commits[1].json().find("idempotencyKey")->as_string());
    EXPECT_EQ(commits[0].body, commits[1].body);
    // Two commit requests, but one revision.
    EXPECT_EQ(world.sync().workspace(world.workspace_id())->revisions.size(), 1u);
    // The retry must not be visible as a second completion.
    size_t complete = 0;
    for (const auto& record : push.progress)
        complete += record.find("phase")->as_string() == "complete";
    EXPECT_EQ(complete, 1u);
}

// A reply with status 200 can still refuse the commit or be incomplete. In both cases the folder
// must not be recorded as synced.
TEST(CloudPushProject, AConflictReplyLeavesTheSidecarAndSendsNoComplete)
{
    SyncWorld world;
    world.sync().commit_with({200, R"({"status":"conflict"})"});
    const auto push = world.push_now();
    EXPECT_EQ(
        push.reply.error(), "Cloud has a different workspace revision. Pull or resolve it before pushing.");
    // The last phase stays "committing", so a reader of the records sees no completion.
    EXPECT_EQ(push.phases().back(), "committing");
    EXPECT_FALSE(world.sidecar_text());

    // The commit is reported as done but without a project id, which the sidecar needs, so this
    // counts as a failure too.
    world.sync().commit_with({200, R"({"status":"committed"})"});
    EXPECT_EQ(world.push_now().reply.error(), "Cloud commit did not return a project id.");
    EXPECT_FALSE(world.sidecar_text());
}

// If an earlier push committed but did not write its sidecar, the next one sends an outdated base
// and meets a conflict. When the head has the very snapshot being pushed, the push adopts that
// head; otherwise the conflict stands.
TEST(CloudPushProject, AConflictWithAHeadOfTheSameSnapshotRecordsThatHeadAndAnyOtherHeadStaysAConflict)
{
    SyncWorld world;
    ASSERT_TRUE(world.push_now().reply);
    const std::string first_sidecar = *world.sidecar_text();
    const fs::path code = world.root() / "code" / "intro.js";
    write_text(code, read_text(code) + "// edited\n");
    // Used for both pushes below, because the files do not change between them.
    const std::string hash = world.preflight_hash();
    const auto committed = world.push(hash);
    ASSERT_TRUE(committed.reply) << committed.reply.error();
    const std::string head = committed.reply->find("revisionId")->as_string();

    // The sidecar as a process that ended between its commit and its sidecar write leaves it.
    write_text(world.root() / ".kestrovan" / "sync.json", first_sidecar);
    // The base comes from the restored sidecar and is one revision behind the head, while the
    // files equal the head.
    const auto again = world.push(hash);
    ASSERT_TRUE(again.reply) << again.reply.error();
    EXPECT_EQ(again.reply->find("revisionId")->as_string(), head);
    EXPECT_EQ(again.reply->find("snapshotHash")->as_string(), hash);
    // Still two revisions: the head was adopted and not committed a second time.
    EXPECT_EQ(world.sync().workspace(world.workspace_id())->revisions.size(), 2u);
    EXPECT_NE(world.sidecar_text()->find("\"lastSyncedRevisionId\": \"" + head + "\""), std::string::npos);
    EXPECT_EQ(again.phases().back(), "complete");

    // Files that differ from the head keep the refusal and the sidecar.
    write_text(world.root() / ".kestrovan" / "sync.json", first_sidecar);
    // Now the files differ from the head as well, so adopting it would record content that the
    // folder does not have.
    write_text(code, read_text(code) + "// edited again\n");
    const auto refused = world.push_now();
    EXPECT_EQ(refused.reply.error(), std::string(cloud::conflict_text));
    EXPECT_EQ(*world.sidecar_text(), first_sidecar);
    EXPECT_EQ(world.sync().workspace(world.workspace_id())->revisions.size(), 2u);
}

// The revision id in a commit reply is optional. The client's own reservation id, sent as
// `revisionId` in the commit, takes its place in the reply and in the sidecar.
TEST(CloudPushProject, WithoutARevisionIdInTheReplyTheReservationIdIsTheRevision)
{
    SyncWorld world;
    world.sync().omit_revision_id();
    const auto push = world.push_now();
    ASSERT_TRUE(push.reply) << push.reply.error();
    // Read from the preflight request, because the id is generated during the push and is not
    // known beforehand.
    const std::string reservation = world.sync()
                                        .requests("POST", FakeSyncCloud::preflight_path)[0]
                                        .json()
                                        .find("reservationId")
                                        ->as_string();
    EXPECT_EQ(push.reply->find("revisionId")->as_string(), reservation);
    EXPECT_NE(
        world.sidecar_text()->find("\"lastSyncedRevisionId\": \"" + reservation + "\""), std::string::npos);
}

// Cancels while an upload is stuck in the middle. Storage is not released here, so the cancel
// itself has to end the transfer.
TEST(CloudPushProject, CancelDuringASlowUploadEndsWithTheCanceledRecordAndReleasesTheTransfer)
{
    // Far more than the first bytes that storage takes, so there is still body left to send when
    // the cancel arrives.
    const std::string big(4 * 1024 * 1024, 'B');
    SyncWorld world({"intro"}, {{"big.svg", big}});
    world.sync().script_storage(push_sha(big), {.hold = true});
    // Taken before the thread starts, so the push is the only thing running there.
    const std::string hash = world.preflight_hash();
    std::vector<std::string> lines;
    std::thread pusher([&] { lines = world.harness.run(SyncWorld::push_line(hash)); });
    // The storage server has the first bytes and reads no more: the upload is in flight.
    ASSERT_TRUE(world.sync().wait_for("PUT", FakeSyncCloud::storage_prefix, 1));
    world.harness.app().run_line(push_cancel_line());
    pusher.join();

    const auto push = SyncWorld::read_push(lines);
    EXPECT_EQ(cancel_reply(lines), R"({"id":"cancel","ok":true,"reply":true})");
    EXPECT_EQ(push.reply.error(), "Cloud sync canceled.");
    // The message says "before commit": up to that point no revision exists, and so neither a
    // commit request nor a sidecar may be found below.
    EXPECT_EQ(json::to_compact(push.progress.back()),
        R"({"operationId":")" + std::string(push_operation_id)
            + R"(","phase":"canceled","completedBytes":0,"totalBytes":0,"cancellable":false,"message":"Cloud sync canceled before commit"})");
    EXPECT_FALSE(world.state().cloud.lock().value()->active_operation);
    EXPECT_EQ(world.sync().count("POST", FakeSyncCloud::commit_path), 0u);
    EXPECT_FALSE(world.sidecar_text());
}

// A cancel has to interrupt the wait for a reply, not just be noticed between two requests. Both
// calls that come before the first upload are held in turn.
TEST(CloudPushProject, CancelEndsARequestThatTheCloudHoldsOpen)
{
    // The n-th request of the push, held open before its reply.
    const std::pair<size_t, std::string_view> cases[] = {
        {1, FakeSyncCloud::preflight_path},
        {2, FakeSyncCloud::prepare_path},
    };
    for (const auto& [held, path] : cases) {
        SCOPED_TRACE(path);
        const std::string big(64 * 1024, 'B');
        SyncWorld world({"intro"}, {{"big.svg", big}});
        const std::string hash = world.preflight_hash();
        // The hold counts requests since the world was made, so the ones already seen are added to
        // the position within the push.
        world.sync().hold_request(world.sync().requests().size() + held);
        std::vector<std::string> lines;
        std::thread pusher([&] { lines = world.harness.run(SyncWorld::push_line(hash)); });
        ASSERT_TRUE(world.sync().wait_for_held_request());
        // Confirms that the intended call is the one being held; a changed order of requests would
        // otherwise go unnoticed.
        ASSERT_EQ(world.sync().requests().back().path, path);
        world.harness.app().run_line(push_cancel_line());
        // The join comes before `let_go()`, so it returns only if the push gives up without a
        // reply.
        pusher.join();

        // The push ended while the cloud still held the request: no reply carried the cancel.
        EXPECT_FALSE(world.sync().held_request_went_on());
        // Lets the fake cloud finish, after the check above has shown that it was still holding
        // the request.
        world.sync().let_go();
        const auto push = SyncWorld::read_push(lines);
        EXPECT_EQ(cancel_reply(lines), R"({"id":"cancel","ok":true,"reply":true})");
        EXPECT_EQ(push.reply.error(), "Cloud sync canceled.");
        EXPECT_EQ(push.phases().back(), "canceled");
        EXPECT_FALSE(world.state().cloud.lock().value()->active_operation);
        EXPECT_EQ(world.sync().count("PUT", FakeSyncCloud::storage_prefix), 0u);
        EXPECT_EQ(world.sync().count("POST", FakeSyncCloud::commit_path), 0u);
        EXPECT_FALSE(world.sidecar_text());
    }
}

// Once the commit is sent, its outcome lies with the cloud, so a cancel is answered with `false`
// and the push runs to its end. The same test shows that a second push is refused while the first
// is still registered.
TEST(CloudPushProject, CancelAfterCommittingIsRefusedAndThePushCompletes)
{
    SyncWorld world;
    world.sync().hold_commit();
    const std::string hash = world.preflight_hash();
    std::vector<std::string> lines;
    std::thread pusher([&] { lines = world.harness.run(SyncWorld::push_line(hash)); });
    // The commit request has arrived and its reply is held, so the push is past the point where it
    // can be canceled.
    ASSERT_TRUE(world.sync().wait_for("POST", FakeSyncCloud::commit_path, 1));
    world.harness.app().run_line(push_cancel_line());
    // A second transfer cannot start meanwhile.
    world.harness.app().run_line(
        json::to_compact(json::Object {{"id", "other"}, {"cmd", "cloud_push_project"},
            {"args",
                json::Object {{"operationId", "11111111-2222-4333-8444-555555555555"},
                    {"expectedSnapshotHash", hash}, {"onProgress", "$channel"}}}}));
    // The second push is answered on a worker; the commit is let go only once it has been, or a
    // slow worker would find the first push finished and start its own.
    const auto other_answered = [&] {
        // Matches the beginning of the line, so any answer to the second push ends the wait;
        // whether it was the right one is checked at the end.
        for (const auto& line : world.harness.lines())
            if (line.starts_with(R"({"id":"other",)")) return true;
        return false;
    };
    const std::atomic<bool> keep_waiting {false};
    for (;;) {
        // The count is taken before the check. A line that arrives between the check and the wait
        // then already exceeds `seen`, so it is not missed.
        const size_t seen = world.harness.lines().size();
        if (other_answered()) break;
        ASSERT_TRUE(world.harness.wait_for_lines(seen, keep_waiting));
    }
    world.sync().release();
    pusher.join();

    const auto push = SyncWorld::read_push(lines);
    // The call itself succeeds, hence "ok"; the `false` in "reply" says that nothing was canceled.
    EXPECT_EQ(cancel_reply(lines), R"({"id":"cancel","ok":true,"reply":false})");
    ASSERT_TRUE(push.reply) << push.reply.error();
    EXPECT_EQ(push.phases().back(), "complete");
    // Looks for the exact refusal among the lines, since their order relative to the first push's
    // records is not fixed.
    bool other_refused = false;
    for (const auto& line : lines)
        other_refused
            |= line == R"({"id":"other","ok":false,"error":"Another Cloud transfer is already running."})";
    EXPECT_TRUE(other_refused);
    EXPECT_TRUE(world.sidecar_text());
}

// A scene's code given a second name outside the project after its load was kept, and rewritten
// through it: the commit carries the code whose hash it names.
TEST(CloudPushProject, CodeWrittenThroughASecondNameAfterAKeptLoadIsCommittedWithTheHashOfWhatItSends)
{
    SyncWorld world;
    const fs::path root = fs::canonical(world.root());
    // Repeated loads bring the project to the point where it is kept in memory, which the next
    // assertion confirms. Without a kept project the test would not reach the case it is about.
    for (int load = 0; load < 3; ++load)
        ASSERT_TRUE(project::load_project_from_root(root));
    ASSERT_TRUE(project::kept_project(root));

    const fs::path alias = world.harness.home() / "alias.js";
    // A hard link is a second name for the same file, not a copy, so writing through it changes
    // the project's file without using its path.
    fs::create_hard_link(root / "code" / "intro.js", alias);
    const std::string code = read_text(alias) + "// written through another name\n";
    write_text(alias, code);
    // Makes sure the write went into the shared file. Had it replaced the alias with a new file,
    // the project would be unchanged and the rest would prove nothing.
    ASSERT_EQ(read_text(root / "code" / "intro.js"), code);

    // Taken after the write, so an answer from the kept load would give the hash of the old code.
    const std::string hash = world.preflight_hash();
    const auto push = world.push(hash);
    ASSERT_TRUE(push.reply) << push.reply.error();
    const auto commits = world.sync().requests("POST", FakeSyncCloud::commit_path);
    ASSERT_EQ(commits.size(), 1u);
    const auto body = commits[0].json();
    EXPECT_EQ(body.find("snapshotHash")->as_string(), hash);
    const auto& scenes = body.find("snapshot")->find("scenes")->as_array();
    ASSERT_EQ(scenes.size(), 1u);
    // The hash and the code must come from the same state of the file: a new hash sent with the
    // old kept code would commit a snapshot that does not match its own name.
    EXPECT_EQ(scenes[0].find("code")->as_string(), code);
    // The hash named is the one of the files as they are.
    const auto fresh = cloud::snapshot_value(root, project::load_project_from_root(root).value()).value();
    // Computed again from a new load, as a check on the preflight's hash that does not go through
    // the push.
    EXPECT_EQ(fresh.snapshot_hash, hash);
}
