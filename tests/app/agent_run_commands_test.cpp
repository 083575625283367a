// Resuming runs and listing conversations through the real dispatcher, with journals in the
// application's own folders.

#include "ai/desktop_agent_runs/journal_store.h"
#include "ai/desktop_agent_runs/local_agent_run_handle.h"
#include "ai/desktop_agent_runs/local_agent_run_journal.h"
#include "app/headless.h"
#include "app/state.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/text.h"
#include "support/agent_run.h"
#include "support/files.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

using namespace desktop_agent_runs;
using model::AgentStreamEvent;
namespace fs = std::filesystem;

namespace {

const std::string interrupted(interrupted_text);

// The application with an open sample project; every output line is kept and can be waited for.
class CommandRunHarness {
public:
    CommandRunHarness()
    {
        fs::create_directories(m_home / "project");
        test_support::write_sample_project(m_home / "project");
        // fs::canonical needs an existing folder and resolves links, so it comes after the sample
        // is written. The same resolved path then serves as the open project and to find the
        // journal store.
        root = fs::canonical(m_home / "project");
        bridge::AppConfig config = bridge::AppConfig::build();
        config.telemetry_base = "http://127.0.0.1:9";
        bridge::AppFolders folders {m_home / "config", m_home / "data", m_home / "cache"};
        m_app = app::HeadlessApp::create(config, folders, [this](std::string_view line) {
            {
                std::lock_guard lock(m_mutex);
                m_lines.emplace_back(line);
            }
            m_changed.notify_all();
        });
        **m_app->state().project_root.lock() = root;
    }

    app::AppState& state() { return m_app->state(); }
    const fs::path& conversations() { return state().agent_conversations_dir; }
    // Built from the same conversations folder and root that the application uses, so a journal
    // written here is one its commands find.
    JournalStore store() { return journal_store(conversations(), root).value(); }

    // Starts a request line; its lines are collected from now on.
    void start(std::string_view command, const json::Object& args)
    {
        {
            // Cleared before the request is sent; clearing afterwards could drop lines the command
            // had already produced.
            std::lock_guard lock(m_mutex);
            m_lines.clear();
        }
        json::Object request {{"id", "t"}, {"cmd", command}, {"args", args}};
        m_app->run_line(json::to_compact(json::Value(std::move(request))));
    }
    // Every line since `start`, once the command and everything it started have ended.
    std::vector<json::Value> finish()
    {
        m_app->wait_idle();
        std::lock_guard lock(m_mutex);
        std::vector<json::Value> out;
        for (const auto& line : m_lines)
            out.push_back(json::parse(line).value());
        return out;
    }
    std::vector<json::Value> run(std::string_view command, const json::Object& args)
    {
        start(command, args);
        return finish();
    }
    // Waits until `count` lines have come since `start` (a hang guard, not a timing).
    bool wait_for_lines(size_t count)
    {
        // The count is tested under the lock before any sleeping, so lines that came before this
        // call are included.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::minutes(2), [&] { return m_lines.size() >= count; });
    }

