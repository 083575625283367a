/*
 * Pins how asset records are read from JSON and written back. Tables of inputs go through
 * expect_cases for the outcomes and error positions, and single tests then look at the values and
 * the exact bytes written. Small helpers build inputs by adding to or altering one valid text, so
 * many expected columns depend on its length and move when asset_base or entry_base changes. The
 * records differ in strictness: a ProjectAsset skips keys it does not know, while a manifest and
 * its entries refuse them.
 */
#include "model/assets_manifest.h"
#include "model/project_asset.h"
#include "platform/json/writer.h"
#include "read_forms.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using model::AssetDimensions;
using model::AssetManifestEntry;
using model::AssetsManifest;
using model::ProjectAsset;
using model_test::Case;
using model_test::Form;

// The eight required keys of a ProjectAsset.
const std::string asset_base = R"("id":"a1","handle":"@asset:logo.png","name":"logo.png",)"
                               R"("relativePath":"assets/logo.png","absolutePath":"/p/assets/logo.png",)"
                               R"("mimeType":"image/png","sizeBytes":12,"sha256":"ab")";

// Members are added after the eight base keys, so a key that the base already has becomes a
// duplicate, which is how the repeated id is made. With nothing to add no comma is written, and
// the whole text is 177 characters long, the column at which a missing key is then reported.
std::string asset_with(std::string_view members)
{
    return "{" + asset_base + (members.empty() ? "" : ",") + std::string(members) + "}";
}

// An asset with `key` given as `value` instead of its usual value.
std::string asset_setting(std::string_view key, std::string_view value)
{
    auto text = "{" + asset_base + "}";
    const auto at = text.find("\"" + std::string(key) + "\":");
    // A key that the base lacks, such as an optional one, is added at the end instead.
    if (at == std::string::npos)
        return asset_with(std::string("\"") + std::string(key) + "\":" + std::string(value));
    // Skips the key with its two quotes and the colon: sizeBytes has nine letters, so its value
    // starts 12 characters after the opening quote.
    const auto start = at + key.size() + 3;
    // The old value ends at the next comma or brace. For a string the search starts at its closing
    // quote, so a comma inside the string does not end it early. This relies on the base holding
    // only strings without escaped quotes and one plain number.
    const auto end = text.find_first_of(",}", text[start] == '"' ? text.find('"', start + 1) : start);
    return text.substr(0, start) + std::string(value) + text.substr(end);
}

