#pragma once

// What crash tests check of a project a killed command left: every scene and code file its
// "project.json" lists is there, and every asset its assets manifest lists is there whole.

#include "project/load.h"
#include "support/asset_manifest_checks.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace test_support {

inline void expect_listed_scenes_whole(const std::filesystem::path& root)
{
    const auto manifest = project::read_project_manifest(root / "project.json");
    ASSERT_TRUE(manifest) << root << ": " << manifest.error();
    for (const auto& scene : manifest->scenes) {
        EXPECT_TRUE(std::filesystem::is_regular_file(root / scene.scene_path)) << scene.scene_path;
        EXPECT_TRUE(std::filesystem::is_regular_file(root / scene.code_path)) << scene.code_path;
    }
    if (std::filesystem::exists(root / "assets.manifest.json")) expect_listed_whole(root);
}

} // namespace test_support
