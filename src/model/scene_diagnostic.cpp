/*
 * Ties the finding and report structs to their JSON keys through static tables, from which the
 * macros at the end define the structs' JSON members. The tables nest by member type: a report's
 * scenes go through the scene table and their findings through the finding table, so a change to
 * the finding's fields reaches both reports. The order of entries is part of the format, because
 * the array form goes by position.
 */
#include "model/scene_diagnostic.h"

#include "platform/json/record.h"

namespace model {

namespace {

// Inserting a field shifts the array places after it: "line" is the eighth value now, and a new
// entry before it would make existing arrays read wrongly.
const auto scene_diagnostic_fields = json::record<SceneDiagnostic>("SceneDiagnostic",
    json::required("severity", &SceneDiagnostic::severity), json::required("phase", &SceneDiagnostic::phase),
    json::required("message", &SceneDiagnostic::message), json::optional("code", &SceneDiagnostic::code),
    json::optional("sceneId", &SceneDiagnostic::scene_id).null_when_absent(),
    json::optional("clipId", &SceneDiagnostic::clip_id), json::optional("seamId", &SceneDiagnostic::seam_id),
    json::optional("line", &SceneDiagnostic::line).null_when_absent(),
    json::optional("column", &SceneDiagnostic::column).null_when_absent(),
    json::optional("frame", &SceneDiagnostic::frame).null_when_absent(),
    json::optional("sampleProgress", &SceneDiagnostic::sample_progress).null_when_absent(),
    json::defaulted("affectedSceneIds", &SceneDiagnostic::affected_scene_ids).omit_empty())
                                         .array_form();

const auto diagnostics_scene_fields = json::record<AgentSceneDiagnostics>("AgentSceneDiagnostics",
    json::required("sceneId", &AgentSceneDiagnostics::scene_id),
    json::required("diagnostics", &AgentSceneDiagnostics::diagnostics))
                                          .array_form();

const auto report_fields = json::record<AgentDiagnosticsReport>("AgentDiagnosticsReport",
    json::required("runId", &AgentDiagnosticsReport::run_id),
    json::required("revision", &AgentDiagnosticsReport::revision),
    json::required("scenes", &AgentDiagnosticsReport::scenes))
                               .array_form();

// Findings stand directly in this report instead of being grouped by scene, so a scene is named
// here only within a finding.
const auto draft_fields = json::record<AgentDraftDiagnosticsReport>("AgentDraftDiagnosticsReport",
    json::required("runId", &AgentDraftDiagnosticsReport::run_id),
    json::required("requestId", &AgentDraftDiagnosticsReport::request_id),
    json::required("diagnostics", &AgentDraftDiagnosticsReport::diagnostics))
                              .array_form();

} // namespace

JSON_DEFINE_RECORD(SceneDiagnostic, scene_diagnostic_fields)
JSON_DEFINE_RECORD(AgentSceneDiagnostics, diagnostics_scene_fields)
JSON_DEFINE_READ(AgentDiagnosticsReport, report_fields)
JSON_DEFINE_READ(AgentDraftDiagnosticsReport, draft_fields)

} // namespace model
