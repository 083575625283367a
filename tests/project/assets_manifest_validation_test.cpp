/*
 * Pins down how an asset manifest is accepted or refused, comparing the complete message text so
 * that both the wording and the precedence of the rules are fixed. Small builders make an entry
 * that passes, a test alters one or two fields, and the outcome is flattened to a string and
 * compared in a table. Where a case carries two faults, the expected message shows which rule runs
 * first: schema, count, each entry's own rules, byte total, then links between entries. The later
 * tests write real files into a temporary directory and check that a missing file, a read failure,
 * a parse failure and a validation failure stay distinguishable.
 */
#include "platform/json/reader.h"
#include "project/assets_manifest_validation.h"
#include "project/files.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace project;
using model::AssetDimensions;
using model::AssetManifestEntry;
using model::AssetsManifest;
using test_support::TempDir;

namespace {

// The 64-bit type matters for the products built from it: 2048 * mib is 2147483648, one more than
// a 32-bit signed int can hold.
constexpr uint64_t mib = 1024 * 1024;

// Folds success and failure into one string, so a single equality check covers both. A refusal
// yields its message, which keeps an unexpected failure readable in the test output.
std::string validation_outcome(const Result<void>& result)
{
    return result ? "ok" : result.error();
}

// Parses JSON for a fixture. A bad literal marks the test as failed but does not stop it, because
// gtest's ASSERT macros cannot be used in a function that returns a value; the caller then gets a
// default Value.
json::Value validation_parsed(std::string_view text)
{
    auto value = json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? std::move(*value) : json::Value();
}

// The default gives 64 lower-case hex digits, which passes the hash rule. Passing 'A' keeps the
// length right and breaks only the case rule, so a refusal can have just that one cause.
std::string digest(char fill = 'a')
{
    return std::string(64, fill);
}

// Builds an entry that passes under the v1 schema. Id, handle and path all come from the name, so
// two entries with the same name clash on all three, and "logo.png" shows up in messages as
// assets/logo.png. Kind and role stay unset, since v1 refuses them and v2 demands them.
AssetManifestEntry legacy_image(std::string name)
{
    AssetManifestEntry entry;
    entry.id = "asset-" + name;
    entry.handle = "@asset:" + name;
    entry.path = "assets/" + name;
    entry.sha256 = digest();
    entry.mime_type = "image/png";
    entry.byte_length = 1024;
    return entry;
}

// Adds the two fields that v2 requires on top of the legacy ones. The MIME type stays image/png,
// which has to agree with the kind.
AssetManifestEntry master_image(std::string name)
{
    AssetManifestEntry entry = legacy_image(std::move(name));
    entry.kind = "image";
    entry.role = "master";
    return entry;
}

// Metadata that passes the video rules. The cases that attach it to an image therefore fail
// because it is present at all, not because of its contents.
json::Value video_metadata()
{
    return validation_parsed(
        R"({"durationUs":5000000,"codedDimensions":{"width":1920,"height":1080},)"
        R"("displayDimensions":{"width":1920,"height":1080},"rotation":0,)"
        R"("pixelAspectRatio":{"numerator":1,"denominator":1},"videoCodec":"avc1","hasAudio":false,)"
        R"("color":{"primaries":"bt709","transfer":"bt709","matrix":"bt709","fullRange":false}})");
}

// MIME type, kind and video metadata have to change together: a kind that disagrees with the MIME
// type is refused, and so is a video without metadata.
AssetManifestEntry master_video(std::string name)
{
    AssetManifestEntry entry = legacy_image(std::move(name));
    entry.mime_type = "video/mp4";
    entry.kind = "video";
    entry.role = "master";
    entry.video = video_metadata();
    return entry;
}

// Sets only the link from the derived asset to its master. The master's own "derived" map is left
// to the caller, because a derived asset is accepted without being listed there.
AssetManifestEntry derived_from(const AssetManifestEntry& master, std::string name, std::string role)
{
    AssetManifestEntry entry = master_image(std::move(name));
    entry.role = std::move(role);
    entry.source_handle = master.handle;
    return entry;
}

// Stamps the schema and leaves the entries as they are, so they must already suit v1: a master
// image placed here is refused for its media-v2 fields.
AssetsManifest v1(std::vector<AssetManifestEntry> assets)
{
    return {.schema = std::string(assets_schema_v1), .assets = std::move(assets)};
}

// The v2 counterpart also converts nothing. A legacy image placed here would be refused for its
// missing kind.
AssetsManifest v2(std::vector<AssetManifestEntry> assets)
{
    return {.schema = std::string(assets_schema_v2), .assets = std::move(assets)};
}

// A master image with a proxy and a thumbnail, linked both ways.
AssetsManifest linked_family()
{
    // The order of the result matters to the link tests, which address entries by position: 0 is
    // the master, 1 the proxy, 2 the thumbnail.
    AssetManifestEntry master = master_image("logo.png");
    AssetManifestEntry proxy = derived_from(master, "logo-proxy.png", "proxy");
    AssetManifestEntry thumbnail = derived_from(master, "logo-thumb.png", "thumbnail");
    // The map has to be filled before the master is copied into the manifest on the next line; a
    // later change to this local would not reach the copy.
    master.derived = {{"proxy", proxy.handle}, {"thumbnail", thumbnail.handle}};
    return v2({master, proxy, thumbnail});
}

// The same family without the master's "derived" map, so that only the derived assets' links count.
AssetsManifest unlisted_family()
{
    // Without the map the master has nothing of its own to report. It stands first, so otherwise
    // its complaint would hide the one from the derived asset under test.
    AssetsManifest manifest = linked_family();
    manifest.assets[0].derived.clear();
    return manifest;
}

// One row of a table test. The name is printed when the row fails, and the expected text is either
// "ok" or the whole refusal message.
struct Case {
    std::string name;
    AssetsManifest manifest;
    std::string expected;
};

// Uses EXPECT rather than ASSERT, so one wrong row does not hide the results of the rows after it.
void expect_cases(const std::vector<Case>& cases)
{
    for (const auto& c : cases)
        EXPECT_EQ(validation_outcome(validate_assets_manifest(c.manifest)), c.expected) << c.name;
}

// The manifest with one change made to its entry at `index`.
AssetsManifest changed_manifest(
    AssetsManifest manifest, size_t index, const std::function<void(AssetManifestEntry&)>& change)
{
    // The manifest was taken by value, so the change stays out of the caller's copy. at() throws
    // on a wrong index, which gtest reports as a failure instead of letting the test touch memory
    // outside the vector.
    change(manifest.assets.at(index));
    return manifest;
}

// Changes a copy of a single entry, for tables that put several entries in one manifest. The entry
// passed in can be reused by other rows.
AssetManifestEntry with(AssetManifestEntry entry, const std::function<void(AssetManifestEntry&)>& change)
{
    change(entry);
    return entry;
}

// Shortcut for the usual v1 row: one legacy image at index 0 with one alteration, so messages name
// assets/logo.png unless the path itself was changed.
AssetsManifest one_v1(const std::function<void(AssetManifestEntry&)>& change)
{
    return changed_manifest(v1({legacy_image("logo.png")}), 0, change);
}

// The same shortcut for v2, starting from a master image so that kind and role are already valid
// before the change.
AssetsManifest one_v2(const std::function<void(AssetManifestEntry&)>& change)
{
    return changed_manifest(v2({master_image("logo.png")}), 0, change);
}

// ---- Acceptance --------------------------------------------------------------------------------

TEST(AssetsManifestValidation, WellFormedManifestsOfBothSchemasAreAccepted)
{
    // Covers the optional fields v1 does allow: dimensions, and metadata with a string, integer,
    // boolean, null and negative fraction.
    AssetManifestEntry with_extras = legacy_image("logo.png");
    with_extras.dimensions = AssetDimensions {64, 64};
    with_extras.metadata
        = {{"label", "Logo"}, {"vertices", 3}, {"flag", true}, {"none", nullptr}, {"scale", -1.5}};
    AssetManifestEntry model = legacy_image("ship.glb");
    model.mime_type = "model/gltf-binary";

    // A kind other than image or video. The same MIME type is refused under v1 in a later table,
    // so its acceptance here depends on the schema.
    AssetManifestEntry waveform = master_image("voice.json");
    waveform.mime_type = "application/vnd.kestrovan.waveform+json";
    waveform.kind = "data";

    const std::vector<Case> cases = {
        {"empty v1", v1({}), "ok"},
        {"empty v2", v2({}), "ok"},
        {"v1 with dimensions and scalar metadata", v1({with_extras, model}), "ok"},
        {"v2 image, video and data", v2({master_image("logo.png"), master_video("clip.mp4"), waveform}),
            "ok"},
        {"v2 linked family", linked_family(), "ok"},
        {"upper-case letters in ids, handles and paths", one_v2([](auto& e) {
             // Capitals are allowed in the free part of these fields. The fixed parts keep their
             // case: "@ASSET:" as a prefix is refused elsewhere.
             e.id = "Asset.ONE";
             e.handle = "@asset:Logo.PNG";
             e.path = "assets/Sub/Logo.PNG";
         }),
            "ok"},
        {"largest single asset", one_v2([](auto& e) { e.byte_length = 512 * mib; }), "ok"},
        {"128-byte id", one_v2([](auto& e) { e.id = std::string(128, 'i'); }), "ok"},
    };
    expect_cases(cases);
}

// ---- Schema and count --------------------------------------------------------------------------

TEST(AssetsManifestValidation, AnUnknownSchemaIsRefusedQuotedBeforeAnythingElse)
{
    // Loads the manifest with other faults on purpose: 513 entries is one over the limit, they are
    // all duplicates, and their paths contain a backslash. Only a schema check that runs first can
    // give the expected message.
    AssetsManifest manifest = v1(std::vector<AssetManifestEntry>(513, legacy_image("bad\\")));
    manifest.schema = "kestrovan.assets.v3";
    EXPECT_EQ(validation_outcome(validate_assets_manifest(manifest)),
        R"(Unsupported asset manifest schema "kestrovan.assets.v3"; expected kestrovan.assets.v1 or kestrovan.assets.v2.)");
    // Shows two things at once. The schema is compared with its case intact, and the quoted value
    // is escaped: the tab character here appears in the message as a backslash followed by t.
    manifest.schema = "Kestrovan.Assets.V2\t";
    EXPECT_EQ(validation_outcome(validate_assets_manifest(manifest)),
        R"(Unsupported asset manifest schema "Kestrovan.Assets.V2\t"; expected kestrovan.assets.v1 or kestrovan.assets.v2.)");
}

TEST(AssetsManifestValidation, FiveHundredTwelveAssetsPassAndOneMoreFailsBeforeAnyEntryIsLookedAt)
{
    // Each entry needs its own name, or the duplicate rule would refuse the list. At 1024 bytes
    // each, 512 entries declare only 512 KiB, so the byte total stays out of the way.
    std::vector<AssetManifestEntry> assets;
    for (int i = 0; i < 512; ++i)
        assets.push_back(master_image("a" + std::to_string(i) + ".png"));
    EXPECT_EQ(validation_outcome(validate_assets_manifest(v2(assets))), "ok");

    std::vector<AssetManifestEntry> too_many(513, legacy_image("x.png"));
    // Gives the first entry a fault of its own. The count message still has to appear, which
    // proves the limit is applied before the loop over the entries.
    too_many[0].id = "-invalid";
    EXPECT_EQ(validation_outcome(validate_assets_manifest(v1(too_many))),
        "A project cannot declare more than 512 assets.");
}

// ---- Per-entry rules ---------------------------------------------------------------------------

TEST(AssetsManifestValidation, IdentityPathAndMimeRulesGiveTheirMessages)
{
    // Rows follow the order of the checks: id, handle, path, MIME type. Raw strings hold the
    // message exactly as printed, so an escaped backslash in a quoted value appears there as two
    // characters.
    const std::vector<Case> cases = {
        {"id with a leading dash", one_v1([](auto& e) { e.id = "-logo"; }),
            R"(Asset id "-logo" must be a portable stable identifier.)"},
        {"empty id", one_v1([](auto& e) { e.id = ""; }),
            R"(Asset id "" must be a portable stable identifier.)"},
        {"id with a space", one_v1([](auto& e) { e.id = "my logo"; }),
            R"(Asset id "my logo" must be a portable stable identifier.)"},
        {"129-byte id", one_v1([](auto& e) { e.id = std::string(129, 'i'); }),
            "Asset id \"" + std::string(129, 'i') + "\" must be a portable stable identifier."},
        {"id with a quotation mark", one_v1([](auto& e) { e.id = "a\"b\\"; }),
            R"(Asset id "a\"b\\" must be a portable stable identifier.)"},
        {"id beats handle", one_v1([](auto& e) {
             // Both fields are wrong here, and only the id is reported. The other rows named
             // "beats" work the same way, each fixing the order of two neighbouring rules.
             e.id = "_";
             e.handle = "x";
         }),
            R"(Asset id "_" must be a portable stable identifier.)"},
        {"handle without prefix", one_v1([](auto& e) { e.handle = "logo.png"; }),
            R"(Asset handle "logo.png" must use a portable @asset:<name> token.)"},
        {"handle with capital prefix", one_v1([](auto& e) { e.handle = "@ASSET:logo.png"; }),
            R"(Asset handle "@ASSET:logo.png" must use a portable @asset:<name> token.)"},
        {"handle with empty token", one_v1([](auto& e) { e.handle = "@asset:"; }),
            R"(Asset handle "@asset:" must use a portable @asset:<name> token.)"},
        {"handle with the other prefix", one_v1([](auto& e) { e.handle = "@kestrovanasset:logo.png"; }),
            R"(Asset handle "@kestrovanasset:logo.png" must use a portable @asset:<name> token.)"},
        {"handle beats path", one_v1([](auto& e) {
             // The handle has the right prefix and fails only for the space in its token, while
             // the path is bad as well.
             e.handle = "@asset:a b";
             e.path = "bad";
         }),
            R"(Asset handle "@asset:a b" must use a portable @asset:<name> token.)"},
        {"path with backslash", one_v1([](auto& e) { e.path = R"(assets\logo.png)"; }),
            R"(Asset path "assets\\logo.png" is not project-relative.)"},
        {"path outside assets", one_v1([](auto& e) { e.path = "images/logo.png"; }),
            R"(Asset path "images/logo.png" must be a normalized project-relative path below assets/.)"},
        {"path climbing out", one_v1([](auto& e) { e.path = "assets/../logo.png"; }),
            R"(Asset path "assets/../logo.png" must be a normalized project-relative path below assets/.)"},
        {"path beats MIME", one_v1([](auto& e) {
             // A leading slash makes the path absolute, so it is refused even though "assets"
             // follows directly. The MIME type would also fail but is not reached.
             e.path = "/assets/a.png";
             e.mime_type = "text/plain";
         }),
            R"(Asset path "/assets/a.png" must be a normalized project-relative path below assets/.)"},
        {"video MIME in v1", one_v1([](auto& e) { e.mime_type = "video/mp4"; }),
            R"(Asset assets/logo.png uses unsupported MIME "video/mp4" for manifest kestrovan.assets.v1.)"},
        {"waveform MIME in v1",
            one_v1([](auto& e) { e.mime_type = "application/vnd.kestrovan.waveform+json"; }),
            R"(Asset assets/logo.png uses unsupported MIME "application/vnd.kestrovan.waveform+json" for manifest kestrovan.assets.v1.)"},
        {"MIME in capitals", one_v2([](auto& e) { e.mime_type = "IMAGE/PNG"; }),
            R"(Asset assets/logo.png uses unsupported MIME "IMAGE/PNG" for manifest kestrovan.assets.v2.)"},
        {"image type outside the list", one_v2([](auto& e) { e.mime_type = "image/bmp"; }),
            R"(Asset assets/logo.png uses unsupported MIME "image/bmp" for manifest kestrovan.assets.v2.)"},
        {"MIME beats media-v2 fields", one_v1([](auto& e) {
             // The role alone would bring the legacy message about media-v2 fields. Getting the
             // MIME message instead shows that the MIME check comes before it.
             e.mime_type = "audio/mpeg";
             e.role = "master";
         }),
            R"(Asset assets/logo.png uses unsupported MIME "audio/mpeg" for manifest kestrovan.assets.v1.)"},
    };
    expect_cases(cases);
}

TEST(AssetsManifestValidation, LegacyEntriesCannotCarryAnyMediaV2Field)
{
    // The rows share this text because the refusal does not say which field was found; the row
    // name tells a failing case apart.
    const std::string legacy = "Legacy asset assets/logo.png cannot contain media-v2 fields.";
    const std::vector<Case> cases = {
        {"kind", one_v1([](auto& e) { e.kind = "image"; }), legacy},
        {"role", one_v1([](auto& e) { e.role = "master"; }), legacy},
        {"sourceHandle", one_v1([](auto& e) { e.source_handle = "@asset:a.png"; }), legacy},
        {"video", one_v1([](auto& e) { e.video = video_metadata(); }), legacy},
        {"derived", one_v1([](auto& e) {
             e.derived = {{"proxy", "@asset:p.png"}};
         }),
            legacy},
        {"legacy beats dimensions", one_v1([](auto& e) {
             // Zero dimensions are a fault in either schema, but the media-v2 check comes first
             // for a legacy entry.
             e.role = "master";
             e.dimensions = AssetDimensions {0, 0};
         }),
            legacy},
    };
    expect_cases(cases);
}

TEST(AssetsManifestValidation, VersionTwoEntriesCheckKindRoleSourceVideoAndDerivedInThatOrder)
{
    // Each row breaks one rule while the rules before it still pass, or breaks two to show which
    // is reported. Comparisons of kind and role keep case, so "Image" and "Master" are refused
    // although their lower-case forms pass.
    const std::vector<Case> cases = {
        {"no kind", one_v2([](auto& e) {
             // Role is removed too, so the message proves that a missing kind is noticed first.
             e.kind.reset();
             e.role.reset();
         }),
            "Asset assets/logo.png requires a portable kind."},
        {"kind against MIME", one_v2([](auto& e) {
             e.kind = "video";
             e.role.reset();
         }),
            R"(Asset assets/logo.png kind "video" does not match MIME "image/png".)"},
        {"kind in capitals", one_v2([](auto& e) { e.kind = "Image"; }),
            R"(Asset assets/logo.png kind "Image" does not match MIME "image/png".)"},
        {"no role", one_v2([](auto& e) {
             // The source "x" is no valid handle either, yet the missing role is reported: what
             // sourceHandle may hold depends on the role, so the role has to be settled first.
             e.role.reset();
             e.source_handle = "x";
         }),
            "Asset assets/logo.png requires a portable role."},
        {"unknown role", one_v2([](auto& e) { e.role = "Master"; }),
            R"(Asset assets/logo.png has unsupported role "Master".)"},
        {"master with source", one_v2([](auto& e) { e.source_handle = "@asset:other.png"; }),
            "Master asset assets/logo.png cannot declare sourceHandle."},
        {"derived without source", one_v2([](auto& e) { e.role = "thumbnail"; }),
            "Derived asset assets/logo.png requires a portable sourceHandle."},
        {"derived with a bare source", one_v2([](auto& e) {
             // The source needs the full "@asset:" form. A bare file name counts the same as no
             // source at all and gives the same message.
             e.role = "matte";
             e.source_handle = "other.png";
         }),
            "Derived asset assets/logo.png requires a portable sourceHandle."},
        {"source beats video", one_v2([](auto& e) {
             // An image may not carry video metadata, but this entry also lacks the source its
             // role demands, and that check runs earlier.
             e.role = "depth";
             e.video = video_metadata();
         }),
            "Derived asset assets/logo.png requires a portable sourceHandle."},
        {"image with video metadata", one_v2([](auto& e) { e.video = video_metadata(); }),
            "Only video assets may declare video metadata: assets/logo.png."},
        {"video beats derived", one_v2([](auto& e) {
             // The map is doubly wrong, with a key that is not a derived role and a value that is
             // not a handle, and still the video rule wins.
             e.video = video_metadata();
             e.derived = {{"master", "x"}};
         }),
            "Only video assets may declare video metadata: assets/logo.png."},
        {"video without metadata",
            changed_manifest(v2({master_video("clip.mp4")}), 0, [](auto& e) { e.video.reset(); }),
            "Video asset assets/clip.mp4 requires portable video metadata."},
        {"video with a bad rotation",
            changed_manifest(
                v2({master_video("clip.mp4")}), 0, [](auto& e) { e.video->as_object().set("rotation", 45); }),
            "Video asset assets/clip.mp4 contains invalid portable timing, dimensions, rotation, or codec "
            "metadata."},
        {"derived map on a derived asset", one_v2([](auto& e) {
             // Role and source are well formed here, so what remains wrong is that a derived asset
             // has a map of its own. No entry has the handle @asset:master.png, but links are
             // resolved only after the entry rules.
             e.role = "proxy";
             e.source_handle = "@asset:master.png";
             e.derived = {{"thumbnail", "@asset:t.png"}};
         }),
            "Asset assets/logo.png has invalid derived asset references."},
        {"derived key master", one_v2([](auto& e) {
             // The value is a proper handle, so the refusal can only come from the key: "master"
             // is a valid role but not a derived one.
             e.derived = {{"master", "@asset:t.png"}};
         }),
            "Asset assets/logo.png has invalid derived asset references."},
        {"derived key unknown", one_v2([](auto& e) {
             e.derived = {{"poster", "@asset:t.png"}};
         }),
            "Asset assets/logo.png has invalid derived asset references."},
        {"derived value not a handle", one_v2([](auto& e) {
             // The reverse of the two rows above: "proxy" is an accepted key, but the value is a
             // path where a handle is needed.
             e.derived = {{"proxy", "assets/p.png"}};
         }),
            "Asset assets/logo.png has invalid derived asset references."},
        {"derived beats dimensions", one_v2([](auto& e) {
             e.derived = {{"proxy", ""}};
             e.dimensions = AssetDimensions {0, 1};
         }),
            "Asset assets/logo.png has invalid derived asset references."},
    };
    expect_cases(cases);
}

TEST(AssetsManifestValidation, DimensionsHashAndSizeRulesComeInThatOrder)
{
    // Covers both sides of each limit. Hash lengths 63 and 65 fail while 64 passes (16 listed
    // digits plus 48 times 'f'), and sizes 1 and 512 MiB pass while 0 and 512 MiB + 1 fail. The
    // largest 64-bit value guards against a size being narrowed or wrapped before it is compared.
    const std::vector<Case> cases = {
        {"zero width", one_v1([](auto& e) {
             // One zero side is enough for a refusal. The next row tests the other side, so a
             // check of only the width or only the height would be noticed.
             e.dimensions = AssetDimensions {0, 64};
         }),
            "Asset assets/logo.png has invalid dimensions."},
        {"zero height", one_v2([](auto& e) {
             e.dimensions = AssetDimensions {64, 0};
         }),
            "Asset assets/logo.png has invalid dimensions."},
        {"one by one", one_v2([](auto& e) {
             e.dimensions = AssetDimensions {1, 1};
         }),
            "ok"},
        {"dimensions beat hash", one_v1([](auto& e) {
             e.dimensions = AssetDimensions {0, 0};
             e.sha256 = "";
         }),
            "Asset assets/logo.png has invalid dimensions."},
        {"upper-case hash", one_v1([](auto& e) { e.sha256 = digest('A'); }),
            "Asset assets/logo.png has an invalid SHA-256."},
        {"short hash", one_v1([](auto& e) { e.sha256 = std::string(63, '0'); }),
            "Asset assets/logo.png has an invalid SHA-256."},
        {"long hash", one_v1([](auto& e) { e.sha256 = std::string(65, 'f'); }),
            "Asset assets/logo.png has an invalid SHA-256."},
        {"hash with g", one_v1([](auto& e) { e.sha256 = std::string(63, '0') + "g"; }),
            "Asset assets/logo.png has an invalid SHA-256."},
        {"every hex digit", one_v1([](auto& e) { e.sha256 = "0123456789abcdef" + std::string(48, 'f'); }),
            "ok"},
        {"hash beats size", one_v1([](auto& e) {
             // Hash and size are both wrong, which fixes the hash check as the earlier one.
             e.sha256 = "x";
             e.byte_length = 0;
         }),
            "Asset assets/logo.png has an invalid SHA-256."},
        {"empty file", one_v1([](auto& e) { e.byte_length = 0; }),
            "Asset assets/logo.png must contain between 1 byte and 512 MB."},
        {"one byte", one_v1([](auto& e) { e.byte_length = 1; }), "ok"},
        {"one byte past 512 MiB", one_v1([](auto& e) { e.byte_length = 512 * mib + 1; }),
            "Asset assets/logo.png must contain between 1 byte and 512 MB."},
        {"largest 64-bit size", one_v1([](auto& e) { e.byte_length = UINT64_MAX; }),
            "Asset assets/logo.png must contain between 1 byte and 512 MB."},
    };
    expect_cases(cases);
}

TEST(AssetsManifestValidation, TheByteTotalMayReachTwoGibibytesButNotPassIt)
{
    std::vector<AssetManifestEntry> assets;
    // Each entry sits exactly at the single-asset limit, so no entry fails by itself and only the
    // sum can be refused.
    for (int i = 0; i < 5; ++i) {
        assets.push_back(master_image("big" + std::to_string(i) + ".png"));
        assets.back().byte_length = 512 * mib;
    }
    // The first four entries add up to 4 * 512 = 2048 MiB, which is exactly the limit and passes.
    // The fifth raises the sum to 2560 MiB.
    EXPECT_EQ(validation_outcome(validate_assets_manifest(v2({assets.begin(), assets.begin() + 4}))), "ok");
    EXPECT_EQ(validation_outcome(validate_assets_manifest(v2(assets))),
        "Declared project assets exceed the 2 GB technical limit.");

    // The total is judged after every entry passed: a later entry's own fault comes first.
    assets.push_back(master_image("late.png"));
    // At this point the total is already exceeded by the five entries before it, so a running
    // check inside the loop would give the wrong message.
    assets.back().sha256 = "late";
    EXPECT_EQ(validation_outcome(validate_assets_manifest(v2(assets))),
        "Asset assets/late.png has an invalid SHA-256.");
}

TEST(AssetsManifestValidation, TheRoomIsWhatTheDeclaredLengthsLeaveOfTheTotal)
{
    std::vector<AssetManifestEntry> assets;
    // With nothing declared, the whole 2 GiB is left.
    EXPECT_EQ(assets_room(assets), 2048 * mib);
    for (int i = 0; i < 3; ++i) {
        assets.push_back(master_image("big" + std::to_string(i) + ".png"));
        assets.back().byte_length = 512 * mib;
    }
    assets.push_back(master_image("last.png"));
    // Three entries take 1536 MiB and this one 512 MiB less 7000 bytes, which leaves exactly 7000
    // bytes of the 2048 MiB.
    assets.back().byte_length = 512 * mib - 7000;
    EXPECT_EQ(assets_room(assets), 7000u);
    assets.back().byte_length = 512 * mib;
    EXPECT_EQ(assets_room(assets), 0u);
    // Past the total, or past what a count can hold: no room, not a wrapped one.
    assets.back().byte_length = 513 * mib;
    // The sum is now 2049 MiB. A plain unsigned subtraction from 2048 MiB would wrap to an
    // enormous number here.
    EXPECT_EQ(assets_room(assets), 0u);
    // Here the addition itself would wrap: 1536 MiB plus the largest 64-bit value comes out as
    // 1536 MiB - 1, which would look like a little over 512 MiB of free room.
    assets.back().byte_length = UINT64_MAX;
    EXPECT_EQ(assets_room(assets), 0u);
}

TEST(AssetsManifestValidation, IdsHandlesAndPathsMustBeUniqueIgnoringAsciiCase)
{
    const AssetManifestEntry first = legacy_image("logo.png");
    // The message quotes the later of the two entries in its own spelling: after "Logo" comes
    // "logo", and "logo" is what gets reported. When several fields clash, id is reported before
    // handle and handle before path.
    const std::vector<Case> cases = {
        {"ids",
            v1({with(first, [](auto& e) { e.id = "Logo"; }),
                with(legacy_image("other.png"), [](auto& e) { e.id = "logo"; })}),
            "Asset id logo appears more than once."},
        {"handles",
            v1({first, with(legacy_image("other.png"), [](auto& e) { e.handle = "@asset:LOGO.png"; })}),
            "Asset handle @asset:LOGO.png appears more than once."},
        {"paths",
            v1({with(first, [](auto& e) { e.path = "assets/Logo.png"; }),
                with(legacy_image("other.png"), [](auto& e) { e.path = "assets/logo.png"; })}),
            "Asset path assets/logo.png collides by case with another asset."},
        // Different texts for the same file are not caught by the case check.
        {"paths differing by a dropped dot",
            v1({first, with(legacy_image("other.png"), [](auto& e) { e.path = "assets/./logo.png"; })}),
            "ok"},
        {"id beats handle", v1({first, first}), "Asset id asset-logo.png appears more than once."},
        {"handle beats path", v1({first, with(first, [](auto& e) { e.id = "other"; })}),
            "Asset handle @asset:logo.png appears more than once."},
        // A duplicate is only found once the entry's own rules pass.
        {"own fault beats duplicate", v1({first, with(first, [](auto& e) { e.byte_length = 0; })}),
            "Asset assets/logo.png must contain between 1 byte and 512 MB."},
    };
    expect_cases(cases);
}

TEST(AssetsManifestValidation, MetadataMayHoldOnlyScalars)
{
    // The same text serves both schemas, since the metadata rule applies to v1 and v2 entries
    // alike.
    const std::string refused = "Asset assets/logo.png metadata may contain only safe scalar values.";
    const std::vector<Case> cases = {
        {"array", one_v1([](auto& e) {
             // Even an empty array is refused; the type of the value counts, not whether it holds
             // anything.
             e.metadata = {{"a", json::Array {}}};
         }),
            refused},
        {"object", one_v2([](auto& e) {
             // A valid scalar comes first, so the check has to look past the first member to find
             // the object.
             e.metadata = {{"a", 1}, {"b", json::Object {}}};
         }),
            refused},
        {"scalars", one_v2([](auto& e) {
             e.metadata = {{"a", nullptr}, {"b", true}, {"c", 3}, {"d", "text"}};
         }),
            "ok"},
        {"duplicate beats metadata",
            v1({legacy_image("logo.png"),
                with(legacy_image("logo.png"),
                    [](auto& e) {
                        // The second entry repeats the first and has bad metadata as well. The
                        // duplicate is reported, so metadata is the later check of the two.
                        e.metadata = {{"a", json::Array {}}};
                    })}),
            "Asset id asset-logo.png appears more than once."},
    };
    expect_cases(cases);
}

// ---- Links between masters and derived assets --------------------------------------------------

TEST(AssetsManifestValidation, LinksAreComparedExactlyAndReportedInEntryOrder)
{
    // Links are checked entry by entry from the front, and handles are matched with their case,
    // unlike the duplicate check. A row about a derived asset's own link mostly starts from
    // unlisted_family(), so that the master in front of it has nothing to say.
    const std::vector<Case> cases = {
        {"missing source",
            changed_manifest(unlisted_family(), 1, [](auto& e) { e.source_handle = "@asset:gone.png"; }),
            "Asset assets/logo-proxy.png references a missing sourceHandle."},
        // The master stands first, so its view of the broken link is reported.
        {"missing source seen from the master first",
            changed_manifest(linked_family(), 1, [](auto& e) { e.source_handle = "@asset:gone.png"; }),
            "Asset assets/logo.png derived proxy relationship is inconsistent."},
        {"source differing in case",
            changed_manifest(unlisted_family(), 1, [](auto& e) { e.source_handle = "@asset:LOGO.png"; }),
            "Asset assets/logo-proxy.png references a missing sourceHandle."},
        {"source that is not a master",
            changed_manifest(
                unlisted_family(), 2, [](auto& e) { e.source_handle = "@asset:logo-proxy.png"; }),
            "Asset assets/logo-thumb.png sourceHandle must reference a master asset."},
        {"derived handle missing",
            changed_manifest(linked_family(), 0, [](auto& e) { e.derived["proxy"] = "@asset:gone.png"; }),
            "Asset assets/logo.png derived proxy handle is missing."},
        {"derived role mismatch",
            changed_manifest(
                linked_family(), 0, [](auto& e) { e.derived["proxy"] = "@asset:logo-thumb.png"; }),
            "Asset assets/logo.png derived proxy relationship is inconsistent."},
        {"derived handle differing in case",
            changed_manifest(
                linked_family(), 0, [](auto& e) { e.derived["proxy"] = "@asset:Logo-Proxy.png"; }),
            "Asset assets/logo.png derived proxy handle is missing."},
        // Derived roles are visited in byte order of the role, whatever order they were read in.
        {"first role by byte order",
            changed_manifest(linked_family(), 0,
                [](auto& e) {
                    e.derived["thumbnail"] = "@asset:gone-thumb.png";
                    e.derived["proxy"] = "@asset:gone-proxy.png";
                }),
            "Asset assets/logo.png derived proxy handle is missing."},
        // A master that lists a derived asset must be the one that asset names as its source.
        {"derived asset of another master",
            [] {
                AssetsManifest manifest = linked_family();
                // The new master goes to the end, behind a family that is consistent. The proxy it
                // lists exists and has the right role, but names @asset:logo.png as its source, so
                // that mismatch alone causes the refusal.
                AssetManifestEntry other = master_image("other.png");
                other.derived = {{"proxy", "@asset:logo-proxy.png"}};
                manifest.assets.push_back(other);
                return manifest;
            }(),
            "Asset assets/other.png derived proxy relationship is inconsistent."},
        // The master's own missing link is found before its derived asset's, in entry order.
        {"entry order",
            [] {
                AssetsManifest manifest = changed_manifest(
                    linked_family(), 0, [](auto& e) { e.derived["proxy"] = "@asset:x.png"; });
                // Breaks the thumbnail's link at index 2 as well. The master at index 0 is visited
                // first, so its missing proxy is what gets reported.
                manifest.assets[2].source_handle = "@asset:y.png";
                return manifest;
            }(),
            "Asset assets/logo.png derived proxy handle is missing."},
        // A derived asset need not be listed by its master.
        {"unlisted derived asset", changed_manifest(linked_family(), 0, [](auto& e) { e.derived.clear(); }),
            "ok"},
        // Per-entry rules and the byte total come before any link.
        {"entry rule beats an earlier link",
            [] {
                AssetsManifest manifest = changed_manifest(
                    linked_family(), 1, [](auto& e) { e.source_handle = "@asset:gone.png"; });
                // The faulty hash is at index 2, behind the broken link at index 1. It still wins,
                // because links are examined in a separate pass after the entries have been
                // checked.
                manifest.assets[2].sha256 = "bad";
                return manifest;
            }(),
            "Asset assets/logo-thumb.png has an invalid SHA-256."},
        {"byte total beats links",
            [] {
                AssetsManifest manifest = changed_manifest(
                    linked_family(), 1, [](auto& e) { e.source_handle = "@asset:gone.png"; });
                // Three entries of 512 MiB plus "big.png" make exactly 2048 MiB, which still fits.
                // "big2.png" keeps its default 1024 bytes and pushes the total over, while the
                // broken link at index 1 is still waiting to be found.
                for (auto& asset : manifest.assets)
                    asset.byte_length = 512 * mib;
                manifest.assets.push_back(master_image("big.png"));
                manifest.assets.back().byte_length = 512 * mib;
                manifest.assets.push_back(master_image("big2.png"));
                return manifest;
            }(),
            "Declared project assets exceed the 2 GB technical limit."},
    };
    expect_cases(cases);
}

// ---- Reading -----------------------------------------------------------------------------------

void write_manifest_text(const fs::path& path, std::string_view text)
{
    // Binary mode keeps the bytes as given, and truncation lets a test reuse one path for several
    // texts. The temporary stream closes at the end of the statement, so the content is on disk
    // before the next read.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A v2 manifest that passes both parsing and validation. Another test searches it for the role
// member as spelled here, so its spacing cannot be changed freely.
constexpr std::string_view valid_file = R"({
  "schema": "kestrovan.assets.v2",
  "assets": [
    {
      "id": "asset-1",
      "handle": "@asset:logo.png",
      "path": "assets/logo.png",
      "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "mimeType": "image/png",
      "byteLength": 1024,
      "kind": "image",
      "role": "master",
      "dimensions": {"width": 64, "height": 64}
    }
  ]
}
)";

