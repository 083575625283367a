// How an export's file and FFmpeg end in every way a session can end: FFmpeg writes a hidden
// partial name that only a clean finish renames; an error FFmpeg prints about its output fails the
// export even with exit code 0; a session holds at most two frames; a session that gets no frame
// for the stall limit ends; a cancel reaches a finishing export; the editor's end and the next
// open leave no partial behind. Small shell scripts stand in for FFmpeg.

#include "export/files.h"
#include "export/sessions.h"
#include "export_harness.h"
#include "platform/process.h"
#include "platform/tasks.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/file.h>
#include <thread>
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

constexpr uint32_t lifetime_width = 64;
constexpr uint32_t lifetime_height = 36;
constexpr uint64_t lifetime_frame_bytes = uint64_t(lifetime_width) * lifetime_height * 4;

// Shell text that leaves the stand-in's process id in "ffmpeg-<pid>.pid" beside the script.
constexpr std::string_view leave_pid = R"(echo $$ > "$(dirname "$0")/ffmpeg-$$.pid";)";

// One export session of `frames` frames through the real dispatcher, answers recorded in the
// order they arrive.
struct Lifetime {
    // `work_limit`: the floor of the writes' and the finish's time limits, at a rate that adds
    // next to nothing for frames of this size (nothing: the editor's own limits).
    explicit Lifetime(std::string_view export_body, uint32_t frames = 6,
        std::chrono::milliseconds stall = 10min,
        std::optional<std::chrono::milliseconds> work_limit = std::nullopt)
        : h(ProjectShape {lifetime_width, lifetime_height, 30, {{0, frames}}})
        , total(frames)
    {
        const fs::path program = export_test::fake_ffmpeg(h.home(), export_body);
        export_::FfmpegProvider::Locations locations {program.string(), std::nullopt};
        locations.stall_timeout = stall;
        if (work_limit) {
            locations.write_time_floor = *work_limit;
            locations.least_input_rate = uint64_t(1) << 30;
        }
        h.use_ffmpeg(std::move(locations));
    }

    std::string begin(std::string_view name = "Clip")
    {
        auto reply
            = ok(h.json_call("begin_export", request_json(name, 30, lifetime_width, lifetime_height, total)));
        const json::Value* id = reply.find("id");
        return id && id->is_string() ? id->as_string() : std::string();
    }

    // Hands a frame to the dispatcher without waiting for its answer.
    std::shared_future<bridge::Reply> send(const std::string& id, uint32_t index)
    {
        auto promise = std::make_shared<std::promise<bridge::Reply>>();
        std::shared_future<bridge::Reply> reply = promise->get_future().share();
        bridge::Call call;
        call.command = "write_export_frame";
        call.body = test_frame(lifetime_width, lifetime_height, index);
        call.headers.add("x-kestrovan-export-session", id);
        call.headers.add("x-kestrovan-frame-index", std::to_string(index));
        call.respond = [this, promise, index](bridge::Reply r) {
            {
                std::lock_guard lock(answered_mutex);
                answered.push_back(index);
            }
            promise->set_value(std::move(r));
        };
        EXPECT_TRUE(dispatcher.dispatch(call));
        return reply;
    }

    // Starts a JSON command without waiting for its reply.
    std::shared_future<bridge::Reply> start(std::string command, std::string args_json)
    {
        auto promise = std::make_shared<std::promise<bridge::Reply>>();
        std::shared_future<bridge::Reply> reply = promise->get_future().share();
        bridge::Call call;
        call.command = std::move(command);
        auto args = json::parse(args_json);
        call.body = args ? std::move(*args) : json::Value();
        call.respond = [promise](bridge::Reply r) { promise->set_value(std::move(r)); };
        call.open_channel
            = [](const json::Value&) -> Result<bridge::ChannelPtr> { return fail("no channels"); };
        EXPECT_TRUE(dispatcher.dispatch(call));
        return reply;
    }

