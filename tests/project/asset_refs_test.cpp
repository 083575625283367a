/*
 * Checks the rules that tie a scene to its asset files: which paths, tokens and handles are valid,
 * how assetRefs entries are built, which references in a motion document are allowed, and how path
 * list, handle list and document are brought in line with the manifest. Tables of input and
 * expected text drive much of it, with outcomes flattened to "ok" or the error message, so the
 * exact wording of errors is pinned as well. JSON enters as text through parsed and is often
 * compared as text through compact, which makes member order part of the expectation. Files are
 * created on disk only for the path checks that are given a project root.
 */
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "project/asset_refs.h"
#include "project/files.h"
#include "support/temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace project;
using model::AssetManifestEntry;
using model::SceneMetadata;
using test_support::TempDir;

namespace {

// Malformed text records a test failure and yields a default value instead of stopping the test,
// because the fatal ASSERT macros cannot be used in a function that returns a value.
json::Value parsed(std::string_view text)
{
    auto value = json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? std::move(*value) : json::Value();
}

// Comparing the written text is stricter than comparing members one by one: two objects with the
// same members in another order give different strings.
std::string compact(const json::Value& value)
{
    return json::to_compact(value);
}

std::string compact(const json::Array& values)
{
    return json::to_compact(json::Value(values));
}

// An outcome as one comparable text: "ok" or the error message.
std::string refs_outcome(const Result<void>& result)
{
    return result ? "ok" : result.error();
}

// Only id, handle and path vary between the tests; the remaining fields get fixed filler values so
// that each entry is complete.
AssetManifestEntry entry(std::string id, std::string handle, std::string path)
{
    AssetManifestEntry asset;
    asset.id = std::move(id);
    asset.handle = std::move(handle);
    asset.path = std::move(path);
    asset.sha256 = std::string(64, 'a');
    asset.mime_type = "image/png";
    asset.byte_length = 1;
    return asset;
}

// The argument must already carry its quotes and JSON escapes, as it is pasted into the message
// unchanged. Passing "assets" with its quotes gives: Asset path "assets" must be a normalized
// project-relative path below assets/.
const std::string normalized_message_for(std::string_view quoted)
{
    return "Asset path " + std::string(quoted) + " must be a normalized project-relative path below assets/.";
}

void touch(const fs::path& path)
{
    // Opening an output stream does not create missing directories, so the parents come first. The
    // temporary stream closes at the end of its statement, and the file is complete when the
    // function returns.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

// ---- Paths -------------------------------------------------------------------------------------

struct PathCase {
    std::string path;
    // Either "ok" or the whole error message, in the form refs_outcome produces.
    std::string expected;
};

TEST(AssetPath, EachPathIsAcceptedOrRefusedWithItsExactMessage)
{
    // Empty components, "." and a trailing slash are tolerated, while ".." is refused wherever it
    // stands, even in assets/sub/.. which would still end at assets. The first component must be
    // exactly "assets" in lower case, and a real name must follow it, so "assets/." fails while
    // "assets/..." passes as an ordinary file name.
    const std::vector<PathCase> cases = {
        {"assets/logo.png", "ok"},
        {"assets/sub/a.png", "ok"},
        {"assets//a.png", "ok"},
        {"assets/./a.png", "ok"},
        {"assets/a.png/", "ok"},
        {"assets/a.png/.", "ok"},
        {"assets/.hidden", "ok"},
        {"assets/...", "ok"},
        {R"(assets\logo.png)", R"(Asset path "assets\\logo.png" is not project-relative.)"},
        // The backslash is reported before any other fault of the same path.
        {R"(/assets/..\a.png)", R"(Asset path "/assets/..\\a.png" is not project-relative.)"},
        {"assets", normalized_message_for(R"("assets")")},
        {"assets/", normalized_message_for(R"("assets/")")},
        {"assets/.", normalized_message_for(R"("assets/.")")},
        {"./assets/a.png", normalized_message_for(R"("./assets/a.png")")},
        {"/assets/a.png", normalized_message_for(R"("/assets/a.png")")},
        {"assets/../a.png", normalized_message_for(R"("assets/../a.png")")},
        {"assets/sub/..", normalized_message_for(R"("assets/sub/..")")},
        {"Assets/a.png", normalized_message_for(R"("Assets/a.png")")},
        {"images/a.png", normalized_message_for(R"("images/a.png")")},
        {"a.png", normalized_message_for(R"("a.png")")},
        {"", normalized_message_for(R"("")")},
        {".", normalized_message_for(R"(".")")},
        {"assets/\"x\"\n/../a", normalized_message_for(R"("assets/\"x\"\n/../a")")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refs_outcome(validate_asset_path(c.path)), c.expected) << c.path;
}

TEST(AssetPaths, SixtyFourPathsPassAndSixtyFiveFailBeforeAnyPathIsExamined)
{
    std::vector<std::string> paths;
    for (int i = 0; i < 64; ++i)
        paths.push_back("assets/a" + std::to_string(i) + ".png");
    EXPECT_EQ(refs_outcome(validate_asset_paths(std::nullopt, paths)), "ok");

    // Each of these paths would fail by itself because of the backslash. Getting the count message
    // instead shows that the limit is tested before the loop over the paths, and 64 above shows
    // that the limit is inclusive.
    const std::vector<std::string> invalid(65, R"(bad\path)");
    EXPECT_EQ(refs_outcome(validate_asset_paths(std::nullopt, invalid)),
        "A scene cannot attach more than 64 assets.");
}

TEST(AssetPaths, ListsAreCheckedInOrderWithTheFirstFaultReported)
{
    // The last two rows swap the positions of a repeat and a bad path. With the repeat at index 1
    // and "bad" at index 2 the repeat is reported; with "bad" at index 1 it is reported first.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "ok"},
        {{"assets/a.png", "assets/a.png"}, "Asset assets/a.png is attached more than once."},
        // Letter case and dropped "." components make different texts, which this check allows.
        {{"assets/a.png", "assets/A.png"}, "ok"},
        {{"assets/a.png", "assets/./a.png"}, "ok"},
        {{"assets/a.png", "assets/a.png", "bad"}, "Asset assets/a.png is attached more than once."},
        {{"assets/a.png", "bad", "assets/a.png"}, normalized_message_for(R"("bad")")},
    };
    for (const auto& [paths, expected] : cases)
        EXPECT_EQ(refs_outcome(validate_asset_paths(std::nullopt, paths)), expected) << paths.size();
}

TEST(AssetPaths, WithARootEachFileMustExistInsideTheProject)
{
    TempDir root;
    touch(root / "assets/a.png");
    touch(root / "assets/sub/b.png");
    touch(root / "outside.png");
    // The target lies in the project root but outside assets, which separates "inside the project"
    // from "inside assets" in the check further down.
    fs::create_symlink(root / "outside.png", root / "assets/link.png");

    EXPECT_EQ(refs_outcome(validate_asset_paths(
                  root.path(), std::vector<std::string> {"assets/a.png", "assets/sub/b.png"})),
        "ok");

    // A missing file fails with the resolving routine's text, unchanged.
    const auto missing
        = validate_asset_paths(root.path(), std::vector<std::string> {"assets/a.png", "assets/gone.png"});
    ASSERT_FALSE(missing);
    // The expected text is taken from the resolver at run time, so the comparison holds whatever
    // detail the system adds to the message. The next line pins only its opening words.
    EXPECT_EQ(missing.error(), canonical_project_file(root.path(), root / "assets/gone.png").error());
    EXPECT_TRUE(missing.error().starts_with("Could not resolve ")) << missing.error();

    // A symbolic link inside "assets" that leads out of "assets" still resolves inside the
    // project, which is all this check asks.
    EXPECT_EQ(
        refs_outcome(validate_asset_paths(root.path(), std::vector<std::string> {"assets/link.png"})), "ok");

    // A second temporary directory is not below root, so a link to it leaves the project although
    // the link itself sits in assets.
    TempDir elsewhere;
    touch(elsewhere / "far.png");
    fs::create_symlink(elsewhere / "far.png", root / "assets/far.png");
    EXPECT_EQ(refs_outcome(validate_asset_paths(root.path(), std::vector<std::string> {"assets/far.png"})),
        canonical_project_file(root.path(), root / "assets/far.png").error());
    // The comparison above only ties the two messages together; this one states on its own that
    // the path is refused.
    EXPECT_NE(
        refs_outcome(validate_asset_paths(root.path(), std::vector<std::string> {"assets/far.png"})), "ok");

    // Each path is checked whole (form, repeat, existence) before the next one is looked at.
    const auto first
        = validate_asset_paths(root.path(), std::vector<std::string> {"assets/gone.png", R"(bad\)"});
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().starts_with("Could not resolve ")) << first.error();
    // Without a root nothing is looked up on disk.
    EXPECT_EQ(
        refs_outcome(validate_asset_paths(std::nullopt, std::vector<std::string> {"assets/gone.png"})), "ok");
}

// ---- Tokens and handles ------------------------------------------------------------------------

TEST(PortableToken, FollowsTheOneToOneHundredTwentyEightByteRule)
{
    // The first byte must be a letter or digit, while ".", "_" and "-" are allowed from the second
    // byte on: "A_b.c-1" passes and "_logo" fails. Lengths 128 and 129 sit on either side of the
    // limit. The bytes c3 a9 are one accented letter in UTF-8 and are refused both at the start
    // and later in the token.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"logo-2.png", true},
        {std::string(128, 'a'), true},
        {"1", true},
        {"A_b.c-1", true},
        {"asset-6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4d", true},
        {"", false},
        {std::string(129, 'a'), false},
        {"-logo", false},
        {"_logo", false},
        {".logo", false},
        {"logo 2.png", false},
        {"logo/2.png", false},
        {"logo:2", false},
        {"\xc3\xa9t\xc3\xa9", false},
        {"logo\xc3\xa9", false},
    };
    for (const auto& [token, valid] : cases)
        EXPECT_EQ(valid_portable_asset_token(token), valid) << token;
}

TEST(PortableHandle, IsTheExactPrefixFollowedByAPortableToken)
{
    EXPECT_TRUE(valid_portable_asset_handle("@asset:logo.png"));
    // The limit of 128 applies to the token alone. With the 7 bytes of the prefix this handle is
    // 135 bytes long and still valid.
    EXPECT_TRUE(valid_portable_asset_handle("@asset:" + std::string(128, 'x')));
    EXPECT_FALSE(valid_portable_asset_handle("@asset:" + std::string(129, 'x')));
    EXPECT_FALSE(valid_portable_asset_handle("@asset:"));
    EXPECT_FALSE(valid_portable_asset_handle("@ASSET:logo.png"));
    EXPECT_FALSE(valid_portable_asset_handle("@kestrovanasset:logo.png"));
    EXPECT_FALSE(valid_portable_asset_handle("logo.png"));
    EXPECT_FALSE(valid_portable_asset_handle(" @asset:logo.png"));
}

TEST(AssetHandleFromPath, NamesTheHandleAfterTheSafeFileName)
{
    // Directories are dropped, letters become lower case and a run of unsafe characters shrinks to
    // one hyphen: in "Photo 01 (Final).PNG" the space and bracket give a single "-", and the
    // closing bracket before the dot disappears. README keeps its capitals because the name is
    // left untouched when it cannot be made safe. An empty path gives the bare prefix, which
    // valid_portable_asset_handle refuses.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"assets/logo-2.png", "@asset:logo-2.png"},
        {"assets/sub/clip.MOV", "@asset:clip.mov"},
        {"assets/Photo 01 (Final).PNG", "@asset:photo-01-final.png"},
        {"assets/logo.png/", "@asset:logo.png"},
        // Names that cannot be made safe stay as they are.
        {"assets/notes.txt", "@asset:notes.txt"},
        {"assets/README", "@asset:README"},
        {"", "@asset:"},
    };
    for (const auto& [path, handle] : cases)
        EXPECT_EQ(asset_handle_from_path(path), handle) << path;
}

