// Detection against small shell scripts that answer like FFmpeg: each prints its version and its
// encoder listing, and passes or fails the one-frame test encode as the test decides. Every call
// is logged, so a test can see which probes ran.

#include "export/ffmpeg.h"
#include "export_harness.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <zlib.h>

namespace fs = std::filesystem;
using export_::DetectedFfmpeg;
using export_::Encoder;

namespace {

// With its defaults the fake is a working installation that lists only libx264 and passes any test
// encode; a test changes just the fields that matter to it.
struct Fake {
    std::string version = "ffmpeg version 9.9-fake";
    std::string listing = " V....D libx264   libx264 H.264\n";
    // The exit code of the test encode.
    int probe_exit = 0;
    // Shell text run before answering "-version" (say, "exec sleep 30").
    std::string before_version;
    // Shell text run for a test encode only: the encoder listing is answered and exits before this
    // point, so a hang or an early exit placed here leaves the listing intact.
    std::string before_probe;
};

// Logging comes before the case, so a call that later hangs or fails is still recorded. The
// version, listing and log path are pasted between single quotes and must not contain one; the two
// before_ texts are pasted bare, as shell code.
std::string script_of(const Fake& fake, const fs::path& log)
{
    return fmt::format(R"(echo "$*" >> '{}'
case "$1" in
-version) {}
  printf '%s\n' '{}'; echo 'built with fakes'; exit 0 ;;
-hide_banner)
  if [ "$2" = -encoders ]; then printf '%s' '{}'; exit 0; fi
  {}
  exit {} ;;
esac
exit 3
)",
        log.string(), fake.before_version, fake.version, fake.listing, fake.before_probe, fake.probe_exit);
}

// Returns void because the ASSERT macros need it. A failed one ends only this helper, and the
// calling test runs on. Closing is checked as well, since zlib may write the last of the data
// there.
void gzip_file(const fs::path& path, std::string_view bytes)
{
    gzFile out = gzopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(gzwrite(out, bytes.data(), unsigned(bytes.size())), int(bytes.size()));
    ASSERT_EQ(gzclose(out), Z_OK);
}

class Detection : public ::testing::Test {
protected:
    fs::path system_fake(const Fake& fake)
    {
        return export_test::write_script(m_dir / "system-ffmpeg", script_of(fake, m_dir / "system.log"));
    }
    // The payload is only compressed text with no execute permission; the code under test has to
    // unpack it and set the mode. It logs to its own file, so calls to the shipped copy never mix
    // with those to the system one.
    fs::path shipped_fake(const Fake& fake)
    {
        const fs::path payload = m_dir / "ffmpeg.payload";
        gzip_file(payload, "#!/bin/sh\n" + script_of(fake, m_dir / "shipped.log"));
        return payload;
    }
    fs::path missing() const { return m_dir / "no-such-ffmpeg"; }

    // Call this before context(), detect() or anything else that uses the provider, because the
    // pointer starts out null. Each call replaces the provider, so results remembered by the
    // previous one are gone and a reference returned earlier no longer holds.
    export_::FfmpegProvider& provider(std::string system, std::optional<fs::path> payload,
        std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        export_::FfmpegProvider::Locations locations {std::move(system), std::move(payload), timeout};
        // Render nodes only where a test makes them.
        locations.render_nodes = m_dir / "dri";
        m_provider = std::make_unique<export_::FfmpegProvider>(std::move(locations));
        return *m_provider;
    }
    // The last value is the version that ends up in the unpacked program's name, ffmpeg-0.1.9,
    // which the tests below spell out.
    export_::FfmpegContext context() { return {*m_provider, m_dir / "cache", "0.1.9"}; }
    std::optional<DetectedFfmpeg> detect() { return export_::detect_ffmpeg(context()); }
    std::string log(std::string_view which)
    {
        return test_support::read_text(m_dir / (std::string(which) + ".log"));
    }
    const fs::path& dir() const { return m_dir.path(); }

private:
    test_support::TempDir m_dir;
    std::unique_ptr<export_::FfmpegProvider> m_provider;
};