    fs::path root;

private:
    test_support::TempDir m_home;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    // Last member, so it is destroyed first, while the mutex, the condition variable and the lines
    // its callback uses still exist and the temporary folder is still there.
    std::unique_ptr<app::HeadlessApp> m_app;
};

// The channel messages' types and the reply (or "error: ...") of a resume.
struct Resumed {
    std::vector<std::string> types;
    std::vector<json::Value> messages;
    std::string reply;
    json::Value reply_value;
};

// Sorts lines by the key they carry. A failed run can give both kinds of error: a channel event of
// type "error" lies inside "message" and goes to types, while the command's own failure is a
// top-level "error" and goes to reply.
Resumed split(const std::vector<json::Value>& lines)
{
    Resumed out;
    for (const auto& line : lines) {
        if (const json::Value* message = line.find("message")) {
            out.types.push_back(message->find("type")->as_string());
            out.messages.push_back(*message);
        } else if (const json::Value* error = line.find("error")) {
            out.reply = "error: " + error->as_string();
        } else {
            out.reply_value = *line.find("reply");
            out.reply = json::to_compact(out.reply_value);
        }
    }
    return out;
}

// With "$channel" as onEvent, the run's events come out as message lines beside the reply line,
// which is what split relies on.
Resumed resume(CommandRunHarness& h, std::string_view run_id)
{
    return split(h.run("resume_motion_agent", {{"runId", run_id}, {"onEvent", "$channel"}}));
}

// Builds a journal as a finished or abandoned run would leave it. Only an Interrupted journal gets
// an error, and only Succeeded, Partial and Canceled ones get a result, so Failed and Running have
// neither and tests can see the fallback texts. The update time is one past the creation time:
// created at 300 gives 301 in the listing.
LocalAgentRunJournal stored(std::string run_id, LocalAgentRunStatus status, int64_t created_at,
    std::string conversation_id = "chat", std::string message = "")
{
    LocalAgentRunJournal journal;
    journal.run_id = std::move(run_id);
    journal.conversation_id = std::move(conversation_id);
    journal.status = status;
    journal.request.message = message.empty() ? "Request " + journal.run_id : message;
    journal.request.model = "model-" + journal.run_id;
    journal.events = {{AgentStreamEvent::Started {journal.run_id}}, {AgentStreamEvent::Usage {1, 2, 3}}};
    journal.created_at = created_at;
    journal.updated_at = created_at + 1;
    if (status == LocalAgentRunStatus::Interrupted) journal.error = interrupted;
    if (status == LocalAgentRunStatus::Succeeded || status == LocalAgentRunStatus::Partial
        || status == LocalAgentRunStatus::Canceled) {
        journal.result = PersistedMotionAgentResult {.run_id = journal.run_id,
            .message = "Result of " + journal.run_id,
            .partial = status == LocalAgentRunStatus::Partial,
            .changed = true,
            .changed_paths = {"code/a.js"},
            .selected_scene_id = std::nullopt,
            .model = journal.request.model,
            .request_id = std::nullopt};
    }
    return journal;
}

// Writes straight to disk without a live run or a lock. It returns void because ASSERT_TRUE needs
// that.
void put(CommandRunHarness& h, const LocalAgentRunJournal& journal)
{
    ASSERT_TRUE(write_journal(journal_path(h.store().folder, journal.run_id), journal));
}

} // namespace

// The journal holds only started and usage; the third message is made from the stored status and
// result when the run is resumed.
TEST(ResumeMotionAgent, FinishedRunsReplayTheirEventsAndEndWithTheirResultAndTheCurrentProject)
{
    struct Case {
        LocalAgentRunStatus status;
        const char* last_type;
        bool partial;
    };
    for (const Case& c : {Case {LocalAgentRunStatus::Succeeded, "done", false},
             Case {LocalAgentRunStatus::Partial, "done", true},
             Case {LocalAgentRunStatus::Canceled, "stopped", false}}) {
        SCOPED_TRACE(status_name(c.status));
        CommandRunHarness h;
        put(h, stored("run-a", c.status, 10));
        const Resumed r = resume(h, "run-a");
        EXPECT_EQ(r.types, std::vector<std::string>({"started", "usage", c.last_type}));
        ASSERT_TRUE(r.reply_value.is_object()) << r.reply;
        EXPECT_EQ(r.reply_value.find("message")->as_string(), "Result of run-a");
        EXPECT_EQ(r.reply_value.find("partial")->as_bool(), c.partial);
        // The stored result names no project, so this one must come from the project that is open
        // now.
        EXPECT_EQ(r.reply_value.find("project")->find("root")->as_string(), h.root.string());
        if (c.status == LocalAgentRunStatus::Canceled)
            EXPECT_EQ(r.messages.back().find("runId")->as_string(), "run-a");
        else
            EXPECT_EQ(*r.messages.back().find("result"), r.reply_value);
    }
}