TEST(ReadAssetsManifest, AMissingOrDanglingFileIsAbsentWithoutAReport)
{
    TempDir root;
    auto missing = read_assets_manifest(root.path());
    // The result has two layers: the outer one tells whether reading failed, the inner one whether
    // there was a manifest. A missing file is a success with an empty inner value.
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(missing->has_value());

    // The link itself exists but its target does not. That has to count as absent too, not as a
    // read failure.
    fs::create_symlink(root / "nowhere.json", root / "assets.manifest.json");
    auto dangling = read_assets_manifest(root.path());
    ASSERT_TRUE(dangling) << dangling.error();
    EXPECT_FALSE(dangling->has_value());
}

TEST(ReadAssetsManifest, AValidFileIsReturned)
{
    TempDir root;
    write_manifest_text(root / "assets.manifest.json", valid_file);
    auto manifest = read_assets_manifest(root.path());
    ASSERT_TRUE(manifest) << manifest.error();
    // Both layers have to be checked before the manifest is used, and the size before the first
    // entry is accessed; ASSERT stops the test where EXPECT would carry on into an empty value.
    ASSERT_TRUE(manifest->has_value());
    ASSERT_EQ((*manifest)->assets.size(), 1u);
    EXPECT_EQ((*manifest)->schema, "kestrovan.assets.v2");
    EXPECT_EQ((*manifest)->assets[0].handle, "@asset:logo.png");
    // The extra parentheses are needed because the preprocessor would otherwise split the macro
    // arguments at the comma inside the braces.
    EXPECT_EQ((*manifest)->assets[0].dimensions, (AssetDimensions {64, 64}));
}

