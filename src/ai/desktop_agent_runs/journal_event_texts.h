#pragma once

// The "events" of a live run's journal as they stand in its file, kept joined between rewrites:
// the newest is appended at the end and the oldest dropped from the front without moving the
// rest, so rewriting the whole journal after a durable event copies no event text.

#include "ai/desktop_agent_runs/local_agent_run_journal.h"
#include "platform/file_pieces.h"
#include "platform/result.h"

#include <cstddef>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>

namespace desktop_agent_runs {

class JournalEventTexts {
public:
    // One element of "events" as journal_event_text makes it.
    void push_back(std::string_view text);
    // Drops the oldest element; nothing when there is none.
    void pop_front();
    size_t size() const { return m_sizes.size(); }
    bool empty() const { return m_sizes.empty(); }
    // The bytes of the kept elements with their separators.
    size_t bytes() const { return m_joined.size() - m_front; }
    // The elements in order, each after the first preceded by the file's separator ",\n    ";
    // empty when there are none.
    std::string_view joined() const { return std::string_view(m_joined).substr(m_front); }

private:
    std::string m_joined;
    // Where the oldest kept element starts in m_joined; the bytes before it are dropped ones.
    size_t m_front = 0;
    std::deque<size_t> m_sizes;
};

// Replaces the file at `path` atomically with the journal whose events are `events` (its own
// events are not looked at): the same bytes as journal_text with those texts. `head` and `tail`
// are reused buffers for the parts around the events, written by files::atomic_write, whose bytes
// are on disk before they take the journal's name: a crash of the machine leaves the journal
// before or after a write, never empty nor torn. A `temporary` made earlier
// (files::make_temporary_file) is written instead of a new one.
Result<void> write_journal_file(const std::filesystem::path& path, const LocalAgentRunJournal& journal,
    const JournalEventTexts& events, std::string& head, std::string& tail,
    std::filesystem::path temporary = {});

// The part of the file before the events' elements, into `head`: the run, its status and its
// request, which stay as they are while a run is live.
void write_journal_head(const LocalAgentRunJournal& journal, std::string& head);

// write_journal_file with `head` made earlier by write_journal_head of the same journal: a live
// run's rewrites need not write its request out again each time.
Result<void> write_journal_file_with_head(const std::filesystem::path& path,
    const LocalAgentRunJournal& journal, const JournalEventTexts& events, const std::string& head,
    std::string& tail, std::filesystem::path temporary = {});

// Creates the file at `path`, which must not exist, with `journal` and no events, as
// files::create_new does (on disk before it is named), written into `file` when one was made ahead
// in its folder.
Result<files::Created> create_journal_file(const std::filesystem::path& path,
    const LocalAgentRunJournal& journal, std::optional<files::UnnamedFile> file);

} // namespace desktop_agent_runs
