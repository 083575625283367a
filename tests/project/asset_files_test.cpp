/*
 * Checks the rules for project assets: which extensions and media types are known, how file names
 * are cleaned and numbered, how content is hashed and which video metadata is accepted. Tests that
 * touch the disk work in their own TempDir. The metadata tests start from one valid JSON document,
 * alter it through changed() or directly, and wrap it with video_entry() before validation. Errors
 * are compared as complete texts, so rewording a message in the asset code also means changing the
 * constants here.
 */
#include "platform/crypto.h"
#include "platform/json/reader.h"
#include "project/asset_files.h"
#include "support/temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace project;
using test_support::TempDir;

namespace {

// Used when a name has an extension that is not in the list, the empty one of "name." included. A
// name with no extension at all, or with one that is not UTF-8, gets no_extension instead.
constexpr std::string_view unsupported_type
    = "Assets must be PNG, JPEG, WEBP, GIF, SVG, GLB, GLTF, MP4, WEBM, or MOV files.";
constexpr std::string_view no_extension = "Asset file has no supported extension.";

// Creates the file or replaces its content. The length comes from the view, so zero bytes inside
// it are written too, and the stream is flushed and closed on return, before the caller looks at
// the file.
void write_asset_bytes(const fs::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Throws on bad JSON so that a typing error in a table fails the test with the offending text,
// rather than passing for a refusal by the code under test.
json::Value parse(std::string_view text)
{
    auto value = json::parse(text);
    if (!value) throw std::runtime_error(value.error() + " in " + std::string(text));
    return std::move(*value);
}

// Copies the result into an owned string so that it compares directly with the tables' strings and
// with nullopt; mime_of() does the same for extensions.
std::optional<std::string> kind_of(std::string_view mime)
{
    const auto kind = asset_kind_for_mime(mime);
    return kind ? std::optional<std::string>(*kind) : std::nullopt;
}

std::optional<std::string> mime_of(std::string_view extension)
{
    const auto mime = asset_mime_type(extension);
    return mime ? std::optional<std::string>(*mime) : std::nullopt;
}

} // namespace

// ---- Media types and kinds ----------------------------------------------------------------------

TEST(AssetMimeType, MapsEverySupportedExtensionInAnyAsciiCaseToItsTypeAndKind)
{
    struct Case {
        std::string extension;
        std::string mime;
        std::string kind;
    };
    const std::vector<Case> cases = {
        {"png", "image/png", "image"},
        {"jpg", "image/jpeg", "image"},
        {"jpeg", "image/jpeg", "image"},
        {"webp", "image/webp", "image"},
        {"gif", "image/gif", "image"},
        {"svg", "image/svg+xml", "image"},
        {"glb", "model/gltf-binary", "model"},
        {"gltf", "model/gltf+json", "model"},
        {"mp4", "video/mp4", "video"},
        {"webm", "video/webm", "video"},
        {"mov", "video/quicktime", "video"},
    };
    // The loop compares by index, so this test fixes the order of asset_file_types() as well as
    // its content. A new type needs a row at the same position here, or the size check stops the
    // test before any index is used.
    ASSERT_EQ(asset_file_types().size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(asset_file_types()[i].extension, c.extension);
        EXPECT_EQ(asset_file_types()[i].mime_type, c.mime);
        EXPECT_EQ(asset_file_types()[i].kind, c.kind);
        EXPECT_EQ(mime_of(c.extension), c.mime);
        std::string upper = c.extension;
        // std::toupper is undefined for negative values, which a plain char can hold, hence the
        // cast to unsigned char first.
        for (auto& ch : upper)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(mime_of(upper), c.mime) << upper;
        EXPECT_EQ(kind_of(c.mime), c.kind) << c.mime;
    }
    EXPECT_EQ(mime_of("JpEg"), "image/jpeg");
}

TEST(AssetMimeType, HasNoTypeForOtherOrDecoratedExtensions)
{
    // The extension is matched whole and without its dot, so ".png" and "png " have no type. Only
    // ASCII letters are folded: the last two entries hold an accented e and a G with a dot above,
    // and neither may be taken for its plain letter.
    for (const std::string_view extension :
        {"", "txt", "tif", "jpe", "svgz", ".png", "png ", " png", "m4v", "json", "p\xc3\xa9ng", "PN\xc4\xa0"})
        EXPECT_EQ(mime_of(extension), std::nullopt) << extension;
}

TEST(AssetKindForMime, KnowsEveryImageTypeButOnlyTheListedVideoModelAndDataTypes)
{
    // Only "image/" works as a prefix, so even the bare "image/" counts as an image; the other
    // kinds need one of the listed types. Unlike the extension lookup, this one does not fold
    // case: "PNG" finds a type, but "IMAGE/PNG" finds no kind.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"image/png", "image"},
        {"image/tiff", "image"},
        {"image/", "image"},
        {"image/anything+else", "image"},
        {"video/mp4", "video"},
        {"video/webm", "video"},
        {"video/quicktime", "video"},
        {"model/gltf+json", "model"},
        {"model/gltf-binary", "model"},
        {"application/vnd.kestrovan.waveform+json", "data"},
        {"Image/png", std::nullopt}, // compared exactly
        {"IMAGE/PNG", std::nullopt},
        {"image", std::nullopt},
        {" image/png", std::nullopt},
        {"video/x-matroska", std::nullopt},
        {"video/MP4", std::nullopt},
        {"video/mp4 ", std::nullopt},
        {"model/obj", std::nullopt},
        {"application/json", std::nullopt},
        {"application/vnd.kestrovan.waveform", std::nullopt},
        {"audio/mpeg", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [mime, kind] : cases)
        EXPECT_EQ(kind_of(mime), kind) << mime;
}

TEST(AssetMimeType, NoExtensionMapsToTheWaveformType)
{
    // The waveform type has a kind but no extension, so a file cannot become a waveform asset
    // through its name; json stays unmapped for the same reason.
    for (const auto& type : asset_file_types())
        EXPECT_NE(type.mime_type, waveform_mime_type);
    EXPECT_EQ(mime_of("json"), std::nullopt);
}

// ---- Safe names -------------------------------------------------------------------------------

TEST(SanitizeAssetName, MakesLowerCaseNamesOfLettersDigitsUnderscoresAndDashes)
{
    // The last path component is lower-cased, then each run of characters outside the kept set
    // becomes one "-", and dashes at both ends are trimmed. "Photo 01 (Final).PNG" shows it: the
    // space gives "-", the space and bracket together give one more, and nothing is left of the
    // closing bracket, so the result is photo-01-final.png. If nothing remains, the stem becomes
    // "asset".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Photo 01 (Final).PNG", "photo-01-final.png"},
        {"\u00dcbersicht.jpg", "bersicht.jpg"},
        {"---.gif", "asset.gif"},
        {"\u65e5\u672c.webp", "asset.webp"},
        {"clip.MOV", "clip.mov"},
        {"photo.PnG", "photo.png"},
        {"my_clip-v2.mp4", "my_clip-v2.mp4"},
        {"_under_.webm", "_under_.webm"}, // only "-" is trimmed
        {"a.b.c.svg", "a-b-c.svg"}, // the extension is after the last dot
        {"  spaced   name  .glb", "spaced-name.glb"},
        {"a--b.gltf", "a--b.gltf"}, // kept dashes stay as they are
        {"a - b.jpeg", "a---b.jpeg"}, // one "-" for the dropped space, then the kept "-"
        {"\u00c9COLE.png", "cole.png"}, // "é" is not ASCII
        {"\u212aelvin.png", "kelvin.png"}, // full lower-casing: the Kelvin sign becomes ASCII "k"
        {"\u0130stanbul.png", "i-stanbul.png"}, // "İ" becomes "i" and a combining dot
        {"..png", "asset.png"}, // the stem is "."
        {".hidden.png", "hidden.png"},
        {"folder/Sub Dir/Shot.JPEG", "shot.jpeg"}, // only the last component counts
        {"/abs/path/x.gif/", "x.gif"},
        {"/abs/path/x.gif/.", "x.gif"},
        {"\xff\xfe"
         "photo.png",
            "asset.png"}, // a stem that is not UTF-8 is replaced whole
        {"(1).png", "1.png"},
    };
    for (const auto& [name, expected] : cases) {
        const auto safe = sanitize_asset_name(name);
        ASSERT_TRUE(safe) << name << ": " << safe.error();
        EXPECT_EQ(*safe, expected) << name;
    }
}

