#pragma once

// Replaying a run that is no longer live in this process from its journal: its stored events,
// then its end as the live run would have reported it ("done", "stopped" or "error").

#include "bridge/channel.h"
#include "model/motion_agent_result.h"
#include "platform/result.h"
#include "platform/time.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace desktop_agent_runs {

inline constexpr std::string_view running_elsewhere_text
    = "This desktop agent run is still going on in another window; follow it there.";

// No value: the project has no journal of `run_id`. A finished run gives its result with the
// project as it is on disk now; a failed or interrupted one its message as the error. A journal
// that still says running belongs to a process that ended and is marked interrupted, unless a
// live run of another editor process still holds it: then its events are replayed, nothing is
// written or ended, and the error is `running_elsewhere_text`.
Result<std::optional<model::MotionAgentResult>> load_terminal_run(
    const std::filesystem::path& agent_conversations_dir, const std::filesystem::path& project_folder,
    std::string_view run_id, const bridge::ChannelPtr& on_event, const timeutil::Clock* clock = nullptr);

} // namespace desktop_agent_runs
