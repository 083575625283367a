// The snapshot hash against digests computed by an independent implementation
// (fixtures/snapshot_hash/digests.py), its path and JSON errors, and the prepared snapshot of a real
// project folder.

#include "cloud/sync/prepared_cloud_snapshot.h"
#include "platform/crypto.h"
#include "platform/json/reader.h"
#include "platform/text/text.h"
#include "project/canonical_json.h"
#include "project/canonical_snapshot.h"
#include "project/load.h"
#include "support/files.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using project_format::CanonicalEntry;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

namespace {

// Checks the canonical snapshot hash from three sides: stored digests, a plain second computation
// in hash_by_hand, and the files of a sample project on disk. A tree is a list of paths and bytes,
// taken from a fixture folder, small_tree or large_tree; hash_of runs the real hash over it and
// returns the hex text. Tests that expect a refusal call the hash directly, since hash_of counts
// one as a failure. The PreparedSnapshot tests write and load a project, some then change its
// files, and they compare what snapshot_value returns with what the test reads from disk itself.
const fs::path fixtures = fs::path(KESTROVAN_TEST_FIXTURES) / "snapshot_hash";

// Paths are made relative to `folder` and given forward slashes, the form the hash takes. The
// iterator's order is unspecified, which does no harm because the hash sorts its entries.
std::vector<CanonicalEntry> snapshot_tree_of(const fs::path& folder)
{
    std::vector<CanonicalEntry> entries;
    for (const auto& file : fs::recursive_directory_iterator(folder))
        if (file.is_regular_file())
            entries.push_back({fs::relative(file.path(), folder).generic_string(), read_text(file.path())});
    return entries;
}

// A refusal is recorded as a failure and comes back as an empty string, so the calling test goes
// on. Two refused trees would compare equal, but the test has failed by then.
std::string hash_of(std::vector<CanonicalEntry> entries)
{
    auto hash = project_format::canonical_snapshot_hash(std::move(entries));
    EXPECT_TRUE(hash) << hash.error();
    return hash.value_or("");
}

// The order matters to callers: index 2 is the code file. It is not path order, which would be
// assets.manifest.json, code/a.js, project.json.
std::vector<CanonicalEntry> small_tree()
{
    return {{"project.json", R"({"name":"p"})"}, {"assets.manifest.json", R"({"assets":[]})"},
        {"code/a.js", "let a = 1;\n"}};
}

// A tree large enough that its canonical forms are made on helper threads: `scenes` scene files
// with an "updatedAt" to drop and keys out of order, and as many code files.
std::vector<CanonicalEntry> large_tree(int scenes)
{
    auto tree = small_tree();
    for (int i = 0; i < scenes; ++i) {
        // For i = 7 the file is scenes/s007.json with
        // {"z":7,"updatedAt":"t7","a":[{"updatedAt":1,"k":"v7"}]}, so one "updatedAt" sits inside
        // an array. Three-digit padding makes path order equal number order, which the tests of
        // the first fault rely on.
        tree.push_back({fmt::format("scenes/s{:03}.json", i),
            fmt::format(R"({{"z":{},"updatedAt":"t{}","a":[{{"updatedAt":1,"k":"v{}"}}]}})", i, i, i)});
        tree.push_back({fmt::format("code/s{:03}.js", i), fmt::format("let s = {};\n", i)});
    }
    return tree;
}

// The hash fed by hand, one entry after another in path order, as the format describes it.
std::string hash_by_hand(std::vector<CanonicalEntry> entries)
{
    // std::string compares its bytes as unsigned, so capitals come before small letters and
    // non-ASCII names after both.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    crypto::Sha256 hash;
    // The length is given because the text ends in a zero byte that belongs to the hash: 21
    // characters and the zero make 22. Without it the view would stop before the zero.
    hash.update(std::string_view("kestrovan.snapshot.v1\0", 22));
    const auto big_endian = [&](uint64_t value, size_t bytes) {
        // The lowest byte is written last: 300 in four bytes becomes 00 00 01 2c, with i = 0
        // filling the last place.
        std::string out(bytes, '\0');
        for (size_t i = 0; i < bytes; ++i)
            out[bytes - 1 - i] = static_cast<char>(value >> (8 * i));
        hash.update(out);
    };
    for (const auto& entry : entries) {
        std::string content = entry.bytes;
        // JSON files are hashed by their canonical text with one newline added; any other file is
        // hashed byte for byte as stored.
        if (entry.path.ends_with(".json")) {
            auto value = json::parse(entry.bytes).value();
            project_format::without_updated_at(value);
            content.clear();
            project_format::write_canonical_json(value, 0, content);
            content += '\n';
        }
        // Lengths go in before the bytes they measure, so the borders between fields count too:
        // path "a" with content "bc" cannot feed the same bytes as path "ab" with content "c".
        big_endian(entry.path.size(), 4);
        hash.update(entry.path);
        big_endian(content.size(), 8);
        hash.update(content);
    }
    return hash.finish_hex();
}

} // namespace

