#pragma once

// The lengths a scene the director created may have when it is saved, and the failure text of one
// outside them; the structured run checks its items against the same range before writing them.

#include <cstdint>
#include <string>
#include <string_view>

namespace agent_fs {

inline constexpr uint32_t min_director_scene_frames = 1;
inline constexpr uint32_t max_director_scene_frames = 18'000;

inline bool is_savable_director_scene_duration(uint32_t frames)
{
    return frames >= min_director_scene_frames && frames <= max_director_scene_frames;
}

// "Director scene {title} has an unsupported duration."
std::string director_scene_duration_message(std::string_view title);

} // namespace agent_fs
