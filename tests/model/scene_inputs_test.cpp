/*
 * Checks how the inputs for scene settings and for adding a scene are read from JSON objects and
 * from positional arrays. Two tables state the outcome for text, for a parsed value and, where it
 * differs, for buffered content, and expect_cases runs them. The remaining tests read accepted
 * inputs and look at the fields, since a table entry of "ok" says nothing about where a value
 * went. Adding a scene also reads a nested timeline clip, whose errors come through as errors of
 * the whole input.
 */
#include "model/scene_inputs.h"
#include "read_forms.h"

#include <gtest/gtest.h>

namespace {

using model::SceneSettingsInput;
using model_test::Case;
using model_test::Form;

// The four keys are required, and an empty vibe counts as given. Wrong types are reported as soon
// as they are met, before missing keys are looked for: `{"assetPaths":null}` fails on the null at
// column 18 although three other keys are absent. Missing keys are then named in field order, so
// an input with neither sceneId nor assetPaths names sceneId. A repeated name is a duplicate in
// text and buffered content, but parsing folds it into one key, so the parsed form goes on to
// report the missing sceneId.
const Case settings_cases[] = {
    {"all four keys with an empty direction", R"({"sceneId":"s1","name":"N","vibe":"","assetPaths":[]})",
        "ok", "ok"},
    {"the asset list has no default", R"({"sceneId":"s1","name":"N","vibe":""})",
        "missing field `assetPaths` at line 1 column 37", "missing field `assetPaths`"},
    {"a null asset list", R"({"assetPaths":null})",
        "invalid type: null, expected a sequence at line 1 column 18",
        "invalid type: null, expected a sequence"},
    {"a null direction", R"({"vibe":null})", "invalid type: null, expected a string at line 1 column 12",
        "invalid type: null, expected a string"},
    {"an asset path that is not text", R"({"assetPaths":["a",2]})",
        "invalid type: integer `2`, expected a string at line 1 column 20",
        "invalid type: integer `2`, expected a string"},
    {"keys are checked in field order", R"({"vibe":"v","name":"n"})",
        "missing field `sceneId` at line 1 column 23", "missing field `sceneId`"},
    {"other keys are skipped", R"({"sceneId":"s","name":"n","vibe":"v","assetPaths":[],"SceneId":5,"x":{}})",
        "ok", "ok"},
    {"a key given twice", R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18",
        "missing field `sceneId`", "duplicate field `name`"},
    {"three strings and an array", R"(["s1","N","",[]])", "ok", "ok"},
    {"an array of three", R"(["s1","N",""])",
        "invalid length 3, expected struct SceneSettingsInput with 4 elements at line 1 column 13",
        "invalid length 3, expected struct SceneSettingsInput with 4 elements"},
    {"an array of five", R"(["s1","N","",[],1])", "trailing characters at line 1 column 17",
        "invalid length 5, expected fewer elements in array",
        "invalid length 5, expected 4 elements in sequence"},
    {"a string input", R"("s1")",
        "invalid type: string \"s1\", expected struct SceneSettingsInput at line 1 column 4",
        "invalid type: string \"s1\", expected struct SceneSettingsInput"},
    {"a number input", "7",
        "invalid type: integer `7`, expected struct SceneSettingsInput at line 1 column 1",
        "invalid type: integer `7`, expected struct SceneSettingsInput"},
    {"a null input", "null", "invalid type: null, expected struct SceneSettingsInput at line 1 column 4",
        "invalid type: null, expected struct SceneSettingsInput"},
};

// Unknown keys are skipped and case matters, so `SceneId` with a number beside a proper `sceneId`
// does no harm. The array form has no optional tail here: three values are too few and five too
// many.
TEST(SceneSettingsInput, EachCaseReadsAsTheRulesSayInEveryForm)
{
    model_test::expect_cases<SceneSettingsInput>(settings_cases);
}

TEST(SceneSettingsInput, TheArrayFormFillsTheFieldsInOrder)
{
    // The same record is given by position and as an object with its keys reversed, and both must
    // fill the same fields.
    for (auto text : {R"(["s1","Name","",["assets/b.png","assets/a.png"]])",
             R"({"assetPaths":["assets/b.png","assets/a.png"],"vibe":"","name":"Name","sceneId":"s1"})"}) {
        // Reading through a parsed value shows that the reversed keys are looked up by name in
        // this form too.
        auto input = model_test::must_read<SceneSettingsInput>(text, Form::Value);
        EXPECT_EQ(input.scene_id, "s1");
        EXPECT_EQ(input.name, "Name");
        EXPECT_EQ(input.vibe, "");
        // The second path sorts before the first, so this fails if the list is ever sorted on
        // reading.
        EXPECT_EQ(input.asset_paths, (std::vector<std::string> {"assets/b.png", "assets/a.png"}));
    }
}

} // namespace

