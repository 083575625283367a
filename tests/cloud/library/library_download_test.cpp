// Listing My Library and downloading its assets into the open project, through the real dispatcher
// against the fake cloud and its storage URLs.

#include "cloud/account/request.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/write_watch.h"
#include "project/held_import.h"
#include "support/asset_manifest_checks.h"
#include "support/history_world.h"
#include "support/library_world.h"
#include "support/write_log.h"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;
using namespace test_support;

namespace {

// The tests put assets into a fake cloud, run the list and download commands, and compare the
// reply, the requests the fake received, the files in "assets" and the manifest. A download that
// succeeds asks the cloud for a record, fetches the bytes from the storage URL in it, names the
// file, adds a manifest entry and replies with a listing of the project's assets. Tests that
// change the project in the middle hold the storage body, act while the command waits on its own
// thread, then release the body and join before reading the output. Failing cases also check that
// no file or entry stays behind.
const std::string picture(7000, 'P');
// It differs from picture in length as well as content, so the two have different hashes and a
// mix-up shows in either.
const std::string other_picture(3000, 'Q');

std::string upper(std::string text)
{
    // std::toupper is defined only for values of unsigned char and EOF, hence the cast before the
    // call.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::vector<std::string> incoming_files(const fs::path& folder)
{
    std::vector<std::string> found;
    // Only the folder's direct children are looked at; a file in a subfolder would not be found.
    for (const auto& file : fs::directory_iterator(folder))
        if (file.path().extension() == ".incoming") found.push_back(file.path().filename().string());
    return found;
}

std::vector<std::string> relative_paths(const json::Value& assets)
{
    std::vector<std::string> paths;
    // The order of the reply is kept, so comparisons with a list also check how the reply is
    // sorted.
    for (const json::Value& asset : assets.as_array())
        paths.push_back(asset.find("relativePath")->as_string());
    return paths;
}

// The reply (or error) to the command line with id "download" among a run's lines.
Result<json::Value> download_reply(const std::vector<std::string>& lines)
{
    // A run may print lines for other commands too, so the id picks out the download's. Lines with
    // that id but neither an error nor a reply are passed over.
    for (const auto& line : lines) {
        auto value = json::parse(line).value();
        if (value.find("id")->as_string() != "download") continue;
        if (const json::Value* error = value.find("error")) return fail(error->as_string());
        if (const json::Value* reply = value.find("reply")) return *reply;
    }
    return fail("no reply to the download");
}

} // namespace

TEST(LibraryList, RepliesWithTheLibraryInTheCloudsOrder)
{
    LibraryWorld world;
    auto empty = world.list();
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(json::to_compact(*empty), "[]");

    // "b.png" is added first and must be listed first: a reply sorted by name would turn the two
    // round.
    world.sync().add_library_asset(json::Object {{"name", "b.png"}, {"kind", "image"}}, picture);
    world.sync().add_library_asset(json::Object {{"name", "a.png"}}, other_picture);
    auto listed = world.list();
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->as_array().size(), 2u);
    EXPECT_EQ(json::to_compact(listed->as_array()[0]),
        R"({"id":"library-1","handle":"@asset:b.png","name":"b.png","relativePath":"assets/b.png","absolutePath":"/library/b.png","mimeType":"image/png","sizeBytes":7000,"sha256":")"
            + sha(picture) + R"(","kind":"image"})");
    EXPECT_EQ(listed->as_array()[1].find("name")->as_string(), "a.png");
    const auto gets = world.sync().requests("GET", FakeSyncCloud::library_path);
    // The earlier listing of the empty library also asked the cloud, so this is the second request
    // and nothing was answered from a cache.
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[1].header("Authorization"), "Bearer access-1");
}

TEST(LibraryList, SignedOutSendsNothing)
{
    LibraryWorld world;
    world.sign_out();
    EXPECT_EQ(world.list().error(), "Sign in to Kestrovan Cloud first.");
    // The refusal comes from the local sign-in state, before any request is made.
    EXPECT_TRUE(world.sync().requests().empty());
}

