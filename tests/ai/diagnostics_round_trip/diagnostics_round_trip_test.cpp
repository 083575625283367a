/*
 * Both halves of an exchange are driven here: a request that sends an event and then waits on a
 * run's shared store, and the report commands that fill that store. RoundTrip sets up one live run
 * in a headless application; the test's own thread usually makes the request while a fake front
 * end thread reads the event and answers through the dispatcher. Substitute clocks let a test
 * count looks at the store, reach a limit without real waiting, or see which thread pauses. A
 * front end has to be started before the request, because the request blocks until an answer, a
 * cancel or its limit.
 */
#include "ai/diagnostics_round_trip/diagnostics_round_trip.h"
#include "app/state.h"
#include "model/agent_stream_event.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/tasks.h"
#include "support/agent_run.h"
#include "support/headless_harness.h"
#include "support/sample_project.h"

#include <condition_variable>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using model::AgentStreamEvent;

// A monotonic clock for the waits that moves `step` per reading and counts its readings, so a test
// can wait until a wait has looked at the store again, and a time-out needs no real time.
class CountingClock final : public ai::WaitClock {
public:
    // The default step of zero keeps time standing still, so a wait on such a clock cannot reach
    // its limit and has to end through an answer or a cancel.
    explicit CountingClock(std::chrono::milliseconds step = {})
        : m_step(step)
    {
    }

    // The count goes up before the time is worked out, so the first reading is one step and not
    // zero. With a step of 8 s the readings are 8, 16 and 24 s, which a wait sees as 0, 8 and 16 s
    // passed since its start.
    tasks::Clock::time_point now() const override
    {
        std::lock_guard lock(m_mutex);
        ++m_readings;
        // Wakes a test thread that sits in `wait_for_readings` on the same mutex.
        m_read.notify_all();
        return tasks::Clock::time_point {} + m_step * m_readings;
    }

    // Takes the lock because a wait may be reading the clock on another thread; the result serves
    // as `since` for `wait_for_readings`.
    size_t readings() const
    {
        std::lock_guard lock(m_mutex);
        return m_readings;
    }

    // Returns once the clock has been read `count` more times than `since`; a wait reads it once
    // per look, after the look. Generous hang guard only.
    bool wait_for_readings(size_t since, size_t count) const
    {
        std::unique_lock lock(m_mutex);
        // The predicate is checked before sleeping and after each wake-up, so readings made before
        // this call count too and a spurious wake-up does not end the wait. False means the guard
        // time ran out.
        return m_read.wait_for(lock, std::chrono::seconds(60), [&] { return m_readings >= since + count; });
    }

private:
    const std::chrono::milliseconds m_step;
    // Mutable, like the members below, because `now` is const in the interface but has to count.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_read;
    mutable size_t m_readings = 0;
};

// The severity is passed on exactly as given, so a test can also send spellings such as "Error" or
// "warn" and check that they are not counted.
model::SceneDiagnostic finding(std::string severity, std::string message = "m")
{
    model::SceneDiagnostic out;
    out.severity = std::move(severity);
    out.phase = "runtime";
    out.message = std::move(message);
    return out;
}

// An empty vector gives an empty array, which is still a valid draft report and not a missing one.
json::Value findings_json(const std::vector<model::SceneDiagnostic>& findings)
{
    json::Array out;
    for (const auto& f : findings)
        out.push_back(f.to_json());
    return out;
}

// A headless application with a sample project of scenes "intro" and "outro" and the live local
// run "run-1" at project revision 7 in its run table. The run's events reach its channel, which a
// fake front end thread reads; it answers through the real dispatcher, as the editor's page does.
class RoundTrip {
public:
    // Reports are compared with this number: 6 is accepted but too old to end a wait, 7 is
    // current, and 8 is refused.
    static constexpr uint64_t revision = 7;

