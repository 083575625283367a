/*
 * Checks how the journal of an agent run is written as JSON, read back, upgraded from older
 * schemas and read in short form for a listing. Two builders give records in memory that must
 * match fixture files byte for byte, and several tests start from one of them and change a field
 * or the text. The two readers differ in one way that shapes the tests: read_journal may rewrite
 * the file it reads, while read_journal_for_listing must not touch it. So each test works on a
 * file in its own temporary directory, and tests that use both readers on one path list first and
 * read the whole after that. The expected listing is derived from the whole reading through
 * as_listed.
 */
#include "ai/desktop_agent_runs/local_agent_run_journal.h"
#include "platform/text/text.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace desktop_agent_runs;
using model::AgentStreamEvent;

namespace {

const std::filesystem::path fixtures = std::filesystem::path(KESTROVAN_TEST_FIXTURES) / "desktop_agent_runs";

// The journal of journal-succeeded.json, built in memory.
LocalAgentRunJournal golden_journal()
{
    // Each value here is also in journal-succeeded.json, so a change on one side needs the same
    // change on the other. The listing and transient event tests build on this record too.
    LocalAgentRunJournal journal;
    journal.run_id = "run-golden";
    journal.conversation_id = "chat-1";
    journal.status = LocalAgentRunStatus::Succeeded;
    journal.request.message = "Make a title card";
    journal.request.model = "test/model";
    journal.request.operation = model::AgentOperation {model::AgentCreateOperation {}};
    // The order counts: the transient event test searches the text for the end of one event
    // followed directly by the directorProgress event.
    journal.events = {
        {AgentStreamEvent::Started {"run-golden"}},
        {AgentStreamEvent::DirectorProgress {
            "d-1", "run-golden", "plan", "finished", "Planned 1 scene", 1700000000000, 1200, 10, 20, 30}},
        {AgentStreamEvent::SceneProgress {.run_id = "run-golden",
            .build_key = "b-1",
            .idempotency_key = "i-1",
            .scene_index = 0,
            .scene_id = "intro",
            .label = "Intro",
            .start_frame = 0,
            .layer = "main",
            .phase = "saved",
            .generated_line_count = 42,
            .retry_attempt = 0,
            .max_retry_attempts = 3,
            .diagnostic = std::nullopt,
            .failure_kind = std::nullopt,
            .retryable = false,
            .created_at = 1700000000100,
            .updated_at = 1700000000200}},
        {AgentStreamEvent::SceneBuildSummary {1, 1, 0, 0, 0, false, "Saved 1 scene."}},
        {AgentStreamEvent::Usage {100, 200, 300}},
    };
    journal.result = PersistedMotionAgentResult {.run_id = "run-golden",
        .message = "Added the intro.",
        .changed = true,
        .changed_paths = {"code/intro.js"},
        .selected_scene_id = std::nullopt,
        .model = "test/model",
        .request_id = std::nullopt};
    journal.created_at = 1700000000000;
    journal.updated_at = 1700000000300;
    return journal;
}

// The record of journal-failed.json: an error, but no events and no result. The test for empty
// events and nulls relies on both being absent.
LocalAgentRunJournal failed_journal()
{
    LocalAgentRunJournal journal;
    journal.run_id = "run-failed";
    journal.conversation_id = "legacy-0123456789abcdef01234567";
    journal.status = LocalAgentRunStatus::Failed;
    journal.request.message = "Edit the intro";
    journal.request.provider = model::AiProvider::Anthropic;
    journal.request.model = "claude-test";
    journal.request.resolved_skills = {{"skill-1", "Titles", "domain", "1", "builtin", "abc"}};
    journal.error = "The model refused.";
    journal.created_at = 5;
    journal.updated_at = 6;
    return journal;
}

} // namespace

// Covers both directions, since a writer and a reader that share the same mistake would still
// agree with each other but not with the golden bytes.
TEST(RunJournal, AFinishedAndAFailedJournalAreWrittenByteForByteAsTheGoldenFiles)
{
    const std::vector<std::pair<const char*, LocalAgentRunJournal>> cases {
        {"journal-succeeded.json", golden_journal()},
        {"journal-failed.json", failed_journal()},
    };
    for (const auto& [name, journal] : cases) {
        SCOPED_TRACE(name);
        const std::string golden = test_support::read_text(fixtures / name);
        ASSERT_FALSE(golden.empty());
        test_support::TempDir dir;
        ASSERT_TRUE(write_journal(dir / "run.json", journal));
        EXPECT_EQ(test_support::read_text(dir / "run.json"), golden);

        // Read back as it is: the same record, and the file is left alone.
        test_support::write_text(dir / "copy.json", golden);
        // A rewrite with the same bytes would not show in the text, so the write time is compared
        // as well.
        const auto before = std::filesystem::last_write_time(dir / "copy.json");
        // Both golden files carry a conversation id, so the fallback must not show up in the
        // record; the comparison with the builder's record would fail if it did.
        auto read = read_journal(dir / "copy.json", "legacy-unused");
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, journal);
        EXPECT_EQ(std::filesystem::last_write_time(dir / "copy.json"), before);
        EXPECT_EQ(test_support::read_text(dir / "copy.json"), golden);
    }
}

