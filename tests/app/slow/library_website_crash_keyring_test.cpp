// The two cloud commands that add files to an open project's "assets" folder, the My Library
// download and the website import, run in the built command driver signed in through the real
// Secret Service (this binary runs under platform/credentials/keyring/run_with_keyring.sh) against the fake
// cloud on 127.0.0.1. The driver is killed before each change either makes on disk and at chosen
// moments of its transfer, and each of its flushes fails in turn; afterwards the project opens,
// every asset the manifest lists is there with its full bytes, nothing the project had is gone,
// and a new driver finishes the command. A second driver saving a scene and importing an asset
// meanwhile keeps both.

#include "cloud/sync/asset_file_writer.h"
#include "platform/crypto.h"
#include "project/assets_store.h"
#include "project/load.h"
#include "project/project_lock.h"
#include "support/asset_manifest_checks.h"
#include "support/cloud_drivers.h"
#include "support/crash_points.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/history_world.h"
#include "support/library_world.h"
#include "support/lock_waiters.h"
#include "support/temp_dir.h"
#include "support/throwaway_keyring.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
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
using test_support::expect_listed_whole;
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
using test_support::reply_ok;
using test_support::reply_text;
using test_support::sign_in_drivers;
using test_support::start_cloud_driver;
using test_support::tree_of;
using test_support::waits_for_lock;
using Files = std::map<std::string, std::string>;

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
// download's ".incoming" file, nor what an import's ".incoming" folder holds, nor an atomic write's
// ".tmp" file.
Files new_asset_files(const fs::path& root, const Files& before)
{
    Files out;
    for (const auto& [path, bytes] : tree_of(root, {".kestrovan"})) {
        const fs::path name = fs::path(path).filename();
        if (!path.starts_with("assets/") || before.contains(path)) continue;
        if (name.extension() == ".incoming" || name.string().starts_with(".tmp")) continue;
        // Inside an import's held folder: its record.
        if (path.find(".incoming/") != std::string::npos) continue;
        out[path] = bytes;
    }
    return out;
}

// Every scene and code file project.json lists is there.
void expect_scene_files_listed(const fs::path& root)
{
    const auto project = json::parse(read_text(root / "project.json"));
    ASSERT_TRUE(project) << "project.json does not parse";
    for (const json::Value& scene : project->find("scenes")->as_array())
        for (const char* key : {"scenePath", "codePath"}) {
            const std::string path = scene.find(key)->as_string();
            EXPECT_TRUE(fs::is_regular_file(root / path)) << path << " is listed but missing";
        }
}

// Nothing the project had is gone: every file of `before` but the assets manifest holds its
// bytes, or, at a path in `replacing`, those that replace them.
void expect_kept_files(const fs::path& root, const Files& before, const Files& replacing)
{
    for (const auto& [path, bytes] : before) {
        if (path == "assets.manifest.json") continue;
        ASSERT_TRUE(fs::is_regular_file(root / path)) << path << " is gone";
        const std::string now = read_text(root / path);
        const auto replaced = replacing.find(path);
        EXPECT_TRUE(now == bytes || (replaced != replacing.end() && now == replaced->second))
            << path << " lost its bytes";
    }
}

// Whether `name` is what a download or an import receives into: an ".incoming" file, or the
// import's ".incoming" folder.
bool is_incoming(const fs::path& name)
{
    return name.extension() == ".incoming";
}

// Every ".incoming" file or folder below "assets".
std::vector<std::string> leftover_incoming(const fs::path& root)
{
    std::vector<std::string> out;
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(root / "assets", ignored))
        if (is_incoming(entry.path().filename())) out.push_back(entry.path().string());
    return out;
}

// The files below "assets" (paths from the project's root), but those in ".incoming" folders.
std::set<std::string> asset_files_on_disk(const fs::path& root)
{
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root / "assets");
         it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() && is_incoming(it->path().filename())) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && !is_incoming(it->path().filename()))
            out.insert(fs::relative(it->path(), root).string());
    }
    return out;
}

std::set<std::string> listed_paths(const fs::path& root)
{
    std::set<std::string> out;
    for (const auto& [path, sha] : manifest_entries(root))
        out.insert(path);
    return out;
}

