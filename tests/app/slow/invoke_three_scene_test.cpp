// The built command driver as a user runs it: a 3D scene added through it is materialized by the
// driver's own executable started again as the worker.

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path driver = KESTROVAN_INVOKE;

struct DriverRun {
    process::ExitStatus status;
    std::vector<json::Value> replies;
    std::string err;
};

// Runs the driver on these request lines with throw-away folders and returns its reply lines.
DriverRun run_driver(const fs::path& home, const std::vector<std::string>& lines)
{
    process::Options options;
    options.program = driver.string();
    options.environment = process::Environment::Clear;
    options.env = {
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_CACHE_HOME", (home / "cache").string()},
        {"KESTROVAN_TELEMETRY_URL", "http://127.0.0.1:9"},
    };
    options.stdin_mode = process::Stdio::Piped;
    options.stdout_mode = process::Stdio::Piped;
    options.stderr_mode = process::Stdio::Piped;
    auto child = process::Child::spawn(options).value();
    auto out = process::BoundedReader::start(child.take_stdout(), 1 << 24).value();
    auto err = process::BoundedReader::start(child.take_stderr(), 1 << 16).value();
    std::string input;
    for (const auto& line : lines)
        input += line + "\n";
    EXPECT_TRUE(child.write_stdin(input));
    child.close_stdin();
    DriverRun run {child.wait().value(), {}, err.join().value().bytes};
    std::istringstream replies(out.join().value().bytes);
    for (std::string line; std::getline(replies, line);) {
        auto reply = json::parse(line);
        EXPECT_TRUE(reply) << line;
        if (reply) run.replies.push_back(std::move(*reply));
    }
    return run;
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
