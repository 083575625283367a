#pragma once

// A scene or shared layer that a writer wrote and the front end validated, waiting to be saved
// with the timeline clip it fills.

#include "model/timeline.h"

#include <cstdint>
#include <string>

namespace ai {

struct GeneratedSceneSource {
    model::TimelineClipInput clip;
    std::string title;
    std::string source;
    uint32_t duration_frames = 0;

    friend bool operator==(const GeneratedSceneSource&, const GeneratedSceneSource&) = default;
};

} // namespace ai