    static std::string session_args(const std::string& id) { return R"({"sessionId":")" + id + R"("})"; }
    bridge::Reply finish(const std::string& id) { return h.json_call("finish_export", session_args(id)); }
    bridge::Reply cancel(const std::string& id) { return h.json_call("cancel_export", session_args(id)); }

    fs::path final_path(const std::string& id, std::string_view name = "clip") const
    {
        return h.exports() / fmt::format("{}-{}.mp4", name, id.substr(0, 8));
    }
    fs::path partial_path(const std::string& id, std::string_view name = "clip") const
    {
        return h.exports() / fmt::format(".{}-{}.mp4.partial", name, id.substr(0, 8));
    }

    // The process ids the stand-ins have left so far.
    std::vector<pid_t> ffmpeg_pids() const
    {
        std::vector<pid_t> pids;
        for (const auto& name : export_test::files_in(h.home())) {
            const std::string text = name.string();
            if (!text.starts_with("ffmpeg-") || !text.ends_with(".pid")) continue;
            pids.push_back(pid_t(std::stoi(text.substr(7))));
        }
        return pids;
    }

    std::vector<uint32_t> answer_order()
    {
        std::lock_guard lock(answered_mutex);
        return answered;
    }

    Harness h;
    app::Dispatcher dispatcher {h.app().state(), h.app()};
    uint32_t total;
    std::mutex answered_mutex;
    std::vector<uint32_t> answered;
};

bridge::Reply reply_of(const std::shared_future<bridge::Reply>& reply)
{
    if (reply.wait_for(120s) != std::future_status::ready)
        return bridge::Reply::error("(no reply within two minutes)");
    return reply.get();
}

bool lifetime_process_is_gone(pid_t pid)
{
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// Neither a finished nor a partial video is left, only what the test put there itself.
std::vector<fs::path> videos_in(const fs::path& folder)
{
    std::vector<fs::path> videos;
    for (const auto& name : export_test::files_in(folder)) {
        const std::string text = name.string();
        if (text.ends_with(".mp4") || text.ends_with(".mov") || text.ends_with(".partial"))
            videos.push_back(name);
    }
    return videos;
}

} // namespace

TEST(ExportFile, FfmpegWritesAHiddenPartialNameThatOnlyTheFinishRenames)
{
    // The stand-in names the muxer it was given and copies the frames to its output.
    Lifetime l(R"(for a; do case "$prev" in -f) echo "$a" >> "$(dirname "$0")/muxers" ;; esac; prev=$a; done
exec cat > "$out")");
    const std::string id = l.begin();
    ASSERT_FALSE(id.empty());
    std::string expected;
    for (uint32_t i = 0; i < l.total; ++i) {
        ASSERT_EQ(ok(reply_of(l.send(id, i))), json::Value());
        expected += test_frame(lifetime_width, lifetime_height, i);
    }
    // Every frame is written, yet the file has no name that a player would open.
    ASSERT_TRUE(test_support::eventually([&] {
        std::error_code missing;
        return fs::file_size(l.partial_path(id), missing) == expected.size();
    }));
    EXPECT_FALSE(fs::exists(l.final_path(id)));
    EXPECT_EQ(test_support::read_text(l.h.home() / "muxers"), "rawvideo\nmp4\n");

    auto result = ok(l.finish(id));
    EXPECT_EQ(result.find("path")->as_string(), l.final_path(id).string());
    EXPECT_TRUE(test_support::read_text(l.final_path(id)) == expected);
    EXPECT_EQ(videos_in(l.h.exports()), std::vector<fs::path> {l.final_path(id).filename()});
}

