// Launch reports against a telemetry endpoint on 127.0.0.1.

#include "app/telemetry.h"
#include "app/telemetry_support.h"
#include "platform/json/reader.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using app::TelemetryPreference;
using app::TelemetryRecord;
using test_support::TempDir;
using namespace telemetry_test;

namespace {

// Runs the launch report code against a loopback HTTP server and checks three things together:
// what was sent, what the consent file holds, and what the in-memory record holds. A typical test
// seeds the file, builds an Endpoint, a TestApp pointed at it and a state over the same folder,
// fixes the clock and calls report_launch. That call returns after the exchange is over, so
// results can be read straight away. The server also snapshots the consent file as a request
// arrives, which separates writes made before sending from writes made after the answer. The last
// two tests call send_event directly, with no state or consent file, to pin its error texts.
constexpr int64_t now_ms = 1765000000123;

struct Seen {
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;
    // The consent file as it stood when the request arrived.
    std::optional<std::string> file;
};

using test_support::eventually;

// A telemetry endpoint that records every request and answers with `status`. With `hold` set,
// it waits for TestServer::release before answering.
class Endpoint {
public:
    // The route is registered before the server starts, so no request can find it missing. The
    // handler captures this, so an Endpoint has to stay where it was built.
    explicit Endpoint(std::filesystem::path consent_file, int status = 204, bool hold = false)
        : m_consent_file(std::move(consent_file))
    {
        m_server.routes().Post("/telemetry/v1/desktop",
            [this, status, hold](const httplib::Request& request, httplib::Response& response) {
                {
                    // This scope ends before the hold below. If the lock were kept while the
                    // handler waits, seen() would block until release.
                    std::lock_guard lock(m_mutex);
                    m_seen.push_back({request.method, request.path, request.body, request.headers,
                        read_consent_text(m_consent_file)});
                }
                // Counted only after the request is stored, so a test that sees arrived() == 1
                // will also find that request in seen().
                m_arrived.fetch_add(1);
                if (hold) m_server.held();
                response.status = status;
                response.set_content("{\"ignored\":true}", "application/json");
            });
        m_server.start();
    }

    std::string base() const { return m_server.url(""); }
    int arrived() const { return m_arrived.load(); }
    void release() { m_server.release(); }
    // Returns a copy taken under the lock, because the handler may be appending from a server
    // thread.
    std::vector<Seen> seen() const
    {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    std::filesystem::path m_consent_file;
    TestServer m_server;
    mutable std::mutex m_mutex;
    std::vector<Seen> m_seen;
    std::atomic<int> m_arrived {0};
};

// Builds the exact body expected, so field order and spacing count as well as values. The version
// matches the one TestApp configures, and the architecture is asked of the application so the
// tests do not depend on the build machine.
std::string payload(std::string_view event, int64_t at)
{
    return std::string(R"({"event":")") + std::string(event) + R"(","eventAt":)" + std::to_string(at)
        + R"(,"os":"linux","arch":")" + std::string(app::telemetry::architecture())
        + R"(","appVersion":"0.1.9","channel":"linux-direct"})";
}

TelemetryRecord record_of(app::AppState& state)
{
    // The temporary guard lives until the end of the full expression, so the record is copied out
    // while the lock is still held.
    return (*state.telemetry.lock())->record;
}

} // namespace

TEST(TelemetryReport, TheFirstLaunchWritesTheFileBeforeSendingAndRecordsTheAcceptedReport)
{
    TempDir dir;
    // The test itself does not create the config folder or the file, so the text read back at the
    // end was written by the code under test.
    const auto file = dir / "config" / "telemetry.json";
    Endpoint endpoint(file);
    TestApp app(endpoint.base());
    auto state = make_state(dir / "config");
    timeutil::FakeClock clock;
    clock.set_ms(now_ms);

    app::telemetry::report_launch(app, *state, clock);

    const auto seen = endpoint.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/telemetry/v1/desktop");
    EXPECT_EQ(seen[0].body, payload("first_launch", now_ms));
    // The snapshot already says allowed but not yet sent, which proves the choice reached the disk
    // before the request went out.
    EXPECT_EQ(seen[0].file, file_text("allowed", false, "null"));
    EXPECT_EQ(seen[0].headers.count("Content-Type"), 1u);
    EXPECT_EQ(seen[0].headers.find("Content-Type")->second, "application/json");
    EXPECT_EQ(seen[0].headers.count("Authorization"), 0u);
    EXPECT_EQ(seen[0].headers.count("Cookie"), 0u);
    EXPECT_EQ(read_consent_text(file), file_text("allowed", true, std::to_string(now_ms)));
    EXPECT_EQ(record_of(*state), (TelemetryRecord {TelemetryPreference::Allowed, true, now_ms}));
}