TEST(LibraryDownload, AnUpperCaseIdentityIsSentInLowerCaseAndTheAssetJoinsTheProject)
{
    LibraryWorld world;
    world.sync().add_library_asset(json::Object {{"name", "Brand Mark.PNG"}, {"kind", "image"},
                                       {"dimensions", json::Object {{"width", 64u}, {"height", 32u}}}},
        picture);
    // The digest is given in upper case, while the request body below must carry it in lower case.
    auto reply = world.download(upper(sha(picture)));
    ASSERT_TRUE(reply) << reply.error();

    const auto calls = world.sync().requests("POST", FakeSyncCloud::library_download_path);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].body, R"({"sha256":")" + sha(picture) + R"("})");
    EXPECT_EQ(calls[0].header("Authorization"), "Bearer access-1");
    const auto gets = world.sync().requests("GET", FakeSyncCloud::storage_prefix);
    ASSERT_EQ(gets.size(), 1u);
    // The access token goes to the cloud's own address only. The storage URL is fetched without
    // it.
    EXPECT_FALSE(gets[0].has_header("Authorization"));
    EXPECT_FALSE(gets[0].has_header("Accept"));

    EXPECT_EQ(read_text(world.root() / "assets" / "brand-mark.png"), picture);
    const json::Value entry = world.entry("assets/brand-mark.png");
    ASSERT_TRUE(entry.is_object());
    EXPECT_TRUE(entry.find("id")->as_string().starts_with("asset-"));
    // Six characters for "asset-" and 36 for the rest of the id, which differs between runs and so
    // is checked by length only.
    EXPECT_EQ(entry.find("id")->as_string().size(), 6u + 36u);
    EXPECT_EQ(entry.find("handle")->as_string(), "@asset:brand-mark.png");
    EXPECT_EQ(entry.find("sha256")->as_string(), sha(picture));
    EXPECT_EQ(entry.find("byteLength")->as_unsigned(), 7000u);
    EXPECT_EQ(entry.find("kind")->as_string(), "image");
    EXPECT_EQ(entry.find("role")->as_string(), "master");
    EXPECT_EQ(json::to_compact(*entry.find("dimensions")), R"({"width":64,"height":32})");
    EXPECT_EQ(relative_paths(*reply), std::vector<std::string> {"assets/brand-mark.png"});
    EXPECT_TRUE(incoming_files(world.root() / "assets").empty());
}

TEST(LibraryDownload, TheAssetsBytesAreOnDiskBeforeItTakesItsNameAndItsFolderAfter)
{
    // The log is created before the world so that it is already watching when the download writes.
    WriteLog log;
    if (!log.watching()) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    LibraryWorld world;
    world.sync().add_library_asset(json::Object {{"name", "mark.png"}, {"kind", "image"}}, picture);
    auto reply = world.download(sha(picture));
    ASSERT_TRUE(reply) << reply.error();

    const fs::path file = fs::canonical(world.root() / "assets" / "mark.png");
    // Flushing the bytes before the rename keeps a crash from leaving the final name on incomplete
    // content; flushing the folder afterwards makes the name itself last.
    EXPECT_EQ(log.steps_at(file), (std::vector {files::WriteStep::Flushed, files::WriteStep::FolderFlushed}));
}

TEST(LibraryDownload, AnAssetTheProjectHoldsIsNotFetchedEvenSignedOut)
{
    LibraryWorld world({{"logo.svg", picture}});
    world.sign_out();
    // The project is opened after signing out, so the download runs with the project active and no
    // session.
    world.harness.activate(world.root());
    // The asset is matched by its hash against the project's own entries before sign-in is looked
    // at, so the reply is simply the current listing.
    auto reply = world.download(sha(picture));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(relative_paths(*reply), std::vector<std::string> {"assets/logo.svg"});
    EXPECT_TRUE(world.sync().requests().empty());
}

TEST(LibraryDownload, AnUpperCaseIdentityIsNotMatchedAgainstTheProjectsOwnHashes)
{
    LibraryWorld world({{"logo.svg", picture}});
    world.sync().add_library_asset(
        json::Object {{"name", "logo.svg"}, {"mimeType", "image/svg+xml"}}, picture);
    // The project's hashes are in lower case and the identity is compared as given, so this finds
    // no match and the same bytes are fetched a second time.
    auto reply = world.download(upper(sha(picture)));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(world.storage_gets(), 1u);
    // "logo.svg" is taken, so the second copy becomes "logo-2.svg". It sorts first because "-"
    // comes before "." in ASCII.
    EXPECT_EQ(relative_paths(*reply), (std::vector<std::string> {"assets/logo-2.svg", "assets/logo.svg"}));
}