TEST(ReadAssetsManifest, ParseFaultsNameTheFileAndTheReadersMessage)
{
    TempDir root;
    const fs::path file = root / "assets.manifest.json";
    // The path is part of the expected text, so the prefix has to be built at run time from the
    // temporary directory.
    const std::string prefix = "Could not parse " + file.string() + ": ";

    // Pairs a file's text with a fragment of the reader's message. Some entries also have a hash
    // that validation would refuse, but the parse fault comes first because validation needs a
    // parsed manifest.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"schema":"kestrovan.assets.v1","assets":[],"extra":1})", "unknown field `extra`"},
        {R"({"schema":"kestrovan.assets.v1"})", "missing field `assets`"},
        {R"({"schema":"kestrovan.assets.v1","assets":[]} trailing)", "line 1 column"},
        {R"({"schema":"kestrovan.assets.v1","assets":[{"id":"a","handle":"@asset:a.png","path":"assets/a.png","sha256":"x","mimeType":"image/png","byteLength":1,"url":"https://example.com"}]})",
            "unknown field `url`"},
        {R"({"schema":"kestrovan.assets.v1","assets":[{"id":"a","handle":"@asset:a.png","path":"assets/a.png","sha256":"x","mimeType":"image/png","byteLength":1,"dimensions":"64x64"}]})",
            "struct AssetDimensions"},
        {"", "EOF"},
    };
    for (const auto& [text, fragment] : cases) {
        write_manifest_text(file, text);
        const auto result = read_assets_manifest(root.path());
        // Stops at the first text that is wrongly accepted, since a successful result has no error
        // to inspect below.
        ASSERT_FALSE(result) << text;
        EXPECT_TRUE(result.error().starts_with(prefix)) << result.error();
        EXPECT_NE(result.error().find(fragment), std::string::npos) << result.error();
        // A position has to be present in each of these messages, even for the empty file.
        EXPECT_NE(result.error().find(" at line "), std::string::npos) << result.error();
    }
}

