/*
 * Finds a usable FFmpeg and H.264 encoder by running candidate programs as short child processes
 * and judging them by their output and exit status. A request for the shipped program first makes
 * sure that an unpacked, executable copy is in the cache; the system program is simply named and
 * left for the spawn to resolve. Detection inspects both programs, tries listed hardware encoders
 * with a real encode, and falls back to a listed libx264. The outcome is stored in the provider
 * under a mutex, so later calls answer without starting a process. Failures within a probe become
 * an empty optional, so detection carries on with the next candidate.
 */
#include "export/ffmpeg.h"

#include "export/files.h"
#include "platform/compress.h"
#include "platform/crypto.h"
#include "platform/file_guard.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "platform/text/text.h"
#include "project/files.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace export_ {

namespace {

using Clock = std::chrono::steady_clock;

// Far beyond any FFmpeg build; the limit only stops a hostile payload from filling the disk.
constexpr uint64_t max_unpacked_bytes = 1ull << 30;
// "-encoders" prints some tens of kilobytes; more is not an FFmpeg talking.
constexpr size_t max_probe_output = 16u << 20;
constexpr int temporary_name_attempts = 100;

bool contains(std::string_view haystack, std::string_view needle)
{
    return haystack.find(needle) != std::string_view::npos;
}

// The temporary file the shipped copy is unpacked into; removed unless it was renamed away.
class Unpacking {
public:
    // Only a name collision or an interrupted open is tried again; any other error ends the
    // attempt at once. The file starts with mode 0600 and becomes executable only after its
    // content is complete.
    static Result<Unpacking> create(const fs::path& folder)
    {
        for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
            fs::path path = folder / (".tmp" + crypto::random_alphanumeric(6));
            files::FileDescriptor fd = files::open_file(
                path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600, files::Flush::Skip);
            if (fd) return Unpacking(std::move(fd), std::move(path));
            if (errno != EEXIST && errno != EINTR)
                return fail(io_error("create temporary FFmpeg", folder, os_error_text(errno)));
        }
        return fail(io_error("create temporary FFmpeg", folder, os_error_text(EEXIST)));
    }
    Unpacking(Unpacking&&) noexcept = default;
    Unpacking& operator=(Unpacking&&) = delete;

    Result<void> write(std::span<const uint8_t> bytes)
    {
        // A write may take fewer bytes than offered, so the span shrinks by what was taken until
        // nothing is left.
        while (!bytes.empty()) {
            const ssize_t written = ::write(m_fd.get(), bytes.data(), bytes.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                return fail(os_error_text(errno));
            }
            bytes = bytes.subspan(size_t(written));
        }
        return {};
    }

    // Closes the file first: a program still open for writing cannot be executed (ETXTBSY).
    Result<void> close()
    {
        // The descriptor is released before the close, so the member's destructor cannot close the
        // same number a second time, even when this close reports an error.
        if (::close(m_fd.release()) != 0) return fail(os_error_text(errno));
        return {};
    }

    const fs::path& path() const { return m_file.path(); }
    // Must follow a successful rename: until then the guard removes the temporary file on every
    // return path.
    void mark_installed() { m_file.keep(); }

private:
    Unpacking(files::FileDescriptor fd, fs::path path)
        : m_fd(std::move(fd))
        , m_file(std::move(path))
    {
    }
    files::FileDescriptor m_fd;
    // Declared after the descriptor, so that the file goes before its descriptor is closed.
    files::FileGuard m_file;
};

Result<void> make_executable(const fs::path& path)
{
    if (::chmod(path.c_str(), 0755) != 0)
        return fail(io_error("make bundled FFmpeg executable", path, os_error_text(errno)));
    return {};
}

