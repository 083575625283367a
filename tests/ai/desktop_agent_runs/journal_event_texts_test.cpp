/*
 * Checks that journal events held as separate texts give the same bytes as serializing the whole
 * journal. One test runs the queue of texts beside a plain vector through pushes and drops,
 * comparing the joined text after each step. The other writes the same events through both file
 * writers and compares each file with journal_text.
 */
#include "ai/desktop_agent_runs/journal_event_texts.h"
#include "ai/desktop_agent_runs/local_agent_run_journal.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace desktop_agent_runs;
using model::AgentStreamEvent;

namespace {

// The expected text, built afresh each time: the separator goes before each element but the first,
// so an empty list gives an empty string.
std::string joined(const std::vector<std::string>& texts)
{
    std::string out;
    for (size_t i = 0; i < texts.size(); ++i)
        out += (i == 0 ? "" : ",\n    ") + texts[i];
    return out;
}

// Every field is fixed, so a head made from one call fits the journal returned by another.
LocalAgentRunJournal running_journal()
{
    LocalAgentRunJournal journal;
    journal.run_id = "run-texts";
    journal.conversation_id = "chat-1";
    journal.request.message = "Make a \"title\" card";
    journal.request.model = "test/model";
    journal.created_at = 1700000000000;
    journal.updated_at = 1700000000300;
    return journal;
}

AgentStreamEvent usage_event(uint64_t tokens)
{
    return {AgentStreamEvent::Usage {tokens, tokens, 2 * tokens}};
}

} // namespace

TEST(JournalEventTexts, KeepsTheJoinedTextOfTheKeptElementsThroughEveryDropAndAppend)
{
    // Elements of different lengths, dropped one by one past the point where the dropped bytes
    // outweigh the kept ones, then emptied and filled again.
    JournalEventTexts texts;
    std::vector<std::string> expected;
    EXPECT_EQ(texts.joined(), "");
    for (int i = 0; i < 40; ++i) {
        // The run of x varies the length from 0 to 6 characters; the result need not parse, as
        // only bytes are compared.
        const std::string text = "{\n      \"n\": " + std::to_string(i) + std::string(i % 7, 'x') + "\n    }";
        texts.push_back(text);
        expected.push_back(text);
        // One drop for every three pushes: 13 drops in 40 rounds, leaving 27 elements for the loop
        // below.
        if (i % 3 == 2) {
            texts.pop_front();
            expected.erase(expected.begin());
        }
        ASSERT_EQ(texts.size(), expected.size());
        ASSERT_EQ(texts.joined(), joined(expected)) << "after element " << i;
    }
    while (!expected.empty()) {
        texts.pop_front();
        expected.erase(expected.begin());
        ASSERT_EQ(texts.joined(), joined(expected));
    }
    EXPECT_TRUE(texts.empty());
    // Dropping from an empty queue must change nothing and leave it usable.
    texts.pop_front();
    EXPECT_TRUE(texts.empty());
    texts.push_back("{}");
    EXPECT_EQ(texts.joined(), "{}");
}

TEST(JournalEventTexts, TheFileIsByteForByteTheJournalTextOfTheSameEvents)
{
    test_support::TempDir dir;
    std::string head;
    std::string tail;
    // The part before the events made once, as a live run keeps it between its rewrites.
    std::string kept_head;
    write_journal_head(running_journal(), kept_head);
    for (const size_t count : {0u, 1u, 3u, 7u}) {
        SCOPED_TRACE(count);
        LocalAgentRunJournal journal = running_journal();
        JournalEventTexts texts;
        // Two more than kept, the oldest two dropped as a live run drops them.
        for (size_t i = 0; i < count + 2; ++i) {
            // The index makes each event's text differ, so dropping the wrong one would show: for
            // count 3, events 0 to 4 go in and 2 to 4 stay.
            journal.events.push_back(usage_event(i));
            texts.push_back(journal_event_text(journal.events.back()));
        }
        for (int i = 0; i < 2; ++i) {
            journal.events.erase(journal.events.begin());
            texts.pop_front();
        }
        // The head and tail buffers still hold the previous round's text here, which must not leak
        // into this file.
        ASSERT_TRUE(write_journal_file(dir / "run.json", journal, texts, head, tail));
        EXPECT_EQ(test_support::read_text(dir / "run.json"), journal_text(journal));
        ASSERT_TRUE(write_journal_file_with_head(dir / "kept.json", journal, texts, kept_head, tail));
        EXPECT_EQ(test_support::read_text(dir / "kept.json"), journal_text(journal));
    }
}