    RoundTrip()
        : m_run(m_harness.state().agent_conversations_dir, m_harness.home() / "project")
    {
        // Both scenes have to be on disk before an audit runs, since the audit loads the project
        // from `root()` and compares the report's scene ids with it.
        test_support::write_sample_project(
            m_run.project, {test_support::sample_scene("intro"), test_support::sample_scene("outro")});
        // The guard holds the run table until the constructor ends; report commands need the same
        // table, so they can run only after that.
        auto runs = m_harness.state().agent_runs.lock();
        auto& control = (*runs)->insert("run-1", app::AgentRunControl(m_run.handle));
        control.handles.revision->store(revision);
        // The copied handles point at the same revision, cancel flag and store as the table's
        // entry. That is how a report made through the dispatcher becomes visible to a request
        // made with `run()`.
        m_handles = control.handles;
    }

    // Joins before any member is destroyed, as the thread still uses the channel and the harness.
    // Destroying a joinable std::thread would end the process.
    ~RoundTrip()
    {
        if (m_front_end.joinable()) m_front_end.join();
    }

    const std::filesystem::path& root() const { return m_run.project; }
    const ai::RunDiagnosticsHandles& run() const { return m_handles; }
    test_support::HeadlessHarness& harness() { return m_harness; }

    // Sends into the run's own sink, so the events arrive on the channel that the fake front end
    // and `sent_events` read.
    ai::DiagnosticsEventSender sender() { return ai::run_event_sender(m_run.sink); }

    // Starts the fake front end: it waits for the run's first event on the run's channel and hands
    // it to `answer`.
    void front_end(std::function<void(const AgentStreamEvent&)> answer)
    {
        // Call this at most once per RoundTrip: assigning to a std::thread that is still joinable
        // ends the process.
        m_front_end = std::thread([this, answer = std::move(answer)] {
            // If no event comes, the failure is recorded and the thread returns without answering,
            // so the destructor can still join it.
            if (!m_run.channel->wait_for(1)) {
                ADD_FAILURE() << "no request event reached the front end";
                return;
            }
            answer(m_run.channel->events().front());
        });
    }

    // The events the run has sent so far.
    size_t sent_events() { return m_run.channel->bodies().size(); }

    // The reply of report_agent_diagnostics: "true", "false" or "error: <text>".
    std::string report(
        std::string run_id, uint64_t report_revision, std::vector<model::AgentSceneDiagnostics> scenes)
    {
        json::Array list;
        for (const auto& scene : scenes)
            list.push_back(scene.to_json());
        // The report is nested under "report", the command's one argument, with the camel-case
        // keys the page uses.
        return call("report_agent_diagnostics",
            json::Object {{"report",
                json::Object {
                    {"runId", run_id}, {"revision", report_revision}, {"scenes", std::move(list)}}}});
    }

    // Covers both sample scenes, so the report is complete. All findings go to "intro", and
    // "outro" is listed with none, because leaving it out would make the report incomplete.
    std::string report_all(uint64_t report_revision, const std::vector<model::SceneDiagnostic>& findings = {})
    {
        return report("run-1", report_revision, {{"intro", findings}, {"outro", {}}});
    }

    // A draft report is matched by its request id and carries no revision, unlike the reports of
    // whole projects.
    std::string draft(
        std::string run_id, std::string request_id, const std::vector<model::SceneDiagnostic>& findings)
    {
        return call("report_agent_draft_diagnostics",
            json::Object {{"report",
                json::Object {{"runId", run_id}, {"requestId", request_id},
                    {"diagnostics", findings_json(findings)}}}});
    }

    // Folds success and failure into one string, so a test can compare either with a single
    // expectation.
    std::string call(std::string_view command, json::Object args)
    {
        auto reply = m_harness.call(command, std::move(args));
        return reply ? json::to_compact(*reply) : "error: " + reply.error();
    }

    // Takes the arguments as raw text, for input the typed helpers cannot build, such as a
    // revision given as a string or a missing key. The error is looked for first, then the reply.
    std::string call_text(std::string_view command, std::string_view args)
    {
        const json::Value line = m_harness.reply_line(command, args);
        if (const json::Value* error = line.find("error")) return "error: " + error->as_string();
        const json::Value* reply = line.find("reply");
        return reply ? json::to_compact(*reply) : "(no reply)";
    }

