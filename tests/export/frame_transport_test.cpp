// How frames travel once the main thread has handed them over: in order, answered only when FFmpeg's
// pipe has taken them, without holding up other commands, and ended at once by cancel or by a
// stall. Small shell scripts stand in for FFmpeg; some never read their input.

#include "export/sessions.h"
#include "export_harness.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using export_test::error;
using export_test::Harness;
using export_test::ok;
using export_test::ProjectShape;
using export_test::request_json;
using export_test::test_frame;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t width = 64;
constexpr uint32_t height = 36;
// Far more than any pipe this test's FFmpeg gets can hold (the kernel's default of 64 KiB, or one
// frame's worth, rounded up to whole pages).
constexpr uint32_t total = 24;

// An FFmpeg that answers detection; for an export it runs `export_body` with "$out" set.
struct Export {
    // `write_limit`: the time limit of every frame's write (nothing: the editor's own).
    explicit Export(std::string_view export_body, std::chrono::milliseconds stall_limit = 10min,
        std::optional<std::chrono::milliseconds> write_limit = std::nullopt)
        : h(ProjectShape {width, height, 30, {{0, total}}})
    {
        EXPECT_EQ(::mkfifo(pid_fifo().c_str(), 0600), 0);
        const fs::path program = export_test::fake_ffmpeg(h.home(), export_body);
        export_::FfmpegProvider::Locations locations {program.string(), std::nullopt};
        locations.stall_timeout = stall_limit;
        if (write_limit) {
            // The floor alone: a frame of these adds less than a millisecond at this rate.
            locations.write_time_floor = *write_limit;
            locations.least_input_rate = uint64_t(1) << 30;
        }
        h.use_ffmpeg(std::move(locations));
        auto begun = ok(h.json_call("begin_export", request_json("Clip", 30, width, height, total)));
        const json::Value* session = begun.find("id");
        id = session && session->is_string() ? session->as_string() : "";
    }

    // Hands frame `index` to the dispatcher and returns at once with its reply to come.
    std::future<bridge::Reply> send(uint32_t index)
    {
        auto promise = std::make_shared<std::promise<bridge::Reply>>();
        auto reply = promise->get_future();
        bridge::Call call;
        call.command = "write_export_frame";
        call.body = test_frame(width, height, index);
        call.headers.add("x-kestrovan-export-session", id);
        call.headers.add("x-kestrovan-frame-index", std::to_string(index));
        call.respond = [promise](bridge::Reply r) { promise->set_value(std::move(r)); };
        EXPECT_TRUE(dispatcher.dispatch(call));
        return reply;
    }

    fs::path output() const { return h.exports() / ("clip-" + id.substr(0, 8) + ".mp4"); }
    // Where FFmpeg writes until the finish gives the file its name.
    fs::path partial() const { return h.exports() / (".clip-" + id.substr(0, 8) + ".mp4.partial"); }

    // For an FFmpeg that starts with `report_pid`: its process id, once it has sent it.
    pid_t read_pid() const
    {
        std::ifstream fifo(pid_fifo());
        pid_t pid = -1;
        fifo >> pid;
        return pid;
    }
    fs::path pid_fifo() const { return h.home() / "ffmpeg.pid"; }

    Harness h;
    app::Dispatcher dispatcher {h.app().state(), h.app()};
    std::string id;
};

// Shell text that sends FFmpeg's process id to the test (read_pid) and waits until it is read.
constexpr std::string_view report_pid = R"(echo $$ > "$(dirname "$0")/ffmpeg.pid";)";

// A reply within the hang guard.
bridge::Reply await(std::future<bridge::Reply>& reply)
{
    if (reply.wait_for(120s) != std::future_status::ready)
        return bridge::Reply::error("(no reply within two minutes)");
    return reply.get();
}

// Sends frames one by one, each once the one before it is answered (as the page does), until one
// is refused or every frame is taken: how many were taken, and the last answer.
std::pair<uint32_t, bridge::Reply> send_in_turn(Export& e)
{
    bridge::Reply reply = bridge::Reply::json_text("null");
    uint32_t taken = 0;
    for (; taken < total; ++taken) {
        auto sent = e.send(taken);
        reply = await(sent);
        if (reply.kind != bridge::Reply::Kind::Json) break;
    }
    return {taken, std::move(reply)};
}

bool process_is_gone(pid_t pid)
{
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

} // namespace

