// The asset commands driven through the real dispatcher on real project folders.

#include "app/headless.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/os_error.h"
#include "platform/write_watch.h"
#include "project/active.h"
#include "support/asset_manifest_checks.h"
#include "support/asset_project.h"
#include "support/files.h"
#include "support/headless_harness.h"
#include "support/temp_dir.h"

#include <cerrno>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using test_support::draw_image;
using test_support::read_text;
using test_support::write_bytes;
using test_support::write_project_json;

namespace {

// The returned text already has its surrounding quotes, so callers splice it straight into JSON
// without adding any.
std::string json_string(std::string_view text)
{
    return json::quote_json(text);
}

// A file of `size` bytes that takes no room on disk.
void write_sparse(const fs::path& path, uintmax_t size)
{
    // resize_file needs an existing file, so an empty one is created first and then stretched. The
    // added range reads as zeros, which is enough for tests that look only at the size.
    write_bytes(path, "");
    fs::resize_file(path, size);
}

// A headless application with an active project folder of the given schema.
class AssetHarness : public test_support::HeadlessHarness {
public:
    explicit AssetHarness(std::string_view schema = "kestrovan.project.v1", bool open = true)
    {
        // The base class is built before this body runs, so home(), and with it root(), can be
        // used here. The project file is written even when open is false, which lets a test open
        // the folder itself later.
        write_project_json(root(), schema);
        if (open) {
            auto opened = project::activate_project(app(), state().project_root, root());
            // A constructor cannot use the ASSERT macros because they return from the function, so
            // a failed activation is recorded and the test goes on.
            EXPECT_TRUE(opened) << opened.error();
        }
    }

    fs::path root() const { return home() / "project"; }
    // A folder outside the project for the files the user picks.
    fs::path picked(std::string_view name) const { return home() / "picked" / name; }

    // The one reply line of `command` with `args` (a JSON object text), parsed.
    json::Value call(std::string_view command, std::string_view args) { return reply_line(command, args); }

    // Gives back the error text of the reply. If the command succeeded, the whole reply is put in
    // a "(no error: ...)" string instead, so an EXPECT_EQ on the message fails and shows what came
    // back.
    std::string error(std::string_view command, std::string_view args)
    {
        const json::Value reply = call(command, args);
        const json::Value* error = reply.find("error");
        return error && error->is_string() ? error->as_string()
                                           : "(no error: " + json::to_compact(reply) + ")";
    }

    // Copies the array out, because the parsed reply dies with this function. A reply that is no
    // array fails the test but still yields an empty array, so check the size before indexing.
    json::Array assets(std::string_view command, std::string_view args)
    {
        const json::Value reply = call(command, args);
        const json::Value* list = reply.find("reply");
        EXPECT_TRUE(list && list->is_array()) << json::to_compact(reply);
        return list && list->is_array() ? list->as_array() : json::Array {};
    }

    // The decoded bytes of a raw reply.
    std::string bytes(std::string_view command, std::string_view args)
    {
        // Raw replies carry their data base64 encoded in "bytesBase64" rather than in "reply".
        // Either a missing field or undecodable text fails the test and returns an empty string.
        const json::Value reply = call(command, args);
        const json::Value* encoded = reply.find("bytesBase64");
        EXPECT_TRUE(encoded && encoded->is_string()) << json::to_compact(reply);
        if (!encoded || !encoded->is_string()) return {};
        auto decoded = crypto::base64_decode(encoded->as_string());
        EXPECT_TRUE(decoded);
        return decoded ? std::string(decoded->begin(), decoded->end()) : std::string();
    }

    // The result is the listing the command replies with, which covers the whole project and not
    // just the files passed in.
    json::Array import(const std::vector<fs::path>& files, std::string_view metadata = "")
    {
        return assets("import_assets", import_args(files, metadata));
    }
    // Runs the real import too: if it unexpectedly succeeds, its files stay in the project and
    // later checks in the same test see them.
    std::string import_error(const std::vector<fs::path>& files, std::string_view metadata = "")
    {
        return error("import_assets", import_args(files, metadata));
    }