TEST(ExportFile, AFileThatTakesTheFinalNameDuringTheExportStaysAndTheVideoTakesTheNextFreeName)
{
    Lifetime l("exec cat > \"$out\"", 2);
    const std::string id = l.begin();
    ASSERT_FALSE(id.empty());
    std::string expected;
    for (uint32_t i = 0; i < l.total; ++i) {
        ASSERT_EQ(ok(reply_of(l.send(id, i))), json::Value());
        expected += test_frame(lifetime_width, lifetime_height, i);
    }
    // Someone else saves a file under the name the export reserved at its start.
    test_support::write_text(l.final_path(id), "the user's own video");

    auto result = ok(l.finish(id));
    const fs::path placed = l.h.exports() / fmt::format("clip-{}-2.mp4", id.substr(0, 8));
    EXPECT_EQ(result.find("path")->as_string(), placed.string());
    EXPECT_EQ(test_support::read_text(l.final_path(id)), "the user's own video");
    EXPECT_TRUE(test_support::read_text(placed) == expected);
    EXPECT_FALSE(fs::exists(l.partial_path(id)));
}

TEST(ExportFile, AnErrorFfmpegPrintsAboutItsOutputFailsTheExportWhateverItsExitCode)
{
    struct Case {
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {R"(cat > "$out"; echo "Error writing trailer of $out: No space left on device" >&2; exit 0)",
            "Error writing trailer of "},
        {R"(cat > "$out"; echo "Error closing file $out: Input/output error" >&2; exit 0)",
            "Error closing file "},
        // FFmpeg's own words tell of the failure whatever error of the system follows them.
        {R"(cat > "$out"; echo "Error writing trailer of $out: Stale file handle" >&2; exit 0)",
            "Error writing trailer of "},
        {R"(cat > "$out"; echo "Error closing file $out: Stale file handle" >&2; exit 0)",
            "Error closing file "},
        {R"(cat > "$out"; echo "av_interleaved_write_frame(): Stale file handle" >&2; exit 0)",
            "av_interleaved_write_frame(): "},
        {R"(cat > "$out"; echo "Error muxing a packet" >&2; exit 0)", "Error muxing a packet"},
        {R"(cat > "$out"; echo "Unable to re-open $out output file for the second pass" >&2; exit 0)",
            "Unable to re-open "},
        // The report survives a flood of other errors that fills what is kept of the output.
        {R"(cat > "$out"; i=0; while [ $i -lt 2000 ]; do echo 'frame skipped, decoder lagging' >&2; i=$((i+1)); done
echo "Error writing trailer of $out: No space left on device" >&2; exit 0)",
            "Error writing trailer of "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Lifetime l(c.body, 2);
        const std::string id = l.begin();
        ASSERT_FALSE(id.empty());
        for (uint32_t i = 0; i < l.total; ++i)
            ASSERT_EQ(ok(reply_of(l.send(id, i))), json::Value());
        const std::string message = error(l.finish(id));
        EXPECT_TRUE(message.starts_with("FFmpeg could not encode the project: ")) << message.substr(0, 300);
        EXPECT_NE(message.find(c.error), std::string::npos) << message.substr(0, 300);
        EXPECT_TRUE(videos_in(l.h.exports()).empty());
    }
}

TEST(ExportFile, AStalledFfmpegMakesTheSessionHoldTwoFramesAndRefuseTheRestInTurn)
{
    // It never reads: the first frame fits in its pipe, the second cannot go in whole.
    Lifetime l(fmt::format("{} exec sleep 600", leave_pid), 12);
    const std::string id = l.begin();
    ASSERT_FALSE(id.empty());
    std::vector<std::shared_future<bridge::Reply>> replies {l.send(id, 0)};
    ASSERT_EQ(ok(reply_of(replies[0])), json::Value());
    for (uint32_t i = 1; i < l.total; ++i)
        replies.push_back(l.send(id, i));
    // However many the caller sends, the session holds the frame being written and one more.
    EXPECT_EQ(export_::queued_frame_bytes(l.h.state().export_sessions, id), 2 * lifetime_frame_bytes);
    // The refusals wait for their turn behind the frame FFmpeg does not take.
    EXPECT_NE(replies.back().wait_for(0s), std::future_status::ready);

    EXPECT_EQ(ok(l.cancel(id)), json::Value());
    EXPECT_EQ(ok(reply_of(replies[0])), json::Value());
    for (uint32_t i = 1; i < 3; ++i)
        EXPECT_EQ(error(reply_of(replies[i])), "Export session is missing or already complete.") << i;
    for (uint32_t i = 3; i < l.total; ++i)
        EXPECT_EQ(error(reply_of(replies[i])),
            fmt::format("FFmpeg has not yet taken the frames before frame {}; send it again once one of them "
                        "is answered.",
                i));
    // The answers came in the order the frames were sent.
    const auto order = l.answer_order();
    EXPECT_EQ(order.size(), size_t(l.total));
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_TRUE(videos_in(l.h.exports()).empty());
}