// Errors in a value are reported where the value ends: the size starts at column 161, so -1 fails
// at 162 and 10.0 at 164. A missing key is known only at the closing brace. 18446744073709551616,
// one past the largest u64, is read as a floating point and so fails by type, not by range. An
// array with one value too many gives a different message in each form: the text reader stops at
// the extra value, while the other two know the full length.
const Case asset_cases[] = {
    {"the eight required keys", asset_with(""), "ok", "ok"},
    {"a size of zero", asset_setting("sizeBytes", "0"), "ok", "ok"},
    {"the largest size", asset_setting("sizeBytes", "18446744073709551615"), "ok", "ok"},
    {"a negative size", asset_setting("sizeBytes", "-1"),
        "invalid value: integer `-1`, expected u64 at line 1 column 162",
        "invalid value: integer `-1`, expected u64"},
    {"a size with a fraction", asset_setting("sizeBytes", "10.0"),
        "invalid type: floating point `10.0`, expected u64 at line 1 column 164",
        "invalid type: floating point `10.0`, expected u64"},
    {"a size with an exponent", asset_setting("sizeBytes", "1e3"),
        "invalid type: floating point `1000.0`, expected u64 at line 1 column 163",
        "invalid type: floating point `1000.0`, expected u64"},
    {"a size past 64 bits", asset_setting("sizeBytes", "18446744073709551616"),
        "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 180",
        "invalid type: floating point `1.8446744073709552e19`, expected u64"},
    {"a size as digits", asset_setting("sizeBytes", "\"12\""),
        "invalid type: string \"12\", expected u64 at line 1 column 164",
        "invalid type: string \"12\", expected u64"},
    {"null kind and role", asset_with(R"("kind":null,"role":null,"dimensions":null,"video":null)"), "ok",
        "ok"},
    {"a kind that is not text", asset_with(R"("kind":3)"),
        "invalid type: integer `3`, expected a string at line 1 column 185",
        "invalid type: integer `3`, expected a string"},
    {"dimensions with a third key", asset_with(R"("dimensions":{"width":1,"height":2,"depth":3})"),
        "unknown field `depth`, expected `width` or `height` at line 1 column 219",
        "unknown field `depth`, expected `width` or `height`"},
    {"dimensions as an array", asset_with(R"("dimensions":[640,480])"), "ok", "ok"},
    {"dimensions as a short array", asset_with(R"("dimensions":[640])"),
        "invalid length 1, expected struct AssetDimensions with 2 elements at line 1 column 195",
        "invalid length 1, expected struct AssetDimensions with 2 elements"},
    {"dimensions as a long array", asset_with(R"("dimensions":[640,480,3])"),
        "trailing characters at line 1 column 200", "invalid length 3, expected fewer elements in array",
        "invalid length 3, expected 2 elements in sequence"},
    {"dimensions as text", asset_with(R"("dimensions":"640x480")"),
        "invalid type: string \"640x480\", expected struct AssetDimensions at line 1 column 199",
        "invalid type: string \"640x480\", expected struct AssetDimensions"},
    {"a width past 32 bits", asset_with(R"("dimensions":{"width":4294967296,"height":1})"),
        "invalid value: integer `4294967296`, expected u32 at line 1 column 209",
        "invalid value: integer `4294967296`, expected u32"},
    {"video of any kind", asset_with(R"("video":"opaque")"), "ok", "ok"},
    {"an empty media type", asset_setting("mimeType", "\"\""), "ok", "ok"},
    {"a size key in another case is skipped",
        R"({"id":"a1","handle":"h","name":"n","relativePath":"r","absolutePath":"p","mimeType":"m",)"
        R"("SizeBytes":1,"sha256":"s"})",
        "missing field `sizeBytes` at line 1 column 115", "missing field `sizeBytes`"},
    {"other keys are skipped whatever they hold", asset_with(R"("url":{"deep":[1,{"x":null}]},"url":2)"),
        "ok", "ok"},
    {"the digest is required",
        R"({"id":"a1","handle":"h","name":"n","relativePath":"r","absolutePath":"p","mimeType":"m","sizeBytes":1})",
        "missing field `sha256` at line 1 column 102", "missing field `sha256`"},
    {"of name and digest the name is named first",
        R"({"id":"a1","handle":"h","relativePath":"r","absolutePath":"p","mimeType":"m","sizeBytes":1})",
        "missing field `name` at line 1 column 91", "missing field `name`"},
    {"an id given twice", asset_with(R"("id":"a2")"), "duplicate field `id` at line 1 column 181", "ok",
        "duplicate field `id`"},
    {"the array of twelve values", R"(["a1","h","n","r","p","m",0,"s",null,"master",[1,2],{"durationUs":1}])",
        "ok", "ok"},
    {"an array of eleven values", R"(["a1","h","n","r","p","m",0,"s",null,null,null])",
        "invalid length 11, expected struct ProjectAsset with 12 elements at line 1 column 47",
        "invalid length 11, expected struct ProjectAsset with 12 elements"},
    {"an array of thirteen values", R"(["a1","h","n","r","p","m",0,"s",null,null,null,null,1])",
        "trailing characters at line 1 column 53", "invalid length 13, expected fewer elements in array",
        "invalid length 13, expected 12 elements in sequence"},
    {"null is no asset", "null", "invalid type: null, expected struct ProjectAsset at line 1 column 4",
        "invalid type: null, expected struct ProjectAsset"},
};

// The array form needs all twelve values, with null for those that are absent. Eleven are refused,
// although the last four keys may be left out of an object.
TEST(ProjectAsset, EachCaseReadsAsTheRulesSayInEveryForm)
{
    model_test::expect_cases<ProjectAsset>(asset_cases);
}

