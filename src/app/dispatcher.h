#pragma once

// The command dispatcher: finds a command by its exact name, binds its parameters in their declared
// order and runs it, on the calling (main) thread for synchronous commands and as a task for
// asynchronous ones. Independent of any window: the shell, the headless driver and the tests all
// call it the same way.

#include "app/state.h"
#include "bridge/bridge.h"
#include "platform/json/record.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace app {

// Where a command runs. An asynchronous command that waits on the outside world (the cloud, a model
// provider, a run that does) runs on the growing blocking pool: on the fixed runtime pool a few such
// waits would hold every thread, and local commands would queue behind them until one gave up.
enum class CommandKind { Sync, Async, AsyncWaiting };

// One call being served: the borrowed state and application, and the binding of its parameters.
class Invocation {
public:
    Invocation(AppState& state, AppHandle& app, Call& call);

    AppState& state() const { return m_state; }
    // What the cloud commands hand to the cloud modules.
    const cloud::CloudContext& cloud() const { return m_state.cloud_context; }
    AppHandle& app() const { return m_app; }
    const std::string& command() const { return m_call.command; }

    // A required JSON argument, read into T.
    template<class T>
    Result<T> arg(std::string_view key) const
    {
        const json::Value* value = TRY(member(key, Presence::Required));
        return bind<T>(key, *value);
    }

    // An optional JSON argument: missing or null gives nothing.
    template<class T>
    Result<std::optional<T>> optional_arg(std::string_view key) const
    {
        const json::Value* value = TRY(member(key, Presence::Optional));
        if (!value) return std::optional<T> {};
        return bind<T>(key, *value);
    }

    // A per-call channel created by the page.
    Result<ChannelPtr> channel(std::string_view key) const;

    // The raw body and request headers of the two raw-body commands, unread. A JSON body yields no
    // bytes; the operation decides what that means.
    const std::string* raw_body() const;
    // The raw body itself, moved out of the call (empty for a JSON body), for an operation that
    // keeps the bytes beyond the call.
    std::string take_raw_body();
    const Headers& headers() const { return m_call.headers; }

    // For a synchronous command whose reply comes later, from any thread: the call's responder,
    // which the operation must call exactly once. The handler's own result is then ignored.
    std::function<void(Reply)> defer_reply();
    bool deferred() const { return m_deferred; }

    // The invalid-argument text for `key` with the reader's message.
    std::string invalid_args(std::string_view key, std::string_view message) const;

private:
    enum class Presence { Required, Optional };
    Result<const json::Value*> member(std::string_view key, Presence presence) const;

    template<class T>
    Result<T> bind(std::string_view key, const json::Value& value) const
    {
        auto read = json::Read<T> {}.template read_as<false>(value, json::ReadContext::of_value());
        if (!read) return fail(invalid_args(key, read.error()));
        return read;
    }

    AppState& m_state;
    AppHandle& m_app;
    Call& m_call;
    bool m_deferred = false;
};

// Binds the parameters in declared order (the first failure is the reply) and runs the operation.
using CommandHandler = Result<Reply> (*)(Invocation&);

struct CommandSpec {
    std::string_view name;
    CommandKind kind;
    CommandHandler handler;
};

// The 68 commands in their declared order.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// Turns an operation's result into its reply.
Reply to_reply(Result<json::Value> result);
Reply to_reply(Result<void> result);

class Dispatcher {
public:
    Dispatcher(AppState& state, AppHandle& app)
        : m_state(state)
        , m_app(app)
    {
    }

    // False when `call.command` names no command: the caller answers with its own not-found error
    // (see `command_not_found`) and the call is dropped. Otherwise the call is answered through
    // its responder, at once for a synchronous command, from a task for an asynchronous one.
    bool dispatch(Call& call);

private:
    AppState& m_state;
    AppHandle& m_app;
};

// Serves `call` with `command`: binds and runs it on the calling thread and answers through the
// call's responder unless the handler deferred its reply. A std::bad_alloc thrown by the handler
// becomes its error reply (out_of_memory_text). The dispatcher serves every command through here.
void serve(const CommandSpec& command, AppState& state, AppHandle& app, Call& call);

// "Could not run {command}: there was not enough memory for it."
std::string out_of_memory_text(std::string_view command);

// The window shell's text for a name that is not a command.
std::string command_not_found(std::string_view command);

} // namespace app
