// Keys repeated inside the values a manifest keeps for other tools: every input form must read the
// same record, with the last value of each repeat, and the file written from it holds no repeat.

#include "model/project_manifest.h"
#include "platform/json/writer.h"
#include "read_forms.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using model_test::Form;
using model_test::must_read;

// The repeats sit at two depths. The second r replaces 1 with 4, and the second a replaces a whole
// array, which itself holds a repeat, with 3.
constexpr const char* canvas_text
    = R"({"width":1,"height":2,"background":"x","tint":{"r":1,"g":{"a":[{"k":1,"k":2}],"a":3},"r":4}})";
// A repeated key keeps the place of its first occurrence and takes the value of its last, so r
// still comes before g.
constexpr const char* canvas_written
    = R"({"width":1,"height":2,"background":"x","tint":{"r":4,"g":{"a":3}}})";

// Here the repeat is in an object inside an array, so collapsing has to go through arrays as well
// as objects.
constexpr const char* scene_text
    = R"({"id":"s","name":"S","scenePath":"p","codePath":"c","durationFrames":1,)"
      R"("notes":[{"by":"a","by":"b"}]})";
constexpr const char* scene_written
    = R"({"id":"s","name":"S","scenePath":"p","codePath":"c","durationFrames":1,"notes":[{"by":"b"}]})";

// Nests both texts in a manifest and adds an unknown top-level key with repeats of its own: x is
// first 1, then an object whose y goes from 1 to 2.
std::string manifest_text()
{
    return std::string(R"({"schema":"v","name":"N","createdAt":"a","updatedAt":"b","canvas":)") + canvas_text
        + R"(,"fps":30,"scenes":[)" + scene_text + R"(],"tool":{"x":1,"x":{"y":1,"y":2}}})";
}

std::string manifest_written()
{
    return std::string(R"({"schema":"v","name":"N","createdAt":"a","updatedAt":"b","canvas":)")
        + canvas_written + R"(,"fps":30,"scenes":[)" + scene_written + R"(],"tool":{"x":{"y":2}}})";
}

// Parsing to a value drops repeats before the record sees them. The text and buffered forms still
// contain them, so there the record's own reading must do it.
constexpr Form forms[] = {Form::Text, Form::Value, Form::Buffered};

TEST(ProjectRecords, AKeyRepeatedInsideAnOtherMembersValueKeepsItsLastValueInEveryForm)
{
    for (const Form form : forms) {
        SCOPED_TRACE(static_cast<int>(form));
        EXPECT_EQ(
            json::to_compact(must_read<model::CanvasSpec>(canvas_text, form).to_json()), canvas_written);
        EXPECT_EQ(json::to_compact(must_read<model::SceneRef>(scene_text, form).to_json()), scene_written);
        EXPECT_EQ(json::to_compact(must_read<model::ProjectManifest>(manifest_text(), form).to_json()),
            manifest_written());
    }
}

TEST(ProjectRecords, AManifestReadFromItsFileTextEqualsTheOneReadFromItsParsedValue)
{
    const auto from_text = model::ProjectManifest::from_text(manifest_text());
    ASSERT_TRUE(from_text) << from_text.error();
    // Equality covers the kept extra values too, so both routes must collapse repeats in the same
    // way.
    const auto from_value = model::ProjectManifest::from_value(json::parse(manifest_text()).value());
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_text, *from_value);
}

} // namespace