TEST(ResumeMotionAgent, FailedRunsSendTheirErrorAndMissingResultsOrRunsSayWhy)
{
    CommandRunHarness h;
    // No error text is stored for this run, so both the error event and the reply fall back to the
    // same general sentence.
    LocalAgentRunJournal failed = stored("run-f", LocalAgentRunStatus::Failed, 10);
    put(h, failed);
    LocalAgentRunJournal no_result = stored("run-n", LocalAgentRunStatus::Succeeded, 11);
    no_result.result.reset();
    put(h, no_result);

    Resumed r = resume(h, "run-f");
    EXPECT_EQ(r.types, std::vector<std::string>({"started", "usage", "error"}));
    EXPECT_EQ(r.reply, "error: The desktop agent run ended before it produced a result.");
    EXPECT_EQ(r.messages.back().find("message")->as_string(),
        "The desktop agent run ended before it produced a result.");

    // The events are replayed, but with no result there is no closing event; the reply names the
    // run instead.
    r = resume(h, "run-n");
    EXPECT_EQ(r.types, std::vector<std::string>({"started", "usage"}));
    EXPECT_EQ(r.reply, "error: Desktop agent run run-n has no persisted terminal result.");

    r = resume(h, "run-missing");
    EXPECT_TRUE(r.types.empty());
    EXPECT_EQ(r.reply, "null");

    // A journal name that is a link naming nothing is no run either.
    fs::create_symlink(h.store().folder / "gone.json", journal_path(h.store().folder, "run-dangling"));
    r = resume(h, "run-dangling");
    EXPECT_TRUE(r.types.empty());
    EXPECT_EQ(r.reply, "null");

    // A malformed id is an error, while a well-formed id that names no run replies null.
    r = resume(h, "bad/id");
    EXPECT_EQ(r.reply, "error: The agent run id contains unsupported characters.");
}

// The journal says Running but no live run holds it. The first resume must report that as an
// interruption and also write the new status and error to disk.
TEST(ResumeMotionAgent, ARunLeftRunningByAnEndedProcessIsMarkedInterruptedOnce)
{
    CommandRunHarness h;
    put(h, stored("run-r", LocalAgentRunStatus::Running, 10));
    const fs::path path = journal_path(h.store().folder, "run-r");

    Resumed r = resume(h, "run-r");
    EXPECT_EQ(r.types, std::vector<std::string>({"started", "usage", "error"}));
    EXPECT_EQ(r.reply, "error: " + interrupted);
    auto journal = read_journal(path, "legacy");
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->status, LocalAgentRunStatus::Interrupted);
    EXPECT_EQ(journal->error, interrupted);

    // The file is compared whole, so the second resume may not even touch an update time.
    const std::string after_first = test_support::read_text(path);
    r = resume(h, "run-r");
    EXPECT_EQ(r.reply, "error: " + interrupted);
    EXPECT_EQ(r.messages.back().find("message")->as_string(), interrupted);
    EXPECT_EQ(test_support::read_text(path), after_first);
}

TEST(ResumeMotionAgent, ALiveRunInTheTableIsFollowedToItsOutcome)
{
    CommandRunHarness h;
    // The fixture uses the application's own conversations folder and project, and its two events
    // are sent before the run enters the table, so the resume has to replay them instead of seeing
    // them arrive.
    test_support::AgentRunFixture run(h.conversations(), h.root);
    ASSERT_TRUE(run.sink.send({AgentStreamEvent::Started {"run-1"}}));
    ASSERT_TRUE(run.sink.send({AgentStreamEvent::TextDelta {"Hi"}}));
    (*h.state().agent_runs.lock())->insert("run-1", app::AgentRunControl(run.handle));

    // Uses start and not run, because run waits for the application to go idle, which cannot
    // happen until the live run is ended further down.
    h.start("resume_motion_agent", {{"runId", "run-1"}, {"onEvent", "$channel"}});
    // Both buffered events replayed: the resume is attached and waits for the outcome.
    ASSERT_TRUE(h.wait_for_lines(2));
    model::MotionAgentResult result;
    result.run_id = "run-1";
    result.message = "All done.";
    ASSERT_TRUE(test_support::end_run(run.handle, AgentRunTerminal::completed(result)));
    const Resumed r = split(h.finish());
    EXPECT_EQ(r.types, std::vector<std::string>({"started", "textDelta", "done"}));
    ASSERT_TRUE(r.reply_value.is_object()) << r.reply;
    EXPECT_EQ(r.reply_value.find("message")->as_string(), "All done.");

    // Once ended, a resume replays everything up to the end and answers at once, without a project.
    **h.state().project_root.lock() = std::nullopt;
    const Resumed again = resume(h, "run-1");
    EXPECT_EQ(again.types, r.types);
    EXPECT_EQ(again.reply, r.reply);
}