TEST(FrameTransport, FramesHandedInAtOnceReachFfmpegInOrderAndAreAnsweredOnlyOnceItTookThem)
{
    // FFmpeg starts reading only when the test opens the gate.
    test_support::TempDir gate_dir;
    const fs::path gate = gate_dir.path() / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    Export e(fmt::format(R"(read go < '{}'; exec cat > "$out")", gate.string()));
    ASSERT_FALSE(e.id.empty());

    std::vector<std::future<bridge::Reply>> replies;
    std::string expected;
    for (uint32_t i = 0; i < total; ++i) {
        replies.push_back(e.send(i));
        expected += test_frame(width, height, i);
    }
    // Every call has returned, yet the last frame has no answer: FFmpeg has read nothing, the pipe
    // cannot hold two frames, and the refusal of a frame beyond the two that the session holds
    // comes in its turn, after theirs.
    EXPECT_NE(replies.back().wait_for(0s), std::future_status::ready);

    {
        std::ofstream open_gate(gate);
        open_gate << "go\n";
    }
    // The session took the first two at least, then every frame was refused until the caller
    // sends the first one refused again: as beyond the two frames held, or, when the pipe had
    // made room meanwhile, as not the next one.
    uint32_t taken = 0;
    while (taken < total && await(replies[taken]).kind == bridge::Reply::Kind::Json)
        ++taken;
    EXPECT_GE(taken, 2u);
    for (uint32_t i = taken + 1; i < total; ++i) {
        const std::string refusal = error(await(replies[i]));
        const bool busy = refusal
            == fmt::format("FFmpeg has not yet taken the frames before frame {}; send it again once one of "
                           "them is answered.",
                i);
        EXPECT_TRUE(busy || refusal == fmt::format("Expected export frame {}, received frame {}.", taken, i))
            << refusal;
    }
    // Sent again two at a time, as a front end that keeps one frame ahead does.
    std::vector<std::future<bridge::Reply>> again;
    for (uint32_t i = taken; i < total; ++i) {
        again.push_back(e.send(i));
        if (again.size() == 2) {
            EXPECT_EQ(ok(await(again.front())), json::Value());
            again.erase(again.begin());
        }
    }
    if (!again.empty()) {
        EXPECT_EQ(ok(await(again.front())), json::Value());
    }
    auto result = ok(e.h.json_call("finish_export", R"({"sessionId":")" + e.id + R"("})"));
    EXPECT_EQ(result.find("frameCount")->as_unsigned(), total);
    EXPECT_TRUE(test_support::read_text(e.output()) == expected);
}

TEST(FrameTransport, FramesOutOfOrderInAQueueAreRefusedAsIfSentOneByOne)
{
    Export e(R"(exec cat > "$out")");
    auto first = e.send(0);
    auto skipped = e.send(2);
    EXPECT_EQ(ok(await(first)), json::Value());
    EXPECT_EQ(error(await(skipped)), "Expected export frame 1, received frame 2.");
    auto again = e.send(0);
    auto second = e.send(1);
    EXPECT_EQ(error(await(again)), "Expected export frame 1, received frame 0.");
    EXPECT_EQ(ok(await(second)), json::Value());
    EXPECT_EQ(ok(e.h.json_call("cancel_export", R"({"sessionId":")" + e.id + R"("})")), json::Value());
}

TEST(FrameTransport, OtherCommandsAreAnsweredWhileAFrameWaitsAndCancelEndsTheSessionAtOnce)
{
    // An FFmpeg that never reads: the frames pile up in its pipe until one cannot go in.
    Export e(fmt::format("{} exec sleep 600", report_pid));
    ASSERT_FALSE(e.id.empty());
    const pid_t ffmpeg = e.read_pid();
    std::vector<std::future<bridge::Reply>> replies;
    for (uint32_t i = 0; i < total; ++i)
        replies.push_back(e.send(i));
    ASSERT_NE(replies.back().wait_for(0s), std::future_status::ready);

    // The dispatching thread is free: a small command is answered while the frame is stuck.
    EXPECT_EQ(e.h.json_call("get_telemetry_status", "{}").kind, bridge::Reply::Kind::Json);

    EXPECT_EQ(ok(e.h.json_call("cancel_export", R"({"sessionId":")" + e.id + R"("})")), json::Value());
    // Cancel has returned: FFmpeg is reaped, the file is gone, and every frame has its answer.
    EXPECT_TRUE(process_is_gone(ffmpeg));
    EXPECT_FALSE(fs::exists(e.output()));
    EXPECT_FALSE(fs::exists(e.partial()));
    size_t taken = 0;
    for (auto& reply : replies) {
        ASSERT_EQ(reply.wait_for(0s), std::future_status::ready);
        const bridge::Reply answer = reply.get();
        if (answer.kind == bridge::Reply::Kind::Json) {
            ++taken;
            continue;
        }
        // Refused as beyond the two frames the session holds, or ended by the cancel.
        if (answer.data.starts_with("FFmpeg has not yet taken the frames before frame")) continue;
        EXPECT_EQ(answer.data, "Export session is missing or already complete.");
    }
    EXPECT_LT(taken, size_t(total));
    EXPECT_EQ(error(e.h.json_call("finish_export", R"({"sessionId":")" + e.id + R"("})")),
        "Export session is missing or already complete.");
}

