/*
 * Checks that a JSON value written to a file has the expected bytes and reads back equal, and that
 * failed reads are reported in exact words. One sample value serves both the writing and the
 * round-trip test. The failure tests put raw text on disk instead, so that the position in each
 * message can be worked out by hand. Each test has its own temporary folder and relies on no
 * other.
 */
#include "platform/json/reader.h"
#include "project/files.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

namespace {

// Covers what a writer can get wrong: escaped quotes, a fraction beside whole numbers, empty and
// filled containers, a non-ASCII letter, and members out of alphabetical order.
json::Value sample_manifest()
{
    return json::Object {
        {"name", "Intro \"cut\""},
        {"version", 1},
        {"scenes", json::Array {}},
        {"canvas", json::Object {{"width", 1920}, {"height", 1080}, {"fps", 29.97}}},
        {"extra", json::Object {}},
        {"tags", json::Array {"a", "é"}},
    };
}

} // namespace

TEST(AtomicJson, WritesPrettyJsonWithTwoSpacesAndExactlyOneFinalLineFeed)
{
    TempDir dir;
    // Neither "project" nor "scenes" exists yet, so the write has to make the parent folders as
    // well.
    const fs::path target = dir / "project/scenes/intro.json";
    ASSERT_TRUE(project::atomic_json(target, sample_manifest()));
    EXPECT_EQ(read_text(target),
        "{\n"
        "  \"name\": \"Intro \\\"cut\\\"\",\n"
        "  \"version\": 1,\n"
        "  \"scenes\": [],\n"
        "  \"canvas\": {\n"
        "    \"width\": 1920,\n"
        "    \"height\": 1080,\n"
        "    \"fps\": 29.97\n"
        "  },\n"
        "  \"extra\": {},\n"
        "  \"tags\": [\n"
        "    \"a\",\n"
        "    \"é\"\n"
        "  ]\n"
        "}\n");
}

TEST(ReadJson, ReadsBackWhatAtomicJsonWrote)
{
    TempDir dir;
    const fs::path target = dir / "project.json";
    ASSERT_TRUE(project::atomic_json(target, sample_manifest()));
    const auto read = project::read_json(target, 1 << 20);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, sample_manifest());
}

TEST(ReadJson, FailuresGiveTheReadOrParseTextWithTheReadersPosition)
{
    TempDir dir;
    fs::create_directory(dir / "folder.json");
    write_text(dir / "two.json", "{\"name\": \"a\"}\n{\"name\": \"b\"}\n");
    write_text(dir / "trailing-space.json", "{\"name\": \"a\"}\n \t\n");
    write_text(dir / "broken.json", "{\n  \"name\": \n}");

    const std::vector<std::pair<fs::path, std::string>> failures = {
        {dir / "missing.json",
            "Could not read " + (dir / "missing.json").string() + ": No such file or directory (os error 2)"},
        {dir / "folder.json",
            "Could not read " + (dir / "folder.json").string() + ": Is a directory (os error 21)"},
        {dir / "two.json",
            "Could not parse " + (dir / "two.json").string() + ": trailing characters at line 2 column 1"},
        {dir / "broken.json",
            "Could not parse " + (dir / "broken.json").string() + ": expected value at line 3 column 1"},
    };
    for (const auto& [path, message] : failures) {
        const auto result = project::read_json(path, 1 << 20);
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error(), message);
    }
    // Space, tab and line feeds after the value are not trailing characters.
    EXPECT_TRUE(project::read_json(dir / "trailing-space.json", 1 << 20));
}

TEST(ReadJson, ARecordParserMessageBecomesTheParseText)
{
    TempDir dir;
    write_text(dir / "project.json", "{}");
    // Fails in two ways, through the JSON parser's own error or with its own text for an absent
    // member; "{}" parses, so the test reaches the second.
    const auto parse_name = [](std::string_view text) -> Result<std::string> {
        auto value = TRY(json::parse(text));
        const json::Value* name = value.find("name");
        if (!name) return fail("missing field `name` at line 1 column 2");
        return name->as_string();
    };
    const auto result = project::read_json(dir / "project.json", 1 << 20, parse_name);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
        "Could not parse " + (dir / "project.json").string() + ": missing field `name` at line 1 column 2");

    write_text(dir / "project.json", R"({"name": "Intro"})");
    EXPECT_EQ(project::read_json(dir / "project.json", 1 << 20, parse_name), "Intro");
}