TEST(SanitizeAssetName, KeepsAtMostSeventyTwoCharactersBeforeTheDot)
{
    // The limit covers the stem only, and an inserted "-" counts towards it. With 70 x's and "
    // bc", the dash is character 71 and b is 72, so c is cut. Trimming comes after the cut, which
    // is why a stem can end up with 71 characters.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(100, 'x') + ".png", std::string(72, 'x') + ".png"},
        {std::string(72, 'x') + ".png", std::string(72, 'x') + ".png"},
        // The "-" added as the 72nd character leaves no room for the b, and is trimmed.
        {std::string(71, 'x') + " b.png", std::string(71, 'x') + ".png"},
        {std::string(70, 'x') + " bc.png", std::string(70, 'x') + "-b.png"},
        // Dropped characters before the first kept one take no room.
        {std::string(80, '!') + std::string(80, 'y') + ".png", std::string(72, 'y') + ".png"},
        // 72 characters, not 72 bytes: the walk only ever keeps ASCII.
        {std::string(3, 'z') + "\u00e9" + std::string(80, 'z') + ".png",
            "zzz-" + std::string(68, 'z') + ".png"},
    };
    for (const auto& [name, expected] : cases) {
        const auto safe = sanitize_asset_name(name);
        ASSERT_TRUE(safe) << safe.error();
        EXPECT_EQ(*safe, expected) << name;
    }
}