// The run ends without having sent an event, so the error is the only message, and the failure
// text reaches the reply unchanged.
TEST(ResumeMotionAgent, ALiveRunThatFailsRepliesWithItsFailure)
{
    CommandRunHarness h;
    test_support::AgentRunFixture run(h.conversations(), h.root);
    (*h.state().agent_runs.lock())->insert("run-1", app::AgentRunControl(run.handle));
    ASSERT_TRUE(test_support::end_run(run.handle, AgentRunTerminal::failed("The provider refused the key.")));
    const Resumed r = resume(h, "run-1");
    EXPECT_EQ(r.types, std::vector<std::string>({"error"}));
    EXPECT_EQ(r.reply, "error: The provider refused the key.");
}

TEST(AgentRunControl, ReleasingTheControlInterruptsARunThatHasNotEnded)
{
    // Outlives the control in the inner block, so the journal, handle and channel can be read
    // after the control's destructor has interrupted the run.
    test_support::AgentRunFixture run;
    {
        app::AgentRunControl control(run.handle);
    }
    EXPECT_EQ(run.journal().status, LocalAgentRunStatus::Interrupted);
    EXPECT_TRUE(run.handle.is_terminal());
    EXPECT_EQ(run.channel->events().back(), AgentStreamEvent {AgentStreamEvent::Error {interrupted}});
}

TEST(ListAgentConversations, ARunningJournalThatNoLiveRunHoldsIsListedAsInterrupted)
{
    CommandRunHarness h;
    put(h, stored("r1", LocalAgentRunStatus::Running, 60, "chat-r", "Left running"));
    // Asks the application anew on each call and returns a copy of the first conversation, since
    // the reply lines are gone when the lambda returns.
    const auto listed = [&] {
        const auto lines = h.run("list_agent_conversations", {});
        return lines.at(0).find("reply")->as_array().at(0);
    };
    {
        // The outer check is for the attempt itself, the inner one for the lock being obtained.
        // Holding it makes the run count as live; the end of the block releases it, and the same
        // run is then listed as not active.
        auto lock = desktop_agent_runs::RunLock::try_acquire(h.store().folder, "r1");
        ASSERT_TRUE(lock && *lock);
        EXPECT_TRUE(listed().find("active")->as_bool());
        EXPECT_EQ(listed().find("lastStatus")->as_string(), "running");
    }
    // Its process ended (killed, or its last journal write refused by a full disk).
    EXPECT_FALSE(listed().find("active")->as_bool());
    EXPECT_EQ(listed().find("lastStatus")->as_string(), "error");
    const auto messages = h.run("list_agent_messages", {});
    EXPECT_EQ(messages.at(0).find("reply")->as_array().at(1).find("text")->as_string(), interrupted);
}

