#pragma once

// The worker's side of a materialization, in pieces that tests can drive in-process.

#include "platform/json/value.h"
#include "platform/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace three_materializer {

// The layout runtime as the executable carries it: a module text that exports the runtime body as
// a String.raw template.
std::string_view layout_runtime_text();

// The runtime body: the text between the end of the first header and the last footer.
// Errors: "The embedded Cloud Three layout runtime has an invalid header." and "... invalid footer.".
Result<std::string_view> layout_runtime_body(std::string_view runtime_text);

// The script the engine evaluates: the runtime body, then the solver input and the solver, and a
// call whose promise reactions record the outcome in `__settled`, `__result` and `__failure`.
// `input_literal` is the solver input's JSON text written as a JavaScript string literal.
Result<std::string> solver_script(
    std::string_view runtime_text, std::string_view input_literal, std::string_view trimmed_code);

// One exchange on a request held in memory: the envelope text the worker writes for it.
// `started_at_ms` becomes the solver input's "startedAt".
std::string worker_exchange(std::string_view request_text, int64_t started_at_ms);

// The envelope for a result object or an error text: {"ok":true,"result":...} or
// {"ok":false,"error":"..."}, compact, without a line end.
std::string worker_envelope(Result<json::Value> outcome);

} // namespace three_materializer