TEST(RunJournal, ANewJournalWithoutEventsEndsWithOneLineFeedAndNulls)
{
    LocalAgentRunJournal journal = failed_journal();
    journal.status = LocalAgentRunStatus::Running;
    // With the error reset and no result ever set, both keys must still be written, as null,
    // rather than left out.
    journal.error.reset();
    const std::string text = journal_text(journal);
    EXPECT_NE(text.find("\n  \"events\": [],\n"), std::string::npos);
    EXPECT_NE(text.find("\n  \"result\": null,\n  \"error\": null,\n"), std::string::npos);
    // The two checks together pin the end of the text to exactly one line feed: the first fails
    // with none, the second with two.
    EXPECT_TRUE(text.ends_with("\n}\n"));
    EXPECT_FALSE(text.ends_with("\n}\n\n"));
}

TEST(RunJournal, EachOlderVersionIsUpgradedAndRewrittenOnRead)
{
    struct Case {
        const char* file;
        std::string conversation_id;
        std::vector<std::string> event_types;
    };
    // The first three files are expected to take the fallback id, the fourth to keep its own,
    // spaces included. The event types are what is left after the upgrade, in order.
    const std::vector<Case> cases {
        {"journal-v1.json", "legacy-fallback", {"started", "usage"}},
        {"journal-v2.json", "legacy-fallback", {"started"}},
        {"journal-v3.json", "legacy-fallback", {"started", "sceneBuildSummary"}},
        // A conversation id that is not blank stays exactly as it was.
        {"journal-v4.json", " chat-4 ", {"usage"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        test_support::TempDir dir;
        const auto path = dir / "run.json";
        // Reading an older version rewrites the file in place, so the read gets a copy and the
        // fixture keeps its old schema for the next run.
        std::filesystem::copy_file(fixtures / c.file, path);

        auto journal = read_journal(path, "legacy-fallback");
        ASSERT_TRUE(journal) << journal.error();
        EXPECT_EQ(journal->schema, "kestrovan.desktop-agent-run.v5");
        EXPECT_EQ(journal->conversation_id, c.conversation_id);
        std::vector<std::string> types;
        for (const auto& event : journal->events)
            types.emplace_back(event.tag());
        EXPECT_EQ(types, c.event_types);

        // The file now holds exactly the upgraded record, and reads back the same.
        EXPECT_EQ(test_support::read_text(path), journal_text(*journal));
        // A different fallback shows that the first read stored the id in the file: had it only
        // filled it in memory, this read would give other-fallback and the records would differ.
        auto again = read_journal(path, "other-fallback");
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *journal);
    }
}

TEST(RunJournal, AnOlderVersionKeepsItsStatusResultErrorAndTimes)
{
    test_support::TempDir dir;
    std::filesystem::copy_file(fixtures / "journal-v4.json", dir / "run.json");
    auto journal = read_journal(dir / "run.json", "legacy-fallback");
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->status, LocalAgentRunStatus::Canceled);
    ASSERT_TRUE(journal->result);
    EXPECT_TRUE(journal->result->partial);
    EXPECT_EQ(journal->result->selected_scene_id, "a");
    EXPECT_EQ(journal->created_at, 700);
    EXPECT_EQ(journal->updated_at, 800);
    // The unknown key is gone after the rewrite.
    EXPECT_EQ(test_support::read_text(dir / "run.json").find("oldKey"), std::string::npos);
}

