#pragma once

// Project folders for tests, written file by file with the project store's own records and
// defaults, so a test can start from a valid project and then break exactly one thing.

#include "model/assets_manifest.h"
#include "model/loaded_project.h"
#include "model/project_manifest.h"
#include "model/scene_metadata.h"
#include "platform/json/writer.h"
#include "project/files.h"
#include "project/manifest_validation.h"
#include "project/motion_scene.h"
#include "project/scene_rules.h"
#include "project/three_materialization.h"
#include "support/files.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

inline constexpr const char* sample_time = "2026-01-02T03:04:05.678Z";

// "(loaded)", or the loader's error text: compares a load's outcome in one line.
inline std::string load_outcome(const Result<model::LoadedProject>& result)
{
    return result ? std::string("(loaded)") : result.error();
}

template<class T>
T must(Result<T> result, const char* what)
{
    if (!result) throw std::runtime_error(std::string(what) + ": " + result.error());
    return std::move(*result);
}

inline void must(Result<void> result, const char* what)
{
    if (!result) throw std::runtime_error(std::string(what) + ": " + result.error());
}

inline model::ProjectManifest sample_manifest(bool portable = true)
{
    model::ProjectManifest manifest {
        .schema = "kestrovan.project.v2",
        .name = "Demo",
        .created_at = sample_time,
        .updated_at = sample_time,
        .canvas = {.width = 1920,
            .height = 1080,
            .background = "#0b0d12",
            .profile = "studio-hd-v2",
            .aspect_ratio = "16:9",
            .fps = 30},
        .fps = 30,
    };
    if (portable) {
        manifest.workspace_id = "0b7e2c1a-5d4f-4e3a-9c2b-1a2b3c4d5e6f";
        manifest.contracts = project::current_project_contracts();
        manifest.capabilities = project::current_portable_project_capabilities();
    }
    return manifest;
}

struct SampleScene {
    model::SceneRef entry;
    model::SceneMetadata metadata;
    std::string code;
};

// A scene as adding it would make it: the default code and motion document of its engine,
// synchronised with the sample canvas; a 3D scene carries a stamp that matches its code.
inline SampleScene sample_scene(
    const std::string& id, const std::string& engine = "pixi", uint32_t duration = 90)
{
    const std::string name = "Scene " + id;
    SampleScene scene;
    scene.entry = model::SceneRef {.id = id,
        .name = name,
        .scene_path = "scenes/" + id + ".json",
        .code_path = "code/" + id + ".js",
        .duration_frames = duration,
        .engine = engine,
        .entry_function = std::string(project::entry_function_for_engine(engine))};
    scene.code = project::default_scene_code(name, duration, engine);
    scene.metadata = model::SceneMetadata {.schema = "kestrovan.scene.v2",
        .id = id,
        .name = name,
        .vibe = "",
        .asset_paths = {},
        .asset_handles = {},
        .created_at = sample_time,
        .updated_at = sample_time,
        .motion_scene
        = must(project::default_motion_scene(id, name, duration, engine, scene.entry.code_path, {}, {}),
            "default motion scene"),
        .extra = {}};
    const auto manifest = sample_manifest();
    must(project::synchronize_motion_scene(scene.metadata, scene.entry, manifest.canvas, manifest.fps),
        "synchronise");
    if (engine == "threejs")
        scene.metadata.extra["threeMaterialization"]
            = project::three_materialization_stamp(scene.code, *scene.metadata.motion_scene);
    return scene;
}

// Plain writes: the project routines' atomic writes force every file to disk, which tests that
// build hundreds of scenes cannot afford.
inline void write_json(const std::filesystem::path& file, const json::Value& value)
{
    std::filesystem::create_directories(file.parent_path());
    write_text(file, json::to_pretty(value) + "\n");
}

inline void write_scene_files(const std::filesystem::path& root, const SampleScene& scene)
{
    write_json(root / scene.entry.scene_path, scene.metadata.to_json());
    std::filesystem::create_directories((root / scene.entry.code_path).parent_path());
    write_text(root / scene.entry.code_path, scene.code);
}

inline void write_manifest(const std::filesystem::path& root, const model::ProjectManifest& manifest)
{
    write_json(root / "project.json", manifest.to_json());
}

// A whole project in `root` (which must exist): the folders, the assets manifest, the scenes'
// files and "project.json" listing them in the given order.
inline model::ProjectManifest write_sample_project(
    const std::filesystem::path& root, const std::vector<SampleScene>& scenes = {}, bool portable = true)
{
    for (const char* folder : {"scenes", "code", "assets"})
        std::filesystem::create_directories(root / folder);
    write_json(root / "assets.manifest.json",
        model::AssetsManifest {.schema = "kestrovan.assets.v2", .assets = {}}.to_json());
    auto manifest = sample_manifest(portable);
    for (const auto& scene : scenes) {
        write_scene_files(root, scene);
        manifest.scenes.push_back(scene.entry);
    }
    write_manifest(root, manifest);
    return manifest;
}

// A new folder `root` holding a project of the sample scenes with these ids, in this order.
inline void write_project_of_scenes(const std::filesystem::path& root, const std::vector<std::string>& ids)
{
    std::filesystem::create_directories(root);
    std::vector<SampleScene> scenes;
    for (const auto& id : ids)
        scenes.push_back(sample_scene(id));
    write_sample_project(root, scenes);
}

} // namespace test_support