TEST(LibraryDownload, AnIdentityThatIsNotSixtyFourHexadecimalDigitsIsRefusedFirst)
{
    LibraryWorld world;
    const std::string good = sha(picture);
    // These are 63 digits, 65 digits, 64 characters with a "g" among them, and an empty identity.
    for (const std::string& bad : {good.substr(1), good + "0", "g" + good.substr(1), std::string()}) {
        EXPECT_EQ(world.download(bad).error(), "My Library asset identity is invalid.") << bad;
    }
    EXPECT_TRUE(world.sync().requests().empty());
}

TEST(LibraryDownload, ARecordForAnotherHashIsRefused)
{
    LibraryWorld world;
    world.sync().add_library_asset(
        json::Object {{"name", "a.png"}, {"sha256", upper(sha(picture))}}, picture);
    // The record is written by hand so that its sha256 is in upper case. It is the same digest,
    // but the record is compared exactly with the lower-case identity that was asked for.
    const std::string record
        = R"({"id":"l","handle":"@asset:a.png","name":"a.png","relativePath":"assets/a.png",)"
          R"("absolutePath":"/l/a.png","mimeType":"image/png","sizeBytes":7000,"sha256":")"
        + upper(sha(picture)) + R"(","downloadUrl":")" + world.sync().storage_url(sha(picture)) + R"("})";
    world.sync().library_with(FakeSyncCloud::library_download_path, {200, record});
    EXPECT_EQ(world.download(sha(picture)).error(), "Cloud returned the wrong My Library asset.");
    // The record is checked before its downloadUrl is used.
    EXPECT_EQ(world.storage_gets(), 0u);
}

TEST(LibraryDownload, TheContentTypeIsComparedWithoutParametersAndWithItsLetterCase)
{
    struct Case {
        std::string content_type;
        bool accepted;
    };
    // The type is cut at the ";" and the blank before it is dropped, so "image/png ; x=1" equals
    // "image/png". What remains is compared letter by letter, which is why "image/PNG" fails.
    for (const Case& c : {Case {"image/png ; x=1", true}, Case {"image/png;charset=binary", true},
             Case {"image/PNG", false}, Case {"image/jpeg", false}}) {
        LibraryWorld world;
        world.sync().add_library_asset(json::Object {{"name", "logo.png"}}, picture);
        world.sync().script_storage(sha(picture), {.content_type = c.content_type});
        auto reply = world.download(sha(picture));
        if (c.accepted) {
            EXPECT_TRUE(reply) << c.content_type << ": " << reply.error();
        } else {
            EXPECT_EQ(reply.error(), "My Library asset has an unexpected MIME type.") << c.content_type;
            // A single request shows that a wrong type is final and is not retried.
            EXPECT_EQ(world.storage_gets(), 1u) << c.content_type;
            EXPECT_FALSE(fs::exists(world.root() / "assets" / "logo.png")) << c.content_type;
        }
    }
}

TEST(LibraryDownload, NamesThatSanitizeAlikeLandUnderFreeNames)
{
    LibraryWorld world;
    world.sync().add_library_asset(json::Object {{"name", "Logo.PNG"}}, picture);
    world.sync().add_library_asset(json::Object {{"name", "logo.png"}}, other_picture);
    // The first download takes "logo.png". The second name becomes the same one in lower case, so
    // it has to move on to "logo-2.png" without touching the first file.
    ASSERT_TRUE(world.download(sha(picture)));
    auto reply = world.download(sha(other_picture));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(read_text(world.root() / "assets" / "logo.png"), picture);
    EXPECT_EQ(read_text(world.root() / "assets" / "logo-2.png"), other_picture);
    EXPECT_EQ(relative_paths(*reply), (std::vector<std::string> {"assets/logo-2.png", "assets/logo.png"}));
}

TEST(LibraryDownload, AHandleAlreadyInUseGivesTheFileEightHexadecimalDigits)
{
    LibraryWorld world({{"mark.svg", other_picture}});
    // The project's mark is known by the handle a downloaded "Logo.svg" would get.
    std::string manifest = read_text(world.manifest_path());
    const auto at = manifest.find("\"@asset:mark.svg\"");
    ASSERT_NE(at, std::string::npos);
    // The 17 characters are the 15 of the handle and its two quotes. Only the handle changes: the
    // entry's path stays "assets/mark.svg", so "logo.svg" is free as a file name but taken as a
    // handle.
    manifest.replace(at, 17, "\"@asset:logo.svg\"");
    write_text(world.manifest_path(), manifest);
    world.sync().add_library_asset(
        json::Object {{"name", "Logo.svg"}, {"mimeType", "image/svg+xml"}}, picture);

    auto reply = world.download(sha(picture));
    ASSERT_TRUE(reply) << reply.error();
    const auto files = world.asset_files();
    // The names come back sorted, so the new "logo-" file is first and "mark.svg" second.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1], "mark.svg");
    ASSERT_EQ(files[0].size(), std::string("logo-12345678.svg").size()) << files[0];
    EXPECT_TRUE(files[0].starts_with("logo-"));
    // "logo-" takes positions 0 to 4, so the eight digits start at 5. A result of npos means that
    // no other character is among them.
    EXPECT_EQ(files[0].substr(5, 8).find_first_not_of("0123456789abcdef"), std::string::npos) << files[0];
    EXPECT_EQ(read_text(world.root() / "assets" / files[0]), picture);
}

