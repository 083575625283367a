// Tool schemas turned into the subset Gemini accepts.

#include "llm/gemini_schema.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

#include <gtest/gtest.h>

namespace {

// The parse result is dereferenced unchecked, so the schema must be valid JSON. Comparing compact
// text makes the order of the members count as well as their values.
std::string convert(std::string_view schema)
{
    return json::to_compact(llm::gemini_schema(*json::parse(schema)));
}

TEST(GeminiSchema, KeepsWhatGeminiKnowsAndRewritesOrDropsTheRest)
{
    struct Case {
        std::string schema;
        std::string expected;
    };
    // The pairs pin these rules: type names go to upper case, a `null` in a type list becomes
    // `nullable`, `const` becomes an `enum` of one, and `oneOf` becomes `anyOf`. Dropped are
    // `additionalProperties`, `$schema`, an `enum` of integers, the formats `uint64` and `uri`
    // (`double` stays), and a required name that has no property, such as `ghost`. Members may
    // also move: `maxItems` comes out ahead of `items`.
    const std::vector<Case> cases = {
        {R"({"type":"object","properties":{"sceneRef":{"type":"string","pattern":"^S[1-9][0-9]*$"}},"required":["sceneRef"],"additionalProperties":false})",
            R"({"type":"OBJECT","properties":{"sceneRef":{"type":"STRING","pattern":"^S[1-9][0-9]*$"}},"required":["sceneRef"]})"},
        {R"({"type":"array","items":{"type":"string","minLength":1},"minItems":1,"maxItems":12})",
            R"({"type":"ARRAY","minItems":1,"maxItems":12,"items":{"type":"STRING","minLength":1}})"},
        {R"({"type":["string","null"],"description":"d"})",
            R"({"type":"STRING","description":"d","nullable":true})"},
        {R"({"type":"string","enum":["focusedPatch","rebuildTarget"]})",
            R"({"type":"STRING","enum":["focusedPatch","rebuildTarget"]})"},
        {R"({"type":"integer","enum":[1,2],"minimum":0,"format":"uint64"})",
            R"({"type":"INTEGER","minimum":0})"},
        {R"({"const":"x","$schema":"http://json-schema.org/draft-07/schema#"})", R"({"enum":["x"]})"},
        {R"({"oneOf":[{"type":"string"},{"type":"number","format":"double"}]})",
            R"({"anyOf":[{"type":"STRING"},{"type":"NUMBER","format":"double"}]})"},
        {R"({"type":"object","properties":{},"required":["ghost"]})", R"({"type":"OBJECT"})"},
        {R"({"type":"string","format":"uri"})", R"({"type":"STRING"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(convert(c.schema), c.expected) << c.schema;
}

TEST(GeminiSchema, AnObjectWithoutPropertiesGivesNoParametersAtAll)
{
    // Empty and absent `properties` count the same, and the result is then empty instead of a bare
    // object schema; a single property is enough to get one.
    EXPECT_FALSE(llm::gemini_parameters(*json::parse(R"({"type":"object","properties":{}})")));
    EXPECT_FALSE(llm::gemini_parameters(*json::parse(R"({"type":"object"})")));
    EXPECT_TRUE(
        llm::gemini_parameters(*json::parse(R"({"type":"object","properties":{"a":{"type":"string"}}})")));
}

} // namespace
