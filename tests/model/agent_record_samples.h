/*
 * Builds fixed records from literal values and two JSON fixtures, so that a test can write them
 * out and compare the bytes with stored text. The project sample is nested in the result sample,
 * and both go into the event list, so a change to a fixture or to one sample shows up in the
 * golden texts of several records. Samples are built anew on each call and share no state; they
 * depend only on the folder that KESTROVAN_TEST_FIXTURES names. expect_golden either compares a
 * text with its stored file or, when the environment asks for it, rewrites that file.
 */
#pragma once

// Sample agent records built from the project fixtures, shared by the tests that pin their written
// forms (golden files) and read them back.

#include "model/agent_stream_event.h"
#include "model/loaded_project.h"
#include "model/motion_agent_request.h"
#include "model/motion_agent_result.h"
#include "model/pixi_canvas_visual_edit_request.h"
#include "platform/json/record.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace model_test {

// A file that cannot be opened gives an empty string, not an error, because the buffer of an
// unopened stream yields no characters. Callers notice it as a parse error or as a mismatch with
// empty text.
inline std::string read_fixture(const std::string& relative)
{
    std::ifstream file(std::string(KESTROVAN_TEST_FIXTURES) + "/" + relative, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// The fixture project with its one scene loaded: a manifest with kept-aside keys and a timeline,
// and scene metadata, so nested records of every kind appear in the written forms.
inline model::LoadedProject sample_project()
{
    model::LoadedProject project;
    project.root = "/home/ada/Reels/launch";
    auto manifest = json::from_text<model::ProjectManifest>(read_fixture("model/project.json"));
    // EXPECT rather than ASSERT: a fatal gtest assertion returns without a value, so it cannot
    // stand in a function that returns one. The error text is evaluated only when the check fails.
    // Building then goes on with a default manifest.
    EXPECT_TRUE(manifest) << manifest.error();
    if (manifest) project.manifest = std::move(*manifest);
    auto metadata = json::from_text<model::SceneMetadata>(read_fixture("model/scene.json"));
    EXPECT_TRUE(metadata) << metadata.error();
    // front() needs at least one scene, and the dereference below needs metadata that was read. If
    // either is missing, the project is returned with no loaded scenes.
    if (!project.manifest.scenes.empty() && metadata) {
        model::LoadedScene scene;
        scene.scene = project.manifest.scenes.front();
        scene.metadata = std::move(*metadata);
        // The doubled backslash puts a backslash and a t into the scene code, not a tab. Together
        // with the quotes and line ends it makes the JSON writer escape several kinds of
        // character.
        scene.code = "export function drawPixiFrame(app, frame) {\n  app.title.text = \"Launch\\tday\";\n}\n";
        scene.absolute_code_path = project.root + "/" + scene.scene.code_path;
        project.scenes.push_back(std::move(scene));
    }
    return project;
}

inline model::AgentSceneProgressDiagnostic sample_diagnostic()
{
    return {"desktop_scene_runtime_error", "title is undefined [clip main-1 · frame 12]", 7,
        "Guard the title before use.", "pixi"};
}

inline model::MotionAgentResult sample_result()
{
    model::MotionAgentResult result;
    result.run_id = "run-42";
    result.message = "Updated the intro.";
    result.partial = true;
    result.changed = true;
    result.changed_paths = {"code/intro.js", "scenes/intro.json"};
    result.selected_scene_id = "intro";
    result.project = sample_project();
    result.provider = model::AiProvider::OpenaiCompatible;
    result.model = "local/qwen";
    return result;
}

inline model::PixiCanvasObjectEdit sample_object_edit(bool remove)
{
    model::PixiCanvasObjectEdit edit;
    edit.selected_handle = "title_text";
    edit.selected_kind = "text";
    edit.display_name = "Title";
    edit.remove = remove;
    // The title moves by +40 and -20: x goes from 100 to 140 and y from 200 to 180. The local
    // positions below change by the same amounts, from (0, -20) to (40, -40).
    edit.bounds_before = {100, 200, 640.5, 120};
    edit.bounds_after = {140, 180, 640.5, 120};
    edit.local_position_before = model::PixiCanvasEditPoint {0, -20};
    edit.local_position_after = model::PixiCanvasEditPoint {40, -40};
    edit.rotation_after = 0.25;
    edit.text_after = "Launch day";
    edit.instruction = remove ? "Remove the title." : "Move the title up and to the right.";
    edit.object_props = {{"alpha", json::Value(1.0)}, {"fontSize", json::Value(64)}};
    return edit;
}

inline model::MotionAgentRequest sample_request()
{
    model::MotionAgentRequest request;
    request.run_id = "run-42";
    request.conversation_id = "conv-7";
    request.message = "Move the title up.";
    request.skill_selection = model::MotionSkillSelection {
        model::MotionSkillSelectionMode::Manual, "product", std::nullopt, "reel", {"no-flash"}};
    request.resolved_skills = {{"product", "Product", "domain", "2.0.0", "manual", "sha256:ab"}};
    request.provider = model::AiProvider::Anthropic;
    request.model = "claude-sonnet";
    // The parentheses matter: std::string(64, 'a') is 64 letters, while braces would make a
    // two-character string. The same 64 letters stand in the operation, the locked scope and the
    // visual edit, which all concern the scene intro.
    request.operation.body = model::AgentEditOperation {
        model::AgentEditOperationSource::Canvas, "intro", {"intro"}, std::string(64, 'a')};
    request.request_scope = model::AgentRequestScope {
        model::AgentLockedEditScope {model::AgentLockedEditSource::Canvas, "intro", std::string(64, 'a')}};
    request.history = {{"user", "Make a launch reel."}, {"assistant", "Done."}};
    request.mentioned_asset_paths = {"assets/logo.png"};
    request.references
        = {{"assets/ref.png", "ref.png", "image", "image/png", 2048, model::AssetDimensions {800, 600}}};
    request.website_profile_id = "site-1";
    model::SceneDiagnostic finding;
    finding.severity = "warning";
    finding.phase = "runtime";
    finding.message = "Slow frame";
    finding.scene_id = "intro";
    finding.frame = 30;
    finding.sample_progress = 0.5;
    request.diagnostics = {finding};
    model::PixiCanvasVisualEditRequest visual;
    visual.kind = "pixiCanvas";
    visual.selection_scope = "objects";
    visual.timeline_clip_id = "main-1";
    visual.canvas = {1920, 1080};
    visual.sample_frame = 12;
    visual.scene_id = "intro";
    visual.scene_name = "Intro";
    visual.code_path = "code/intro.js";
    visual.expected_code_hash = std::string(64, 'a');
    visual.summary = "Moved the title; removed the badge.";
    visual.object_edits = {sample_object_edit(false), sample_object_edit(true)};
    request.visual_edit = std::move(visual);
    return request;
}

// One event of each kind, in declaration order, with every field set (an optional one absent
// where that shows a rule: toolStarted's null path).
inline std::vector<model::AgentStreamEvent> sample_events()
{
    using E = model::AgentStreamEvent;
    // Tests take the position in this list as the index of the variant alternative, so a new kind
    // goes in at its declared place, not simply at the end.
    std::vector<E> events;
    events.push_back({E::Started {"run-42"}});
    events.push_back({E::TextDelta {"Moving the \"title\"…\n"}});
    events.push_back({E::ModelStatus {"Planning the sequence…"}});
    events.push_back({E::EditProgress {"repairing", "Applying quick fix · Intro (1/3)", "Intro", "intro", 1,
        3, std::vector<std::string> {"title_text"}, 42, sample_diagnostic(), "run-42", 1767225600000,
        1767225601234}});
    events.push_back({E::AgentTelemetry {"discovery", "desktop", "chat", "create", 0, 0, 0, 0, 0}});
    events.push_back({E::DirectorProgress {"run-42:creative_director_plan:complete:2", "run-42",
        "creative_director_plan", "complete", "Sequence plan approved", 1767225600000, 1500, 10, 5, 15}});
    events.push_back({E::SceneProgress {"run-42", "desktop:run-42:scene:0", "desktop:run-42:scene:0:v1", 0,
        std::nullopt, "Intro", 0, "scene", "retrying", 120, 2, 8, sample_diagnostic(), "model_code", true,
        1767225600000, 1767225602000}});
    // The counts agree with the sentence: of 3 scenes 1 was saved and 2 were not, 1 for validation
    // or input and 1 for a system error.
    events.push_back({E::SceneBuildSummary {3, 1, 2, 1, 1, false,
        "Scene generation finished with issues. Saved 1/3; skipped validation/input 1; system errors 1."}});
    events.push_back({E::ToolStarted {"call-1", "project_fs", std::nullopt}});
    events.push_back({E::ToolFinished {"call-1", "project_fs"}});
    events.push_back({E::ProjectChanged {7, "code/intro.js", sample_project()}});
    events.push_back({E::ProjectInvalid {8, "code/intro.js", "Scene intro does not load."}});
    events.push_back({E::DiagnosticsRequested {8, sample_project()}});
    events.push_back({E::DraftDiagnosticsRequested {"draft-run-42-0-1", "Intro",
        "export function drawPixiFrame() {}", 90, "pixi", "scene", 1920, 1080, 30, {"assets/logo.png"}}});
    events.push_back({E::DiagnosticsChecked {1, 2, 1, 0}});
    events.push_back({E::Usage {10, 5, 15}});
    events.push_back({E::Stopped {"run-42"}});
    events.push_back({E::Done {sample_result()}});
    events.push_back({E::Error {"The model endpoint refused the request."}});
    return events;
}

// The text without the white space outside strings.
inline std::string without_white_space(std::string_view text)
{
    std::string out;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            out += c;
            // An escape is copied as a pair, so the quote in \" does not end the string, while in
            // \\" the second backslash is used up and the quote does end it. The bound keeps a
            // lone backslash at the end of the text from reading past it.
            if (c == '\\' && i + 1 < text.size()) {
                out += text[++i];
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
        if (c == '"') in_string = true;
        out += c;
    }
    return out;
}

// Compares `text` with the golden file; KESTROVAN_UPDATE_GOLDENS=1 rewrites the file instead.
inline void expect_golden(const std::string& name, const std::string& text)
{
    const std::string path = std::string(KESTROVAN_TEST_FIXTURES) + "/agent_records/" + name;
    // Only the exact value 1 rewrites; with the variable unset or holding anything else the texts
    // are compared.
    if (const char* update = std::getenv("KESTROVAN_UPDATE_GOLDENS"); update && std::string(update) == "1") {
        // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
        // closed before anything reads it again.
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    EXPECT_EQ(text, read_fixture("agent_records/" + name)) << name;
}

} // namespace model_test
