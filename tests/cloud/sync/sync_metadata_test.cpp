// The sync sidecar on disk: its exact file, every way of failing to read it, and the link rule.

#include "cloud/sync/sync_metadata.h"
#include "platform/json/writer.h"
#include "support/files.h"
#include "support/headless_harness.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

namespace {

// Exercises the sync sidecar through its write and read calls on temporary project folders, with
// sample() as the valid record and sidecar() as the place of the file. The reading tests separate
// three results: no file gives an empty value, unfit text gives a parse failure, and a folder, a
// link or an oversized file gives a read failure, both kinds of failure naming the path. Further
// tests cover the form of the sync time, a write that fails, the match between sidecar and
// manifest, the root of the open project, and the pretty JSON helpers.
constexpr std::string_view hash = "4c5b6d0f3a4e2c1b9e8d7f6a5b4c3d2e1f0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c";

// The values are given by position. The workspace id has to equal the one in sample_manifest(),
// since the link test expects the two to match.
cloud::SyncMetadata sample(std::string last_synced_at = "2025-03-01T10:15:30.123456+00:00")
{
    return {"kestrovan.sync.v1", "0b7e2c1a-5d4f-4e3a-9c2b-1a2b3c4d5e6f", "cloud-7", "rev-3",
        std::string(hash), std::move(last_synced_at)};
}

// The sidecar's path, its folder made.
fs::path sidecar(const TempDir& dir)
{
    // An existing folder is left as it is, so the helper can be called again in the same test.
    fs::create_directories(dir.path() / ".kestrovan");
    return dir.path() / ".kestrovan" / "sync.json";
}

} // namespace

TEST(SyncMetadata, IsWrittenAsEightPrettyLinesWithOneFinalNewline)
{
    TempDir dir;
    // sidecar() has not been called yet, so .kestrovan does not exist and the write has to make
    // it.
    ASSERT_TRUE(cloud::write_sync_metadata(dir.path(), sample()));
    EXPECT_EQ(read_text(sidecar(dir)),
        "{\n"
        "  \"schema\": \"kestrovan.sync.v1\",\n"
        "  \"workspaceId\": \"0b7e2c1a-5d4f-4e3a-9c2b-1a2b3c4d5e6f\",\n"
        "  \"cloudProjectId\": \"cloud-7\",\n"
        "  \"lastSyncedRevisionId\": \"rev-3\",\n"
        "  \"lastSyncedSnapshotHash\": \""
            + std::string(hash)
            + "\",\n"
              "  \"lastSyncedAt\": \"2025-03-01T10:15:30.123456+00:00\"\n"
              "}\n");
    EXPECT_EQ(cloud::read_sync_metadata(dir.path()).value(), sample());
}

TEST(SyncMetadata, TheSyncTimeShowsTheFewestFractionDigitsAndThePlusZeroOffset)
{
    using namespace std::chrono;
    // 36930 seconds after midnight is 10:15:30, as 10 × 3600 + 15 × 60 + 30.
    const auto second = timeutil::TimePoint(sys_days(year(2025) / 3 / 1).time_since_epoch() + 36930s);
    // The fraction has 0, 3, 6 or 9 digits, the shortest of these that loses nothing: 100 ms is
    // .100 and not .1, and 1000 ns needs six digits, .000001. A whole second has no fraction and
    // no point.
    const std::pair<nanoseconds, std::string_view> cases[] = {
        {0ns, "2025-03-01T10:15:30+00:00"},
        {123ms, "2025-03-01T10:15:30.123+00:00"},
        {123456us, "2025-03-01T10:15:30.123456+00:00"},
        {123456789ns, "2025-03-01T10:15:30.123456789+00:00"},
        {100ms, "2025-03-01T10:15:30.100+00:00"},
        {1000ns, "2025-03-01T10:15:30.000001+00:00"},
    };
    for (const auto& [offset, expected] : cases) {
        EXPECT_EQ(cloud::synced_metadata("w", "c", "r", "h", second + offset).last_synced_at, expected);
        EXPECT_EQ(cloud::synced_metadata("w", "c", "r", "h", second + offset).schema, "kestrovan.sync.v1");
    }
}