TEST(AssetHandlesForPaths, MapsEachPathToItsManifestHandleInOrder)
{
    const std::vector<AssetManifestEntry> entries = {
        entry("asset-1", "@asset:logo.png", "assets/logo.png"),
        entry("asset-2", "@asset:clip.mp4", "assets/clip.mp4"),
    };
    // The request runs against the manifest order and repeats clip.mp4, so the result must follow
    // the input index by index and keep the repeat. Refusing repeats is left to
    // validate_asset_paths.
    auto handles = asset_handles_for_paths(
        std::vector<std::string> {"assets/clip.mp4", "assets/logo.png", "assets/clip.mp4"}, entries, "intro");
    ASSERT_TRUE(handles) << handles.error();
    EXPECT_EQ(*handles, (std::vector<std::string> {"@asset:clip.mp4", "@asset:logo.png", "@asset:clip.mp4"}));

    // An empty request is a success with an empty list, not an error.
    EXPECT_EQ(asset_handles_for_paths(std::vector<std::string> {}, entries, "intro").value(),
        std::vector<std::string> {});

    // Paths are looked up by exact text; the first unknown path is reported.
    const auto unknown = asset_handles_for_paths(
        std::vector<std::string> {"assets/logo.png", "assets/Clip.mp4", "assets/x.png"}, entries, "intro");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(),
        "Scene intro attaches assets/Clip.mp4, but assets.manifest.json does not declare that path.");
}