TEST(SnapshotHash, EveryFixtureTreeHasTheDigestOfTheIndependentImplementation)
{
    std::ifstream digests(fixtures / "digests.txt");
    std::string name, digest;
    size_t checked = 0;
    while (digests >> name >> digest) {
        EXPECT_EQ(hash_of(snapshot_tree_of(fixtures / name)), digest) << name;
        ++checked;
    }
    // The count keeps the test from passing on nothing: if digests.txt were missing, the loop
    // would not run at all and `checked` would stay 0.
    EXPECT_EQ(checked, 5u);
}

TEST(SnapshotHash, UpdatedAtValuesKeyOrderAndIndentationLeaveTheHashUnchanged)
{
    EXPECT_EQ(hash_of(snapshot_tree_of(fixtures / "updated_at_only")),
        hash_of(snapshot_tree_of(fixtures / "updated_at_only_reindented")));
}

TEST(SnapshotHash, OneByteOfACodeFileChangesItsFinalNewlineIncluded)
{
    const auto base = hash_of(small_tree());
    // In turn, the final newline removed, one digit changed, and a second newline added. None of
    // these is evened out, because code is not put into a canonical form as JSON is.
    for (std::string code : {"let a = 1;", "let a = 2;\n", "let a = 1;\n\n"}) {
        auto tree = small_tree();
        tree[2].bytes = code;
        EXPECT_NE(hash_of(std::move(tree)), base) << code;
    }
    // The order the entries come in plays no part.
    auto reversed = small_tree();
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(hash_of(std::move(reversed)), base);
}

TEST(SnapshotHash, APathThatIsNotNormalizedIsRefusedWithItsQuotedForm)
{
    // Each path joins a tree that is otherwise valid, with content that parses, so the path is the
    // sole fault. They cover parent and current folder steps, a leading, doubled or trailing
    // slash, a backslash, the empty path, and a line break that the message has to show escaped.
    for (std::string path : {"scenes/../x.json", "/scenes/a.json", "scenes//a.json", "scenes\\a.json",
             "scenes/a.json/", "", "./a.js", "a/./b.js", "..", "a\nb/."}) {
        auto tree = small_tree();
        tree.push_back({path, "{}"});
        auto hash = project_format::canonical_snapshot_hash(std::move(tree));
        ASSERT_FALSE(hash) << path;
        EXPECT_EQ(hash.error(), "Canonical path " + text::quote_debug(path) + " is not normalized.");
    }
    // The loop builds its expected text with quote_debug as well, so this line pins the quoting by
    // itself: one backslash in the path is shown as two.
    EXPECT_EQ(text::quote_debug("scenes\\a.json"), "\"scenes\\\\a.json\"");
}

TEST(SnapshotHash, PathsThatDifferOnlyByCaseCollideNamingTheLaterOne)
{
    auto tree = small_tree();
    // 'I' sorts before 'i', so the capital form is met first and the small one is named. The order
    // of adding agrees with path order here; the large-tree test tells the two apart.
    tree.push_back({"code/Intro.js", "1"});
    tree.push_back({"code/intro.js", "2"});
    EXPECT_EQ(project_format::canonical_snapshot_hash(tree).error(),
        "Canonical path \"code/intro.js\" collides by case.");

    // An exact duplicate is refused with the same text as a difference in case.
    auto twice = small_tree();
    twice.push_back({"code/a.js", "again"});
    EXPECT_EQ(project_format::canonical_snapshot_hash(twice).error(),
        "Canonical path \"code/a.js\" collides by case.");

    auto unicode = small_tree();
    // Folding reaches past ASCII. In UTF-8 the capital's second byte is 84 and the small letter's
    // is a4, so the small form is again the later one.
    unicode.push_back({"code/ÄRGER.js", "1"});
    unicode.push_back({"code/ärger.js", "2"});
    EXPECT_EQ(project_format::canonical_snapshot_hash(unicode).error(),
        "Canonical path \"code/ärger.js\" collides by case.");
}

