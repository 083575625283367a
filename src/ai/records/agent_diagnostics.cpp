/*
 * Checks diagnostics reports against the run they name and files them in that run's store. Both
 * report functions test ids first, then look the run up through the caller's `find`, and only then
 * take the store's lock. A final-audit report must be no newer than the project revision and no
 * older than the stored report; a draft report has no revision check and simply replaces the one
 * under its request id.
 */
#include "ai/records/agent_diagnostics.h"

#include <fmt/format.h>

namespace ai {

bool is_report_id(std::string_view id)
{
    if (id.empty() || id.size() > 128) return false;
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.'
            || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

Result<bool> report_agent_diagnostics(const FindRun& find, model::AgentDiagnosticsReport report)
{
    if (!is_report_id(report.run_id)) return fail("The agent run id contains unsupported characters.");
    // The table lock is released by now: the diagnostics lock is never taken under it.
    const auto target = TRY(find(report.run_id));
    if (!target) return false;
    const uint64_t current = target->revision->load();
    if (report.revision > current)
        return fail(fmt::format(
            "Diagnostic revision {} is newer than project revision {}.", report.revision, current));
    auto state = TRY(target->diagnostics->lock());
    // With revision 7 stored, a 6 is dropped while a second 7 replaces the scenes.
    if (state->latest_received && report.revision < state->latest_revision) return false;
    state->latest_received = true;
    state->latest_revision = report.revision;
    state->latest_scenes = std::move(report.scenes);
    return true;
}

Result<bool> report_agent_draft_diagnostics(const FindRun& find, model::AgentDraftDiagnosticsReport report)
{
    if (!is_report_id(report.run_id) || !is_report_id(report.request_id))
        return fail("The draft diagnostic report contains an unsupported id.");
    const auto target = TRY(find(report.run_id));
    if (!target) return false;
    auto state = TRY(target->diagnostics->lock());
    state->drafts.insert_or_assign(std::move(report.request_id), std::move(report.diagnostics));
    return true;
}

} // namespace ai