TEST(ExportFile, ASessionThatReceivesNoFrameForTheStallLimitEndsAndLeavesNoFile)
{
    // Frames stop coming, as when the window closed or the page reloaded mid-export; FFmpeg
    // itself would wait for more for ever.
    Lifetime l(fmt::format("{} exec cat > \"$out\"", leave_pid), 6, 2s);
    const std::string id = l.begin();
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(ok(reply_of(l.send(id, 0))), json::Value());
    ASSERT_EQ(ok(reply_of(l.send(id, 1))), json::Value());
    std::vector<pid_t> ffmpeg;
    ASSERT_TRUE(test_support::eventually([&] { return !(ffmpeg = l.ffmpeg_pids()).empty(); }));

    ASSERT_TRUE(test_support::eventually(
        [&] { return !export_::queued_frame_bytes(l.h.state().export_sessions, id).has_value(); }));
    // The session leaves the table first; FFmpeg and its file go right after.
    EXPECT_TRUE(test_support::eventually([&] { return lifetime_process_is_gone(ffmpeg.front()); }));
    EXPECT_TRUE(test_support::eventually([&] { return videos_in(l.h.exports()).empty(); }));
    EXPECT_EQ(error(reply_of(l.send(id, 2))), "Export session is missing or already complete.");
    EXPECT_EQ(error(l.finish(id)), "Export session is missing or already complete.");
}

TEST(ExportFile, ACancelDuringFinishKillsFfmpegAndTheFinishFailsWithoutAFile)
{
    // It takes every frame, then never ends: a finish would wait for it for ever (here a minute).
    Lifetime l(
        fmt::format(R"({} cat > "$out"; touch "$(dirname "$0")/read-all"; exec sleep 60)", leave_pid), 3);
    const std::string id = l.begin();
    ASSERT_FALSE(id.empty());
    for (uint32_t i = 0; i < l.total; ++i)
        ASSERT_EQ(ok(reply_of(l.send(id, i))), json::Value());
    auto finish = l.start("finish_export", Lifetime::session_args(id));
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(l.h.home() / "read-all"); }));
    const std::vector<pid_t> ffmpeg = l.ffmpeg_pids();
    ASSERT_EQ(ffmpeg.size(), 1u);

    EXPECT_EQ(ok(l.cancel(id)), json::Value());
    EXPECT_EQ(error(reply_of(finish)), "The export was cancelled before FFmpeg finished the file.");
    EXPECT_TRUE(lifetime_process_is_gone(ffmpeg.front()));
    EXPECT_TRUE(videos_in(l.h.exports()).empty());
    EXPECT_EQ(ok(l.cancel(id)), json::Value());
}