TEST(SanitizeAssetName, RefusesNamesWithoutASupportedExtension)
{
    // What decides the message is whether there is an extension to judge. "name." has an empty one
    // and is unsupported, while ".png" is a name that merely starts with a dot and so has none. A
    // path that ends in "..", "." or "/" offers no extension either.
    const std::vector<std::pair<std::string, std::string_view>> cases = {
        {"notes.txt", unsupported_type},
        {"name.", unsupported_type}, // an empty extension
        {"archive.tar.gz", unsupported_type},
        {"image.png ", unsupported_type},
        {"image.tiff", unsupported_type},
        {"README", no_extension},
        {".gitignore", no_extension}, // the only dot leads the name
        {".png", no_extension},
        {"", no_extension},
        {"folder/", no_extension},
        {"photo.png/..", no_extension},
        {".", no_extension},
        {"/", no_extension},
        {"photo.\xff", no_extension}, // an extension that is not UTF-8
        {"photo.p\xc3", no_extension},
    };
    for (const auto& [name, message] : cases) {
        const auto safe = sanitize_asset_name(name);
        // The result is dereferenced in the message only when the check fails, which means a name
        // was returned.
        ASSERT_FALSE(safe) << name << " gave " << *safe;
        EXPECT_EQ(safe.error(), message) << name;
    }
}

// ---- Free destinations ------------------------------------------------------------------------

TEST(UniqueAssetDestination, ReturnsTheNameItselfWhenNothingIsThere)
{
    TempDir dir;
    EXPECT_EQ(unique_asset_destination(dir.path(), "photo.png"), dir / "photo.png");
    // A free name is not examined further: its extension does not matter.
    EXPECT_EQ(unique_asset_destination(dir.path(), "README"), dir / "README");
}

