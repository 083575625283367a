#include "three_materializer/worker.h"

#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/text/text.h"
#include "platform/time.h"
#include "three_materializer/engine.h"
#include "three_materializer/three_materializer.h"

#include <cerrno>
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
    process::ignore_sigpipe();
    auto request = read_request();
    const std::string envelope = request ? worker_exchange(*request, timeutil::system_clock().now_ms())
                                         : worker_envelope(fail(std::move(request).error()));
    write_all(envelope);
    return true;
}

} // namespace three_materializer
