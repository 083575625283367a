#pragma once

// The director's reply as it is read: one compact JSON object holding only creative decisions. The
// reader is strict: keys outside a record's list, a key given twice, null, a value of another kind,
// a fractional or out-of-range integer and anything but white space after the value are errors.
// Each record also accepts the array of its values in key order (defaulted values at the end may be
// left out), and a layout strategy also the object with one key naming it and the value null.

#include "platform/json/read_context.h"
#include "platform/result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ai {

enum class DirectorLayoutStrategy : uint8_t { Measured, YogaStatic, Freeform };

// "measured", "yoga_static" or "freeform".
std::string_view director_layout_strategy_name(DirectorLayoutStrategy strategy);
json::Value director_layout_strategy_json(DirectorLayoutStrategy strategy);

struct CompactDirectorShot {
    std::string title;
    uint32_t duration = 0;
    std::string composition;
    std::vector<std::string> copy;
    std::string focal;
    DirectorLayoutStrategy layout = DirectorLayoutStrategy::Measured;
    std::string motion;
    std::string camera;
    std::string continuity;
    std::string transition;
    std::vector<std::string> capabilities;

    JSON_READ_MEMBERS(CompactDirectorShot);
    friend bool operator==(const CompactDirectorShot&, const CompactDirectorShot&) = default;
};

struct CompactDirectorSharedLayer {
    std::string title;
    std::string purpose;
    std::string layer;
    std::string composition;
    std::string motion;
    std::string interaction;

    JSON_READ_MEMBERS(CompactDirectorSharedLayer);
    friend bool operator==(const CompactDirectorSharedLayer&, const CompactDirectorSharedLayer&) = default;
};

struct CompactDirectorSeam {
    uint64_t after = 0; // 1-based number of the shot the seam follows
    std::string kind;
    uint32_t duration = 0;
    std::string purpose;

    JSON_READ_MEMBERS(CompactDirectorSeam);
    friend bool operator==(const CompactDirectorSeam&, const CompactDirectorSeam&) = default;
};

struct CompactCreativeDirectorPlan {
    std::string direction;
    std::string continuity;
    std::vector<CompactDirectorShot> shots;
    std::vector<CompactDirectorSharedLayer> shared_layers;
    std::vector<CompactDirectorSeam> seams;

    JSON_READ_MEMBERS(CompactCreativeDirectorPlan);
    friend bool operator==(const CompactCreativeDirectorPlan&, const CompactCreativeDirectorPlan&) = default;
};

// The reply object in `text` (already cut out of the model's reply), or the reader's message, which
// ends with " at line L column C". Pure.
Result<CompactCreativeDirectorPlan> read_compact_director_plan(std::string_view text);

} // namespace ai
