#include "ai/editing/edit_save_backup.h"
#include "ai/operation_driver/agent_activity_labels.h"
#include "ai/operation_driver/agent_drive_state.h"
#include "model/agent_stream_event.h"
#include "project/load.h"
#include "project/project_lock.h"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <variant>

namespace ai {

namespace {

namespace fs = std::filesystem;
using Event = model::AgentStreamEvent;

constexpr std::string_view tool_name = "project_fs";

// The figure a usage record counts as its total: a provider may report a total below the sum of
// its parts (cached input), or none at all.
uint64_t effective_total(const llm::Usage& usage)
{
    return std::max(saturating_add(usage.input, usage.output), usage.total);
}

// The files of the project as the step found them, so a checkpoint whose project no longer loads
// can put back the run's own writes of the step: the tool only refuses a write that breaks a
// loading project, so a project that stops loading was changed from outside as well while the tool
// waited, and those changes (another window's saves) are not the run's to undo. The step head's
// project names the files; without one it is loaded here.
Result<EditSaveBackup> step_head_files(const AgentDriveState& state)
{
    const auto lock = project::lock_project(state.project_root);
    if (state.step_project) return EditSaveBackup::take(state.project_root, state.step_project->scenes);
    const auto project = TRY(project::load_project_from_root(state.project_root));
    return EditSaveBackup::take(state.project_root, project.scenes);
}

class StreamedStep {
public:
    explicit StreamedStep(AgentDriveState& state)
        : m_state(state)
    {
    }

    Result<void> run()
    {
        open_repair_pass();
        if (!m_state.abort_registration)
            return fail(std::string("The agent repair stream has no cancellation handle."));
        const std::stop_token stop = std::move(*m_state.abort_registration);
        m_state.abort_registration.reset();

        m_head = TRY(step_head_files(m_state));
        m_stream.emplace(m_state.writer_agent.stream(m_state.current_prompt, {}, m_state.turn_limit, stop));
        while (m_stream) {
            auto item = m_stream->next();
            if (!item) {
                // Aborted through the run's handle: the step counts as stopped.
                if (stop.stop_requested()) m_state.canceled = true;
                break;
            }
            if (m_state.handles.cancel_requested && m_state.handles.cancel_requested->load()) {
                m_state.canceled = true;
                break;
            }
            TRY(handle(*item));
        }
        m_stream.reset();
        return {};
    }

private:
    void send(Event::Data data) const { (void)m_state.sink.send(Event {std::move(data)}); }

    void open_repair_pass()
    {
        auto label
            = proactive_pass_activity_label(static_cast<uint8_t>(m_state.phase), m_state.current_prompt);
        if (!label) return;
        const std::string id = fmt::format("agent-pass-{}-{}", m_state.step_revision, m_state.audit_count);
        send(Event::ToolStarted {id, std::string(tool_name), *label});
        m_event_call = id;
        m_label = std::move(*label);
    }

    Result<void> handle(llm::StreamItem& item)
    {
        if (auto* error = std::get_if<llm::StreamError>(&item))
            return fail(agent_stream_error_message(error->message, m_state.turn_limit));
        if (auto* text = std::get_if<llm::TextDelta>(&item)) {
            if (!text->text.empty()) send(Event::TextDelta {std::move(text->text)});
        } else if (std::holds_alternative<llm::ReasoningDelta>(item)) {
            if (!m_reasoning_noticed) send(Event::ModelStatus {"The model is reasoning\u2026"});
            m_reasoning_noticed = true;
        } else if (auto* piece = std::get_if<llm::ToolCallDelta>(&item)) {
            on_call_piece(*piece);
        } else if (auto* call = std::get_if<llm::ToolCallItem>(&item)) {
            on_complete_call(call->call);
        } else if (auto* result = std::get_if<llm::ToolResultItem>(&item)) {
            return on_result(result->result);
        } else if (auto* usage = std::get_if<llm::UsageItem>(&item)) {
            on_turn_usage(usage->usage);
        } else if (auto* final = std::get_if<llm::FinalResponse>(&item)) {
            // The request's own sum replaces what the turns added up to; the stream is read on.
            m_state.final_reply = std::move(final->text);
            m_state.step_usage = final->usage;
            m_state.final_reply_seen = true;
        }
        return {};
    }

    // Whether `id` is the call being reported, opening it when none is.
    bool reports(const std::string& id, bool is_piece)
    {
        if (!m_current_call) {
            m_current_call = id;
            if (!m_event_call) m_event_call = id;
            if (is_piece) m_activity = {};
        }
        return *m_current_call == id;
    }

