// cloud_import_website end to end: a signed-in application with an open project asks the fake
// cloud to import a site, whose profile points at image URLs that the same fake serves.

#include "cloud/library/website_import.h"
#include "platform/crypto.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/write_watch.h"
#include "project/asset_import.h"
#include "project/assets_store.h"
#include "project/held_import.h"
#include "project/leftovers.h"
#include "project/project_lock.h"
#include "support/asset_manifest_checks.h"
#include "support/sync_world.h"
#include "support/write_log.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>

namespace fs = std::filesystem;
using test_support::FakeWebsiteCloud;
using test_support::folder_tree;
using test_support::read_text;
using test_support::SyncWorld;
using test_support::write_text;

namespace {

// Enough of a PNG for the project's pixel-size reader: the signature and the header chunk, then
// `fill` to make files of different bytes.
std::string png(uint32_t width, uint32_t height, std::string_view fill = "pixels")
{
    std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (uint32_t value : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<char>((value >> shift) & 0xff));
    bytes.append("\x08\x06\0\0\0", 5);
    bytes.append(fill);
    return bytes;
}

json::Value record(std::string_view ref, std::string_view path, std::string url,
    std::string_view mime = "image/png", uint32_t width = 4, uint32_t height = 3)
{
    return json::Object {{"assetRef", std::string(ref)}, {"path", std::string(path)},
        {"serveUrl", std::move(url)}, {"mimeType", std::string(mime)}, {"width", width}, {"height", height}};
}

class WebsiteWorld : public SyncWorld {
public:
    explicit WebsiteWorld(std::vector<std::pair<std::string, std::string>> assets = {})
        : SyncWorld({"intro"}, std::move(assets))
    {
        // As in any project that was changed before: the lock's folder exists, so that comparing
        // the project's files shows what an import wrote and nothing else.
        const auto lock = project::lock_project(root());
    }

    FakeWebsiteCloud& website() { return cloud.website; }

    // The cloud answers with this profile (wrapped as {"profile": …, "workspace": "w"}).
    void answer(json::Value profile)
    {
        website().import_with(
            {200, json::to_compact(json::Object {{"profile", std::move(profile)}, {"workspace", "w"}})});
    }
    void serve(const std::string& name, std::string bytes, std::string type = "image/png")
    {
        website().image(name, {.bytes = std::move(bytes), .content_type = std::move(type)});
    }
    Result<json::Value> import()
    {
        return command("cloud_import_website",
            json::Object {{"workspaceId", "workspace-1"}, {"url", "https://acme.example"}});
    }
    json::Value manifest() { return json::parse(read_text(root() / "assets.manifest.json")).value(); }
    // The manifest entry of `path`, or null.
    json::Value entry(std::string_view path)
    {
        const json::Value read = manifest();
        for (const json::Value& entry : read.find("assets")->as_array())
            if (entry.find("path")->as_string() == path) return entry;
        return json::Value();
    }
    std::map<std::string, std::string> project_files() { return folder_tree(root()); }
    // The import fails with `error` and leaves every file of the project as it was.
    void expect_refused(std::string_view error)
    {
        const auto before = project_files();
        auto reply = import();
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), error);
        EXPECT_EQ(project_files(), before);
    }
};

