/*
 * Checks how the telemetry consent record travels between its JSON file, memory and the commands.
 * A table feeds file texts to the loader and compares the whole record, and the saving tests go
 * the other way, from a record to exact bytes and back. The status and payload tests pin JSON
 * text, key order included. The command tests make a state from a prepared folder, call a command
 * on it and then compare the reply, the file on disk and the number of reports waiting in the test
 * app.
 */
#include "app/telemetry.h"
#include "platform/json/writer.h"
#include "project/files.h"
#include "support/temp_dir.h"
#include "telemetry_support.h"

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>
#include <sys/utsname.h>

namespace fs = std::filesystem;
using app::TelemetryPreference;
using app::TelemetryRecord;
using app::TelemetryState;
using test_support::TempDir;
using namespace telemetry_test;

namespace {

constexpr auto Allowed = TelemetryPreference::Allowed;
constexpr auto Denied = TelemetryPreference::Denied;

// What a missing or unreadable file counts as.
const TelemetryRecord fresh {Allowed, false, std::nullopt};

// One row of the loading table. The file text is used twice: as the input, and afterwards as what
// must still be on disk, so a row without a file also checks that loading creates none.
struct LoadCase {
    const char* name;
    std::optional<std::string> file; // nothing: no file at all
    TelemetryRecord expected;
};

// Inputs that would be read as "denied" if the reader accepted them, so a fresh record proves
// the file counted as unreadable.
const LoadCase load_cases[] = {
    {"missing file", std::nullopt, fresh},
    {"unset becomes allowed, other fields kept",
        R"({"preference":"unset","firstLaunchSent":true,"lastHeartbeatAt":1765000000123})",
        {Allowed, true, 1765000000123}},
    {"denied", file_text("denied", false, "null"), {Denied, false, std::nullopt}},
    {"allowed with a heartbeat", file_text("allowed", true, "42"), {Allowed, true, 42}},
    {"absent heartbeat is null", R"({"preference":"denied","firstLaunchSent":true})",
        {Denied, true, std::nullopt}},
    {"negative heartbeat", R"({"preference":"denied","firstLaunchSent":true,"lastHeartbeatAt":-5})",
        {Denied, true, -5}},
    {"largest heartbeat",
        R"({"preference":"denied","firstLaunchSent":true,"lastHeartbeatAt":9223372036854775807})",
        {Denied, true, std::numeric_limits<int64_t>::max()}},
    {"smallest heartbeat",
        R"({"preference":"denied","firstLaunchSent":true,"lastHeartbeatAt":-9223372036854775808})",
        {Denied, true, std::numeric_limits<int64_t>::min()}},
    {"other keys skipped, even repeated ones",
        R"({"x":1,"preference":"denied","x":[2],"firstLaunchSent":false,"y":{"preference":"allowed"}})",
        {Denied, false, std::nullopt}},
    {"keys in any order", R"({"lastHeartbeatAt":7,"firstLaunchSent":true,"preference":"denied"})",
        {Denied, true, 7}},
    {"white space around the value", " \n\t{\"preference\":\"denied\",\"firstLaunchSent\":false}\r\n ",
        {Denied, false, std::nullopt}},
    {"preference as a tagged unit variant",
        R"({"preference":{"denied":null},"firstLaunchSent":true,"lastHeartbeatAt":null})",
        {Denied, true, std::nullopt}},
    {"array form", R"(["denied",true,42])", {Denied, true, 42}},
    {"array form with null heartbeat and tagged preference", R"([{"denied":null},false,null])",
        {Denied, false, std::nullopt}},
    // Unreadable files.
    {"only a preference", R"({"preference":"denied"})", fresh},
    {"only firstLaunchSent", R"({"firstLaunchSent":true})", fresh},
    {"repeated preference", R"({"preference":"denied","preference":"denied","firstLaunchSent":false})",
        fresh},
    {"repeated firstLaunchSent", R"({"preference":"denied","firstLaunchSent":false,"firstLaunchSent":false})",
        fresh},
    {"repeated heartbeat",
        R"({"preference":"denied","firstLaunchSent":false,"lastHeartbeatAt":null,"lastHeartbeatAt":null})",
        fresh},
    {"preference in another case", R"({"preference":"Denied","firstLaunchSent":false})", fresh},
    {"unknown preference", R"({"preference":"maybe","firstLaunchSent":false})", fresh},
    {"null preference", R"({"preference":null,"firstLaunchSent":false})", fresh},
    {"tagged preference with a value", R"({"preference":{"denied":1},"firstLaunchSent":false})", fresh},
    {"tagged preference with two keys",
        R"({"preference":{"denied":null,"allowed":null},"firstLaunchSent":false})", fresh},
    {"tagged preference with no key", R"({"preference":{},"firstLaunchSent":false})", fresh},
    {"firstLaunchSent as text", R"({"preference":"denied","firstLaunchSent":"true"})", fresh},
    {"firstLaunchSent null", R"({"preference":"denied","firstLaunchSent":null})", fresh},
    {"heartbeat as a float", R"({"preference":"denied","firstLaunchSent":true,"lastHeartbeatAt":1.0})",
        fresh},
    {"heartbeat as text", R"({"preference":"denied","firstLaunchSent":true,"lastHeartbeatAt":"5"})", fresh},
    {"heartbeat past the signed range",
        R"({"preference":"denied","firstLaunchSent":true,"lastHeartbeatAt":9223372036854775808})", fresh},
    {"array of two", R"(["denied",true])", fresh},
    {"array of four", R"(["denied",true,null,null])", fresh},
    {"array with a wrong element", R"(["denied",1,null])", fresh},
    {"a string", R"("denied")", fresh},
    {"null", "null", fresh},
    {"empty file", "", fresh},
    {"garbage", "preference=denied", fresh},
    {"two documents", R"({"preference":"denied","firstLaunchSent":false} {})", fresh},
    {"cut short", R"({"preference":"denied","firstLaunchSent":false)", fresh},
};

} // namespace

