// Export sessions through the real dispatcher, with small shell scripts in FFmpeg's place: they
// answer detection like an FFmpeg with libx264 and, when started for an export, do what the test
// needs (copy the frames into the output file, fail, die at once). Real FFmpeg runs in slow/.

#include "export/sessions.h"
#include "export_harness.h"
#include "platform/text/text.h"
#include "platform/write_watch.h"
#include "support/eventually.h"
#include "support/files.h"

#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <thread>

using export_test::error;
using export_test::Harness;
using export_test::ok;
using export_test::ProjectShape;
using export_test::request_json;
using export_test::test_frame;
namespace fs = std::filesystem;

namespace {

// A harness whose project lasts `frames` frames of 64x36 and whose FFmpeg is a fake.
struct Session {
    // One clip from frame 0 at 30 fps makes the timeline exactly `frames` long. begin asks for the
    // same number at the same rate and size, so the request passes the checks against the project.
    explicit Session(std::string_view export_body, uint32_t frames = 6)
        : h(ProjectShape {64, 36, 30, {{0, frames}}})
        , total(frames)
    {
        h.use_ffmpeg({export_test::fake_ffmpeg(h.home(), export_body).string(), std::nullopt});
    }

    // Returns an empty string when the reply has no string id, so callers that go on to use the id
    // can assert on it first.
    std::string begin(std::string_view name = "Launch Teaser")
    {
        auto reply = ok(h.json_call("begin_export", request_json(name, 30, 64, 36, total)));
        const json::Value* id = reply.find("id");
        return id && id->is_string() ? id->as_string() : std::string();
    }
    // Sends a frame whose pixels match its index. Tests that need a wrong size or an odd index
    // text call h.frame themselves.
    bridge::Reply frame(const std::string& id, uint32_t index)
    {
        return h.frame(id, std::to_string(index), test_frame(64, 36, index));
    }
    bridge::Reply finish(const std::string& id)
    {
        // The doubled braces are fmt's escape for a literal brace; the inner pair takes the id.
        return h.json_call("finish_export", fmt::format(R"({{"sessionId":"{}"}})", id));
    }
    bridge::Reply cancel(const std::string& id)
    {
        return h.json_call("cancel_export", fmt::format(R"({{"sessionId":"{}"}})", id));
    }