TEST(ListAgentConversations, RunsAreGroupedTitledPreviewedAndActiveOnesComeFirst)
{
    CommandRunHarness h;
    const std::string long_text(70, 'x');
    // "chat-a": two finished runs, the first with untidy white space.
    put(h, stored("a1", LocalAgentRunStatus::Succeeded, 100, "chat-a", "  Make\n a   title\tcard  "));
    put(h, stored("a2", LocalAgentRunStatus::Interrupted, 300, "chat-a"));
    // "chat-b": a long first request, and a run still going on.
    put(h, stored("b1", LocalAgentRunStatus::Failed, 50, "chat-b", long_text));
    put(h, stored("b2", LocalAgentRunStatus::Running, 60, "chat-b", "Now   the outro"));
    // A run is going on only while a live run holds its lock: this test holds it for "b2".
    auto b2_lock = desktop_agent_runs::RunLock::try_acquire(h.store().folder, "b2");
    ASSERT_TRUE(b2_lock && *b2_lock);
    // "chat-c" and "chat-d": inactive with the same update time, ordered by id.
    put(h, stored("d1", LocalAgentRunStatus::Canceled, 400, "chat-d", "Ünïcödé " + std::string(80, 'e')));
    put(h, stored("c1", LocalAgentRunStatus::Succeeded, 400, "chat-c"));

    const auto lines = h.run("list_agent_conversations", {});
    ASSERT_EQ(lines.size(), 1u);
    const json::Value& list = *lines[0].find("reply");
    ASSERT_EQ(list.as_array().size(), 4u);
    std::vector<std::string> ids;
    for (const auto& summary : list.as_array())
        ids.push_back(summary.find("id")->as_string());
    // chat-b leads because it is active, though its last run was created at 60. The others go by
    // latest update: chat-c and chat-d at 401, in id order although chat-d was written first, then
    // chat-a at 301.
    EXPECT_EQ(ids, std::vector<std::string>({"chat-b", "chat-c", "chat-d", "chat-a"}));

    const json::Value& b = list.as_array()[0];
    // The limit is 64 characters with the ellipsis: 70 letters become 63 and one "…".
    EXPECT_EQ(b.find("title")->as_string(), std::string(63, 'x') + "…");
    EXPECT_EQ(b.find("active")->as_bool(), true);
    EXPECT_EQ(b.find("lastStatus")->as_string(), "running");
    // The latest run has no result yet, so its request is the preview, with repeated spaces made
    // one.
    EXPECT_EQ(b.find("lastMessagePreview")->as_string(), "Now the outro");
    EXPECT_EQ(b.find("model")->as_string(), "model-b2");

    const json::Value& a = list.as_array()[3];
    // The title and creation time come from the first run, and the model, status and preview from
    // the last. The update time is 300 + 1, and two runs count as four messages.
    EXPECT_EQ(json::to_compact(a),
        fmt::format(
            R"({{"id":"chat-a","title":"Make a title card","createdAt":100,"updatedAt":301,"messageCount":4,)"
            R"("runCount":2,"lastMessagePreview":{},"lastStatus":"error","active":false,"truncated":false,)"
            R"("provider":"openrouter","model":"model-a2"}})",
            json::quote_json(text::bounded(interrupted, 96))));
    // The title limit counts characters and size() counts bytes. The prefix is 8 characters, so 55
    // letters bring it to 63, and the ellipsis adds 3 bytes in UTF-8.
    EXPECT_EQ(list.as_array()[2].find("title")->as_string().size(), std::string("Ünïcödé ").size() + 55 + 3);
}