TEST(TelemetryLoading, ReadsEveryFormOfTheConsentFileAndTreatsAnythingElseAsAllowedAndUnreported)
{
    // Two rows sit on the edges of a signed 64-bit heartbeat: 9223372036854775807 is read, while
    // 9223372036854775808, one more, makes the whole file unreadable instead of wrapping to a
    // negative time.
    for (const auto& test : load_cases) {
        SCOPED_TRACE(test.name);
        // A new folder for each row keeps one row's file from being what the next row loads.
        TempDir dir;
        const auto config = dir / "config";
        // Without a file text nothing creates the config folder either, so that row has the loader
        // meet a missing folder as well as a missing file.
        if (test.file) write_consent_text(config / "telemetry.json", *test.file);

        const auto state = TelemetryState::from_app_config_dir(config);

        // The path has to be filled in even when nothing could be read, because a later save
        // writes to it.
        EXPECT_EQ(state.path, config / "telemetry.json");
        // Records are compared whole, so an unreadable file must not leave a field behind: a file
        // with only firstLaunchSent set to true has to give false, as in the fresh record.
        EXPECT_EQ(state.record, test.expected);
        // Loading never writes, not even a missing file or an "unset" one.
        EXPECT_EQ(read_consent_text(config / "telemetry.json"), test.file);
    }
}

TEST(TelemetryLoading, AConsentFileThatIsAFolderCountsAsUnreadable)
{
    TempDir dir;
    // The path exists here but cannot be read as text, so a loader that only asked whether the
    // path exists would not be enough.
    fs::create_directories(dir / "telemetry.json");
    EXPECT_EQ(TelemetryState::from_app_config_dir(dir.path()).record, fresh);
}

TEST(TelemetrySaving, WritesTheThreeKeysInOrderWithTwoSpaceIndentationAndAFinalLineFeed)
{
    // The expected texts are exact bytes. A missing heartbeat is written out as null, although the
    // loader also accepts a file that leaves the key out.
    const struct {
        TelemetryRecord record;
        std::string expected;
    } cases[] = {
        {{Allowed, false, std::nullopt},
            "{\n  \"preference\": \"allowed\",\n  \"firstLaunchSent\": false,\n  \"lastHeartbeatAt\": "
            "null\n}\n"},
        {{Denied, true, 1765000000123},
            "{\n  \"preference\": \"denied\",\n  \"firstLaunchSent\": true,\n  \"lastHeartbeatAt\": "
            "1765000000123\n}\n"},
        {{TelemetryPreference::Unset, false, -1},
            "{\n  \"preference\": \"unset\",\n  \"firstLaunchSent\": false,\n  \"lastHeartbeatAt\": -1\n}\n"},
    };
    for (const auto& test : cases) {
        // The folder is new for each record, so a text left by an earlier save cannot satisfy the
        // comparison.
        TempDir dir;
        // The configuration folder does not exist yet: saving creates it.
        const TelemetryState state {dir / "config" / "telemetry.json", test.record};
        ASSERT_TRUE(state.save());
        EXPECT_EQ(read_consent_text(state.path), test.expected);
        // Reading the text back gives Unset for the last record. The change from unset to allowed
        // therefore belongs to loading from the folder, not to from_text.
        EXPECT_EQ(TelemetryRecord::from_text(test.expected), test.record);
    }
}