// stat follows symbolic links, so a link to a regular file counts too. A missing file, or one that
// cannot be examined, gives false, which makes ffmpeg_command() unpack the payload.
bool is_regular_program(const fs::path& path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The temporary file lies in the same folder as the target, so the final rename stays within one
// file system. The target name appears only after the content is fully unpacked, closed and made
// executable, so an interrupted unpacking does not leave half a program there. Processes unpacking
// at once work on separate temporary files.
Result<void> unpack(const fs::path& payload, const fs::path& tools, const fs::path& target)
{
    const files::FileDescriptor input(::open(payload.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input) return fail(io_error("open bundled FFmpeg", payload, os_error_text(errno)));
    auto file = TRY(Unpacking::create(tools));

    auto read = [&](std::span<uint8_t> buffer) -> Result<size_t> {
        // Interrupted reads are repeated here, so gunzip sees only data, the end of the input (0)
        // or a real error.
        for (;;) {
            const ssize_t got = ::read(input.get(), buffer.data(), buffer.size());
            if (got >= 0) return size_t(got);
            if (errno != EINTR) return fail(os_error_text(errno));
        }
    };
    auto sink = [&](std::span<const uint8_t> bytes) { return file.write(bytes); };
    if (auto unpacked = compression::gunzip(read, sink, max_unpacked_bytes); !unpacked)
        return fail(io_error("extract bundled FFmpeg", target, unpacked.error()));
    if (auto closed = file.close(); !closed)
        return fail(io_error("extract bundled FFmpeg", target, closed.error()));
    if (::chmod(file.path().c_str(), 0755) != 0)
        return fail(io_error("make bundled FFmpeg executable", target, os_error_text(errno)));
    // A cache: what a crash of the machine takes back is unpacked again.
    if (const files::NameChange moved
        = files::rename(file.path(), target, files::Replace::Yes, files::Flush::Skip);
        !moved)
        return fail(io_error("install bundled FFmpeg", target, os_error_text(moved.error)));
    file.mark_installed();
    return {};
}

// How long is left until `deadline`, in whole milliseconds rounded up, never negative.
int milliseconds_until(Clock::time_point deadline)
{
    // Rounding up keeps a remainder such as 0.4 ms at 1 rather than 0, which would make poll
    // return at once before the deadline has come.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The lower bound matters because poll takes a negative timeout as "wait without limit"; the
    // upper bound keeps the value within an int.
    return int(std::clamp<long long>(left, 0, 1'000'000'000));
}

// Standard output of a probe until its end, or nothing when the deadline comes first.
std::optional<std::string> read_until(const process::Fd& pipe, Clock::time_point deadline)
{
    std::string out;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        pollfd watch {pipe.get(), POLLIN, 0};
        // The time left is worked out anew for each wait, so all rounds share one deadline instead
        // of each getting a full timeout.
        const int ready = ::poll(&watch, 1, milliseconds_until(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (ready == 0) return std::nullopt;
        const ssize_t got = ::read(pipe.get(), buffer.data(), buffer.size());
        // A read of 0 means that the write end is closed everywhere; only then is the output
        // complete and returned.
        if (got == 0) return out;
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        // The size is checked before appending, so `out` never grows past the limit; output of
        // exactly 16 MiB still passes.
        if (out.size() + size_t(got) > max_probe_output) return std::nullopt;
        out.append(buffer.data(), size_t(got));
    }
}

// Runs a probe to its end within the time limit: its standard output when it exited with 0,
// nothing otherwise. Standard error is not read, so it cannot fill up; an overrunning probe is
// killed (the Child's destructor kills and reaps it).
std::optional<std::string> run_probe(
    process::Options options, std::chrono::milliseconds timeout, bool collect_output)
{
    options.stdin_mode = process::Stdio::Null;
    options.stdout_mode = collect_output ? process::Stdio::Piped : process::Stdio::Null;
    options.stderr_mode = process::Stdio::Null;
    // A group of its own, so that whatever the probe started goes with it when it overruns.
    options.process_group = process::ProcessGroup::Own;
    // Taken before the spawn, so that starting the child, reading its output and waiting for its
    // exit all draw on the same time limit.
    const auto deadline = Clock::now() + timeout;
    auto child = process::Child::spawn(options);
    if (!child) return std::nullopt;
    auto give_up = [&]() -> std::optional<std::string> {
        (void)child->kill_group();
        return std::nullopt;
    };

    std::string out;
    if (collect_output) {
        // The pipe is read to its end before the wait: a child that fills an unread pipe would
        // block and never exit. The descriptor is closed when this block ends.
        const process::Fd pipe = child->take_stdout();
        auto read = read_until(pipe, deadline);
        if (!read) return give_up();
        out = std::move(*read);
    }
    auto status = child->wait_for(std::chrono::milliseconds(milliseconds_until(deadline)));
    // The first test catches a failed wait, the second a child still running at the deadline.
    // Closing standard output early therefore does not let a probe outlive its limit.
    if (!status || !*status) return give_up();
    if (!(*status)->success()) return std::nullopt;
    // Without output collection this is an empty string, not an empty optional, so callers can
    // still tell success from failure by has_value().
    return out;
}

// A command that cannot be prepared, for example because no payload is configured, counts the same
// as a failed probe; its error text is dropped here.
std::optional<std::string> run_ffmpeg(
    const FfmpegContext& context, bool system, std::vector<std::string> args, bool collect_output)
{
    auto command = ffmpeg_command(context, system);
    if (!command) return std::nullopt;
    command->args = std::move(args);
    return run_probe(std::move(*command), context.provider.locations().probe_timeout, collect_output);
}

std::string_view first_line(std::string_view text)
{
    // Without a newline, find gives npos and substr returns the whole text, so a single
    // unterminated line works too.
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

} // namespace

// These texts serve two purposes: they are looked up in the output of "-encoders" and passed to
// FFmpeg after "-c:v", so they must match FFmpeg's own spelling exactly.
std::string_view encoder_name(Encoder encoder)
{
    switch (encoder) {
    case Encoder::H264Nvenc:
        return "h264_nvenc";
    case Encoder::H264Qsv:
        return "h264_qsv";
    case Encoder::H264VideoToolbox:
        return "h264_videotoolbox";
    case Encoder::H264Vaapi:
        return "h264_vaapi";
    case Encoder::Libx264:
        break;
    }
    return "libx264";
}

FfmpegProvider::FfmpegProvider(Locations locations)
    : m_locations(std::move(locations))
{
}

std::shared_ptr<FfmpegProvider> FfmpegProvider::process_wide()
{
    // A function-local static is initialised once even when several threads arrive together, so
    // all callers share one provider and its remembered outcome.
    static const auto provider = [] {
        Locations locations;
        if (std::string_view payload = KESTROVAN_FFMPEG_PAYLOAD; !payload.empty())
            locations.payload = fs::path(payload);
        return std::make_shared<FfmpegProvider>(std::move(locations));
    }();
    return provider;
}

// The outer optional tells whether a detection has finished, the inner one whether it found
// anything. An empty outer value means "detect now"; a filled outer value with an empty inner one
// means "looked, found nothing".
std::optional<std::optional<DetectedFfmpeg>> FfmpegProvider::remembered() const
{
    std::lock_guard lock(m_mutex);
    return m_detected;
}

void FfmpegProvider::remember(const std::optional<DetectedFfmpeg>& outcome)
{
    std::lock_guard lock(m_mutex);
    // The first outcome stays, so later callers get a stable answer. An empty `outcome` still
    // fills the outer optional and thus counts as remembered.
    if (!m_detected) m_detected = outcome;
}

Result<process::Options> ffmpeg_command(const FfmpegContext& context, bool system)
{
    process::Options options;
    if (system) {
        options.program = context.provider.locations().system_program;
        return options;
    }
    const auto& payload = context.provider.locations().payload;
    if (!payload) return fail("Could not locate application resources: this build ships no FFmpeg");
    if (context.cache_folder.empty())
        return fail("Could not locate the application cache: no cache folder is known");
    const fs::path tools = context.cache_folder / "bundled-tools";
    TRY(project::create_directories(tools, "create FFmpeg cache"));
    // The version in the name gives each application version its own copy, so an update unpacks
    // its payload instead of running the older program.
    const fs::path target = tools / ("ffmpeg-" + context.app_version);
    if (!is_regular_program(target)) TRY(unpack(*payload, tools, target));
    // This also runs for a copy that was already there, which restores the execute permission if
    // it was lost since unpacking.
    TRY(make_executable(target));
    options.program = target.native();
    return options;
}

std::optional<FfmpegInstallation> inspect_ffmpeg(const FfmpegContext& context, bool system)
{
    auto version_output = run_ffmpeg(context, system, {"-version"}, true);
    if (!version_output) return std::nullopt;
    // The output is made valid UTF-8 before it is cut and trimmed, because the version later goes
    // into a JSON value.
    const std::string decoded = text::to_valid_utf8(*version_output);
    const std::string version(text::trim(first_line(decoded)));
    if (version.empty()) return std::nullopt;

    auto encoders = run_ffmpeg(context, system, {"-hide_banner", "-encoders"}, true);
    if (!encoders) return std::nullopt;
    return FfmpegInstallation {version, text::to_valid_utf8(*encoders), system};
}

bool encoder_works(
    const FfmpegContext& context, bool system, std::string_view encoder, std::string_view vaapi_device)
{
    constexpr int side = 256;
    std::vector<std::string> args {"-hide_banner", "-loglevel", "error"};
    const bool vaapi = encoder == encoder_name(Encoder::H264Vaapi);
    if (vaapi) {
        // Without a render node the answer is false at once, and no process is started.
        if (vaapi_device.empty()) return false;
        args.insert(args.end(), {"-vaapi_device", std::string(vaapi_device)});
    }
    // The input is a black picture generated by FFmpeg's lavfi source, so the test needs no file
    // on disk.
    args.insert(args.end(), {"-f", "lavfi", "-i", fmt::format("color=c=black:s={}x{}:r=1", side, side)});
    // VA-API encodes frames that live on the card: convert and upload first.
    if (vaapi) args.insert(args.end(), {"-vf", "format=nv12,hwupload"});
    // One frame is enough to open the encoder, and it also ends the otherwise endless colour
    // source. The null output discards the result, so only the exit status counts.
    args.insert(args.end(), {"-frames:v", "1", "-c:v", std::string(encoder), "-f", "null", "-"});
    return run_ffmpeg(context, system, std::move(args), false).has_value();
}

std::optional<std::string> first_render_node(const FfmpegProvider& provider)
{
    std::optional<std::string> first;
    std::error_code error;
    // The error_code overload yields an empty range when the folder cannot be opened, so a machine
    // without it simply has no render node.
    for (const auto& entry : fs::directory_iterator(provider.locations().render_nodes, error)) {
        const std::string name = entry.path().filename().native();
        if (!name.starts_with("renderD")) continue;
        // Directory order is unspecified, so the smallest path is kept. The comparison is by text,
        // not by number: "renderD128" comes before "renderD129", but "renderD1000" comes before
        // both.
        if (!first || entry.path().native() < *first) first = entry.path().native();
    }
    return first;
}

std::optional<DetectedFfmpeg> detect_ffmpeg(const FfmpegContext& context)
{
    // No lock is held while probes run, so calls that arrive before the first outcome is stored
    // each run their own detection.
    if (auto remembered = context.provider.remembered()) return *remembered;

    const auto system = inspect_ffmpeg(context, true);
    const auto shipped = inspect_ffmpeg(context, false);

    auto outcome = [&]() -> std::optional<DetectedFfmpeg> {
        // Looked up at most once, and only when a program lists the VA-API encoder. The outer
        // optional marks the lookup as done, also when it found no node.
        std::optional<std::optional<std::string>> render_node;
        // The system program goes first, and all its hardware encoders are tried before the
        // shipped copy's. If it lists h264_nvenc and h264_vaapi and only the second passes its
        // test, the result is the system program with H264Vaapi and the render node, and the
        // shipped copy is not tested.
        for (const auto* installation : {&system, &shipped}) {
            if (!*installation) continue;
            for (const Encoder row : hardware_probe_list) {
                const std::string_view name = encoder_name(row);
                if (!contains((*installation)->encoders, name)) continue;
                std::string device;
                if (row == Encoder::H264Vaapi) {
                    if (!render_node) render_node = first_render_node(context.provider);
                    if (!*render_node) continue;
                    device = **render_node;
                }
                if (encoder_works(context, (*installation)->system, name, device))
                    return DetectedFfmpeg {(*installation)->version, (*installation)->system, row, device};
            }
        }
        // For the software encoder the shipped copy comes first: it is the build we tested.
        for (const auto* installation : {&shipped, &system}) {
            // Being listed is enough for libx264; unlike the hardware encoders it gets no test
            // encode.
            if (*installation && contains((*installation)->encoders, "libx264"))
                return DetectedFfmpeg {
                    (*installation)->version, (*installation)->system, Encoder::Libx264, {}};
        }
        return std::nullopt;
    }();
    context.provider.remember(outcome);
    return outcome;
}

json::Value ffmpeg_status_from(const std::optional<DetectedFfmpeg>& detected)
{
    json::Object status;
    status.reserve(5);
    status.push_back("available", detected.has_value());
    if (!detected) {
        // The keys stay present as nulls, so a reader finds the same five keys whether or not an
        // FFmpeg was found.
        for (const char* key : {"version", "encoder", "bundled", "hardwareAccelerated"})
            status.push_back(key, nullptr);
        return status;
    }
    status.push_back("version", detected->version);
    status.push_back("encoder", encoder_name(detected->encoder));
    status.push_back("bundled", !detected->system);
    status.push_back("hardwareAccelerated", hardware_accelerated(detected->encoder));
    return status;
}

json::Value ffmpeg_status(const FfmpegContext& context)
{
    return ffmpeg_status_from(detect_ffmpeg(context));
}

} // namespace export_
