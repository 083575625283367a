/*
 * Sends diagnostic reports for a live agent run through the application's real request lines and
 * checks both the reply and what the run then holds. Each call writes one request, waits for the
 * application to go idle and takes the one output line that came back. The harness also keeps a
 * shared handle on the run's diagnostics, taken when the run entered the table, so a test can see
 * whether a refused report left anything behind. Scene reports are ordered by project revision,
 * while draft reports are kept by request id.
 */
#include "app/headless.h"
#include "app/state.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/agent_run.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace {

// A headless application with one local run "run-1" in its run table at project revision 4.
class ReportHarness {
public:
    ReportHarness()
    {
        bridge::AppConfig config = bridge::AppConfig::build();
        // No test may reach the network: a closed loopback port fails at once.
        config.telemetry_base = "http://127.0.0.1:9";
        bridge::AppFolders folders {
            m_home.path() / "config", m_home.path() / "data", m_home.path() / "cache"};
        m_app = app::HeadlessApp::create(config, folders, [this](std::string_view line) {
            std::lock_guard lock(m_mutex);
            m_lines.emplace_back(line);
        });
        // The table stays locked until the constructor returns, which keeps the reference from
        // insert usable; only the shared diagnostics pointer is kept past that point.
        auto runs = m_app->state().agent_runs.lock();
        app::AgentRunControl& control = (*runs)->insert("run-1", app::AgentRunControl(m_run.handle));
        // Revision 4 leaves room on both sides: tests send 3 as an older report, 4 as a current
        // one and 5 as one that is too new.
        control.handles.revision->store(4);
        m_diagnostics = control.handles.diagnostics;
    }

    // The reply of one command whose arguments are given as JSON text: the compact reply, or
    // "error: <text>".
    std::string call(std::string_view command, std::string_view args)
    {
        auto parsed = json::parse(args);
        EXPECT_TRUE(parsed) << args;
        json::Object request {{"id", "t"}, {"cmd", command}, {"args", std::move(*parsed)}};
        m_app->run_line(json::to_compact(json::Value(std::move(request))));
        // Output arrives through the callback, which takes m_mutex, so the wait must come before
        // the lock: holding the mutex here would block the line being waited for.
        m_app->wait_idle();
        std::lock_guard lock(m_mutex);
        EXPECT_EQ(m_lines.size(), 1u);
        auto line = json::parse(m_lines.empty() ? "null" : m_lines.back());
        m_lines.clear();
        if (!line || !line->is_object()) return "(no reply line)";
        if (const json::Value* error = line->find("error")) return "error: " + error->as_string();
        const json::Value* reply = line->find("reply");
        return reply ? json::to_compact(*reply) : "(no reply)";
    }

    // The scene id is a marker that tells which report was stored. Doubled braces are fmt's escape
    // for literal ones, and the values go in unescaped, so they must not hold quotes or
    // backslashes.
    std::string report(std::string_view run_id, uint64_t revision, std::string_view scene_id)
    {
        return call("report_agent_diagnostics",
            fmt::format(
                R"({{"report":{{"runId":"{}","revision":{},"scenes":[{{"sceneId":"{}","diagnostics":[]}}]}}}})",
                run_id, revision, scene_id));
    }

    std::string draft(std::string_view run_id, std::string_view request_id, std::string_view message)
    {
        return call("report_agent_draft_diagnostics",
            fmt::format(
                R"({{"report":{{"runId":"{}","requestId":"{}","diagnostics":[{{"severity":"error","phase":"compile","message":"{}"}}]}}}})",
                run_id, request_id, message));
    }

    ai::AgentDiagnosticsState stored() { return **m_diagnostics->lock(); }

private:
    test_support::TempDir m_home;
    // The run in the table is a real live run in a folder of its own.
    test_support::AgentRunFixture m_run;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    // Declared after the mutex and the line list, so it is destroyed before them and its callback
    // does not outlive what it writes to.
    std::unique_ptr<app::HeadlessApp> m_app;
    std::shared_ptr<Guarded<ai::AgentDiagnosticsState>> m_diagnostics;
};

// A report newer than the run's revision is an error, one equal to the stored revision replaces
// it, and one older than the stored revision replies false and changes nothing.
TEST(ReportAgentDiagnostics, AcceptsReportsUpToTheRunsRevisionAndNeverGoesBack)
{
    ReportHarness harness;
    EXPECT_EQ(
        harness.report("run-1", 5, "a"), "error: Diagnostic revision 5 is newer than project revision 4.");
    EXPECT_FALSE(harness.stored().latest_received);

    EXPECT_EQ(harness.report("run-1", 4, "first"), "true");
    EXPECT_EQ(harness.stored().latest_scenes.at(0).scene_id, "first");

    EXPECT_EQ(harness.report("run-1", 4, "second"), "true");
    EXPECT_EQ(harness.stored().latest_scenes.at(0).scene_id, "second");

    EXPECT_EQ(harness.report("run-1", 3, "older"), "false");
    auto state = harness.stored();
    EXPECT_TRUE(state.latest_received);
    EXPECT_EQ(state.latest_revision, 4u);
    EXPECT_EQ(state.latest_scenes.at(0).scene_id, "second");
}