TEST(TelemetryReport, AnUnsetFileIsRewrittenAsAllowedBeforeTheFirstReport)
{
    TempDir dir;
    const auto file = dir / "telemetry.json";
    // The extra note field must not survive: the later checks compare the whole text, and
    // file_text has no such field.
    write_consent_text(file, R"({"preference":"unset","firstLaunchSent":false,"note":"kept nowhere"})");
    Endpoint endpoint(file);
    TestApp app(endpoint.base());
    auto state = make_state(dir.path());
    timeutil::FakeClock clock;
    clock.set_ms(now_ms);

    app::telemetry::report_launch(app, *state, clock);

    const auto seen = endpoint.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, payload("first_launch", now_ms));
    EXPECT_EQ(seen[0].file, file_text("allowed", false, "null"));
    EXPECT_EQ(read_consent_text(file), file_text("allowed", true, std::to_string(now_ms)));
}

TEST(TelemetryReport, AHeartbeatIsSentOnlyOnceSevenDaysHavePassedSinceTheLastAcceptedReport)
{
    // Seven days in milliseconds: 7 * 24 * 60 * 60 * 1000 = 604,800,000.
    constexpr int64_t week = 604'800'000;
    // The limit is inclusive: an age of 604,800,000 ms sends and 604,799,999 does not. A stamp
    // ahead of the clock counts as not due. The two range ends guard the arithmetic, since now_ms
    // minus the smallest int64_t does not fit in an int64_t.
    const struct {
        const char* name;
        std::optional<int64_t> last;
        bool sent;
    } cases[] = {
        {"exactly seven days ago", now_ms - week, true},
        {"one millisecond short of seven days", now_ms - week + 1, false},
        {"in the future", now_ms + 1, false},
        {"now", now_ms, false},
        {"never", std::nullopt, true},
        {"at the start of the signed range", std::numeric_limits<int64_t>::min(), true},
        {"at the end of the signed range", std::numeric_limits<int64_t>::max(), false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        TempDir dir;
        const auto file = dir / "telemetry.json";
        // firstLaunchSent is true in each case, so a report that is due must be a heartbeat, even
        // where the last time is null.
        const auto stored = file_text("allowed", true, test.last ? std::to_string(*test.last) : "null");
        write_consent_text(file, stored);
        Endpoint endpoint(file);
        TestApp app(endpoint.base());
        auto state = make_state(dir.path());
        timeutil::FakeClock clock;
        clock.set_ms(now_ms);

        app::telemetry::report_launch(app, *state, clock);

        const auto seen = endpoint.seen();
        if (test.sent) {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].body, payload("heartbeat", now_ms));
            // The file already holds an explicit choice, so it is still byte for byte the stored
            // text when the heartbeat arrives.
            EXPECT_EQ(seen[0].file, stored);
            EXPECT_EQ(read_consent_text(file), file_text("allowed", true, std::to_string(now_ms)));
            EXPECT_EQ(record_of(*state), (TelemetryRecord {TelemetryPreference::Allowed, true, now_ms}));
        } else {
            EXPECT_TRUE(seen.empty());
            EXPECT_EQ(read_consent_text(file), stored);
            // A report that is not due leaves the old time in place, even one in the future; it is
            // not pulled back to the present.
            EXPECT_EQ(record_of(*state), (TelemetryRecord {TelemetryPreference::Allowed, true, test.last}));
        }
    }
}

TEST(TelemetryReport, AFailedReportChangesNothingAndTheNextOneSendsTheSameEvent)
{
    TempDir dir;
    const auto file = dir / "telemetry.json";
    Endpoint endpoint(file, 500);
    TestApp app(endpoint.base());
    auto state = make_state(dir.path());
    timeutil::FakeClock clock;
    clock.set_ms(now_ms);

    app::telemetry::report_launch(app, *state, clock);
    // Moving the clock by one second shows that the retry takes a fresh time, 1765000001123,
    // rather than resending the first body.
    clock.set_ms(now_ms + 1000);
    app::telemetry::report_launch(app, *state, clock);

    const auto seen = endpoint.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body, payload("first_launch", now_ms));
    EXPECT_EQ(seen[1].body, payload("first_launch", now_ms + 1000));
    // Only the outcome of the report is withheld after a 500. The preference is still stored as
    // allowed, with nothing marked as sent.
    EXPECT_EQ(read_consent_text(file), file_text("allowed", false, "null"));
    EXPECT_EQ(record_of(*state), (TelemetryRecord {TelemetryPreference::Allowed, false, std::nullopt}));
}

