#pragma once

// The reply of "inspect_project_directory": what a folder holds, as far as opening it goes. Written
// only; nothing reads it back.

#include "platform/json/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace model {

enum class InspectionKind : uint8_t { Valid, NotProject, Invalid, UnsupportedSchema, Unavailable };

// "valid", "notProject", "invalid", "unsupportedSchema", "unavailable".
std::string_view inspection_kind_name(InspectionKind kind);

struct ProjectInspection {
    InspectionKind kind = InspectionKind::Unavailable;
    // A sentence for the user.
    std::string message;
    // The project's name; only a valid project has one.
    std::optional<std::string> name;

    bool is_project() const { return kind == InspectionKind::Valid; }

    // "isProject", "kind", "message", "name" (null when absent).
    json::Value to_json() const;
};

} // namespace model