TEST(RunJournal, ACurrentJournalWithATransientEventIsRewrittenWithoutIt)
{
    test_support::TempDir dir;
    LocalAgentRunJournal journal = golden_journal();
    std::string text = journal_text(journal);
    // A textDelta between the first two events.
    const std::string marker = "    },\n    {\n      \"type\": \"directorProgress\"";
    // Stops the test if the layout of the text changes, since the insertion below depends on this
    // exact indentation.
    const size_t at = text.find(marker);
    ASSERT_NE(at, std::string::npos);
    // The marker's first line, four spaces, a brace, a comma and a line feed, is 7 bytes long. The
    // new event therefore goes in after that line as a whole array element with its own trailing
    // comma, and the JSON stays valid.
    text.insert(at + 7, "    {\n      \"type\": \"textDelta\",\n      \"delta\": \"x\"\n    },\n");
    test_support::write_text(dir / "run.json", text);

    auto read = read_journal(dir / "run.json", "legacy");
    ASSERT_TRUE(read) << read.error();
    // The schema is already current here, so the transient event alone must cause the rewrite. The
    // record and the file both end up as if the event had never been there.
    EXPECT_EQ(*read, journal);
    EXPECT_EQ(test_support::read_text(dir / "run.json"), journal_text(journal));
}

TEST(RunJournal, UnreadableJournalsFailWithTheirTextsAndAreLeftAlone)
{
    const std::string golden = test_support::read_text(fixtures / "journal-succeeded.json");
    // Changes only the first match in a copy of the golden text. A pattern that is not found makes
    // std::string::replace throw std::out_of_range, so a case cannot pass on unchanged text by
    // accident.
    auto replace = [&](std::string_view from, std::string_view to) {
        std::string text = golden;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
        std::string error_start;
    };
    // The version 6 case gives its whole message, while the parse failures give only the start
    // they share. The repeated run id case includes the conversationId key in its pattern to pin
    // the match to the top level of the record, as events hold a runId too.
    const std::vector<Case> cases {
        {"version 6", replace("desktop-agent-run.v5", "desktop-agent-run.v6"),
            "Desktop agent run run-golden uses unsupported journal schema "
            "\"kestrovan.desktop-agent-run.v6\"."},
        {"second value", golden + "{}", "Could not parse desktop agent run journal "},
        {"repeated run id",
            replace("\"runId\": \"run-golden\",\n  \"conversationId\"",
                "\"runId\": \"run-golden\",\n  \"runId\": \"x\",\n  \"conversationId\""),
            "Could not parse desktop agent run journal "},
        {"unknown status", replace("\"status\": \"succeeded\"", "\"status\": \"Succeeded\""),
            "Could not parse desktop agent run journal "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        test_support::write_text(dir / "run.json", c.text);
        auto read = read_journal(dir / "run.json", "legacy");
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().starts_with(c.error_start)) << read.error();
        // A failed read must not replace the file, or the only copy of a journal with a newer
        // schema would be lost.
        EXPECT_EQ(test_support::read_text(dir / "run.json"), c.text);
    }

    test_support::TempDir dir;
    auto missing = read_journal(dir / "missing.json", "legacy");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
        "Could not read desktop agent run journal " + (dir / "missing.json").string()
            + ": No such file or directory (os error 2)");
}

namespace {

// `count` copies of `unit` after `prefix`.
std::string repeated(std::string_view prefix, std::string_view unit, size_t count)
{
    std::string out(prefix);
    out.reserve(prefix.size() + unit.size() * count);
    for (size_t i = 0; i < count; ++i)
        out += unit;
    return out;
}

// What a listing should make of `journal`: the whole reading without events, its texts cut as a
// journal written now cuts them.
LocalAgentRunJournal as_listed(LocalAgentRunJournal journal)
{
    // 65536 bytes, the same limit for the request's message, the result's message and the error;
    // other fields stay whole.
    constexpr size_t limit = 64 * 1024;
    journal.events.clear();
    journal.request.message = text::cut_to_bytes(journal.request.message, limit);
    if (journal.result) journal.result->message = text::cut_to_bytes(journal.result->message, limit);
    if (journal.error) journal.error = text::cut_to_bytes(*journal.error, limit);
    return journal;
}

} // namespace