TEST(LibraryDownload, SizesOutsideOneByteTo512MiBAreRefusedBeforeAnyRequestToStorage)
{
    struct Case {
        uint64_t size;
        std::string error;
        size_t gets;
    };
    // The limit is 512 × 1,048,576 = 536,870,912 bytes and is inclusive, so one more byte is the
    // smallest size refused from above. Zero gets the same message.
    for (const Case& c : {Case {0, "My Library asset exceeds the local 512 MB asset limit.", 0},
             Case {536'870'913, "My Library asset exceeds the local 512 MB asset limit.", 0},
             // Accepted by the limit, then refused by the storage's own length.
             Case {536'870'912, "My Library asset has an unexpected byte length.", 1}}) {
        LibraryWorld world;
        // The declared size is overridden while the stored picture keeps its 7,000 bytes, which is
        // how the third case passes the limit and then meets a different length.
        world.sync().add_library_asset(json::Object {{"name", "big.png"}, {"sizeBytes", c.size}}, picture);
        EXPECT_EQ(world.download(sha(picture)).error(), c.error) << c.size;
        EXPECT_EQ(world.storage_gets(), c.gets) << c.size;
        EXPECT_EQ(world.asset_files(), std::vector<std::string> {}) << c.size;
    }
}

TEST(LibraryDownload, ABodyOneByteShortOrLongIsRetriedAndLeavesNoFile)
{
    struct Case {
        int length_change;
        std::string error;
    };
    // With 7,000 bytes declared, the 7,001st byte already breaks the size rule. A body of 6,999
    // bytes breaks no upper bound and is caught by its hash instead.
    for (const Case& c : {Case {1, "My Library asset exceeded its declared size."},
             Case {-1, "My Library asset failed its SHA-256 check."}}) {
        LibraryWorld world;
        world.sync().add_library_asset(json::Object {{"name", "logo.png"}}, picture);
        world.sync().script_storage(sha(picture), {.length_change = c.length_change});
        const std::string manifest = read_text(world.manifest_path());
        EXPECT_EQ(world.download(sha(picture)).error(), c.error) << c.length_change;
        const auto gets = world.sync().requests("GET", FakeSyncCloud::storage_prefix);
        // One first attempt and two retries; after the third failure the error is returned.
        ASSERT_EQ(gets.size(), 3u) << c.length_change;
        // The delay depends on the hash and the number of the retry, counted from 0. It is a lower
        // bound, since the request itself takes time too.
        EXPECT_GE(gets[1].time - gets[0].time, cloud::transfer_retry_delay(sha(picture), 0));
        EXPECT_GE(gets[2].time - gets[1].time, cloud::transfer_retry_delay(sha(picture), 1));
        EXPECT_EQ(world.asset_files(), std::vector<std::string> {}) << c.length_change;
        EXPECT_EQ(read_text(world.manifest_path()), manifest) << c.length_change;
    }
}

TEST(LibraryDownload, OnlyBusyStatusesAreRetried)
{
    struct Case {
        std::deque<int> statuses;
        std::string error;
        size_t gets;
    };
    // The scripted statuses are used up one per request. A 404 ends at once, three 503s use up the
    // attempts, and 429 then 500 leave the third attempt to be served normally.
    for (const Case& c :
        {Case {{404}, "Cloud rejected the My Library download with status 404 Not Found.", 1},
            Case {{503, 503, 503},
                "Cloud rejected the My Library download with status 503 Service Unavailable.", 3},
            Case {{429, 500}, "", 3}}) {
        LibraryWorld world;
        world.sync().add_library_asset(json::Object {{"name", "logo.png"}}, picture);
        world.sync().script_storage(sha(picture), {.statuses = c.statuses});
        auto reply = world.download(sha(picture));
        if (c.error.empty())
            EXPECT_TRUE(reply) << reply.error();
        else
            EXPECT_EQ(reply.error(), c.error);
        EXPECT_EQ(world.storage_gets(), c.gets) << c.error;
    }
}

