/*
 * Checks the written JSON of a project inspection, one case for each of five kinds. Only the valid
 * kind gives isProject as true, so that key follows from the kind and is not set separately.
 */
#include "model/project_inspection.h"
#include "platform/json/writer.h"

#include <gtest/gtest.h>

namespace {

using model::InspectionKind;
using model::ProjectInspection;

TEST(ProjectInspection, IsWrittenWithItsFourKeysAndANullNameWhenThereIsNone)
{
    // An absent name is still written, as null, and an empty message stays an empty string. Quotes
    // inside the name have to come out escaped.
    const std::pair<ProjectInspection, const char*> cases[] = {
        {{InspectionKind::NotProject, "No project.json here.", std::nullopt},
            R"({"isProject":false,"kind":"notProject","message":"No project.json here.","name":null})"},
        {{InspectionKind::Valid, "Ready.", "Launch \"v2\""},
            R"({"isProject":true,"kind":"valid","message":"Ready.","name":"Launch \"v2\""})"},
        {{InspectionKind::Invalid, "", std::nullopt},
            R"({"isProject":false,"kind":"invalid","message":"","name":null})"},
        {{InspectionKind::UnsupportedSchema, "m", std::nullopt},
            R"({"isProject":false,"kind":"unsupportedSchema","message":"m","name":null})"},
        {{InspectionKind::Unavailable, "m", std::nullopt},
            R"({"isProject":false,"kind":"unavailable","message":"m","name":null})"},
    };
    for (const auto& [inspection, text] : cases)
        EXPECT_EQ(json::to_compact(inspection.to_json()), text);
}

} // namespace
