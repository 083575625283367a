#pragma once

// The JavaScript engine of the worker: one JavaScriptCore context per materialization, with no
// host functions, under the worker's limits. Errors are the engine's display text of the thrown
// value, bounded by `bounded_engine_error`.
//
// The limits are process-wide engine options fixed before the first context exists, so the first
// `create` in a process decides them; later contexts share them. Single-threaded: a context and its
// values stay on the thread that made them.

#include "platform/result.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _JSCContext JSCContext;
typedef struct _JSCValue JSCValue;

namespace three_materializer {

// JavaScriptCore counts neither loop iterations nor calls; these stand in for such counters.
struct EngineLimits {
    // Run time of one entry into the engine (a script, one promise job, a conversion to JSON), in
    // milliseconds; the engine then throws an uncatchable termination.
    unsigned time_per_entry_ms;
    // Native stack the engine may use; deeper recursion throws a RangeError.
    unsigned stack_bytes;
};

// 3 s per entry: a script, a single promise job or the conversion of the result to JSON that runs
// longer is stopped, well within the parent's 12-second kill. The limit does not bound the jobs as
// a whole: each job is an entry of its own, so a solver that keeps queueing short ones
// (`for (;;) await 0;`) runs until the parent kills the worker, or, once the parent is gone, until
// the worker's own limits or its parent's death end it (see maybe_run_worker_from_args). 256 KiB of stack:
// the engine keeps 128 KiB of it in reserve for itself; the other 128 KiB give about 1,300 plain calls or
// about 450 calls through native callbacks (Array.prototype.forEach), comfortably above the 128 nested calls
// a solver may rely on, and bound the values the frames hold as well.
inline constexpr EngineLimits worker_engine_limits {3000, 256 * 1024};

// "…" after the first 4,000 characters of a longer text.
std::string bounded_engine_error(std::string_view text);

class ScriptEngine {
public:
    // An engine value, owned.
    class Value {
    public:
        Value(Value&&) noexcept = default;
        Value& operator=(Value&&) noexcept = default;
        ~Value();

    private:
        friend class ScriptEngine;
        explicit Value(JSCValue* adopted)
            : m_value(adopted)
        {
        }
        struct Unref {
            void operator()(JSCValue* value) const;
        };
        std::unique_ptr<JSCValue, Unref> m_value;
    };

    // A fresh context; the first one in the process fixes `limits` for all that follow.
    static ScriptEngine create(const EngineLimits& limits = worker_engine_limits);

    ScriptEngine(ScriptEngine&&) noexcept = default;
    ScriptEngine& operator=(ScriptEngine&&) noexcept = default;
    ~ScriptEngine();

    // Evaluates a classic script (not a module). Promise jobs that the script queued have run by the
    // time this returns.
    Result<Value> evaluate(std::string_view script);

    // The value as compact JSON text (the engine's JSON.stringify); nothing for a value that has no
    // JSON form (undefined, a function).
    Result<std::optional<std::string>> to_json(const Value& value);

private:
    struct Unref {
        void operator()(JSCContext* context) const;
    };
    explicit ScriptEngine(JSCContext* adopted)
        : m_context(adopted)
    {
    }
    // The pending exception's text, which is then cleared.
    std::string take_exception();

    std::unique_ptr<JSCContext, Unref> m_context;
};

} // namespace three_materializer
