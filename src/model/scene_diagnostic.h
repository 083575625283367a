#pragma once

// The renderer's findings about scene code, as the front end reports them to an agent run and the
// core hands them to the model: one finding, one scene's findings, and the two reports (the answer
// to a final audit of a project revision, and the answer to a check of one unsaved draft).
//
// Every record reads from an object (other keys skipped) or from an array of its fields in order;
// errors are the JSON reader's texts, expecting "struct <Name>".

#include "platform/json/read_context.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace model {

struct SceneDiagnostic {
    std::string severity;
    std::string phase;
    std::string message;
    std::optional<std::string> code;
    std::optional<std::string> scene_id;
    std::optional<std::string> clip_id;
    std::optional<std::string> seam_id;
    std::optional<uint32_t> line;
    std::optional<uint32_t> column;
    std::optional<uint32_t> frame;
    std::optional<double> sample_progress;
    std::vector<std::string> affected_scene_ids;

    // The array form needs the first eleven values; "affectedSceneIds" may be cut off the end.
    // Written: "code", "clipId", "seamId" left out when absent, "sceneId", "line", "column",
    // "frame", "sampleProgress" null when absent, "affectedSceneIds" left out when empty.
    JSON_RECORD_MEMBERS(SceneDiagnostic);

    friend bool operator==(const SceneDiagnostic&, const SceneDiagnostic&) = default;
};

struct AgentSceneDiagnostics {
    std::string scene_id;
    std::vector<SceneDiagnostic> diagnostics;

    JSON_RECORD_MEMBERS(AgentSceneDiagnostics);

    friend bool operator==(const AgentSceneDiagnostics&, const AgentSceneDiagnostics&) = default;
};

// The "report" of report_agent_diagnostics; only read.
struct AgentDiagnosticsReport {
    std::string run_id;
    uint64_t revision = 0;
    std::vector<AgentSceneDiagnostics> scenes;

    JSON_READ_MEMBERS(AgentDiagnosticsReport);
};

// The "report" of report_agent_draft_diagnostics; only read.
struct AgentDraftDiagnosticsReport {
    std::string run_id;
    std::string request_id;
    std::vector<SceneDiagnostic> diagnostics;

    JSON_READ_MEMBERS(AgentDraftDiagnosticsReport);
};

} // namespace model
