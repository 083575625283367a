/*
 * Builds the reply for an inspected folder, deriving both the "isProject" flag and the "kind" text
 * from the same kind, so the two cannot disagree.
 */
#include "model/project_inspection.h"

namespace model {

std::string_view inspection_kind_name(InspectionKind kind)
{
    switch (kind) {
    case InspectionKind::Valid:
        return "valid";
    case InspectionKind::NotProject:
        return "notProject";
    case InspectionKind::Invalid:
        return "invalid";
    case InspectionKind::UnsupportedSchema:
        return "unsupportedSchema";
    case InspectionKind::Unavailable:
        return "unavailable";
    }
    // Reached only by a value outside the enumeration. The switch has no default label, so
    // compilers that check switches can point out a kind without a case.
    return "unavailable";
}

json::Value ProjectInspection::to_json() const
{
    json::Object object;
    object.reserve(4);
    object.push_back("isProject", is_project());
    object.push_back("kind", inspection_kind_name(kind));
    object.push_back("message", message);
    object.push_back("name", name ? json::Value(*name) : json::Value(nullptr));
    return object;
}

} // namespace model