    // The answer of a final audit, summed up: "<errors> errors, <warnings> warnings, <scenes>" or
    // "error: <text>".
    std::string audit(const ai::WaitClock& clock = ai::steady_wait_clock())
    {
        auto audit = ai::request_editor_diagnostic_audit(root(), sender(), m_handles, clock);
        if (!audit) return "error: " + audit.error();
        // Ids are joined in the order of the audit and repeats are kept, so a scene reported twice
        // shows up twice, as in "intro,outro,intro".
        std::string scenes;
        for (const auto& scene : audit->scenes)
            scenes += (scenes.empty() ? "" : ",") + scene.scene_id;
        return fmt::format("{} errors, {} warnings, {}", audit->error_count, audit->warning_count, scenes);
    }

    // Returns a copy made under the lock: the temporary guard lives until the return value has
    // been built. A test can therefore inspect it while other threads go on reporting.
    ai::AgentDiagnosticsState stored() { return **m_handles.diagnostics->lock(); }

private:
    // Has to be declared before `m_run`, whose initialiser takes its directories from the harness;
    // members are built in order of declaration.
    test_support::HeadlessHarness m_harness;
    // The run in the table is a real live run whose channel the fake front end reads.
    test_support::AgentRunFixture m_run;
    ai::RunDiagnosticsHandles m_handles;
    std::thread m_front_end;
};

// Holds no engine name; the request adds "pixi" itself when it builds its event.
const ai::SceneDraft sample_draft {
    "Title card", "export function drawPixiFrame() {}", 90, "scene", 1920, 1080, 30, {"assets/logo.png"}};

// No front end is started, so a needless request would show up as a sent event and, with the flag
// set, as a cancel error.
TEST(EditorDiagnosticAudit, AStoredReportOfTheCurrentRevisionIsUsedWithoutAsking)
{
    RoundTrip trip;
    EXPECT_EQ(trip.report_all(RoundTrip::revision, {finding("error"), finding("warning")}), "true");
    // A stored report is used even after a cancel: the flag is only looked at while waiting.
    trip.run().cancel_requested->store(true);
    EXPECT_EQ(trip.audit(), "1 errors, 1 warnings, intro,outro");
    // Asking again gives the same answer, since using a stored project report does not remove it,
    // whereas a draft answer is taken only once.
    EXPECT_EQ(trip.audit(), "1 errors, 1 warnings, intro,outro");
    EXPECT_EQ(trip.sent_events(), 0u);
    EXPECT_TRUE(trip.stored().latest_received);
}

// The clock's step is zero, so this wait cannot time out, however long the front end takes over
// its three reports.
TEST(EditorDiagnosticAudit, AsksTheFrontEndAndWaitsForAReportOfItsRevision)
{
    RoundTrip trip;
    CountingClock clock;
    // A report one revision behind is stored, but the wait goes on until one of the current
    // revision arrives; the older one would fail the audit, as it covers only one scene.
    trip.front_end([&](const AgentStreamEvent& event) {
        const auto* requested = std::get_if<AgentStreamEvent::DiagnosticsRequested>(&event.data);
        ASSERT_TRUE(requested) << event.body();
        EXPECT_EQ(requested->revision, RoundTrip::revision);
        EXPECT_EQ(requested->project.scenes.size(), 2u);
        EXPECT_EQ(trip.report("run-1", RoundTrip::revision - 1, {{"intro", {}}}), "true");
        const size_t looked = clock.readings();
        // Two more readings are needed. The first may belong to a look made just before the old
        // report was stored; the second follows a look that must have seen it, which proves that
        // the wait did not accept it.
        ASSERT_TRUE(clock.wait_for_readings(looked, 2));
        // A report from the future is refused outright and does not end the wait.
        EXPECT_EQ(trip.report("run-1", RoundTrip::revision + 1, {{"intro", {}}}),
            "error: Diagnostic revision 8 is newer than project revision 7.");
        // Severities are matched exactly: of these five, "error" counts as one error and the two
        // "warning" entries as two warnings, while "Error" and "warn" count as neither.
        EXPECT_EQ(trip.report_all(RoundTrip::revision,
                      {finding("error"), finding("Error"), finding("warn"), finding("warning"),
                          finding("warning")}),
            "true");
    });
    EXPECT_EQ(trip.audit(clock), "1 errors, 2 warnings, intro,outro");
    EXPECT_EQ(trip.stored().latest_revision, RoundTrip::revision);
}

