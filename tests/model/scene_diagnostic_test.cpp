/*
 * Checks how diagnostic findings, their grouping by scene and two report records are read from
 * JSON, which error text a bad input gives, and how a finding is written back. Tables of inputs
 * with expected outcomes go through model_test::expect_cases under one record type per table,
 * while separate tests look at field values and exact output. The records nest, a report holding
 * scenes and a scene holding findings, so an error deep inside becomes the outcome of the whole
 * read. The last test covers provider names, which are read from a plain string rather than a
 * record.
 */
#include "model/ai_provider.h"
#include "model/scene_diagnostic.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "read_forms.h"

#include <gtest/gtest.h>

namespace {

using model::AgentDiagnosticsReport;
using model::AgentDraftDiagnosticsReport;
using model::AgentSceneDiagnostics;
using model::SceneDiagnostic;
using model_test::Case;
using model_test::Form;

// Puts one or more members after the three required keys. The fixed part is 52 characters long, so
// added text starts at column 53, and the expected columns follow from that: `"line":-1` is 9
// characters, so its last digit sits at column 61. Changing the fixed part shifts the column of
// each case built here. The argument must not be empty, since the comma before it is already
// written.
std::string diagnostic_with(std::string_view key_and_value)
{
    return std::string(R"({"severity":"error","phase":"compile","message":"m",)") + std::string(key_and_value)
        + "}";
}

// After the input come the outcome from text, which carries a position, and the outcome from a
// parsed value, which has none. A further string gives the buffered outcome where it differs from
// the parsed one. A repeated `code` shows why: parsing folds the two keys into one, so that read
// succeeds, while the other forms still see both. In the array form the twelfth element, the
// affected scenes, may be left out, so eleven values pass and ten fail, though the message still
// asks for 12.
const Case diagnostic_cases[] = {
    {"the three required keys only", R"({"severity":"error","phase":"compile","message":"m"})", "ok", "ok"},
    {"no message names message", R"({"severity":"error","phase":"compile"})",
        "missing field `message` at line 1 column 38", "missing field `message`"},
    {"required keys are checked in declaration order", R"({"message":"m"})",
        "missing field `severity` at line 1 column 15", "missing field `severity`"},
    {"an extra key is skipped", diagnostic_with(R"("stack":{"a":[1]})"), "ok", "ok"},
    {"a null optional reads as absent", diagnostic_with(R"("code":null,"line":null,"sampleProgress":null)"),
        "ok", "ok"},
    {"line 0", diagnostic_with(R"("line":0)"), "ok", "ok"},
    {"line 4294967295", diagnostic_with(R"("line":4294967295)"), "ok", "ok"},
    {"line -1", diagnostic_with(R"("line":-1)"),
        "invalid value: integer `-1`, expected u32 at line 1 column 61",
        "invalid value: integer `-1`, expected u32"},
    {"frame 4294967296", diagnostic_with(R"("frame":4294967296)"),
        "invalid value: integer `4294967296`, expected u32 at line 1 column 70",
        "invalid value: integer `4294967296`, expected u32"},
    {"line 3.0", diagnostic_with(R"("line":3.0)"),
        "invalid type: floating point `3.0`, expected u32 at line 1 column 62",
        "invalid type: floating point `3.0`, expected u32"},
    {"column 1.5", diagnostic_with(R"("column":1.5)"),
        "invalid type: floating point `1.5`, expected u32 at line 1 column 64",
        "invalid type: floating point `1.5`, expected u32"},
    {"column 3e1", diagnostic_with(R"("column":3e1)"),
        "invalid type: floating point `30.0`, expected u32 at line 1 column 64",
        "invalid type: floating point `30.0`, expected u32"},
    {"an integer sample progress", diagnostic_with(R"("sampleProgress":1)"), "ok", "ok"},
    {"null affected scene ids are refused", diagnostic_with(R"("affectedSceneIds":null)"),
        "invalid type: null, expected a sequence at line 1 column 75",
        "invalid type: null, expected a sequence"},
    {"a repeated key", diagnostic_with(R"("code":"a","code":"b")"),
        "duplicate field `code` at line 1 column 69", "ok", "duplicate field `code`"},
    {"eleven values in the array form", R"(["error","compile","m",null,null,null,null,null,null,null,null])",
        "ok", "ok"},
    {"twelve values in the array form", R"(["error","compile","m",null,null,null,null,1,2,3,0.5,["b"]])",
        "ok", "ok"},
    {"ten values in the array form", R"(["error","compile","m",null,null,null,null,null,null,null])",
        "invalid length 10, expected struct SceneDiagnostic with 12 elements at line 1 column 58",
        "invalid length 10, expected struct SceneDiagnostic with 12 elements"},
    {"thirteen values in the array form",
        R"(["error","compile","m",null,null,null,null,null,null,null,null,[],1])",
        "trailing characters at line 1 column 67", "invalid length 13, expected fewer elements in array",
        "invalid length 13, expected 12 elements in sequence"},
    {"a string", R"("error")",
        "invalid type: string \"error\", expected struct SceneDiagnostic at line 1 column 7",
        "invalid type: string \"error\", expected struct SceneDiagnostic"},
};

// The number cases depend on spelling as well as size. 3.0 and 3e1 are whole numbers but are
// refused for u32 fields as floating point, and 4294967296 is refused as one past the u32 maximum.
// sampleProgress is a float and accepts the integer 1.
TEST(SceneDiagnostic, EachCaseReadsAsTheRulesSayInEveryForm)
{
    model_test::expect_cases<SceneDiagnostic>(diagnostic_cases);
}

// Optional fields do not share one rule when absent. sceneId, line, column, frame and
// sampleProgress are written as null, while code, clipId, seamId and an empty affectedSceneIds are
// dropped from the output.
TEST(SceneDiagnostic, AFindingWithOnlyTheRequiredKeysWritesFiveNullsAndLeavesTheRestOut)
{
    auto finding
        = model_test::must_read<SceneDiagnostic>(R"({"message":"m","phase":"compile","severity":"error"})");
    // The input gives the required keys in reverse, so this exact string also shows that output
    // order comes from the record and not from the input.
    EXPECT_EQ(json::to_compact(finding.to_json()),
        R"({"severity":"error","phase":"compile","message":"m","sceneId":null,"line":null,"column":null,"frame":null,"sampleProgress":null})");
}

TEST(SceneDiagnostic, EveryKeyIsWrittenInDeclarationOrderWithAffectedScenesLast)
{
    // The array form assigns by position, so 3, 4, 5 and 1 land in line, column, frame and
    // sampleProgress. Distinct values make a swap of two neighbouring fields visible.
    auto finding = model_test::must_read<SceneDiagnostic>(
        R"(["warning","runtime","m","E1","s1","c1","seam",3,4,5,1,["a","b"]])", Form::Value);
    EXPECT_EQ(finding.sample_progress, 1.0);
    // The progress given as 1 comes back as 1.0, because the field holds a floating point number
    // and is written as one.
    EXPECT_EQ(json::to_compact(finding.to_json()),
        R"({"severity":"warning","phase":"runtime","message":"m","code":"E1","sceneId":"s1","clipId":"c1","seamId":"seam","line":3,"column":4,"frame":5,"sampleProgress":1.0,"affectedSceneIds":["a","b"]})");
    // Reading the output again must give an equal record, so the change from 1 to 1.0 loses
    // nothing.
    auto again = model_test::must_read<SceneDiagnostic>(json::to_compact(finding.to_json()));
    EXPECT_EQ(again, finding);
}

// affectedSceneIds may be missing, which reads as an empty list, but an explicit null is refused
// in the table above. Absent and null are therefore different for this list, unlike for the
// optional fields.
TEST(SceneDiagnostic, AnObjectWithoutAffectedScenesReadsTheEmptyListAndFractionsStay)
{
    auto finding = model_test::must_read<SceneDiagnostic>(diagnostic_with(R"("sampleProgress":0.25)"));
    EXPECT_TRUE(finding.affected_scene_ids.empty());
    EXPECT_EQ(finding.sample_progress, 0.25);
}

// Both keys are required here: diagnostics has no empty default, unlike affectedSceneIds inside a
// finding. In the bad finding case the wrong type at column 43 is reported before the finding's
// missing phase and message are noticed.
const Case scene_cases[] = {
    {"both keys", R"({"sceneId":"s","diagnostics":[]})", "ok", "ok"},
    {"no diagnostics", R"({"sceneId":"s"})", "missing field `diagnostics` at line 1 column 15",
        "missing field `diagnostics`"},
    {"null diagnostics", R"({"sceneId":"s","diagnostics":null})",
        "invalid type: null, expected a sequence at line 1 column 33",
        "invalid type: null, expected a sequence"},
    {"a bad finding fails the scene", R"({"sceneId":"s","diagnostics":[{"severity":1}]})",
        "invalid type: integer `1`, expected a string at line 1 column 43",
        "invalid type: integer `1`, expected a string"},
    {"the array form", R"(["s",[]])", "ok", "ok"},
    {"the array form short", R"(["s"])",
        "invalid length 1, expected struct AgentSceneDiagnostics with 2 elements at line 1 column 5",
        "invalid length 1, expected struct AgentSceneDiagnostics with 2 elements"},
};

TEST(AgentSceneDiagnostics, EachCaseReadsAsTheRulesSayInEveryForm)
{
    model_test::expect_cases<AgentSceneDiagnostics>(scene_cases);
}

// revision is a u64, so 18446744073709551615, which is 2^64-1, still reads and -1 is an invalid
// value. The array form may be used at each level at once: `["r",1,[["s",[]]]]` is a report
// holding one scene that is itself an array.
const Case report_cases[] = {
    {"all three", R"({"runId":"r","revision":4,"scenes":[]})", "ok", "ok"},
    {"no scenes", R"({"runId":"r","revision":4})", "missing field `scenes` at line 1 column 26",
        "missing field `scenes`"},
    {"no revision", R"({"runId":"r","scenes":[]})", "missing field `revision` at line 1 column 25",
        "missing field `revision`"},
    {"no run id", R"({"revision":1,"scenes":[]})", "missing field `runId` at line 1 column 26",
        "missing field `runId`"},
    {"revision 2^64-1", R"({"runId":"r","revision":18446744073709551615,"scenes":[]})", "ok", "ok"},
    {"revision -1", R"({"runId":"r","revision":-1,"scenes":[]})",
        "invalid value: integer `-1`, expected u64 at line 1 column 26",
        "invalid value: integer `-1`, expected u64"},
    {"the array form", R"(["r",1,[["s",[]]]])", "ok", "ok"},
    {"the array form short", R"(["r",1])",
        "invalid length 2, expected struct AgentDiagnosticsReport with 3 elements at line 1 column 7",
        "invalid length 2, expected struct AgentDiagnosticsReport with 3 elements"},
    {"a boolean", "true",
        "invalid type: boolean `true`, expected struct AgentDiagnosticsReport at line 1 column 4",
        "invalid type: boolean `true`, expected struct AgentDiagnosticsReport"},
};

TEST(AgentDiagnosticsReport, EachCaseReadsAsTheRulesSayInEveryForm)
{
    model_test::expect_cases<AgentDiagnosticsReport>(report_cases);
}

// The three forms notice a surplus fourth element differently. Text stops at the extra value,
// column 13, with trailing characters, while the other two count the whole array and report length
// 4, each in its own wording.
const Case draft_cases[] = {
    {"all three", R"({"runId":"r","requestId":"q","diagnostics":[]})", "ok", "ok"},
    {"no request id", R"({"runId":"r","diagnostics":[]})", "missing field `requestId` at line 1 column 30",
        "missing field `requestId`"},
    {"the array form long", R"(["r","q",[],1])", "trailing characters at line 1 column 13",
        "invalid length 4, expected fewer elements in array",
        "invalid length 4, expected 3 elements in sequence"},
    {"null", "null", "invalid type: null, expected struct AgentDraftDiagnosticsReport at line 1 column 4",
        "invalid type: null, expected struct AgentDraftDiagnosticsReport"},
};

TEST(AgentDraftDiagnosticsReport, EachCaseReadsAsTheRulesSayInEveryForm)
{
    model_test::expect_cases<AgentDraftDiagnosticsReport>(draft_cases);
}

TEST(AiProvider, ReadsTheSixNamesExactlyAndWritesThemBack)
{
    const char* names[] = {"openrouter", "openai", "anthropic", "gemini", "ollama", "openai_compatible"};
    for (const char* name : names) {
        // The value context yields errors without a line and column, which the two messages below
        // depend on.
        auto provider = model::read_ai_provider(json::Value(name), json::ReadContext::of_value());
        // A failed read must end the test here, because the next lines dereference the result.
        ASSERT_TRUE(provider) << name;
        EXPECT_EQ(model::ai_provider_name(*provider), name);
        EXPECT_EQ(model::to_json(*provider), json::Value(name));
    }
    // Matching is case sensitive, so a capitalised spelling is an unknown variant. The message
    // lists the accepted names in the same order as the array above, so adding or moving a name
    // changes this text.
    auto upper = model::read_ai_provider(json::Value("OpenAI"), json::ReadContext::of_value());
    EXPECT_EQ(upper.error(),
        "unknown variant `OpenAI`, expected one of `openrouter`, `openai`, `anthropic`, `gemini`, `ollama`, "
        "`openai_compatible`");
    // A value that is not a string fails as a wrong type, without the list of names.
    auto number = model::read_ai_provider(json::Value(1), json::ReadContext::of_value());
    EXPECT_EQ(number.error(), "invalid type: integer `1`, expected variant identifier");
}

} // namespace