TEST(TelemetrySaving, AFolderThatCannotBeCreatedFailsWithTheAtomicWriteText)
{
    TempDir dir;
    // A regular file stands where a parent folder is needed, so the folder cannot be created
    // whatever rights the user has. Taking away write permission would not stop a test that runs
    // as root.
    write_consent_text(dir / "blocker", "a regular file");
    const TelemetryState state {dir / "blocker" / "config" / "telemetry.json", fresh};

    const auto saved = state.save();

    ASSERT_FALSE(saved);
    // A direct write to the same path meets the same obstacle and supplies the error to compare
    // with, so the system's own wording need not be copied here.
    const auto direct = project::atomic_write(state.path, "x");
    ASSERT_FALSE(direct);
    EXPECT_EQ(saved.error(), direct.error());
    // Equality alone would also hold for two empty texts, so the beginning is checked as well.
    EXPECT_TRUE(saved.error().starts_with("Could not ")) << saved.error();
}

TEST(TelemetryStatus, HasTheFixedMembersInOrder)
{
    // The compact text is compared, not the parsed values, so a change in the order of the members
    // fails too.
    EXPECT_EQ(json::to_compact(app::telemetry::status_json(Denied)),
        R"({"preference":"denied","sendsRandomInstallationId":false,"heartbeatIntervalDays":7,)"
        R"("collectedFields":["app version","operating system","architecture","distribution channel"]})");
}

TEST(TelemetryPayload, NamesThisMachineAndBuildInTheFixedKeyOrder)
{
    const TestApp app;
    // The event time is passed in and not taken from the clock, which makes an exact expected text
    // possible.
    const auto payload
        = app::TelemetryPayload::describe(app::TelemetryEvent::Heartbeat, 1765000000123, app.config());
    // The architecture differs between machines, so it is asked for here and checked by itself in
    // the next test. The other values are the same on each run.
    EXPECT_EQ(json::to_compact(payload.to_json()),
        std::string(R"({"event":"heartbeat","eventAt":1765000000123,"os":"linux","arch":")")
            + std::string(app::telemetry::architecture())
            + R"(","appVersion":"0.1.9","channel":"linux-direct"})");

    // A second event shows that the two-word name is written with an underscore, and -1 shows that
    // the time is carried as a signed number.
    const auto first = app::TelemetryPayload::describe(app::TelemetryEvent::FirstLaunch, -1, app.config());
    EXPECT_EQ(first.to_json().find("event")->as_string(), "first_launch");
    EXPECT_EQ(first.to_json().find("eventAt")->as_signed(), -1);
}

TEST(TelemetryPayload, TheArchitectureIsTheMachineTheKernelReports)
{
    // The kernel is asked directly, which gives an answer that does not depend on the function
    // being checked.
    utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    const std::string machine = names.machine;
    // For other machine names the test has nothing to compare with, so it is reported as skipped
    // and does not count as passed.
    if (machine != "x86_64" && machine != "aarch64") GTEST_SKIP() << "no expectation for " << machine;
    EXPECT_EQ(app::telemetry::architecture(), machine);
}

TEST(TelemetryCommands, GetStatusNeverAnswersUnsetAfterLoading)
{
    const struct {
        const char* file;
        const char* expected;
    } cases[] = {
        {R"({"preference":"unset","firstLaunchSent":false})", "allowed"},
        {R"({"preference":"allowed","firstLaunchSent":false})", "allowed"},
        {R"({"preference":"denied","firstLaunchSent":false})", "denied"},
        {"not a record", "allowed"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.file);
        TempDir dir;
        // The file has to be in place before the state is made, because the state takes its
        // preference from it.
        write_consent_text(dir / "telemetry.json", test.file);
        auto state = make_state(dir.path());

        const auto status = app::telemetry::get_telemetry_status(*state);

        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(
            *status, app::telemetry::status_json(test.expected == std::string("denied") ? Denied : Allowed));
        // The comparison above builds its expected value with status_json, so the word itself is
        // also checked against the literal from the table.
        EXPECT_EQ(status->find("preference")->as_string(), test.expected);
    }
}

