#include "ai/driver/streamed_agent_step.h"

#include "ai/agent_activity_labels.h"
#include "ai/editing/edit_save_backup.h"
#include "model/agent_stream_event.h"
#include "project/load.h"
#include "project/project_lock.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <variant>

namespace ai {

namespace {

namespace fs = std::filesystem;
using Event = model::AgentStreamEvent;

constexpr std::string_view tool_name = "project_fs";
constexpr uint32_t validation_attempts = 3;

uint64_t sat(uint64_t a, uint64_t b)
{
    return llm::saturating_add(a, b);
}

// The figure a usage record counts as its total: a provider may report a total below the sum of
// its parts (cached input), or none at all.
uint64_t effective_total(const llm::Usage& usage)
{
    return std::max(sat(usage.input, usage.output), usage.total);
}

struct EditMoment {
    std::string_view stage;
    std::string_view message;
};

// The locked-edit progress of a complete project_fs call, by its "action" (compared exactly).
EditMoment call_moment(const json::Value& arguments)
{
    const json::Value* action = arguments.find("action");
    if (action && action->is_string()) {
        const std::string& name = action->as_string();
        for (std::string_view inspecting : {"read", "stat", "list", "search", "readScenes"})
            if (name == inspecting)
                return {"inspecting", "Inspecting the target scene structure and edit anchors\u2026"};
        for (std::string_view editing : {"write", "replace", "writeScenes"})
            if (name == editing)
                return {"editing", "Applying a focused change to the locked target scene\u2026"};
        if (name == "diagnostics")
            return {"validating", "Checking the target scene in the editor runtime\u2026"};
    }
    return {"editing", "Working on the locked target scene\u2026"};
}

// The files of the project as the step found them, so a checkpoint whose project no longer loads
// can put them back: the tool only refuses a write that breaks a loading project, so a project
// that stops loading was broken from outside while the tool waited, and the run promises the last
// valid project back.
Result<EditSaveBackup> step_head_files(const fs::path& root)
{
    const auto lock = project::lock_project(root);
    const auto project = TRY(project::load_project_from_root(root));
    return EditSaveBackup::take(root, project.scenes);
}

class StreamedStep {
public:
    explicit StreamedStep(const StreamedStepInputs& inputs)
        : m_in(inputs)
    {
    }

    Result<StreamedStepOutcome> run(std::optional<std::stop_token>& abort_registration)
    {
        open_repair_pass();
        if (!abort_registration)
            return fail(std::string("The agent repair stream has no cancellation handle."));
        const std::stop_token stop = std::move(*abort_registration);
        abort_registration.reset();

        m_head = TRY(step_head_files(m_in.root));
        m_stream.emplace(m_in.agent.stream(m_in.prompt, {}, m_in.turn_limit, stop));
        while (m_stream) {
            auto item = m_stream->next();
            if (!item) {
                // Aborted through the run's handle: the step counts as stopped.
                if (stop.stop_requested()) m_out.canceled = true;
                break;
            }
            if (m_in.cancel_requested && m_in.cancel_requested->load()) {
                m_out.canceled = true;
                break;
            }
            TRY(handle(*item));
        }
        m_stream.reset();
        return std::move(m_out);
    }

private:
    void send(Event::Data data) const { (void)m_in.sink.send(Event {std::move(data)}); }

    void send_edit_progress(std::string_view stage, std::string_view message,
        std::optional<uint32_t> attempt = std::nullopt,
        std::optional<uint32_t> max_attempts = std::nullopt) const
    {
        if (!m_in.edit) return;
        (void)m_in.sink.send(Event::edit_progress(
            stage, message, m_in.selected_scene_name, m_in.first_target_id, attempt, max_attempts));
    }

    void open_repair_pass()
    {
        auto label = proactive_pass_activity_label(m_in.phase, m_in.prompt);
        if (!label) return;
        const std::string id = fmt::format("agent-pass-{}-{}", m_in.revision_at_start, m_in.audit_count);
        send(Event::ToolStarted {id, std::string(tool_name), *label});
        m_event_call = id;
        m_label = std::move(*label);
    }

    Result<void> handle(llm::StreamItem& item)
    {
        if (auto* error = std::get_if<llm::StreamError>(&item))
            return fail(agent_stream_error_message(error->message, m_in.turn_limit));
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
            m_out.final_reply = std::move(final->text);
            m_out.usage = final->usage;
            m_out.final_reply_seen = true;
        }
        return {};
    }

