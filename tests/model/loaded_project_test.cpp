/*
 * Pins how a loaded project and its scenes are read from JSON and written back. Small builders
 * splice fixed manifest, metadata and entry texts into whole documents, which a case table and
 * round-trip tests then read as text, as a parsed value and as buffered content. A scene is one
 * flat object shared by two readers: its own keys are taken as they come, and the rest is gathered
 * and read as the entry once the object closes. That split decides which error is reported first
 * and at which column, and it obliges the writer to avoid key clashes between the two halves.
 */
#include "model/loaded_project.h"
#include "platform/json/emitter.h"
#include "platform/json/writer.h"
#include "read_forms.h"

#include <gtest/gtest.h>

namespace {

using model::LoadedProject;
using model::LoadedScene;
using model_test::Case;
using model_test::Form;

// The columns in `cases` count these 158 bytes, so a change of length moves them: `{"manifest":`
// is 12 bytes and `,"scenes":[]}` is 13, which puts the missing root at column 183. Key order
// matters too, because the last test expects the writer to give back exactly this text.
const std::string manifest = R"({"schema":"kestrovan.project.v1","name":"P","createdAt":"c","updatedAt":"u",)"
                             R"("canvas":{"width":1920,"height":1080,"background":"#000000"},"fps":30,)"
                             R"("scenes":[]})";

// These 93 bytes also count in the expected columns. The asset lists are left out on purpose of
// the format: the reader accepts that, and the writer adds them as empty arrays.
const std::string metadata = R"({"schema":"kestrovan.scene.v1","id":"a","name":"A","vibe":"",)"
                             R"("createdAt":"c","updatedAt":"u"})";

// Kept without braces so that more members can follow in the same object. The keys stand in the
// order the writer uses, since a later test compares its output with this text.
const std::string entry = R"("id":"a","name":"A","scenePath":"scenes/a.json","codePath":"scenes/a.js",)"
                          R"("durationFrames":90)";

// A scene object: the entry's keys, then `members`.
std::string scene(std::string_view members)
{
    // The comma depends on there being members, as the object would otherwise end in `90,}`, which
    // is not valid JSON.
    return "{" + entry + (members.empty() ? "" : ",") + std::string(members) + "}";
}

std::string full_scene()
{
    return scene(R"("metadata":)" + metadata + R"(,"code":"draw","absoluteCodePath":"/p/scenes/a.js")");
}

// The text up to the opening bracket of `scenes` is 193 bytes long, so the first scene opens at
// column 194. Callers put the commas between scenes. The manifest's own `scenes` stays empty
// whatever is passed in, and reading does not compare the two lists.
std::string project(std::string_view scenes)
{
    return R"({"root":"/p","manifest":)" + manifest + R"(,"scenes":[)" + std::string(scenes) + "]}";
}

// Each row gives the document, then the outcome for text, for a parsed value and, where it
// differs, for buffered content; only text has positions. A scalar of the wrong type is reported
// at its last byte, an array or object just before its bracket: in `{"scenes":null}` the null ends
// at column 14, while in `{"scenes":{}}` the brace is at 11 and the error at 10. A repeated known
// key fails in text and buffered content, but a parsed value keeps just the last one, so a second
// `root` leads on to the missing `manifest`.
const Case cases[] = {
    {"a project without scenes", project(""), "ok", "ok"},
    {"a project with a scene", project(full_scene()), "ok", "ok"},
    {"null scenes", R"({"scenes":null})", "invalid type: null, expected a sequence at line 1 column 14",
        "invalid type: null, expected a sequence"},
    {"scenes as an object", R"({"scenes":{}})", "invalid type: map, expected a sequence at line 1 column 10",
        "invalid type: map, expected a sequence"},
    {"a scene as an array", R"({"scenes":[[1]]})",
        "invalid type: sequence, expected struct LoadedScene at line 1 column 11",
        "invalid type: sequence, expected struct LoadedScene"},
    {"a null manifest", R"({"manifest":null})",
        "invalid type: null, expected struct ProjectManifest at line 1 column 16",
        "invalid type: null, expected struct ProjectManifest"},
    {"a manifest as an array", R"({"manifest":[]})",
        "invalid type: sequence, expected struct ProjectManifest at line 1 column 12",
        "invalid type: sequence, expected struct ProjectManifest"},
    {"an empty object", "{}", "missing field `root` at line 1 column 2", "missing field `root`"},
    {"manifest and scenes without a root", R"({"manifest":)" + manifest + R"(,"scenes":[]})",
        "missing field `root` at line 1 column 183", "missing field `root`"},
    {"root and scenes without a manifest", R"({"root":"/p","scenes":[]})",
        "missing field `manifest` at line 1 column 25", "missing field `manifest`"},
    {"other keys are skipped", R"({"name":{"x":[1]},"root":"/p","manifest":)" + manifest + R"(,"scenes":[]})",
        "ok", "ok"},
    {"the array of three values", R"(["/p",)" + manifest + ",[]]", "ok", "ok"},
    {"an array of two values", R"(["/p",)" + manifest + "]",
        "invalid length 2, expected struct LoadedProject with 3 elements at line 1 column 165",
        "invalid length 2, expected struct LoadedProject with 3 elements"},
    {"an array of four values", R"(["/p",)" + manifest + ",[],1]", "trailing characters at line 1 column 169",
        "invalid length 4, expected fewer elements in array",
        "invalid length 4, expected 3 elements in sequence"},
    {"a root given twice", R"({"root":"/p","root":"/q"})", "duplicate field `root` at line 1 column 19",
        "missing field `manifest`", "duplicate field `root`"},
    {"a scene without code and code path", project(scene(R"("metadata":)" + metadata)), "ok", "ok"},
    {"a null code", project(scene(R"("metadata":)" + metadata + R"(,"code":null)")),
        "invalid type: null, expected a string at line 1 column 403",
        "invalid type: null, expected a string"},
    {"a scene with a key of its own given twice",
        project(scene(R"("code":"a","metadata":)" + metadata + R"(,"code":"b")")),
        "duplicate field `code` at line 1 column 409", "ok", "duplicate field `code`"},
    {"a wrong code beats the missing id", project(R"({"name":"A","code":5})"),
        "invalid type: integer `5`, expected a string at line 1 column 213",
        "invalid type: integer `5`, expected a string"},
    {"a missing metadata beats the missing id", project(R"({"name":"A"})"),
        "missing field `metadata` at line 1 column 205", "missing field `metadata`"},
    {"the entry is read after the own keys",
        project(R"({"name":"A","metadata":)" + metadata
            + R"(,"scenePath":"p","codePath":"q","durationFrames":1})"),
        "missing field `id` at line 1 column 360", "missing field `id`"},
    {"entry errors stand at the end of the scene",
        project(R"({"durationFrames":-1,"metadata":)" + metadata + "}"),
        "invalid value: integer `-1`, expected u32 at line 1 column 319",
        "invalid value: integer `-1`, expected u32"},
    {"an entry key given twice", project(scene(R"("id":"b","metadata":)" + metadata)),
        "duplicate field `id` at line 1 column 401", "ok", "duplicate field `id`"},
    {"a metadata error fails the scene",
        project(scene(R"("metadata":{"schema":"s","id":"a","name":"A","createdAt":"c","updatedAt":"u"})")),
        "missing field `vibe` at line 1 column 364", "missing field `vibe`"},
    {"null metadata", project(scene(R"("metadata":null)")),
        "invalid type: null, expected struct SceneMetadata at line 1 column 302",
        "invalid type: null, expected struct SceneMetadata"},
    {"the second of two scenes fails the project", project(full_scene() + "," + scene(R"("code":"x")")),
        "missing field `metadata` at line 1 column 548", "missing field `metadata`"},
};

// Errors in a scene come in two stages. Its own keys fail where they stand, so a `code` of 5 is
// refused at column 213 before the missing `id` is noticed. Entry keys wait for the closing brace:
// a `durationFrames` of -1 is reported at column 319, the end of the scene, and a missing
// `metadata` comes before a missing `id`.
TEST(LoadedProject, EachCaseReadsAsTheRulesSayInEveryForm)
{
    model_test::expect_cases<LoadedProject>(cases);
}

TEST(LoadedProject, TheArrayFormReadsLikeTheObjectInEveryForm)
{
    const auto object = model_test::must_read<LoadedProject>(project(full_scene()));
    // Position replaces the key here, so the three values have to come as root, manifest, scenes.
    const auto array = R"(["/p",)" + manifest + ",[" + full_scene() + "]]";
    for (auto form : {Form::Text, Form::Value, Form::Buffered})
        EXPECT_EQ(model_test::must_read<LoadedProject>(array, form), object);
}

TEST(LoadedProject, ASceneHandsItsOtherKeysToItsEntryAndKeepsTheUnknownOnes)
{
    // The unknown keys stand on both sides of `metadata`, which shows that their place in the
    // object does not matter.
    const auto text = project(scene(R"("zeta":{"b":1,"a":2},"metadata":)" + metadata + R"(,"Alpha":null)"));
    for (auto form : {Form::Text, Form::Value, Form::Buffered}) {
        auto loaded = model_test::must_read<LoadedProject>(text, form);
        ASSERT_EQ(loaded.scenes.size(), 1u);
        const auto& scene = loaded.scenes[0];
        EXPECT_EQ(scene.scene.id, "a");
        EXPECT_EQ(scene.scene.duration_frames, 90u);
        EXPECT_EQ(scene.metadata.vibe, "");
        // An absent code or code path reads as an empty string, not as an error.
        EXPECT_EQ(scene.code, "");
        EXPECT_EQ(scene.absolute_code_path, "");
        // A count of two also shows that `metadata`, taken by the scene itself, is not handed on
        // to the entry as an unknown key.
        ASSERT_EQ(scene.scene.extra.size(), 2u);
        // Null under an unknown key is kept as a value, whereas null under `code` is refused.
        EXPECT_TRUE(scene.scene.extra.at("Alpha").is_null());
        EXPECT_EQ(json::to_compact(scene.scene.extra.at("zeta")), R"({"b":1,"a":2})");
    }
}

TEST(LoadedProject, ASceneIsWrittenFlatWithItsEntryFirstAndReadsBackTheSame)
{
    auto loaded = model_test::must_read<LoadedProject>(
        project(scene(R"("metadata":)" + metadata + R"(,"code":"draw","absoluteCodePath":"/p/a.js")")));
    // From here on this name hides the builder function `scene`, so documents have to be built
    // before this line.
    auto& scene = loaded.scenes.at(0);
    EXPECT_EQ(json::to_compact(scene.to_json()),
        "{" + entry + R"(,"metadata":{"schema":"kestrovan.scene.v1","id":"a","name":"A","vibe":"",)"
            + R"("assetPaths":[],"assetHandles":[],"createdAt":"c","updatedAt":"u"},"code":"draw",)"
            + R"("absoluteCodePath":"/p/a.js"})");

    scene.scene.engine = "pixi";
    // Inserted as "zulu", "mike" but expected as "mike", "zulu": extras are written in key order,
    // after the entry's known keys and before `metadata`.
    scene.scene.extra.emplace("zulu", 2);
    scene.scene.extra.emplace("mike", json::Object {{"k", "v"}});
    const auto written = json::to_compact(scene.to_json());
    const auto after_entry = written.find(R"("engine":"pixi","mike":{"k":"v"},"zulu":2,"metadata":)");
    EXPECT_NE(after_entry, std::string::npos) << written;
    for (auto form : {Form::Text, Form::Value, Form::Buffered})
        EXPECT_EQ(model_test::must_read<LoadedScene>(written, form), scene);
}

TEST(LoadedProject, AnEntryKeyThatNamesAnOwnKeyIsLeftOutSoTheSceneReadsBack)
{
    auto loaded = model_test::must_read<LoadedProject>(project(full_scene()));
    auto& scene = loaded.scenes.at(0);
    // Written as they are, these two would put `code` and `absoluteCodePath` into the flat object
    // twice, and text with a repeated `code` is refused as a duplicate field. "kept" clashes with
    // nothing and has to survive.
    scene.scene.extra.emplace("code", "from the manifest");
    scene.scene.extra.emplace("absoluteCodePath", "/elsewhere.js");
    scene.scene.extra.emplace("kept", "beside");
    const auto written = json::to_compact(scene.to_json());
    EXPECT_EQ(written.find("from the manifest"), std::string::npos);
    EXPECT_EQ(written.find("/elsewhere.js"), std::string::npos);
    EXPECT_NE(written.find(R"("kept":"beside")"), std::string::npos) << written;
    auto back = json::from_text<LoadedScene>(written);
    ASSERT_TRUE(back) << back.error();
    // The scene's own code is the one that remains, not the entry's value of the same name.
    EXPECT_EQ(back->code, "draw");

    // Written straight as text, the entry's members are taken in without a value in between: the
    // same bytes, in both layouts.
    for (const auto layout : {json::TextLayout::Compact, json::TextLayout::Pretty}) {
        std::string direct;
        {
            // The inner block ends the emitter before `direct` is compared, so nothing can write
            // to the string any more. `written` is still a fair match because the scene has not
            // changed since it was made.
            json::Emitter out(direct, layout);
            scene.write_text(out);
        }
        EXPECT_EQ(direct, layout == json::TextLayout::Compact ? written : json::to_pretty(scene.to_json()));
    }
}

TEST(LoadedProject, IsWrittenWithRootManifestAndScenesAndReadsBackInEveryForm)
{
    auto empty = model_test::must_read<LoadedProject>(project(""));
    EXPECT_EQ(
        json::to_compact(empty.to_json()), R"({"root":"/p","manifest":)" + manifest + R"(,"scenes":[]})");

    // Both scenes have the id "a", which is no error for the reader.
    auto loaded = model_test::must_read<LoadedProject>(project(full_scene() + "," + full_scene()));
    // The pretty layout puts whitespace between the tokens, so the text form has to read past it.
    const auto text = json::to_pretty(loaded.to_json());
    for (auto form : {Form::Text, Form::Value, Form::Buffered})
        EXPECT_EQ(model_test::must_read<LoadedProject>(text, form), loaded);
}

} // namespace