TEST(UniqueAssetDestination, NumbersTheStemFromTwoPastEveryKindOfTakenEntry)
{
    TempDir dir;
    write_asset_bytes(dir / "photo.png", "x");
    EXPECT_EQ(unique_asset_destination(dir.path(), "photo.png"), dir / "photo-2.png");
    // A folder, a dangling symbolic link and a link to a folder all take a name.
    fs::create_directory(dir / "photo-2.png");
    // This link points at nothing, so a check that follows links would call the name free. The
    // entry itself has to count, or a later write to that path would go through the link.
    ASSERT_EQ(::symlink("nowhere", (dir / "photo-3.png").c_str()), 0);
    ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "photo-4.png").c_str()), 0);
    EXPECT_EQ(unique_asset_destination(dir.path(), "photo.png"), dir / "photo-5.png");
    // The first free number wins, not the one after the highest.
    write_asset_bytes(dir / "photo-7.png", "x");
    // Removes the link itself and opens a gap: photo.png and the numbers 2, 4 and 7 are still
    // taken, so the search that starts at 2 must stop at 3.
    fs::remove(dir / "photo-3.png");
    EXPECT_EQ(unique_asset_destination(dir.path(), "photo.png"), dir / "photo-3.png");
}

TEST(UniqueAssetDestination, NamesReservedByTheCallerAreTakenLikeEntriesOnDisk)
{
    TempDir dir;
    write_asset_bytes(dir / "photo.png", "x");
    // Reserved names are full paths and are compared in addition to the folder's entries, so
    // several destinations can be chosen before any of them exists. clip.mp4 is not on disk, yet
    // it counts as taken and gives clip-2.mp4; photo.png is on disk and photo-2.png is reserved,
    // so the answer is 3.
    const std::vector<fs::path> reserved {dir / "photo-2.png", dir / "clip.mp4"};
    EXPECT_EQ(unique_asset_destination(dir.path(), "photo.png", reserved), dir / "photo-3.png");
    EXPECT_EQ(unique_asset_destination(dir.path(), "clip.mp4", reserved), dir / "clip-2.mp4");
    EXPECT_EQ(unique_asset_destination(dir.path(), "logo.png", reserved), dir / "logo.png");
}

TEST(UniqueAssetDestination, FallsBackToAssetAndPngForPartsThatAreMissingOrNotUtf8)
{
    TempDir dir;
    // The name splits at its last dot, so "a.b.gif" is numbered as a.b-2.gif. A stem that is not
    // UTF-8 becomes "asset", and an extension that is missing or not UTF-8 becomes "png". The last
    // two names need a file system that accepts such bytes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"README", "README-2.png"},
        {".env", ".env-2.png"},
        {"name.", "name-2."}, // an empty extension is still an extension
        {"a.b.gif", "a.b-2.gif"},
        {"\xff.png", "asset-2.png"},
        {"clip.m\xff", "clip-2.png"},
    };
    for (const auto& [name, expected] : cases) {
        // The name has to be taken first: a free name is returned unchanged, and the fallbacks
        // would never be reached.
        write_asset_bytes(dir / name, "x");
        EXPECT_EQ(unique_asset_destination(dir.path(), name), dir / expected) << name;
    }
}

TEST(UniqueAssetDestination, UsesTheClockMillisecondsWhenEveryNumberIsTaken)
{
    TempDir dir;
    write_asset_bytes(dir / "clip.mp4", "");
    // Takes the numbers 2 to 9998 with dangling links, which hold a name without needing a file
    // behind it. Only 9999, the last number tried, is left.
    for (int n = 2; n <= 9998; ++n)
        ASSERT_EQ(::symlink("x", (dir / ("clip-" + std::to_string(n) + ".mp4")).c_str()), 0);
    timeutil::FakeClock clock;
    // A fixed clock makes the fallback name predictable: once 9999 is taken too, the milliseconds
    // set here take the place of the number.
    clock.set_ms(1'767'225'600'123);
    EXPECT_EQ(unique_asset_destination(dir.path(), "clip.mp4", clock), dir / "clip-9999.mp4");
    write_asset_bytes(dir / "clip-9999.mp4", "");
    EXPECT_EQ(unique_asset_destination(dir.path(), "clip.mp4", clock), dir / "clip-1767225600123.mp4");
    // That name is not looked at.
    write_asset_bytes(dir / "clip-1767225600123.mp4", "");
    EXPECT_EQ(unique_asset_destination(dir.path(), "clip.mp4", clock), dir / "clip-1767225600123.mp4");
}

// ---- Hashing ----------------------------------------------------------------------------------