TEST(LibraryDownload, ARedirectIsRefusedAndNotFollowed)
{
    LibraryWorld world;
    world.sync().add_library_asset(json::Object {{"name", "logo.png"}}, picture);
    // The redirect's target really exists in storage, so following it would succeed and show up as
    // a second storage request.
    world.sync().put_blob(other_picture);
    world.sync().script_storage(sha(picture), {.redirect = world.sync().storage_url(sha(other_picture))});
    EXPECT_EQ(world.download(sha(picture)).error(),
        "Cloud rejected the My Library download with status 302 Found.");
    EXPECT_EQ(world.storage_gets(), 1u);
    EXPECT_EQ(world.asset_files(), std::vector<std::string> {});
}

TEST(LibraryDownload, ARecordWhoseEntryTheOpenWouldRefuseIsRefusedBeforeStorageIsAsked)
{
    LibraryWorld world;
    // A record without a kind: the manifest with its entry would not open.
    world.sync().add_library_asset(json::Object {{"name", "logo.png"}, {"kind", json::Value()}}, picture);
    const std::string manifest = read_text(world.manifest_path());
    // The entry is checked by the manifest's own rules as soon as the record is known, which
    // spares a transfer whose result could not be kept.
    EXPECT_EQ(world.download(sha(picture)).error(), "Asset assets/logo.png requires a portable kind.");
    EXPECT_EQ(world.storage_gets(), 0u);
    EXPECT_EQ(read_text(world.manifest_path()), manifest);
    EXPECT_EQ(world.asset_files(), std::vector<std::string> {});
}

TEST(LibraryDownload, AFailingFinalListingRestoresTheManifestBytesAndRemovesTheFile)
{
    LibraryWorld world;
    world.sync().add_library_asset(json::Object {{"name", "logo.png"}}, picture);
    // The body stays held until release() is called, which gives the test a fixed point between
    // the request to storage and the arrival of the bytes.
    world.sync().script_storage(sha(picture), {.hold_body = true});
    const std::string manifest = read_text(world.manifest_path());
    std::vector<std::string> lines;
    // The command blocks until its download ends, so it needs a thread of its own while the test
    // changes the project.
    std::thread downloader([&] { lines = world.harness.run(LibraryWorld::download_line(sha(picture))); });
    // A link put in "assets" while the bytes arrive: the listing after the manifest write refuses it.
    const bool held = world.sync().wait_for_held_body();
    const fs::path link = fs::canonical(world.root()) / "assets" / "elsewhere.svg";
    if (held) fs::create_symlink(world.harness.home() / "elsewhere.svg", link);
    // The release and the join come before the assertion on held. An ASSERT returns from the test,
    // and destroying a thread that is still joinable would end the whole process.
    world.sync().release();
    downloader.join();
    ASSERT_TRUE(held);

    EXPECT_EQ(
        download_reply(lines).error(), "Asset paths cannot contain symbolic links: " + link.string() + ".");
    EXPECT_EQ(read_text(world.manifest_path()), manifest);
    // The link put in by the test stays and "logo.png" is gone: the undo removes only what the
    // download itself added.
    EXPECT_EQ(world.asset_files(), std::vector<std::string> {"elsewhere.svg"});
}

TEST(LibraryDownload, AStateFolderThatBecameALinkDuringTheTransferGetsNoRecordThroughIt)
{
    LibraryWorld world;
    world.sync().add_library_asset(json::Object {{"name", "logo.png"}}, picture);
    world.sync().script_storage(sha(picture), {.hold_body = true});
    const fs::path root = fs::canonical(world.root());
    const std::string manifest = read_text(world.manifest_path());
    std::vector<std::string> lines;
    std::thread downloader([&] { lines = world.harness.run(LibraryWorld::download_line(sha(picture))); });
    // Once the project is open and the bytes are on their way, ".kestrovan" becomes a link to a
    // folder outside the project.
    const bool held = world.sync().wait_for_held_body();
    const fs::path outside = world.harness.home() / "outside-state";
    if (held) {
        // The real state folder is moved and linked back under its old name, so writes through
        // ".kestrovan" would still succeed but land outside the project.
        fs::rename(root / ".kestrovan", outside);
        fs::create_directory_symlink(outside, root / ".kestrovan");
    }
    // Taken after the move and before the release, so that anything the rest of the download wrote
    // through the link would show as a difference.
    const auto outside_before = folder_tree(outside);
    world.sync().release();
    downloader.join();
    ASSERT_TRUE(held);

    const auto reply = download_reply(lines);
    ASSERT_FALSE(reply) << json::to_compact(*reply);
    EXPECT_EQ(reply.error(),
        "Project folder " + (root / ".kestrovan").string()
            + " is a symbolic link or resolves outside the selected project folder.");
    // Nothing was written where the link leads.
    EXPECT_EQ(folder_tree(outside), outside_before);
    EXPECT_EQ(read_text(world.manifest_path()), manifest);
    EXPECT_EQ(world.asset_files(), std::vector<std::string> {});
}

