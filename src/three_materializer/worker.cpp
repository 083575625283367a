#include "three_materializer/worker.h"

#include "platform/files.h"
#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/text/text.h"
#include "platform/time.h"
#include "three_materializer/engine.h"
#include "three_materializer/three_materializer.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace three_materializer {

namespace {

constexpr std::string_view runtime_header = "export const LAYOUT_RUNTIME_SOURCE = String.raw`";
constexpr std::string_view runtime_footer = "`;";

constexpr auto request_fields = json::record<ThreeMaterializeRequest>("ThreeMaterializeRequest",
    json::required("code", &ThreeMaterializeRequest::code),
    json::required("scene", &ThreeMaterializeRequest::scene),
    json::required("canvas", &ThreeMaterializeRequest::canvas))
                                    .array_form();

// The call of the solver. The reactions turn a failure into text: the engine's stack text of an
// error lacks the message line that other engines start it with, so the value's own text leads.
constexpr std::string_view solver_call = R"js({
  const describeFailure = (failure) => {
    try {
      return failure && failure.stack ? String(failure) + "\n" + String(failure.stack) : String(failure);
    } catch (_) {
      return Object.prototype.toString.call(failure);
    }
  };
  Promise.resolve(__userSolve({
    scene: clone(__input.scene),
    canvas: __input.canvas || (__input.scene && __input.scene.canvas) || { width: 1280, height: 720, fps: 30 },
    tools: createThreeLayoutTools(__input, __logs),
  })).then((value) => {
    try {
      __result = normalizeThreeSolverResult(value, __input, __logs);
    } catch (failure) {
      __failure = describeFailure(failure);
    }
    __settled = true;
  }, (reason) => {
    __failure = describeFailure(reason);
    __settled = true;
  });
}
)js";

std::string replace_all(std::string_view text, std::string_view from, std::string_view to)
{
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    for (size_t found; (found = text.find(from, start)) != std::string_view::npos;
         start = found + from.size()) {
        out.append(text.substr(start, found - start));
        out.append(to);
    }
    out.append(text.substr(start));
    return out;
}

Result<json::Value> run_solver(std::string_view request_text, int64_t started_at_ms)
{
    auto request = json::from_text(request_text, request_fields);
    if (!request) return fail("Three materializer input was invalid: " + request.error());

    const std::string_view code = text::trim(request->code);
    if (code.empty()) return fail("Three materializer code is empty.");
    if (code.size() > max_code_bytes)
        return fail("Three materializer code exceeds the Cloud limit of " + std::to_string(max_code_bytes)
            + " characters.");

    json::Object input;
    input.set("scene", std::move(request->scene));
    input.set("canvas", std::move(request->canvas));
    input.set("mode", "layout");
    input.set("startedAt", static_cast<long long>(started_at_ms));
    const std::string literal = json::quote_json(json::to_compact(json::Value(std::move(input))));

    const std::string script = TRY(solver_script(layout_runtime_text(), literal, code));
    ScriptEngine engine = ScriptEngine::create();
    auto evaluated = engine.evaluate(script);
    if (!evaluated) return fail("Three solver could not compile or start: " + evaluated.error());
    // The jobs have already run as the evaluation returned. A job the time limit stopped leaves its
    // termination pending for the next entry into the engine, so an empty entry reports it here.
    if (auto drained = engine.evaluate("undefined"); !drained)
        return fail("Three solver promise failed: " + drained.error());
    auto collected = engine.evaluate("({ settled: __settled, result: __result, error: __failure })");
    if (!collected) return fail("Could not collect Three solver output: " + collected.error());
    auto json_text = engine.to_json(*collected);
    if (!json_text) return fail("Could not serialize Three solver output: " + json_text.error());
    if (!*json_text) return fail("Three solver returned no result.");
    // The engine's JSON goes through our reader, which also holds it to the nesting limit that the
    // parent will apply to the envelope.
    auto outcome = json::parse(**json_text);
    if (!outcome) return fail("Could not serialize Three solver output: " + outcome.error());

    const json::Value* settled = outcome->find("settled");
    if (!settled || !settled->is_bool() || !settled->as_bool())
        return fail("Three solver returned a promise that did not settle synchronously.");
    const json::Value* error = outcome->find("error");
    if (error && error->is_string() && !error->as_string().empty())
        return fail("Three solver failed: " + error->as_string());
    json::Value* result = outcome->find("result");
    if (!result || !result->is_object())
        return fail("Three solver did not return a materialized scene result.");
    return std::move(*result);
}

// Standard input up to one byte past the limit, so that an oversized request is told apart.
Result<std::string> read_request()
{
    std::string bytes;
    char buffer[64 * 1024];
    while (bytes.size() <= max_request_bytes) {
        const size_t room = max_request_bytes + 1 - bytes.size();
        const ssize_t got = ::read(STDIN_FILENO, buffer, std::min(sizeof buffer, room));
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail("Could not read Three materializer input: " + os_error_text(errno));
        }
        if (got == 0) break;
        bytes.append(buffer, size_t(got));
    }
    if (bytes.size() > max_request_bytes) return fail("Three materializer request exceeded its size limit.");
    return bytes;
}