TEST(SceneAssetRefHandle, TheFirstStringAmongTheHandleMembersDecides)
{
    // "ref" is asked before "url" whatever their order in the document. A member that is not a
    // string is passed over, as with 5 and null, but a string without the prefix ends the search:
    // the https "ref" hides the valid "url" behind it. Only the prefix is tested, in exact case,
    // so the bare "@asset:" is returned as found.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {R"({"ref":"@asset:a.png"})", "@asset:a.png"},
        {R"({"url":"@asset:b.png","ref":"@asset:a.png"})", "@asset:a.png"},
        {R"({"ref":"https://example.com/a.png","url":"@asset:a.png"})", std::nullopt},
        {R"({"ref":5,"url":null,"assetRef":"@asset:c.png"})", "@asset:c.png"},
        {R"({"handle":"@asset:d.png","assetHandle":"@asset:e.png"})", "@asset:d.png"},
        {R"({"assetHandle":"@asset:e.png"})", "@asset:e.png"},
        {R"({"ref":"@ASSET:a.png"})", std::nullopt},
        {R"({"ref":"@kestrovanasset:a.png"})", std::nullopt},
        {R"({"ref":"@asset:"})", "@asset:"},
        {R"({"ref":"@asset"})", std::nullopt},
        {R"({"path":"assets/a.png"})", std::nullopt},
        {R"("@asset:a.png")", std::nullopt},
        {R"(["@asset:a.png"])", std::nullopt},
    };
    for (const auto& [text, handle] : cases) {
        const json::Value value = parsed(text);
        const auto found = scene_asset_ref_handle(value);
        // The handle found is turned into a std::string so that both sides of the comparison have
        // the same type and an absent handle compares as nullopt.
        EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, handle) << text;
    }
}