// The stored report has the right revision but lacks "outro". A stored report that does not fit
// leads to a new request, while an unfit answer to that request is an error.
TEST(EditorDiagnosticAudit, AStoredReportThatNoLongerCoversTheProjectIsAskedForAgain)
{
    RoundTrip trip;
    EXPECT_EQ(trip.report("run-1", RoundTrip::revision, {{"intro", {}}}), "true");
    trip.front_end([&](const AgentStreamEvent& event) {
        EXPECT_TRUE(std::holds_alternative<AgentStreamEvent::DiagnosticsRequested>(event.data));
        // Asking empties the slot first.
        EXPECT_FALSE(trip.stored().latest_received);
        // Listing "intro" twice still covers the project. Both entries are kept and their findings
        // are added up, so the error in the second one is counted.
        EXPECT_EQ(trip.report("run-1", RoundTrip::revision,
                      {{"intro", {}}, {"outro", {}}, {"intro", {finding("error")}}}),
            "true");
    });
    EXPECT_EQ(trip.audit(), "1 errors, 0 warnings, intro,outro,intro");
}

TEST(EditorDiagnosticAudit, AReportThatMissesOrAddsAProjectSceneIsIncomplete)
{
    for (const std::vector<model::AgentSceneDiagnostics>& scenes :
        {std::vector<model::AgentSceneDiagnostics> {{"intro", {}}},
            std::vector<model::AgentSceneDiagnostics> {{"intro", {}}, {"outro", {}}, {"extra", {}}}}) {
        // A fresh RoundTrip per case starts with an empty store and channel, so the second case
        // cannot see the first one's report or event.
        RoundTrip trip;
        trip.front_end([&](const AgentStreamEvent&) {
            // The command itself accepts these reports; that scenes are missing or extra only
            // comes out when the audit is put together.
            EXPECT_EQ(trip.report("run-1", RoundTrip::revision, scenes), "true");
        });
        EXPECT_EQ(trip.audit(), "error: The editor returned an incomplete per-scene runtime audit.");
    }
}

TEST(EditorDiagnosticAudit, AnEmptyProjectAndAnEmptyReportGiveAnEmptyAudit)
{
    // Calls the assembling step directly, without an event or a wait. With no project scenes there
    // is nothing to cover, so an empty report is complete.
    auto audit = ai::assemble_editor_diagnostic_audit(model::LoadedProject {}, {});
    ASSERT_TRUE(audit) << audit.error();
    EXPECT_TRUE(audit->scenes.empty());
    EXPECT_EQ(audit->error_count, 0u);
    EXPECT_EQ(audit->warning_count, 0u);
}

TEST(EditorDiagnosticAudit, EndsWithItsCancelAndTimeOutTexts)
{
    {
        RoundTrip trip;
        // The flag is set only once the event has arrived, so the request is already past its
        // check for a stored report.
        trip.front_end([&](const AgentStreamEvent&) { trip.run().cancel_requested->store(true); });
        EXPECT_EQ(trip.audit(), "error: The final diagnostic audit was canceled.");
    }
    {
        RoundTrip trip;
        const CountingClock jumping(std::chrono::seconds(5));
        EXPECT_EQ(trip.audit(jumping),
            "error: The editor did not return the final Pixi runtime audit within 10 seconds.");
        // Started at 5 s, looked at 10 s (5 s passed) and at 15 s (10 s passed).
        EXPECT_EQ(jumping.readings(), 3u);
        // One event although the store was looked at twice: the request is sent once and not
        // repeated at each look.
        EXPECT_EQ(trip.sent_events(), 1u);
    }
}

