/*
 * Checks the record stored for a scene: how its own keys are read, how keys it does not know are
 * kept, and how both are written back. Unlike the input records, this one refuses the array form
 * and holds unknown members in extra instead of dropping them. One table covers accepted and
 * refused inputs, and the other tests follow values through reading and writing, ending with a
 * fixture file that must come back byte for byte.
 */
#include "model/scene_metadata.h"
#include "platform/json/writer.h"
#include "read_forms.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using model::SceneMetadata;
using model_test::Case;
using model_test::Form;

// The six required keys; cases add to or take from this.
const std::string base = R"("schema":"kestrovan.scene.v2","id":"s1","name":"Intro","vibe":"calm",)"
                         R"("createdAt":"t0","updatedAt":"t1")";

// Adds members after the required keys. The opening brace, the 102 characters of base and the
// comma fill columns 1 to 104, so added text starts at 105: `"assetPaths":null` is 17 characters
// and its error is at column 121. The argument must not be empty, or the object would end in a
// trailing comma, so cases with nothing to add join the braces to base directly.
std::string with(std::string_view members)
{
    return "{" + base + "," + std::string(members) + "}";
}

// Built at start-up from base, which must stay defined above it. The list fields default to empty
// when absent but refuse null, while a null motionScene counts as absent. Repeats are judged by
// owner: a second motionScene is a duplicate in text and buffered content even after a null, but a
// second zeta, an unknown key, is accepted. The wrong case `Name` is likewise just an unknown key,
// so `name` is reported missing. Malformed text fails the parsed form before any record is read,
// hence its `parse:` prefix.
const Case metadata_cases[] = {
    {"all nine keys with an empty direction",
        R"({"schema":"s","id":"a","name":"n","vibe":"","assetPaths":["p"],"assetHandles":["h"],)"
        R"("createdAt":"c","updatedAt":"u","motionScene":{"b":1}})",
        "ok", "ok"},
    {"the direction has no default", R"({"schema":"s","id":"a","name":"n","createdAt":"c","updatedAt":"u"})",
        "missing field `vibe` at line 1 column 66", "missing field `vibe`"},
    {"of two missing keys the first in field order is named",
        R"({"schema":"s","id":"a","name":"n","updatedAt":"u"})", "missing field `vibe` at line 1 column 50",
        "missing field `vibe`"},
    {"lists may be left out", "{" + base + "}", "ok", "ok"},
    {"a null list is refused", with(R"("assetPaths":null)"),
        "invalid type: null, expected a sequence at line 1 column 121",
        "invalid type: null, expected a sequence"},
    {"list elements must be strings", with(R"("assetHandles":["a",1])"),
        "invalid type: integer `1`, expected a string at line 1 column 125",
        "invalid type: integer `1`, expected a string"},
    {"a null motion document is absent", with(R"("motionScene":null)"), "ok", "ok"},
    {"any motion value is held whole", with(R"("motionScene":[5,"x",{"a":null}])"), "ok", "ok"},
    {"time stamps are text", R"({"createdAt":5})",
        "invalid type: integer `5`, expected a string at line 1 column 14",
        "invalid type: integer `5`, expected a string"},
    {"an empty object lacks the schema", "{}", "missing field `schema` at line 1 column 2",
        "missing field `schema`"},
    {"a visiting error beats a missing key", R"({"id":"a","name":7})",
        "invalid type: integer `7`, expected a string at line 1 column 18",
        "invalid type: integer `7`, expected a string"},
    {"keys match case", R"({"schema":"s","id":"a","Name":"n","vibe":"","createdAt":"c","updatedAt":"u"})",
        "missing field `name` at line 1 column 76", "missing field `name`"},
    {"an own key given twice", R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14",
        "missing field `schema`", "duplicate field `id`"},
    {"an own key given twice after null", with(R"("motionScene":null,"motionScene":{})"),
        "duplicate field `motionScene` at line 1 column 136", "ok", "duplicate field `motionScene`"},
    {"a kept key given twice", with(R"("zeta":1,"zeta":2)"), "ok", "ok"},
    {"an array is no record", R"(["s","a","n","v",[],[],"c","u",null])",
        "invalid type: sequence, expected struct SceneMetadata at line 1 column 0",
        "invalid type: sequence, expected struct SceneMetadata"},
    {"a string is no record", R"("s1")",
        "invalid type: string \"s1\", expected struct SceneMetadata at line 1 column 4",
        "invalid type: string \"s1\", expected struct SceneMetadata"},
    {"null is no record", "null", "invalid type: null, expected struct SceneMetadata at line 1 column 4",
        "invalid type: null, expected struct SceneMetadata"},
    {"kept values must be well formed text", with(R"("x":[1,])"), "trailing comma at line 1 column 112",
        "parse: trailing comma at line 1 column 112"},
};