TEST(SnapshotHash, AJsonFileThatDoesNotParseIsNamedAndTheFirstFaultInPathOrderWins)
{
    auto tree = small_tree();
    // b.json is added before a.json and both are broken, so naming a.json shows that faults are
    // looked for in path order, not in the order of adding.
    tree.push_back({"scenes/b.json", "{"});
    tree.push_back({"scenes/a.json", "{\"x\":"});
    auto hash = project_format::canonical_snapshot_hash(tree);
    ASSERT_FALSE(hash);
    EXPECT_TRUE(hash.error().starts_with("Canonical JSON file scenes/a.json is invalid: ")) << hash.error();
    // Five bytes are enough for a JSON file: ".json" itself is read as JSON.
    auto bare = small_tree();
    bare.push_back({".json", "{"});
    EXPECT_TRUE(project_format::canonical_snapshot_hash(bare).error().starts_with(
        "Canonical JSON file .json is invalid: "));
}

TEST(SnapshotHash, ALargeTreeHashesAsItsEntriesFedOneAfterAnotherInPathOrder)
{
    // With the three files of small_tree and two per scene, these are trees of 11, 83 and 603
    // entries.
    for (int scenes : {4, 40, 300}) {
        auto tree = large_tree(scenes);
        // hash_by_hand sorts its own copy, so `tree` keeps its unsorted order for the call below.
        const std::string expected = hash_by_hand(tree);
        EXPECT_EQ(hash_of(tree), expected) << scenes;
        std::reverse(tree.begin(), tree.end());
        EXPECT_EQ(hash_of(std::move(tree)), expected) << scenes;
    }
}

TEST(SnapshotHash, InALargeTreeTheFirstFaultInPathOrderWinsWhateverItsKind)
{
    // `added` replaces or joins entries of the large tree, and `error_start` is how the resulting
    // message must begin.
    struct Case {
        std::vector<CanonicalEntry> added;
        std::string error_start;
    };
    // In the first two cases the later path is added first, yet the earlier one is named. In the
    // third, '/' sorts before 's', so scenes//s150.json comes ahead of the broken s200.json and
    // its path fault wins. In the fourth, S050 sorts ahead of the small-letter scenes, and the
    // collision shows at s050.json, before the broken s299.json is reached.
    const Case cases[] = {
        {{{"scenes/s250.json", "{"}, {"scenes/s100.json", "[1,"}},
            "Canonical JSON file scenes/s100.json is invalid: "},
        {{{"scenes/s299.json", "{"}, {"scenes/s000.json", "{"}},
            "Canonical JSON file scenes/s000.json is invalid: "},
        {{{"scenes/s200.json", "{"}, {"scenes//s150.json", "{}"}},
            "Canonical path \"scenes//s150.json\" is not normalized."},
        {{{"scenes/S050.json", "{}"}, {"scenes/s299.json", "{"}},
            "Canonical path \"scenes/s050.json\" collides by case."},
    };
    for (const auto& [added, error_start] : cases) {
        auto tree = large_tree(300);
        // Later entries of the same path stand for the broken files.
        for (const auto& entry : added) {
            // Leaving the old entry in would make the new one an exact duplicate, and the error
            // would be a collision instead of the JSON fault. The match is exact, so
            // scenes/S050.json removes nothing and does collide.
            std::erase_if(tree, [&](const CanonicalEntry& e) { return e.path == entry.path; });
            tree.push_back(entry);
        }
        auto hash = project_format::canonical_snapshot_hash(std::move(tree));
        ASSERT_FALSE(hash) << error_start;
        EXPECT_TRUE(hash.error().starts_with(error_start)) << hash.error();
    }
}

TEST(ApprovedSnapshot, AcceptsEitherCaseAndRefusesMalformedOrChangedHashes)
{
    const std::string fresh(64, 'a');
    EXPECT_TRUE(cloud::validate_approved_snapshot(std::string(64, 'A'), fresh));
    // The first four are not 64 hex digits: empty, one short, a 'g' at the end, one too long. The
    // last is well formed but differs from `fresh` in its final digit, which gives the other
    // message.
    const std::pair<std::string, std::string_view> cases[] = {
        {"", "Review the project sync preflight before uploading."},
        {std::string(63, 'a'), "Review the project sync preflight before uploading."},
        {std::string(63, 'a') + "g", "Review the project sync preflight before uploading."},
        {std::string(65, 'a'), "Review the project sync preflight before uploading."},
        {std::string(63, 'a') + "b",
            "The project changed after sync approval. Review the updated preflight before uploading."},
    };
    for (const auto& [approved, error] : cases)
        EXPECT_EQ(cloud::validate_approved_snapshot(approved, fresh).error(), error) << approved;
}