TEST(EditorDiagnosticAudit, LoadSendAndLockFailuresAreItsTexts)
{
    RoundTrip trip;
    // Stands in for a sender whose journal fails. The request puts its own prefix before this text
    // and returns without waiting.
    const auto failing
        = [](AgentStreamEvent) -> Result<void> { return fail("Desktop agent journal lock was poisoned."); };
    auto sent = ai::request_editor_diagnostic_audit(trip.root(), failing, trip.run());
    EXPECT_EQ(sent.error(), "Could not request editor diagnostics: Desktop agent journal lock was poisoned.");
    auto draft = ai::request_scene_draft_diagnostics("d1", sample_draft, failing, trip.run());
    EXPECT_EQ(draft.error(),
        "Could not request local scene-draft validation: Desktop agent journal lock was poisoned.");

    // A project that cannot be loaded ends the audit before anything is sent, as the event count
    // below confirms.
    auto missing = ai::request_editor_diagnostic_audit(trip.root() / "missing", trip.sender(), trip.run());
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().empty());
    EXPECT_EQ(trip.sent_events(), 0u);

    try {
        // The guard is destroyed while the exception unwinds, and that marks the state as
        // poisoned; leaving the scope normally would not. From then on each lock attempt gives an
        // error.
        auto held = trip.run().diagnostics->lock();
        throw std::runtime_error("abandoned mid-change");
    } catch (const std::runtime_error&) {
    }
    const std::string poisoned = "Agent diagnostic state lock was poisoned.";
    // Both requests and both report commands go through this lock, so all four have to pass on the
    // same text.
    EXPECT_EQ(ai::request_editor_diagnostic_audit(trip.root(), trip.sender(), trip.run()).error(), poisoned);
    EXPECT_EQ(
        ai::request_scene_draft_diagnostics("d1", sample_draft, trip.sender(), trip.run()).error(), poisoned);
    EXPECT_EQ(trip.report_all(RoundTrip::revision), "error: " + poisoned);
    EXPECT_EQ(trip.draft("run-1", "d1", {}), "error: " + poisoned);
}

TEST(SceneDraftDiagnostics, TheFrontEndsAnswerIsReturnedAndTakenOnce)
{
    RoundTrip trip;
    trip.front_end([&](const AgentStreamEvent& event) {
        const auto* requested = std::get_if<AgentStreamEvent::DraftDiagnosticsRequested>(&event.data);
        ASSERT_TRUE(requested) << event.body();
        // Compares the whole event, which pins the hand-over of each draft field as well as the
        // engine "pixi" that the request fills in.
        EXPECT_EQ(*requested,
            (AgentStreamEvent::DraftDiagnosticsRequested {"draft-1", "Title card",
                "export function drawPixiFrame() {}", 90, "pixi", "scene", 1920, 1080, 30,
                {"assets/logo.png"}}));
        EXPECT_EQ(trip.draft("run-1", "draft-1", {finding("error", "first")}), "true");
    });
    auto found = ai::request_scene_draft_diagnostics("draft-1", sample_draft, trip.sender(), trip.run());
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->at(0).message, "first");
    // Taking the answer also removes it from the store, so a later request with the same id cannot
    // be served the old findings.
    EXPECT_FALSE(trip.stored().drafts.contains("draft-1"));
}

// A clock that notes the thread of each reading and of each pause.
class ThreadNotingClock final : public ai::WaitClock {
public:
    // Time stands still here, so a limit is never reached.
    tasks::Clock::time_point now() const override
    {
        note();
        return {};
    }

    // Returns at once; with true the wait goes on to its next look.
    bool pause(std::chrono::milliseconds, std::stop_token) const override
    {
        note();
        return true;
    }

    std::vector<std::thread::id> threads() const
    {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }

private:
    void note() const
    {
        std::lock_guard lock(m_mutex);
        m_threads.push_back(std::this_thread::get_id());
    }

    mutable std::mutex m_mutex;
    mutable std::vector<std::thread::id> m_threads;
};

TEST(SceneDraftDiagnostics, AnAnswerGivenWhileTheRequestIsSentIsTakenWithoutLeavingTheCallersThread)
{
    RoundTrip trip;
    // Sends the real event and then answers before returning, so the report is stored ahead of the
    // first look. This works only if the request drops leftovers before it sends and does not hold
    // the store's lock while sending; otherwise the answer would be lost or the call would block.
    const ai::DiagnosticsEventSender answering = [&, send = trip.sender()](AgentStreamEvent event) {
        auto sent = send(std::move(event));
        EXPECT_EQ(trip.draft("run-1", "draft-4", {finding("error", "at once")}), "true");
        return sent;
    };
    const ThreadNotingClock clock;

    auto found = ai::request_scene_draft_diagnostics("draft-4", sample_draft, answering, trip.run(), clock);

    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().message, "at once");
    // A single entry means one reading, at the start, and no pause: the first look found the
    // answer, so no further reading was needed.
    EXPECT_EQ(clock.threads(), std::vector<std::thread::id> {std::this_thread::get_id()});
    EXPECT_FALSE(trip.stored().drafts.contains("draft-4"));
}