TEST(ListAgentMessages, EachRunGivesAUserAndAnAssistantMessageOldestFirst)
{
    CommandRunHarness h;
    LocalAgentRunJournal done = stored("a1", LocalAgentRunStatus::Succeeded, 100, "chat-a");
    // Without a stored result, a succeeded run's assistant message falls back to a fixed sentence.
    done.result.reset();
    put(h, done);
    put(h, stored("b1", LocalAgentRunStatus::Running, 200, "chat-b"));
    // A run is going on only while a live run holds its lock: this test holds it for "b1".
    auto b1_lock = desktop_agent_runs::RunLock::try_acquire(h.store().folder, "b1");
    ASSERT_TRUE(b1_lock && *b1_lock);
    put(h, stored("a2", LocalAgentRunStatus::Canceled, 300, "chat-a"));

    auto messages = [&](json::Object args) {
        return json::to_compact(*h.run("list_agent_messages", args)[0].find("reply"));
    };
    // b1 lies between the two runs in time and must be left out. A canceled run's assistant
    // message is "stopped", while its user message is still "complete".
    EXPECT_EQ(messages({{"conversationId", "chat-a"}}),
        R"([{"id":"a1:user","role":"user","text":"Request a1","status":"complete"},)"
        R"({"id":"a1:assistant","role":"assistant","text":"Project changes are complete.","status":"complete"},)"
        R"({"id":"a2:user","role":"user","text":"Request a2","status":"complete"},)"
        R"({"id":"a2:assistant","role":"assistant","text":"Result of a2","status":"stopped"}])");
    EXPECT_EQ(messages({{"conversationId", "chat-z"}}), "[]");
    const auto all = h.run("list_agent_messages", {})[0].find("reply")->as_array();
    // Without an id the runs of both conversations are mixed by creation time: a1 at 0 and 1, b1
    // at 2 and 3, a2 at 4 and 5.
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[2].find("id")->as_string(), "b1:user");
    EXPECT_EQ(all[3].find("text")->as_string(), "Working on this request…");
    EXPECT_EQ(all[3].find("status")->as_string(), "running");

    const auto bad = h.run("list_agent_messages", {{"conversationId", std::string(129, 'c')}});
    EXPECT_EQ(
        bad[0].find("error")->as_string(), "The agent conversation id contains unsupported characters.");
}

TEST(ListAgentConversations, RunsWithoutAConversationIdShareTheProjectsLegacyConversation)
{
    CommandRunHarness h;
    for (const char* id : {"r1", "r2"}) {
        // Each run is ended before its fixture goes away, and both fail; the requests carry no
        // conversation id, so the runs meet under the store's legacy id.
        test_support::AgentRunFixture run(h.conversations(), h.root, test_support::sample_agent_request(id));
        ASSERT_TRUE(test_support::end_run(run.handle, AgentRunTerminal::failed("no")));
    }
    const auto list = h.run("list_agent_conversations", {})[0].find("reply")->as_array();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].find("id")->as_string(), h.store().legacy_conversation_id);
    EXPECT_EQ(list[0].find("runCount")->as_unsigned(), 2u);
}

namespace {

// `text` repeated until it is `bytes` long.
std::string filled(std::string_view text, size_t bytes)
{
    std::string out;
    out.reserve(bytes + text.size());
    // Whole copies are added until the size is reached, then the excess is cut off, which the
    // reserve allows for. The text must not be empty, or the loop would not end; the cut can fall
    // inside a multi-byte character, so callers pass ASCII.
    while (out.size() < bytes)
        out += text;
    out.resize(bytes);
    return out;
}

size_t reply_bytes(const std::vector<json::Value>& lines)
{
    return json::to_compact(*lines.at(0).find("reply")).size();
}

} // namespace

