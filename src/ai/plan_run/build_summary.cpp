/*
 * Builds the closing texts of a structured creation run and looks for the first brief that still
 * has no scene. Titles are matched in normalised form on both sides, while the texts show them as
 * given. Only emit_scene_build_summary has an effect beyond its result: it sends an event.
 */
#include "ai/plan_run/build_summary.h"

#include "ai/plan_run/timeline_placement.h"
#include "ai/records/agent_progress.h"
#include "ai/repair/source_search.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace ai {

std::string emit_scene_build_summary(const desktop_agent_runs::AgentEventSink& sink, uint64_t total,
    uint64_t saved, uint64_t skipped, uint64_t system_errors, bool canceled)
{
    model::AgentStreamEvent event = scene_build_summary_event(total, saved, skipped, system_errors, canceled);
    // Copied out before the event is moved into send, after which its message could no longer be
    // relied on.
    std::string message = std::get<model::AgentStreamEvent::SceneBuildSummary>(event.data).message;
    // The user still gets the closing line when the run can no longer deliver events.
    (void)sink.send(std::move(event));
    return message;
}

std::string structured_sequence_summary(const StructuredSceneRequest& request)
{
    // Views into the request's own titles, so no title is copied; they are used only while the
    // request is alive.
    std::vector<std::string_view> titles;
    titles.reserve(request.briefs.size());
    for (const StructuredSceneBrief& brief : request.briefs)
        titles.push_back(brief.title);
    return fmt::format("Created and validated all {} requested timeline scenes: {}.", request.briefs.size(),
        fmt::join(titles, ", "));
}

std::string partial_structured_sequence_summary(
    uint64_t requested, const std::vector<std::string>& kept_titles, const std::vector<std::string>& failures)
{
    const uint64_t kept = kept_titles.size();
    const std::string kept_part = kept == 0
        ? std::string("No validated scenes were created.")
        : fmt::format("Kept {} validated scene(s) in the timeline: {}.", kept, fmt::join(kept_titles, ", "));
    // The guard keeps the unsigned subtraction from wrapping: 5 requested and 3 kept give 2
    // missing, 3 requested and 4 kept give 0.
    const uint64_t missing = requested > kept ? requested - kept : 0;
    return fmt::format("Generated {} of {} requested scenes. {} {} scene(s) were not added: {}", kept,
        requested, kept_part, missing, fmt::join(failures, " | "));
}

std::optional<MissingStructuredScene> next_missing_structured_scene(
    const StructuredSceneRequest& request, const model::LoadedProject& project)
{
    const ExistingSceneNames existing = existing_scene_names(project);
    for (size_t i = 0; i < request.briefs.size(); ++i) {
        if (!existing.contains(normalized_scene_name(request.briefs[i].title)))
            return MissingStructuredScene {i, request.briefs[i]};
    }
    return std::nullopt;
}

} // namespace ai
