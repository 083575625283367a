#include "model/scene_diagnostic.h"

#include "platform/json/record.h"

namespace model {

namespace {

using D = SceneDiagnostic;

const auto diagnostic_fields = json::record<D>("SceneDiagnostic", json::required("severity", &D::severity),
    json::required("phase", &D::phase), json::required("message", &D::message),
    json::optional("code", &D::code), json::optional("sceneId", &D::scene_id).null_when_absent(),
    json::optional("clipId", &D::clip_id), json::optional("seamId", &D::seam_id),
    json::optional("line", &D::line).null_when_absent(),
    json::optional("column", &D::column).null_when_absent(),
    json::optional("frame", &D::frame).null_when_absent(),
    json::optional("sampleProgress", &D::sample_progress).null_when_absent(),
    json::defaulted("affectedSceneIds", &D::affected_scene_ids).omit_empty())
                                   .array_form();

using S = AgentSceneDiagnostics;

const auto scene_fields = json::record<S>("AgentSceneDiagnostics", json::required("sceneId", &S::scene_id),
    json::required("diagnostics", &S::diagnostics))
                              .array_form();

using R = AgentDiagnosticsReport;

const auto report_fields = json::record<R>("AgentDiagnosticsReport", json::required("runId", &R::run_id),
    json::required("revision", &R::revision), json::required("scenes", &R::scenes))
                               .array_form();

using Draft = AgentDraftDiagnosticsReport;

const auto draft_fields
    = json::record<Draft>("AgentDraftDiagnosticsReport", json::required("runId", &Draft::run_id),
        json::required("requestId", &Draft::request_id), json::required("diagnostics", &Draft::diagnostics))
          .array_form();

} // namespace

JSON_DEFINE_RECORD(SceneDiagnostic, diagnostic_fields)
JSON_DEFINE_RECORD(AgentSceneDiagnostics, scene_fields)
JSON_DEFINE_READ(AgentDiagnosticsReport, report_fields)
JSON_DEFINE_READ(AgentDraftDiagnosticsReport, draft_fields)

} // namespace model