    // Whether `id` is the call being reported, opening it when none is.
    bool reports(const std::string& id, bool is_piece)
    {
        if (!m_current_call) {
            m_current_call = id;
            if (!m_event_call) m_event_call = id;
            if (is_piece) m_partial.clear();
        }
        return *m_current_call == id;
    }

    void on_call_piece(const llm::ToolCallDelta& piece)
    {
        if (!reports(piece.call_id, true)) return;
        if (piece.field == llm::ToolCallDelta::Field::Arguments) m_partial += piece.text;
        std::string label = partial_tool_activity_label(m_partial);
        // A label naming a definite scene or file is worth more than a guess from half the arguments.
        if (m_label && (m_label->find(" \u00b7 ") != std::string::npos || *m_label == label)) return;
        m_label = label;
        if (m_event_call) send(Event::ToolStarted {*m_event_call, std::string(tool_name), std::move(label)});
    }

    void on_complete_call(const llm::ToolCall& call)
    {
        if (!reports(call.id, false)) return;
        std::string label = tool_activity_label(call.arguments);
        const EditMoment moment = call_moment(call.arguments);
        send_edit_progress(moment.stage, moment.message);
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
            m_partial.clear();
        }
        send(Event::ModelStatus {"Thinking\u2026"});
        m_reasoning_noticed = false;
        if (m_in.revision->load() > m_in.revision_at_start) return checkpoint();
        return {};
    }

    // The tool accepted a change: stop the model here so the change is audited before it goes on.
    Result<void> checkpoint()
    {
        // Dropped first, so no further model request can start whatever happens below.
        m_stream.reset();
        m_out.changes_accepted = true;
        auto project = project::load_project_from_root(m_in.root);
        if (!project) return fail(roll_back(project.error()));
        const bool more_scenes = project->scenes.size() > m_in.scene_count_at_start;
        send(Event::ModelStatus {more_scenes ? "Scene accepted; validating before the next scene\u2026"
                                             : "Update accepted; validating before continuing\u2026"});
        send_edit_progress("validating", "Validating the edited target scene across sampled frames\u2026",
            m_in.repair_count == std::numeric_limits<uint32_t>::max() ? m_in.repair_count
                                                                      : m_in.repair_count + 1,
            validation_attempts);
        return {};
    }

    // Puts back the files that differ from the step head and tells the front end about the project
    // it then has; gives the step's failure text.
    std::string roll_back(const std::string& load_error) const
    {
        EditSaveBackup::Restoration restoration;
        Result<model::LoadedProject> restored = fail(std::string());
        {
            const auto lock = project::lock_project(m_in.root);
            restoration = m_head->restore_differing();
            restored = project::load_project_from_root(m_in.root);
        }
        if (restored) {
            const uint64_t revision = m_in.revision->fetch_add(1) + 1;
            const std::string path = restoration.changed.empty()
                ? std::string("project.json")
                : restoration.changed.front().lexically_relative(m_in.root).generic_string();
            send(Event::ProjectChanged {revision, path, std::move(*restored)});
        }
        if (!restoration.outcome)
            return fmt::format("{} The project could not be put back as it was when this step began: {}",
                load_error, restoration.outcome.error());
        if (!restored)
            return fmt::format("{} The project still does not load after it was put back as it was when "
                               "this step began: {}",
                load_error, restored.error());
        return load_error;
    }

    void on_turn_usage(const llm::Usage& turn)
    {
        m_out.usage += turn;
        const llm::Usage& totals = m_in.usage_totals;
        send(Event::Usage {sat(totals.input, m_out.usage.input), sat(totals.output, m_out.usage.output),
            sat(effective_total(totals), effective_total(m_out.usage))});
    }

    const StreamedStepInputs& m_in;
    StreamedStepOutcome m_out;
    std::optional<EditSaveBackup> m_head;
    std::optional<llm::CompletionStream> m_stream;
    // The one call whose progress is reported, and the id its events go out under.
    std::optional<std::string> m_current_call;
    std::optional<std::string> m_event_call;
    std::optional<std::string> m_label;
    std::string m_partial;
    bool m_reasoning_noticed = false;
};

} // namespace

Result<StreamedStepOutcome> run_streamed_step(
    const StreamedStepInputs& inputs, std::optional<std::stop_token>& abort_registration)
{
    return StreamedStep(inputs).run(abort_registration);
}

} // namespace ai
