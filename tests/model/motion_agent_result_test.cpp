/*
 * Checks how a MotionAgentResult is read from JSON and written back. A table of inputs, built
 * around one shared project text, pairs each input with the exact outcome expected from each form,
 * down to the column of an error in the text. Two further tests start from the same sample object:
 * one pins the defaults and the order of the written keys, the other holds the direct text writer
 * to the output of the value writer and reads the result back.
 */
#include "model/motion_agent_result.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "read_forms.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using model::MotionAgentResult;
using model_test::Case;

// This text is 238 characters long, and the error columns in the table count through it. In the
// row without changed, 55 characters come before it and 33 after, so the closing brace is column
// 326. Changing its length means recalculating those columns.
const std::string project_json
    = R"({"root":"/p","manifest":{"schema":"kestrovan.project.v2","name":"P",)"
      R"("createdAt":"2026-01-01T00:00:00.000Z","updatedAt":"2026-01-01T00:00:00.000Z",)"
      R"("canvas":{"width":1920,"height":1080,"background":"#000"},"fps":30,"scenes":[]},"scenes":[]})";

// Builds an object with the seven keys that must be present, leaving out partial, selectedSceneId
// and requestId. The leading text goes first and must end with a comma, so a key repeated there is
// met before the real one.
std::string result_object(const std::string& leading = "")
{
    return "{" + leading + R"("runId":"r","message":"m","changed":false,"changedPaths":[],"project":)"
        + project_json + R"(,"provider":"anthropic","model":"claude"})";
}

// Each row holds a name, the input, the outcome from text, the outcome from a parsed value and,
// where it differs from that, the outcome from buffered content. Parsing to a value keeps the last
// of a repeated key, so the early null changedPaths fails only in the other two forms. The array
// of two reports length 3 because partial, the third value, may be absent: the first value really
// missed is changed, at index 3.
const Case result_cases[] = {
    {"no partial and no optional texts", result_object(), "ok", "ok"},
    {"a newer producer's extra key", result_object(R"("price":{"usd":1},)"), "ok", "ok"},
    {"no changed",
        R"({"runId":"r","message":"m","changedPaths":[],"project":)" + project_json
            + R"(,"provider":"openai","model":"g"})",
        "missing field `changed` at line 1 column 326", "missing field `changed`"},
    {"no run id and no model",
        R"({"message":"m","changed":true,"changedPaths":[],"project":)" + project_json
            + R"(,"provider":"openai"})",
        "missing field `runId` at line 1 column 317", "missing field `runId`"},
    {"null changed paths before the real ones", result_object(R"("changedPaths":null,)"),
        "invalid type: null, expected a sequence at line 1 column 20", "ok",
        "invalid type: null, expected a sequence"},
    {"a repeated run id", result_object(R"("runId":"q",)"), "duplicate field `runId` at line 1 column 20",
        "ok", "duplicate field `runId`"},
    {"an array of two", R"(["r","m"])",
        "invalid length 3, expected struct MotionAgentResult with 10 elements at line 1 column 9",
        "invalid length 3, expected struct MotionAgentResult with 10 elements"},
    {"an array of nine without partial",
        R"(["r","m",false,[],null,)" + project_json + R"(,"openai","g",null])",
        "invalid type: sequence, expected a boolean at line 1 column 15",
        "invalid type: sequence, expected a boolean"},
    {"an array of ten", R"(["r","m",true,false,[],null,)" + project_json + R"(,"openai","g",null])", "ok",
        "ok"},
    {"an array of eleven", R"(["r","m",true,false,[],null,)" + project_json + R"(,"openai","g",null,1])",
        "trailing characters at line 1 column 286", "invalid length 11, expected fewer elements in array",
        "invalid length 11, expected 10 elements in sequence"},
    {"true", "true", "invalid type: boolean `true`, expected struct MotionAgentResult at line 1 column 4",
        "invalid type: boolean `true`, expected struct MotionAgentResult"},
};

TEST(MotionAgentResult, EachCaseReadsAsTheRulesSayInEveryForm)
{
    model_test::expect_cases<MotionAgentResult>(result_cases);
}

TEST(MotionAgentResult, MissingOptionalsReadAsAbsentAndAllTenKeysAreWrittenBack)
{
    const auto result = MotionAgentResult::deserialize(result_object());
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->partial);
    EXPECT_FALSE(result->selected_scene_id);
    EXPECT_FALSE(result->request_id);
    // An absent partial is written as false and the two absent texts as null, so the output has
    // ten keys although the input had seven.
    EXPECT_EQ(result->body(),
        R"({"runId":"r","message":"m","partial":false,"changed":false,"changedPaths":[],"selectedSceneId":null,"project":)"
            + json::to_compact(*json::parse(project_json))
            + R"(,"provider":"anthropic","model":"claude","requestId":null})");
}

TEST(MotionAgentResult, TheBodyIsTheValueWriterTextAndThePrettyFormDiffersOnlyInWhiteSpace)
{
    auto result = *MotionAgentResult::deserialize(result_object());
    result.selected_scene_id = "intro";
    result.changed_paths = {"code/intro.js", "scenes/intro.json"};
    // The body and the value writer are separate calls that must agree byte for byte, here with a
    // scene id and a filled path list.
    EXPECT_EQ(result.body(), json::to_compact(result.to_json()));
    std::string pretty;
    result.serialize(pretty, json::TextLayout::Pretty);
    EXPECT_EQ(pretty, json::to_pretty(result.to_json()));

    const auto parsed = json::parse(pretty);
    ASSERT_TRUE(parsed);
    const auto from_buffered = MotionAgentResult::deserialize(*parsed);
    ASSERT_TRUE(from_buffered) << from_buffered.error();
    EXPECT_EQ(*from_buffered, result);
}

} // namespace