TEST(RunJournal, AListingReadsAJournalWithoutItsEventsAndWithEachLongTextCutWithItsNote)
{
    const std::string emoji = "\xF0\x9F\x98\x80";
    struct Case {
        const char* name;
        std::string text;
        // Each raw "😀" of the file written as the escapes of its surrogate pair.
        bool escaped_pairs = false;
    };
    // The plain text is 34 bytes times 60,000, about 2 MB, and stands in three fields, so the file
    // passes the 4 MiB listing limit and must still be listed. An escaped pair takes 12 bytes:
    // after four x, 5461 pairs end exactly at byte 65536; after ten x, that byte lies 6 into a
    // pair, between its halves; with no prefix it lies 4 into an escape.
    const std::vector<Case> cases {
        {"a short text", "Added the intro.", false},
        {"megabytes of plain text", repeated("", "The intro runs for three seconds. ", 60'000), false},
        {"control characters, quotes and brackets", repeated("", "a\x01\"\\]}[{", 150'000), false},
        {"characters of four bytes, the cut inside one", repeated("xy", "\xC3\xBC" + emoji + "[", 150'000),
            false},
        {"surrogate pairs, the cut at a pair", repeated("xxxx", emoji, 100'000), true},
        {"surrogate pairs, the cut between the halves", repeated("xxxxxxxxxx", emoji, 100'000), true},
        {"surrogate pairs, the cut inside an escape", repeated("", emoji, 100'000), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const auto path = dir / "run.json";
        LocalAgentRunJournal journal = golden_journal();
        // Events whose strings hold what ends a string or a container elsewhere.
        journal.events.push_back({AgentStreamEvent::SceneBuildSummary {1, 1, 0, 0, 0, false, "]}\"\\ [{ ]"}});
        // The same text goes into all three fields that a listing cuts, so each is tested at its
        // own place in the file.
        journal.request.message = c.text;
        journal.result->message = c.text;
        journal.error = c.text;
        std::string text = journal_text(journal);
        if (c.escaped_pairs) {
            std::string escaped;
            size_t from = 0;
            // Copies the text between matches as it is and puts the 12 characters of escapes in
            // place of each 4 raw bytes. U+1F600 is the pair d83d, de00. What follows the last
            // match is added after the loop.
            for (size_t at = text.find(emoji); at != std::string::npos; at = text.find(emoji, from)) {
                escaped.append(text, from, at - from);
                escaped += "\\ud83d\\ude00";
                from = at + emoji.size();
            }
            text = escaped + text.substr(from);
        }
        test_support::write_text(path, text);

        auto listed = read_journal_for_listing(path, "legacy-fallback");
        ASSERT_TRUE(listed) << listed.error();
        // Never written back.
        EXPECT_EQ(test_support::read_text(path), text);
        auto whole = read_journal(path, "legacy-fallback");
        ASSERT_TRUE(whole) << whole.error();
        // Comparing inside EXPECT_TRUE keeps a failure from printing texts of megabytes.
        EXPECT_TRUE(whole->request.message == c.text);
        EXPECT_TRUE(*listed == as_listed(*whole));
        if (c.text.size() > 64 * 1024) {
            EXPECT_TRUE(listed->result->message.ends_with("… (cut: longer than the limit of 64 KiB)"));
            // Leaves the note less than 1 KiB of room beyond the 64 KiB limit.
            EXPECT_LT(listed->result->message.size(), 65 * 1024u);
        }
    }
}

TEST(RunJournal, AListingReadsEachOlderVersionAsTheWholeReadingWithoutEventsAndLeavesTheFile)
{
    for (const char* file : {"journal-v1.json", "journal-v2.json", "journal-v3.json", "journal-v4.json"}) {
        SCOPED_TRACE(file);
        test_support::TempDir dir;
        const auto path = dir / "run.json";
        std::filesystem::copy_file(fixtures / file, path);
        const std::string before = test_support::read_text(path);
        // Must come before read_journal, which upgrades the file; after it, the listing would only
        // see the current schema.
        auto listed = read_journal_for_listing(path, "legacy-fallback");
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(test_support::read_text(path), before);
        auto whole = read_journal(path, "legacy-fallback");
        ASSERT_TRUE(whole) << whole.error();
        EXPECT_TRUE(*listed == as_listed(*whole));
    }
}

TEST(RunJournal, AListingRefusesAJournalWhoseTextWithoutEventsPassesItsLimit)
{
    test_support::TempDir dir;
    const auto path = dir / "run.json";
    LocalAgentRunJournal journal = golden_journal();
    // Paths are not cut for a listing. Each takes 13 characters, two quotes and a comma, so
    // 300,000 of them need at least 4.8 million bytes, above the 4,194,304 of the limit.
    journal.result->changed_paths.assign(300'000, "code/intro.js");
    // Writing has to succeed: the limit holds for listing, not for the journal itself.
    ASSERT_TRUE(write_journal(path, journal));
    auto listed = read_journal_for_listing(path, "legacy-fallback");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(),
        "Could not read desktop agent run journal " + path.string()
            + ": larger than the limit of 4 MiB for listing");
}