// A null and a key left out mean the same on input, and neither is written.
TEST(ProjectAsset, OptionalKeysAreLeftOutWhenAbsent)
{
    auto asset
        = model_test::must_read<ProjectAsset>(asset_with(R"("video":null,"kind":"image","role":"master")"));
    EXPECT_FALSE(asset.video);
    auto written = asset.to_json();
    // The eight required keys with kind and role; the null video adds nothing.
    EXPECT_EQ(written.as_object().size(), 10u);
    EXPECT_EQ(json::to_compact(written),
        R"({"id":"a1","handle":"@asset:logo.png","name":"logo.png","relativePath":"assets/logo.png",)"
        R"("absolutePath":"/p/assets/logo.png","mimeType":"image/png","sizeBytes":12,"sha256":"ab",)"
        R"("kind":"image","role":"master"})");
    EXPECT_EQ(model_test::must_read<ProjectAsset>(asset_with("")).to_json().as_object().size(), 8u);
}

TEST(ProjectAsset, AllTwelveKeysAreWrittenInOrderAndReadBack)
{
    const std::string text
        = R"({"id":"a1","handle":"h","name":"n","relativePath":"r","absolutePath":"p","mimeType":"m",)"
          R"("sizeBytes":18446744073709551615,"sha256":"s","kind":"video","role":"proxy",)"
          R"("dimensions":{"width":1920,"height":1080},"video":{"z":1,"hasAudio":false,"a":[]}})";
    // Each form has to give the same asset, including the largest size, which a detour through a
    // double would change.
    for (auto form : {Form::Text, Form::Value, Form::Buffered}) {
        auto asset = model_test::must_read<ProjectAsset>(text, form);
        EXPECT_EQ(asset.size_bytes, UINT64_MAX);
        EXPECT_EQ(asset.dimensions, (AssetDimensions {1920, 1080}));
        // Equal bytes also mean that the video object keeps its members in the order given, z
        // before a, and that its false and its empty array are not dropped.
        EXPECT_EQ(json::to_compact(asset.to_json()), text);
    }
}

// A reply that carries an asset's keys beside its own, as the cloud library's download reply does.
struct Download {
    // The reply's only key of its own. It is required, and its absence is reported before any
    // fault in the asset.
    std::string download_url;
    // Filled from the members that the reply does not claim for itself.
    ProjectAsset asset;
};

// Members other than downloadUrl are set aside and handed to the asset's reader once the reply's
// own key has been dealt with. A further key of the reply would have to be listed here, since the
// asset skips names it does not know.
const auto download_fields = json::record<Download>(
    "CloudLibraryAssetDownload", json::required("downloadUrl", &Download::download_url))
                                 .flatten_others(&Download::asset);

// Turns a read into one string, so that success and each error can be compared in a single line.
std::string download(std::string_view text)
{
    auto reply = json::from_text(text, download_fields);
    return reply ? "ok" : reply.error();
}

