/*
 * Compares a partial reload, done after one file was written, with a full load of the same folder,
 * which serves as the reference. Each case loads a sample project, changes it on disk, and hands
 * the earlier project and the written path to reload_after_code_write; the outcome must match
 * load_project_from_root, error text included. The order matters: the first load has to come
 * before the change and the full load after it.
 */
#include "project/files.h"
#include "project/load.h"
#include "support/files.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <functional>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using test_support::load_outcome;
using test_support::read_text;
using test_support::sample_scene;
using test_support::write_sample_project;
using test_support::write_text;

namespace {

// One change made after a load and the file the reload is told was written.
struct CodeChange {
    const char* name;
    std::function<void(const fs::path& root)> make;
    const char* written;
};

void rewrite(const fs::path& file, std::string_view bytes)
{
    // When the write fails, ASSERT_TRUE leaves just this helper; the failure is recorded and the
    // calling code goes on.
    ASSERT_TRUE(project::atomic_write(file, bytes));
}

// "second" edited so that it no longer provides its entry function.
std::string renamed_entry(const fs::path& root)
{
    std::string code = read_text(root / "code/second.js");
    const std::string entry = "drawPixiFrame";
    const size_t at = code.find(entry);
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions cannot be used in a function
    // that returns a value.
    EXPECT_NE(at, std::string::npos);
    return code.replace(at, entry.size(), "drawRenamedFrame");
}

const std::vector<CodeChange>& code_changes()
{
    static const std::vector<CodeChange> table {
        {"a code edit that keeps the entry function",
            [](const fs::path& root) {
                rewrite(
                    root / "code/second.js", read_text(root / "code/second.js") + "// tuned the easing\n");
            },
            "code/second.js"},
        {"a code edit that renames the entry function",
            [](const fs::path& root) { rewrite(root / "code/second.js", renamed_entry(root)); },
            "code/second.js"},
        {"code that is not UTF-8",
            [](const fs::path& root) {
                // 0xC3 opens a two-byte UTF-8 sequence and 0x28 is no continuation byte, so the
                // file is invalid UTF-8 while its entry function is still in place.
                rewrite(root / "code/second.js", read_text(root / "code/second.js") + "// \xC3\x28\n");
            },
            "code/second.js"},
        {"a canvas scene's code written again unchanged",
            [](const fs::path& root) { rewrite(root / "code/first.js", read_text(root / "code/first.js")); },
            "code/first.js"},
        {"a scene JSON edit that breaks it",
            [](const fs::path& root) { rewrite(root / "scenes/second.json", "{\"schema\": 3}\n"); },
            "scenes/second.json"},
        {"a scene JSON edit that keeps it loading",
            [](const fs::path& root) {
                std::string metadata = read_text(root / "scenes/second.json");
                const size_t at = metadata.find("\"vibe\": \"\"");
                ASSERT_NE(at, std::string::npos);
                // 10 is the length of the text searched for, from the quote before vibe to the
                // closing quote of the empty value.
                rewrite(root / "scenes/second.json", metadata.replace(at, 10, "\"vibe\": \"calmer\""));
            },
            "scenes/second.json"},
        {"a project.json edit that breaks the project",
            [](const fs::path& root) { rewrite(root / "project.json", "[]\n"); }, "project.json"},
        {"a scene JSON that is the written code file through a link",
            [](const fs::path& root) {
                // create_symlink fails on an existing path, so the old file goes first. The
                // scene's metadata is then the code file itself, and the reload is told of the
                // code path alone.
                fs::remove(root / "scenes/second.json");
                fs::create_symlink(root / "code/second.js", root / "scenes/second.json");
            },
            "code/second.js"},
    };
    return table;
}

} // namespace

TEST(ReloadAfterCodeWrite, GivesWhatAFullReloadGivesForEveryKindOfChange)
{
    for (const auto& change : code_changes()) {
        SCOPED_TRACE(change.name);
        // A fresh folder for each row keeps one change from carrying over into the next.
        test_support::TempDir dir;
        write_sample_project(
            dir.path(), {sample_scene("first", "canvas2d"), sample_scene("second"), sample_scene("third")});
        auto before = project::load_project_from_root(dir.path());
        ASSERT_TRUE(before) << before.error();

        change.make(dir.path());
        const auto partial
            = project::reload_after_code_write(dir.path(), std::move(*before), dir / change.written);
        const auto full = project::load_project_from_root(dir.path());
        ASSERT_EQ(load_outcome(partial), load_outcome(full));
        if (full) {
            EXPECT_EQ(*partial, *full);
        }
    }
}

TEST(ReloadAfterCodeWrite, ChecksEverySceneWhoseCodeIsTheWrittenFileThroughALinkInManifestOrder)
{
    test_support::TempDir dir;
    // "linked" comes first and its code is a link to "shared"'s file.
    auto linked = sample_scene("linked");
    write_sample_project(dir.path(), {linked, sample_scene("shared")});
    fs::remove(dir / "code/linked.js");
    fs::create_symlink(dir / "code/shared.js", dir / "code/linked.js");
    auto before = project::load_project_from_root(dir.path());
    ASSERT_TRUE(before) << before.error();

    const std::string edited = read_text(dir / "code/shared.js") + "// slower fade\n";
    rewrite(dir / "code/shared.js", edited);
    // Passes the earlier project without moving it, since it is used again for the broken edit
    // below.
    auto kept = project::reload_after_code_write(dir.path(), *before, dir / "code/shared.js");
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->scenes[0].code, edited);
    EXPECT_EQ(kept->scenes[1].code, edited);
    EXPECT_EQ(*kept, *project::load_project_from_root(dir.path()));

    // Both scenes now lack an entry function. The error has to name linked, the first in the
    // manifest, although the written path is that of shared.
    rewrite(dir / "code/shared.js", "// nothing to draw\n");
    const auto broken = project::reload_after_code_write(dir.path(), *before, dir / "code/shared.js");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().find("Scene linked source"), std::string::npos) << broken.error();
    EXPECT_EQ(broken.error(), load_outcome(project::load_project_from_root(dir.path())));
}