const std::string nvenc_listing = " V....D h264_nvenc NVIDIA NVENC H.264 encoder\n V....D libx264 x\n";
// VideoToolbox is listed so that a test can show it is not tried here, even when its test encode
// would succeed.
const std::string hardware_listing
    = " V....D h264_nvenc NVENC\n V....D h264_qsv QSV\n V....D h264_vaapi VAAPI\n"
      " V....D h264_videotoolbox VideoToolbox\n V....D libx264 x\n";

} // namespace

// The fake exits 0 but prints an empty version line, and that alone makes it unusable. The log
// then holds a single "-version" call: the encoders are not asked for, and the second status adds
// no line.
TEST_F(Detection, NothingUsableGivesFourNullsAndIsRememberedWithoutNewProcesses)
{
    Fake broken;
    broken.version = "";
    provider(system_fake(broken).string(), std::nullopt);
    const json::Value expected = json::parse(
        R"({"available":false,"version":null,"encoder":null,"bundled":null,"hardwareAccelerated":null})")
                                     .value();
    EXPECT_EQ(export_::ffmpeg_status(context()), expected);
    const std::string after_first = log("system");
    EXPECT_EQ(after_first, "-version\n");
    EXPECT_EQ(export_::ffmpeg_status(context()), expected);
    EXPECT_EQ(log("system"), after_first);
}

// Both copies are equally capable here, so only the order of preference decides. The `true` in the
// expected value marks the system copy and shows up as "bundled":false in the status.
TEST_F(Detection, AWorkingHardwareEncoderOfTheSystemFfmpegWinsOverTheShippedCopy)
{
    Fake fake;
    fake.listing = nvenc_listing;
    provider(system_fake(fake).string(), shipped_fake(fake));
    EXPECT_EQ(detect(), (DetectedFfmpeg {"ffmpeg version 9.9-fake", true, Encoder::H264Nvenc, ""}));
    EXPECT_EQ(export_::ffmpeg_status(context()),
        json::parse(
            R"({"available":true,"version":"ffmpeg version 9.9-fake","encoder":"h264_nvenc","bundled":false,"hardwareAccelerated":true})")
            .value());
    // The choice rests on a real test encode, not on the listing alone; its output goes to the
    // null muxer, so no file is made.
    EXPECT_NE(log("system").find("-c:v h264_nvenc -f null -"), std::string::npos) << log("system");
}

// Both copies list the same encoder and differ only in the exit code of the test encode, so the
// listing cannot be what moves the choice to the shipped copy.
TEST_F(Detection, AFailedSystemTestEncodeFallsToTheShippedCopysHardwareEncoder)
{
    Fake failing;
    failing.listing = nvenc_listing;
    failing.probe_exit = 1;
    Fake working = failing;
    working.probe_exit = 0;
    working.version = "ffmpeg version shipped";
    provider(system_fake(failing).string(), shipped_fake(working));
    EXPECT_EQ(detect(), (DetectedFfmpeg {"ffmpeg version shipped", false, Encoder::H264Nvenc, ""}));
}

// With each hardware test encode failing, both copies could still offer libx264. The shipped one
// is taken, although for hardware the system copy goes first.
TEST_F(Detection, WithoutAWorkingHardwareEncoderTheShippedLibx264ComesFirst)
{
    Fake failing;
    failing.listing = nvenc_listing;
    failing.probe_exit = 1;
    Fake shipped = failing;
    shipped.version = "ffmpeg version shipped";
    provider(system_fake(failing).string(), shipped_fake(shipped));
    EXPECT_EQ(detect(), (DetectedFfmpeg {"ffmpeg version shipped", false, Encoder::Libx264, ""}));
}

// The listing's only entry is libx264rgb, yet the answer is still libx264. The exact log shows the
// price of that choice: one version call, one listing and no test encode.
TEST_F(Detection, TheSystemFfmpegAloneGivesLibx264WithoutATestEncode)
{
    Fake fake;
    fake.listing = " V....D libx264rgb  mentions libx264 only inside another name\n";
    provider(system_fake(fake).string(), std::nullopt);
    EXPECT_EQ(detect(), (DetectedFfmpeg {"ffmpeg version 9.9-fake", true, Encoder::Libx264, ""}));
    EXPECT_EQ(log("system"), "-version\n-hide_banner -encoders\n");
}

