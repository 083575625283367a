/*
 * These tests pin the JSON that describes a project, its assets and its drawing area to the agent.
 * Each one builds its data in memory, calls a single builder and compares the compact text, so key
 * order, explicit nulls and number formatting all count as part of the result. They share no state
 * and can run in any order.
 */
#include "ai/discovery/agent_prompt_context.h"
#include "ai/discovery/discovery_fixture.h"
#include "platform/json/writer.h"

#include <gtest/gtest.h>

namespace {

using discovery_test::demo_project;

TEST(AgentPromptContext, TheProjectSummaryIsCompactJsonInItsKeyOrder)
{
    // "intro" names no engine and "chart" does, which shows that a missing engine or entry
    // function is written as null and not left out.
    auto project = demo_project({{"intro", "Intro", 90}, {"chart", "Chart", 120, "canvas2d"}});
    project.manifest.scenes[1].entry_function = "drawAnimatedFrame";
    EXPECT_EQ(json::to_compact(ai::compact_agent_project(project)),
        R"({"name":"Demo","canvas":{"width":1280,"height":720,"background":"#000000"},"fps":30,"timeline":[)"
        R"({"id":"intro","name":"Intro","durationFrames":90,"codePath":"code/intro.js","engine":null,"entryFunction":null},)"
        R"({"id":"chart","name":"Chart","durationFrames":120,"codePath":"code/chart.js","engine":"canvas2d","entryFunction":"drawAnimatedFrame"}],)"
        R"("compositionTimeline":null})");

    // The two similar names differ: the "timeline" key lists the scenes, while the manifest's
    // timeline goes under "compositionTimeline". Its seams are not set here and come out as an
    // empty list.
    project.manifest.timeline = model::ProjectTimeline {.schema = "kestrovan.timeline.v1",
        .tracks = {{.id = "main",
            .layer = "scene",
            .clips = {{.id = "k1",
                .scene_id = "intro",
                .start_frame = 0,
                .duration_frames = 90,
                .layer = "scene",
                .role = "scene"}}}}};
    // With the scenes gone "timeline" is an empty list, yet the clip still names "intro": the
    // summary copies the clips without matching them to scenes.
    project.manifest.scenes.clear();
    EXPECT_EQ(json::to_compact(ai::compact_agent_project(project)),
        R"({"name":"Demo","canvas":{"width":1280,"height":720,"background":"#000000"},"fps":30,"timeline":[],)"
        R"("compositionTimeline":{"schema":"kestrovan.timeline.v1","tracks":[{"id":"main","layer":"scene","clips":[)"
        R"({"id":"k1","sceneId":"intro","startFrame":0,"durationFrames":90,"layer":"scene","role":"scene"}]}],"seams":[]}})");
}

TEST(AgentPromptContext, AssetsAreMarkedMentionedByExactPath)
{
    const std::vector<model::ProjectAsset> assets = {
        {.id = "1",
            .handle = "logo",
            .relative_path = "assets/Logo.png",
            .mime_type = "image/png",
            .size_bytes = 10},
        {.id = "2",
            .handle = "song",
            .relative_path = "assets/song.mp3",
            .mime_type = "audio/mpeg",
            .size_bytes = 7},
    };
    // The first path differs from "assets/Logo.png" only in the case of one letter, and that is
    // enough to leave the logo unmentioned.
    const std::vector<std::string> mentioned = {"assets/logo.png", "assets/song.mp3"};
    EXPECT_EQ(json::to_compact(ai::project_asset_context(assets, mentioned)),
        R"([{"handle":"logo","path":"assets/Logo.png","mimeType":"image/png","sizeBytes":10,"mentioned":false},)"
        R"({"handle":"song","path":"assets/song.mp3","mimeType":"audio/mpeg","sizeBytes":7,"mentioned":true}])");
    EXPECT_EQ(json::to_compact(ai::project_asset_context(assets, {})),
        R"([{"handle":"logo","path":"assets/Logo.png","mimeType":"image/png","sizeBytes":10,"mentioned":false},)"
        R"({"handle":"song","path":"assets/song.mp3","mimeType":"audio/mpeg","sizeBytes":7,"mentioned":false}])");
    // The list follows the assets, so mentioned paths without an asset add no entries.
    EXPECT_EQ(json::to_compact(ai::project_asset_context({}, mentioned)), "[]");
}

TEST(AgentPromptContext, TheViewportScalesTheShortEdgeToAtMostSevenHundredTwenty)
{
    struct Case {
        uint32_t width;
        uint32_t height;
        std::string expected;
    };
    // The same tail closes each expected object, so the cases below leave it out.
    const std::string units = R"("units":"stable logical design units"})";
    // The scale is the short edge divided by 720, but at least 1, and both edges are divided by
    // it. For 1366x768 it is 768 / 720 = 1.0667, which gives a width of 1280.625, kept as a
    // fraction. For 1192x894 it is 1.2417, which gives exactly 960. 640x360 is not enlarged, and
    // an empty canvas gets scale 1.0.
    const std::vector<Case> cases = {
        {1920, 1080,
            R"({"width":1280,"height":720,"outputWidth":1920,"outputHeight":1080,"pixelScale":1.5,)"},
        {1080, 1920,
            R"({"width":720,"height":1280,"outputWidth":1080,"outputHeight":1920,"pixelScale":1.5,)"},
        {3840, 2160,
            R"({"width":1280,"height":720,"outputWidth":3840,"outputHeight":2160,"pixelScale":3.0,)"},
        {1280, 720, R"({"width":1280,"height":720,"outputWidth":1280,"outputHeight":720,"pixelScale":1.0,)"},
        {640, 360, R"({"width":640,"height":360,"outputWidth":640,"outputHeight":360,"pixelScale":1.0,)"},
        {1000, 1000,
            R"({"width":720,"height":720,"outputWidth":1000,"outputHeight":1000,"pixelScale":1.3888888888888888,)"},
        {1366, 768,
            R"({"width":1280.625,"height":720,"outputWidth":1366,"outputHeight":768,"pixelScale":1.0666666666666667,)"},
        {1192, 894,
            R"({"width":960,"height":720,"outputWidth":1192,"outputHeight":894,"pixelScale":1.2416666666666667,)"},
        {0, 0, R"({"width":0,"height":0,"outputWidth":0,"outputHeight":0,"pixelScale":1.0,)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json::to_compact(ai::scene_viewport_context(c.width, c.height)), c.expected + units)
            << c.width << "x" << c.height;
}

} // namespace