TEST(SceneDraftDiagnostics, AWaitBeyondTheFirstLookPausesOffTheCallersThread)
{
    RoundTrip trip;
    const CountingClock jumping(std::chrono::seconds(8));
    const auto caller = std::this_thread::get_id();
    // Starts out as the caller's id, so the last check also fails if no pause happens at all.
    std::thread::id paused_on = caller;
    // Wraps the counting clock instead of deriving from it, since CountingClock is final. Time is
    // forwarded, and only the pause is replaced.
    class PauseThreadClock final : public ai::WaitClock {
    public:
        PauseThreadClock(const CountingClock& inner, std::thread::id& paused_on)
            : m_inner(inner)
            , m_paused_on(paused_on)
        {
        }
        tasks::Clock::time_point now() const override { return m_inner.now(); }
        bool pause(std::chrono::milliseconds, std::stop_token) const override
        {
            // Written on the pausing thread and read by the test only after the request has
            // returned.
            m_paused_on = std::this_thread::get_id();
            return true;
        }

    private:
        const CountingClock& m_inner;
        std::thread::id& m_paused_on;
    } clock(jumping, paused_on);

    auto result
        = ai::request_scene_draft_diagnostics("draft-5", sample_draft, trip.sender(), trip.run(), clock);

    EXPECT_EQ(result.error(), "The local renderer did not return scene-draft diagnostics within 15 seconds.");
    // The start, the first look's reading, then one reading per look after each pause: 0, 8, 16 s.
    EXPECT_EQ(jumping.readings(), 3u);
    // A pause may last a while, so it must not hold up the thread that made the request.
    EXPECT_NE(paused_on, caller);
}

TEST(SceneDraftDiagnostics, ALaterReportReplacesAnEarlierOneAndALeftoverIsDroppedByTheNextRequest)
{
    RoundTrip trip;
    // Reports are stored even when no request is pending. The second one replaces the whole list
    // instead of adding to it, which leaves two findings and not three.
    EXPECT_EQ(trip.draft("run-1", "draft-2", {finding("error", "old")}), "true");
    EXPECT_EQ(trip.draft("run-1", "draft-2", {finding("warning", "new"), finding("error", "newer")}), "true");
    ASSERT_EQ(trip.stored().drafts.at("draft-2").size(), 2u);
    EXPECT_EQ(trip.stored().drafts.at("draft-2")[0].message, "new");

    // The leftover is not taken for the new request: the wait runs until its limit.
    const CountingClock jumping(std::chrono::seconds(8));
    auto result
        = ai::request_scene_draft_diagnostics("draft-2", sample_draft, trip.sender(), trip.run(), jumping);
    EXPECT_EQ(result.error(), "The local renderer did not return scene-draft diagnostics within 15 seconds.");
    // Neither the leftover nor an empty entry stays behind after the time-out.
    EXPECT_FALSE(trip.stored().drafts.contains("draft-2"));
}

TEST(SceneDraftDiagnostics, ACancelEndsTheWait)
{
    RoundTrip trip;
    trip.front_end([&](const AgentStreamEvent&) { trip.run().cancel_requested->store(true); });
    EXPECT_EQ(ai::request_scene_draft_diagnostics("draft-3", sample_draft, trip.sender(), trip.run()).error(),
        "Scene-draft validation was canceled.");
}