TEST(WebsiteImport, LogoAndImagesLandAsReferenceImagesAndTheProfileListsTheirPaths)
{
    WebsiteWorld world;
    world.serve("logo", png(64, 32, "logo"));
    world.serve("hero", png(8, 6, "hero"), "image/jpeg");
    world.serve("team", png(5, 5, "team"));
    auto& site = world.website();
    const json::Value profile = json::Object {{"name", "Acme"}, {"localAssetPaths", "stale"},
        {"logo",
            record("@asset:acme-logo.png", "assets/website/logo.png", site.image_url("logo"), "image/png", 64,
                32)},
        {"images",
            json::Array {record("@asset:hero.png", "assets/website/hero.png", site.image_url("hero"),
                             "image/jpeg", 8, 6),
                record("@asset:team.png", "assets/team.png", site.image_url("team"), "image/png", 5, 5)}},
        {"colors", json::Array {"#ff0000"}}};
    world.answer(profile);

    auto reply = world.import();
    ASSERT_TRUE(reply) << reply.error();

    // The request to the cloud: the session's bearer, the two arguments in this order.
    const auto imports = site.requests(FakeWebsiteCloud::import_path);
    ASSERT_EQ(imports.size(), 1u);
    EXPECT_EQ(imports[0].body, R"({"workspaceId":"workspace-1","url":"https://acme.example"})");
    EXPECT_EQ(imports[0].header("Authorization"), "Bearer access-1");

    // Each image asked for with its own type, without the cloud's credentials or headers.
    const auto images = site.image_requests();
    ASSERT_EQ(images.size(), 3u);
    const std::vector<std::string> accepts {"image/png", "image/jpeg", "image/png"};
    for (size_t i = 0; i < images.size(); ++i) {
        EXPECT_EQ(images[i].header("Accept"), accepts[i]);
        EXPECT_FALSE(images[i].has_header("Authorization"));
        EXPECT_FALSE(images[i].has_header("X-Kestrovan-Desktop-Version"));
    }

    EXPECT_EQ(read_text(world.root() / "assets/website/logo.png"), png(64, 32, "logo"));
    EXPECT_EQ(read_text(world.root() / "assets/website/hero.png"), png(8, 6, "hero"));
    EXPECT_EQ(read_text(world.root() / "assets/team.png"), png(5, 5, "team"));

    const json::Value logo = world.entry("assets/website/logo.png");
    ASSERT_TRUE(logo.is_object());
    EXPECT_EQ(logo.find("handle")->as_string(), "@asset:acme-logo.png");
    EXPECT_TRUE(logo.find("id")->as_string().starts_with("asset-"));
    EXPECT_EQ(logo.find("sha256")->as_string(), crypto::sha256_hex(png(64, 32, "logo")));
    EXPECT_EQ(logo.find("byteLength")->as_unsigned(), png(64, 32, "logo").size());
    EXPECT_EQ(logo.find("kind")->as_string(), "image");
    EXPECT_EQ(logo.find("role")->as_string(), "master");
    EXPECT_EQ(json::to_compact(*logo.find("dimensions")), R"({"width":64,"height":32})");
    EXPECT_EQ(json::to_compact(*logo.find("metadata")), R"({"source":"website-reference"})");
    EXPECT_FALSE(logo.find("sourceHandle"));
    EXPECT_FALSE(logo.find("video"));

    // The answer comes back whole; the paths replace the stale member in place, the count is added.
    const json::Value expected = json::Object {
        {"profile",
            json::Object {{"name", "Acme"},
                {"localAssetPaths",
                    json::Array {"assets/website/logo.png", "assets/website/hero.png", "assets/team.png"}},
                {"logo", *profile.find("logo")}, {"images", *profile.find("images")},
                {"colors", json::Array {"#ff0000"}}, {"downloadedAssetCount", 3}}},
        {"workspace", "w"}};
    EXPECT_EQ(json::to_compact(*reply), json::to_compact(expected));
}

TEST(WebsiteImport, ASecondIdenticalImportWritesNothingAndKeepsTheEntryIds)
{
    WebsiteWorld world;
    world.serve("logo", png(4, 3, "logo"));
    world.serve("hero", png(4, 3, "hero"));
    auto& site = world.website();
    world.answer(json::Object {{"logo", record("@asset:logo.png", "assets/logo.png", site.image_url("logo"))},
        {"images", json::Array {record("@asset:hero.png", "assets/hero.png", site.image_url("hero"))}}});

    auto first = world.import();
    ASSERT_TRUE(first) << first.error();
    const auto files = world.project_files();
    const auto stamp = fs::last_write_time(world.root() / "assets/logo.png");

    auto second = world.import();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(world.project_files(), files);
    EXPECT_EQ(fs::last_write_time(world.root() / "assets/logo.png"), stamp);
    EXPECT_EQ(json::to_compact(*second->find("profile")->find("localAssetPaths")),
        R"(["assets/logo.png","assets/hero.png"])");
    EXPECT_EQ(site.image_requests().size(), 4u);
}

TEST(WebsiteImport, AProfileWithoutImagesRepliesWithEmptyPathsAndDoesNotReadTheManifest)
{
    for (const json::Value& profile :
        {json::Value(json::Object {{"name", "Acme"}}), json::Value(json::Object {{"images", nullptr}})}) {
        WebsiteWorld world;
        // Without the manifest a read would fail; nothing here may need it.
        fs::remove(world.root() / "assets.manifest.json");
        world.answer(profile);
        auto reply = world.import();
        ASSERT_TRUE(reply) << reply.error();
        const json::Value* out = reply->find("profile");
        EXPECT_EQ(json::to_compact(*out->find("localAssetPaths")), "[]");
        EXPECT_EQ(out->find("downloadedAssetCount")->as_unsigned(), 0u);
        EXPECT_FALSE(fs::exists(world.root() / "assets.manifest.json"));
    }
}

struct Refusal {
    const char* name;
    // The profile, given the image URL the fake serves as "good".
    std::function<json::Value(const std::string& good)> profile;
    std::string error;
    size_t image_requests;
};

TEST(WebsiteImport, EachRefusalWritesNothing)
{
    const std::string good_bytes = png(4, 3);
    const std::string long_ref = "@asset:" + std::string(121, 'a');
    const std::vector<Refusal> refusals {
        {"no profile", [](const std::string&) { return json::Value("none"); },
            "Website import did not return a profile.", 0},
        {"null logo",
            [](const std::string&) {
                return json::Object {{"logo", nullptr}};
            },
            "Website logo download metadata is invalid: invalid type: null, expected struct "
            "WebsiteProfileAssetDownload",
            0},
        {"image without height",
            [](const std::string& good) {
                json::Value image = record("@asset:a.png", "assets/a.png", good);
                image.as_object().swap_remove("height");
                return json::Object {{"images", json::Array {image}}};
            },
            "Website image download metadata is invalid: missing field `height`", 0},
        {"bare prefix",
            [](const std::string& good) {
                return json::Object {{"logo", record("@asset:", "assets/a.png", good)}};
            },
            "Website asset returned an invalid portable handle.", 0},
        {"space in handle",
            [](const std::string& good) {
                return json::Object {{"logo", record("@asset:a b.png", "assets/a.png", good)}};
            },
            "Website asset returned an invalid portable handle.", 0},
        {"slash in handle",
            [](const std::string& good) {
                return json::Object {{"logo", record("@asset:a/b.png", "assets/a.png", good)}};
            },
            "Website asset returned an invalid portable handle.", 0},
        {"128-byte handle",
            [&](const std::string& good) {
                return json::Object {{"logo", record(long_ref, "assets/a.png", good)}};
            },
            "Website asset returned an invalid portable handle.", 0},
        {"blank serve URL",
            [](const std::string&) {
                return json::Object {{"logo", record("@asset:a.png", "assets/a.png", " \t")}};
            },
            "Website asset @asset:a.png is unavailable for download.", 0},
        {"video type",
            [](const std::string& good) {
                return json::Object {{"logo", record("@asset:a.png", "assets/a.png", good, "video/mp4")}};
            },
            "Website asset @asset:a.png has invalid image metadata.", 0},
        {"zero width",
            [](const std::string& good) {
                return json::Object {
                    {"logo", record("@asset:a.png", "assets/a.png", good, "image/png", 0, 3)}};
            },
            "Website asset @asset:a.png has invalid image metadata.", 0},
        {"header injection in the type",
            [](const std::string& good) {
                return json::Object {
                    {"logo", record("@asset:a.png", "assets/a.png", good, "image/png\r\nX-Injected: 1")}};
            },
            "Website asset @asset:a.png has invalid image metadata.", 0},
        {"delete byte in the type",
            [](const std::string& good) {
                return json::Object {{"logo", record("@asset:a.png", "assets/a.png", good, "image/png\x7f")}};
            },
            "Website asset @asset:a.png has invalid image metadata.", 0},
        {"path outside assets",
            [](const std::string& good) {
                return json::Object {{"logo", record("@asset:a.png", "scenes/logo.png", good)}};
            },
            R"(Cloud revision contains unsafe path "scenes/logo.png".)", 0},
        {"path climbing out",
            [](const std::string& good) {
                return json::Object {{"logo", record("@asset:a.png", "assets/../project.json", good)}};
            },
            R"(Cloud revision contains unsafe path "assets/../project.json".)", 0},
        {"plain http to another host",
            [](const std::string&) {
                return json::Object {
                    {"logo", record("@asset:a.png", "assets/a.png", "http://images.example/a.png")}};
            },
            "Website assets must use a secure Cloud download URL.", 0},
        {"another scheme",
            [](const std::string&) {
                return json::Object {
                    {"logo", record("@asset:a.png", "assets/a.png", "ftp://images.example/a.png")}};
            },
            "Website assets must use a secure Cloud download URL.", 0},
        {"not a URL",
            [](const std::string&) {
                return json::Object {
                    {"logo", record("@asset:a.png", "assets/a.png", "https://exa mple.com/a.png")}};
            },
            "Website asset URL is invalid: invalid URL", 0},
        {"a later image failing its download",
            [](const std::string& good) {
                return json::Object {{"logo", record("@asset:a.png", "assets/a.png", good)},
                    {"images",
                        json::Array {record(
                            "@asset:b.png", "assets/b.png", good.substr(0, good.rfind('/')) + "/missing")}}};
            },
            "Could not download @asset:b.png: Cloud returned 404 Not Found.", 2},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        WebsiteWorld world;
        world.serve("good", good_bytes);
        world.answer(refusal.profile(world.website().image_url("good")));
        world.expect_refused(refusal.error);
        EXPECT_EQ(world.website().image_requests().size(), refusal.image_requests);
    }
}

TEST(WebsiteImport, AnImageRefusedForItsResponseLeavesNothingWritten)
{
    struct Case {
        const char* name;
        FakeWebsiteCloud::Image image;
        std::string error;
    };
    const std::vector<Case> cases {
        {"declared above the limit", {.declared_length = 26'214'401},
            "Website asset @asset:a.png exceeds the 25MB Desktop reference limit."},
        {"empty body", {.bytes = ""}, "Website asset @asset:a.png must contain between 1 byte and 25MB."},
        {"server error", {.bytes = "x", .status = 503},
            "Could not download @asset:a.png: Cloud returned 503 Service Unavailable."},
        // Storage may not send the request elsewhere, not even back to itself.
        {"redirect", {.bytes = "x", .status = 302, .location = "/website/good"},
            "Could not download @asset:a.png: Cloud returned 302 Found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WebsiteWorld world;
        world.website().image("a", c.image);
        world.serve("good", png(4, 3));
        world.answer(
            json::Object {{"logo", record("@asset:a.png", "assets/a.png", world.website().image_url("a"))}});
        world.expect_refused(c.error);
    }
}

TEST(WebsiteImport, AChunkedImageIsStoppedAtTheFirstBytePastTheLimit)
{
    WebsiteWorld world;
    // 30 MiB without a length, and then the response stays open: a reader that waits for the end
    // of the body would wait until its time limit and report a read failure instead.
    world.website().image("big", {.chunked = true, .streamed = 30 * 1024 * 1024, .hold_open = true});
    world.answer(json::Object {
        {"logo", record("@asset:big.png", "assets/big.png", world.website().image_url("big"))}});
    world.expect_refused("Website asset @asset:big.png must contain between 1 byte and 25MB.");
}

TEST(WebsiteImport, AnImageOfExactlyTheLimitWithoutALengthIsAccepted)
{
    WebsiteWorld world;
    std::string bytes = png(4, 3);
    bytes.resize(26'214'400, 'z');
    world.website().image("edge", {.bytes = bytes, .chunked = true});
    world.answer(json::Object {
        {"logo", record("@asset:edge.png", "assets/edge.png", world.website().image_url("edge"))}});
    auto reply = world.import();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(fs::file_size(world.root() / "assets/edge.png"), 26'214'400u);
}

TEST(WebsiteImport, HandleAndPathMatchingDifferentEntriesOrOnlyOneOfThemAreConflicts)
{
    struct Case {
        const char* name;
        std::string ref;
        std::string path;
        std::string error;
    };
    // The project holds logo.png (handle "@asset:logo.png") and mark.png.
    const std::vector<Case> cases {
        {"handle of one entry, path of another", "@asset:logo.png", "assets/mark.png",
            "Website asset @asset:logo.png conflicts with an existing local asset path."},
        {"handle in use, path free", "@asset:logo.png", "assets/new.png",
            "Website asset @asset:logo.png conflicts with an unsynchronized local asset. Sync the project "
            "and "
            "import the website again."},
        {"path in use, handle free", "@asset:other.png", "assets/logo.png",
            "Website asset @asset:other.png conflicts with an unsynchronized local asset. Sync the project "
            "and "
            "import the website again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WebsiteWorld world({{"logo.png", png(2, 2, "local logo")}, {"mark.png", png(2, 2, "local mark")}});
        world.serve("a", png(4, 3));
        world.answer(json::Object {{"logo", record(c.ref, c.path, world.website().image_url("a"))}});
        world.expect_refused(c.error);
    }
}

TEST(WebsiteImport, AnImageMatchingAnEntryByHandleAndPathReplacesItAndKeepsItsId)
{
    WebsiteWorld world({{"logo.png", png(2, 2, "local logo")}});
    const std::string id = world.entry("assets/logo.png").find("id")->as_string();
    world.serve("a", png(4, 3, "site logo"));
    world.answer(json::Object {
        {"logo", record("@asset:logo.png", "assets/logo.png", world.website().image_url("a"))}});
    auto reply = world.import();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(read_text(world.root() / "assets/logo.png"), png(4, 3, "site logo"));
    const json::Value entry = world.entry("assets/logo.png");
    EXPECT_EQ(entry.find("id")->as_string(), id);
    EXPECT_EQ(entry.find("sha256")->as_string(), crypto::sha256_hex(png(4, 3, "site logo")));
    EXPECT_EQ(json::to_compact(*entry.find("metadata")), R"({"source":"website-reference"})");
}

TEST(WebsiteImport, AnEntryAtTheImagesPathWithTheImagesBytesIsTakenOverWhateverItsHandle)
{
    // What an import stopped before its manifest write leaves once a rescan recorded its file: the
    // site's bytes at the site's path, under a handle made from the path.
    const std::string site_logo = png(4, 3, "site logo");
    WebsiteWorld world({{"logo.png", site_logo}});
    const std::string id = world.entry("assets/logo.png").find("id")->as_string();
    world.serve("a", site_logo);
    world.answer(json::Object {
        {"logo", record("@asset:acme-logo.png", "assets/logo.png", world.website().image_url("a"))}});
    auto reply = world.import();
    ASSERT_TRUE(reply) << reply.error();
    const json::Value entry = world.entry("assets/logo.png");
    EXPECT_EQ(entry.find("id")->as_string(), id);
    EXPECT_EQ(entry.find("handle")->as_string(), "@asset:acme-logo.png");
    EXPECT_EQ(json::to_compact(*entry.find("metadata")), R"({"source":"website-reference"})");
    EXPECT_EQ(world.manifest().find("assets")->as_array().size(), 1u);
}

TEST(WebsiteImport, AFailedValidationPutsTheAssetsAndTheManifestBackByteForByte)
{
    // The site's second image differs from the local logo only by case, which the project's
    // manifest rules refuse once everything is written.
    WebsiteWorld world({{"logo.png", png(2, 2, "local logo")}});
    world.serve("logo", png(4, 3, "site logo"));
    world.serve("shout", png(4, 3, "shouting"));
    auto& site = world.website();
    world.answer(json::Object {{"logo", record("@asset:logo.png", "assets/logo.png", site.image_url("logo"))},
        {"images",
            json::Array {record("@asset:brand.png", "assets/new/LOGO.png", site.image_url("shout")),
                record("@asset:LOGO.png", "assets/LOGO.png", site.image_url("shout"))}}});
    world.expect_refused("Downloaded website assets did not pass local validation: Asset handle "
                         "@asset:logo.png appears more than once.");
}

// An install that the project's manifest rules refuse is refused before its first change: no file
// of the project takes a new name on the way (none is written and then put back).
TEST(WebsiteImport, AnInstallTheManifestRulesRefuseWritesNothingInTheProject)
{
    std::mutex mutex;
    std::vector<fs::path> named;
    if (!files::watch_writes([&](files::WriteStep step, const fs::path& target) {
            std::lock_guard lock(mutex);
            if (step == files::WriteStep::Named) named.push_back(target);
        }))
        GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    struct Restore {
        ~Restore() { files::watch_writes({}); }
    } restore;
    WebsiteWorld world({{"logo.png", png(2, 2, "local logo")}});
    world.serve("logo", png(4, 3, "site logo"));
    world.serve("shout", png(4, 3, "shouting"));
    auto& site = world.website();
    world.answer(json::Object {{"logo", record("@asset:logo.png", "assets/logo.png", site.image_url("logo"))},
        {"images",
            json::Array {record("@asset:brand.png", "assets/new/LOGO.png", site.image_url("shout")),
                record("@asset:LOGO.png", "assets/LOGO.png", site.image_url("shout"))}}});
    {
        std::lock_guard lock(mutex);
        named.clear();
    }
    world.expect_refused("Downloaded website assets did not pass local validation: Asset handle "
                         "@asset:logo.png appears more than once.");
    files::watch_writes({});
    std::lock_guard lock(mutex);
    for (const fs::path& target : named)
        EXPECT_FALSE(target.native().starts_with(world.root().native())) << target << " was written";
}

TEST(WebsiteImport, AFolderLinkLeadingOutOfTheProjectIsRefusedWithNothingWrittenOutside)
{
    WebsiteWorld world;
    const fs::path outside = world.harness.home() / "outside";
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, world.root() / "assets/sub");
    world.serve("a", png(4, 3));
    world.answer(json::Object {
        {"logo", record("@asset:a.png", "assets/sub/deeper/a.png", world.website().image_url("a"))}});
    world.expect_refused(
        R"(Asset path "assets/sub/deeper/a.png" resolves outside the project's assets folder.)");
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST(WebsiteImport, AnAssetsFolderThatIsItselfALinkIsRefused)
{
    WebsiteWorld world;
    const fs::path outside = world.harness.home() / "outside-assets";
    fs::rename(world.root() / "assets", outside);
    fs::create_directory_symlink(outside, world.root() / "assets");
    world.serve("a", png(4, 3));
    world.answer(
        json::Object {{"logo", record("@asset:a.png", "assets/a.png", world.website().image_url("a"))}});

    auto reply = world.import();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), R"(Asset path "assets/a.png" resolves outside the project's assets folder.)");
    EXPECT_FALSE(fs::exists(outside / "a.png"));
}

// A file copied into "assets" as the install's manifest takes its name is listed by the listing
// that follows, which so rewrites the manifest: the record then names the manifest that landed.
TEST(WebsiteImport, TheRecordNamesTheManifestThatTheFinalListingRewrote)
{
    WebsiteWorld world;
    world.serve("a", png(4, 3, "site"));
    world.answer(json::Object {
        {"logo", record("@asset:site.png", "assets/site.png", world.website().image_url("a"))}});
    const fs::path root = fs::canonical(world.root());
    std::mutex mutex;
    std::string last_record;
    bool copied = false;
    const bool watching = files::watch_writes([&](files::WriteStep step, const fs::path& target) {
        if (step != files::WriteStep::Named) return;
        std::lock_guard lock(mutex);
        if (target.filename() == project::held_import_record_name) last_record = read_text(target);
        if (copied || target != root / "assets.manifest.json") return;
        copied = true;
        write_text(root / "assets" / "copied.png", png(2, 2, "copied"));
    });
    if (!watching) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    auto reply = world.import();
    files::watch_writes({});
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_TRUE(copied);
    EXPECT_TRUE(world.entry("assets/copied.png").is_object());
    EXPECT_TRUE(world.entry("assets/site.png").is_object());
    ASSERT_FALSE(last_record.empty());
    const auto named = json::parse(last_record);
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(named->find("manifestSha256")->as_string(),
        crypto::sha256_hex(read_text(root / "assets.manifest.json")));
}

TEST(WebsiteImport, AnAssetImportFinishingDuringTheDownloadsKeepsBothEntries)
{
    WebsiteWorld world;
    world.serve("a", png(4, 3, "site"));
    world.answer(json::Object {
        {"logo", record("@asset:site.png", "assets/site.png", world.website().image_url("a"))}});
    const fs::path picked = world.harness.home() / "picked" / "local.png";
    fs::create_directories(picked.parent_path());
    write_text(picked, png(2, 2, "local"));

    // The user's own import holds the project while the site's image is on its way, and ends
    // after it arrived: the website import must register its image in the manifest as that
    // import left it.
    std::optional<project::ProjectLock> busy(project::lock_project(world.root()));
    auto website = std::async(std::launch::async, [&] {
        return cloud::cloud_import_website(
            world.state().cloud_context, world.endpoints(), "workspace-1", "https://acme.example");
    });
    ASSERT_TRUE(world.website().wait_for_images(1));
    const std::vector<std::string> sources {picked.string()};
    auto imported = project::import_assets(world.state().project_root, sources, std::nullopt);
    ASSERT_TRUE(imported) << imported.error();
    busy.reset();

    auto reply = website.get();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(world.entry("assets/local.png").is_object());
    EXPECT_TRUE(world.entry("assets/site.png").is_object());
    EXPECT_EQ(read_text(world.root() / "assets/local.png"), png(2, 2, "local"));
}

// Four images of 511 MiB (sparse files) leave 4 MiB of the project's 2 GiB: the downloads stop
// at the image that passes it, the rest are never asked for, and what arrived is gone. Images
// that replace listed assets take those assets' room.
TEST(WebsiteImport, DownloadsStopAtTheImageThatPassesTheProjectsAssetsLimit)
{
    struct Case {
        const char* name;
        bool replaces_large; // the logo takes the place of the first large image
        int images; // of 1.5 MiB each, after the logo
        size_t requested;
        bool imported;
    };
    const std::vector<Case> cases {
        {"new images past the limit", false, 4, 3, false},
        {"a large image replaced", true, 1, 2, true},
    };
    constexpr uint64_t mib = 1 << 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WebsiteWorld world;
        for (int i = 0; i < 4; ++i) {
            const fs::path large = world.root() / "assets" / fmt::format("large{}.png", i);
            write_text(large, png(4, 3, fmt::format("large image {}", i)));
            fs::resize_file(large, 511 * mib);
        }
        auto listed = project::list_assets_from_root(world.root());
        ASSERT_TRUE(listed) << listed.error();
        const std::string manifest_before = read_text(world.root() / "assets.manifest.json");

        auto& site = world.website();
        site.image("logo", {.bytes = png(4, 3, "logo"), .chunked = true, .streamed = 3 * mib / 2});
        json::Array images;
        for (int i = 0; i < c.images; ++i) {
            const std::string name = fmt::format("image{}", i);
            site.image(name, {.bytes = png(4, 3, name), .chunked = true, .streamed = 3 * mib / 2});
            images.push_back(
                record("@asset:" + name + ".png", "assets/" + name + ".png", site.image_url(name)));
        }
        world.answer(json::Object {
            {"logo",
                c.replaces_large ? record("@asset:large0.png", "assets/large0.png", site.image_url("logo"))
                                 : record("@asset:logo.png", "assets/logo.png", site.image_url("logo"))},
            {"images", std::move(images)}});

        auto reply = world.import();
        EXPECT_EQ(bool(reply), c.imported) << (reply ? "" : reply.error());
        if (!c.imported) {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error(), "Declared project assets exceed the 2 GB technical limit.");
            EXPECT_EQ(read_text(world.root() / "assets.manifest.json"), manifest_before);
        }
        EXPECT_EQ(site.image_requests().size(), c.requested);
        std::vector<std::string> left;
        for (const auto& entry : fs::recursive_directory_iterator(world.root() / "assets"))
            if (entry.path().extension() == ".incoming") left.push_back(entry.path().string());
        EXPECT_TRUE(left.empty()) << left.front();
    }
}