    // The names of the files below "assets", sorted.
    std::vector<std::string> asset_files() const
    {
        std::vector<std::string> names;
        // recursive_directory_iterator throws on a folder that does not exist, and a project
        // without imports may have no assets folder yet.
        if (!fs::exists(root() / "assets")) return names;
        // Everything that is not a directory counts, whatever its extension, so a leftover partial
        // copy would show up here as well. Names are relative to assets, for example
        // "intro/A.png".
        for (const auto& entry : fs::recursive_directory_iterator(root() / "assets"))
            if (!entry.is_directory())
                names.push_back(fs::relative(entry.path(), root() / "assets").string());
        // Directory iteration has no defined order, so sorting is what makes comparisons with a
        // fixed list possible.
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    // Builds the argument object by hand. No files gives {"sourcePaths":[]}, and the videoMetadata
    // key is left out entirely when metadata is empty. Metadata is inserted as it stands, so it
    // must already be valid JSON.
    static std::string import_args(const std::vector<fs::path>& files, std::string_view metadata)
    {
        std::string args = R"({"sourcePaths":[)";
        for (size_t i = 0; i < files.size(); ++i)
            args += (i ? "," : "") + json_string(files[i].string());
        args += "]";
        if (!metadata.empty()) args += fmt::format(R"(,"videoMetadata":{})", metadata);
        return args + "}";
    }
};

// A missing or non-string field becomes a "(missing key)" text, so a comparison fails with a
// readable message instead of dereferencing null.
std::string text_of(const json::Value& asset, std::string_view key)
{
    const json::Value* value = asset.find(key);
    return value && value->is_string() ? value->as_string() : "(missing " + std::string(key) + ")";
}

std::vector<std::string> names_of(const json::Array& assets)
{
    std::vector<std::string> names;
    for (const auto& asset : assets)
        names.push_back(text_of(asset, "name"));
    return names;
}

// Compact JSON keeps the expected values short. An asset without the field gives "none", which
// tests use to assert its absence.
std::string dimensions_of(const json::Value& asset)
{
    const json::Value* dimensions = asset.find("dimensions");
    return dimensions ? json::to_compact(*dimensions) : "none";
}

} // namespace

TEST(ImportAssets, TakesOneToThirtyTwoFilesAndRefusesMoreWithoutTouchingAnything)
{
    AssetHarness h;
    // All the sources are copies of this one image and differ only in name. The 32 entries
    // expected below therefore also show that equal content is not merged.
    draw_image(h.picked("seed.png"), 2, 2);
    std::vector<fs::path> files;
    for (int i = 1; i <= 33; ++i) {
        // The two-digit padding makes name order equal to number order. Without it frame10 would
        // sort before frame2, and the front and back checks below would not hold.
        files.push_back(h.picked(fmt::format("frame{:02}.png", i)));
        fs::copy_file(h.picked("seed.png"), files.back());
    }
    EXPECT_EQ(h.import_error(files), "Choose between 1 and 32 assets at a time.");
    EXPECT_EQ(h.import_error({}), "Choose between 1 and 32 assets at a time.");
    EXPECT_TRUE(h.asset_files().empty());
    EXPECT_FALSE(fs::exists(h.root() / "assets.manifest.json"));

    // Dropping frame33.png leaves exactly 32 files, the largest number accepted.
    files.pop_back();
    const auto imported = h.import(files);
    ASSERT_EQ(imported.size(), 32u);
    EXPECT_EQ(text_of(imported.front(), "relativePath"), "assets/frame01.png");
    EXPECT_EQ(text_of(imported.back(), "relativePath"), "assets/frame32.png");
}

TEST(ImportAssets, ADuplicateNameGetsASuffixWithinOneCallAndAcrossCalls)
{
    AssetHarness h;
    // The two images have different widths, so the dimensions in the reply tell which source got
    // which name.
    draw_image(h.picked("Logo.PNG"), 10, 10);
    draw_image(h.picked("other/logo.png"), 20, 10, "blue");

    auto assets = h.import({h.picked("Logo.PNG"), h.picked("other/logo.png")});
    // Names are lowercased, so Logo.PNG takes logo.png and the second source gets the suffix. The
    // listing is sorted and '-' comes before '.', which puts logo-2.png first although it was
    // imported second.
    EXPECT_EQ(names_of(assets), (std::vector<std::string> {"logo-2.png", "logo.png"}));
    EXPECT_EQ(dimensions_of(assets[1]), R"({"width":10,"height":10})");
    EXPECT_EQ(dimensions_of(assets[0]), R"({"width":20,"height":10})");

    // The reply lists everything, earlier imports included.
    assets = h.import({h.picked("Logo.PNG")});
    // With logo.png and logo-2.png both taken, the next free number is 3.
    EXPECT_EQ(names_of(assets), (std::vector<std::string> {"logo-2.png", "logo-3.png", "logo.png"}));
    EXPECT_EQ(text_of(assets[1], "handle"), "@asset:logo-3.png");
    EXPECT_EQ(h.asset_files(), (std::vector<std::string> {"logo-2.png", "logo-3.png", "logo.png"}));
    // A separate listing must equal the import's reply in every field, not only in the names.
    EXPECT_EQ(h.assets("list_assets", "{}"), assets);
}

TEST(ImportAssets, ImagesCarryThePixelSizeAndMediaTypeReadFromTheirFiles)
{
    // The kind and role checked below are recorded for version 2 projects; a version 1 listing has
    // neither.
    AssetHarness h("kestrovan.project.v2");
    draw_image(h.picked("wide.png"), 640, 360);
    draw_image(h.picked("photo.jpeg"), 33, 17);
    draw_image(h.picked("anim.gif"), 5, 7);
    draw_image(h.picked("tile.webp"), 12, 4);
    // The width and height attributes here are deliberately present: the table below still expects
    // no dimensions for an SVG.
    write_bytes(h.picked("icon.svg"), R"(<svg xmlns="http://www.w3.org/2000/svg" width="9" height="9"/>)");

    const auto assets = h.import({h.picked("wide.png"), h.picked("photo.jpeg"), h.picked("anim.gif"),
        h.picked("tile.webp"), h.picked("icon.svg")});
    struct Expected {
        const char* name;
        const char* mime;
        const char* dimensions;
    };
    // Rows follow the name order of the listing, not the order of the import call, because the
    // loop pairs them by index.
    const Expected expected[] = {
        {"anim.gif", "image/gif", R"({"width":5,"height":7})"},
        {"icon.svg", "image/svg+xml", "none"},
        {"photo.jpeg", "image/jpeg", R"({"width":33,"height":17})"},
        {"tile.webp", "image/webp", R"({"width":12,"height":4})"},
        {"wide.png", "image/png", R"({"width":640,"height":360})"},
    };
    // Must stop the test on a mismatch, since the loop indexes both lists with the same counter.
    ASSERT_EQ(assets.size(), std::size(expected));
    for (size_t i = 0; i < assets.size(); ++i) {
        const auto& asset = assets[i];
        EXPECT_EQ(text_of(asset, "name"), expected[i].name);
        EXPECT_EQ(text_of(asset, "mimeType"), expected[i].mime) << expected[i].name;
        EXPECT_EQ(dimensions_of(asset), expected[i].dimensions) << expected[i].name;
        EXPECT_EQ(text_of(asset, "kind"), "image");
        EXPECT_EQ(text_of(asset, "role"), "master");
        EXPECT_EQ(text_of(asset, "absolutePath"), (h.root() / "assets" / expected[i].name).string());
        // The hash and the size are taken from the picked source, so matching values show that the
        // entry describes exactly the content the user chose.
        const auto hash = crypto::sha256_file_hex(h.picked(expected[i].name), test_support::max_read_bytes);
        ASSERT_TRUE(hash);
        EXPECT_EQ(text_of(asset, "sha256"), *hash);
        EXPECT_EQ(asset.find("sizeBytes")->as_unsigned(), fs::file_size(h.picked(expected[i].name)));
    }
    const std::string manifest = read_text(h.root() / "assets.manifest.json");
    // Looks at the file on disk rather than the reply. The space after the colon is part of the
    // match, so this also depends on the manifest's indented layout.
    EXPECT_NE(manifest.find(R"("schema": "kestrovan.assets.v2")"), std::string::npos) << manifest;
}

TEST(ImportAssets, AVideoOfAVersionTwoProjectNeedsItsMetadataAndAFailureLeavesNothingBehind)
{
    AssetHarness h("kestrovan.project.v2");
    // The poster is valid and comes first, so the refusal of the video has to leave the poster out
    // as well.
    draw_image(h.picked("poster.png"), 8, 8);
    write_bytes(h.picked("Clip.MP4"), "video bytes");

    // The message names the destination inside the project, with the lowercased name, and not the
    // picked Clip.MP4.
    EXPECT_EQ(h.import_error({h.picked("poster.png"), h.picked("Clip.MP4")}),
        (h.root() / "assets/clip.mp4").string()
            + " needs portable codec metadata before it can be imported as a synchronized video asset.");
    EXPECT_TRUE(h.asset_files().empty());
    EXPECT_FALSE(fs::exists(h.root() / "assets.manifest.json"));

    // Metadata that fails the check is refused the same way.
    EXPECT_EQ(
        h.import_error({h.picked("poster.png"), h.picked("Clip.MP4")}, R"({"clip.mp4":{"hasAudio":true}})"),
        "Video asset assets/clip.mp4 contains invalid portable timing, dimensions, rotation, or codec "
        "metadata.");
    EXPECT_TRUE(h.asset_files().empty());

    // Keyed by the path as given, the video is recorded from its metadata.
    const std::string metadata = fmt::format(
        "{{{}:{}}}", json_string(h.picked("Clip.MP4").string()), test_support::valid_video_metadata);
    const auto assets = h.import({h.picked("poster.png"), h.picked("Clip.MP4")}, metadata);
    ASSERT_EQ(names_of(assets), (std::vector<std::string> {"clip.mp4", "poster.png"}));
    EXPECT_EQ(text_of(assets[0], "kind"), "video");
    EXPECT_EQ(text_of(assets[0], "mimeType"), "video/mp4");
    // The file holds only the text "video bytes", so the size can come from nowhere but the
    // supplied metadata.
    EXPECT_EQ(dimensions_of(assets[0]), R"({"width":1920,"height":1080})");
    ASSERT_NE(assets[0].find("video"), nullptr);
    EXPECT_EQ(*assets[0].find("video"), *json::parse(test_support::valid_video_metadata));
}

TEST(ImportAssets, BadSourcesAreRefusedBeforeAnythingIsCopied)
{
    AssetHarness h;
    // Each case passes this valid image ahead of the bad source, so an import that copied as it
    // went would leave good.png behind.
    draw_image(h.picked("good.png"), 4, 4);
    write_bytes(h.picked("empty.png"), "");
    write_bytes(h.picked("notes.txt"), "text");
    // The image extension on a folder makes sure it is the file kind that gets refused, not the
    // name.
    fs::create_directories(h.picked("folder.png"));
    // One byte over the limit: 512 * 1024 * 1024 is 536,870,912.
    write_sparse(h.picked("huge.png"), 536'870'913);
    const fs::path missing = h.picked("missing.png");

    struct Case {
        fs::path source;
        std::string error;
    };
    const Case cases[] = {
        {missing,
            "Could not open selected asset " + missing.string() + ": No such file or directory (os error 2)"},
        {h.picked("empty.png"),
            h.picked("empty.png").string() + " is not a non-empty file under the 512 MB asset limit."},
        {h.picked("folder.png"),
            h.picked("folder.png").string() + " is not a non-empty file under the 512 MB asset limit."},
        {h.picked("huge.png"),
            h.picked("huge.png").string() + " is not a non-empty file under the 512 MB asset limit."},
        {h.picked("notes.txt"),
            "Assets must be PNG, JPEG, WEBP, GIF, SVG, GLB, GLTF, MP4, WEBM, or MOV files."},
    };
    // The cases share one project, which works because each of them must leave the assets folder
    // empty for the next.
    for (const auto& c : cases) {
        EXPECT_EQ(h.import_error({h.picked("good.png"), c.source}), c.error);
        EXPECT_TRUE(h.asset_files().empty()) << c.source;
    }
    EXPECT_FALSE(fs::exists(h.root() / "assets.manifest.json"));
}

TEST(ImportAssets, AFinalListingThatRefusesTheManifestUndoesTheImport)
{
    AssetHarness h;
    // Two 72-character stems: the second copy's "-2" name sanitises back to the first one's handle.
    const std::string stem(72, 'a');
    draw_image(h.picked(stem + ".png"), 3, 3);
    draw_image(h.picked("b/" + stem + ".png"), 3, 3, "blue");
    draw_image(h.picked("keep.png"), 3, 3);
    // An earlier import gives the project a file and a manifest, so the checks below can tell
    // undoing this import apart from wiping everything.
    h.import({h.picked("keep.png")});
    const std::string manifest_before = read_text(h.root() / "assets.manifest.json");

    EXPECT_EQ(h.import_error({h.picked(stem + ".png"), h.picked("b/" + stem + ".png")}),
        "Asset handle @asset:" + stem + ".png appears more than once.");
    EXPECT_EQ(h.asset_files(), std::vector<std::string> {"keep.png"});
    // Comparing the full text catches any change to the manifest, including one that would still
    // list the same asset.
    EXPECT_EQ(read_text(h.root() / "assets.manifest.json"), manifest_before);
}

TEST(ImportAssets, CopiesWhoseFolderCannotGoToDiskAreNoImport)
{
    // Setting an empty folder and error 0 arms no failure. The call serves here as a probe, as it
    // returns false when the hooks are not built in.
    if (!files::fail_folder_flushes({}, 0)) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    // The flush of the copies' names fails after the last copy took its name; a video of a
    // version-2 project was listed in the manifest before its copy took its name.
    struct Case {
        const char* schema;
        std::vector<std::string> picked;
        bool video_metadata;
    };
    const Case cases[] = {
        {"kestrovan.project.v1", {"logo.png", "other.png"}, false},
        {"kestrovan.project.v2", {"logo.png", "clip.mp4"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.schema);
        AssetHarness h(c.schema);
        draw_image(h.picked("keep.png"), 3, 3);
        draw_image(h.picked("logo.png"), 3, 3);
        draw_image(h.picked("other.png"), 3, 3, "blue");
        write_bytes(h.picked("clip.mp4"), "video bytes");
        h.import({h.picked("keep.png")});
        const std::string manifest_before = read_text(h.root() / "assets.manifest.json");

        std::vector<fs::path> picked;
        for (const auto& name : c.picked)
            picked.push_back(h.picked(name));
        // Only the version 2 case brings a video, so only it needs metadata. The other case passes
        // an empty string and the argument is left out.
        const std::string metadata = c.video_metadata
            ? fmt::format(R"({{"clip.mp4":{}}})", test_support::valid_video_metadata)
            : std::string();
        // Resolving links in the root first keeps the folder given to the hook and the path in the
        // expected message in the same spelling, even if the temporary folder is reached through a
        // link.
        const fs::path assets = fs::canonical(h.root()) / "assets";
        files::fail_folder_flushes(assets, EIO);
        const std::string error = h.import_error(picked, metadata);
        // The hook is not tied to the harness, so it is cleared right after the import. Otherwise
        // it would stay armed for the checks and the next case.
        files::fail_folder_flushes({}, 0);
        // The error names the last copy: other.png in the first case and clip.mp4 in the second.
        EXPECT_EQ(error, files::io_error("flush directory of", assets / c.picked.back(), os_error_text(EIO)));
        // No entry is left without its file, and no copy without its entry: the import is undone.
        test_support::expect_listed_whole(h.root());
        // Manifest paths start with "assets/", so they are made relative to match asset_files().
        // Checking both lists against each other covers stray copies and stray entries alike.
        std::vector<std::string> listed;
        for (const auto& [path, sha256] : test_support::manifest_entries(h.root()))
            listed.push_back(fs::relative(path, "assets").string());
        EXPECT_EQ(h.asset_files(), listed);
        EXPECT_EQ(h.asset_files(), std::vector<std::string> {"keep.png"});
        EXPECT_EQ(read_text(h.root() / "assets.manifest.json"), manifest_before);
    }
}

TEST(ListAssets, ListsFilesAtAnyDepthByNameIgnoringCaseAndSkipsUnknownTypes)
{
    AssetHarness h;
    draw_image(h.root() / "assets/b.png", 2, 2);
    draw_image(h.root() / "assets/intro/A.png", 3, 3);
    draw_image(h.root() / "assets/a.jpg", 4, 4);
    write_bytes(h.root() / "assets/notes.txt", "skip me");
    write_bytes(h.root() / "assets/.DS_Store", "skip me too");

    const auto assets = h.assets("list_assets", "{}");
    // Sorting goes by file name without case, not by path: a byte-wise sort would put A.png first,
    // and a sort by path would put intro/A.png last.
    EXPECT_EQ(names_of(assets), (std::vector<std::string> {"a.jpg", "A.png", "b.png"}));
    EXPECT_EQ(text_of(assets[1], "relativePath"), "assets/intro/A.png");
    EXPECT_EQ(text_of(assets[1], "handle"), "@asset:a.png");
    // Version 1 keeps no kind or role.
    EXPECT_EQ(assets[0].find("kind"), nullptr);
    EXPECT_EQ(assets[0].find("role"), nullptr);
    EXPECT_EQ(h.assets("list_assets", "{}"), assets);

    // The link's target is an ordinary image inside assets, yet the whole listing is refused
    // rather than the link being skipped.
    fs::create_symlink(h.root() / "assets/b.png", h.root() / "assets/intro/link.png");
    EXPECT_EQ(h.error("list_assets", "{}"),
        "Asset paths cannot contain symbolic links: " + (h.root() / "assets/intro/link.png").string() + ".");
}

TEST(ReadProjectAsset, RepliesWithTheRawBytesOfAFileBelowAssets)
{
    AssetHarness h;
    std::string bytes = "\x89PNG\r\n\x1a\n";
    // The explicit length of 10 is needed because the data starts with a NUL, where a plain C
    // string would end. NUL and non-text bytes show that the reply carries the content unchanged.
    bytes += std::string("\0\xff\x10 binary", 10);
    write_bytes(h.root() / "assets/intro/logo.png", bytes);
    EXPECT_EQ(h.bytes("read_project_asset", R"({"relativePath":"assets/intro/logo.png"})"), bytes);
    // A raw reply has no "reply" field, which is how it differs from the JSON commands.
    EXPECT_EQ(
        h.call("read_project_asset", R"({"relativePath":"assets/intro/logo.png"})").find("reply"), nullptr);
}

TEST(ReadProjectAsset, PathsOutsideAssetsAndLinksThatLeadOutAreRefused)
{
    AssetHarness h;
    write_bytes(h.root() / "assets/empty.png", "");
    fs::create_directories(h.root() / "assets/folder.png");
    write_bytes(h.picked("secret.png"), "secret");
    // The two links lead to different places and get different errors: away.png leaves the project
    // altogether, while project.png stays inside the project but leaves assets.
    fs::create_symlink(h.picked("secret.png"), h.root() / "assets/away.png");
    fs::create_symlink(h.root() / "project.json", h.root() / "assets/project.png");

    const std::string root = h.root().string();
    struct Case {
        const char* path;
        std::string error;
    };
    // The first two paths are refused for their spelling. The rest are well spelled and fail only
    // once they are resolved or the file itself is looked at.
    const Case cases[] = {
        {"assets/../project.json",
            R"(Asset path "assets/../project.json" must be a normalized project-relative path below assets/.)"},
        {"project.json",
            R"(Asset path "project.json" must be a normalized project-relative path below assets/.)"},
        {"assets/away.png",
            "Project file " + root + "/assets/away.png resolves outside the selected project folder."},
        {"assets/project.png",
            R"(Asset path "assets/project.png" resolves outside the project's assets folder.)"},
        {"assets/missing.png",
            "Could not resolve " + root + "/assets/missing.png: No such file or directory (os error 2)"},
        {"assets/empty.png",
            root + "/assets/empty.png is not a non-empty file under the 512 MB asset limit."},
        {"assets/folder.png",
            root + "/assets/folder.png is not a non-empty file under the 512 MB asset limit."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(h.error("read_project_asset", fmt::format(R"({{"relativePath":{}}})", json_string(c.path))),
            c.error)
            << c.path;
}

TEST(AssetCommands, WithoutAProjectOnlyTheSourceReadWorks)
{
    // The project folder exists on disk but is not activated, so the commands must go by the
    // application's state and not by the folder.
    AssetHarness h("kestrovan.project.v1", false);
    write_bytes(h.picked("pick.png"), "picked bytes");
    EXPECT_EQ(h.error("list_assets", "{}"), "Open or create a project first.");
    EXPECT_EQ(h.error("read_project_asset", R"({"relativePath":"assets/logo.png"})"),
        "Open or create a project first.");
    EXPECT_EQ(h.import_error({h.picked("pick.png")}), "Open or create a project first.");
    EXPECT_EQ(h.bytes("read_source_asset_bytes",
                  fmt::format(R"({{"path":{}}})", json_string(h.picked("pick.png").string()))),
        "picked bytes");
}

TEST(ReadSourceAssetBytes, ReadsAPickedFileThroughLinksAndRefusesEverythingElse)
{
    AssetHarness h;
    std::string bytes(70'000, '\0');
    // 7 and 256 share no factor, so the pattern runs through all 256 byte values before repeating.
    // NUL, line breaks and bytes above 127 are all covered.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7);
    write_bytes(h.picked("big.png"), bytes);
    // Unlike links below assets, a link the user picks is followed, and the target's bytes are
    // returned.
    fs::create_symlink(h.picked("big.png"), h.picked("alias.png"));
    write_bytes(h.picked("empty.png"), "");
    fs::create_directories(h.picked("folder"));
    // Sparse, so a file above the 536,870,912 byte limit costs almost nothing to create on file
    // systems that support it.
    write_sparse(h.picked("film.mov"), 600'000'000);
    const auto args
        = [](const fs::path& path) { return fmt::format(R"({{"path":{}}})", json_string(path.string())); };

    EXPECT_EQ(h.bytes("read_source_asset_bytes", args(h.picked("big.png"))), bytes);
    EXPECT_EQ(h.bytes("read_source_asset_bytes", args(h.picked("alias.png"))), bytes);
    EXPECT_EQ(h.error("read_source_asset_bytes", args(h.picked("empty.png"))),
        h.picked("empty.png").string() + " is not a non-empty file under the 512 MB asset limit.");
    EXPECT_EQ(h.error("read_source_asset_bytes", args(h.picked("folder"))),
        h.picked("folder").string() + " is not a non-empty file under the 512 MB asset limit.");
    EXPECT_EQ(h.error("read_source_asset_bytes", args(h.picked("film.mov"))),
        h.picked("film.mov").string() + " is not a non-empty file under the 512 MB asset limit.");
    EXPECT_EQ(h.error("read_source_asset_bytes", args(h.picked("missing.png"))),
        "Could not open source asset " + h.picked("missing.png").string()
            + ": No such file or directory (os error 2)");
}

TEST(AssetCommands, OpeningAProjectRecordsFilesAddedInSubFoldersSinceTheManifestWasWritten)
{
    // Left closed so that opening goes through the open_project command, the step under test.
    AssetHarness h("kestrovan.project.v1", false);
    draw_image(h.root() / "assets/intro/logo.png", 6, 6);
    const std::string open = fmt::format(R"({{"projectPath":{}}})", json_string(h.root().string()));
    // The message after << is evaluated only on failure, so the command is sent a second time only
    // then, to get its error text.
    ASSERT_NE(h.call("open_project", open).find("reply"), nullptr) << h.error("open_project", open);
    EXPECT_NE(read_text(h.root() / "assets.manifest.json").find("assets/intro/logo.png"), std::string::npos);

    // Only the sub-folder gets newer than the manifest when a file lands in it.
    test_support::set_folder_times(h.root() / "assets", 1000);
    test_support::set_mtime(h.root() / "assets.manifest.json", 2000);
    draw_image(h.root() / "assets/intro/title.png", 6, 6);
    // Confirms the setup: the top folder still looks older (1000) than the manifest (2000). A
    // check of that folder alone would find nothing new, so title.png can only be noticed by
    // looking into intro.
    ASSERT_EQ(test_support::mtime_of(h.root() / "assets"), 1000);
    ASSERT_NE(h.call("open_project", open).find("reply"), nullptr);
    EXPECT_NE(read_text(h.root() / "assets.manifest.json").find("assets/intro/title.png"), std::string::npos);
}