TEST(TelemetryCommands, SetConsentSavesTheChoiceKeepsTheReportFieldsAndStartsOneReport)
{
    TempDir dir;
    // The stored record has a sent first launch and a heartbeat. A save that built a new record
    // from the choice alone would turn them into false and null and show in the file.
    write_consent_text(dir / "telemetry.json", file_text("allowed", true, "1765000000123"));
    auto state = make_state(dir.path());
    TestApp app;

    const auto refused = app::telemetry::set_telemetry_consent(app, *state, false);

    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(*refused, app::telemetry::status_json(Denied));
    EXPECT_EQ(read_consent_text(dir / "telemetry.json"), file_text("denied", true, "1765000000123"));
    // A refusal queues a report as well. Consent matters when the report runs, not when it is
    // queued.
    EXPECT_EQ(app.pending(), 1u);
    // A report after a refusal ends at once and writes nothing.
    fs::remove(dir / "telemetry.json");
    EXPECT_EQ(app.run_pending(), 1u);
    // The file was removed before the report ran, so a save made by the report would have brought
    // it back.
    EXPECT_FALSE(fs::exists(dir / "telemetry.json"));

    const auto allowed = app::telemetry::set_telemetry_consent(app, *state, true);

    ASSERT_TRUE(allowed) << allowed.error();
    EXPECT_EQ(*allowed, app::telemetry::status_json(Allowed));
    EXPECT_EQ(read_consent_text(dir / "telemetry.json"), file_text("allowed", true, "1765000000123"));
    // The queue was emptied above, so this one report belongs to the new choice.
    EXPECT_EQ(app.pending(), 1u);
    // Asks the state again, since a correct reply alone would not show that the choice was kept in
    // memory.
    EXPECT_EQ(app::telemetry::get_telemetry_status(*state)->find("preference")->as_string(), "allowed");
}

TEST(TelemetryCommands, APoisonedLockGivesThePrivacyTextAndReportsEndSilently)
{
    TempDir dir;
    write_consent_text(dir / "telemetry.json", file_text("allowed", false, "null"));
    auto state = make_state(dir.path());
    TestApp app;
    // The lock stays poisoned, so the three calls below each meet it. They are made before the
    // first assertion, so that none of them is left out.
    poison_telemetry_lock(*state);

    const auto status = app::telemetry::get_telemetry_status(*state);
    const auto set = app::telemetry::set_telemetry_consent(app, *state, false);
    // This call gives no result to look at. That it ended silently is seen from the empty queue.
    app::telemetry::report_launch(app, *state);

    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "Desktop privacy settings are unavailable.");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), "Desktop privacy settings are unavailable.");
    EXPECT_EQ(app.pending(), 0u);
    // The call above asked for a refusal, so an unchanged "allowed" shows that it stopped before
    // saving.
    EXPECT_EQ(read_consent_text(dir / "telemetry.json"), file_text("allowed", false, "null"));
}

TEST(TelemetryCommands, AFailedSaveRepliesTheWriteErrorYetKeepsTheNewChoiceForThisProcessOnly)
{
    TempDir dir;
    const auto config = dir / "config";
    write_consent_text(config / "telemetry.json", file_text("denied", false, "null"));
    auto state = make_state(config);
    TestApp app;
    // The folder goes away and a regular file takes its place, so nothing can be written there.
    fs::rename(config, dir / "saved-config");
    write_consent_text(config, "not a folder");

    // The state was made before the folders were swapped, so it still holds "denied" and the old
    // path. The save fails on that path.
    const auto reply = app::telemetry::set_telemetry_consent(app, *state, true);

    ASSERT_FALSE(reply);
    // The expected error comes from a direct write to the same blocked path, so the reply must
    // pass the write error on unchanged.
    EXPECT_EQ(reply.error(), project::atomic_write(config / "telemetry.json", "x").error());
    // A choice that could not be saved starts no report, unlike a successful change, which leaves
    // one waiting.
    EXPECT_EQ(app.pending(), 0u);
    // Memory takes the new choice before the save is known to work, and the failed save does not
    // undo it.
    EXPECT_EQ(app::telemetry::get_telemetry_status(*state)->find("preference")->as_string(), "allowed");
    // The file kept its previous content, so the next start reads the old choice.
    fs::remove(config);
    // The regular file has to be removed first, as a folder cannot be renamed over a file.
    fs::rename(dir / "saved-config", config);
    EXPECT_EQ(TelemetryState::from_app_config_dir(config).record.preference, Denied);
}