    Harness h;
    uint32_t total;
};

// exec puts cat in the shell's place under the same process id, so a pid written before it stays
// valid. cat ends when its input is closed, and the output file then holds the raw frames end to
// end.
constexpr std::string_view copy_frames = R"(exec cat > "$out")";
// The same, after leaving its process id beside the script.
constexpr std::string_view copy_frames_with_pid
    = R"(echo $$ > "$(dirname "$0")/ffmpeg.pid"; exec cat > "$out")";

std::string repeat(std::string_view piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// The process id the fake left, once it has written it.
pid_t pid_in(const fs::path& pid_file)
{
    std::string text;
    // The closing newline shows that the whole number has been written; without that condition a
    // read at the wrong moment could take an empty file or only the first digits.
    const bool written = test_support::eventually(
        [&] {
            text = test_support::read_text(pid_file);
            return !text.empty() && text.ends_with('\n');
        },
        std::chrono::seconds(30));
    if (!written) return -1;
    return std::stoi(text);
}

// Signal 0 delivers nothing and only asks whether the process exists. A process that has exited
// but not been reaped still exists, so true means that its parent has collected it as well.
bool session_process_is_gone(pid_t pid)
{
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// Every lock through the file layer fails with ENOLCK while it lives, as on a network share whose
// lock manager does not answer.
struct SessionLocksFail {
    // The failure is switched on for the whole file layer, not for one session, so the destructor
    // has to switch it off again or later tests would run with broken locks.
    SessionLocksFail() { EXPECT_TRUE(files::fail_locks(ENOLCK)); }
    ~SessionLocksFail() { files::fail_locks(0); }
};

} // namespace

TEST(BeginExport, RequestsOutsideTheLimitsAreRefusedBeforeTheFormatAndTheProject)
{
    Harness h;
    *h.app().state().project_root.lock().value() = std::nullopt;
    // With no project open, a request that passes the limits and the format ends at "Open or
    // create a project first.", which shows how far the checks got.
    const std::string limits = "Export dimensions, FPS, or frame count are outside project limits.";
    const std::string formats = "Native FFmpeg export supports only MP4, WebM, and MOV.";
    struct Case {
        std::string args;
        std::string error;
    };
    // Most limit cases go just past one bound, such as 121 fps or a width of 15. The one with 0
    // fps and "gif" breaks two rules and must report the limits, which fixes the order. "MP4" is
    // refused here although the argument builder accepts it.
    const Case cases[] = {
        {request_json("   ", 30, 64, 36, 6), limits},
        {request_json(std::string(121, 'a'), 30, 64, 36, 6), limits},
        {request_json("a", 0, 64, 36, 6), limits},
        {request_json("a", 121, 64, 36, 6), limits},
        {request_json("a", 30, 15, 36, 6), limits},
        {request_json("a", 30, 64, 7681, 6), limits},
        {request_json("a", 30, 64, 36, 0), limits},
        {request_json("a", 30, 64, 36, 4'608'001), limits},
        {request_json("a", 0, 64, 36, 6, "gif"), limits},
        {request_json("a", 30, 64, 36, 6, "MP4"), formats},
        {request_json("a", 30, 64, 36, 6, "gif"), formats},
        {request_json("a", 30, 64, 36, 6, "mp4", true), "Transparent native export requires WebM or MOV."},
        {request_json("a", 30, 64, 36, 6, "mov", true), "Open or create a project first."},
        {request_json("a", 30, 64, 36, 6, "webm", true), "Open or create a project first."},
        {R"({"request":{"name":"a","fps":30,"width":64,"height":36,"totalFrames":6}})",
            "Open or create a project first."},
        // 120 two-byte characters are 120 characters.
        {request_json(repeat("é", 120), 30, 64, 36, 6), "Open or create a project first."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error(h.json_call("begin_export", c.args)), c.error) << c.args;
    // A request that cannot be read at all fails earlier, and the reader's message is wrapped with
    // the argument and command names.
    EXPECT_EQ(error(h.json_call("begin_export", R"({"request":{"name":"a","width":1}})")),
        "invalid args `request` for command `begin_export`: missing field `fps`");
}

// Apart from the cases refused earlier, each asks for 1 frame, so the mismatch message reveals the
// computed count. 300 frames at 30 fps become 600 at 60; 100 become 83.3, so 83, at 25; 7 frames
// at 2 fps become 3.5 at 1 fps, which rounds up to 4.
TEST(BeginExport, TheFrameCountIsTheTimelineLengthAtTheExportRateRoundedHalfUp)
{
    struct Case {
        ProjectShape shape;
        uint32_t export_fps;
        std::string error;
    };
    // Each pair is a clip's start and length. The first project ends at frame 300, the later of
    // 240 and 100 + 200, not at the sum of the lengths. The square canvas is refused for its
    // aspect ratio although its count of 1 is wrong too, so the ratio is checked first.
    const Case cases[] = {
        {{64, 36, 30, {{0, 240}, {100, 200}}}, 60,
            "Export frame count 1 does not match the active timeline frame count 600."},
        {{64, 36, 30, {{0, 100}}}, 25,
            "Export frame count 1 does not match the active timeline frame count 83."},
        {{64, 36, 2, {{0, 7}}}, 1, "Export frame count 1 does not match the active timeline frame count 4."},
        {{64, 36, 0, {{0, 7}}}, 30, "Project or export FPS cannot be resampled safely."},
        {{64, 36, 30, {}}, 30, "Export frame count 1 does not match the active timeline frame count 0."},
        {{1080, 1080, 30, {{0, 6}}}, 30, "Export aspect ratio must match the active project canvas."},
    };
    for (const auto& c : cases) {
        Harness h(c.shape);
        EXPECT_EQ(error(h.json_call("begin_export", request_json("a", c.export_fps, 64, 36, 1))), c.error);
    }
    // 1280x720 and 1920x1080 are both 16:9, so a different size passes the ratio check and the
    // request fails only on its count.
    Harness wide({1280, 720, 30, {{0, 6}}});
    EXPECT_EQ(error(wide.json_call("begin_export", request_json("a", 30, 1920, 1080, 5))),
        "Export frame count 5 does not match the active timeline frame count 6.");
}

// "project.json" as it stands when the export begins may claim gigabytes (a sparse file costs nothing
// on disk): it is refused by its size, naming it and its limit, before a byte is read; and a link in
// its place is not followed out of the project.
TEST(BeginExport, AManifestPastItsLimitOrALinkIsRefusedBeforeAnyByteIsRead)
{
    Harness h;
    const fs::path manifest = h.root() / "project.json";
    // Growing the file to 2 GiB adds a hole without writing data. The size in the file's metadata
    // is enough to refuse it.
    fs::resize_file(manifest, std::uintmax_t {2} << 30);
    EXPECT_EQ(error(h.json_call("begin_export", request_json("a", 30, 64, 36, 6))),
        "Could not read " + manifest.string() + ": the file is larger than the 4 MiB limit");

    fs::remove(manifest);
    // The link's target is a valid manifest for this very request, so the refusal can only come
    // from the link itself.
    export_test::write_manifest(h.home(), export_test::manifest_of({64, 36, 30, {{0, 6}}}));
    fs::create_symlink(h.home() / "project.json", manifest);
    EXPECT_EQ(error(h.json_call("begin_export", request_json("a", 30, 64, 36, 6))),
        "Could not read " + manifest.string() + ": the file is a symbolic link, which is not followed");
    // Both refusals came before the exports folder was made.
    EXPECT_FALSE(fs::exists(h.exports()));
}

TEST(ProjectDuration, UsesTheLatestClipEndOfAnyTrackOrElseTheSceneSum)
{
    auto manifest = export_test::manifest_of({64, 36, 30, {{0, 240}}});
    // The second track ends at 100 + 200 = 300, past the 240 of the first, so the result has to
    // look at more than one track.
    manifest.timeline->tracks.push_back({"foreground", "foreground",
        {{.id = "f", .scene_id = "s0", .start_frame = 100, .duration_frames = 200}}});
    EXPECT_EQ(export_::project_duration_frames(manifest), 300u);
    // Start and length are 32-bit, but their sum here needs 33 bits. An addition in 32 bits would
    // wrap round and give a far too short project.
    manifest.timeline->tracks.back().clips.back().start_frame = UINT32_MAX;
    manifest.timeline->tracks.back().clips.back().duration_frames = UINT32_MAX;
    EXPECT_EQ(export_::project_duration_frames(manifest), uint64_t(UINT32_MAX) * 2);
    // Without a timeline the scenes count instead: the 240 frames already there plus the new 60
    // give 300 again.
    manifest.timeline.reset();
    manifest.scenes.push_back({.id = "x", .duration_frames = 60});
    EXPECT_EQ(export_::project_duration_frames(manifest), 300u);
}

TEST(RawFrameByteLength, IsFourBytesPerPixel)
{
    // 1920 * 1080 * 4 = 8,294,400. For the largest sides the pixel count still fits in 64 bits,
    // but four times it does not, and that is reported as an error instead of a wrapped length.
    EXPECT_EQ(export_::raw_frame_byte_length(1920, 1080), 8'294'400u);
    EXPECT_EQ(export_::raw_frame_byte_length(UINT32_MAX, UINT32_MAX).error(),
        "Export frame dimensions overflowed the byte length.");
}

TEST(BeginExport, WithoutAnyFfmpegNothingIsCreated)
{
    Harness h;
    // The path names no file and there is no second location to fall back on.
    h.use_ffmpeg({(h.home() / "no-ffmpeg").string(), std::nullopt});
    EXPECT_EQ(error(h.json_call("begin_export", request_json("a", 30, 64, 36, 6))),
        "Bundled FFmpeg is unavailable and no compatible system FFmpeg was found.");
    EXPECT_FALSE(fs::exists(h.exports()));
    // ffmpeg_status still answers as a success; the missing FFmpeg shows as available false, with
    // null for the other fields.
    EXPECT_EQ(json::to_compact(ok(h.json_call("ffmpeg_status", "{}"))),
        R"({"available":false,"version":null,"encoder":null,"bundled":null,"hardwareAccelerated":null})");
}

TEST(BeginExport, ABeginThatFailsAfterTakingItsPlaceGivesItBack)
{
    Session s(copy_frames);
    // Every begin gets as far as the exports folder, which a file stands in the way of.
    test_support::write_text(s.h.exports(), "not a folder");
    // One failing begin more than there are places. If a failure kept its place, the last round
    // would be refused for lack of one and not for the folder.
    for (size_t i = 0; i <= export_::max_open_sessions; ++i) {
        const std::string message = error(s.h.json_call("begin_export", request_json("Clip", 30, 64, 36, 6)));
        EXPECT_TRUE(message.starts_with("Could not create exports directory ")) << i << ": " << message;
    }
    // With the obstacle gone the same process can begin an export, so the failures left nothing
    // behind that blocks it.
    fs::remove(s.h.exports());
    const std::string id = s.begin();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(ok(s.cancel(id)), json::Value());
}

TEST(BeginExport, OnAFileSystemThatCannotLockAnExportRunsToItsVideoAndLeavesNothingElse)
{
    Session s(copy_frames);
    // Declared after the session, so it is destroyed first and locking works again by the time the
    // harness is taken down.
    const SessionLocksFail locks;
    // More exports, one after another, than places: each gives its place back.
    for (size_t round = 0; round <= export_::max_open_sessions; ++round) {
        SCOPED_TRACE(round);
        const std::string id = s.begin("Clip");
        ASSERT_FALSE(id.empty());
        const std::string stem = "clip-" + id.substr(0, 8);
        // The list is compared whole: while the export runs, the hidden partial file is the only
        // entry, with no lock file next to it.
        EXPECT_EQ(export_test::files_in(s.h.exports()), std::vector<fs::path> {"." + stem + ".mp4.partial"});
        for (uint32_t i = 0; i < s.total; ++i)
            ASSERT_EQ(ok(s.frame(id, i)), json::Value());
        auto result = ok(s.finish(id));
        EXPECT_EQ(result.find("path")->as_string(), (s.h.exports() / (stem + ".mp4")).string());
        // Removing the video leaves the folder empty for the next round, and the check after it
        // would catch a partial file left by the finish.
        EXPECT_TRUE(fs::remove(s.h.exports() / (stem + ".mp4")));
        EXPECT_TRUE(export_test::files_in(s.h.exports()).empty());
    }
}

TEST(ExportSession, FramesPassInOrderIntoFfmpegAndFinishReportsTheFile)
{
    Session s(copy_frames);
    auto begun = ok(s.h.json_call("begin_export", request_json("Launch Teaser", 30, 64, 36, 6)));
    const std::string id = begun.find("id")->as_string();
    // 36 characters is the length of a UUID in text form; the file name uses the first eight of
    // them.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(json::to_compact(begun),
        fmt::format(
            R"({{"id":"{}","name":"Launch Teaser","fps":30,"width":64,"height":36,"totalFrames":6,"encoder":"libx264","hardwareAccelerated":false}})",
            id));

    std::string expected;
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(ok(s.frame(id, i)), json::Value());
        expected += test_frame(64, 36, i);
    }
    auto result = ok(s.finish(id));
    // The name becomes lower case with a hyphen for the space, and the id's start keeps exports of
    // the same name apart.
    const fs::path path = s.h.exports() / ("launch-teaser-" + id.substr(0, 8) + ".mp4");
    EXPECT_EQ(json::to_compact(result),
        fmt::format(R"({{"path":{},"frameCount":6,"ffmpegVersion":"ffmpeg version fake-1"}})",
            json::quote_json(path.string())));
    // The fake copies its input, so equal bytes prove that no frame was lost, repeated or moved.
    // Comparing inside EXPECT_TRUE keeps 55,296 raw bytes out of a failure message.
    EXPECT_TRUE(test_support::read_text(path) == expected);
    // A successful finish closes the session, so a second finish and a late frame both meet an
    // unknown id.
    EXPECT_EQ(error(s.finish(id)), "Export session is missing or already complete.");
    EXPECT_EQ(error(s.frame(id, 6)), "Export session is missing or already complete.");
}

TEST(ExportSession, TwoExportsWithTheSameNameGetTheirOwnFiles)
{
    Session s(copy_frames);
    const std::string first = s.begin("Same");
    const std::string second = s.begin("Same");
    ASSERT_NE(first, second);
    // Each has reserved its own name through its hidden partial file.
    EXPECT_TRUE(fs::exists(s.h.exports() / (".same-" + first.substr(0, 8) + ".mp4.partial")));
    EXPECT_TRUE(fs::exists(s.h.exports() / (".same-" + second.substr(0, 8) + ".mp4.partial")));
    EXPECT_EQ(ok(s.cancel(first)), json::Value());
    EXPECT_EQ(ok(s.cancel(second)), json::Value());
}

TEST(ExportSession, FramesOutOfOrderOrOfTheWrongSizeAreRefusedAndCanBeSentAgain)
{
    Session s(copy_frames, 3);
    const std::string id = s.begin();
    EXPECT_EQ(error(s.frame(id, 1)), "Expected export frame 0, received frame 1.");
    // The index header is read as a number before it is compared: "+7" and "007" both arrive as 7.
    EXPECT_EQ(
        error(s.h.frame(id, "+7", test_frame(64, 36, 0))), "Expected export frame 0, received frame 7.");
    EXPECT_EQ(
        error(s.h.frame(id, "007", test_frame(64, 36, 0))), "Expected export frame 0, received frame 7.");
    // A frame must be exactly 64 * 36 * 4 = 9216 bytes. One byte less or more is refused without
    // using up the index, so frame 0 can still be sent below.
    std::string short_frame = test_frame(64, 36, 0);
    short_frame.pop_back();
    EXPECT_EQ(
        error(s.h.frame(id, "0", short_frame)), "Frame 0 has 9215 RGBA bytes; this export requires 9216.");
    EXPECT_EQ(error(s.h.frame(id, "0", test_frame(64, 36, 0) + "x")),
        "Frame 0 has 9217 RGBA bytes; this export requires 9216.");
    EXPECT_EQ(ok(s.frame(id, 0)), json::Value());
    EXPECT_EQ(error(s.frame(id, 0)), "Expected export frame 1, received frame 0.");
    EXPECT_EQ(ok(s.frame(id, 1)), json::Value());
    EXPECT_EQ(ok(s.frame(id, 2)), json::Value());
    // After three of three frames the next index would be 3, but there is no frame left to take,
    // so even the matching index is refused. The session stays usable and can still be finished.
    EXPECT_EQ(error(s.frame(id, 3)), "Expected export frame 3, received frame 3.");
    EXPECT_EQ(error(s.h.frame("not-a-session", "0", test_frame(64, 36, 0))),
        "Export session is missing or already complete.");
    EXPECT_TRUE(ok(s.finish(id)).is_object());
}

TEST(ExportSession, FinishingWithFramesMissingKillsFfmpegAndRemovesTheFile)
{
    Session s(copy_frames_with_pid);
    const std::string id = s.begin();
    const pid_t ffmpeg = pid_in(s.h.home() / "ffmpeg.pid");
    // Four of the six announced frames, so that finish finds the export incomplete while FFmpeg is
    // still waiting for input.
    for (uint32_t i = 0; i < 4; ++i)
        ASSERT_EQ(ok(s.frame(id, i)), json::Value());
    EXPECT_EQ(error(s.finish(id)), "Export has 4/6 frames; render every frame before encoding.");
    EXPECT_TRUE(export_test::files_in(s.h.exports()).empty());
    // No waiting here: finish must have ended and reaped FFmpeg by the time it answers.
    EXPECT_TRUE(session_process_is_gone(ffmpeg));
    EXPECT_EQ(error(s.finish(id)), "Export session is missing or already complete.");
}

TEST(ExportSession, CancellingMidwayStopsFfmpegAndLeavesNoFile)
{
    Session s(copy_frames_with_pid);
    // Cancelling an id that was never opened succeeds with null, and so does cancelling twice, so
    // a caller need not know whether the session still exists.
    EXPECT_EQ(ok(s.cancel("never-opened")), json::Value());
    const std::string id = s.begin();
    const pid_t ffmpeg = pid_in(s.h.home() / "ffmpeg.pid");
    ASSERT_EQ(ok(s.frame(id, 0)), json::Value());
    ASSERT_EQ(ok(s.frame(id, 1)), json::Value());
    EXPECT_EQ(ok(s.cancel(id)), json::Value());
    EXPECT_TRUE(export_test::files_in(s.h.exports()).empty());
    EXPECT_TRUE(session_process_is_gone(ffmpeg));
    EXPECT_EQ(ok(s.cancel(id)), json::Value());
    EXPECT_EQ(error(s.frame(id, 2)), "Export session is missing or already complete.");
    EXPECT_EQ(error(s.finish(id)), "Export session is missing or already complete.");
}

TEST(ExportSession, AnFfmpegThatFailsMakesFinishRemoveTheFileAndQuoteItsErrors)
{
    // The fake reads its input to the end before it fails, so each frame is accepted and the
    // failure shows only at finish.
    Session s(R"(cat > /dev/null; echo 'Conversion failed!' >&2; exit 1)");
    const std::string id = s.begin();
    for (uint32_t i = 0; i < 6; ++i)
        ASSERT_EQ(ok(s.frame(id, i)), json::Value());
    // echo writes one line end and the quoted text carries two; the message is passed on
    // untrimmed.
    EXPECT_EQ(error(s.finish(id)), "FFmpeg could not encode the project: Conversion failed!\n\n");
    EXPECT_TRUE(export_test::files_in(s.h.exports()).empty());
}

TEST(ExportSession, AnFfmpegThatDiesMidExportFailsTheNextWriteAndKeepsTheSessionOpen)
{
    // It closes its input before it says so, so the next write meets a pipe without a reader.
    Session s(R"(exec 0<&-; echo 'gone' >&2; touch "$(dirname "$0")/died"; exit 1)");
    const fs::path died = s.h.home() / "died";
    const std::string id = s.begin();
    // The marker file is made after the input is closed, so once it exists the write below cannot
    // slip into a pipe that still has a reader.
    test_support::eventually([&] { return fs::exists(died); }, std::chrono::seconds(30));
    ASSERT_TRUE(fs::exists(died));
    EXPECT_EQ(error(s.frame(id, 0)), "Could not stream frame 0 to FFmpeg: Broken pipe (os error 32)");
    // The failed write did not count as a frame: index 0 is still the one expected. Unlike a
    // stalled write, a broken pipe leaves the session open, and finish is what removes it and its
    // file.
    EXPECT_EQ(error(s.frame(id, 1)), "Expected export frame 0, received frame 1.");
    EXPECT_EQ(error(s.finish(id)), "Export has 0/6 frames; render every frame before encoding.");
    EXPECT_TRUE(export_test::files_in(s.h.exports()).empty());
}

TEST(ExportSession, TheQuotedErrorOutputStopsAtFourThousandCharacters)
{
    // 3,000 lines of ten two-byte characters: far more than is kept.
    Session s(
        R"(cat > /dev/null; i=0; while [ $i -lt 3000 ]; do echo 'éééééééééé' >&2; i=$((i+1)); done; exit 1)",
        1);
    // The script writes 3,000 lines of eleven characters, 33,000 in all, after its input has
    // ended.
    const std::string id = s.begin();
    ASSERT_EQ(ok(s.frame(id, 0)), json::Value());
    const std::string message = error(s.finish(id));
    const std::string prefix = "FFmpeg could not encode the project: ";
    ASSERT_TRUE(message.starts_with(prefix)) << message.substr(0, 200);
    // The limit counts characters, not bytes, and leaves out the prefix. With two-byte characters
    // a limit in bytes would give a clearly smaller number here.
    EXPECT_EQ(text::scalar_count(std::string_view(message).substr(prefix.size())), 4000u);
}

TEST(ExportSession, AnFfmpegThatSucceedsWithoutWritingLeavesNoFile)
{
    // Exit code 0 alone is not enough: finish also looks for what FFmpeg should have written.
    Session s(R"(cat > /dev/null; exit 0)", 1);
    const std::string id = s.begin();
    ASSERT_EQ(ok(s.frame(id, 0)), json::Value());
    EXPECT_EQ(error(s.finish(id)), "FFmpeg completed without creating an MP4 file.");
    EXPECT_TRUE(export_test::files_in(s.h.exports()).empty());
}

TEST(MonitorFfmpeg, SendsOneExitWithTheCodeAndTheErrorOutput)
{
    process::Options options;
    options.program = "/bin/sh";
    // The script writes to both streams, and only "err" may turn up in the message. The exit code
    // 7 differs from the usual 0 and 1, so it can only be the script's own.
    options.args = {"-c", "echo out; echo err >&2; exit 7"};
    options.stdin_mode = process::Stdio::Null;
    auto monitor = export_::monitor_ffmpeg();
    // The event handler moves into the watcher, while the receiving end stays in `monitor` and is
    // read below.
    auto spawned = process::spawn_watched(options, std::move(monitor.on_event));
    ASSERT_TRUE(spawned) << spawned.error();
    auto& exit = monitor.exit;
    auto message = exit.receive_for(std::chrono::seconds(30));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->code, 7);
    EXPECT_EQ(message->stderr_text, "err\n\n");
    // A second wait must come back empty, since whoever waits for the exit relies on a single
    // message per process.
    EXPECT_FALSE(exit.receive_for(std::chrono::seconds(30)));
}