// The envelope goes out whole or not at all; a parent that stopped listening has no use for it.
void write_all(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t put = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(size_t(put));
    }
}

// The worker must not outlive the process that waits for it: the parent's time and memory watch
// ends with the parent, and a solver that loops in promise jobs, which the engine's time limit does
// not reach, would then run on. The kernel kills the worker when the thread that started it ends;
// a parent that ended before this point has already left the worker to another parent.
void die_with_parent()
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const char* recorded = std::getenv(worker_parent_variable.data());
    if (!recorded) return;
    const std::string_view text(recorded);
    pid_t parent = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parent);
    if (error == std::errc() && end == text.data() + text.size() && ::getppid() != parent) std::_Exit(1);
}

// The bytes of private writable memory the process has mapped, as the kernel charges them against
// RLIMIT_DATA ("VmData"); nothing when it cannot be read.
std::optional<rlim_t> mapped_data_bytes()
{
    // A few KiB of text; the kernel reports no size for it.
    const auto status = files::read_file("/proc/self/status", 1 << 20);
    if (!status) return {};
    const std::string_view lines(*status);
    for (size_t start = 0; start < lines.size();) {
        const size_t line_end = std::min(lines.find('\n', start), lines.size());
        const std::string_view line = lines.substr(start, line_end - start);
        start = line_end + 1;
        if (!line.starts_with("VmData:")) continue;
        const std::string_view field = text::trim(line.substr(7));
        rlim_t kib = 0;
        const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), kib);
        if (error != std::errc() || std::string_view(end, field.data() + field.size()) != " kB") return {};
        return kib * 1024;
    }
    return {};
}

// Limits of the worker's own, for whatever escapes its parent's watch. Past the processor time the
// kernel kills it; past the memory, allocations fail and the engine ends the process. The memory
// limit counts from what is mapped at the start, which a sanitized build's shadow memory makes
// terabytes; an address-space limit would not leave that room, so there is none.
void hold_own_limits()
{
    const rlim_t cpu_seconds = worker_cpu_seconds;
    const rlimit cpu {cpu_seconds, cpu_seconds};
    ::setrlimit(RLIMIT_CPU, &cpu);
    if (const auto mapped = mapped_data_bytes()) {
        const rlim_t data_bytes = *mapped + worker_data_bytes;
        const rlimit data {data_bytes, data_bytes};
        ::setrlimit(RLIMIT_DATA, &data);
    }
}

} // namespace

Result<std::string_view> layout_runtime_body(std::string_view runtime_text)
{
    const size_t header = runtime_text.find(runtime_header);
    if (header == std::string_view::npos)
        return fail("The embedded Cloud Three layout runtime has an invalid header.");
    const size_t body_start = header + runtime_header.size();
    const size_t footer = runtime_text.rfind(runtime_footer);
    if (footer == std::string_view::npos || footer < body_start)
        return fail("The embedded Cloud Three layout runtime has an invalid footer.");
    return runtime_text.substr(body_start, footer - body_start);
}

Result<std::string> solver_script(
    std::string_view runtime_text, std::string_view input_literal, std::string_view trimmed_code)
{
    const std::string_view body = TRY(layout_runtime_body(runtime_text));
    std::string script = "\n";
    script += replace_all(body, "export function ", "function ");
    script += "\n\nconst __input = JSON.parse(";
    script += input_literal;
    script += ");\nconst __logs = [];\n";
    // The closing parenthesis follows the code on its last line: code must be one expression.
    script += "const __userSolve = (";
    script += trimmed_code;
    script += ");\nlet __settled = false;\nlet __result = null;\nlet __failure = null;\n";
    script += solver_call;
    return script;
}

std::string worker_envelope(Result<json::Value> outcome)
{
    json::Object envelope;
    envelope.set("ok", outcome.has_value());
    if (outcome)
        envelope.set("result", std::move(*outcome));
    else
        envelope.set("error", std::move(outcome).error());
    return json::to_compact(json::Value(std::move(envelope)));
}

std::string worker_exchange(std::string_view request_text, int64_t started_at_ms)
{
    return worker_envelope(run_solver(request_text, started_at_ms));
}

bool maybe_run_worker_from_args(int argc, char** argv)
{
    if (argc < 2 || argv[1] != worker_flag) return false;
    die_with_parent();
    hold_own_limits();
    process::ignore_sigpipe();
    auto request = read_request();
    const std::string envelope = request ? worker_exchange(*request, timeutil::system_clock().now_ms())
                                         : worker_envelope(fail(std::move(request).error()));
    write_all(envelope);
    return true;
}

} // namespace three_materializer
