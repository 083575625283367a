#pragma once

// What a structured creation run tells the user at its end: the sceneBuildSummary event with its
// counts and line, the closing texts of a complete and of a partial sequence, and whether some
// authored brief still has no scene in the project. None of these fails.

#include "ai/desktop_agent_runs/local_agent_run_handle.h"
#include "ai/records/structured_scene_request.h"
#include "model/loaded_project.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ai {

// Sends the sceneBuildSummary event (a delivery error is dropped) and gives its message.
std::string emit_scene_build_summary(const desktop_agent_runs::AgentEventSink& sink, uint64_t total,
    uint64_t saved, uint64_t skipped, uint64_t system_errors, bool canceled);

// "Created and validated all {n} requested timeline scenes: {titles as authored}."
std::string structured_sequence_summary(const StructuredSceneRequest& request);

// "Generated {kept} of {requested} requested scenes. {kept part} {missing} scene(s) were not added:
// {failures joined by " | "}", with no final full stop.
std::string partial_structured_sequence_summary(uint64_t requested,
    const std::vector<std::string>& kept_titles, const std::vector<std::string>& failures);

struct MissingStructuredScene {
    size_t position = 0; // among the request's briefs, from 0
    StructuredSceneBrief brief;

    friend bool operator==(const MissingStructuredScene&, const MissingStructuredScene&) = default;
};

// The first brief whose normalised title names no scene of the project; nothing when every brief
// has one, or the request has none.
std::optional<MissingStructuredScene> next_missing_structured_scene(
    const StructuredSceneRequest& request, const model::LoadedProject& project);

} // namespace ai
