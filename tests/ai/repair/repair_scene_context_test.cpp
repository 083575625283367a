/*
 * Checks the JSON context that tells a repair which scenes failed and what their source is. Small
 * builders make a project and a list of per-scene findings, and repair_scene_context joins the two
 * by scene id. The table compares a short summary of the result, which is enough to show
 * selection, order and finding counts; one last check compares the complete JSON text of a single
 * scene.
 */
#include "ai/repair/repair_scene_context.h"
#include "platform/json/writer.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

model::SceneDiagnostic context_finding(std::string severity, std::string message)
{
    model::SceneDiagnostic out;
    out.severity = std::move(severity);
    out.phase = "runtime";
    out.message = std::move(message);
    return out;
}

// Name, code path and source are derived from the id, so an expected value can be worked out from
// it: "b" gives "Scene b", "code/b.js" and "// b".
model::LoadedScene scene(std::string id, std::optional<std::string> engine)
{
    model::LoadedScene out;
    out.scene.id = id;
    out.scene.name = "Scene " + id;
    out.scene.code_path = "code/" + id + ".js";
    out.scene.duration_frames = 90;
    out.scene.engine = std::move(engine);
    out.code = "// " + id;
    return out;
}

model::AgentSceneDiagnostics entry(std::string id, std::vector<model::SceneDiagnostic> findings)
{
    return {std::move(id), std::move(findings)};
}

// "sceneId:findings" of each element.
std::string summary(const json::Value& context)
{
    // Counts findings of any severity, so "a:4" below stands for one error and the three warnings
    // that came with it. An empty context gives an empty string.
    std::string out;
    for (const auto& element : context.as_array())
        out += (out.empty() ? "" : ",") + element.find("sceneId")->as_string() + ":"
            + std::to_string(element.find("diagnostics")->as_array().size());
    return out;
}

TEST(RepairSceneContext, HoldsEveryFailingSceneOfTheAuditInReportOrder)
{
    model::LoadedProject project;
    // Scene b has no engine, which the full JSON check below needs in order to show a null engine.
    project.scenes = {scene("a", "pixi"), scene("b", std::nullopt), scene("c", "canvas2d")};
    const auto error = context_finding("error", "broken");
    const auto warning = context_finding("warning", "odd");
    const struct {
        const char* name;
        std::vector<model::AgentSceneDiagnostics> scenes;
        const char* summary;
    } cases[] = {
        {"warnings only give nothing", {entry("a", {warning, warning})}, ""},
        {"one error brings its warnings along", {entry("a", {warning, error, warning, warning})}, "a:4"},
        {"a scene reported twice appears twice", {entry("a", {error}), entry("a", {error, error})},
            "a:1,a:2"},
        {"a scene the project lacks is left out", {entry("zz", {error}), entry("c", {error})}, "c:1"},
        {"report order, not project order", {entry("c", {error}), entry("a", {error})}, "c:1,a:1"},
        {"severities are exact",
            {entry("a", {context_finding("Error", "x")}), entry("b", {context_finding("errors", "y")})}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(summary(ai::repair_scene_context(c.scenes, project)), c.summary) << c.name;

    // Optional values that are unset appear as null, and so does the missing engine. The finding's
    // code is unset too, yet it has no key at all in this form.
    EXPECT_EQ(json::to_compact(ai::repair_scene_context({entry("b", {error})}, project)),
        R"([{"sceneId":"b","name":"Scene b","durationFrames":90,"engine":null,"codePath":"code/b.js",)"
        R"("source":"// b","diagnostics":[{"severity":"error","phase":"runtime","message":"broken",)"
        R"("sceneId":null,"line":null,"column":null,"frame":null,"sampleProgress":null}]}])");
}

} // namespace