TEST(ReadAssetsManifest, AnInvalidManifestFailsWithTheValidationMessageUnchanged)
{
    TempDir root;
    std::string text(valid_file);
    // The searched text is 16 characters long and so is its replacement, so the rest of the file
    // stays intact. If the spelling in valid_file changed, find() would return npos and replace()
    // would throw.
    text.replace(text.find("\"role\": \"master\""), 16, "\"role\": \"poster\"");
    write_manifest_text(root / "assets.manifest.json", text);
    const auto result = read_assets_manifest(root.path());
    ASSERT_FALSE(result);
    // The text has no "Could not parse" prefix and no file name: the JSON was fine, and the
    // validator's message is passed on as it is.
    EXPECT_EQ(result.error(), R"(Asset assets/logo.png has unsupported role "poster".)");
}

TEST(ReadAssetsManifest, AnUnreadableFileFailsWithTheReadText)
{
    TempDir root;
    const fs::path file = root / "assets.manifest.json";
    // A directory under the manifest's name exists but cannot be read as a file. Unlike removed
    // permissions, this also works when the tests run as root.
    fs::create_directory(file);
    const auto result = read_assets_manifest(root.path());
    ASSERT_FALSE(result);
    // The expected text is taken from read_file() itself, because the system's part of the message
    // can differ between platforms. The check after it makes sure the shared text has the right
    // form.
    EXPECT_EQ(result.error(), read_file(file, test_support::max_read_bytes).error());
    EXPECT_TRUE(result.error().starts_with("Could not read " + file.string() + ": ")) << result.error();
}

// The project schema is matched exactly. Anything else, including the v2 name in other capitals or
// an empty string, falls back to the v1 asset schema instead of failing.
TEST(RequiredAssetsSchema, OnlyTheVersionTwoProjectSchemaCallsForVersionTwoAssets)
{
    EXPECT_EQ(required_assets_schema("kestrovan.project.v2"), "kestrovan.assets.v2");
    EXPECT_EQ(required_assets_schema("kestrovan.project.v1"), "kestrovan.assets.v1");
    EXPECT_EQ(required_assets_schema("Kestrovan.Project.V2"), "kestrovan.assets.v1");
    EXPECT_EQ(required_assets_schema(""), "kestrovan.assets.v1");
}

} // namespace
