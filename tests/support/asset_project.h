#pragma once

// Project folders with real media for the asset tests: a minimal "project.json", pictures drawn by
// ImageMagick's `convert`, plain files, and modification times set to exact values so that the
// manifest upkeep can be driven without waiting for the clock.

#include "platform/process.h"

#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace test_support {

// A valid local project of `schema` without scenes.
inline void write_project_json(
    const std::filesystem::path& root, std::string_view schema = "kestrovan.project.v1")
{
    std::filesystem::create_directories(root);
    std::ofstream out(root / "project.json", std::ios::binary | std::ios::trunc);
    out << R"({"schema":")" << schema
        << R"(","name":"Assets","createdAt":"2026-01-01T00:00:00.000Z","updatedAt":"2026-01-01T00:00:00.000Z",)"
        << R"("canvas":{"width":1920,"height":1080,"background":"#000000"},"fps":30,"scenes":[]})" << '\n';
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A picture of `width` x `height` pixels in the format of `path`'s extension.
inline void draw_image(
    const std::filesystem::path& path, unsigned width, unsigned height, std::string_view colour = "red")
{
    std::filesystem::create_directories(path.parent_path());
    process::Options options;
    options.program = "convert";
    options.args = {"-size", std::to_string(width) + "x" + std::to_string(height),
        "xc:" + std::string(colour), path.string()};
    auto output = process::run_and_collect(options);
    ASSERT_TRUE(output) << output.error();
    ASSERT_TRUE(output->status.success()) << output->err;
}

// Sets the modification time of `path` itself (a link is not followed) to `seconds` after the epoch.
inline void set_mtime(const std::filesystem::path& path, std::time_t seconds, long nanoseconds = 0)
{
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The whole seconds of the modification time of `path` itself.
inline std::time_t mtime_of(const std::filesystem::path& path)
{
    struct stat status { };
    if (::lstat(path.c_str(), &status) != 0) return -1;
    return status.st_mtim.tv_sec;
}

// Every folder at and below `folder` gets the time `seconds`.
inline void set_folder_times(const std::filesystem::path& folder, std::time_t seconds)
{
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_directory() && !entry.is_symlink()) set_mtime(entry.path(), seconds);
    set_mtime(folder, seconds);
}

// A video description that the portable metadata check accepts, shown at 1920 x 1080.
inline constexpr std::string_view valid_video_metadata
    = R"({"durationUs":5000000,)"
      R"("codedDimensions":{"width":1920,"height":1088},"displayDimensions":{"width":1920,"height":1080},)"
      R"("rotation":0,"pixelAspectRatio":{"numerator":1,"denominator":1},"videoCodec":"avc1",)"
      R"("frameRate":{"numerator":30000,"denominator":1001},"hasAudio":true,"audioCodec":"aac",)"
      R"("color":{"primaries":"bt709","transfer":"bt709","matrix":"bt709","fullRange":false}})";

} // namespace test_support