TEST(DiagnosticsReports, UnknownRunsBadIdsAndMalformedReportsAreRefused)
{
    RoundTrip trip;
    // A well-formed id of a run that is not in the table is no error; the reply is just "false".
    EXPECT_EQ(trip.report("run-9", 0, {}), "false");
    EXPECT_EQ(trip.draft("run-9", "d1", {}), "false");
    for (const std::string& id :
        {std::string(), std::string(129, 'r'), std::string("run/1"), std::string("run 1")}) {
        EXPECT_EQ(trip.report(id, 0, {}), "error: The agent run id contains unsupported characters.") << id;
        EXPECT_EQ(trip.draft(id, "d1", {}), "error: The draft diagnostic report contains an unsupported id.")
            << id;
        if (!id.empty()) {
            EXPECT_EQ(
                trip.draft("run-1", id, {}), "error: The draft diagnostic report contains an unsupported id.")
                << id;
        }
    }
    // 128 bytes is the longest id allowed. As a request id it is stored; as a run id it passes the
    // check and is then merely unknown.
    EXPECT_EQ(trip.draft("run-1", std::string(128, 'd'), {}), "true");
    EXPECT_EQ(trip.report(std::string(128, 'r'), 0, {}), "false");

    // Only the first 62 characters are compared, which cuts off inside the command's name, so the
    // wording of the parser's detail is left open.
    EXPECT_EQ(trip.call_text("report_agent_diagnostics",
                      R"({"report":{"runId":"run-1","revision":"7","scenes":[]}})")
                  .substr(0, 62),
        "error: invalid args `report` for command `report_agent_diagnos");
    EXPECT_EQ(
        trip.call_text("report_agent_draft_diagnostics", R"({"report":{"runId":"run-1","diagnostics":[]}})"),
        "error: invalid args `report` for command `report_agent_draft_diagnostics`: missing field "
        "`requestId`");
    EXPECT_FALSE(trip.stored().latest_received);

    try {
        // Poisons the run table this time, not the diagnostics store. The commands look up the run
        // first, so even a report for the live run now fails with the table's text.
        auto held = trip.harness().state().agent_runs.lock();
        throw std::runtime_error("abandoned mid-change");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(trip.report_all(0), "error: Agent run state lock was poisoned.");
    EXPECT_EQ(trip.draft("run-1", "d1", {}), "error: Agent run state lock was poisoned.");
}

// A clock whose pauses take no time: it notes the interval of each pause and, at the first one,
// runs `at_first_pause` (the front end's answer), so the wait finds the report at its next look.
class PauseRecordingClock final : public ai::WaitClock {
public:
    explicit PauseRecordingClock(std::function<void()> at_first_pause)
        : m_at_first_pause(std::move(at_first_pause))
    {
    }

    tasks::Clock::time_point now() const override { return {}; }

    bool pause(std::chrono::milliseconds interval, std::stop_token) const override
    {
        // Whether this is the first pause is decided under the lock, but the callback runs after
        // the lock is released, so a whole report command is not carried out while the mutex is
        // held.
        bool first = false;
        {
            std::lock_guard lock(m_mutex);
            m_pauses.push_back(interval);
            first = m_pauses.size() == 1;
        }
        if (first) m_at_first_pause();
        return true;
    }

    std::vector<std::chrono::milliseconds> pauses() const
    {
        std::lock_guard lock(m_mutex);
        return m_pauses;
    }

private:
    std::function<void()> m_at_first_pause;
    mutable std::mutex m_mutex;
    mutable std::vector<std::chrono::milliseconds> m_pauses;
};

TEST(SceneDraftDiagnostics, TheWaitPausesBetweenLooksForTheIntervalTheRunsStoreSets)
{
    using std::chrono::milliseconds;
    // The first case leaves the store untouched and so pins its default of 30 ms; the others set
    // their own interval before the request starts.
    const std::pair<std::optional<milliseconds>, milliseconds> cases[] = {
        {std::nullopt, milliseconds(30)},
        {milliseconds(1), milliseconds(1)},
        {milliseconds(250), milliseconds(250)},
    };
    for (const auto& [set, expected] : cases) {
        RoundTrip trip;
        if (set) (*trip.run().diagnostics->lock())->draft_poll_interval = *set;
        std::string stored;
        const PauseRecordingClock clock(
            [&] { stored = trip.draft("run-1", "draft-1", {finding("error", "late answer")}); });

        const auto found
            = ai::request_scene_draft_diagnostics("draft-1", sample_draft, trip.sender(), trip.run(), clock);

        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(stored, "true");
        ASSERT_EQ(found->size(), 1u);
        EXPECT_EQ(found->front().message, "late answer");
        // Exactly one pause is expected: the first look finds nothing, the pause brings the
        // answer, and the second look takes it.
        EXPECT_EQ(clock.pauses(), std::vector<milliseconds> {expected}) << expected.count();
    }
}

} // namespace