TEST_F(Detection, AVersionThatFailsOrIsBlankMakesTheInstallationAbsent)
{
    // The first text fails before a version is printed. The second exits 0 after printing only
    // spaces, a tab and a newline, so success without a visible version must count as absent too.
    for (const char* before : {"exit 1", "printf '  \\t \\n'; exit 0"}) {
        Fake fake;
        fake.before_version = before;
        provider(system_fake(fake).string(), std::nullopt);
        EXPECT_FALSE(export_::inspect_ffmpeg(context(), true)) << before;
    }
    provider(missing().string(), std::nullopt);
    EXPECT_FALSE(export_::inspect_ffmpeg(context(), true));
}

TEST_F(Detection, AHangingProbeIsKilledAtItsTimeLimitAndCountsAsNotWorking)
{
    // The limit also bounds the answers that do come, so it leaves a busy machine room to start
    // the fake and run it to its end.
    const auto probe_limit = std::chrono::seconds(3);
    // `exec` puts sleep in the place of the shell, so the process that was started is itself the
    // one that hangs.
    Fake hanging_version;
    hanging_version.before_version = "exec sleep 60";
    provider(system_fake(hanging_version).string(), std::nullopt, probe_limit);
    EXPECT_FALSE(export_::inspect_ffmpeg(context(), true));

    // A test encode that never ends leaves the software encoder.
    Fake hanging_probe;
    // The hardware entry is needed here: with the default listing, which has only libx264, no test
    // encode would run and nothing would hang.
    hanging_probe.listing = nvenc_listing;
    // $$ is the shell's own process id, and `exec` keeps it, so the file names the sleeping
    // process that has to be killed.
    hanging_probe.before_probe = fmt::format("echo $$ > '{}'; exec sleep 60", (dir() / "probe.pid").string());
    provider(system_fake(hanging_probe).string(), std::nullopt, probe_limit);
    EXPECT_EQ(detect(), (DetectedFfmpeg {"ffmpeg version 9.9-fake", true, Encoder::Libx264, ""}));
    // The killed probe is gone, not left behind.
    const pid_t probe = std::stoi(test_support::read_text(dir() / "probe.pid"));
    // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
    // has waited for would still be found, so ESRCH shows that it was reaped as well.
    EXPECT_EQ(::kill(probe, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(Detection, TheShippedCopyIsUnpackedOnceIntoTheCacheAsAnExecutable)
{
    Fake fake;
    provider(missing().string(), shipped_fake(fake));
    EXPECT_EQ(detect(), (DetectedFfmpeg {"ffmpeg version 9.9-fake", false, Encoder::Libx264, ""}));
    const fs::path program = dir() / "cache" / "bundled-tools" / "ffmpeg-0.1.9";
    struct stat info { };
    ASSERT_EQ(::stat(program.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    // The program stands alone in its folder, so unpacking must not leave a temporary file beside
    // it.
    EXPECT_EQ(export_test::files_in(program.parent_path()), std::vector<fs::path> {"ffmpeg-0.1.9"});

    // A later command finds it in place (the payload is not read again) and sets its mode again.
    fs::remove(dir() / "ffmpeg.payload");
    ::chmod(program.c_str(), 0600);
    // With the payload deleted, success is possible only by using the unpacked file, and 0600 has
    // to become 0755 again before the program could be run.
    auto command = export_::ffmpeg_command(context(), false);
    ASSERT_TRUE(command) << command.error();
    EXPECT_EQ(command->program, program.string());
    ASSERT_EQ(::stat(program.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
}

// The payload is a runnable script, so copying it through unchanged would yield a working program.
// It has to be rejected for its format, and the tools folder must stay empty afterwards.
TEST_F(Detection, APayloadThatIsNotGzipCountsAsAbsentAndLeavesNoProgram)
{
    test_support::write_text(dir() / "ffmpeg.payload", "#!/bin/sh\necho not compressed\n");
    provider(missing().string(), dir() / "ffmpeg.payload");
    EXPECT_FALSE(detect());
    const fs::path tools = dir() / "cache" / "bundled-tools";
    EXPECT_TRUE(export_test::files_in(tools).empty());
    auto command = export_::ffmpeg_command(context(), false);
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error(),
        "Could not extract bundled FFmpeg " + (tools / "ffmpeg-0.1.9").string()
            + ": the data is not in gzip format");
}

// The obstacles are met in the order of the steps: first the cache folder, then the payload file,
// then having no payload location at all. Each message names the path or the step that failed.
TEST_F(Detection, ShippedCopyFailuresNameTheirStep)
{
    provider(missing().string(), dir() / "nowhere.payload");
    test_support::write_text(dir() / "cache", "a file where the cache folder should be");
    auto blocked = export_::ffmpeg_command(context(), false);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(),
        "Could not create FFmpeg cache " + (dir() / "cache" / "bundled-tools").string()
            + ": Not a directory (os error 20)");

    // Removing the file lets the folder be created, so the same provider now gets as far as
    // opening the payload. The changed error shows that the earlier failure was not remembered.
    fs::remove(dir() / "cache");
    auto unopened = export_::ffmpeg_command(context(), false);
    ASSERT_FALSE(unopened);
    EXPECT_EQ(unopened.error(),
        "Could not open bundled FFmpeg " + (dir() / "nowhere.payload").string()
            + ": No such file or directory (os error 2)");

    provider(missing().string(), std::nullopt);
    auto none = export_::ffmpeg_command(context(), false);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().starts_with("Could not locate application resources: ")) << none.error();

    // The system command is handed out without checking that the program exists; a missing one is
    // noticed only when it is run.
    auto system = export_::ffmpeg_command(context(), true);
    ASSERT_TRUE(system);
    EXPECT_EQ(system->program, missing().string());
    EXPECT_TRUE(system->args.empty());
}

TEST_F(Detection, HardwareEncodersAreTriedInTheOrderNvencQsvVaapiBeforeLibx264)
{
    // Which test encodes succeed, whether a render node exists, and what detection then chooses.
    struct Case {
        const char* working;
        bool render_node;
        Encoder chosen;
        // The encoders expected to be tried, in order and separated by spaces. The list stops at
        // the first success: with QSV and VAAPI working it is "h264_nvenc h264_qsv".
        const char* probes;
    };
    const Case cases[] = {
        {"h264_nvenc h264_qsv h264_vaapi", true, Encoder::H264Nvenc, "h264_nvenc"},
        {"h264_qsv h264_vaapi", true, Encoder::H264Qsv, "h264_nvenc h264_qsv"},
        {"h264_vaapi", true, Encoder::H264Vaapi, "h264_nvenc h264_qsv h264_vaapi"},
        // Without a render node VA-API is not even tried.
        {"h264_vaapi", false, Encoder::Libx264, "h264_nvenc h264_qsv"},
        {"h264_videotoolbox", true, Encoder::Libx264, "h264_nvenc h264_qsv h264_vaapi"},
    };
    for (const auto& c : cases) {
        // The cases share one folder. The script appends to its log, so without this the probes of
        // earlier cases would be counted again, and an old render node would stay visible.
        fs::remove_all(dir() / "dri");
        fs::remove(dir() / "system.log");
        if (c.render_node) {
            fs::create_directories(dir() / "dri");
            test_support::write_text(dir() / "dri" / "renderD129", "");
            // Written after renderD129, yet expected to be chosen, so the pick is not the first
            // one created. card0 is there to be passed over, as it is not a render node.
            test_support::write_text(dir() / "dri" / "renderD128", "");
            test_support::write_text(dir() / "dri" / "card0", "");
        }
        Fake fake;
        fake.listing = hardware_listing;
        // Each test encode fails unless the loop below exits 0 first. That happens when an
        // argument is among the working names and the one before it is -c:v; the spaces around
        // both sides stop a partial name from matching.
        fake.probe_exit = 1;
        // The encoder is the eleventh argument from the end of a test encode ("-c:v" NAME "-f" ...).
        fake.before_probe = fmt::format(
            R"(for arg; do prev=$last; last=$arg; case " {} " in *" $arg "*) [ "$prev" = -c:v ] && exit 0 ;; esac; done)",
            c.working);
        provider(system_fake(fake).string(), std::nullopt);
        const std::string device
            = c.chosen == Encoder::H264Vaapi ? (dir() / "dri" / "renderD128").string() : "";
        EXPECT_EQ(detect(), (DetectedFfmpeg {"ffmpeg version 9.9-fake", true, c.chosen, device}))
            << c.working;

        std::string probed;
        std::istringstream lines(log("system"));
        for (std::string line; std::getline(lines, line);) {
            const auto at = line.find("-c:v ");
            if (at == std::string::npos) continue;
            // The name starts 5 characters after the match, the length of "-c:v ", and runs to the
            // next space. In "-c:v h264_qsv -f" the match is at 0 and the space at 13, so 13 - 5 -
            // 0 = 8 characters are taken.
            const std::string name = line.substr(at + 5, line.find(' ', at + 5) - at - 5);
            probed += (probed.empty() ? "" : " ") + name;
            // VA-API encodes on the chosen node, after uploading the frame to it.
            if (name == "h264_vaapi") {
                EXPECT_NE(line.find("-vaapi_device " + (dir() / "dri" / "renderD128").string() + " -f lavfi"),
                    std::string::npos)
                    << line;
                EXPECT_NE(line.find("-vf format=nv12,hwupload"), std::string::npos) << line;
            }
        }
        EXPECT_EQ(probed, c.probes) << c.working;
    }
}

TEST_F(Detection, AProbeThatOverrunsTakesWhatItStartedWithIt)
{
    // The probe leaves a grandchild holding a FIFO open; once detection has given up on the probe,
    // the FIFO's last writer must be gone, which the reading end sees as a hang-up.
    const fs::path fifo = dir() / "grandchild.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Non-blocking, because opening a FIFO for reading would otherwise wait for a writer and none
    // exists yet. Close-on-exec keeps this end out of the programs started below.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Fake fake;
    // Descriptor 3 is inherited by the background sleep and by the one that replaces the shell.
    // Both must end before the last writer is gone, so killing only the direct child would not be
    // enough.
    fake.before_version = fmt::format("exec 3>'{}'; sleep 600 & exec sleep 600", fifo.string());
    provider(system_fake(fake).string(), std::nullopt, std::chrono::seconds(2));
    EXPECT_FALSE(detect());

    pollfd watch {reader, POLLIN, 0};
    // The hang guard only; the hang-up comes as soon as the group is killed.
    ASSERT_EQ(::poll(&watch, 1, 60'000), 1);
    // poll reports a hang-up without being asked for it. A surviving grandchild would sleep for
    // 600 seconds, well past the 60-second guard, and the poll above would return 0.
    EXPECT_TRUE(watch.revents & POLLHUP) << watch.revents;
    ::close(reader);
}

// Here the status is built from a finished detection, with no provider or process. "bundled" is
// the opposite of the system flag, and "hardwareAccelerated" follows from the encoder. Comparing
// text also fixes the order of the keys.
TEST(FfmpegStatus, ReportsTheChosenRow)
{
    EXPECT_EQ(
        json::to_compact(export_::ffmpeg_status_from(DetectedFfmpeg {"v 1", false, Encoder::Libx264, ""})),
        R"({"available":true,"version":"v 1","encoder":"libx264","bundled":true,"hardwareAccelerated":false})");
    EXPECT_EQ(
        json::to_compact(export_::ffmpeg_status_from(DetectedFfmpeg {"v 2", true, Encoder::H264Nvenc, ""})),
        R"({"available":true,"version":"v 2","encoder":"h264_nvenc","bundled":false,"hardwareAccelerated":true})");
}