// A file copied into "assets" while the bytes arrive is listed by the listing that follows the
// manifest write, which so rewrites the manifest: the record then names the manifest that landed.
TEST(LibraryDownload, TheRecordNamesTheManifestThatTheFinalListingRewrote)
{
    WriteLog log;
    if (!log.watching()) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    LibraryWorld world;
    world.sync().add_library_asset(json::Object {{"name", "logo.png"}}, picture);
    world.sync().script_storage(sha(picture), {.hold_body = true});
    const fs::path root = fs::canonical(world.root());
    std::vector<std::string> lines;
    std::thread downloader([&] { lines = world.harness.run(LibraryWorld::download_line(sha(picture))); });
    const bool held = world.sync().wait_for_held_body();
    // This file has no manifest entry, so the final listing has to add one, and the manifest
    // changes again after the download's own write.
    if (held) write_text(root / "assets" / "copied.svg", other_picture);
    world.sync().release();
    downloader.join();
    ASSERT_TRUE(held);
    const auto reply = download_reply(lines);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(relative_paths(*reply), (std::vector<std::string> {"assets/copied.svg", "assets/logo.png"}));

    std::string last_record;
    // The record can be put in place more than once. Later steps overwrite earlier ones here,
    // which leaves the content of its last version.
    for (const auto& step : log.all())
        if (step.step == files::WriteStep::Named
            && step.target.filename() == project::held_import_record_name)
            last_record = step.named;
    ASSERT_FALSE(last_record.empty()) << "the record was never rewritten";
    const auto record = json::parse(last_record);
    ASSERT_TRUE(record) << record.error();
    // A record still naming the manifest as first written would hold the hash of bytes that are no
    // longer on disk.
    EXPECT_EQ(record->find("manifestSha256")->as_string(), sha(read_text(world.manifest_path())));
}

TEST(LibraryDownload, AnImportFinishedDuringTheTransferKeepsItsEntry)
{
    LibraryWorld world;
    world.sync().add_library_asset(json::Object {{"name", "logo.png"}}, picture);
    world.sync().script_storage(sha(picture), {.hold_body = true});
    std::vector<std::string> lines;
    std::thread downloader([&] { lines = world.harness.run(LibraryWorld::download_line(sha(picture))); });
    ASSERT_TRUE(world.sync().wait_for_held_body());
    // The import is synchronous: it has finished, manifest and all, when run_line returns.
    const auto picked = world.harness.home() / "picked" / "mark.svg";
    fs::create_directories(picked.parent_path());
    write_text(picked, other_picture);
    world.harness.app().run_line(json::to_compact(json::Object {{"id", "import"}, {"cmd", "import_assets"},
        {"args", json::Object {{"sourcePaths", json::Array {picked.string()}}}}}));
    // The entry is captured before the download goes on, to be compared whole afterwards. A
    // download that wrote back a manifest read before its transfer would lose it.
    const json::Value imported = world.entry("assets/mark.svg");
    ASSERT_TRUE(imported.is_object());
    world.sync().release();
    downloader.join();

    json::Value reply;
    for (const auto& line : lines) {
        auto value = json::parse(line).value();
        if (value.find("id")->as_string() == "download") reply = value;
    }
    ASSERT_TRUE(reply.find("reply")) << json::to_compact(reply);
    EXPECT_EQ(relative_paths(*reply.find("reply")),
        (std::vector<std::string> {"assets/logo.png", "assets/mark.svg"}));
    // Comparing the full text also covers the id, so an entry dropped and made again by the
    // listing would not pass.
    EXPECT_EQ(json::to_compact(world.entry("assets/mark.svg")), json::to_compact(imported));
    EXPECT_EQ(world.entry("assets/logo.png").find("sha256")->as_string(), sha(picture));
}

