// The built command driver as a user runs it: a 3D scene added through it is materialized by the
// driver's own executable started again as the worker.

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/invoke_driver.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using test_support::DriverRun;

const fs::path invoke_driver = KESTROVAN_INVOKE;

DriverRun run_driver(const fs::path& home, const std::vector<std::string>& lines)
{
    return test_support::run_driver(invoke_driver, home, lines);
}

} // namespace

TEST(InvokeDriver, AddsAThreeSceneMaterializedByItsOwnWorker)
{
    test_support::TempDir dir;
    const fs::path root = dir / "project";
    fs::create_directories(root);
    test_support::write_sample_project(root, {test_support::sample_scene("intro", "pixi", 90)});

    auto run = run_driver(dir.path(),
        {R"({"id":1,"cmd":"open_project","args":{"projectPath":)" + json::quote_json(root.string()) + "}}",
            R"({"id":2,"cmd":"add_scene","args":{"input":{"name":"Orbit","durationFrames":60,"engine":"threejs"}}})"});
    EXPECT_TRUE(run.status.success()) << run.status.text() << ": " << run.err;
    ASSERT_EQ(run.replies.size(), 2u) << run.err;
    for (const auto& reply : run.replies)
        EXPECT_TRUE(reply.find("ok")->as_bool()) << json::to_compact(reply);

    // The stored scene carries the stamp of a finished materialization, and the manifest lists it.
    const auto scene = json::parse(test_support::read_text(root / "scenes/orbit.json")).value();
    const json::Value* stamp = scene.find("threeMaterialization");
    ASSERT_TRUE(stamp) << json::to_compact(scene);
    EXPECT_EQ(stamp->find("version")->as_string(), "desktop-three-materializer-v1");
    const auto manifest = json::parse(test_support::read_text(root / "project.json")).value();
    std::vector<std::string> ids;
    for (const auto& entry : manifest.find("scenes")->as_array())
        ids.push_back(entry.find("id")->as_string());
    EXPECT_EQ(ids, (std::vector<std::string> {"intro", "orbit"}));
}
