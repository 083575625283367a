// Starting and stopping a local agent run. The run command owns the run's whole life around the
// run body: the checks before anything is written, the journal and the control record, the body,
// and the one terminal outcome (a stop request, a failed canvas edit, the body's own result).

#include "ai/agent_fs/project_fs_tool.h"
#include "ai/discovery/agent_request_validation.h"
#include "ai/providers/provider_state.h"
#include "ai/runs/canvas_visual_edit_snapshot.h"
#include "ai/runs/local_agent_run.h"
#include "ai/runs/run_outcome.h"
#include "app/command_handlers.h"
#include "app/state.h"
#include "model/agent_stream_event.h"
#include "model/motion_agent_request.h"
#include "platform/tasks.h"
#include "project/active.h"
#include "project/load.h"

#include <future>
#include <optional>
#include <string>
#include <vector>

namespace app::handlers {

namespace {

using model::AgentStreamEvent;

constexpr const char* duplicate_run_text = "An agent run with this id already exists.";

// The provider and model checks, under one hold of the AI lock.
Result<void> check_provider_and_model(AppState& state, const model::MotionAgentRequest& request)
{
    bool active = false;
    bool listed = false;
    {
        auto ai = TRY(state.ai.lock());
        active = ai->active_provider == request.provider;
        auto models = ai->models.find(request.provider);
        listed = models != ai->models.end() && models->second.contains_id(request.model);
    }
    if (!active) return fail("The selected AI provider changed. Refresh the model picker and try again.");
    if (!listed) return fail("Refresh the provider model list and choose a model first.");
    return {};
}

// Everything a run shares with its control record, the body and the project-file tool.
struct RunShares {
    ai::AgentRunHandles handles;
    std::shared_ptr<std::atomic<StopPhase>> stop_phase;
};

// Lets go of finished runs trimmed from the run table. Their journals are brought up to date here,
// so that no file work of theirs outlives the command; their objects (a journal writer and a
// replay buffer holding the events' texts, projects among them) are freed by the new run's
// background writer, which the "started" event wakes next anyway: freeing them took longer than
// the rest of a run's registration.
void release_trimmed_runs(const LocalAgentRunHandle& run, std::vector<AgentRunControl> trimmed)
{
    if (trimmed.empty()) return;
    for (const AgentRunControl& control : trimmed) {
        if (control.run) control.run->flush();
    }
    run.after_journal_writes([trimmed = std::move(trimmed)] {});
}

// Under one hold of the run-table lock: refuses an id that came in meanwhile, trims, inserts.
Result<RunShares> register_run(AppState& state, const std::string& run_id, const LocalAgentRunHandle& run)
{
    RunShares shares;
    std::vector<AgentRunControl> trimmed;
    {
        auto runs = TRY(state.agent_runs.lock());
        // Built only once the id is known to be free: a control that is dropped marks its journal
        // as interrupted, and a refused run's journal stays as it was written.
        if (runs->contains(run_id)) return fail(duplicate_run_text);
        AgentRunControl control(run);
        {
            auto abort = TRY(control.handles.abort_slot->lock());
            shares.handles.abort_registration = abort->get_token();
        }
        shares.handles.shared = control.handles;
        shares.handles.no_abort = control.no_abort;
        shares.handles.changed_paths
            = std::make_shared<ai::ChangedPathList>(std::string(ai::changed_paths_poisoned_text));
        shares.handles.own_writes = std::make_shared<agent_fs::OwnWrites>();
        shares.stop_phase = control.stop_phase;
        trimmed = runs->trim();
        runs->insert(run_id, std::move(control));
    }
    release_trimmed_runs(run, std::move(trimmed));
    return shares;
}

// A run's journal, created on a blocking thread while the calling thread reads the project: the
// creation writes only the journal folder, and the load reads only the project folder. A project
// kept in memory (project::kept_project) costs less than waking a thread, and the journal is then
// created here. The control record and the "started" event, which come after it, are left to the
// calling thread. It is waited for on every way out: nothing it writes may still be going on after
// the reply.
class RunJournalAhead {
public:
    enum class Where { Beside, Here };

