#include "app/dispatcher.h"

#include <algorithm>
#include <fmt/format.h>
#include <memory>
#include <new>

namespace app {

Invocation::Invocation(AppState& state, AppHandle& app, Call& call)
    : m_state(state)
    , m_app(app)
    , m_call(call)
{
}

std::string Invocation::invalid_args(std::string_view key, std::string_view message) const
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, m_call.command, message);
}

Result<const json::Value*> Invocation::member(std::string_view key, Presence presence) const
{
    const auto* arguments = std::get_if<json::Value>(&m_call.body);
    if (!arguments)
        return fail(invalid_args(key,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                m_call.command, key)));
    const json::Value* value = arguments->find(key);
    if (presence == Presence::Optional) return value && !value->is_null() ? value : nullptr;
    if (!value)
        return fail(
            invalid_args(key, fmt::format("command {} missing required key {}", m_call.command, key)));
    return value;
}

Result<ChannelPtr> Invocation::channel(std::string_view key) const
{
    const json::Value* reference = TRY(member(key, Presence::Required));
    if (!m_call.open_channel) return fail(invalid_args(key, "this caller cannot open channels"));
    auto channel = m_call.open_channel(*reference);
    if (!channel) return fail(invalid_args(key, channel.error()));
    return channel;
}

const std::string* Invocation::raw_body() const
{
    return std::get_if<std::string>(&m_call.body);
}

std::string Invocation::take_raw_body()
{
    auto* body = std::get_if<std::string>(&m_call.body);
    return body ? std::move(*body) : std::string();
}

std::function<void(Reply)> Invocation::defer_reply()
{
    m_deferred = true;
    return std::move(m_call.respond);
}

Reply to_reply(Result<json::Value> result)
{
    if (!result) return Reply::error(std::move(result).error());
    return Reply::json(*result);
}

Reply to_reply(Result<void> result)
{
    if (!result) return Reply::error(std::move(result).error());
    return Reply::json_text("null");
}

const CommandSpec* find_command(std::string_view name)
{
    // Every command name is 9 to 32 bytes long; anything else is not looked up.
    if (name.size() < 9 || name.size() > 32) return nullptr;
    auto table = command_table();
    auto it = std::find_if(
        table.begin(), table.end(), [&](const CommandSpec& command) { return command.name == name; });
    return it == table.end() ? nullptr : &*it;
}

std::string command_not_found(std::string_view command)
{
    return fmt::format("command {} not found", command);
}

std::string out_of_memory_text(std::string_view command)
{
    return fmt::format("Could not run {}: there was not enough memory for it.", command);
}

void serve(const CommandSpec& command, AppState& state, AppHandle& app, Call& call)
{
    Invocation invocation(state, app, call);
    auto reply = [&]() -> Result<Reply> {
        // An allocation that fails (a file or a reply far larger than memory) ends this command,
        // not the editor that holds the user's work: what it allocated is given back as the
        // exception unwinds, and the rest of the editor goes on.
        try {
            return command.handler(invocation);
        } catch (const std::bad_alloc&) {
            return fail(out_of_memory_text(command.name));
        }
    }();
    if (invocation.deferred()) return;
    call.respond(reply ? std::move(*reply) : Reply::error(std::move(reply).error()));
}

bool Dispatcher::dispatch(Call& call)
{
    const CommandSpec* command = find_command(call.command);
    if (!command) return false;
    if (command->kind == CommandKind::Sync) {
        serve(*command, m_state, m_app, call);
        return true;
    }
    // The task owns the call from here; binding happens inside it. State and application live for
    // the whole process.
    auto owned = std::make_shared<Call>(std::move(call));
    auto task = [command, &state = m_state, &app = m_app, owned] { serve(*command, state, app, *owned); };
    if (command->kind == CommandKind::AsyncWaiting)
        m_app.spawn_waiting(std::move(task));
    else
        m_app.spawn(std::move(task));
    return true;
}

} // namespace app