TEST(SceneMetadata, EachCaseReadsAsTheRulesSayInEveryForm)
{
    model_test::expect_cases<SceneMetadata>(metadata_cases);
}

TEST(SceneMetadata, AbsentListsReadEmptyAndAreWrittenAsEmptyArrays)
{
    auto metadata = model_test::must_read<SceneMetadata>("{" + base + "}");
    EXPECT_TRUE(metadata.asset_paths.empty());
    EXPECT_TRUE(metadata.asset_handles.empty());
    EXPECT_FALSE(metadata.motion_scene);
    // Writing is not the mirror of reading for absent members: the two lists appear as empty
    // arrays, while the motion document is left out.
    EXPECT_EQ(json::to_compact(metadata.to_json()),
        R"({"schema":"kestrovan.scene.v2","id":"s1","name":"Intro","vibe":"calm","assetPaths":[],)"
        R"("assetHandles":[],"createdAt":"t0","updatedAt":"t1"})");
}

TEST(SceneMetadata, ANullMotionDocumentIsNotWrittenBack)
{
    // The three ways of reading must agree that null means absent.
    for (auto form : {Form::Text, Form::Value, Form::Buffered}) {
        auto metadata = model_test::must_read<SceneMetadata>(with(R"("motionScene":null)"), form);
        EXPECT_FALSE(metadata.motion_scene);
        // A null pointer from find means the key itself is missing from the output, not that it is
        // present with a null value.
        EXPECT_EQ(metadata.to_json().find("motionScene"), nullptr);
    }
}

TEST(SceneMetadata, OtherKeysAreKeptInByteOrderAfterTheOwnKeys)
{
    // Unknown keys are mixed with motionScene, zeta is given twice, and `Name` differs from the
    // record's own `name` in case alone.
    auto metadata = model_test::must_read<SceneMetadata>(
        with(R"("zeta":1,"motionScene":{"z":1,"a":2},"Alpha":null,"threeMaterialization":{"k":"v"},)"
             R"("alpha":[],"Name":"other","zeta":2)"));
    std::string keys;
    for (const auto& [key, value] : metadata.extra)
        keys += key + " ";
    // Byte order puts capitals before small letters, so Alpha and Name come ahead of alpha. The
    // order in which the keys were given plays no part.
    EXPECT_EQ(keys, "Alpha Name alpha threeMaterialization zeta ");
    EXPECT_EQ(metadata.name, "Intro");
    // For a repeated unknown key the last value wins, here 2 over 1.
    EXPECT_EQ(metadata.extra.at("zeta"), json::Value(2));
    // Own keys come first in field order, then the kept ones. The kept `Alpha` stays as null,
    // unlike a null motionScene, and sorting stops at the top level: z still precedes a inside the
    // motion document.
    EXPECT_EQ(json::to_compact(metadata.to_json()),
        R"({"schema":"kestrovan.scene.v2","id":"s1","name":"Intro","vibe":"calm","assetPaths":[],)"
        R"("assetHandles":[],"createdAt":"t0","updatedAt":"t1","motionScene":{"z":1,"a":2},"Alpha":null,)"
        R"("Name":"other","alpha":[],"threeMaterialization":{"k":"v"},"zeta":2})");
}