// ---- Building assetRefs ------------------------------------------------------------------------

TEST(AssetRefs, ListsOfDifferentLengthsAreIncompleteIdentity)
{
    // Paths and handles are paired by position, so two paths with one handle leave a path without
    // a partner.
    const auto result = asset_refs(std::vector<std::string> {"assets/a.png", "assets/b.png"},
        std::vector<std::string> {"@asset:a.png"}, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Scene asset identity is incomplete: 2 local paths but 1 portable handles.");
}

TEST(AssetRefs, ANewEntryReadsIdNamePathRefUrl)
{
    // The existing entry shares neither path nor handle with the asset, so its id "stale" must not
    // carry over. A fresh entry takes the path as its id and the last path component as its name.
    const auto refs
        = asset_refs(std::vector<std::string> {"assets/sub/a.png"}, std::vector<std::string> {"@asset:a.png"},
            std::vector<json::Value> {parsed(R"({"path":"assets/other.png","id":"stale"})")});
    ASSERT_TRUE(refs) << refs.error();
    EXPECT_EQ(compact(*refs),
        R"([{"id":"assets/sub/a.png","name":"a.png","path":"assets/sub/a.png","ref":"@asset:a.png","url":"@asset:a.png"}])");
}

TEST(AssetRefs, AMatchedEntryKeepsItsOwnMembersInPlace)
{
    // The existing entries are deliberately untidy. The 7 is not an object and is skipped, two
    // entries claim assets/a.png and the earlier one wins, and the last entry belongs to no asset
    // and is dropped. The entry for b stands before the one for a, yet the result follows the
    // order of the paths passed in.
    const std::vector<json::Value> existing = {
        parsed(R"(7)"),
        parsed(R"({"ref":"@asset:b.png","note":"second"})"),
        parsed(R"({"path":"assets/a.png","id":"keep","handle":"@asset:old","x":true})"),
        parsed(R"({"path":"assets/a.png","id":"later match"})"),
        parsed(R"({"ref":"https://example.com/c.png","handle":"@asset:c.png","y":1})"),
        parsed(R"({"id":"dropped","ref":"@asset:unpaired.png"})"),
    };
    const auto refs = asset_refs(std::vector<std::string> {"assets/a.png", "assets/b.png", "assets/c.png"},
        std::vector<std::string> {"@asset:a.png", "@asset:b.png", "@asset:c.png"}, existing);
    ASSERT_TRUE(refs) << refs.error();
    // This has to be a fatal check, since the lines below index the first three elements.
    ASSERT_EQ(refs->size(), 3u);
    // Matched by path: "id" is kept, "handle" follows the handle because it was there, and the
    // missing members are appended.
    EXPECT_EQ(compact((*refs)[0]),
        R"({"path":"assets/a.png","id":"keep","handle":"@asset:a.png","x":true,"name":"a.png","ref":"@asset:a.png","url":"@asset:a.png"})");
    // Matched by handle.
    EXPECT_EQ(compact((*refs)[1]),
        R"({"ref":"@asset:b.png","note":"second","id":"assets/b.png","name":"b.png","path":"assets/b.png","url":"@asset:b.png"})");
    // "ref" holds a web address, so that entry has no handle and nothing matches.
    EXPECT_EQ(compact((*refs)[2]),
        R"({"id":"assets/c.png","name":"c.png","path":"assets/c.png","ref":"@asset:c.png","url":"@asset:c.png"})");
}

TEST(AssetRefs, PathsAndHandlesMatchByteForByte)
{
    // Path and handle differ from the existing entry only in the case of one letter. That is
    // enough for no match, so a fresh entry is built and "extra" is lost.
    const auto refs
        = asset_refs(std::vector<std::string> {"assets/A.png"}, std::vector<std::string> {"@asset:A.png"},
            std::vector<json::Value> {parsed(R"({"path":"assets/a.png","ref":"@asset:a.png","extra":1})")});
    ASSERT_TRUE(refs) << refs.error();
    EXPECT_EQ(compact(*refs),
        R"([{"id":"assets/A.png","name":"A.png","path":"assets/A.png","ref":"@asset:A.png","url":"@asset:A.png"}])");
}

TEST(AssetRefs, EveryHandleMemberAlreadyPresentIsRewritten)
{
    // The match comes from the path, since "ref" holds "old", which is no handle. All four handle
    // members present are overwritten without moving, while "id" stays null: a member that exists
    // counts as set, whatever its value.
    const auto refs = asset_refs(std::vector<std::string> {"assets/a.png"},
        std::vector<std::string> {"@asset:a.png"},
        std::vector<json::Value> {parsed(
            R"({"assetHandle":"@asset:a.png","assetRef":"old","name":"Logo","id":null,"url":"old","ref":"old","path":"assets/a.png"})")});
    ASSERT_TRUE(refs) << refs.error();
    EXPECT_EQ(compact(*refs),
        R"([{"assetHandle":"@asset:a.png","assetRef":"@asset:a.png","name":"Logo","id":null,"url":"@asset:a.png","ref":"@asset:a.png","path":"assets/a.png"}])");
}

// ---- The attachment check ----------------------------------------------------------------------

SceneMetadata attached_scene(std::optional<std::string> motion)
{
    SceneMetadata metadata;
    metadata.id = "intro";
    // Each path contributes its file name without the directory, so logo.png and icon.png are the
    // names that references can use. Of the handles below, only brand-mark.svg adds another.
    metadata.asset_paths = {"assets/logo.png", "assets/sub/Icon.PNG"};
    metadata.asset_handles = {"@asset:brand-mark.svg", "@ASSET:upper.png", "brand.png"};
    // Without text the motion document stays unset, which is a different case from an empty
    // document.
    if (motion) metadata.motion_scene = parsed(*motion);
    return metadata;
}

std::string unattached(std::string_view quoted_reference)
{
    return "Scene intro references " + std::string(quoted_reference)
        + ", but that asset is not attached locally.";
}

TEST(MotionAssetHandles, EveryReferenceMustNameAnAttachedAsset)
{
    // Prefix and name are compared without regard to letter case, and both prefixes are
    // recognised, so "@ASSET:LOGO.PNG" finds logo.png. A string counts as a reference only when it
    // begins with a prefix including the colon; a leading space, "@asset" or "@assets:" makes it
    // plain text. Object keys are not examined, but nested arrays and objects are. The message
    // repeats the reference as written, with JSON escapes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"a":"@asset:logo.png"})", "ok"},
        {R"({"a":"@ASSET:LOGO.PNG"})", "ok"},
        {R"({"a":"@KestrovanAsset:Logo.png"})", "ok"},
        {R"({"a":"@asset:icon.png"})", "ok"},
        {R"({"a":"@asset:brand-mark.svg"})", "ok"},
        {R"({"a":"@asset:sub/icon.png"})", unattached(R"("@asset:sub/icon.png")")},
        // Only handles written with the exact prefix add to the attached names.
        {R"({"a":"@asset:upper.png"})", unattached(R"("@asset:upper.png")")},
        {R"({"a":"@asset:brand.png"})", unattached(R"("@asset:brand.png")")},
        {R"({"a":"@asset:"})", unattached(R"("@asset:")")},
        {R"({"a":"@asset:logo.png:2"})", unattached(R"("@asset:logo.png:2")")},
        {R"({"a":"@kestrovanasset:gone.png"})", unattached(R"("@kestrovanasset:gone.png")")},
        {R"("@asset:gone.png")", unattached(R"("@asset:gone.png")")},
        {R"({"a":"https://example.com/gone.png"})", "ok"},
        {R"({"a":"@asset"})", "ok"},
        {R"({"a":"@assets:gone.png"})", "ok"},
        {R"({"a":" @asset:gone.png"})", "ok"},
        {R"({"@asset:gone.png":1})", "ok"},
        {R"({"a":[1,2.5,true,null,{"b":[]}]})", "ok"},
        {R"({"layers":[{"fill":"#fff"},{"image":["@asset:gone.png"]}]})", unattached(R"("@asset:gone.png")")},
        {R"({"a":"@asset:say \"hi\"\n"})", unattached(R"("@asset:say \"hi\"\n")")},
    };
    for (const auto& [document, expected] : cases)
        EXPECT_EQ(refs_outcome(validate_motion_asset_handles(attached_scene(document), "intro")), expected)
            << document;
}

TEST(MotionAssetHandles, TheFirstReferenceInDocumentOrderIsReported)
{
    // "z" is written before "a" and its reference is nested one level deeper, so the expected
    // answer rules out both sorting by key and looking at shallow values first.
    EXPECT_EQ(refs_outcome(validate_motion_asset_handles(
                  attached_scene(R"({"z":{"b":"@asset:first.png"},"a":"@asset:second.png"})"), "intro")),
        unattached(R"("@asset:first.png")"));
    // The first inner reference is attached and passes; the search must go on inside the inner
    // array before it reaches the second outer element.
    EXPECT_EQ(refs_outcome(validate_motion_asset_handles(
                  attached_scene(R"([["@asset:logo.png","@asset:one.png"],"@asset:two.png"])"), "intro")),
        unattached(R"("@asset:one.png")"));
}

TEST(MotionAssetHandles, OnlyTheHandleMembersOfAnOptionalReferenceAreSkipped)
{
    // Only the boolean false makes a reference optional; the string "false" and the number 0 do
    // not. The position of "required" does not matter. The exemption covers the handle members of
    // that one object, so an unattached name under "src" or inside a nested "fallback" still
    // fails. A "ref" holding an object is not a string reference, and its contents are checked as
    // usual.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"required":false,"ref":"@asset:gone.png"})", "ok"},
        {R"({"ref":"@asset:gone.png","url":"@asset:gone.png","handle":"@asset:gone.png","assetRef":"@asset:gone.png","assetHandle":"@asset:gone.png","required":false})",
            "ok"},
        {R"({"required":false,"url":"@KESTROVANASSET:gone.png"})", "ok"},
        // One handle member with a reference makes the object optional; all five are then skipped.
        {R"({"required":false,"ref":"https://example.com","url":"@asset:gone.png"})", "ok"},
        {R"({"required":false,"ref":"@asset:gone.png","src":"@asset:gone2.png"})",
            unattached(R"("@asset:gone2.png")")},
        {R"({"required":false,"ref":"@asset:gone.png","fallback":{"ref":"@asset:gone3.png"}})",
            unattached(R"("@asset:gone3.png")")},
        {R"({"required":true,"ref":"@asset:gone.png"})", unattached(R"("@asset:gone.png")")},
        {R"({"required":"false","ref":"@asset:gone.png"})", unattached(R"("@asset:gone.png")")},
        {R"({"required":0,"ref":"@asset:gone.png"})", unattached(R"("@asset:gone.png")")},
        {R"({"ref":"@asset:gone.png"})", unattached(R"("@asset:gone.png")")},
        // Without a reference among its handle members the object is an ordinary one.
        {R"({"required":false,"ref":"https://example.com","src":"@asset:gone.png"})",
            unattached(R"("@asset:gone.png")")},
        {R"({"required":false,"ref":{"inner":"@asset:gone.png"}})", unattached(R"("@asset:gone.png")")},
    };
    for (const auto& [document, expected] : cases)
        EXPECT_EQ(refs_outcome(validate_motion_asset_handles(attached_scene(document), "intro")), expected)
            << document;
}

TEST(MotionAssetHandles, ASceneWithoutAMotionDocumentPasses)
{
    EXPECT_EQ(refs_outcome(validate_motion_asset_handles(attached_scene(std::nullopt), "intro")), "ok");
    // Nothing is attached here, so the logo.png reference that passes for attached_scene fails.
    // The scene's own id is not set either; the name "outro" in the message comes from the
    // argument.
    SceneMetadata bare;
    bare.motion_scene = parsed(R"({"a":"@asset:logo.png"})");
    EXPECT_EQ(refs_outcome(validate_motion_asset_handles(bare, "outro")),
        R"(Scene outro references "@asset:logo.png", but that asset is not attached locally.)");
}

// ---- Reconciliation ----------------------------------------------------------------------------

std::vector<AssetManifestEntry> manifest_entries()
{
    return {
        entry("asset-1", "@asset:logo.png", "assets/logo.png"),
        entry("asset-2", "@asset:clip.mp4", "assets/clip.mp4"),
    };
}

SceneMetadata scene_with(std::vector<std::string> paths, std::vector<std::string> handles,
    std::optional<std::string> motion = std::nullopt)
{
    // The lists are stored exactly as given, so a test can set up paths and handles that disagree
    // or leave one of them empty.
    SceneMetadata metadata;
    metadata.id = "intro";
    metadata.asset_paths = std::move(paths);
    metadata.asset_handles = std::move(handles);
    if (motion) metadata.motion_scene = parsed(*motion);
    return metadata;
}

TEST(ReconcileSceneAssets, HandlesAloneFillInThePaths)
{
    // The handles are in the reverse of the manifest order, so the derived paths must follow the
    // handles and not the manifest.
    auto metadata = scene_with({}, {"@asset:clip.mp4", "@asset:logo.png"});
    const auto changed = reconcile_scene_asset_identity(metadata, manifest_entries(), "intro");
    ASSERT_TRUE(changed) << changed.error();
    // Filling in the paths counts as a change even though the handles stay the same and there is
    // no document.
    EXPECT_TRUE(*changed);
    EXPECT_EQ(metadata.asset_paths, (std::vector<std::string> {"assets/clip.mp4", "assets/logo.png"}));
    EXPECT_EQ(metadata.asset_handles, (std::vector<std::string> {"@asset:clip.mp4", "@asset:logo.png"}));
}

TEST(ReconcileSceneAssets, PathsWinAndTheStoredHandlesAreNotConsulted)
{
    // The first handle is undeclared and would cause a failure if it were looked up; the second
    // belongs to another asset. Both are replaced by the one handle derived from the path.
    auto metadata = scene_with({"assets/logo.png"}, {"@asset:unknown.png", "@asset:clip.mp4"});
    const auto changed = reconcile_scene_asset_identity(metadata, manifest_entries(), "intro");
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_TRUE(*changed);
    EXPECT_EQ(metadata.asset_paths, std::vector<std::string> {"assets/logo.png"});
    EXPECT_EQ(metadata.asset_handles, std::vector<std::string> {"@asset:logo.png"});
}

TEST(ReconcileSceneAssets, AnUndeclaredPathOrHandleFailsAndLeavesTheMetadataAlone)
{
    // An empty refs list is included so that a document rewritten before the failure was noticed
    // would show up in the comparison with the original.
    const std::string motion = R"({"sceneCode":{"assetRefs":[]}})";
    // The first case has two undeclared paths, and the earlier one must be named. The last case
    // shows that manifest handles are matched in exact case, unlike the references inside a motion
    // document.
    const std::vector<std::pair<SceneMetadata, std::string>> cases = {
        {scene_with({"assets/logo.png", "assets/Clip.mp4", "assets/gone.png"}, {}, motion),
            "Scene intro attaches assets/Clip.mp4, but assets.manifest.json does not declare that path."},
        {scene_with({}, {"@asset:logo.png", "@asset:gone.png"}, motion),
            "Scene intro attaches @asset:gone.png, but assets.manifest.json does not declare that handle."},
        {scene_with({}, {"@ASSET:logo.png"}, motion),
            "Scene intro attaches @ASSET:logo.png, but assets.manifest.json does not declare that handle."},
    };
    for (const auto& [original, expected] : cases) {
        // Reconciling changes its argument, so it works on a copy and the table entry stays
        // available for the comparison.
        SceneMetadata metadata = original;
        const auto changed = reconcile_scene_asset_identity(metadata, manifest_entries(), "intro");
        ASSERT_FALSE(changed);
        EXPECT_EQ(changed.error(), expected);
        EXPECT_EQ(metadata, original);
    }
}

TEST(ReconcileSceneAssets, AConsistentSceneIsUnchangedWhateverTheMemberOrderOfItsRefs)
{
    // The entry is complete but lists its members in reverse of the order used for a fresh entry,
    // and carries an "extra" object of its own. Neither may be taken for a difference.
    const std::string motion
        = R"({"sceneCode":{"engine":"pixi","assetRefs":[{"url":"@asset:logo.png","ref":"@asset:logo.png","path":"assets/logo.png","name":"logo.png","id":"asset-1","extra":{"b":1,"a":2}}]}})";
    auto metadata = scene_with({"assets/logo.png"}, {"@asset:logo.png"}, motion);
    const SceneMetadata before = metadata;
    const auto changed = reconcile_scene_asset_identity(metadata, manifest_entries(), "intro");
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_FALSE(*changed);
    EXPECT_EQ(metadata, before);
    // The text comparison adds that the stored member order was kept as well, not merely the
    // values.
    EXPECT_EQ(compact(*metadata.motion_scene), compact(parsed(motion)));
}

TEST(ReconcileSceneAssets, ASceneWithoutAssetsOrRefsKeepsItsDocument)
{
    // The documents cover a missing, null and empty refs list, a sceneCode that is not an object,
    // no sceneCode at all, and an array at the top. With no assets to record, none of them may
    // gain or lose an assetRefs member.
    for (const std::string motion :
        {R"({"sceneCode":{"engine":"pixi"}})", R"({"sceneCode":{"assetRefs":null}})",
            R"({"sceneCode":"code"})", R"({"other":1})", R"([1,2])", R"({"sceneCode":{"assetRefs":[]}})"}) {
        auto metadata = scene_with({}, {}, motion);
        const SceneMetadata before = metadata;
        const auto changed = reconcile_scene_asset_identity(metadata, manifest_entries(), "intro");
        ASSERT_TRUE(changed) << changed.error();
        EXPECT_FALSE(*changed) << motion;
        EXPECT_EQ(metadata, before) << motion;
    }
}

TEST(ReconcileSceneAssets, RefsAreRebuiltFromTheManifestEntries)
{
    // Three existing entries meet two assets: the "stale" one matches neither and goes away, the
    // second matches logo.png by path, and the third matches clip.mp4 by handle.
    auto metadata = scene_with({"assets/logo.png", "assets/clip.mp4"}, {"@asset:logo.png", "@asset:clip.mp4"},
        R"({"sceneCode":{"assetRefs":[{"id":"stale","ref":"@asset:stale.png"},)"
        R"({"path":"assets/logo.png","custom":"kept"},{"ref":"@asset:clip.mp4","id":"my-clip"}],"engine":"pixi"},"tail":1})");
    const auto changed = reconcile_scene_asset_identity(metadata, manifest_entries(), "intro");
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_TRUE(*changed);
    // The logo entry had no id and receives asset-1 from the manifest, where asset_refs alone
    // would have used the path. The clip entry keeps "my-clip", since an existing id is not
    // overwritten. "engine" and "tail" stay where they were.
    EXPECT_EQ(compact(*metadata.motion_scene),
        R"({"sceneCode":{"assetRefs":[)"
        R"({"path":"assets/logo.png","custom":"kept","id":"asset-1","name":"logo.png","ref":"@asset:logo.png","url":"@asset:logo.png"},)"
        R"({"ref":"@asset:clip.mp4","id":"my-clip","name":"clip.mp4","path":"assets/clip.mp4","url":"@asset:clip.mp4"}],)"
        R"("engine":"pixi"},"tail":1})");
}

TEST(ReconcileSceneAssets, ARefsMemberOfAnotherKindIsReplacedInPlace)
{
    // A string offers no entries to match, so the refs are built afresh. They take the place of
    // the old value, ahead of "engine", instead of being appended after it.
    auto metadata = scene_with({}, {"@asset:logo.png"}, R"({"sceneCode":{"assetRefs":"x","engine":"pixi"}})");
    const auto changed = reconcile_scene_asset_identity(metadata, manifest_entries(), "intro");
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_TRUE(*changed);
    EXPECT_EQ(metadata.asset_paths, std::vector<std::string> {"assets/logo.png"});
    EXPECT_EQ(compact(*metadata.motion_scene),
        R"({"sceneCode":{"assetRefs":[{"id":"asset-1","name":"logo.png","path":"assets/logo.png","ref":"@asset:logo.png","url":"@asset:logo.png"}],"engine":"pixi"}})");
}

TEST(ReconcileSceneAssets, AChangedDocumentAloneCountsAsAChange)
{
    // The lists are right already; only a value inside the refs differs (a number for a string).
    auto metadata = scene_with({"assets/logo.png"}, {"@asset:logo.png"},
        R"({"sceneCode":{"assetRefs":[{"id":1,"name":"logo.png","path":"assets/logo.png","ref":"@asset:logo.png","url":"@asset:logo.png"}]}})");
    auto changed = reconcile_scene_asset_identity(metadata, manifest_entries(), "intro");
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_FALSE(*changed) << "an existing id is kept, so nothing differs";

    // Both lists are again correct and only "url" is absent from the entry. Adding that one member
    // is enough to turn the result to true.
    metadata = scene_with({"assets/logo.png"}, {"@asset:logo.png"},
        R"({"sceneCode":{"assetRefs":[{"id":"asset-1","name":"logo.png","path":"assets/logo.png","ref":"@asset:logo.png"}]}})");
    changed = reconcile_scene_asset_identity(metadata, manifest_entries(), "intro");
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_TRUE(*changed);
    EXPECT_EQ(compact(*metadata.motion_scene),
        R"({"sceneCode":{"assetRefs":[{"id":"asset-1","name":"logo.png","path":"assets/logo.png","ref":"@asset:logo.png","url":"@asset:logo.png"}]}})");
}

} // namespace
