// Materializing a 3D scene file: the checks that stop it before the worker runs, and the stamp
// that tells whether a stored document still belongs to its code. The worker itself runs in the
// app tests, which add 3D scenes through the command.

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "project/three_scene_file.h"
#include "support/files.h"
#include "support/json_texts.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"
#include "three_materializer/three_materializer.h"

#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

namespace fs = std::filesystem;
using test_support::folder_files;
using test_support::must;
using test_support::sample_scene;
using test_support::write_sample_project;
using ::testing::StartsWith;

TEST(MaterializeThreeSceneFile, RefusesBeforeTheWorkerAndWritesNothing)
{
    const struct {
        std::string name;
        std::string scene_path;
        std::function<void(const fs::path&)> change;
        std::string error; // the start of the message
    } cases[] = {
        {"nested path", "scenes/a/box.json", {}, "materializeThree requires a scenes/<id>.json path."},
        {"other folder", "code/box.json", {}, "materializeThree requires a scenes/<id>.json path."},
        {"other extension", "scenes/box.js", {}, "materializeThree requires a scenes/<id>.json path."},
        {"one component", "box.json", {}, "materializeThree requires a scenes/<id>.json path."},
        {"missing file", "scenes/none.json", {}, "Could not resolve "},
        {"path of another id", "scenes/copy.json",
            [](const fs::path& root) { fs::copy_file(root / "scenes/box.json", root / "scenes/copy.json"); },
            "The Three scene path must match its metadata id."},
        {"document without dur", "scenes/box.json",
            [](const fs::path& root) {
                auto scene = sample_scene("box", "threejs");
                scene.metadata.motion_scene->as_object().swap_remove("dur");
                test_support::write_json(root / "scenes/box.json", scene.metadata.to_json());
            },
            "Three scene motionScene.dur is required before materialization."},
        {"missing code", "scenes/box.json", [](const fs::path& root) { fs::remove(root / "code/box.js"); },
            "Could not resolve "},
        {"2D scene", "scenes/flat.json", {}, "Scene flat is not a Three.js scene."},
    };
    for (const auto& c : cases) {
        test_support::TempDir dir;
        write_sample_project(dir.path(), {sample_scene("box", "threejs"), sample_scene("flat", "pixi")});
        if (c.change) c.change(dir.path());
        const auto before = folder_files(dir.path());
        auto result = project::materialize_three_scene_file_at(dir.path(), c.scene_path, std::nullopt);
        ASSERT_FALSE(result) << c.name;
        EXPECT_THAT(result.error(), StartsWith(c.error)) << c.name;
        EXPECT_EQ(folder_files(dir.path()), before) << c.name;
    }
}

TEST(ThreeMaterializationIsCurrent, HoldsOnlyForTheStampedCodeAndDocument)
{
    const auto scene = sample_scene("box", "threejs");
    EXPECT_TRUE(project::three_materialization_is_current(scene.metadata, scene.code));
    EXPECT_FALSE(project::three_materialization_is_current(scene.metadata, scene.code + "\n"));

    auto other_version = scene.metadata;
    other_version.extra["threeMaterialization"].as_object().set("version", "desktop-three-materializer-v0");
    EXPECT_FALSE(project::three_materialization_is_current(other_version, scene.code));

    auto edited_document = scene.metadata;
    edited_document.motion_scene->as_object().set("dur", 91.0);
    EXPECT_FALSE(project::three_materialization_is_current(edited_document, scene.code));

    auto unstamped = scene.metadata;
    unstamped.extra.erase("threeMaterialization");
    EXPECT_FALSE(project::three_materialization_is_current(unstamped, scene.code));

    auto without_document = scene.metadata;
    without_document.motion_scene.reset();
    EXPECT_FALSE(project::three_materialization_is_current(without_document, scene.code));
}

namespace {

// A stand-in for the worker that answers every request with `result`, as a worker answers.
class AnsweringWorker {
public:
    AnsweringWorker(const fs::path& folder, const json::Value& result)
    {
        const fs::path answer = folder / "answer.json";
        test_support::write_text(answer, json::to_compact(json::Object {{"ok", true}, {"result", result}}));
        const fs::path script = folder / "worker.sh";
        std::ofstream(script) << "#!/bin/sh\ncat > /dev/null\ncat '" << answer.string() << "'\n";
        ::chmod(script.c_str(), 0700);
        three_materializer::set_worker_executable(script);
    }
    AnsweringWorker(const AnsweringWorker&) = delete;
    AnsweringWorker& operator=(const AnsweringWorker&) = delete;
    ~AnsweringWorker() { three_materializer::set_worker_executable({}); }
};

} // namespace

// The worker hands back at most 16 MiB of compact JSON, which the scene file holds indented: a
// document whose indented text passes the limit of scene files (here values a hundred arrays deep,
// half a megabyte compact, over 50 MB indented) is refused before anything is written, since the
// project would never open again.
TEST(MaterializeThreeSceneFile, ADocumentPastTheLimitOfSceneFilesOnceIndentedIsRefused)
{
    test_support::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const auto scene = sample_scene("box", "threejs");
    const auto manifest = write_sample_project(root, {scene});
    json::Value document = *scene.metadata.motion_scene;
    document.as_object().set(
        "deep", must(json::parse(test_support::deeply_nested_zeros(100, 260'000)), "parse"));
    test_support::TempDir worker_folder;
    const AnsweringWorker worker(worker_folder.path(), json::Object {{"scene", document}});
    const auto before = test_support::folder_digests(root);
    const std::string expected = "Could not write " + (root / "scenes/box.json").string()
        + ": the file is larger than the 48 MiB limit";

    const auto materialized = project::materialize_three_scene(
        root, scene.metadata, scene.entry, scene.code, manifest.canvas, manifest.fps, 0);
    ASSERT_FALSE(materialized);
    EXPECT_EQ(materialized.error(), expected);

    const auto written = project::materialize_three_scene_file_at(root, "scenes/box.json", std::nullopt);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), expected);
    EXPECT_EQ(test_support::folder_digests(root), before);
}
