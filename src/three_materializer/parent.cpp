#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "platform/os_error.h"
#include "platform/text/text.h"
#include "three_materializer/supervise.h"
#include "three_materializer/three_materializer.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTROVAN_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTROVAN_SANITIZED_BUILD 1
#endif
#endif

namespace three_materializer {

namespace {

struct WorkerEnvelope {
    bool ok = false;
    std::optional<json::Value> result;
    std::optional<std::string> error;
};

constexpr auto envelope_fields
    = json::record<WorkerEnvelope>("WorkerEnvelope", json::required("ok", &WorkerEnvelope::ok),
        json::optional("result", &WorkerEnvelope::result), json::optional("error", &WorkerEnvelope::error));

std::string encode_request(const ThreeMaterializeRequest& request)
{
    std::string text = "{\"code\":";
    json::write_string(request.code, text);
    text += ",\"scene\":";
    json::write_compact(request.scene, text);
    text += ",\"canvas\":";
    json::write_compact(request.canvas, text);
    text += '}';
    return text;
}

Result<json::Value> read_envelope(const WorkerOutput& output)
{
    const std::string diagnostics(text::trim(text::to_valid_utf8(output.err)));
    // The worker ends with status 0 whatever the solver did; any other end (a crash, a kill, a
    // sanitizer's report) fails the call, and what it wrote before is not trusted.
    if (!output.status.success()) {
        if (diagnostics.empty()) return fail("Three materializer exited with " + output.status.text() + ".");
        return fail("Three materializer exited with " + output.status.text() + ": " + diagnostics);
    }
    auto envelope = json::from_text(output.out, envelope_fields);
    if (!envelope) {
        std::string message = "Three materializer returned invalid output: " + envelope.error();
        if (!diagnostics.empty()) message += " (" + diagnostics + ")";
        return fail(std::move(message));
    }
    if (envelope->ok) {
        if (!envelope->result) return fail("Three materializer returned no result.");
        return std::move(*envelope->result);
    }
    if (!envelope->error) return fail("Three materializer failed without an error message.");
    return fail(std::move(*envelope->error));
}

// A sanitized build's worker reports where the editor's own settings send reports (a test reads
// them from there), and with the same suppressions; in other builds the worker gets none of them.
void pass_sanitizer_settings([[maybe_unused]] process::Options& options)
{
#ifdef KESTROVAN_SANITIZED_BUILD
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "G_SLICE"})
        if (const char* value = std::getenv(name)) options.env.emplace_back(name, value);
#endif
}

struct WorkerSetting {
    std::mutex mutex;
    std::optional<std::filesystem::path> program;
};

WorkerSetting& worker_setting()
{
    static WorkerSetting setting;
    return setting;
}

std::optional<std::filesystem::path> chosen_worker()
{
    auto& setting = worker_setting();
    std::lock_guard lock(setting.mutex);
    return setting.program;
}

} // namespace

void set_worker_executable(std::filesystem::path program)
{
    auto& setting = worker_setting();
    std::lock_guard lock(setting.mutex);
    if (program.empty())
        setting.program.reset();
    else
        setting.program = std::move(program);
}

Result<json::Value> materialize(const ThreeMaterializeRequest& request)
{
    if (auto chosen = chosen_worker()) return materialize(request, *chosen);
    std::error_code error;
    (void)std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return fail("Could not locate the Three materializer executable: " + os_error_text(error.value()));
    // The kernel's link to the running image rather than the path it names: a package upgrade that
    // replaces the file while the editor runs cannot hand the request to another version.
    return materialize(request, "/proc/self/exe");
}

Result<json::Value> materialize(const ThreeMaterializeRequest& request,
    const std::filesystem::path& worker_executable, const WorkerLimits& limits)
{
    process::Options options;
    options.program = worker_executable.string();
    options.args = {std::string(worker_flag)};
    // An empty environment but for the parent's id: provider keys, tokens and engine settings of
    // the editor's environment must not reach solver code, and the engine needs none of it.
    options.environment = process::Environment::Clear;
    options.env.emplace_back(worker_parent_variable, std::to_string(::getpid()));
    pass_sanitizer_settings(options);
    options.stdin_mode = process::Stdio::Piped;
    options.stdout_mode = process::Stdio::Piped;
    options.stderr_mode = process::Stdio::Piped;
    auto spawned = process::Child::spawn(options);
    if (!spawned) return fail("Could not start the isolated Three materializer: " + spawned.error());
    // Every failure below returns with the child still owned here; its destructor kills and reaps
    // it, and the readers' destructors stop their threads.
    process::Child& child = *spawned;

    const std::string text = encode_request(request);
    if (text.size() > max_request_bytes) return fail("Three materializer request exceeded its size limit.");
    if (!child.has_stdin()) return fail("Could not open Three materializer input.");
    process::Fd out = child.take_stdout();
    if (!out) return fail("Could not open Three materializer output.");
    process::Fd err = child.take_stderr();
    if (!err) return fail("Could not open Three materializer diagnostics.");
    // The readers start before the request is written: a worker that wrote to standard error before
    // reading all of its input (a loader or sanitizer message) could otherwise fill that pipe and
    // stall while the request waits to be read.
    auto out_reader = process::BoundedReader::start(std::move(out), max_output_bytes + 1);
    if (!out_reader) return fail("Could not read Three materializer process output: " + out_reader.error());
    auto err_reader = process::BoundedReader::start(std::move(err), max_diagnostics_bytes + 1);
    if (!err_reader) return fail("Could not read Three materializer process output: " + err_reader.error());
    SteadyClock clock;
    const auto started = clock.now();

    if (auto written = child.write_stdin(text); !written)
        return fail("Could not send input to the Three materializer: " + written.error());
    child.close_stdin();

    const WorkerOutput output = TRY(supervise_worker(
        std::move(child), std::move(*out_reader), std::move(*err_reader), clock, started, limits));
    return read_envelope(output);
}

} // namespace three_materializer