// What a failure reply says stays in the project: the reply names it.
bool says_it_stays(const std::optional<json::Value>& reply)
{
    const std::string text = reply_text(reply);
    return text.find("stays in the project") != std::string::npos
        || text.find("stay in the project") != std::string::npos;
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

// ---- My Library download --------------------------------------------------------------------

struct LibrarySetup {
    LibraryWorld world {{{"logo.svg", asset_bytes(20'000, 'L')}}};
    // By default large enough that its first half fills the download's write buffers more than once.
    std::string bytes;
    std::string sha;
    Files old_files;

    explicit LibrarySetup(size_t size = 1'200'000)
        : LibrarySetup(asset_bytes(size, 'B'), json::Object {{"name", "Brand Board.png"}, {"kind", "image"}})
    {
    }
    // A library asset of `bytes` described by `asset` (its name, kind, and any dimensions).
    LibrarySetup(std::string asset_bytes, json::Object asset)
        : bytes(std::move(asset_bytes))
        , sha(crypto::sha256_hex(bytes))
    {
        world.sync().add_library_asset(std::move(asset), bytes);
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
    void send_download(InvokeFrontEnd& driver, const std::string& id = "download")
    {
        driver.send(id, "cloud_download_library_asset", json::Object {{"sha256", sha}});
    }
};

enum class LibraryMoment {
    AtTheDownloadCall,
    HalfTheBytes,
    ReceivedWaitingForTheLock,
    AsTheLockGoes,
    AfterTheReply
};

struct LibraryKill {
    LibraryMoment moment;
    std::optional<bool> listed; // whether the manifest lists the asset afterwards, when certain
    std::string label;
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
        {LibraryMoment::AfterTheReply, true, "after the reply"},
    };
    for (const auto& kill : kills) {
        SCOPED_TRACE("killed " + kill.label);
        test_support::TempDir home;
        LibrarySetup setup;
        std::optional<project::ProjectLock> held;
        {
            auto driver = start_cloud_driver(home / "first", setup.world.cloud);
            open_in(*driver, setup.root());
            switch (kill.moment) {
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

// Killed before each change of a download and once after its last, or with each of its flushes
// failing: the asset is listed at most once and only whole, a failure reply leaves neither the file
// nor its entry unless it says the file stays, nothing the project had is gone, and a new driver
// opens the project, left with no file its manifest does not list, and downloads the asset again.
// The download tried by the crash harness, with `setup` made anew for each try; `points` is the
// test's own, as its check starts drivers through it.
void set_download_points(test_support::CrashPoints& points, std::unique_ptr<LibrarySetup>& setup,
    std::function<std::unique_ptr<LibrarySetup>()> make = {})
{
    if (!make) make = [] { return std::make_unique<LibrarySetup>(30'000); };
    points.start = [&](const fs::path& home, test_support::DriverEnv env) {
        return start_cloud_driver(home / "driver", setup->world.cloud, std::move(env));
    };
    points.prepare = [&setup, make](const fs::path&) {
        setup.reset();
        setup = make();
    };
    points.before = [&](InvokeFrontEnd& driver, const fs::path&) { open_in(driver, setup->root()); };
    points.command
        = [&](InvokeFrontEnd& driver, const fs::path&) { setup->send_download(driver, "command"); };
    points.check = [&](const fs::path& home, const std::optional<json::Value>& reply) {
        const fs::path root = setup->root();
        expect_scene_files_listed(root);
        expect_kept_files(root, setup->old_files, {});
        expect_listed_whole(root);
        const size_t listed = entries_with(root, setup->sha);
        EXPECT_LE(listed, 1u);
        for (const auto& [path, bytes] : new_asset_files(root, setup->old_files))
            EXPECT_TRUE(bytes == setup->bytes) << path << " is not the whole asset";
        if (reply_ok(reply)) {
            EXPECT_EQ(listed, 1u);
        } else if (reply) {
            EXPECT_EQ(listed, says_it_stays(reply) ? 1u : 0u) << reply_text(reply);
            EXPECT_EQ(asset_files_on_disk(root), listed_paths(root)) << reply_text(reply);
            EXPECT_TRUE(leftover_incoming(root).empty()) << reply_text(reply);
        }

        // A new driver opens the project, which removes what a killed download received and
        // records a file its manifest missed, and downloads the asset again. A download whose
        // manifest had landed stays: the open finishes it.
        auto next = points.start(home, {});
        points.before(*next, home);
        expect_listed_whole(root);
        EXPECT_TRUE(leftover_incoming(root).empty());
        EXPECT_EQ(asset_files_on_disk(root), listed_paths(root));
        if (!reply && listed == 1) {
            EXPECT_EQ(entries_with(root, setup->sha), 1u) << "the open took out a download that had landed";
        }
        points.command(*next, home);
        const auto again = test_support::command_reply(*next);
        EXPECT_TRUE(reply_ok(again)) << "the download run again: " << reply_text(again) << next->err();
        finish(*next);
        expect_whole(root);
        EXPECT_EQ(entries_with(root, setup->sha), 1u);
        EXPECT_EQ(asset_files_on_disk(root), listed_paths(root));
    };
}

TEST(CloudLibraryCrash, ADownloadKilledAtEachChangeOrFailingEachFlushLeavesOnlyWholeListedAssets)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    std::unique_ptr<LibrarySetup> setup;
    test_support::CrashPoints points;
    set_download_points(points, setup);
    test_support::try_every_crash_point(points);
}

// Pictures whose own size the listing reads, which the library describes without a size or with
// one that is off: the manifest the download records is the one that lands, so a kill anywhere
// leaves a download that the next open keeps whole or takes out whole, with a manifest that lists
// exactly the files present.
// Two fixtures' sweeps took most of an entry's limit beside a busy machine: each part is an entry.
KESTROVAN_SWEEP_IN_PARTS(CloudLibraryPictureCrash,
    ADownloadOfAPictureKilledAtEachChangeOrFailingEachFlushLeavesOnlyWholeListedAssets, 3)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    struct Fixture {
        const char* name;
        std::function<std::unique_ptr<LibrarySetup>()> make;
    };
    const std::vector<Fixture> fixtures {
        {"a picture without a size",
            [] {
                return std::make_unique<LibrarySetup>(png(12, 7, asset_bytes(30'000, 'P')),
                    json::Object {{"name", "Brand Board.png"}, {"kind", "image"}});
            }},
        {"a picture whose declared size is off",
            [] {
                return std::make_unique<LibrarySetup>(png(12, 7, asset_bytes(30'000, 'Q')),
                    json::Object {{"name", "Brand Board.png"}, {"kind", "image"},
                        {"dimensions", json::Object {{"width", 640}, {"height", 480}}}});
            }},
    };
    for (const Fixture& fixture : fixtures) {
        SCOPED_TRACE(fixture.name);
        std::unique_ptr<LibrarySetup> setup;
        test_support::CrashPoints points;
        set_download_points(points, setup, fixture.make);
        test_support::try_every_crash_point(points, share());
        if (::testing::Test::HasFailure()) return;
    }
}

// A fault on top of a fault: a kill inside the undo of each failed flush, a kill of each open that
// settles a killed download, and a disk that fills at each write; the checks of the download above.
void try_download_second_faults(test_support::Share share)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    std::unique_ptr<LibrarySetup> setup;
    test_support::CrashPoints points;
    set_download_points(points, setup);
    test_support::try_every_second_fault(points, share);
}

constexpr long library_download_parts = 12;

KESTROVAN_SWEEP_IN_PARTS(CloudLibrarySecondFault,
    ADownloadKilledInItsUndoOrItsRecoveringOpenOrOnAFullDiskLeavesOnlyWholeListedAssets,
    library_download_parts)
{
    try_download_second_faults(share());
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

enum class SiteMoment { AtAnImage, DownloadedWaitingForTheLock, AsTheLockGoes, AfterTheReply };

struct SiteKill {
    SiteMoment moment;
    std::string image; // AtAnImage: which one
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
        {SiteMoment::AtAnImage, image, false, "while the " + image + " image is served"},
        {SiteMoment::DownloadedWaitingForTheLock, "", false,
            "with every image received, waiting for the lock"},
        {SiteMoment::AsTheLockGoes, "", std::nullopt, "as the install begins"},
        {SiteMoment::AfterTheReply, "", true, "after the reply"},
    };
    for (const auto& kill : kills) {
        SCOPED_TRACE("killed " + kill.label);
        test_support::TempDir home;
        WebsiteSetup setup(kill.moment == SiteMoment::AtAnImage ? kill.image : "team");
        std::optional<project::ProjectLock> held;
        {
            auto driver = start_cloud_driver(home / "first", setup.world.cloud);
            open_in(*driver, setup.root());
            setup.send_import(*driver);
            switch (kill.moment) {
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
        // Before the install the images received wait in ".incoming" files of their own, beside
        // the import's record in its held folder, which the next open of the project removes;
        // nothing else has changed.
        if (kill.moment == SiteMoment::AtAnImage || kill.moment == SiteMoment::DownloadedWaitingForTheLock) {
            Files left = tree_of(setup.root(), {".kestrovan"});
            std::erase_if(left, [](const auto& entry) {
                return entry.first.ends_with(".incoming")
                    || entry.first.find(".incoming/") != std::string::npos;
            });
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
    // What the site's records add to each image's own width and height.
    uint32_t off = 0;
    LibraryWorld world {{{"logo.png", png(4, 3, asset_bytes(30'000, 'l'))}}};
    std::map<std::string, std::string> old_bytes {{"assets/logo.png", png(4, 3, asset_bytes(30'000, 'l'))},
        {"assets/brand/mark.png", png(6, 2, asset_bytes(40'000, 'm'))}};
    std::map<std::string, std::string> new_bytes {{"assets/logo.png", png(4, 3, asset_bytes(50'000, 'L'))},
        {"assets/brand/mark.png", png(6, 2, asset_bytes(70'000, 'M'))},
        {std::string(added), png(2, 2, asset_bytes(20'000, 'N'))}};
    static constexpr std::string_view added = "assets/fresh/new.png";
    Files old_files;

    explicit ReimportSetup(uint32_t declared_off = 0)
        : off(declared_off)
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
                images.push_back(record(
                    handle_of(path), path, site.image_url(name), (name == "mark" ? 6 : 2) + off, 2 + off));
        }
        site.import_with({200,
            json::to_compact(json::Object {{"workspace", "w"},
                {"profile",
                    json::Object {{"name", "Acme"},
                        {"logo",
                            record(handle_of("assets/logo.png"), "assets/logo.png", site.image_url("logo"),
                                4 + off, 3 + off)},
                        {"images", std::move(images)}}}})});
        old_files = tree_of(root(), {".kestrovan"});
    }
    fs::path root() const { return world.root(); }
    // Whether `entries` list each of `files` with its bytes.
    static bool lists(const std::map<std::string, std::string>& entries, const Files& files)
    {
        return std::all_of(files.begin(), files.end(), [&](const auto& file) {
            const auto found = entries.find(file.first);
            return found != entries.end() && found->second == crypto::sha256_hex(file.second);
        });
    }
    // The handle the project gave an image it holds, which the site's record names; one for the
    // new image.
    std::string handle_of(const std::string& path)
    {
        const json::Value entry = world.entry(path);
        return entry.is_object() ? entry.find("handle")->as_string() : "@asset:acme-new.png";
    }
};

} // namespace

// How the file system a project lives on replaces a file: by exchanging two names, or, as exFAT
// and FAT do, by plain renames only (the file layer's test switch refuses exchanges and links).
struct FileSystemMode {
    const char* name;
    test_support::DriverEnv env;
};

const std::vector<FileSystemMode> file_system_modes {
    {"names exchanged", {}},
    {"plain renames only", {{"KESTROVAN_TEST_NO_EXCHANGE_OR_LINK", "1"}}},
};

// The crash points of a re-import of the site of ReimportSetup in `mode`. Every try's check: every
// asset the project had keeps its old bytes or takes the site's, never without a file; the
// manifest lists the images as they were or every image of the site; a reply leaves only whole
// listed files, and a failure reply the project as it was unless it says the images stay. A new
// driver opens the project, which leaves the import whole or undone whole: every replaced asset
// with its old bytes and the new image absent, or every image of the site, listed with its bytes,
// and no file that an image replaced under a name nothing lists or restores. It then imports the
// site again.
test_support::CrashPoints reimport_points(
    std::unique_ptr<ReimportSetup>& setup, const FileSystemMode& mode, uint32_t declared_off = 0)
{
    test_support::CrashPoints points;
    points.start = [&setup, &mode](const fs::path& home, test_support::DriverEnv env) {
        env.insert(env.end(), mode.env.begin(), mode.env.end());
        return start_cloud_driver(home / "driver", setup->world.cloud, std::move(env));
    };
    points.prepare = [&setup, declared_off](const fs::path&) {
        setup.reset();
        setup = std::make_unique<ReimportSetup>(declared_off);
    };
    points.before = [&setup](InvokeFrontEnd& driver, const fs::path&) { open_in(driver, setup->root()); };
    points.command = [](InvokeFrontEnd& driver, const fs::path&) {
        driver.send("command", "cloud_import_website",
            json::Object {{"workspaceId", "workspace-1"}, {"url", "https://acme.example"}});
    };
    points.check = [&setup, &mode, points](const fs::path& home, const std::optional<json::Value>& reply) {
        const fs::path root = setup->root();
        expect_scene_files_listed(root);
        // Where names cannot be exchanged, a kill between a file's two renames leaves its path
        // empty until the next open puts the file back.
        const bool renamed_aside = !reply && !mode.env.empty();
        if (!renamed_aside) expect_kept_files(root, setup->old_files, setup->new_bytes);
        // The manifest is written once, after every file is in place.
        const auto entries = manifest_entries(root);
        const bool as_before
            = setup->lists(entries, setup->old_bytes) && !entries.contains(std::string(ReimportSetup::added));
        const bool imported = setup->lists(entries, setup->new_bytes);
        EXPECT_TRUE(as_before || imported) << "the manifest lists some of the images";
        if (reply_ok(reply)) {
            EXPECT_TRUE(imported);
        } else if (reply) {
            EXPECT_TRUE(says_it_stays(reply) ? imported : as_before) << reply_text(reply);
        }
        if (reply) {
            // What a reply leaves is whole: the files listed with their bytes and nothing else,
            // no image received and no file it replaced left below "assets".
            expect_listed_whole(root);
            EXPECT_EQ(asset_files_on_disk(root), listed_paths(root)) << reply_text(reply);
            EXPECT_TRUE(leftover_incoming(root).empty()) << reply_text(reply);
        }

        auto next = points.start(home, {});
        points.before(*next, home);
        expect_kept_files(root, setup->old_files, setup->new_bytes);
        expect_listed_whole(root);
        const auto opened = manifest_entries(root);
        size_t taken = 0;
        for (const auto& [path, old] : setup->old_bytes) {
            const std::string bytes = read_text(root / path);
            EXPECT_TRUE(bytes == old || bytes == setup->new_bytes.at(path)) << path << " lost its bytes";
            EXPECT_TRUE(opened.contains(path)) << path << " is no longer listed";
            taken += bytes == setup->new_bytes.at(path);
        }
        const bool added = fs::exists(root / ReimportSetup::added);
        // An import whose manifest had landed stays: the open finishes it.
        if (!reply && imported) {
            EXPECT_EQ(taken, setup->old_bytes.size()) << "the open undid an import that had landed";
        }
        if (taken == 0) {
            EXPECT_FALSE(added) << "the new image stands beside the old ones";
        } else {
            EXPECT_EQ(taken, setup->old_bytes.size()) << "the open left the import half done";
            EXPECT_TRUE(added) << "the open left the import half done";
        }
        EXPECT_EQ(asset_files_on_disk(root), listed_paths(root));
        EXPECT_TRUE(leftover_incoming(root).empty());
        points.command(*next, home);
        const auto again = test_support::command_reply(*next);
        EXPECT_TRUE(reply_ok(again)) << "the import run again: " << reply_text(again) << next->err();
        finish(*next);
        expect_whole(root);
        const auto after = manifest_entries(root);
        for (const auto& [path, bytes] : setup->new_bytes) {
            EXPECT_EQ(read_text(root / path), bytes) << path;
            EXPECT_EQ(after.count(path), 1u) << path;
        }
        EXPECT_EQ(asset_files_on_disk(root), listed_paths(root));
    };
    return points;
}

// Killed before each change of a re-import and once after its last, or with each of its flushes
// failing, on file system `mode`: the checks of reimport_points. Each kind of file system runs in
// a suite (a ctest entry) of its own.
void try_reimport_crash_points(const FileSystemMode& mode, test_support::Share share)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    SCOPED_TRACE(mode.name);
    std::unique_ptr<ReimportSetup> setup;
    test_support::try_every_crash_point(reimport_points(setup, mode), share);
}

// A whole re-import sweep took most of an entry's limit beside a busy machine: each part is an
// entry.
constexpr long reimport_crash_parts = 4;

KESTROVAN_SWEEP_IN_PARTS(CloudWebsiteCrash,
    AReimportKilledAtEachChangeOrFailingEachFlushKeepsEveryReplacedAssetWhole, reimport_crash_parts)
{
    try_reimport_crash_points(file_system_modes[0], share());
}

KESTROVAN_SWEEP_IN_PARTS(CloudWebsiteCrashWithoutExchange,
    AReimportKilledAtEachChangeOrFailingEachFlushKeepsEveryReplacedAssetWhole, reimport_crash_parts)
{
    try_reimport_crash_points(file_system_modes[1], share());
}

// The site's records declare sizes other than the images' own, which the listing reads from the
// files: the manifest the import records is the one that lands, so a kill while the import removes
// the files its images replaced leaves an import that the next open finishes.
void try_reimport_of_other_sizes(const FileSystemMode& mode, test_support::Share share)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    SCOPED_TRACE(mode.name);
    std::unique_ptr<ReimportSetup> setup;
    test_support::try_every_crash_point(reimport_points(setup, mode, 7), share);
}

KESTROVAN_SWEEP_IN_PARTS(CloudWebsiteOtherSizesCrash,
    AReimportDeclaringOtherSizesKilledAtEachChangeIsFinishedOrUndoneWhole, reimport_crash_parts)
{
    try_reimport_of_other_sizes(file_system_modes[0], share());
}

KESTROVAN_SWEEP_IN_PARTS(CloudWebsiteOtherSizesCrashWithoutExchange,
    AReimportDeclaringOtherSizesKilledAtEachChangeIsFinishedOrUndoneWhole, reimport_crash_parts)
{
    try_reimport_of_other_sizes(file_system_modes[1], share());
}

// A fault on top of a fault, on file system `mode`, part `share` of the tries: a kill inside the
// undo of each failed flush, a kill of each open that settles a killed re-import, and a disk that
// fills at each write. Each part runs in a suite (a ctest entry) of its own.
void try_reimport_second_faults(const FileSystemMode& mode, test_support::Share share)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    SCOPED_TRACE(mode.name);
    std::unique_ptr<ReimportSetup> setup;
    test_support::try_every_second_fault(reimport_points(setup, mode), share);
}

constexpr long reimport_parts = 32;
constexpr long reimport_without_exchange_parts = 32;

KESTROVAN_SWEEP_IN_PARTS(CloudWebsiteSecondFault,
    AReimportKilledInItsUndoOrItsRecoveringOpenOrOnAFullDiskKeepsEveryReplacedAssetWhole, reimport_parts)
{
    try_reimport_second_faults(file_system_modes[0], share());
}

KESTROVAN_SWEEP_IN_PARTS(CloudWebsiteSecondFaultWithoutExchange,
    AReimportWithoutExchangeKilledInItsUndoOrItsRecoveringOpenOrOnAFullDiskKeepsEveryAssetWhole,
    reimport_without_exchange_parts)
{
    try_reimport_second_faults(file_system_modes[1], share());
}

// On a real exFAT file system, where two names cannot be exchanged and files cannot be linked, a
// re-import replaces the images. Needs a loop device and the right to mount (skipped otherwise).
TEST(CloudWebsiteDriver, AReimportOnExfatReplacesTheImages)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    test_support::TempDir home;
    const fs::path image = home / "exfat.img";
    const fs::path mounted = home / "mounted";
    fs::create_directories(mounted);
    {
        std::ofstream(image).close();
    }
    fs::resize_file(image, 64ull << 20);
    const std::string quiet = " >/dev/null 2>&1";
    if (std::system(("mkfs.exfat " + image.string() + quiet).c_str()) != 0)
        GTEST_SKIP() << "mkfs.exfat (exfatprogs) could not make an exFAT image";
    if (std::system(("mount -o loop " + image.string() + " " + mounted.string() + quiet).c_str()) != 0)
        GTEST_SKIP() << "this machine cannot mount an exFAT image (a loop device, the right to mount "
                        "and the kernel's exfat are needed)";
    struct Unmount {
        fs::path folder;
        ~Unmount() { (void)std::system(("umount " + folder.string() + " >/dev/null 2>&1").c_str()); }
    } unmount {mounted};

    ReimportSetup setup;
    const fs::path root = mounted / "project";
    fs::copy(setup.root(), root, fs::copy_options::recursive);
    auto driver = start_cloud_driver(home / "driver", setup.world.cloud);
    open_in(*driver, root);
    driver->send("import-site", "cloud_import_website",
        json::Object {{"workspaceId", "workspace-1"}, {"url", "https://acme.example"}});
    EXPECT_EQ(outcome(*driver, "import-site"), "(ok)") << driver->err();
    finish(*driver);
    const auto entries = manifest_entries(root);
    for (const auto& [path, bytes] : setup.new_bytes) {
        EXPECT_EQ(read_text(root / path), bytes) << path;
        EXPECT_EQ(entries.count(path), 1u) << path;
    }
    EXPECT_TRUE(leftover_incoming(root).empty());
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