TEST(HashFile, GivesTheSha256OfTheWholeFileInLowerCaseHex)
{
    TempDir dir;
    write_asset_bytes(dir / "empty.bin", "");
    write_asset_bytes(dir / "abc.txt", "abc");
    // The two short digests are the well-known SHA-256 values of no bytes and of "abc", so they
    // check the result without relying on crypto::sha256_hex, which the large case below uses as
    // its reference.
    EXPECT_EQ(
        hash_file(dir / "empty.bin"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hash_file(dir / "abc.txt"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // Across several 64 KiB chunks, ending inside one.
    std::string large(3 * 65536 + 17, '\0');
    // i * 7 alone repeats every 256 bytes, which would make all the full 64 KiB chunks identical.
    // Adding i / 251 makes them differ, so a chunk that is read twice or out of order changes the
    // digest.
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 7 + i / 251);
    write_asset_bytes(dir / "large.bin", large);
    EXPECT_EQ(hash_file(dir / "large.bin"), crypto::sha256_hex(large));
}

TEST(HashFile, NamesTheOpenOrTheHashStepThatFailed)
{
    // Opening and reading fail with separate texts, each ending in the system's own message and
    // error number: 2 for a missing file, 21 for reading a folder.
    TempDir dir;
    const fs::path missing = dir / "missing.png";
    EXPECT_EQ(hash_file(missing).error(),
        "Could not open asset " + missing.string() + ": No such file or directory (os error 2)");
    // A folder opens but cannot be read.
    EXPECT_EQ(hash_file(dir.path()).error(),
        "Could not hash asset " + dir.path().string() + ": Is a directory (os error 21)");
}

// ---- Video metadata ---------------------------------------------------------------------------

namespace {

// The base document of the metadata tests. It passes every rule, so when a test alters one member,
// a refusal can only come from that member. It holds each required member plus the optional
// frameRate, which is 30000/1001, about 29.97 frames a second.
constexpr std::string_view valid_video = R"({
    "durationUs": 5000000,
    "codedDimensions": {"width": 1920, "height": 1088},
    "displayDimensions": {"width": 1920, "height": 1080},
    "rotation": 0,
    "pixelAspectRatio": {"numerator": 1, "denominator": 1},
    "videoCodec": "avc1",
    "frameRate": {"numerator": 30000, "denominator": 1001},
    "hasAudio": true,
    "audioCodec": "aac",
    "color": {"primaries": "bt709", "transfer": "bt709", "matrix": "bt709", "fullRange": false}
})";

// Passing nullopt gives an entry with no video metadata at all, which is not the same as metadata
// holding JSON null. The path set here is the one that message() repeats, so the two must change
// together.
model::AssetManifestEntry video_entry(std::optional<json::Value> video)
{
    model::AssetManifestEntry entry;
    entry.id = "clip";
    entry.handle = "@asset:clip";
    entry.path = "assets/clip.mp4";
    entry.mime_type = "video/mp4";
    entry.kind = "video";
    entry.video = std::move(video);
    return entry;
}

// The valid metadata with `member` replaced by the JSON text `value`, or removed when it is empty.
// A dotted member ("color.matrix") is one level down.
json::Value changed(std::string_view member, std::string_view value)
{
    json::Value video = parse(valid_video);
    json::Object* object = &video.as_object();
    // For "color.matrix" the pointer moves from the whole document to its color object and member
    // shrinks to "matrix". The part before the dot must name an object in valid_video. Both
    // pointers lead into the local video, so the change is part of what is returned.
    if (const size_t dot = member.find('.'); dot != std::string_view::npos) {
        object = &object->find(member.substr(0, dot))->as_object();
        member = member.substr(dot + 1);
    }
    // Empty text means removal, while the text null stores a JSON null; this lets the tables try
    // an absent member and a null one separately.
    if (value.empty())
        object->swap_remove(member);
    else
        object->set(std::string(member), parse(value));
    return video;
}

std::string message(std::string_view text)
{
    return "Video asset assets/clip.mp4 " + std::string(text);
}

// One text covers the duration, both sizes, the rotation, the pixel aspect ratio and the video
// codec, so a test that expects it cannot tell which of these rules refused the entry.
const std::string timing
    = message("contains invalid portable timing, dimensions, rotation, or codec metadata.");
const std::string frame_rate = message("has an invalid frame rate.");
const std::string has_audio = message("must declare hasAudio.");
const std::string audio = message("has inconsistent portable audio metadata.");
// Given when color is absent or is not an object. An empty object gets past this check and fails
// on its members, which gives color_invalid.
const std::string color_missing = message("requires color metadata.");
const std::string color_invalid = message("contains invalid portable color metadata.");

} // namespace