// The count of assets is in the profile: one whose images would take the project past 512 listed
// assets is refused before any image is asked for, and changes nothing; an image that takes the
// place of a listed asset does not add to the count.
TEST(WebsiteImport, AProfileThatWouldPassTheCountOfAssetsIsRefusedBeforeAnyImageIsAsked)
{
    struct Case {
        const char* name;
        size_t listed; // assets listed before the import
        int images;
        bool first_replaces; // the first image takes the place of a listed asset
        bool imported;
    };
    const std::vector<Case> cases {
        {"600 images", 0, 600, false, false},
        {"511 listed and two new images", 511, 2, false, false},
        {"511 listed, one new image and one replacing", 511, 2, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WebsiteWorld world;
        for (size_t i = world.manifest().find("assets")->as_array().size(); i < c.listed; ++i)
            write_text(
                world.root() / "assets" / fmt::format("listed{}.png", i), png(2, 2, fmt::format("{}", i)));
        auto listed = project::list_assets_from_root(world.root());
        ASSERT_TRUE(listed) << listed.error();
        ASSERT_EQ(world.manifest().find("assets")->as_array().size(), c.listed);

        auto& site = world.website();
        json::Array images;
        for (int i = 0; i < c.images; ++i) {
            const std::string name = fmt::format("image{}", i);
            world.serve(name, png(4, 3, name));
            if (i == 0 && c.first_replaces) {
                const json::Value entry = world.entry("assets/listed0.png");
                images.push_back(
                    record(entry.find("handle")->as_string(), "assets/listed0.png", site.image_url(name)));
                continue;
            }
            images.push_back(
                record("@asset:" + name + ".png", "assets/site/" + name + ".png", site.image_url(name)));
        }
        world.answer(json::Object {{"images", std::move(images)}});

        if (!c.imported) {
            world.expect_refused("A project cannot declare more than 512 assets.");
            EXPECT_EQ(site.image_requests().size(), 0u);
            continue;
        }
        auto reply = world.import();
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(world.manifest().find("assets")->as_array().size(), 512u);
        EXPECT_EQ(read_text(world.root() / "assets/listed0.png"), png(4, 3, "image0"));
    }
}

// Images that trickle in, a byte each 100 ms, hold the import up to its own time limit (shortened
// here to 2 seconds), whatever the limit of each image: it ends with the limit's text, no image
// installed and no held folder left. Each image would take hours, so an image request that kept its
// own 45-second limit instead of what is left of the import's would end the import only then: the
// reply must come well before that.
TEST(WebsiteImport, AnImportStillDownloadingAtItsTimeLimitEndsWithItsTextAndInstallsNothing)
{
    ASSERT_TRUE(cloud::shorten_website_import_time_limit(std::chrono::seconds(2)));
    struct Restore {
        ~Restore() { cloud::shorten_website_import_time_limit(std::chrono::milliseconds(0)); }
    } restore;
    WebsiteWorld world;
    auto& site = world.website();
    json::Array images;
    for (int i = 0; i < 4; ++i) {
        const std::string name = fmt::format("slow{}", i);
        site.image(
            name, {.bytes = png(4, 3, std::string(200'000, 'x')), .trickle = std::chrono::milliseconds(100)});
        images.push_back(record("@asset:" + name + ".png", "assets/" + name + ".png", site.image_url(name)));
    }
    world.answer(json::Object {{"images", std::move(images)}});
    const auto before = world.project_files();
    auto reply = std::async(std::launch::async, [&] { return world.import(); });
    constexpr auto well_before_an_images_limit = cloud::website_asset_time_limit * 2 / 3;
    ASSERT_EQ(reply.wait_for(well_before_an_images_limit), std::future_status::ready)
        << "an image request outlasted the import's own time limit";
    const auto refused = reply.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Website import did not finish within 2 seconds; no image was imported.");
    EXPECT_EQ(world.project_files(), before);
    EXPECT_LT(site.image_requests().size(), 4u);
}

TEST(WebsiteImport, TheCloudIsAskedFirstAndTheProjectTakenOnlyFromItsAnswer)
{
    WebsiteWorld world;
    world.answer(json::Object {});
    *world.state().project_root.lock().value() = std::nullopt;
    auto reply = world.import();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Open or create a project first.");
    EXPECT_EQ(world.website().requests(FakeWebsiteCloud::import_path).size(), 1u);

    world.website().import_with({422, R"({"message":"That website could not be analysed."})"});
    reply = world.import();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "That website could not be analysed.");

    world.sign_out();
    reply = world.import();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Sign in to Kestrovan Cloud first.");
    EXPECT_EQ(world.website().requests(FakeWebsiteCloud::import_path).size(), 2u);
}

} // namespace

// The images already received wait for the install as files in a held folder at the top of
// "assets", not in memory: while the third is asked for, the first two are there, in a folder named
// as a project's clean-up of a killed download knows it, and that clean-up leaves it alone. After
// the import none is left, whether it installed them or failed at the third.
TEST(WebsiteImport, ReceivedImagesWaitOnDiskInHeldIncomingFilesUntilTheInstall)
{
    for (const bool third_fails : {false, true}) {
        WebsiteWorld world;
        world.serve("one", png(4, 3, "first image"));
        world.serve("two", png(4, 3, "second image"));
        if (third_fails)
            world.website().image("three", {.status = 404});
        else
            world.serve("three", png(4, 3, "third image"));
        auto& site = world.website();
        world.answer(json::Object {{"images",
            json::Array {record("@asset:one.png", "assets/one.png", site.image_url("one")),
                record("@asset:two.png", "assets/nested/two.png", site.image_url("two")),
                record("@asset:three.png", "assets/three.png", site.image_url("three"))}}});

        const fs::path assets = world.root() / "assets";
        const auto waiting = [&] {
            std::map<std::string, std::string> found;
            std::error_code ignored;
            for (const auto& folder : fs::directory_iterator(assets, ignored)) {
                if (folder.path().extension() != ".incoming") continue;
                EXPECT_TRUE(folder.path().filename().string().starts_with("website-import."));
                for (const auto& entry : fs::directory_iterator(folder.path(), ignored))
                    if (entry.path().filename() != project::held_import_record_name)
                        found[entry.path().filename().string()] = read_text(entry.path());
            }
            return found;
        };
        std::map<std::string, std::string> during;
        std::map<std::string, std::string> after_clean_up;
        site.on_image([&](const std::string& name) {
            if (name != "three") return;
            during = waiting();
            project::remove_dead_leftovers(world.root());
            after_clean_up = waiting();
        });
        const auto before = world.project_files();

        auto reply = world.import();
        EXPECT_EQ(bool(reply), !third_fails) << third_fails;
        ASSERT_EQ(during.size(), 2u) << third_fails;
        std::vector<std::string> contents;
        for (const auto& [name, bytes] : during) {
            EXPECT_TRUE(name.starts_with("one.") || name.starts_with("two.")) << name;
            EXPECT_EQ(name.size(), std::string("one.").size() + 32 + std::string(".incoming").size()) << name;
            contents.push_back(bytes);
        }
        std::sort(contents.begin(), contents.end());
        EXPECT_EQ(contents, (std::vector<std::string> {png(4, 3, "first image"), png(4, 3, "second image")}));
        EXPECT_EQ(after_clean_up, during) << third_fails;
        EXPECT_TRUE(waiting().empty()) << third_fails;
        if (third_fails) {
            EXPECT_EQ(world.project_files(), before);
        } else {
            EXPECT_EQ(read_text(assets / "nested/two.png"), png(4, 3, "second image"));
        }
    }
}

// A re-import replies done while the file its image replaced cannot be removed from its held folder
// (the disk fails that removal): an import of another file writes the manifest before the next
// open, and that open keeps the site's images at their paths, listed with their bytes, and removes
// the held folder.
TEST(WebsiteImport, AReimportRepliedToStandsWhenItsHeldFolderOutlivesItAndTheManifestChangesBeforeTheOpen)
{
    test_support::FirstRemovalFails failing("website-import.");
    if (!failing.active()) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    WebsiteWorld world({{"logo.png", png(2, 2, "local logo")}});
    const fs::path root = fs::canonical(world.root());
    world.serve("logo", png(4, 3, "site logo"));
    world.serve("hero", png(4, 3, "hero"));
    auto& site = world.website();
    world.answer(json::Object {{"logo", record("@asset:logo.png", "assets/logo.png", site.image_url("logo"))},
        {"images", json::Array {record("@asset:hero.png", "assets/hero.png", site.image_url("hero"))}}});
    auto reply = world.import();
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_TRUE(failing.failed());

    world.SyncWorld::import({{"later.svg", std::string(2000, 'L')}});
    const auto opened = test_support::open_project_at(root);
    ASSERT_TRUE(opened) << opened.error();
    const auto entries = test_support::manifest_entries(root);
    for (const auto& [path, bytes] : {std::pair {"assets/logo.png", png(4, 3, "site logo")},
             std::pair {"assets/hero.png", png(4, 3, "hero")}}) {
        EXPECT_EQ(read_text(root / path), bytes) << path;
        ASSERT_TRUE(entries.contains(path)) << path;
        EXPECT_EQ(entries.at(path), crypto::sha256_hex(bytes)) << path;
    }
    for (const auto& entry : fs::directory_iterator(root / "assets"))
        EXPECT_NE(entry.path().extension(), ".incoming") << entry.path();
    test_support::expect_whole(root);
}

// A re-import of a picture whose name is 216 bytes long, on a file system that cannot exchange two
// names (exFAT, FAT, whose names end at 255 bytes), cut short after the site's image took the
// picture's path: by a failed manifest write, or by a kill (every change after that one fails, as
// none is made after a kill). Every name the import makes for its own use is of bounded length, so
// the undo, in the import or at the next open, puts the user's picture back.
TEST(WebsiteImport, AReimportOfAPictureWithAVeryLongNameCutShortPutsThePictureBack)
{
    if (!files::fail_changes({})) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    const std::string name = std::string(212, 'p') + ".png";
    const std::string path = "assets/" + name;
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed after the swap" : "a failed manifest write");
        WebsiteWorld world;
        const fs::path root = fs::canonical(world.root());
        const std::string local = png(2, 2, "the user's picture");
        write_text(root / path, local);
        ASSERT_TRUE(project::list_assets_from_root(root));
        const std::string handle = test_support::manifest_entries(root).contains(path)
            ? world.entry(path).find("handle")->as_string()
            : std::string();
        ASSERT_FALSE(handle.empty());
        world.serve("site", png(4, 3, "the site's picture"));
        world.answer(json::Object {{"logo", record(handle, path, world.website().image_url("site"))}});

        const fs::path manifest = root / "assets.manifest.json";
        const fs::path target = root / path;
        bool placed = false;
        bool manifest_failed = false;
        Result<json::Value> reply = fail("not imported");
        {
            test_support::ChosenChanges exfat([&](std::string_view what, const fs::path& changed) {
                if (what == "exchange") return EINVAL;
                if (placed && killed) return EIO;
                if (what == "rename" && changed == target) placed = true;
                if (!killed && placed && what == "rename" && changed == manifest && !manifest_failed) {
                    manifest_failed = true;
                    return EIO;
                }
                return 0;
            });
            reply = world.import();
        }
        ASSERT_TRUE(placed);
        ASSERT_FALSE(reply);
        if (!killed) {
            EXPECT_EQ(read_text(target), local) << reply.error();
        }

        const auto opened = test_support::open_project_at(root);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(read_text(target), local);
        EXPECT_EQ(test_support::manifest_entries(root).at(path), crypto::sha256_hex(local));
        for (const auto& entry : fs::directory_iterator(root / "assets"))
            EXPECT_EQ(entry.path().filename(), name) << entry.path();
    }
}
