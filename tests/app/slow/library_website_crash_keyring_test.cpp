// The two cloud commands that add files to an open project's "assets" folder, the My Library
// download and the website import, run in the built command driver signed in through the real
// Secret Service (this binary runs under platform/credentials/keyring/run_with_keyring.sh) against the fake
// cloud on 127.0.0.1. The driver is killed at chosen moments of each; afterwards the project opens,
// every asset the manifest lists is there with its full bytes, and a new driver finishes the
// command. A second driver saving a scene and importing an asset meanwhile keeps both.

#include "cloud/sync/asset_file_writer.h"
#include "platform/crypto.h"
#include "project/assets_store.h"
#include "project/load.h"
#include "project/project_lock.h"
#include "support/asset_manifest_checks.h"
#include "support/cloud_drivers.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/history_world.h"
#include "support/library_world.h"
#include "support/lock_waiters.h"
#include "support/stopped_process.h"
#include "support/temp_dir.h"
#include "support/throwaway_keyring.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::asset_bytes;
using test_support::entries_with;
using test_support::expect_whole;
using test_support::FakeSyncCloud;
using test_support::FakeWebsiteCloud;
using test_support::finish;
using test_support::InvokeFrontEnd;
using test_support::kill_and_wait;
using test_support::LibraryWorld;
using test_support::manifest_entries;
using test_support::open_in;
using test_support::outcome;
using test_support::read_text;
using test_support::sign_in_drivers;
using test_support::start_cloud_driver;
using test_support::tree_of;
using test_support::waits_for_lock;
using Files = std::map<std::string, std::string>;

using test_support::stopped;

// Files below "assets" that a download may leave while it streams (a website import's in a folder
// of that name); never under an asset's name.
std::vector<std::string> incoming_files(const fs::path& root)
{
    std::vector<std::string> out;
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(root / "assets", ignored))
        if (entry.path().extension() == ".incoming" && entry.is_regular_file(ignored))
            out.push_back(entry.path().filename().string());
    return out;
}

// The files below "assets" that were not there before, under names an asset may have: neither a
// download's ".incoming" file nor an atomic write's ".tmp" file.
Files new_asset_files(const fs::path& root, const Files& before)
{
    Files out;
    for (const auto& [path, bytes] : tree_of(root, {".kestrovan"})) {
        const fs::path name = fs::path(path).filename();
        if (!path.starts_with("assets/") || before.contains(path)) continue;
        if (name.extension() == ".incoming" || name.string().starts_with(".tmp")) continue;
        out[path] = bytes;
    }
    return out;
}

