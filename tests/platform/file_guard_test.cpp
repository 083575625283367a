/*
 * Checks the guards that remove a file or a folder tree when their scope ends, unless keep was
 * called. Each test makes something on disk, lets a guard end, move or remove early, and then
 * looks at what is left. Ownership of the path is the shared theme: once it is kept, removed or
 * moved away, the guard must leave the name alone.
 */
#include "platform/file_guard.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using files::FileGuard;

TEST(FileGuard, WhatItGuardsGoesAtItsEndUnlessKept)
{
    // "removes" is what the guard is told and "tree" is what really lies on disk; the last case
    // sets them against each other.
    const struct {
        std::string name;
        FileGuard::Removes removes;
        bool tree;
        bool keep;
        bool remains;
    } cases[] = {
        {"a file", FileGuard::Removes::file, false, false, false},
        {"a kept file", FileGuard::Removes::file, false, true, true},
        {"a tree", FileGuard::Removes::tree, true, false, false},
        {"a kept tree", FileGuard::Removes::tree, true, true, true},
        // A file guard unlinks: a folder in its place stays.
        {"a folder under a file guard", FileGuard::Removes::file, true, false, true},
    };
    for (const auto& c : cases) {
        test_support::TempDir dir;
        const fs::path path = dir / "made";
        if (c.tree) {
            fs::create_directories(path / "inner");
            test_support::write_text(path / "inner" / "file", "bytes");
        } else {
            test_support::write_text(path, "bytes");
        }
        {
            FileGuard guard(path, c.removes);
            EXPECT_EQ(guard.path(), path) << c.name;
            if (c.keep) guard.keep();
        }
        EXPECT_EQ(fs::exists(path), c.remains) << c.name;
    }
}

TEST(FileGuard, RemovingNowLeavesNothingForTheEndToRemove)
{
    test_support::TempDir dir;
    const fs::path path = dir / "made";
    test_support::write_text(path, "first");
    FileGuard guard(path);
    guard.remove();
    EXPECT_FALSE(fs::exists(path));
    // Whatever takes the name afterwards is not the guard's.
    test_support::write_text(path, "second");
    // A second call must do nothing, because the first one gave up the path.
    guard.remove();
    EXPECT_EQ(test_support::read_text(path), "second");
}

TEST(FileGuard, TheMovedFromGuardLeavesTheFileToItsNewOwner)
{
    test_support::TempDir dir;
    const fs::path path = dir / "made";
    test_support::write_text(path, "bytes");
    // The optional lets the moved-from guard be destroyed early, while the new owner still lives.
    // Had it kept its path, the file would be gone after reset.
    std::optional<FileGuard> first(std::in_place, path);
    FileGuard second(std::move(*first));
    first.reset();
    EXPECT_TRUE(fs::exists(path));
    second.remove();
    EXPECT_FALSE(fs::exists(path));
}

TEST(FileGuard, AMissingFileOrTreeIsNoError)
{
    test_support::TempDir dir;
    // The inner braces end the guard's life inside the macro, so the removal itself runs under the
    // check.
    EXPECT_NO_THROW({ FileGuard guard(dir / "missing"); });
    EXPECT_NO_THROW({ FileGuard guard(dir / "missing", FileGuard::Removes::tree); });
}

TEST(FileGuards, EveryFileAddedGoesUnlessAllAreKept)
{
    for (const bool keep : {false, true}) {
        test_support::TempDir dir;
        {
            files::FileGuards guards;
            for (const char* name : {"one", "two", "three"}) {
                test_support::write_text(dir / name, name);
                guards.add(dir / name);
            }
            if (keep) guards.keep();
        }
        // What exists afterwards equals the keep flag, so one comparison serves both rounds.
        for (const char* name : {"one", "two", "three"})
            EXPECT_EQ(fs::exists(dir / name), keep) << name;
    }
}