TEST(PreparedSnapshot, AProjectWithoutScenesHashesItsTwoFilesWithTheManifestReserialised)
{
    TempDir dir;
    const auto manifest = test_support::write_sample_project(dir.path());
    // On disk "project.json" may be laid out in any way: its content comes from the manifest.
    write_text(dir.path() / "project.json", json::to_compact(manifest.to_json()));
    const auto project = project::load_project_from_root(fs::canonical(dir.path())).value();
    const auto prepared = cloud::snapshot_value(dir.path(), project).value();

    const std::string pretty = json::to_pretty(project.manifest.to_json()) + "\n";
    const std::string assets = read_text(dir.path() / "assets.manifest.json");
    // The entries are given as texts of their own, so the compact project.json on disk plays no
    // part in the expected hash.
    EXPECT_EQ(prepared.snapshot_hash, hash_of({{"assets.manifest.json", assets}, {"project.json", pretty}}));
    // The size is that of the indented manifest with its newline, not of the compact file on disk.
    EXPECT_EQ(prepared.canonical_bytes, pretty.size() + assets.size());
    EXPECT_EQ(prepared.asset_count, 0u);
    // Comparing the compact text pins the order of the three members as well as their values.
    EXPECT_EQ(json::to_compact(prepared.snapshot),
        R"({"manifest":)" + json::to_compact(project.manifest.to_json()) + R"(,"assetsManifest":)"
            + json::to_compact(prepared.assets_manifest.to_json()) + R"(,"scenes":[]})");
}

TEST(PreparedSnapshot, CanonicalBytesAreTheTreesFileSizesAndScenesFollowTheProjectOrder)
{
    TempDir dir;
    // The project order b, a, c differs from path order, so the checks at the end can tell which
    // of them the scenes array follows.
    test_support::write_sample_project(dir.path(),
        {test_support::sample_scene("b"), test_support::sample_scene("a"), test_support::sample_scene("c")});
    // A code file without its final newline counts as it is stored.
    std::string code = read_text(dir.path() / "code" / "c.js");
    while (code.ends_with("\n"))
        code.pop_back();
    write_text(dir.path() / "code" / "c.js", code);
    const auto project = project::load_project_from_root(fs::canonical(dir.path())).value();
    const auto prepared = cloud::snapshot_value(dir.path(), project).value();

    // The added 1 is the newline that follows the indented manifest; the other sizes are taken
    // straight from disk.
    uint64_t expected = json::to_pretty(project.manifest.to_json()).size() + 1
        + fs::file_size(dir.path() / "assets.manifest.json");
    std::vector<CanonicalEntry> tree {{"project.json", json::to_pretty(project.manifest.to_json()) + "\n"},
        {"assets.manifest.json", read_text(dir.path() / "assets.manifest.json")}};
    // The tree is listed as a, b, c while the project says b, a, c; the hashes still agree because
    // entries are sorted by path.
    for (std::string id : {"a", "b", "c"}) {
        for (const auto& file : {"scenes/" + id + ".json", "code/" + id + ".js"}) {
            expected += fs::file_size(dir.path() / file);
            tree.push_back({file, read_text(dir.path() / file)});
        }
    }
    EXPECT_EQ(prepared.canonical_bytes, expected);
    EXPECT_EQ(prepared.snapshot_hash, hash_of(tree));
    const auto& scenes = prepared.snapshot.find("scenes")->as_array();
    ASSERT_EQ(scenes.size(), 3u);
    EXPECT_EQ(scenes[0].find("metadata")->find("id")->as_string(), "b");
    EXPECT_EQ(scenes[2].find("code")->as_string(), code);
}

TEST(PreparedSnapshot, AMissingOrBrokenTreeFileStopsThePreparationNamingIt)
{
    TempDir dir;
    test_support::write_sample_project(dir.path(), {test_support::sample_scene("a")});
    const auto root = fs::canonical(dir.path());
    const auto project = project::load_project_from_root(root).value();

    // `project` was loaded while the file existed, so the failure shows that snapshot_value reads
    // the folder again.
    fs::remove(root / "code" / "a.js");
    auto missing = cloud::snapshot_value(root, project);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Could not read " + (root / "code" / "a.js").string() + ": "))
        << missing.error();

    // The code file is put back first, or its absence would still be an error beside the broken
    // scene.
    write_text(root / "code" / "a.js", "x");
    write_text(root / "scenes" / "a.json", "{ broken");
    auto broken = cloud::snapshot_value(root, project);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Canonical JSON file scenes/a.json is invalid: "))
        << broken.error();

    // "[1]" is valid JSON but no assets manifest. The scene is still broken, so this also shows
    // that the assets manifest's fault is reported ahead of a scene's.
    write_text(root / "assets.manifest.json", "[1]");
    auto assets = cloud::snapshot_value(root, project);
    ASSERT_FALSE(assets);
    EXPECT_TRUE(
        assets.error().starts_with("Could not parse " + (root / "assets.manifest.json").string() + ": "))
        << assets.error();
}