namespace {

using model::AddSceneInput;

// Of the keys, name and durationFrames are required, and assetPaths may be absent but not null.
// Length accepts the full u32 range, 0 to 4294967295, with no lower limit of one frame. 90.0 and
// 9e1 are both refused and both quoted as `90.0`, since the message shows the parsed number. The
// array form is stricter than the object form: code and afterSceneId must hold a place, even as
// null, so three values fail and four pass. The five positions after them may be left out, yet the
// message asks for 9.
const Case add_cases[] = {
    {"name and length only", R"({"name":"Intro","durationFrames":90})", "ok", "ok"},
    {"null optionals read as absent",
        R"({"name":"I","durationFrames":1,"code":null,"afterSceneId":null,"engine":null,"entryFunction":null,)"
        R"("motionScene":null,"timelineClip":null})",
        "ok", "ok"},
    {"the shortest length", R"({"name":"I","durationFrames":0})", "ok", "ok"},
    {"the longest length", R"({"name":"I","durationFrames":4294967295})", "ok", "ok"},
    {"a negative length", R"({"name":"I","durationFrames":-1})",
        "invalid value: integer `-1`, expected u32 at line 1 column 31",
        "invalid value: integer `-1`, expected u32"},
    {"a length past 32 bits", R"({"name":"I","durationFrames":4294967296})",
        "invalid value: integer `4294967296`, expected u32 at line 1 column 39",
        "invalid value: integer `4294967296`, expected u32"},
    {"a length with a fraction", R"({"name":"I","durationFrames":90.0})",
        "invalid type: floating point `90.0`, expected u32 at line 1 column 33",
        "invalid type: floating point `90.0`, expected u32"},
    {"a length with an exponent", R"({"name":"I","durationFrames":9e1})",
        "invalid type: floating point `90.0`, expected u32 at line 1 column 32",
        "invalid type: floating point `90.0`, expected u32"},
    {"a length as digits", R"({"name":"I","durationFrames":"90"})",
        "invalid type: string \"90\", expected u32 at line 1 column 33",
        "invalid type: string \"90\", expected u32"},
    {"a null asset list", R"({"assetPaths":null})",
        "invalid type: null, expected a sequence at line 1 column 18",
        "invalid type: null, expected a sequence"},
    {"a number among the asset paths", R"({"assetPaths":["a",1]})",
        "invalid type: integer `1`, expected a string at line 1 column 20",
        "invalid type: integer `1`, expected a string"},
    {"a motion number and a motion text are kept", R"({"name":"I","durationFrames":1,"motionScene":5})", "ok",
        "ok"},
    {"a clip as text", R"({"timelineClip":"clip"})",
        "invalid type: string \"clip\", expected struct TimelineClipInput at line 1 column 22",
        "invalid type: string \"clip\", expected struct TimelineClipInput"},
    {"a clip whose start is negative",
        R"({"timelineClip":{"clipId":"c","layer":"main","role":"scene","startFrame":-5,"durationFrames":1}})",
        "invalid value: integer `-5`, expected u32 at line 1 column 75",
        "invalid value: integer `-5`, expected u32"},
    {"an empty object", "{}", "missing field `name` at line 1 column 2", "missing field `name`"},
    {"a length without a name", R"({"durationFrames":30})", "missing field `name` at line 1 column 21",
        "missing field `name`"},
    {"a name without a length", R"({"name":"A"})", "missing field `durationFrames` at line 1 column 12",
        "missing field `durationFrames`"},
    {"a wrong length beats the missing name", R"({"durationFrames":"x"})",
        "invalid type: string \"x\", expected u32 at line 1 column 21",
        "invalid type: string \"x\", expected u32"},
    {"other keys are skipped, case counts", R"({"Name":"A","sceneId":"s","durationFrames":1})",
        "missing field `name` at line 1 column 45", "missing field `name`"},
    {"a key given twice", R"({"name":"A","durationFrames":1,"code":"a","code":"b"})",
        "duplicate field `code` at line 1 column 48", "ok", "duplicate field `code`"},
    {"the four-value array", R"(["Intro",90,null,null])", "ok", "ok"},
    {"the nine-value array",
        R"(["Intro",90,"c","s0",["a"],"pixi","drawPixiFrame",{"v":1},)"
        R"(["c1","main","scene",0,90]])",
        "ok", "ok"},
    {"an array of two", R"(["Intro",90])",
        "invalid length 2, expected struct AddSceneInput with 9 elements at line 1 column 12",
        "invalid length 2, expected struct AddSceneInput with 9 elements"},
    {"an array of three", R"(["Intro",90,null])",
        "invalid length 3, expected struct AddSceneInput with 9 elements at line 1 column 17",
        "invalid length 3, expected struct AddSceneInput with 9 elements"},
    {"an array of ten", R"(["Intro",90,null,null,[],null,null,null,null,1])",
        "trailing characters at line 1 column 46", "invalid length 10, expected fewer elements in array",
        "invalid length 10, expected 9 elements in sequence"},
    {"a string input", R"("Intro")",
        "invalid type: string \"Intro\", expected struct AddSceneInput at line 1 column 7",
        "invalid type: string \"Intro\", expected struct AddSceneInput"},
    {"a number input", "90", "invalid type: integer `90`, expected struct AddSceneInput at line 1 column 2",
        "invalid type: integer `90`, expected struct AddSceneInput"},
    {"a null input", "null", "invalid type: null, expected struct AddSceneInput at line 1 column 4",
        "invalid type: null, expected struct AddSceneInput"},
};

// Unknown keys are skipped at this level, such as sceneId in the table, but the nested
// timelineClip refuses keys it does not know, as timeline_test.cpp shows. The clip with startFrame
// -5 fails the whole input, at the column of the number inside the clip.
TEST(AddSceneInput, EachCaseReadsAsTheRulesSayInEveryForm)
{
    model_test::expect_cases<AddSceneInput>(add_cases);
}

TEST(AddSceneInput, NullAndAbsentOptionalsAreTheSameAndAnEmptyCodeIsPresent)
{
    // Three spellings of the same request: keys left out, keys given as null, and the four-value
    // array that stops before assetPaths. They must not be distinguishable afterwards.
    for (auto text : {R"({"name":"Intro","durationFrames":90})",
             R"({"name":"Intro","durationFrames":90,"engine":null,"motionScene":null,"timelineClip":null})",
             R"(["Intro",90,null,null])"}) {
        auto input = model_test::must_read<AddSceneInput>(text, Form::Value);
        EXPECT_EQ(input.name, "Intro");
        EXPECT_EQ(input.duration_frames, 90u);
        // One joined condition covers the six optional fields, so a failure here does not say
        // which of them was set.
        EXPECT_FALSE(input.code || input.after_scene_id || input.engine || input.entry_function
            || input.motion_scene || input.timeline_clip);
        // The list is not optional like the fields above; when it is not given it is simply empty.
        EXPECT_TRUE(input.asset_paths.empty());
    }
    // An empty string is a value of its own. The comparison below fails for an absent code, so it
    // proves that "" was not turned into nothing.
    auto empty_code = model_test::must_read<AddSceneInput>(R"({"name":"I","durationFrames":1,"code":""})");
    EXPECT_EQ(empty_code.code, "");
}

TEST(AddSceneInput, EveryPositionOfTheArrayFormReadsIntoItsField)
{
    // Nine values in field order: name, durationFrames, code, afterSceneId, assetPaths, engine,
    // entryFunction, motionScene and timelineClip. The clip is written as an object inside the
    // outer array, so the two forms can be mixed between levels.
    auto input = model_test::must_read<AddSceneInput>(
        R"(["Intro",90,"let t = 1;","s0",["assets/a.png"],"pixi","drawPixiFrame",{"z":1,"a":2},)"
        R"({"clipId":"c1","layer":"main","role":"scene","startFrame":30,"durationFrames":90,"zOrder":-2}])",
        Form::Value);
    EXPECT_EQ(input.code, "let t = 1;");
    EXPECT_EQ(input.after_scene_id, "s0");
    EXPECT_EQ(input.asset_paths, std::vector<std::string> {"assets/a.png"});
    EXPECT_EQ(input.engine, "pixi");
    EXPECT_EQ(input.entry_function, "drawPixiFrame");
    // Ends the test if the document is absent, because the next line looks inside it.
    ASSERT_TRUE(input.motion_scene);
    // The motion document keeps its keys in the order given: z was written before a and is still
    // first. Sorted storage would put a here.
    EXPECT_EQ(input.motion_scene->as_object()[0].key, "z");
    // Guards the two dereferences of the clip that follow.
    ASSERT_TRUE(input.timeline_clip);
    EXPECT_EQ(input.timeline_clip->start_frame, 30u);
    // The clip's zOrder is signed, unlike its frame numbers, so -2 is accepted.
    EXPECT_EQ(input.timeline_clip->z_order, -2);
}

} // namespace
