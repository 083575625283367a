#pragma once

// Checks of a project's assets manifest against the files beside it, for tests that kill or race
// the commands that add assets: every listed file is there with the bytes the entry names.

#include "platform/crypto.h"
#include "platform/json/reader.h"
#include "project/load.h"
#include "support/files.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace test_support {

// The manifest's entries (path → SHA-256).
inline std::map<std::string, std::string> manifest_entries(const std::filesystem::path& root)
{
    std::map<std::string, std::string> out;
    const auto manifest = json::parse(read_text(root / "assets.manifest.json"));
    EXPECT_TRUE(manifest) << "the assets manifest does not parse";
    if (!manifest) return out;
    for (const json::Value& entry : manifest->find("assets")->as_array())
        out[entry.find("path")->as_string()] = entry.find("sha256")->as_string();
    return out;
}

// Every asset the manifest lists is there with the bytes it names.
inline void expect_listed_whole(const std::filesystem::path& root)
{
    const auto manifest = json::parse(read_text(root / "assets.manifest.json"));
    ASSERT_TRUE(manifest) << "the assets manifest does not parse";
    for (const json::Value& entry : manifest->find("assets")->as_array()) {
        const std::string path = entry.find("path")->as_string();
        ASSERT_TRUE(std::filesystem::is_regular_file(root / path)) << path << " is listed but missing";
        const std::string bytes = read_text(root / path);
        EXPECT_EQ(bytes.size(), entry.find("byteLength")->as_unsigned()) << path;
        EXPECT_EQ(crypto::sha256_hex(bytes), entry.find("sha256")->as_string()) << path;
    }
}

// The manifest as the last process left it lists only whole files, and the project opens (which
// may record files the manifest missed), still listing only whole files.
inline void expect_whole(const std::filesystem::path& root)
{
    expect_listed_whole(root);
    auto loaded = project::load_project_from_root(root);
    EXPECT_TRUE(loaded) << loaded.error();
    expect_listed_whole(root);
}

// How many manifest entries have this hash.
inline size_t entries_with(const std::filesystem::path& root, const std::string& sha256)
{
    size_t count = 0;
    for (const auto& [path, sha] : manifest_entries(root))
        count += sha == sha256;
    return count;
}

} // namespace test_support
