#pragma once

// The specialist SDK surfaces a scene writer is told about: at most two picked from the director's
// suggested capabilities in a fixed order of precedence, and the capability block of a writer
// prompt built from them. Pure functions; neither fails.

#include <string>
#include <string_view>
#include <vector>

namespace ai {

// The thirteen surfaces in order of precedence.
inline constexpr std::string_view scene_sdk_surface_names[] = {"layout", "palette", "motion", "charts", "d3",
    "topojson", "diagrams", "morph", "effects", "particles", "typography", "physics", "latex"};

inline constexpr size_t max_selected_scene_sdk_surfaces = 2;

// The first two surfaces of the fixed list that occur among `capabilities`, each name trimmed and its
// ASCII letters lower-cased before the comparison; other names are ignored.
std::vector<std::string> selected_scene_sdk_surfaces(const std::vector<std::string>& capabilities);

// The header line and one "- <recipe>" line per name (in the given order), or the fixed text for no
// surface. A name outside the list is named in the header and gets an empty recipe.
std::string required_scene_sdk_contract(const std::vector<std::string>& surfaces);

} // namespace ai
