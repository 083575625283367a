#include "three_materializer/engine.h"

#include "platform/text/text.h"

#include <glib-object.h>
#include <jsc/jsc.h>
#include <mutex>

namespace three_materializer {

namespace {

constexpr size_t max_error_characters = 4000;

// Engine options are read when the first virtual machine is made and are frozen after that
// (setting one later crashes the engine), so they are set exactly once per process.
void apply_limits_once(const EngineLimits& limits)
{
    static std::once_flag once;
    std::call_once(once, [&limits] {
        jsc_options_set_uint("watchdog", limits.time_per_entry_ms);
        jsc_options_set_uint("maxPerThreadStackUsage", limits.stack_bytes);
    });
}

struct GFree {
    void operator()(char* text) const { g_free(text); }
};
using GString = std::unique_ptr<char, GFree>;

} // namespace

std::string bounded_engine_error(std::string_view text)
{
    if (text::scalar_count(text) <= max_error_characters) return std::string(text);
    std::string cut(text::take_scalars(text, max_error_characters));
    cut += "…";
    return cut;
}

void ScriptEngine::Value::Unref::operator()(JSCValue* value) const
{
    g_object_unref(value);
}

ScriptEngine::Value::~Value() = default;

void ScriptEngine::Unref::operator()(JSCContext* context) const
{
    g_object_unref(context);
}

ScriptEngine::~ScriptEngine() = default;

ScriptEngine ScriptEngine::create(const EngineLimits& limits)
{
    apply_limits_once(limits);
    return ScriptEngine(jsc_context_new());
}

std::string ScriptEngine::take_exception()
{
    JSCException* exception = jsc_context_get_exception(m_context.get());
    if (!exception) return {};
    // The report is "{source}:{line}:{column} {name}: {message}" and the backtrace, one frame a
    // line; a termination by the time limit has no position, hence the trim.
    const GString report(jsc_exception_report(exception));
    std::string text = bounded_engine_error(text::trim(report ? std::string_view(report.get()) : ""));
    jsc_context_clear_exception(m_context.get());
    return text;
}

Result<ScriptEngine::Value> ScriptEngine::evaluate(std::string_view script)
{
    jsc_context_clear_exception(m_context.get());
    // With an explicit length, so that a NUL character inside the script cannot cut it short.
    Value value(jsc_context_evaluate(m_context.get(), script.data(), static_cast<gssize>(script.size())));
    if (jsc_context_get_exception(m_context.get())) return fail(take_exception());
    return value;
}

Result<std::optional<std::string>> ScriptEngine::to_json(const Value& value)
{
    jsc_context_clear_exception(m_context.get());
    const GString json(jsc_value_to_json(value.m_value.get(), 0));
    if (jsc_context_get_exception(m_context.get())) return fail(take_exception());
    if (!json) return std::optional<std::string>();
    return std::optional<std::string>(json.get());
}

} // namespace three_materializer