    RunJournalAhead(AppState& state, const std::filesystem::path& conversations,
        const std::filesystem::path& root, const model::MotionAgentRequest& request, ChannelPtr on_event,
        Where where)
    {
        auto create = [&state, conversations, root, &request, on_event = std::move(on_event)]() mutable {
            return LocalAgentRunHandle::create(
                conversations, root, request, std::move(on_event), state.clock);
        };
        if (where == Where::Here)
            m_here.emplace(create());
        else
            m_beside = tasks::spawn_blocking(std::move(create));
    }
    ~RunJournalAhead()
    {
        if (m_beside.valid()) m_beside.wait();
    }
    RunJournalAhead(const RunJournalAhead&) = delete;
    RunJournalAhead& operator=(const RunJournalAhead&) = delete;

    Result<LocalAgentRunHandle> take() { return m_here ? std::move(*m_here) : m_beside.get(); }

private:
    std::optional<Result<LocalAgentRunHandle>> m_here;
    std::future<Result<LocalAgentRunHandle>> m_beside;
};

// Moves the stop phase to finishing; true when a cancel had asked the run to stop.
bool take_stop_request(std::atomic<StopPhase>& phase)
{
    StopPhase seen = phase.load(std::memory_order_acquire);
    while (seen == StopPhase::running || seen == StopPhase::cancel_requested) {
        if (phase.compare_exchange_weak(
                seen, StopPhase::finishing, std::memory_order_acq_rel, std::memory_order_acquire))
            return seen == StopPhase::cancel_requested;
    }
    return false;
}

} // namespace

Result<Reply> run_motion_agent(Invocation& in)
{
    auto request = TRY(in.arg<model::MotionAgentRequest>("request"));
    auto on_event = TRY(in.channel("onEvent"));
    AppState& state = in.state();

    TRY(ai::validate_agent_request(request));
    TRY(check_provider_and_model(state, request));
    const ai::AiProviderRuntimeConfig config = TRY(ai::cloned_provider_config(state.ai, request.provider));
    const std::filesystem::path root = TRY(project::active_root(state.project_root));
    const std::filesystem::path conversations = state.agent_conversations_dir;
    const std::optional<ai::VisualEditSnapshot> snapshot
        = TRY(ai::prepare_visual_edit_snapshot(root, request));
    {
        auto runs = TRY(state.agent_runs.lock());
        if (runs->contains(request.run_id)) return fail(duplicate_run_text);
    }
    std::optional<model::LoadedProject> kept = project::kept_project(root);
    RunJournalAhead created(state, conversations, root, request, std::move(on_event),
        kept ? RunJournalAhead::Where::Here : RunJournalAhead::Where::Beside);
    Result<model::LoadedProject> loaded = kept ? std::move(*kept) : project::load_project_from_root(root);
    const LocalAgentRunHandle run = TRY(created.take());
    const RunShares shares = TRY(register_run(state, request.run_id, run));
    const AgentEventSink sink = run.sink();
    (void)sink.send(AgentStreamEvent {AgentStreamEvent::Started {request.run_id}});

    auto outcome = ai::run_rig_agent(root, config, request, sink, shares.handles, std::move(loaded));

    const bool stop_requested = take_stop_request(*shares.stop_phase);
    AgentRunTerminal terminal = ai::settle_run_outcome(
        root, request, std::move(outcome), stop_requested, snapshot, shares.handles, sink);
    auto reply = run.complete_with_reply(std::move(terminal));
    shares.stop_phase->store(StopPhase::finished, std::memory_order_release);
    return Reply::json_text(TRY(std::move(reply)));
}

Result<Reply> cancel_motion_agent(Invocation& in)
{
    const auto run_id = TRY(in.arg<std::string>("runId"));
    auto runs = TRY(in.state().agent_runs.lock());
    AgentRunControl* control = runs->find(run_id);
    if (!control) return to_reply(json::Value(false));
    // A poisoned abort slot cannot be reached; the run still sees the flag at its next check.
    auto abort = control->handles.abort_slot->lock();
    StopPhase running = StopPhase::running;
    if (!control->stop_phase->compare_exchange_strong(
            running, StopPhase::cancel_requested, std::memory_order_acq_rel))
        return to_reply(json::Value(false));
    control->handles.cancel_requested->store(true, std::memory_order_release);
    if (!control->no_abort->load(std::memory_order_acquire) && abort) (*abort)->request_stop();
    return to_reply(json::Value(true));
}

} // namespace app::handlers