TEST(ExportFile, AFinishWhoseFfmpegNeverEndsFailsAtItsLimitsAndLeavesNeitherFileNorProcess)
{
    const std::string partial_bytes = std::to_string(5 * lifetime_frame_bytes);
    struct Case {
        std::string what;
        std::string body;
        // Each case has one limit short, the other out of reach.
        std::chrono::milliseconds stall;
        std::chrono::milliseconds work_limit;
        std::string error;
    };
    // The stall limit is the idle limit too, which the test's own steps must stay well within.
    const Case cases[] = {
        {"it reads every frame, then waits without working",
            fmt::format(R"({} cat > "$out"; exec sleep 600)", leave_pid), 3s, 10min,
            "FFmpeg wrote nothing and used no processor time for 3 seconds after the last frame; the export "
            "was stopped."},
        // Its pipe takes the last frame; the stop comes once it has read the others.
        {"it is stopped before its last frame",
            fmt::format(
                R"({} head -c {} > "$out"; touch "$(dirname "$0")/stopping"; kill -STOP $$; exec cat >> "$out")",
                leave_pid, partial_bytes),
            3s, 10min,
            "FFmpeg wrote nothing and used no processor time for 3 seconds after the last frame; the export "
            "was stopped."},
        // A flush that works without end: only the finish's time limit stops it.
        {"it reads every frame, then works without end",
            fmt::format(R"({} cat > "$out"; exec sh -c 'while :; do :; done')", leave_pid), 10min, 1s,
            "FFmpeg did not finish the file within 1 second after the last frame; the export was stopped."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Lifetime l(c.body, 6, c.stall, c.work_limit);
        const std::string id = l.begin();
        ASSERT_FALSE(id.empty());
        for (uint32_t i = 0; i + 1 < l.total; ++i)
            ASSERT_EQ(ok(reply_of(l.send(id, i))), json::Value());
        if (c.what.find("stopped") != std::string::npos)
            ASSERT_TRUE(test_support::eventually([&] { return fs::exists(l.h.home() / "stopping"); }));
        ASSERT_EQ(ok(reply_of(l.send(id, l.total - 1))), json::Value());
        const std::vector<pid_t> ffmpeg = l.ffmpeg_pids();
        ASSERT_EQ(ffmpeg.size(), 1u);

        EXPECT_EQ(error(l.finish(id)), c.error);
        EXPECT_TRUE(lifetime_process_is_gone(ffmpeg.front()));
        EXPECT_TRUE(videos_in(l.h.exports()).empty());
        // The session and its place are gone.
        EXPECT_EQ(error(l.finish(id)), "Export session is missing or already complete.");
        const std::string next = l.begin();
        EXPECT_FALSE(next.empty());
        EXPECT_EQ(ok(l.cancel(next)), json::Value());
    }
}

TEST(ExportFile, FinishesWaitingForFfmpegLeaveTheRuntimePoolToOtherCommands)
{
    // As many waiting finishes as sessions may be open, and fewer runtime threads left free than
    // that: the test holds the others.
    const uint32_t finishes = uint32_t(export_::max_open_sessions);
    const size_t runtime_threads = std::max<size_t>(4, std::thread::hardware_concurrency());
    const size_t held = runtime_threads - (finishes - 1);
    Lifetime l(R"(cat > "$out"; touch "$(dirname "$0")/read-$$"; exec sleep 60)", 1);
    std::vector<std::string> ids;
    for (uint32_t i = 0; i < finishes; ++i) {
        ids.push_back(l.begin());
        ASSERT_FALSE(ids.back().empty());
        ASSERT_EQ(ok(reply_of(l.send(ids.back(), 0))), json::Value());
    }
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<size_t> holding = 0;
    for (size_t i = 0; i < held; ++i)
        tasks::runtime().detach([released, &holding] {
            ++holding;
            released.wait();
        });
    struct Release {
        std::promise<void>& release;
        ~Release() { release.set_value(); }
    } release_at_end {release};
    ASSERT_TRUE(test_support::eventually([&] { return holding == held; }));
    std::vector<std::shared_future<bridge::Reply>> waiting;
    for (const auto& id : ids)
        waiting.push_back(l.start("finish_export", Lifetime::session_args(id)));
    ASSERT_TRUE(test_support::eventually([&] {
        size_t read = 0;
        for (const auto& name : export_test::files_in(l.h.home()))
            read += name.string().starts_with("read-") ? 1 : 0;
        return read == finishes;
    }));
    // An asynchronous command of the runtime pool is answered while every finish still waits.
    EXPECT_EQ(l.h.json_call("ffmpeg_status", "{}").kind, bridge::Reply::Kind::Json);
    for (const auto& finish : waiting)
        EXPECT_NE(finish.wait_for(0s), std::future_status::ready);
    for (const auto& id : ids)
        EXPECT_EQ(ok(l.cancel(id)), json::Value());
    for (const auto& finish : waiting)
        EXPECT_EQ(error(reply_of(finish)), "The export was cancelled before FFmpeg finished the file.");
}

TEST(ExportFile, SessionsStillOpenWhenTheEditorEndsAreKilledAndTheirPartialsRemoved)
{
    Lifetime l(fmt::format("{} exec cat > \"$out\"", leave_pid), 6);
    const std::string first = l.begin();
    const std::string second = l.begin();
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    ASSERT_EQ(ok(reply_of(l.send(first, 0))), json::Value());
    std::vector<pid_t> ffmpeg;
    ASSERT_TRUE(test_support::eventually([&] { return (ffmpeg = l.ffmpeg_pids()).size() == 2; }));
    ASSERT_EQ(videos_in(l.h.exports()).size(), 2u);

    // The application ends as the editor and the command driver do.
    l.h.state().export_sessions.end_all();
    for (pid_t pid : ffmpeg)
        EXPECT_TRUE(lifetime_process_is_gone(pid)) << pid;
    EXPECT_TRUE(videos_in(l.h.exports()).empty());
}

TEST(ExportFile, SessionsEndedTogetherAreReapedWithoutWaitingForWhatTheirFfmpegStarted)
{
    // Each stand-in starts a process that holds its error output and outlives it, as a helper an
    // encoder forks might; its id goes to "holder-<pid>.pid".
    constexpr std::string_view holder
        = R"(sleep 600 & echo $! > "$(dirname "$0")/holder-$$.pid"; exec cat > "$out")";
    struct Case {
        std::string how;
        std::chrono::milliseconds idle_limit;
    };
    for (const Case& c : {Case {"past the idle limit", 1s}, Case {"as the editor ends", 10min}}) {
        SCOPED_TRACE(c.how);
        Lifetime l(fmt::format("{} {}", leave_pid, holder), 6, c.idle_limit);
        std::vector<std::string> ids;
        for (size_t i = 0; i < export_::max_open_sessions; ++i) {
            ids.push_back(l.begin());
            ASSERT_FALSE(ids.back().empty());
        }
        std::vector<pid_t> ffmpeg;
        ASSERT_TRUE(
            test_support::eventually([&] { return (ffmpeg = l.ffmpeg_pids()).size() == ids.size(); }));
        std::vector<pid_t> holders;
        ASSERT_TRUE(test_support::eventually([&] {
            holders.clear();
            for (const auto& name : export_test::files_in(l.h.home())) {
                if (!name.string().starts_with("holder-")) continue;
                // Counted once the stand-in has written it whole.
                const std::string text = test_support::read_text(l.h.home() / name);
                if (text.ends_with('\n')) holders.push_back(pid_t(std::stoi(text)));
            }
            return holders.size() == ids.size();
        }));

        if (c.idle_limit == 10min) l.h.state().export_sessions.end_all();
        // Every FFmpeg is killed and reaped, and every partial file removed, while what they
        // started still holds their output.
        EXPECT_TRUE(test_support::eventually([&] {
            return std::ranges::all_of(ffmpeg, lifetime_process_is_gone) && videos_in(l.h.exports()).empty();
        }));
        for (const auto& id : ids)
            EXPECT_FALSE(export_::queued_frame_bytes(l.h.state().export_sessions, id).has_value());
        for (pid_t pid : holders) {
            EXPECT_FALSE(lifetime_process_is_gone(pid));
            ::kill(pid, SIGKILL);
        }
    }
}

TEST(ExportFile, DroppingTheApplicationStateEndsItsExports)
{
    Lifetime l(fmt::format("{} exec cat > \"$out\"", leave_pid), 6);
    const std::string id = l.begin();
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(ok(reply_of(l.send(id, 0))), json::Value());
    std::vector<pid_t> ffmpeg;
    ASSERT_TRUE(test_support::eventually([&] { return !(ffmpeg = l.ffmpeg_pids()).empty(); }));
    {
        export_::ExportSessions sessions("Export state lock was poisoned.");
        auto taken = l.h.state().export_sessions.lock();
        ASSERT_TRUE(taken);
        auto moved = sessions.lock();
        ASSERT_TRUE(moved);
        (*moved)->swap(**taken);
    }
    EXPECT_TRUE(lifetime_process_is_gone(ffmpeg.front()));
    EXPECT_TRUE(videos_in(l.h.exports()).empty());
}

TEST(ExportFile, TheNextOpenAndTheNextExportRemovePartialsNoLiveProcessHolds)
{
    for (const std::string via : {"open_project", "begin_export"}) {
        SCOPED_TRACE(via);
        Lifetime l(R"(exec cat > "$out")", 6);
        // The open's project is one the editor made; the export's is the harness's open project.
        fs::path exports = l.h.exports();
        if (via == "open_project") {
            fs::create_directories(l.h.home() / "made");
            const std::string args = R"({"parentPath":)" + json::quote_json((l.h.home() / "made").string())
                + R"(,"name":"Reopened","width":64,"height":36})";
            auto made = ok(l.h.json_call("create_project", args));
            const json::Value* root = made.find("root");
            ASSERT_TRUE(root && root->is_string());
            exports = fs::path(root->as_string()) / "exports";
        }
        fs::create_directories(exports);
        // Left by an editor that was killed mid-export: nobody holds it.
        const fs::path abandoned = exports / ".launch-0badcafe.mp4.partial";
        std::ofstream(abandoned) << "truncated video";
        // Written by an export of another editor window that still runs: it holds the lock.
        const fs::path live = exports / ".launch-5eed1e55.mov.partial";
        std::ofstream(live) << "growing video";
        process::Options holder;
        holder.program = "flock";
        holder.args = {"--exclusive", live.string(), "sh", "-c", "echo locked; exec sleep 600"};
        holder.process_group = process::ProcessGroup::Own;
        holder.stdin_mode = process::Stdio::Null;
        holder.stdout_mode = process::Stdio::Piped;
        auto lock_holder = process::Child::spawn(holder);
        ASSERT_TRUE(lock_holder) << lock_holder.error();
        {
            const process::Fd out = lock_holder->take_stdout();
            char said[8] = {};
            ASSERT_EQ(::read(out.get(), said, 7), 7);
        }
        // The user's own files, whatever their names, stay.
        std::ofstream(exports / "clip.mp4") << "a finished video";
        std::ofstream(exports / "notes.partial") << "not a partial export";

        if (via == "open_project") {
            const std::string args
                = R"({"projectPath":)" + json::quote_json(exports.parent_path().string()) + "}";
            const bridge::Reply opened = l.h.json_call("open_project", args);
            EXPECT_EQ(opened.kind, bridge::Reply::Kind::Json) << opened.data;
        } else {
            const std::string id = l.begin();
            ASSERT_FALSE(id.empty());
            EXPECT_EQ(ok(l.cancel(id)), json::Value());
        }
        EXPECT_FALSE(fs::exists(abandoned));
        EXPECT_EQ(test_support::read_text(live), "growing video");
        EXPECT_TRUE(fs::exists(exports / "clip.mp4"));
        EXPECT_TRUE(fs::exists(exports / "notes.partial"));
        (void)lock_holder->kill_group();
    }
}

// A video whose final name is 250 bytes long, of 255 that a file system allows: its hidden partial
// name is of bounded length, and the finish gives the video its whole final name.
TEST(ExportFile, AFinalNameNearTheFileSystemsLimitGetsAPartialNameThatFits)
{
    test_support::TempDir dir;
    const std::string stem(246, 'v');
    auto partial = export_::reserve_partial(dir.path(), stem, "mp4");
    ASSERT_TRUE(partial) << partial.error();
    EXPECT_LE(partial->path.filename().native().size(), 255u);
    EXPECT_TRUE(partial->path.filename().native().starts_with("."));
    EXPECT_EQ(partial->final_path, dir.path() / (stem + ".mp4"));
    const auto placed = export_::place_partial(*partial, stem, "mp4");
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(*placed, dir.path() / (stem + ".mp4"));
    EXPECT_FALSE(fs::exists(partial->path));
}
