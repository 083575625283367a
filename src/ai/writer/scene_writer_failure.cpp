/*
 * Builds the two failures whose roles are fixed: a cancel without a diagnostic, and a system
 * failure with one.
 */
#include "ai/writer/scene_writer_failure.h"

#include "ai/records/agent_progress.h"

#include <fmt/format.h>

namespace ai {

SceneWriterFailure canceled_scene_failure(std::string_view title)
{
    return {fmt::format("{} was canceled.", title), std::nullopt, scene_failure_canceled};
}

SceneWriterFailure system_scene_failure(std::string message)
{
    // Derived first, because the next line moves `message` away.
    auto diagnostic = progress_system_diagnostic(message);
    return {std::move(message), std::move(diagnostic), scene_failure_system};
}

} // namespace ai