TEST(PreparedSnapshot, InALargeProjectTheFirstMissingFileInPathOrderIsNamedAndAWholeOneMatchesItsFiles)
{
    TempDir dir;
    std::vector<test_support::SampleScene> scenes;
    for (int i = 0; i < 40; ++i)
        scenes.push_back(test_support::sample_scene(fmt::format("s{:02}", i)));
    test_support::write_sample_project(dir.path(), scenes);
    const auto root = fs::canonical(dir.path());
    const auto project = project::load_project_from_root(root).value();

    std::vector<CanonicalEntry> tree {{"project.json", json::to_pretty(project.manifest.to_json()) + "\n"},
        {"assets.manifest.json", read_text(root / "assets.manifest.json")}};
    for (const auto& scene : project.manifest.scenes) {
        for (const auto& file : {scene.scene_path, scene.code_path})
            tree.push_back({file, read_text(root / file)});
    }
    const auto prepared = cloud::snapshot_value(root, project).value();
    // The whole project is checked against the sequential computation: 82 entries, two files and a
    // pair for each of 40 scenes.
    EXPECT_EQ(prepared.snapshot_hash, hash_by_hand(tree));
    const auto& objects = prepared.snapshot.find("scenes")->as_array();
    ASSERT_EQ(objects.size(), 40u);
    EXPECT_EQ(objects[39].find("code")->as_string(), project.scenes[39].code);

    // Two files are missing, and code/s07.js is named because "code" sorts before "scenes".
    fs::remove(root / "scenes" / "s31.json");
    fs::remove(root / "code" / "s07.js");
    auto missing = cloud::snapshot_value(root, project);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Could not read " + (root / "code" / "s07.js").string() + ": "))
        << missing.error();
}

// The folder changed after the project was loaded: the snapshot object carries the files its hash
// was made from, checked as a load checks them, not the older load.
TEST(PreparedSnapshot, TheObjectHoldsTheFilesItsHashCoversEvenWhenTheLoadIsOlder)
{
    TempDir dir;
    test_support::write_sample_project(dir.path(), {test_support::sample_scene("a")});
    const auto root = fs::canonical(dir.path());
    const auto project = project::load_project_from_root(root).value();

    const std::string code = read_text(root / "code" / "a.js") + "// changed after the load\n";
    write_text(root / "code" / "a.js", code);
    std::string metadata = read_text(root / "scenes" / "a.json");
    // The text replaced, "vibe": "", is 10 characters long. It has to stand in the sample exactly
    // so; if it were not found, replace would throw.
    metadata.replace(metadata.find("\"vibe\": \"\""), 10, "\"vibe\": \"calm\"");
    write_text(root / "scenes" / "a.json", metadata);
    const auto prepared = cloud::snapshot_value(root, project).value();

    const std::vector<CanonicalEntry> tree {
        {"project.json", json::to_pretty(project.manifest.to_json()) + "\n"},
        {"assets.manifest.json", read_text(root / "assets.manifest.json")}, {"scenes/a.json", metadata},
        {"code/a.js", code}};
    EXPECT_EQ(prepared.snapshot_hash, hash_of(tree));
    // A second load gives the metadata as a load reads it now. The check for "calm" further down
    // makes sure the change really reached both sides.
    const auto fresh = project::load_project_from_root(root).value();
    const auto& scenes = prepared.snapshot.find("scenes")->as_array();
    ASSERT_EQ(scenes.size(), 1u);
    EXPECT_EQ(scenes[0].find("code")->as_string(), code);
    EXPECT_EQ(
        json::to_compact(*scenes[0].find("metadata")), json::to_compact(fresh.scenes[0].metadata.to_json()));
    EXPECT_EQ(scenes[0].find("metadata")->find("vibe")->as_string(), "calm");

    // Bytes a load refuses are refused here too, with the load's text.
    write_text(root / "code" / "a.js", std::string("\xff\xfe", 2));
    // These two bytes are not valid UTF-8. The length is passed so that the string holds exactly
    // them.
    const auto refused = cloud::snapshot_value(root, project);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), project::load_project_from_root(root).error());
}