TEST(ReportAgentDiagnostics, AnUnknownRunRepliesFalse)
{
    ReportHarness harness;
    EXPECT_EQ(harness.report("run-2", 0, "a"), "false");
    EXPECT_EQ(harness.draft("run-2", "q1", "m"), "false");
}

// Revision 0 is below the run's 4 and still accepted, because nothing is stored yet to be newer
// than it. The latest_received flag is what tells an empty audit from no report at all.
TEST(ReportAgentDiagnostics, AnEmptyScenesListIsStoredAsAnEmptyAudit)
{
    ReportHarness harness;
    EXPECT_EQ(
        harness.call("report_agent_diagnostics", R"({"report":{"runId":"run-1","revision":0,"scenes":[]}})"),
        "true");
    EXPECT_TRUE(harness.stored().latest_received);
    EXPECT_TRUE(harness.stored().latest_scenes.empty());
}

TEST(ReportAgentDiagnostics, RunIdsOutsideTheAllowedCharactersFail)
{
    ReportHarness harness;
    for (std::string id :
        {std::string("run 1"), std::string("run/1"), std::string(), std::string(129, 'a')}) {
        EXPECT_EQ(harness.report(id, 0, "a"), "error: The agent run id contains unsupported characters.")
            << id;
        EXPECT_EQ(
            harness.draft(id, "q1", "m"), "error: The draft diagnostic report contains an unsupported id.")
            << id;
    }
    EXPECT_EQ(
        harness.draft("run-1", "q:1", "m"), "error: The draft diagnostic report contains an unsupported id.");
    EXPECT_EQ(harness.draft("run-1", std::string(129, 'q'), "m"),
        "error: The draft diagnostic report contains an unsupported id.");
    // The limit is 128 characters, inclusive. The 128-letter run id below passes the check too and
    // then replies false because no such run is in the table.
    EXPECT_EQ(harness.draft("run-1", std::string(128, 'q'), "m"), "true");
    EXPECT_EQ(harness.report(std::string(128, 'a'), 0, "a"), "false");
}

TEST(ReportAgentDiagnostics, AReportThatDoesNotReadIsRefusedByTheBridgeAndStoresNothing)
{
    ReportHarness harness;
    struct Case {
        const char* command;
        const char* args;
        const char* error;
    };
    // Where a revision is given it is below the run's 4, so each refusal comes from the shape of
    // the report and not from its revision.
    const Case cases[] = {
        {"report_agent_diagnostics", R"({"report":{"runId":"run-1","revision":1}})",
            "error: invalid args `report` for command `report_agent_diagnostics`: missing field `scenes`"},
        {"report_agent_diagnostics", R"({"report":{"runId":"run-1","scenes":[]}})",
            "error: invalid args `report` for command `report_agent_diagnostics`: missing field `revision`"},
        {"report_agent_diagnostics", R"({"report":{"revision":1,"scenes":[]}})",
            "error: invalid args `report` for command `report_agent_diagnostics`: missing field `runId`"},
        {"report_agent_diagnostics", R"({"report":{"runId":"run-1","revision":1.5,"scenes":[]}})",
            "error: invalid args `report` for command `report_agent_diagnostics`: invalid type: floating "
            "point "
            "`1.5`, expected u64"},
        {"report_agent_draft_diagnostics",
            R"({"report":{"runId":"run-1","requestId":"q","diagnostics":null}})",
            "error: invalid args `report` for command `report_agent_draft_diagnostics`: invalid type: null, "
            "expected a sequence"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(harness.call(c.command, c.args), c.error) << c.args;
    auto state = harness.stored();
    EXPECT_FALSE(state.latest_received);
    EXPECT_TRUE(state.drafts.empty());
}

TEST(ReportAgentDraftDiagnostics, StoresTheListUnderItsRequestIdAndASecondReportReplacesIt)
{
    ReportHarness harness;
    EXPECT_EQ(harness.draft("run-1", "q1", "first"), "true");
    EXPECT_EQ(harness.draft("run-1", "q2", "other"), "true");
    EXPECT_EQ(harness.draft("run-1", "q1", "second"), "true");
    auto state = harness.stored();
    // Three reports under two ids leave two entries, and q1 holds one finding: the second list
    // replaced the first instead of being added to it.
    ASSERT_EQ(state.drafts.size(), 2u);
    ASSERT_EQ(state.drafts.at("q1").size(), 1u);
    EXPECT_EQ(state.drafts.at("q1").at(0).message, "second");
    EXPECT_EQ(state.drafts.at("q2").at(0).message, "other");
    EXPECT_FALSE(state.latest_received);
}

} // namespace