TEST(SyncMetadata, AMissingFileIsNoSidecarAndAnExtraKeyIsReadAndDroppedOnTheNextWrite)
{
    TempDir dir;
    // Neither the folder nor the file exists here, and that is a success with an empty value, not
    // an error.
    EXPECT_EQ(cloud::read_sync_metadata(dir.path()).value(), std::nullopt);
    auto text = json::to_pretty(sample().to_json());
    // Position 1 is just after the opening brace, so the unknown key becomes the first member. The
    // blank lines added below must be accepted too, unlike the trailing text in the next test.
    text.insert(1, "\n  \"note\": \"hello\",");
    write_text(sidecar(dir), text + "\n  \n");
    auto read = cloud::read_sync_metadata(dir.path()).value();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, sample());
    // The record has no place for the unknown key, so writing back what was read loses it.
    ASSERT_TRUE(cloud::write_sync_metadata(dir.path(), *read));
    EXPECT_EQ(read_text(sidecar(dir)).find("note"), std::string::npos);
}

TEST(SyncMetadata, EveryMalformedFileIsAParseFailureNamingThePath)
{
    const std::string good = json::to_compact(sample().to_json());
    // Removes one member from a valid record, so the missing field is the text's one fault.
    auto without = [&](std::string_view key) {
        auto value = sample().to_json();
        auto& members = value.as_object().members();
        std::erase_if(members, [&](const json::Member& m) { return m.key == key; });
        return json::to_compact(value);
    };
    // The fragment may stand anywhere in the message, so the checks do not fix its full wording.
    // Note that an empty file is a parse failure, not a missing sidecar.
    const std::pair<std::string, std::string_view> cases[] = {
        {without("lastSyncedAt"), "missing field `lastSyncedAt`"},
        {without("schema"), "missing field `schema`"},
        {R"({"schema":"kestrovan.sync.v1","workspaceId":"w","cloudProjectId":"c","lastSyncedRevisionId":7,)"
         R"("lastSyncedSnapshotHash":"h","lastSyncedAt":"t"})",
            "invalid type: integer `7`"},
        {R"({"schema":"a","schema":"b","workspaceId":"w","cloudProjectId":"c","lastSyncedRevisionId":"r",)"
         R"("lastSyncedSnapshotHash":"h","lastSyncedAt":"t"})",
            "duplicate field `schema`"},
        {good + " x", "trailing characters"},
        {good + good, "trailing characters"},
        {"[]", "invalid"},
        {"", "EOF"},
        {R"({"schema":null,"workspaceId":"w","cloudProjectId":"c","lastSyncedRevisionId":"r",)"
         R"("lastSyncedSnapshotHash":"h","lastSyncedAt":"t"})",
            "invalid type: null"},
    };
    for (const auto& [text, fragment] : cases) {
        TempDir dir;
        write_text(sidecar(dir), text);
        auto read = cloud::read_sync_metadata(dir.path());
        ASSERT_FALSE(read) << text;
        EXPECT_TRUE(read.error().starts_with("Could not parse " + sidecar(dir).string() + ": "))
            << read.error();
        EXPECT_NE(read.error().find(fragment), std::string::npos) << read.error();
    }
}

TEST(SyncMetadata, AFolderInItsPlaceIsAReadFailureNotAnAbsentSidecar)
{
    TempDir dir;
    // This makes sync.json itself a folder. The expected text holds the system's own message and
    // error number, so it depends on the platform.
    fs::create_directories(sidecar(dir));
    auto read = cloud::read_sync_metadata(dir.path());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "Could not read " + sidecar(dir).string() + ": Is a directory (os error 21)");
    // Writing over a folder fails too and leaves it.
    EXPECT_FALSE(cloud::write_sync_metadata(dir.path(), sample()));
    EXPECT_TRUE(fs::is_directory(sidecar(dir)));
}

// The sidecar is a file of the project's data folder, reached without a link and within the limit
// of records: a link there (to a file elsewhere, or the folder itself one) is refused, not read, and
// a file claiming gigabytes (sparse, costing nothing on disk) is refused by its size before a byte
// is read; neither is taken for a project without a sidecar.
TEST(SyncMetadata, ALinkOrAFileLargerThanItsLimitIsARefusalNamingTheSidecar)
{
    TempDir dir;
    const fs::path file = sidecar(dir);
    const std::string sample_text = json::to_pretty(sample().to_json()) + "\n";
    // The link's target is a valid sidecar, so a reader that followed the link would succeed and
    // the check would show "(read)".
    write_text(dir.path() / "elsewhere.json", sample_text);
    fs::create_symlink(dir.path() / "elsewhere.json", file);
    auto read = cloud::read_sync_metadata(dir.path());
    // The error is asked for only after a failed read; a read that succeeds shows up as "(read)"
    // in the comparison.
    EXPECT_EQ(read ? "(read)" : read.error(),
        "Could not read " + file.string() + ": the file is a symbolic link, which is not followed");

    // fs::remove takes away the link and not its target, so the next write makes a regular file in
    // its place.
    fs::remove(file);
    write_text(file, sample_text);
    // 2 << 30 is 2 GiB, 256 times the 8 MiB limit. The file still begins with a valid record, so
    // its size is what gets it refused.
    fs::resize_file(file, std::uintmax_t {2} << 30);
    read = cloud::read_sync_metadata(dir.path());
    EXPECT_EQ(read ? "(read)" : read.error(),
        "Could not read " + file.string() + ": the file is larger than the 8 MiB limit");

    TempDir other;
    fs::create_directories(other.path() / "data");
    write_text(other.path() / "data" / "sync.json", sample_text);
    fs::create_directory_symlink(other.path() / "data", dir.path() / "linked");
    // The real folder has to go before a link can take its name. `file` is reused below because
    // calling sidecar() at this point would make the folder again.
    fs::remove_all(dir.path() / ".kestrovan");
    // The folder is reached through two links, .kestrovan to linked and linked to the other
    // project's data. The message still names the sidecar, not the link in its path.
    fs::create_directory_symlink(dir.path() / "linked", dir.path() / ".kestrovan");
    read = cloud::read_sync_metadata(dir.path());
    EXPECT_EQ(read ? "(read)" : read.error(),
        "Could not read " + file.string() + ": the file is a symbolic link, which is not followed");
}