TEST(TelemetryReport, ARefusalWhileAReportIsInFlightKeepsTheRecordUnchanged)
{
    TempDir dir;
    const auto file = dir / "telemetry.json";
    Endpoint endpoint(file, 200, /*hold=*/true);
    TestApp app(endpoint.base());
    auto state = make_state(dir.path());
    timeutil::FakeClock clock;
    clock.set_ms(now_ms);

    // The report needs its own thread because report_launch blocks until the held handler answers,
    // and this thread has to refuse in the meantime.
    std::jthread report([&] { app::telemetry::report_launch(app, *state, clock); });
    ASSERT_TRUE(eventually([&] { return endpoint.arrived() == 1; }));
    // The lock is free while the request waits, so the command answers at once.
    const auto reply = app::telemetry::set_telemetry_consent(app, *state, false, clock);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->find("preference")->as_string(), "denied");
    // The refusal queues one task as well. It runs here while the first request is still held, and
    // the count of one request below shows that it sends nothing.
    EXPECT_EQ(app.run_pending(), 1u);
    // Released only after the refusal is stored, so the 200 comes back to a record that is already
    // denied. Releasing earlier could let the report be recorded as sent first.
    endpoint.release();
    report.join();

    EXPECT_EQ(endpoint.seen().size(), 1u);
    EXPECT_EQ(record_of(*state), (TelemetryRecord {TelemetryPreference::Denied, false, std::nullopt}));
    EXPECT_EQ(read_consent_text(file), file_text("denied", false, "null"));
}

TEST(TelemetryReport, ADeniedChoiceSendsNothingAndLeavesTheFileAlone)
{
    TempDir dir;
    const auto file = dir / "telemetry.json";
    // A denied choice in array form, unlike the object that file_text writes. It must be
    // understood as denied and yet not be rewritten in the usual form.
    const std::string stored = R"(["denied",false,null])";
    write_consent_text(file, stored);
    Endpoint endpoint(file);
    TestApp app(endpoint.base());
    auto state = make_state(dir.path());

    app::telemetry::report_launch(app, *state);

    EXPECT_EQ(endpoint.arrived(), 0);
    EXPECT_EQ(read_consent_text(file), stored);
    EXPECT_EQ(app::telemetry::get_telemetry_status(*state)->find("preference")->as_string(), "denied");
}

TEST(TelemetryReport, AllowingAgainStartsAReportThatSendsTheFirstLaunch)
{
    TempDir dir;
    const auto file = dir / "telemetry.json";
    write_consent_text(file, file_text("denied", false, "null"));
    Endpoint endpoint(file);
    TestApp app(endpoint.base());
    auto state = make_state(dir.path());
    timeutil::FakeClock clock;
    clock.set_ms(now_ms);

    const auto reply = app::telemetry::set_telemetry_consent(app, *state, true, clock);
    ASSERT_TRUE(reply) << reply.error();
    // Allowing only queues the report. Nothing reaches the server until run_pending executes the
    // task on this thread, after which the request is complete.
    EXPECT_EQ(endpoint.arrived(), 0);
    EXPECT_EQ(app.run_pending(), 1u);

    const auto seen = endpoint.seen();
    ASSERT_EQ(seen.size(), 1u);
    // The stored record said the first launch was never sent, so the event is first_launch and not
    // a heartbeat.
    EXPECT_EQ(seen[0].body, payload("first_launch", now_ms));
    EXPECT_EQ(read_consent_text(file), file_text("allowed", true, std::to_string(now_ms)));
}

TEST(TelemetrySend, NamesTheStatusOfARefusedReportAndFollowsNoRedirect)
{
    TestServer server;
    std::atomic<int> elsewhere {0};
    server.routes().Post(
        "/telemetry/v1/desktop", [](const httplib::Request& request, httplib::Response& response) {
            // One route serves both calls and picks the answer from the event in the body: a
            // heartbeat gets the redirect, a first launch gets the 500.
            response.status = request.body.find("heartbeat") != std::string::npos ? 302 : 500;
            if (response.status == 302) response.set_header("Location", "/elsewhere");
        });
    server.routes().Post(
        "/elsewhere", [&](const httplib::Request&, httplib::Response&) { elsewhere.fetch_add(1); });
    server.start();
    TestApp app(server.url(""));

    const auto failed = app::telemetry::send_event(app.config(),
        app::TelemetryPayload::describe(app::TelemetryEvent::FirstLaunch, now_ms, app.config()));
    const auto redirected = app::telemetry::send_event(
        app.config(), app::TelemetryPayload::describe(app::TelemetryEvent::Heartbeat, now_ms, app.config()));

    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Telemetry endpoint returned HTTP 500 Internal Server Error.");
    ASSERT_FALSE(redirected);
    // The error names the 302 itself, so the redirect answer is the final result and not a step
    // towards another request.
    EXPECT_EQ(redirected.error(), "Telemetry endpoint returned HTTP 302 Found.");
    EXPECT_EQ(elsewhere.load(), 0);
}

TEST(TelemetrySend, AnEndpointThatCannotBeReachedIsATransportFailure)
{
    TestApp app("http://127.0.0.1:" + std::to_string(closed_port()));

    const auto sent = app::telemetry::send_event(app.config(),
        app::TelemetryPayload::describe(app::TelemetryEvent::FirstLaunch, now_ms, app.config()));

    ASSERT_FALSE(sent);
    // Only the prefix is fixed; the rest of the message is printed if the check fails.
    EXPECT_TRUE(sent.error().starts_with("Could not send telemetry: ")) << sent.error();
}