TEST(ProjectAsset, AssetKeysFlattenedIntoALargerReplyAreReadAfterItsOwnKeys)
{
    // expiresAt belongs to neither record and is passed over, because the asset accepts unknown
    // keys.
    auto reply = json::from_text(asset_with(R"("downloadUrl":"https://x/y","expiresAt":5)"), download_fields);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->download_url, "https://x/y");
    EXPECT_EQ(reply->asset.sha256, "ab");

    // The asset's keys are complete here, so the one fault is the reply's own missing key,
    // reported at the closing brace.
    EXPECT_EQ(download(asset_with("")), "missing field `downloadUrl` at line 1 column 177");
    // With id and sizeBytes present, handle is the first required key that is missing in declared
    // order, so it is named ahead of name and the paths.
    EXPECT_EQ(download(R"({"downloadUrl":"u","id":"a","sizeBytes":1})"),
        "missing field `handle` at line 1 column 42");
    EXPECT_EQ(download(R"({"downloadUrl":"u"})"), "missing field `id` at line 1 column 19");
    EXPECT_EQ(
        download(asset_with(R"("downloadUrl":"u","id":"b")")), "duplicate field `id` at line 1 column 204");
    // The asset's errors stand at the end of the reply, where its members were all set aside.
    EXPECT_EQ(download(R"({"sizeBytes":-1,"downloadUrl":"u"})"),
        "invalid value: integer `-1`, expected u64 at line 1 column 34");
}

// One entry of each schema's shape.
const std::string entry_base = R"("id":"asset-1","handle":"@asset:a","path":"assets/a.png","sha256":"ab",)"
                               R"("mimeType":"image/png","byteLength":3)";

// Puts a single entry into a complete manifest, since the table reads whole manifests. As in
// asset_with, an empty argument adds no comma, and a repeated key makes a duplicate.
std::string entry_with(std::string_view members)
{
    return R"({"schema":"kestrovan.assets.v2","assets":[{)" + entry_base + (members.empty() ? "" : ",")
        + std::string(members) + "}]}";
}

// In the two rows with large lengths, the search for 3} finds the byteLength digit at the end of
// the entry, and only that character is replaced. The maps derived and metadata may be left out
// but may not be null, whereas kind, role, sourceHandle, dimensions and video accept null. The
// maps are the last of thirteen fields, so an entry in the array form may stop after eleven
// values.
const Case manifest_cases[] = {
    {"an empty manifest", R"({"schema":"kestrovan.assets.v1","assets":[]})", "ok", "ok"},
    {"an entry of the required keys", entry_with(""), "ok", "ok"},
    {"null optionals",
        entry_with(R"("kind":null,"role":null,"sourceHandle":null,"dimensions":null,"video":null)"), "ok",
        "ok"},
    {"a key of another tool is refused", entry_with(R"("url":"https://x")"),
        "unknown field `url`, expected one of `id`, `handle`, `path`, `sha256`, `mimeType`, `byteLength`, "
        "`kind`, "
        "`role`, `sourceHandle`, `dimensions`, `video`, `derived`, `metadata` at line 1 column 157",
        "unknown field `url`, expected one of `id`, `handle`, `path`, `sha256`, `mimeType`, `byteLength`, "
        "`kind`, "
        "`role`, `sourceHandle`, `dimensions`, `video`, `derived`, `metadata`"},
    {"a key outside the manifest's two", R"({"schema":"s","assets":[],"version":2})",
        "unknown field `version`, expected `schema` or `assets` at line 1 column 35",
        "unknown field `version`, expected `schema` or `assets`"},
    {"the largest byte length", entry_with("").replace(entry_with("").find("3}"), 1, "18446744073709551615"),
        "ok", "ok"},
    {"one past the largest byte length",
        entry_with("").replace(entry_with("").find("3}"), 1, "18446744073709551616"),
        "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 170",
        "invalid type: floating point `1.8446744073709552e19`, expected u64"},
    {"dimensions as text", entry_with(R"("dimensions":"64")"),
        "invalid type: string \"64\", expected struct AssetDimensions at line 1 column 169",
        "invalid type: string \"64\", expected struct AssetDimensions"},
    {"null maps are refused", entry_with(R"("derived":null)"),
        "invalid type: null, expected a map at line 1 column 166", "invalid type: null, expected a map"},
    {"derived handles are text", entry_with(R"("derived":{"proxy":1})"),
        "invalid type: integer `1`, expected a string at line 1 column 172",
        "invalid type: integer `1`, expected a string"},
    {"an entry given twice the same key", entry_with(R"("role":"master","role":"proxy")"),
        "duplicate field `role` at line 1 column 174", "ok", "duplicate field `role`"},
    {"missing assets", R"({"schema":"s"})", "missing field `assets` at line 1 column 14",
        "missing field `assets`"},
    {"null assets", R"({"schema":"s","assets":null})",
        "invalid type: null, expected a sequence at line 1 column 27",
        "invalid type: null, expected a sequence"},
    {"a number for an entry", R"({"schema":"s","assets":[7]})",
        "invalid type: integer `7`, expected struct AssetManifestEntry at line 1 column 25",
        "invalid type: integer `7`, expected struct AssetManifestEntry"},
    {"a string for the manifest", R"("m")",
        "invalid type: string \"m\", expected struct AssetsManifest at line 1 column 3",
        "invalid type: string \"m\", expected struct AssetsManifest"},
    {"an entry in the array form with the maps left off",
        R"({"schema":"s","assets":[["i","h","p","s","m",1,null,null,null,[1,1],null]]})", "ok", "ok"},
    {"a manifest in the array form", R"(["s",[]])", "ok", "ok"},
};

// The refusal of an unknown key lists the accepted names in declared order. A new field in an
// entry or in the manifest therefore changes the expected messages as well as the record.
TEST(AssetsManifest, EachCaseReadsAsTheRulesSayInEveryForm)
{
    model_test::expect_cases<AssetsManifest>(manifest_cases);
}

// An empty map is left out like an absent optional value, so the written entry shrinks to its six
// required keys.
TEST(AssetsManifest, EmptyMapsAndAbsentValuesAreNotWrittenAndReadBackTheSame)
{
    auto manifest
        = model_test::must_read<AssetsManifest>(entry_with(R"("video":null,"derived":{},"metadata":{})"));
    ASSERT_EQ(manifest.assets.size(), 1u);
    EXPECT_FALSE(manifest.assets[0].video);
    const auto written = json::to_compact(manifest.to_json());
    EXPECT_EQ(written,
        R"({"schema":"kestrovan.assets.v2","assets":[{"id":"asset-1","handle":"@asset:a","path":"assets/a.png",)"
        R"("sha256":"ab","mimeType":"image/png","byteLength":3}]})");
    // Equality after the round trip shows that a map left out and an empty one make the same
    // record.
    EXPECT_EQ(model_test::must_read<AssetsManifest>(written), manifest);
}

// The input gives thumbnail before proxy and gives proxy twice, so it tests both the order of the
// map and what happens to a repeated key.
TEST(AssetsManifest, DerivedRolesAreWrittenInKeyOrderAndVideoAsItCame)
{
    auto manifest = model_test::must_read<AssetsManifest>(
        entry_with(R"("derived":{"thumbnail":"@asset:t","proxy":"@asset:p","proxy":"@asset:q"},)"
                   R"("video":{"durationUs":5,"hasAudio":true,"codedDimensions":{"width":2,"height":2}})"));
    // Refers into the manifest, which has to stay alive as long as the entry is used. at() throws
    // if the list is empty instead of reading past it.
    const auto& entry = manifest.assets.at(0);
    // In a map the last value of a repeated key wins, so @asset:p is gone. A repeated field of the
    // entry itself, such as role, is an error instead.
    EXPECT_EQ(entry.derived.at("proxy"), "@asset:q");
    const auto written = json::to_compact(entry.to_json());
    EXPECT_NE(written.find(R"("derived":{"proxy":"@asset:q","thumbnail":"@asset:t"})"), std::string::npos);
    // Unlike the map, video is not sorted: hasAudio still stands before codedDimensions, as in the
    // input.
    EXPECT_NE(
        written.find(R"("video":{"durationUs":5,"hasAudio":true,"codedDimensions":{"width":2,"height":2}})"),
        std::string::npos);
}

// Gives an empty string when the file cannot be opened, so a caller has to check for that. Binary
// mode keeps the line ends as stored, which the comparison byte for byte needs.
std::string fixture(const char* name)
{
    std::ifstream file(std::string(KESTROVAN_TEST_FIXTURES) + "/model/" + name, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// Since equal bytes are required, the stored file must already be in the writer's own form: fields
// in declared order, maps sorted by key, and absent values left out.
TEST(AssetsManifest, TheManifestFileIsWrittenBackByteForByte)
{
    const std::string text = fixture("assets.manifest.json");
    // Stops here if the fixture could not be opened, before the parser would report the empty text
    // as bad JSON.
    ASSERT_FALSE(text.empty());
    auto manifest = json::from_text<AssetsManifest>(text);
    ASSERT_TRUE(manifest) << manifest.error();
    ASSERT_EQ(manifest->assets.size(), 3u);
    std::string written = json::to_pretty(manifest->to_json());
    // The pretty text ends at its closing brace, while the stored file ends with a newline.
    written += '\n';
    EXPECT_EQ(written, text);
    // The same record through a parsed value.
    auto value = json::parse(text);
    ASSERT_TRUE(value);
    // Reading by way of a parsed value must give the same record as reading the text directly.
    EXPECT_EQ(json::from_value(*value, json::Read<AssetsManifest> {}), *manifest);
}

} // namespace