TEST(LibraryDownload, AStorageUrlThatIsNotSafeIsNeverFetched)
{
    LibraryWorld world;
    world.sync().add_library_asset(json::Object {{"name", "logo.png"}}, picture);
    // The storage origin now uses plain http, and a URL built on it is refused.
    world.sync().grant_origin("http://storage.example");
    const auto error = world.download(sha(picture)).error();
    EXPECT_EQ(error, "Kestrovan Cloud sent an unsafe URL.");
    EXPECT_EQ(world.asset_files(), std::vector<std::string> {});
}

namespace {

// What a pull or a managed install puts in the project's place while a download's bytes arrive.
enum class SwappedIn {
    ACopyOfTheProject,
    ACopyHoldingAnotherFileUnderTheAssetsName,
    AFolderWithoutAnAssetsManifest,
};

struct SwapCase {
    SwappedIn folder;
    std::string lands_at; // the live project's file that holds the download, or empty for a failure
    std::string error; // the start of the failure's text
};

// Every file below `root` outside ".kestrovan" (relative path → SHA-256), short enough to show.
std::map<std::string, std::string> hashed_tree(const fs::path& root)
{
    // The state folder is left out because opening and downloading write there; what remains
    // should change only where a test expects it.
    std::map<std::string, std::string> out;
    for (auto& [path, bytes] : test_support::tree_of(root, {".kestrovan"}))
        out[path] = sha(bytes);
    return out;
}

// Another process renames the project folder away to `replaced` and `replacement` into its place,
// as a pull or a managed install swaps the folder.
void swap_in_another_process(const fs::path& root, const fs::path& replaced, const fs::path& replacement)
{
    process::Options options;
    options.program = "sh";
    // The word "swap" fills $0, so the three paths are $1 to $3 and need no quoting of their own.
    // With -T, mv takes the target as the exact name and never moves the folder inside an existing
    // one; && stops after a failed first move.
    options.args = {"-c", "mv -T \"$1\" \"$2\" && mv -T \"$3\" \"$1\"", "swap", root.string(),
        replaced.string(), replacement.string()};
    auto swapped = process::run_and_collect(std::move(options));
    ASSERT_TRUE(swapped) << swapped.error();
    ASSERT_TRUE(swapped->status.success()) << swapped->err;
}

} // namespace

TEST(LibraryDownload, AProjectFolderSwappedDuringTheTransferGetsTheFileAndItsEntryOrTheDownloadFails)
{
    const std::string other_logo(500, 'O');
    // The second replacement holds an unlisted "logo.png" with other bytes, so the download must
    // choose its name by what is in the folder now and lands at "logo-2.png".
    for (const SwapCase& c : {SwapCase {SwappedIn::ACopyOfTheProject, "assets/logo.png", ""},
             SwapCase {SwappedIn::ACopyHoldingAnotherFileUnderTheAssetsName, "assets/logo-2.png", ""},
             SwapCase {SwappedIn::AFolderWithoutAnAssetsManifest, "", "Could not read "}}) {
        SCOPED_TRACE(c.lands_at.empty() ? c.error : c.lands_at);
        LibraryWorld world({{"mark.svg", other_picture}});
        const fs::path root = fs::canonical(world.root());
        // Both folders are siblings of the project, so each move can be a plain rename of the
        // folder.
        const fs::path replaced = root.parent_path() / "replaced";
        const fs::path replacement = root.parent_path() / "replacement";
        // The copy is made before the download starts, so nothing of the transfer can already be
        // in it.
        fs::copy(root, replacement, fs::copy_options::recursive);
        if (c.folder == SwappedIn::ACopyHoldingAnotherFileUnderTheAssetsName)
            write_text(replacement / "assets" / "logo.png", other_logo);
        if (c.folder == SwappedIn::AFolderWithoutAnAssetsManifest)
            fs::remove(replacement / "assets.manifest.json");
        const auto old_files = hashed_tree(root);
        const auto swapped_in_files = hashed_tree(replacement);

        world.sync().add_library_asset(json::Object {{"name", "logo.png"}}, picture);
        world.sync().script_storage(sha(picture), {.hold_body = true});
        std::vector<std::string> lines;
        std::thread downloader([&] { lines = world.harness.run(LibraryWorld::download_line(sha(picture))); });
        const bool held = world.sync().wait_for_held_body();
        if (held) swap_in_another_process(root, replaced, replacement);
        world.sync().release();
        downloader.join();
        ASSERT_TRUE(held);

        // The folder swapped away has nothing new, not even the bytes on their way.
        EXPECT_EQ(hashed_tree(replaced), old_files);
        EXPECT_TRUE(incoming_files(root / "assets").empty());
        const auto reply = download_reply(lines);
        if (c.lands_at.empty()) {
            ASSERT_FALSE(reply) << json::to_compact(*reply);
            EXPECT_TRUE(reply.error().starts_with(c.error)) << reply.error();
            // Without a manifest to add the entry to, the download fails and the swapped-in folder
            // must be exactly as it arrived.
            EXPECT_EQ(hashed_tree(root), swapped_in_files);
            continue;
        }
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(read_text(root / c.lands_at), picture);
        // The file and its entry must both be in the folder that now has the project's name, under
        // the same path and with the same hash.
        EXPECT_EQ(test_support::manifest_entries(root)[c.lands_at], sha(picture));
        const auto paths = relative_paths(*reply);
        EXPECT_NE(std::find(paths.begin(), paths.end(), c.lands_at), paths.end());
        test_support::expect_whole(root);
    }
}

