#pragma once

// The compact scene index a discovery model reads instead of scene code: one tab-separated line
// per scene under four header lines, each scene named by an opaque ref ("S1", "S2", ... by manifest
// position). Built with the index: the state the discovery tools share.

#include "ai/discovery/discovery_tools.h"
#include "model/loaded_project.h"
#include "model/motion_agent_request.h"

#include <string>
#include <string_view>

namespace ai {

// Control characters (U+0000-U+001F, U+007F-U+009F) become spaces, then white space runs collapse
// to one space and the ends are trimmed; a text over `limit` characters keeps its first
// `limit - 1` followed by "…". So a field never holds a tab or a line feed.
std::string compact_catalog_field(std::string_view text, size_t limit);

struct DesktopSceneIndex {
    std::string text;
    DiscoveryToolState state;
};

// Never fails; built in memory in one pass over the manifest's scenes.
DesktopSceneIndex desktop_scene_index(
    const model::LoadedProject& project, const model::MotionAgentRequest& request);

} // namespace ai
