// Local agent runs from the outside: reconnecting to a run (live, or replayed from its journal)
// and the conversation listings of the active project.

#include "ai/desktop_agent_runs/conversations.h"
#include "ai/desktop_agent_runs/terminal_run.h"
#include "ai/records/agent_diagnostics.h"
#include "app/command_handlers.h"
#include "app/state.h"
#include "platform/json/value.h"

#include <optional>
#include <string>

namespace app::handlers {

namespace {

// The body goes out as the JSON text it already is, with no parse and rebuild. Both ways through
// resume_motion_agent, live and replayed, end here, so the page gets one form of result.
Reply result_reply(const model::MotionAgentResult& result)
{
    return Reply::json_text(result.body());
}

// Works for a record type with a const to_json(). An empty vector gives an empty JSON array, not
// null, so the page can always iterate over the reply.
template<class Record>
Reply list_reply(const std::vector<Record>& records)
{
    json::Array out;
    out.reserve(records.size());
    for (const Record& record : records)
        out.push_back(record.to_json());
    return Reply::json(json::Value(std::move(out)));
}

// A live run's outcome: the one published already, else the first one published from now on.
Result<Reply> follow_live_run(const LocalAgentRunHandle& run, ChannelPtr on_event)
{
    // The channel is handed over before the wait below, which blocks this thread until an outcome
    // arrives or none can come any more.
    auto receiver = TRY(run.attach(std::move(on_event)));
    auto outcome = receiver.value();
    if (!outcome) return fail("The desktop agent run ended without publishing a terminal result.");
    return result_reply(TRY(outcome->reply()));
}

} // namespace

Result<Reply> list_agent_conversations(Invocation& in)
{
    const auto root = TRY(project::active_root(in.state().project_root));
    const auto summaries
        = TRY(desktop_agent_runs::list_conversations(in.state().agent_conversations_dir, root));
    return list_reply(summaries);
}

Result<Reply> list_agent_messages(Invocation& in)
{
    auto conversation_id = TRY(in.optional_arg<std::string>("conversationId"));
    // The id is checked before the store sees it. Leaving it out is allowed, and the empty
    // optional is passed on as it is.
    if (conversation_id && !ai::is_report_id(*conversation_id))
        return fail("The agent conversation id contains unsupported characters.");
    const auto root = TRY(project::active_root(in.state().project_root));
    const auto messages
        = TRY(desktop_agent_runs::list_messages(in.state().agent_conversations_dir, root, conversation_id));
    return list_reply(messages);
}

Result<Reply> resume_motion_agent(Invocation& in)
{
    const auto run_id = TRY(in.arg<std::string>("runId"));
    auto on_event = TRY(in.channel("onEvent"));
    if (!ai::is_report_id(run_id)) return fail("The agent run id contains unsupported characters.");

    // The handle is copied out so that the lock on agent_runs ends with the inner block. Waiting
    // for the run with the lock held would block every other command that needs the registry.
    std::optional<LocalAgentRunHandle> live;
    {
        auto runs = TRY(in.state().agent_runs.lock());
        if (AgentRunControl* control = runs->find(run_id)) live = control->run;
    }
    // on_event is moved only on this path, which returns, so the replay below still has a usable
    // channel.
    if (live) return follow_live_run(*live, std::move(on_event));

    const auto root = TRY(project::active_root(in.state().project_root));
    const auto result = TRY(desktop_agent_runs::load_terminal_run(
        in.state().agent_conversations_dir, root, run_id, on_event, in.state().clock));
    // No stored result is not an error: the call succeeds and the page receives null.
    if (!result) return Reply::json_text("null");
    return result_reply(*result);
}

} // namespace app::handlers