    void on_call_piece(const llm::ToolCallDelta& piece)
    {
        if (!reports(piece.call_id, true)) return;
        if (piece.field == llm::ToolCallDelta::Field::Arguments) m_activity.add(piece.text);
        const std::string_view label = m_activity.label();
        // A label naming a definite scene or file is worth more than a guess from half the arguments.
        if (m_label && (m_label->find(" \u00b7 ") != std::string::npos || *m_label == label)) return;
        m_label = std::string(label);
        if (m_event_call)
            send(Event::ToolStarted {*m_event_call, std::string(tool_name), std::string(label)});
    }

    void on_complete_call(const llm::ToolCall& call)
    {
        if (!reports(call.id, false)) return;
        std::string label = tool_activity_label(call.arguments);
        send_locked_edit_progress_for_call(m_state, call.arguments);
        m_label = label;
        send(Event::ToolStarted {m_event_call.value_or(call.id), call.name, std::move(label)});
    }

    Result<void> on_result(const llm::ToolResult& result)
    {
        if (m_current_call && *m_current_call == result.call_id) {
            if (m_event_call) send(Event::ToolFinished {*m_event_call, std::string(tool_name)});
            m_current_call.reset();
            m_event_call.reset();
            m_label.reset();
            m_activity = {};
        }
        send(Event::ModelStatus {"Thinking\u2026"});
        m_reasoning_noticed = false;
        if (m_state.handles.revision->load() > m_state.step_revision) return checkpoint();
        return {};
    }

    // The tool accepted a change: stop the model here so the change is audited before it goes on.
    Result<void> checkpoint()
    {
        // Dropped first, so no further model request can start whatever happens below.
        m_stream.reset();
        m_state.changes_accepted = true;
        auto project = project::load_project_from_root(m_state.project_root);
        if (!project) return fail(roll_back(project.error()));
        const bool more_scenes = project->scenes.size() > m_state.step_scene_count;
        send(Event::ModelStatus {more_scenes ? "Scene accepted; validating before the next scene\u2026"
                                             : "Update accepted; validating before continuing\u2026"});
        send_locked_edit_change_accepted(m_state);
        return {};
    }

    // Puts back the files the run itself wrote in this step, each as the step head found it, and
    // tells the front end about the project it then has; gives the step's failure text, which names
    // what was put back.
    std::string roll_back(const std::string& load_error) const
    {
        const fs::path& root = m_state.project_root;
        const auto own_code_hash = [own = m_state.tool ? m_state.tool->own_writes() : nullptr](
                                       std::string_view relative) -> std::optional<std::string> {
            return own ? own->last_hash(relative) : std::nullopt;
        };
        EditSaveBackup::Restoration restoration;
        Result<model::LoadedProject> restored = fail(std::string());
        {
            const auto lock = project::lock_project(root);
            restoration = m_head->restore_own_writes(root, own_code_hash);
            if (!restoration.changed.empty()) restored = project::load_project_from_root(root);
        }
        std::vector<std::string> put_back;
        for (const fs::path& file : restoration.changed)
            put_back.push_back(file.lexically_relative(root).generic_string());
        if (restored) {
            const uint64_t revision = m_state.handles.revision->fetch_add(1) + 1;
            send(Event::ProjectChanged {revision, put_back.front(), std::move(*restored)});
        }
        std::string text = load_error;
        if (!put_back.empty())
            text += fmt::format(" This step's own changes to {} were put back as they were when it began.",
                fmt::join(put_back, ", "));
        if (!restoration.outcome)
            return fmt::format("{} This step's own changes could not all be put back: {}", text,
                restoration.outcome.error());
        if (!put_back.empty() && !restored)
            return fmt::format("{} The project still does not load: {}", text, restored.error());
        return text;
    }

    void on_turn_usage(const llm::Usage& turn)
    {
        m_state.step_usage += turn;
        const llm::Usage& totals = m_state.usage_totals;
        const llm::Usage& step = m_state.step_usage;
        send(Event::Usage {saturating_add(totals.input, step.input),
            saturating_add(totals.output, step.output),
            saturating_add(effective_total(totals), effective_total(step))});
    }

    AgentDriveState& m_state;
    std::optional<EditSaveBackup> m_head;
    std::optional<llm::CompletionStream> m_stream;
    // The one call whose progress is reported, and the id its events go out under.
    std::optional<std::string> m_current_call;
    std::optional<std::string> m_event_call;
    std::optional<std::string> m_label;
    PartialToolActivity m_activity; // of the reported call's arguments so far
    bool m_reasoning_noticed = false;
};

} // namespace

Result<void> run_streamed_agent_step(AgentDriveState& state)
{
    return StreamedStep(state).run();
}

} // namespace ai
