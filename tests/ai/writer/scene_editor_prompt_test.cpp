/*
 * Pins the JSON message that asks for an edit of one existing scene. The pointer to a visual edit
 * decides its form: null writes a null visualEdit and the code edit instruction, otherwise the
 * edit is serialized and the visual instruction is used. Two tests compare the whole text for
 * these cases, starting from the scene that intro_scene builds. The others check the order of
 * phrases in the visual instruction and that a long source is not shortened.
 */
#include "ai/writer/scene_editor_prompt.h"
#include "model/agent_record_samples.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

#include <gtest/gtest.h>

namespace {

// The engine is left at its default, which the first test expects to be "pixi". The quotes in the
// vibe and the newlines and tab in the code are there to exercise JSON escaping.
model::LoadedScene intro_scene()
{
    model::LoadedScene scene;
    scene.scene.id = "scene-1";
    scene.scene.name = "Intro";
    scene.scene.code_path = "scenes/intro.js";
    scene.scene.duration_frames = 90;
    scene.metadata.vibe = "calm \"paper\" look";
    scene.code = "const sceneDurationFrames = 90;\nfunction drawPixiFrame(PIXI, state) {\n\tstate.ready = "
                 "true;\n}\n";
    return scene;
}

// A copy of the expected text, kept apart from the code under test so that a change of wording
// there is noticed. It holds no quotes or control characters, which is why the first test can put
// it between plain quotes without escaping it.
const std::string code_edit_instruction = "Modify the currentSource to fulfill the userRequest. Make precise "
                                          "focused changes. Preserve all unrelated "
                                          "working animations, timing, sceneDurationFrames, styles, labeled "
                                          "objects, and assets. Return a localized "
                                          "replace_span or replace_spans JSON patch for focused edits "
                                          "(preferred), or complete raw JavaScript code "
                                          "only if the user explicitly requested a complete scene rewrite.";

TEST(SceneEditorPrompt, ACodeEditWritesEveryKeyInOrderWithANullVisualEdit)
{
    const auto assets = json::parse(
        R"([{"handle":"logo","path":"assets/logo.png","mimeType":"image/png","sizeBytes":2048,"mentioned":true}])");
    ASSERT_TRUE(assets);
    // The request and the mentioned path keep their outer spaces. The asset is written with all
    // its keys, sizeBytes and mentioned included.
    const auto message = ai::structured_scene_editor_prompt(
        " Make it blue ", intro_scene(), nullptr, 1920, 1080, 30, *assets, json::Array {" assets/logo.png "});
    EXPECT_EQ(message,
        R"({"userRequest":" Make it blue ","scene":{"id":"scene-1","name":"Intro","durationFrames":90,)"
        R"("codePath":"scenes/intro.js","engine":"pixi","vibe":"calm \"paper\" look"},)"
        R"("viewport":{"width":1920,"height":1080,"fps":30},"visualEdit":null,)"
        R"("availableAssets":[{"handle":"logo","path":"assets/logo.png","mimeType":"image/png","sizeBytes":2048,"mentioned":true}],)"
        R"("mentionedAssetPaths":[" assets/logo.png "],)"
        R"("currentSource":"const sceneDurationFrames = 90;\nfunction drawPixiFrame(PIXI, state) {\n\tstate.ready = true;\n}\n",)"
        R"("instruction":")"
            + code_edit_instruction + R"("})");
    EXPECT_EQ(code_edit_instruction.size(), 378u);
}

TEST(SceneEditorPrompt, AVisualEditIsWrittenWholeWithTheVisualInstruction)
{
    auto scene = intro_scene();
    scene.scene.engine = "threejs";
    scene.metadata.vibe.clear();
    // The edit is copied out of a temporary request, so its address stays valid for the call
    // below.
    const auto edit = *model_test::sample_request().visual_edit;
    // Null assets and an object as mentioned paths show that both values are written as given, not
    // turned into arrays. An empty request and vibe become empty strings, and the keys remain.
    const auto message = ai::structured_scene_editor_prompt(
        "", scene, &edit, 1280, 720, 24, json::Value(), json::Object {{"a", 1}});
    const std::string instruction(ai::SCENE_VISUAL_EDIT_INSTRUCTION);
    EXPECT_EQ(message,
        R"({"userRequest":"","scene":{"id":"scene-1","name":"Intro","durationFrames":90,)"
        R"("codePath":"scenes/intro.js","engine":"threejs","vibe":""},)"
        R"("viewport":{"width":1280,"height":720,"fps":24},"visualEdit":)"
            + json::to_compact(edit.to_json())
            + R"(,"availableAssets":null,"mentionedAssetPaths":{"a":1},)"
              R"("currentSource":"const sceneDurationFrames = 90;\nfunction drawPixiFrame(PIXI, state) {\n\tstate.ready = true;\n}\n",)"
              R"("instruction":)"
            + json::quote_json(instruction) + "}");
    // The expected text above takes the edit from its own to_json, so this separately fixes the
    // first key and kind of that serialization.
    EXPECT_TRUE(message.find(R"("visualEdit":{"kind":"pixiCanvas")") != std::string::npos) << message;
}

TEST(SceneEditorPrompt, TheVisualInstructionKeepsItsQuotedSentencesInOrder)
{
    const std::string_view text = ai::SCENE_VISUAL_EDIT_INSTRUCTION;
    EXPECT_TRUE(text.starts_with("Apply all objectEdits to the currentSource."));
    EXPECT_TRUE(text.ends_with("Return a localized replace_span or replace_spans JSON patch (preferred) or "
                               "complete raw JavaScript code."));
    // Each search starts after the previous match, so the phrases must appear in this order. It
    // also keeps a short word such as "alpha" from being satisfied by an earlier occurrence.
    size_t at = 0;
    for (std::string_view part : {"selectedHandle identifies labeled Pixi objects.", "localPositionAfter",
             "localScaleAfter", "sampleFrame", "remove:true", "alpha", "visible", "renderable",
             "preserve its timeline clip, scene, shared assets, shared helpers, siblings, and objects "
             "outside the "
             "selected object's subtree."}) {
        const auto found = text.find(part, at);
        ASSERT_NE(found, std::string_view::npos) << part;
        at = found + part.size();
    }
}

TEST(SceneEditorPrompt, ALongSourceIsCarriedWhole)
{
    auto scene = intro_scene();
    // The two-byte character and the quote stand at the very end, so a length limit or wrong
    // escaping would lose or alter them. Parsing the message back compares the source itself,
    // independent of how it was escaped.
    scene.code = std::string(200000, 'x') + "\u00e9\"";
    const auto message
        = ai::structured_scene_editor_prompt("r", scene, nullptr, 1, 1, 1, json::Array {}, json::Array {});
    const auto read = json::parse(message);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->find("currentSource")->as_string(), scene.code);
}

} // namespace