// What a second driver does in the same project while the first one's command waits: a scene
// save and an asset import, both replied to.
struct SecondWindowWork {
    std::string code;
    std::string imported = asset_bytes(5'000, 'S');
};

SecondWindowWork save_and_import(InvokeFrontEnd& driver, const fs::path& root, const fs::path& picked_folder)
{
    SecondWindowWork work;
    work.code = read_text(root / "code" / "intro.js") + "// saved by the second window\n";
    driver.send("save", "save_scene_code", json::Object {{"sceneId", "intro"}, {"code", work.code}});
    EXPECT_EQ(outcome(driver, "save"), "(ok)") << driver.err();
    fs::create_directories(picked_folder);
    const fs::path picked = picked_folder / "second.svg";
    test_support::write_text(picked, work.imported);
    driver.send("import", "import_assets", json::Object {{"sourcePaths", json::Array {picked.string()}}});
    EXPECT_EQ(outcome(driver, "import"), "(ok)") << driver.err();
    return work;
}

void expect_kept(const fs::path& root, const SecondWindowWork& work)
{
    EXPECT_EQ(read_text(root / "code" / "intro.js"), work.code);
    EXPECT_EQ(entries_with(root, crypto::sha256_hex(work.imported)), 1u) << "the second window's import";
}

// ---- My Library download --------------------------------------------------------------------

// The download's changes on disk, in order, each with a stop point before it.
enum LibraryChange { CreatingTheIncomingFile = 1, PlacingTheFile, WritingTheManifest };

struct LibrarySetup {
    LibraryWorld world {{{"logo.svg", asset_bytes(20'000, 'L')}}};
    // Large enough that its first half fills the download's write buffers more than once.
    std::string bytes = asset_bytes(1'200'000, 'B');
    std::string sha = crypto::sha256_hex(bytes);
    Files old_files;

    LibrarySetup()
    {
        world.sync().add_library_asset(json::Object {{"name", "Brand Board.png"}, {"kind", "image"}}, bytes);
        // The lock's folder exists, as in any project changed before, so trees compare files only.
        (void)project::lock_project(root());
        old_files = tree_of(root(), {".kestrovan"});
    }
    fs::path root() const { return world.root(); }
    // Some of the asset's bytes sit in a file below "assets" that was not there before.
    bool received_on_disk() const
    {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(root() / "assets", ignored))
            if (!old_files.contains("assets/" + entry.path().filename().string())
                && entry.file_size(ignored) >= cloud::AssetFileWriter::buffer_bytes)
                return true;
        return false;
    }
    size_t requests_so_far() { return world.sync().requests().size(); }
    // What a download frozen before `change` has done so far: its bytes wait whole in their
    // incoming file before the file is placed, and the file is in place, unlisted, before the
    // manifest is written.
    void expect_stopped_before(LibraryChange change)
    {
        const auto incoming = incoming_files(root());
        const auto placed = new_asset_files(root(), old_files);
        EXPECT_EQ(incoming.size(), change == PlacingTheFile ? 1u : 0u);
        if (change == PlacingTheFile && incoming.size() == 1) {
            EXPECT_EQ(read_text(root() / "assets" / incoming.front()), bytes);
        }
        EXPECT_EQ(placed.size(), change == WritingTheManifest ? 1u : 0u);
        EXPECT_EQ(entries_with(root(), sha), 0u);
    }
    void send_download(InvokeFrontEnd& driver)
    {
        driver.send("download", "cloud_download_library_asset", json::Object {{"sha256", sha}});
    }
};

enum class LibraryMoment {
    AtTheDownloadCall,
    HalfTheBytes,
    ReceivedWaitingForTheLock,
    AsTheLockGoes,
    BeforeAChange,
    AfterTheReply
};

struct LibraryKill {
    LibraryMoment moment;
    std::optional<bool> listed; // whether the manifest lists the asset afterwards, when certain
    std::string label;
    int change = 0; // BeforeAChange: frozen before this change
};

TEST(CloudLibraryCrash, ADriverKilledDuringALibraryDownloadLeavesWholeAssetsAndANewDriverFinishesIt)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    const std::vector<LibraryKill> kills {
        {LibraryMoment::AtTheDownloadCall, false, "at the download call"},
        {LibraryMoment::HalfTheBytes, false, "halfway through the bytes"},
        {LibraryMoment::ReceivedWaitingForTheLock, false, "with the bytes received, waiting for the lock"},
        {LibraryMoment::AsTheLockGoes, std::nullopt, "as the manifest update begins"},
        {LibraryMoment::BeforeAChange, false, "before it creates its incoming file", CreatingTheIncomingFile},
        {LibraryMoment::BeforeAChange, false, "before it places the file", PlacingTheFile},
        {LibraryMoment::BeforeAChange, false, "with the file placed, before the manifest",
            WritingTheManifest},
        {LibraryMoment::AfterTheReply, true, "after the reply"},
    };
    for (const auto& kill : kills) {
        SCOPED_TRACE("killed " + kill.label);
        test_support::TempDir home;
        LibrarySetup setup;
        std::optional<project::ProjectLock> held;
        {
            auto driver = start_cloud_driver(home / "first", setup.world.cloud, kill.change);
            open_in(*driver, setup.root());
            switch (kill.moment) {
            case LibraryMoment::BeforeAChange:
                setup.send_download(*driver);
                ASSERT_TRUE(stopped(driver->pid()))
                    << "never reached change " << kill.change << driver->err();
                setup.expect_stopped_before(static_cast<LibraryChange>(kill.change));
                break;
            case LibraryMoment::AtTheDownloadCall:
                setup.world.sync().hold_request(setup.requests_so_far() + 1);
                setup.send_download(*driver);
                ASSERT_TRUE(setup.world.sync().wait_for_held_request());
                ASSERT_EQ(setup.world.sync().requests().back().path, FakeSyncCloud::library_download_path);
                break;
            case LibraryMoment::HalfTheBytes:
                setup.world.sync().script_storage(setup.sha, {.hold_body = true});
                setup.send_download(*driver);
                ASSERT_TRUE(setup.world.sync().wait_for_held_body());
                // Killed once the first half is on disk, not while it is still in a buffer.
                ASSERT_TRUE(test_support::eventually([&] { return setup.received_on_disk(); }));
                break;
            case LibraryMoment::ReceivedWaitingForTheLock:
            case LibraryMoment::AsTheLockGoes:
                // The storage GET waits until the test holds the lock, past the early manifest check.
                setup.world.sync().script_storage(setup.sha, {.hold = true});
                setup.send_download(*driver);
                ASSERT_TRUE(setup.world.sync().wait_for("GET", FakeSyncCloud::storage_prefix, 1));
                held.emplace(project::lock_project(setup.root()));
                setup.world.sync().release();
                ASSERT_TRUE(test_support::eventually([&] { return waits_for_lock(driver->pid()); }));
                if (kill.moment == LibraryMoment::AsTheLockGoes) held.reset();
                break;
            case LibraryMoment::AfterTheReply:
                setup.send_download(*driver);
                ASSERT_EQ(outcome(*driver, "download"), "(ok)") << driver->err();
                break;
            }
            kill_and_wait(*driver);
            held.reset();
            setup.world.sync().let_go();
            setup.world.sync().release();
        }
        // What the killed driver left: at most one entry, and any file it put under a final name
        // holds the asset's full bytes.
        const size_t listed = entries_with(setup.root(), setup.sha);
        EXPECT_LE(listed, 1u);
        if (kill.listed) {
            EXPECT_EQ(listed, *kill.listed ? 1u : 0u);
        }
        for (const auto& [path, bytes] : new_asset_files(setup.root(), setup.old_files))
            EXPECT_TRUE(bytes == setup.bytes) << path << " is not the whole asset";
        expect_whole(setup.root());
        EXPECT_EQ(read_text(setup.root() / "assets" / "logo.svg"), setup.old_files.at("assets/logo.svg"));

        if (kill.moment == LibraryMoment::HalfTheBytes) {
            EXPECT_EQ(incoming_files(setup.root()).size(), 1u);
        }

        // A new driver opens the project, which removes the killed download's partial file, and
        // downloads again: the asset is listed once, whole.
        auto next = start_cloud_driver(home / "next", setup.world.cloud);
        open_in(*next, setup.root());
        EXPECT_TRUE(incoming_files(setup.root()).empty());
        setup.send_download(*next);
        EXPECT_EQ(outcome(*next, "download"), "(ok)") << next->err();
        finish(*next);
        expect_whole(setup.root());
        EXPECT_EQ(entries_with(setup.root(), setup.sha), 1u);
    }
}

TEST(CloudLibraryCrash, ASaveAndAnImportFromASecondDriverDuringALibraryDownloadAreKept)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    test_support::TempDir home;
    LibrarySetup setup;
    setup.world.sync().script_storage(setup.sha, {.hold_body = true});

    auto downloader = start_cloud_driver(home / "downloader", setup.world.cloud);
    open_in(*downloader, setup.root());
    setup.send_download(*downloader);
    ASSERT_TRUE(setup.world.sync().wait_for_held_body());

    // The download's partial file is in use: opening the project in a second driver leaves it.
    ASSERT_TRUE(test_support::eventually([&] { return incoming_files(setup.root()).size() == 1; }));
    const auto partial = incoming_files(setup.root());
    auto second = start_cloud_driver(home / "second", setup.world.cloud);
    open_in(*second, setup.root());
    EXPECT_EQ(incoming_files(setup.root()), partial);
    const auto work = save_and_import(*second, setup.root(), home / "picked");
    setup.world.sync().release();

    EXPECT_EQ(outcome(*downloader, "download"), "(ok)") << downloader->err();
    finish(*downloader);
    finish(*second);
    expect_whole(setup.root());
    expect_kept(setup.root(), work);
    EXPECT_EQ(entries_with(setup.root(), setup.sha), 1u);
    EXPECT_TRUE(incoming_files(setup.root()).empty());
}

// ---- website import -------------------------------------------------------------------------

// Enough of a PNG for the project's pixel-size reader.
std::string png(uint32_t width, uint32_t height, std::string_view fill)
{
    std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (uint32_t value : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<char>((value >> shift) & 0xff));
    bytes.append("\x08\x06\0\0\0", 5);
    bytes.append(fill);
    return bytes;
}

json::Value record(
    std::string_view ref, std::string_view path, std::string url, uint32_t width, uint32_t height)
{
    return json::Object {{"assetRef", std::string(ref)}, {"path", std::string(path)},
        {"serveUrl", std::move(url)}, {"mimeType", "image/png"}, {"width", width}, {"height", height}};
}

// A site whose profile has a logo and two images, all served by the fake; the image named in
// `stop_at` waits at its gate before its body.
struct WebsiteSetup {
    LibraryWorld world {{{"logo.svg", asset_bytes(20'000, 'L')}}};
    std::map<std::string, std::string> images {
        {"assets/website/logo.png", png(64, 32, asset_bytes(90'000, 'O'))},
        {"assets/website/hero.png", png(8, 6, asset_bytes(120'000, 'H'))},
        {"assets/website/team.png", png(5, 5, asset_bytes(60'000, 'T'))}};
    Files old_files;
    test_support::Gate gate;
    std::string stop_at;

    explicit WebsiteSetup(std::string stop = {})
        : stop_at(std::move(stop))
    {
        auto& site = world.cloud.website;
        for (const auto& [path, bytes] : images)
            site.image(fs::path(path).stem().string(), {.bytes = bytes});
        site.import_with({200,
            json::to_compact(json::Object {{"workspace", "w"},
                {"profile",
                    json::Object {{"name", "Acme"},
                        {"logo",
                            record("@asset:acme-logo.png", "assets/website/logo.png", site.image_url("logo"),
                                64, 32)},
                        {"images",
                            json::Array {record("@asset:acme-hero.png", "assets/website/hero.png",
                                             site.image_url("hero"), 8, 6),
                                record("@asset:acme-team.png", "assets/website/team.png",
                                    site.image_url("team"), 5, 5)}}}}})});
        site.on_image([this](const std::string& name) {
            if (name == stop_at) gate.stop_here();
        });
        (void)project::lock_project(root());
        old_files = tree_of(root(), {".kestrovan"});
    }
    ~WebsiteSetup() { gate.let_go(); }

    fs::path root() const { return world.root(); }
    void send_import(InvokeFrontEnd& driver)
    {
        driver.send("import-site", "cloud_import_website",
            json::Object {{"workspaceId", "workspace-1"}, {"url", "https://acme.example"}});
    }
    // Every image of the site is in the project and listed once with its bytes.
    void expect_imported()
    {
        const auto entries = manifest_entries(root());
        for (const auto& [path, bytes] : images) {
            EXPECT_EQ(read_text(root() / path), bytes) << path;
            auto found = entries.find(path);
            ASSERT_NE(found, entries.end()) << path << " is not listed";
            EXPECT_EQ(found->second, crypto::sha256_hex(bytes)) << path;
        }
    }
    size_t listed_images()
    {
        const auto entries = manifest_entries(root());
        size_t count = 0;
        for (const auto& [path, bytes] : images)
            count += entries.contains(path);
        return count;
    }
};

enum class SiteMoment { AtAnImage, DownloadedWaitingForTheLock, AsTheLockGoes, BeforeAChange, AfterTheReply };

struct SiteKill {
    SiteMoment moment;
    std::string image; // AtAnImage: which one
    int change = 0; // BeforeAChange: frozen before this write of the install (the files, then the manifest)
    std::optional<bool> imported; // whether the manifest lists the images afterwards, when certain
    std::string label;
};

TEST(CloudWebsiteCrash, ADriverKilledDuringAWebsiteImportLeavesWholeAssetsAndANewDriverFinishesIt)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();

    // Seeded, so a failing moment can be run again.
    std::mt19937 random(20261215);
    const std::vector<std::string> names {"logo", "hero", "team"};
    const std::string image = names.at(std::uniform_int_distribution<size_t>(0, 2)(random));
    const std::vector<SiteKill> kills {
        {SiteMoment::AtAnImage, image, 0, false, "while the " + image + " image is served"},
        {SiteMoment::DownloadedWaitingForTheLock, "", 0, false,
            "with every image received, waiting for the lock"},
        {SiteMoment::AsTheLockGoes, "", 0, std::nullopt, "as the install begins"},
        {SiteMoment::BeforeAChange, "", 2, false, "with one image written"},
        {SiteMoment::BeforeAChange, "", 4, false, "with every image written, before the manifest"},
        {SiteMoment::AfterTheReply, "", 0, true, "after the reply"},
    };
    for (const auto& kill : kills) {
        SCOPED_TRACE("killed " + kill.label);
        test_support::TempDir home;
        WebsiteSetup setup(kill.moment == SiteMoment::AtAnImage ? kill.image : "team");
        std::optional<project::ProjectLock> held;
        {
            auto driver = start_cloud_driver(home / "first", setup.world.cloud, kill.change);
            open_in(*driver, setup.root());
            setup.send_import(*driver);
            switch (kill.moment) {
            case SiteMoment::BeforeAChange:
                setup.gate.let_go();
                ASSERT_TRUE(stopped(driver->pid()))
                    << "never reached change " << kill.change << driver->err();
                break;
            case SiteMoment::AtAnImage:
                ASSERT_TRUE(setup.gate.wait_arrived());
                break;
            case SiteMoment::DownloadedWaitingForTheLock:
            case SiteMoment::AsTheLockGoes:
                // The last image waits until the test holds the lock.
                ASSERT_TRUE(setup.gate.wait_arrived());
                held.emplace(project::lock_project(setup.root()));
                setup.gate.let_go();
                ASSERT_TRUE(test_support::eventually([&] { return waits_for_lock(driver->pid()); }));
                if (kill.moment == SiteMoment::AsTheLockGoes) held.reset();
                break;
            case SiteMoment::AfterTheReply:
                setup.gate.let_go();
                ASSERT_EQ(outcome(*driver, "import-site"), "(ok)") << driver->err();
                break;
            }
            kill_and_wait(*driver);
            held.reset();
            setup.gate.let_go();
        }
        // What the killed driver left: the images listed all or none, and any file under a final
        // name holds its image's full bytes.
        const size_t listed = setup.listed_images();
        EXPECT_TRUE(listed == 0 || listed == setup.images.size()) << listed << " images listed";
        if (kill.imported) {
            EXPECT_EQ(listed, *kill.imported ? setup.images.size() : 0u);
        }
        // Before the install the images received wait in ".incoming" files of their own, which the
        // next open of the project removes; nothing else has changed.
        if (kill.moment == SiteMoment::AtAnImage || kill.moment == SiteMoment::DownloadedWaitingForTheLock) {
            Files left = tree_of(setup.root(), {".kestrovan"});
            std::erase_if(left, [](const auto& entry) { return entry.first.ends_with(".incoming"); });
            EXPECT_TRUE(left == setup.old_files) << "the project changed";
        }
        if (kill.moment == SiteMoment::DownloadedWaitingForTheLock) {
            EXPECT_EQ(incoming_files(setup.root()).size(), setup.images.size());
        }
        for (const auto& [path, bytes] : new_asset_files(setup.root(), setup.old_files))
            EXPECT_TRUE(setup.images.contains(path) && setup.images.at(path) == bytes)
                << path << " is not a whole image";
        expect_whole(setup.root());
        EXPECT_EQ(read_text(setup.root() / "assets" / "logo.svg"), setup.old_files.at("assets/logo.svg"));

        // A new driver imports the site again and every image lands.
        auto next = start_cloud_driver(home / "next", setup.world.cloud);
        open_in(*next, setup.root());
        EXPECT_TRUE(incoming_files(setup.root()).empty());
        setup.send_import(*next);
        EXPECT_EQ(outcome(*next, "import-site"), "(ok)") << next->err();
        finish(*next);
        expect_whole(setup.root());
        setup.expect_imported();
    }
}

TEST(CloudWebsiteCrash, ASaveAndAnImportFromASecondDriverDuringAWebsiteImportAreKept)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    test_support::TempDir home;
    WebsiteSetup setup("hero");

    auto importer = start_cloud_driver(home / "importer", setup.world.cloud);
    open_in(*importer, setup.root());
    setup.send_import(*importer);
    ASSERT_TRUE(setup.gate.wait_arrived());

    auto second = start_cloud_driver(home / "second", setup.world.cloud);
    open_in(*second, setup.root());
    const auto work = save_and_import(*second, setup.root(), home / "picked");
    setup.gate.let_go();

    EXPECT_EQ(outcome(*importer, "import-site"), "(ok)") << importer->err();
    finish(*importer);
    finish(*second);
    expect_whole(setup.root());
    expect_kept(setup.root(), work);
    setup.expect_imported();
}

} // namespace

namespace {

// A project holding two images that a site's next import replaces with other bytes, one at the
// top of "assets" and one in a sub-folder, and a third image the import adds in a folder it makes.
struct ReimportSetup {
    LibraryWorld world {{{"logo.png", png(4, 3, asset_bytes(30'000, 'l'))}}};
    std::map<std::string, std::string> old_bytes {{"assets/logo.png", png(4, 3, asset_bytes(30'000, 'l'))},
        {"assets/brand/mark.png", png(6, 2, asset_bytes(40'000, 'm'))}};
    std::map<std::string, std::string> new_bytes {{"assets/logo.png", png(4, 3, asset_bytes(50'000, 'L'))},
        {"assets/brand/mark.png", png(6, 2, asset_bytes(70'000, 'M'))},
        {"assets/fresh/new.png", png(2, 2, asset_bytes(20'000, 'N'))}};

    ReimportSetup()
    {
        fs::create_directories(root() / "assets/brand");
        test_support::write_text(root() / "assets/brand/mark.png", old_bytes.at("assets/brand/mark.png"));
        auto listed = project::list_assets_from_root(root());
        EXPECT_TRUE(listed) << listed.error();
        (void)project::lock_project(root());
        auto& site = world.cloud.website;
        json::Array images;
        for (const auto& [path, bytes] : new_bytes) {
            const std::string name = fs::path(path).stem().string();
            site.image(name, {.bytes = bytes});
            if (name != "logo")
                images.push_back(
                    record(handle_of(path), path, site.image_url(name), name == "mark" ? 6 : 2, 2));
        }
        site.import_with({200,
            json::to_compact(json::Object {{"workspace", "w"},
                {"profile",
                    json::Object {{"name", "Acme"},
                        {"logo",
                            record(handle_of("assets/logo.png"), "assets/logo.png", site.image_url("logo"), 4,
                                3)},
                        {"images", std::move(images)}}}})});
    }
    fs::path root() const { return world.root(); }
    // The handle the project gave an image it holds, which the site's record names; one for the
    // new image.
    std::string handle_of(const std::string& path)
    {
        const json::Value entry = world.entry(path);
        return entry.is_object() ? entry.find("handle")->as_string() : "@asset:acme-new.png";
    }
};

} // namespace

// Killed before each change of the install in turn, a re-import leaves every asset the project
// had listed with its old bytes or its new ones, never without a file; the next open and a new
// import finish it.
TEST(CloudWebsiteCrash, AReimportKilledAtEachChangeOfItsInstallKeepsEveryReplacedAssetWhole)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    bool replied = false;
    for (int change = 1; !replied && change < 30; ++change) {
        SCOPED_TRACE("killed before change " + std::to_string(change));
        test_support::TempDir home;
        ReimportSetup setup;
        {
            auto driver = start_cloud_driver(home / "first", setup.world.cloud, change);
            open_in(*driver, setup.root());
            driver->send("import-site", "cloud_import_website",
                json::Object {{"workspaceId", "workspace-1"}, {"url", "https://acme.example"}});
            ASSERT_TRUE(test_support::eventually([&] {
                return test_support::process_state(driver->pid()) == 'T'
                    || driver->reply("import-site", std::chrono::seconds(0)).has_value();
            })) << driver->err();
            replied = driver->reply("import-site", std::chrono::seconds(0)).has_value();
            if (replied) {
                EXPECT_EQ(outcome(*driver, "import-site"), "(ok)") << driver->err();
            }
            kill_and_wait(*driver);
        }
        // A new driver opens the project: each image the project had is there and listed with
        // its bytes, the old ones or the site's.
        auto next = start_cloud_driver(home / "next", setup.world.cloud);
        open_in(*next, setup.root());
        expect_whole(setup.root());
        const auto entries = manifest_entries(setup.root());
        for (const auto& [path, old] : setup.old_bytes) {
            const std::string bytes = read_text(setup.root() / path);
            EXPECT_TRUE(bytes == old || bytes == setup.new_bytes.at(path)) << path << " lost its bytes";
            ASSERT_TRUE(entries.contains(path)) << path << " is no longer listed";
            EXPECT_EQ(entries.at(path), crypto::sha256_hex(bytes)) << path;
        }
        // Nothing else is left below "assets": no file that an image replaced waits under a name
        // that nothing lists or restores.
        std::set<std::string> on_disk;
        for (const auto& entry : fs::recursive_directory_iterator(setup.root() / "assets"))
            if (entry.is_regular_file()) on_disk.insert(fs::relative(entry.path(), setup.root()).string());
        std::set<std::string> listed;
        for (const auto& [path, sha] : entries)
            listed.insert(path);
        EXPECT_EQ(on_disk, listed);
        next->send("import-site", "cloud_import_website",
            json::Object {{"workspaceId", "workspace-1"}, {"url", "https://acme.example"}});
        EXPECT_EQ(outcome(*next, "import-site"), "(ok)") << next->err();
        finish(*next);
        expect_whole(setup.root());
        const auto after = manifest_entries(setup.root());
        for (const auto& [path, bytes] : setup.new_bytes) {
            EXPECT_EQ(read_text(setup.root() / path), bytes) << path;
            EXPECT_EQ(after.count(path), 1u) << path;
        }
    }
    EXPECT_TRUE(replied) << "the import never got past its stop points";
}

// The images received wait for the install without a descriptor each: a driver allowed 64 open
// descriptors imports a site of a hundred.
TEST(CloudWebsiteDriver, AnImportOfMoreImagesThanTheDescriptorLimitSucceeds)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    test_support::TempDir home;
    LibraryWorld world;
    auto& site = world.cloud.website;
    json::Array images;
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 100; ++i) {
        const std::string name = "image-" + std::to_string(i);
        const std::string path = "assets/site/" + name + ".png";
        expected[path] = png(3, 2, asset_bytes(2'000, static_cast<char>('a' + i % 26)) + name);
        site.image(name, {.bytes = expected[path]});
        images.push_back(record("@asset:" + name + ".png", path, site.image_url(name), 3, 2));
    }
    site.import_with({200,
        json::to_compact(json::Object {{"workspace", "w"},
            {"profile", json::Object {{"name", "Many"}, {"images", std::move(images)}}}})});

    auto driver = start_cloud_driver(home / "driver", world.cloud);
    open_in(*driver, world.root());
    const rlimit few {64, 64};
    ASSERT_EQ(::prlimit(driver->pid(), RLIMIT_NOFILE, &few, nullptr), 0) << std::strerror(errno);
    driver->send("import-site", "cloud_import_website",
        json::Object {{"workspaceId", "workspace-1"}, {"url", "https://many.example"}});
    EXPECT_EQ(outcome(*driver, "import-site"), "(ok)") << driver->err();
    finish(*driver);
    const auto entries = manifest_entries(world.root());
    for (const auto& [path, bytes] : expected) {
        EXPECT_EQ(read_text(world.root() / path), bytes) << path;
        EXPECT_EQ(entries.count(path), 1u) << path;
    }
    EXPECT_TRUE(incoming_files(world.root()).empty());
}