TEST(FrameTransport, AWriteWithoutProgressForTheStallLimitFailsAndEndsTheSession)
{
    Export e(fmt::format("{} exec sleep 600", report_pid), 1s);
    ASSERT_FALSE(e.id.empty());
    const pid_t ffmpeg = e.read_pid();
    // Frames one by one until the pipe is full and one stalls.
    const auto [index, reply] = send_in_turn(e);
    ASSERT_LT(index, total);
    EXPECT_EQ(error(reply),
        fmt::format(
            "Could not stream frame {} to FFmpeg: FFmpeg took no input for 1 second; the export was stopped.",
            index));
    // The session is over: FFmpeg is reaped, its partial file removed, and the session gone.
    EXPECT_TRUE(process_is_gone(ffmpeg));
    EXPECT_FALSE(fs::exists(e.output()));
    EXPECT_FALSE(fs::exists(e.partial()));
    auto next = e.send(index);
    EXPECT_EQ(error(await(next)), "Export session is missing or already complete.");
    EXPECT_EQ(ok(e.h.json_call("cancel_export", R"({"sessionId":")" + e.id + R"("})")), json::Value());
}

TEST(FrameTransport, AnFfmpegThatWorksLongBeforeItReadsIsWaitedForWhileOneThatWaitsWithoutWorkingIsStopped)
{
    // Bash burns processor time in its own process for a while (an encoder on a huge frame), then
    // either reads or waits for ever without working.
    constexpr std::string_view burn
        = R"(exec bash -c 'end=$(( ${EPOCHREALTIME//[!0-9]/} + %s )); while (( ${EPOCHREALTIME//[!0-9]/} < end )); do :; done; %s' sh "$out")";
    struct Case {
        std::string what;
        std::string then;
        bool finishes;
    };
    const Case cases[] = {
        {"works for three stall limits, then reads", R"(exec cat > "$1")", true},
        {"works briefly, then waits without working", "exec sleep 600", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // In microseconds.
        const std::string working = c.finishes ? "3000000" : "300000";
        std::string body(burn);
        body.replace(body.find("%s"), 2, working);
        body.replace(body.find("%s"), 2, c.then);
        Export e(body, 1s);
        ASSERT_FALSE(e.id.empty());
        const auto [index, reply] = send_in_turn(e);
        if (c.finishes) {
            ASSERT_EQ(index, total) << error(reply);
            auto result = ok(e.h.json_call("finish_export", R"({"sessionId":")" + e.id + R"("})"));
            EXPECT_EQ(result.find("frameCount")->as_unsigned(), total);
            std::string expected;
            for (uint32_t i = 0; i < total; ++i)
                expected += test_frame(width, height, i);
            EXPECT_TRUE(test_support::read_text(e.output()) == expected);
            continue;
        }
        ASSERT_LT(index, total);
        EXPECT_EQ(error(reply),
            fmt::format(
                "Could not stream frame {} to FFmpeg: FFmpeg took no input for 1 second; the export was "
                "stopped.",
                index));
        EXPECT_FALSE(fs::exists(e.output()));
        EXPECT_FALSE(fs::exists(e.partial()));
    }
}

TEST(FrameTransport, AnFfmpegThatDoesNotTakeAFrameWithinItsTimeLimitEndsTheSessionBusyOrNot)
{
    struct Case {
        std::string what;
        std::string body;
    };
    const Case cases[] = {
        // It works without end and never reads: the stall limit alone would wait for ever.
        {"a busy reader of nothing", fmt::format("{} exec sh -c 'while :; do :; done'", report_pid)},
        // It takes a little every second without working: each piece is progress to the stall
        // limit, yet a frame of these takes it seconds.
        {"a trickling reader",
            fmt::format(
                "{} while :; do dd bs=4096 count=1 of=/dev/null 2>/dev/null; sleep 1; done", report_pid)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Export e(c.body, 10min, 1s);
        ASSERT_FALSE(e.id.empty());
        const pid_t ffmpeg = e.read_pid();
        const auto [index, reply] = send_in_turn(e);
        ASSERT_LT(index, total);
        EXPECT_EQ(error(reply),
            fmt::format("Could not stream frame {} to FFmpeg: FFmpeg did not take the frame within 1 second; "
                        "the export was stopped.",
                index));
        // The session is over: FFmpeg reaped, its partial file removed, its place free.
        EXPECT_TRUE(process_is_gone(ffmpeg));
        EXPECT_FALSE(fs::exists(e.partial()));
        EXPECT_FALSE(export_::queued_frame_bytes(e.h.state().export_sessions, e.id).has_value());
        auto next = e.send(index);
        EXPECT_EQ(error(await(next)), "Export session is missing or already complete.");
    }
}