TEST(LibraryDownload, AFolderFlushFailingAfterANameIsInPlaceLeavesNeitherTheFileNorItsEntry)
{
    // Setting no folder and error 0 injects nothing. The call only tells whether the hook is built
    // in, and the same call further down switches the fault off.
    if (!files::fail_folder_flushes({}, 0)) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    struct Case {
        std::string folder; // below the project: the one whose flushes fail
        std::string named; // the name whose flush fails
    };
    // In the first case the flush fails once "logo.png" has its name. In the second the file is
    // already in place and the manifest has just been renamed, so both have to be undone.
    for (const Case& c : {Case {"assets", "assets/logo.png"}, Case {"", "assets.manifest.json"}}) {
        SCOPED_TRACE(c.named);
        LibraryWorld world({{"mark.svg", other_picture}});
        const fs::path root = fs::canonical(world.root());
        world.sync().add_library_asset(json::Object {{"name", "logo.png"}}, picture);
        const auto before = test_support::manifest_entries(root);
        files::fail_folder_flushes(c.folder.empty() ? root : root / c.folder, EIO);
        auto reply = world.download(sha(picture));
        // The fault is cleared before the checks, so it cannot reach into them, the next case or a
        // later test.
        files::fail_folder_flushes({}, 0);

        EXPECT_EQ(reply.error(),
            "Could not flush directory of " + (root / c.named).string() + ": " + os_error_text(EIO));
        EXPECT_EQ(world.asset_files(), std::vector<std::string> {"mark.svg"});
        EXPECT_EQ(test_support::manifest_entries(root), before);
        test_support::expect_whole(root);
    }
}

// The download replies done while its record cannot be removed from its held folder (the disk fails
// that removal): an import of another file writes the manifest before the next open, and that open
// keeps the downloaded asset at its path, listed with its bytes, and removes the held folder.
TEST(LibraryDownload, ADownloadRepliedToStaysWhenItsRecordOutlivesItAndTheManifestChangesBeforeTheOpen)
{
    // It is set up before the download, so that the first removal under a name with this prefix is
    // the one that fails.
    test_support::FirstRemovalFails failing("library-download.");
    if (!failing.active()) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    LibraryWorld world({{"mark.svg", other_picture}});
    const fs::path root = fs::canonical(world.root());
    world.sync().add_library_asset(json::Object {{"name", "logo.png"}}, picture);
    auto reply = world.download(sha(picture));
    ASSERT_TRUE(reply) << reply.error();
    // Without this the test could pass although the fault never struck and the record was removed
    // as usual.
    ASSERT_TRUE(failing.failed());

    // After this import the manifest on disk is no longer the one the download left, so the open
    // cannot recognise the finished download by an unchanged manifest.
    world.import({{"later.svg", std::string(2000, 'L')}});
    // The open comes across the leftover record and must treat the download as finished, not as
    // one to be undone.
    const auto opened = open_project_at(root);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(read_text(root / "assets" / "logo.png"), picture);
    EXPECT_EQ(test_support::manifest_entries(root)["assets/logo.png"], sha(picture));
    // The held folder's full name is not known here, so the whole state folder is searched for its
    // prefix.
    for (const auto& entry : fs::directory_iterator(root / ".kestrovan"))
        EXPECT_FALSE(entry.path().filename().string().starts_with("library-download.")) << entry.path();
    test_support::expect_whole(root);
}