TEST(SceneMetadata, ListsKeepTheirOrderAndRepeats)
{
    // The list is neither sorted nor stripped of repeats: b, a, b must come back as b, a, b.
    auto metadata = model_test::must_read<SceneMetadata>(
        with(R"("assetPaths":["assets/b.png","assets/a.png","assets/b.png"],"assetHandles":["@asset:b"])"));
    EXPECT_EQ(
        metadata.asset_paths, (std::vector<std::string> {"assets/b.png", "assets/a.png", "assets/b.png"}));
    EXPECT_EQ(metadata.asset_handles, (std::vector<std::string> {"@asset:b"}));
}

TEST(SceneMetadata, AKeyRepeatedInsideAHeldValueKeepsItsLastValueAtItsFirstPlace)
{
    // In motionScene, a is 1, then b follows, then a becomes 3. The new value takes the existing
    // first place, giving a before b. The same happens one level down, where x goes from 1 to [2],
    // and in the unknown member tool, where k ends as 2 ahead of j.
    const auto text = with(R"("motionScene":{"a":1,"b":{"x":1,"x":[2]},"a":3},"tool":{"k":1,"j":0,"k":2})");
    for (auto form : {Form::Text, Form::Buffered}) {
        auto metadata = model_test::must_read<SceneMetadata>(text, form);
        ASSERT_TRUE(metadata.motion_scene);
        EXPECT_EQ(json::to_compact(*metadata.motion_scene), R"({"a":3,"b":{"x":[2]}})");
        EXPECT_EQ(json::to_compact(metadata.extra.at("tool")), R"({"k":2,"j":0})");
    }
}

TEST(SceneMetadata, ABorrowedValueIsLeftUnchanged)
{
    auto value = json::parse(with(R"("motionScene":{"b":1},"x":"y")"));
    ASSERT_TRUE(value);
    // A separate copy to compare with, since the value is passed below as a named object that must
    // survive the read.
    const json::Value before = *value;
    // If the read moved members out of the value instead of copying them, the comparison with the
    // earlier copy would fail.
    auto metadata = json::from_value(*value, json::Read<SceneMetadata> {});
    ASSERT_TRUE(metadata);
    EXPECT_EQ(*value, before);
    EXPECT_EQ(metadata->motion_scene, *before.find("motionScene"));
    EXPECT_EQ(metadata->extra.at("x"), json::Value("y"));
}

// Returns the whole file as a string. It is opened in binary mode so that no platform changes line
// endings, which would spoil a comparison of bytes. A file that cannot be opened gives an empty
// string, so the caller has to check for that.
std::string metadata_fixture(const char* name)
{
    std::ifstream file(std::string(KESTROVAN_TEST_FIXTURES) + "/model/" + name, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// This holds only for a file already laid out as the writer does it: own keys in field order, then
// the others in byte order, with the writer's indentation. A replacement fixture must keep to that
// layout.
TEST(SceneMetadata, TheSceneFileOfAThreeSceneIsWrittenBackByteForByte)
{
    const std::string text = metadata_fixture("scene.json");
    ASSERT_FALSE(text.empty());
    auto metadata = json::from_text<SceneMetadata>(text);
    ASSERT_TRUE(metadata) << metadata.error();
    ASSERT_TRUE(metadata->motion_scene);
    // This key is not one of the record's own, so it survives only through extra.
    EXPECT_TRUE(metadata->extra.contains("threeMaterialization"));
    std::string written = json::to_pretty(metadata->to_json());
    // The pretty writer does not end its output with a newline, while the file does.
    written += '\n';
    EXPECT_EQ(written, text);
}

} // namespace
