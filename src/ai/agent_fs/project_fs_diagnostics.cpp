// The wait for the editor's findings of one project revision: the front end renders the scenes and
// reports with report_agent_diagnostics; the tool polls the run's store and never fails for want of
// an answer ("pending").

#include "ai/agent_fs/project_fs_tool.h"
#include "platform/tasks.h"

#include <chrono>
#include <exception>
#include <fmt/format.h>
#include <optional>
#include <thread>

namespace agent_fs {

namespace {

json::Value complete_result(const ai::AgentDiagnosticsState& state)
{
    uint64_t errors = 0;
    uint64_t warnings = 0;
    json::Array scenes;
    for (const auto& scene : state.latest_scenes) {
        for (const auto& finding : scene.diagnostics) {
            errors += finding.severity == "error" ? 1 : 0;
            warnings += finding.severity == "warning" ? 1 : 0;
        }
        scenes.push_back(scene.to_json());
    }
    return json::Object {{"status", "complete"}, {"revision", state.latest_revision}, {"errorCount", errors},
        {"warningCount", warnings}, {"scenes", std::move(scenes)},
        {"instruction",
            errors > 0 ? "Fix every error, then request diagnostics for the new write revision."
                       : "Engine-specific schema, compile, and sampled runtime checks passed."}};
}

// The report for `revision` when the store holds one already. The lock is held only to copy the
// state.
Result<std::optional<json::Value>> stored_report(
    const std::shared_ptr<ProjectFsTool::DiagnosticsStore>& store, uint64_t revision)
{
    const ai::AgentDiagnosticsState state = *TRY(store->lock());
    if (state.latest_received && state.latest_revision >= revision)
        return std::optional(complete_result(state));
    return std::optional<json::Value>();
}

// Looks first and checks the time afterwards, so a stored report is answered without sleeping and
// the last look falls just after the limit.
Result<json::Value> wait_for_report(const std::shared_ptr<ProjectFsTool::DiagnosticsStore>& store,
    uint64_t revision, DiagnosticsWait wait, std::chrono::steady_clock::time_point start)
{
    while (true) {
        if (auto report = TRY(stored_report(store, revision))) return std::move(*report);
        if (std::chrono::steady_clock::now() - start >= wait.limit)
            return json::Object {{"status", "pending"}, {"revision", revision},
                {"message",
                    "The editor has not returned engine diagnostics for this revision yet. Retry "
                    "diagnostics."}};
        std::this_thread::sleep_for(wait.interval);
    }
}

} // namespace

Result<json::Value> ProjectFsTool::diagnostics_result(std::optional<uint64_t> revision) const
{
    const uint64_t current = m_revision->load(std::memory_order_relaxed);
    const uint64_t wanted = revision.value_or(current);
    if (wanted > current)
        return fail(fmt::format(
            "Revision {} has not been written; the current project revision is {}.", wanted, current));
    // A front end that answered while the event was being sent is read here, without handing the
    // look to the blocking pool and waiting for a thread to take it.
    const auto start = std::chrono::steady_clock::now();
    if (auto report = TRY(stored_report(m_diagnostics, wanted))) return std::move(*report);
    try {
        return tasks::spawn_blocking([store = m_diagnostics, wanted, wait = m_diagnostics_wait, start] {
            return wait_for_report(store, wanted, wait, start);
        }).get();
    } catch (const std::exception& error) {
        return fail(fmt::format("Could not join diagnostic check: {}", error.what()));
    }
}

} // namespace agent_fs
