#include "model/scene_inputs.h"
#include "read_forms.h"

#include <gtest/gtest.h>

namespace {

using model::SceneSettingsInput;
using model_test::Case;
using model_test::Form;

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

TEST(SceneSettingsInput, EachCaseReadsAsTheRulesSayInEveryForm)
{
    model_test::expect_cases<SceneSettingsInput>(settings_cases);
}

TEST(SceneSettingsInput, TheArrayFormFillsTheFieldsInOrder)
{
    for (auto text : {R"(["s1","Name","",["assets/b.png","assets/a.png"]])",
             R"({"assetPaths":["assets/b.png","assets/a.png"],"vibe":"","name":"Name","sceneId":"s1"})"}) {
        auto input = model_test::must_read<SceneSettingsInput>(text, Form::Value);
        EXPECT_EQ(input.scene_id, "s1");
        EXPECT_EQ(input.name, "Name");
        EXPECT_EQ(input.vibe, "");
        EXPECT_EQ(input.asset_paths, (std::vector<std::string> {"assets/b.png", "assets/a.png"}));
    }
}

} // namespace