TEST(ValidateVideoAssetMetadata, AcceptsEveryAllowedValueAndUnknownMembers)
{
    struct Case {
        std::string member;
        std::string value;
    };
    // Each row changes one member of the valid document. The duration 18446744073709551615 is 2^64
    // - 1, the largest value that fits. Each colour member has its own list: smpte170m passes for
    // primaries and matrix but is refused for transfer, and srgb passes for transfer but is
    // refused for primaries.
    const std::vector<Case> cases = {
        {"frameRate", ""}, // optional
        {"extra", R"({"anything": [1, 2]})"},
        {"codedDimensions", R"({"width": 1, "height": 1, "depth": 0})"},
        {"durationUs", "18446744073709551615"},
        {"rotation", "90"},
        {"rotation", "180"},
        {"rotation", "270"},
        {"videoCodec", R"("vp09")"},
        {"videoCodec", R"("av01")"},
        {"audioCodec", R"("opus")"},
        {"audioCodec", R"("mp3")"},
        {"color.primaries", R"("bt2020")"},
        {"color.primaries", R"("smpte170m")"},
        {"color.primaries", R"("unknown")"},
        {"color.transfer", R"("srgb")"},
        {"color.transfer", R"("pq")"},
        {"color.transfer", R"("hlg")"},
        {"color.transfer", R"("unknown")"},
        {"color.matrix", R"("bt2020-ncl")"},
        {"color.matrix", R"("smpte170m")"},
        {"color.matrix", R"("rgb")"},
        {"color.matrix", R"("unknown")"},
        {"color.fullRange", "true"},
        {"color.extra", "null"},
    };
    // The unchanged document is checked first; if it were refused, no other result in these tables
    // would mean anything.
    EXPECT_TRUE(validate_video_asset_metadata(video_entry(parse(valid_video))));
    for (const auto& c : cases) {
        const auto checked = validate_video_asset_metadata(video_entry(changed(c.member, c.value)));
        EXPECT_TRUE(checked) << c.member << " = " << c.value << ": " << checked.error();
    }
}

TEST(ValidateVideoAssetMetadata, WithoutAudioTheCodecMayBeAbsentOrAnythingButText)
{
    // The empty text stands for no audioCodec member at all; the others are JSON values of each
    // type except a string. The array holding "aac" shows that text inside another value does not
    // count.
    for (const std::string_view codec : {"", "null", "5", "false", "{}", "[\"aac\"]"}) {
        json::Value video = changed("hasAudio", "false");
        // The base document names aac as its codec, so it has to go before the absent case can be
        // tried.
        video.as_object().swap_remove("audioCodec");
        if (!codec.empty()) video.as_object().set("audioCodec", parse(codec));
        const auto checked = validate_video_asset_metadata(video_entry(std::move(video)));
        EXPECT_TRUE(checked) << codec << ": " << checked.error();
    }
}

