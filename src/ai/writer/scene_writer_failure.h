#pragma once

// Why a writer or editor task ended without a validated scene, and how the scene is reported: the
// failure kinds the tasks produce and the texts they end with.

#include "model/agent_stream_event.h"

#include <optional>
#include <string>
#include <string_view>

namespace ai {

// The failure kinds a task ends with (sceneProgress "failureKind").
inline constexpr std::string_view scene_failure_canceled = "canceled";
inline constexpr std::string_view scene_failure_system = "system";
inline constexpr std::string_view scene_failure_model_code = "model_code";

struct SceneWriterFailure {
    std::string message;
    // What the pool attaches to the scene's terminal progress.
    std::optional<model::AgentSceneProgressDiagnostic> diagnostic;
    // One of the kinds above; a static text.
    std::string_view role;

    friend bool operator==(const SceneWriterFailure&, const SceneWriterFailure&) = default;
};

// "{title} was canceled.", no diagnostic, role "canceled".
SceneWriterFailure canceled_scene_failure(std::string_view title);

// A host-side failure (model endpoint, renderer): `message`, its system diagnostic, role "system".
SceneWriterFailure system_scene_failure(std::string message);

} // namespace ai