TEST(SyncMetadata, AFailedWriteLeavesThePreviousFile)
{
    TempDir dir;
    ASSERT_TRUE(cloud::write_sync_metadata(dir.path(), sample()));
    const auto before = read_text(sidecar(dir));
    // Without write permission on the folder, no file can be made, renamed or removed in it, while
    // the existing sidecar can still be read.
    fs::permissions(dir.path() / ".kestrovan", fs::perms::owner_read | fs::perms::owner_exec);
    auto next = sample();
    next.last_synced_revision_id = "rev-4";
    // The result is kept and the permissions are restored before anything is checked, so neither
    // the skip nor a failure leaves the folder locked. Root ignores these permissions, hence the
    // skip.
    const bool refused = !cloud::write_sync_metadata(dir.path(), next);
    fs::permissions(dir.path() / ".kestrovan", fs::perms::owner_all);
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    EXPECT_TRUE(refused);
    EXPECT_EQ(read_text(sidecar(dir)), before);
}

TEST(LinkIdentity, TheSidecarMustNameTheManifestsWorkspaceByteForByteUnderTheV1Schema)
{
    auto manifest = test_support::sample_manifest();
    // Without a sidecar there is nothing to compare, and the result is the manifest's own
    // workspace id.
    EXPECT_EQ(cloud::check_link_identity(manifest, std::nullopt).value(), *manifest.workspace_id);
    EXPECT_TRUE(cloud::check_link_identity(manifest, sample()));

    auto other_schema = sample();
    other_schema.schema = "kestrovan.sync.v2";
    // This id differs from the sample's in letter case alone and is still refused, unlike an
    // approved snapshot hash, where case makes no difference.
    auto upper = sample();
    upper.workspace_id = "0B7E2C1A-5D4F-4E3A-9C2B-1A2B3C4D5E6F";
    for (const auto& sidecar : {other_schema, upper})
        EXPECT_EQ(cloud::check_link_identity(manifest, sidecar).error(),
            "The local sync sidecar belongs to another workspace.");

    // A manifest without an id fails even when there is no sidecar to contradict it.
    manifest.workspace_id.reset();
    EXPECT_EQ(cloud::check_link_identity(manifest, std::nullopt).error(),
        "This project does not have a portable workspaceId.");
}

TEST(ProjectRoot, WithoutAnOpenProjectAsksToOpenOne)
{
    test_support::HeadlessHarness h;
    EXPECT_EQ(cloud::project_root(h.state().cloud_context).error(), "Open a local project before syncing.");
    // Nothing in this test makes the folder; the root comes back as the path that was activated.
    h.activate("/tmp/somewhere");
    EXPECT_EQ(cloud::project_root(h.state().cloud_context).value(), fs::path("/tmp/somewhere"));
}

TEST(PrettyJson, AStagingFileIsWrittenWithItsFoldersAndAManifestEndsInOneNewline)
{
    TempDir dir;
    // Neither a nor a/b exists yet, so the write has to make both.
    const auto file = dir.path() / "a" / "b" / "x.json";
    ASSERT_TRUE(cloud::write_pretty_json(file, json::Object {{"k", 1}}));
    EXPECT_EQ(read_text(file), "{\n  \"k\": 1\n}\n");
    const auto bytes
        = cloud::pretty_json_bytes(test_support::sample_manifest(), "Cloud project manifest").value();
    EXPECT_EQ(bytes, json::to_pretty(test_support::sample_manifest().to_json()) + "\n");
}