TEST(ValidateVideoAssetMetadata, RefusesEachRuleWithItsMessage)
{
    struct Case {
        std::string member;
        std::string value; // empty: the member is removed
        std::string expected;
    };
    // Integers are judged by how they are written and not only by value: 5000000.0 and 5e6 equal
    // the valid duration but are refused, and so is -0. The value 18446744073709551616 is 2^64,
    // one more than fits. Codec and colour names are compared exactly, including case and spaces.
    const std::vector<Case> cases = {
        {"durationUs", "0", timing},
        {"durationUs", "-1", timing},
        {"durationUs", "1.5", timing},
        {"durationUs", "5000000.0", timing},
        {"durationUs", "5e6", timing},
        {"durationUs", "-0", timing},
        {"durationUs", "18446744073709551616", timing}, // beyond 64 bits
        {"durationUs", R"("5000000")", timing},
        {"durationUs", "null", timing},
        {"durationUs", "", timing},
        {"codedDimensions", R"({"width": 0, "height": 1080})", timing},
        {"codedDimensions", R"({"width": 1920})", timing},
        {"codedDimensions", R"({"width": 1920.0, "height": 1080})", timing},
        {"codedDimensions", "[1920, 1080]", timing},
        {"codedDimensions", "", timing},
        {"displayDimensions", R"({"width": 1920, "height": -1080})", timing},
        {"displayDimensions", R"({"width": "1920", "height": 1080})", timing},
        {"displayDimensions", "null", timing},
        {"rotation", "45", timing},
        {"rotation", "-90", timing},
        {"rotation", "90.0", timing},
        {"rotation", "360", timing},
        {"rotation", R"("90")", timing},
        {"rotation", "", timing},
        {"pixelAspectRatio", R"({"numerator": 0, "denominator": 1})", timing},
        {"pixelAspectRatio", R"({"numerator": 1})", timing},
        {"pixelAspectRatio", "1", timing},
        {"videoCodec", R"("h264")", timing},
        {"videoCodec", R"("AVC1")", timing},
        {"videoCodec", R"("avc1 ")", timing},
        {"videoCodec", "", timing},
        {"frameRate", R"({"numerator": 30, "denominator": 0})", frame_rate},
        {"frameRate", R"({"numerator": 29.97, "denominator": 1})", frame_rate},
        {"frameRate", R"({"denominator": 1})", frame_rate},
        {"frameRate", "30", frame_rate},
        {"frameRate", "null", frame_rate}, // present, so it must be a ratio
        {"hasAudio", "", has_audio},
        {"hasAudio", R"("true")", has_audio},
        {"hasAudio", "1", has_audio},
        {"hasAudio", "null", has_audio},
        {"audioCodec", "", audio},
        {"audioCodec", "null", audio},
        {"audioCodec", R"("AAC")", audio},
        {"audioCodec", R"("flac")", audio},
        {"color", "", color_missing},
        {"color", "null", color_missing},
        {"color", R"("bt709")", color_missing},
        {"color", "[]", color_missing},
        {"color", "{}", color_invalid},
        {"color.primaries", R"("BT709")", color_invalid},
        {"color.primaries", R"("srgb")", color_invalid},
        {"color.primaries", "", color_invalid},
        {"color.transfer", R"("smpte170m")", color_invalid},
        {"color.transfer", "", color_invalid},
        {"color.matrix", R"("bt2020")", color_invalid},
        {"color.matrix", R"("bt2020-cl")", color_invalid},
        {"color.matrix", "", color_invalid},
        {"color.fullRange", R"("true")", color_invalid},
        {"color.fullRange", "0", color_invalid},
        {"color.fullRange", "", color_invalid},
    };
    for (const auto& c : cases) {
        const auto checked = validate_video_asset_metadata(video_entry(changed(c.member, c.value)));
        ASSERT_FALSE(checked) << c.member << " = " << c.value;
        EXPECT_EQ(checked.error(), c.expected) << c.member << " = " << c.value;
    }
}

TEST(ValidateVideoAssetMetadata, ACodecWithHasAudioFalseIsInconsistent)
{
    // Only hasAudio changes, so the document still says aac. A codec given as text contradicts the
    // missing audio, while the test above shows that other JSON types are ignored.
    json::Value video = changed("hasAudio", "false");
    const auto checked = validate_video_asset_metadata(video_entry(std::move(video)));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), audio);
}