TEST(ListAgentMessages, ManyLargeJournalsReplyWithinTheListingsBytesEachTextCutToItsShareWithTheNote)
{
    CommandRunHarness h;
    // As older versions wrote them: the request's and the result's texts whole, 100 KB each.
    std::vector<std::string> requests;
    std::vector<std::string> results;
    for (int i = 0; i < 100; ++i) {
        const std::string id = fmt::format("r{:03}", i);
        // The id in the text makes each one different, so a text listed under the wrong run would
        // fail the comparison.
        requests.push_back(filled(fmt::format("Request {} asks for a scene. ", id), 100'000));
        results.push_back(filled(fmt::format("Result {} made a scene. ", id), 100'000));
        // Creation times rise with i, which puts run i's request at index 2i and its result at 2i
        // + 1.
        LocalAgentRunJournal journal
            = stored(id, LocalAgentRunStatus::Succeeded, 100 + i, "chat", requests.back());
        journal.result->message = results.back();
        put(h, journal);
    }
    const auto lines = h.run("list_agent_messages", {});
    ASSERT_NE(lines.at(0).find("reply"), nullptr) << json::to_compact(lines.at(0));
    const auto& messages = lines.at(0).find("reply")->as_array();
    ASSERT_EQ(messages.size(), 200u);
    // Two hundred texts of 40 KiB come to about 7.8 MiB, so the 16 MiB bound also covers the JSON
    // around them.
    EXPECT_LT(reply_bytes(lines), 16u * 1024 * 1024);
    // Two hundred texts of 64 KiB each are past the 8 MiB of the reply's texts: each gets its share,
    // 41,943 bytes of which the note's room leaves 40 KiB.
    for (size_t i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        // Compared whole, reported by size: a failure should not print megabytes.
        const std::string& request = messages[2 * i].find("text")->as_string();
        const std::string& result = messages[2 * i + 1].find("text")->as_string();
        EXPECT_EQ(request.size(), text::cut_to_bytes(requests[i], 40 * 1024).size());
        EXPECT_TRUE(request == text::cut_to_bytes(requests[i], 40 * 1024));
        EXPECT_EQ(result.size(), text::cut_to_bytes(results[i], 40 * 1024).size());
        EXPECT_TRUE(result == text::cut_to_bytes(results[i], 40 * 1024));
    }
    // One conversation's messages take no more than their whole texts.
    const auto conversation = h.run("list_agent_messages", {{"conversationId", "chat"}});
    // All runs are in one conversation, so asking for it by id must give as many bytes as asking
    // for everything.
    EXPECT_EQ(reply_bytes(conversation), reply_bytes(lines));
    const auto summaries = h.run("list_agent_conversations", {});
    ASSERT_EQ(summaries.at(0).find("reply")->as_array().size(), 1u);
    EXPECT_EQ(summaries.at(0).find("reply")->as_array()[0].find("runCount")->as_unsigned(), 100u);
}

TEST(ListAgentMessages, AnOlderJournalWithAMessageOfMegabytesListsItCutWithTheNote)
{
    CommandRunHarness h;
    const std::string message = filled("The model answered at length, line after line.\n", 8'300'000);
    LocalAgentRunJournal journal = stored("old", LocalAgentRunStatus::Succeeded, 100, "chat-old");
    journal.result->message = message;
    // Its events of megabytes too, as versions before their limits kept them.
    journal.events.push_back(
        {AgentStreamEvent::SceneBuildSummary {1, 1, 0, 0, 0, false, filled("[{\"", 3'000'000)}});
    put(h, journal);
    // The message and the event text together are 11,300,000 bytes before escaping, so a file
    // below 11,000,000 would mean that writing the journal had already cut one of them.
    ASSERT_GT(fs::file_size(journal_path(h.store().folder, "old")), 11'000'000u);

    const auto messages = h.run("list_agent_messages", {});
    ASSERT_NE(messages.at(0).find("reply"), nullptr) << json::to_compact(messages.at(0));
    const auto& listed = messages.at(0).find("reply")->as_array();
    ASSERT_EQ(listed.size(), 2u);
    const std::string& text = listed[1].find("text")->as_string();
    // With two messages, each share of the 8 MiB would be 4 MiB, so here the limit of 64 KiB for
    // one text decides, not the share.
    EXPECT_EQ(text.size(), text::cut_to_bytes(message, 64 * 1024).size());
    EXPECT_TRUE(text == text::cut_to_bytes(message, 64 * 1024));
    EXPECT_TRUE(text.ends_with("… (cut: longer than the limit of 64 KiB)"));
    EXPECT_EQ(listed[1].find("status")->as_string(), "complete");

    const auto summaries = h.run("list_agent_conversations", {});
    const auto& list = summaries.at(0).find("reply")->as_array();
    ASSERT_EQ(list.size(), 1u);
    // The expected preview is taken from the full message, so the listed one must carry no trace
    // of the 64 KiB cut or its note.
    EXPECT_EQ(list[0].find("lastMessagePreview")->as_string(), text::bounded(message, 96));
    EXPECT_EQ(list[0].find("lastStatus")->as_string(), "complete");
}
