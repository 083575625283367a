/*
 * Checks how requested scene ids become edit targets and which layer a target reports. Projects
 * are built in memory, and results are flattened to strings so that order, duplicates and errors
 * show in one comparison.
 */
#include "ai/editing/scene_edit_targets.h"
#include "platform/json/reader.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

model::LoadedScene scene(std::string id, std::optional<std::string> motion_scene = std::nullopt)
{
    model::LoadedScene out;
    out.scene.id = id;
    out.scene.name = "Scene " + id;
    // The parse result is dereferenced unchecked, so motion_scene must hold valid JSON.
    if (motion_scene) out.metadata.motion_scene = *json::parse(*motion_scene);
    return out;
}

std::string resolved(std::vector<std::string> ids)
{
    model::LoadedProject project;
    project.scenes = {scene("a"), scene("b"), scene("c")};
    auto targets = ai::resolve_edit_targets(ids, project);
    if (!targets) return "error: " + targets.error();
    std::string out;
    for (const auto& target : *targets)
        out += (out.empty() ? "" : ",") + target.scene.id;
    return out;
}

TEST(SceneEditTargets, TargetsAreLookedUpInListOrderAndEachIdIsEditedOnce)
{
    EXPECT_EQ(resolved({"c", "a"}), "c,a");
    // A repeated id keeps its first position: b, a, b, a gives b, a.
    EXPECT_EQ(resolved({"b", "a", "b", "a"}), "b,a");
    EXPECT_EQ(resolved({}), "error: No valid target scenes found for the edit operation.");
    // One unknown id fails the whole request, the valid a included, and the first unknown one is
    // named.
    EXPECT_EQ(resolved({"a", "missing", "also-missing"}),
        "error: Target scene missing is not in the active project.");
    // Ids are compared byte for byte.
    EXPECT_EQ(resolved({"A"}), "error: Target scene A is not in the active project.");
}

TEST(SceneEditTargets, TheLayerIsTheMotionSceneLayerWhenItIsAString)
{
    EXPECT_EQ(ai::edit_target_layer(scene("a", R"({"layer":"foreground"})")), "foreground");
    EXPECT_EQ(ai::edit_target_layer(scene("a", R"({"layer":3})")), "scene");
    EXPECT_EQ(ai::edit_target_layer(scene("a", R"({"other":"x"})")), "scene");
    // Metadata that is not an object falls back to scene as well.
    EXPECT_EQ(ai::edit_target_layer(scene("a", R"([1])")), "scene");
    EXPECT_EQ(ai::edit_target_layer(scene("a")), "scene");
}

} // namespace