TEST(ValidateVideoAssetMetadata, RequiresAnObjectAndNamesThePathUnquoted)
{
    // No member at all, then members that are not objects.
    const std::vector<std::string> not_objects = {"", "null", "[]", R"("avc1")", "5000000"};
    for (const auto& text : not_objects) {
        // Empty text is not valid JSON, so it is mapped to nullopt before parse() could throw on
        // it.
        const auto checked = validate_video_asset_metadata(
            video_entry(text.empty() ? std::nullopt : std::optional(parse(text))));
        ASSERT_FALSE(checked) << text;
        EXPECT_EQ(checked.error(), message("requires portable video metadata.")) << text;
    }
    auto entry = video_entry(changed("rotation", "45"));
    // The path holds real quotes and a backslash. They must appear in the message as they are,
    // without the escapes that JSON quoting would add.
    entry.path = "assets/my \"clip\"\\1.mp4";
    EXPECT_EQ(validate_video_asset_metadata(entry).error(),
        "Video asset assets/my \"clip\"\\1.mp4 contains invalid portable timing, dimensions, rotation, or "
        "codec "
        "metadata.");
}

TEST(ValidateVideoAssetMetadata, ReportsTheEarliestRuleWhenSeveralFail)
{
    // Each broken member, with every later one broken too, gives its own message.
    const std::vector<std::pair<std::string, std::string>> breaks = {
        {"videoCodec", R"("h264")"},
        {"frameRate", "0"},
        {"hasAudio", "null"},
        {"audioCodec", R"("flac")"},
        {"color", "null"},
    };
    // Entry i is the message for breaks[i], so both lists must stay in the order in which the
    // rules are checked.
    const std::vector<std::string> expected = {timing, frame_rate, has_audio, audio, color_missing};
    // When first is 2, hasAudio, audioCodec and color are all broken while videoCodec and
    // frameRate are intact, so the answer must be has_audio. The document is parsed anew each
    // round, because changes from an earlier round would break a rule too early.
    for (size_t first = 0; first < breaks.size(); ++first) {
        json::Value video = parse(valid_video);
        for (size_t i = first; i < breaks.size(); ++i)
            video.as_object().set(breaks[i].first, parse(breaks[i].second));
        const auto checked = validate_video_asset_metadata(video_entry(std::move(video)));
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), expected[first]);
    }
    // Bad colour values come after a missing colour object's absence is ruled out.
    json::Value video = changed("color.matrix", R"("bt2020")");
    // Now both the audio codec and one colour value are wrong. The audio rule is checked first, so
    // its message is the one returned.
    video.as_object().set("audioCodec", parse(R"("flac")"));
    EXPECT_EQ(validate_video_asset_metadata(video_entry(std::move(video))).error(), audio);
}

// ---- Pixel sizes ------------------------------------------------------------------------------

TEST(ValidDimensionsValue, AcceptsOnlyObjectsWithPlainPositiveIntegerSides)
{
    // Sides follow the same number rules as the video metadata: written as a plain integer, from 1
    // to 2^64 - 1, so 1e3 is refused although it equals 1000. Both sides must be present; their
    // order is free and further members are ignored.
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"width": 2, "height": 2})", true},
        {R"({"height": 2, "width": 2, "unit": "px"})", true},
        {R"({"width": 18446744073709551615, "height": 1})", true},
        {R"({"width": 0, "height": 2})", false},
        {R"({"width": 2, "height": 0})", false},
        {R"({"width": 2})", false},
        {R"({"height": 2})", false},
        {R"({"width": 1920.0, "height": 1080})", false},
        {R"({"width": 1920, "height": 1e3})", false},
        {R"({"width": 1920, "height": 1E3})", false},
        {R"({"width": -2, "height": 2})", false},
        {R"({"width": -0, "height": 2})", false},
        {R"({"width": 18446744073709551616, "height": 1})", false},
        {R"({"width": "2", "height": 2})", false},
        {R"({"width": null, "height": 2})", false},
        {"[2, 2]", false},
        {"null", false},
        {"2", false},
        {R"("2x2")", false},
    };
    for (const auto& [text, expected] : cases) {
        const json::Value value = parse(text);
        EXPECT_EQ(valid_dimensions_value(&value), expected) << text;
    }
    // A null pointer is refused without being read, just as the JSON value null is.
    EXPECT_FALSE(valid_dimensions_value(nullptr));
}
