// Saving a project asset to My Library through the real dispatcher against the fake cloud: the two
// calls, the one upload to the granted storage URL, and every way it is refused.

#include "cloud/account/request.h"
#include "support/library_world.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace test_support;

namespace {

// These tests run one save of a 5000-byte SVG through the dispatcher and then read the fake
// cloud's request log to see what was sent. A save lists the project's assets, posts a prepare
// request, puts the file if the reply grants an upload, and posts finalize. Each test changes one
// stage of that chain, by a scripted reply, a stored blob or a hook that runs during prepare, and
// checks both the error text and that no later stage was reached. The hooks and scripts must be
// set before the save is called, and every world starts with an empty log.
const std::string logo(5000, 'L');
constexpr std::string_view logo_path = "assets/logo.svg";
constexpr std::string_view unexpected_upload = "Cloud requested an unexpected My Library upload.";

// The base class places logo.svg in the project's assets folder, so the tests address it by the
// relative path "assets/logo.svg".
struct SaveWorld : LibraryWorld {
    SaveWorld()
        : LibraryWorld({{"logo.svg", logo}})
    {
    }
    // The project's own listing of the logo.
    json::Value listed_logo()
    {
        auto listed = command("list_assets");
        EXPECT_TRUE(listed) << listed.error();
        for (const json::Value& asset : listed->as_array())
            if (asset.find("relativePath")->as_string() == logo_path) return asset;
        // An empty value is not an object, so a caller that checks is_object() stops here rather
        // than dereferencing missing members.
        return {};
    }
};

// Builds a prepare reply with exactly one missing file. The hash and the URL are passed
// separately, so a test can choose either freely.
std::string grant(std::string_view sha256, std::string_view url)
{
    return json::to_compact(json::Object {{"missing",
        json::Array {json::Object {{"sha256", std::string(sha256)}, {"uploadUrl", std::string(url)},
            {"headers", json::Object {}}}}}});
}

} // namespace

TEST(LibrarySave, DescribesTheAssetInBothCallsUploadsItOnceAndRepliesWithTheFinalizedRecord)
{
    SaveWorld world;
    const json::Value asset = world.listed_logo();
    ASSERT_TRUE(asset.is_object());
    auto saved = world.save(logo_path);
    ASSERT_TRUE(saved) << saved.error();

    const auto prepares = world.sync().requests("POST", FakeSyncCloud::library_prepare_path);
    const auto finalizes = world.sync().requests("POST", FakeSyncCloud::library_finalize_path);
    // The sizes are asserted, not just expected, because the lines below index element 0 of both
    // lists.
    ASSERT_EQ(prepares.size(), 1u);
    ASSERT_EQ(finalizes.size(), 1u);
    const json::Value prepare = prepares[0].json();
    // The reservation id differs from save to save, so it is taken from the request, checked for
    // form (32 lowercase hex digits) and then set into the expected body.
    const std::string reservation = prepare.find("reservationId")->as_string();
    EXPECT_EQ(reservation.size(), 32u);
    EXPECT_EQ(reservation.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(prepares[0].header("Authorization"), "Bearer access-1");

    const std::string id = asset.find("id")->as_string();
    const std::string handle = asset.find("handle")->as_string();
    // The listing may leave out the kind; the cloud is then expected to be told "image".
    const std::string kind = asset.find("kind") ? asset.find("kind")->as_string() : "image";
    // The expected JSON is written out as text because the bodies are compared byte for byte:
    // member order and the explicit nulls count, which a comparison of parsed values could miss.
    const std::string contract = R"({"id":")" + id + R"(","handle":")" + handle
        + R"(","path":"assets/logo.svg","kind":")" + kind
        + R"(","role":"master","mimeType":"image/svg+xml","sha256":")" + sha(logo)
        + R"(","byteLength":5000,"dimensions":null,"video":null})";
    const std::string record = R"({"name":"logo.svg","handle":")" + handle
        + R"(","path":"assets/logo.svg","kind":")" + kind + R"(","mimeType":"image/svg+xml","sha256":")"
        + sha(logo) + R"(","byteLength":5000,"dimensions":null,"contract":)" + contract
        + R"(,"contractSchema":"kestrovan.assets.v2"})";
    EXPECT_EQ(prepares[0].body, R"({"reservationId":")" + reservation + R"(","asset":)" + record + "}");
    // Finalize repeats the prepare body exactly, including the reservation id, which ties the two
    // calls together.
    EXPECT_EQ(finalizes[0].body, prepares[0].body);

    const auto puts = world.sync().requests("PUT", FakeSyncCloud::storage_prefix);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].header("x-upload-token"), "grant-token");
    EXPECT_EQ(puts[0].header("Content-Length"), "5000");
    // The upload carries the token from the grant, while the session's bearer and the desktop's
    // own headers stay with the cloud calls.
    EXPECT_FALSE(puts[0].has_header("Authorization"));
    EXPECT_FALSE(puts[0].has_header("Accept"));
    EXPECT_FALSE(puts[0].has_header(cloud::desktop_version_header));
    EXPECT_EQ(world.sync().blobs().at(sha(logo)), logo);

    EXPECT_EQ(saved->find("sha256")->as_string(), sha(logo));
    EXPECT_EQ(json::to_compact(*saved), json::to_compact(world.sync().library().back()));
}

TEST(LibrarySave, AnEmptyGrantListSendsNoFileAndStillFinalizes)
{
    SaveWorld world;
    // With these bytes already stored under their hash, prepare has nothing to report as missing.
    world.sync().put_blob(logo);
    // Even a file that is gone by then: with nothing missing it is never looked at.
    world.sync().on_library_call(
        FakeSyncCloud::library_prepare_path, [&] { fs::remove(world.root() / logo_path); });
    auto saved = world.save(logo_path);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(world.sync().count("PUT", FakeSyncCloud::storage_prefix), 0u);
    EXPECT_EQ(world.sync().count("POST", FakeSyncCloud::library_finalize_path), 1u);
    EXPECT_EQ(saved->find("sha256")->as_string(), sha(logo));
}

TEST(LibrarySave, AGrantForAnotherFileIsRefusedWithoutUploadOrFinalize)
{
    const std::string other = sha("other");
    std::string upper = sha(logo);
    // Only the letters a to f change. The cast to unsigned char is needed because std::toupper is
    // undefined for negative char values.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string name;
        std::function<std::string(const std::string&)> reply; // from the storage origin
    };
    // Each reply is a function because the origin is known only once that case's world exists. The
    // URLs all point at the fake's own origin, so the refusal comes from the grant's hash or
    // count, not from its address.
    const std::vector<Case> cases {
        {"another hash",
            [&](const std::string& origin) { return grant(other, origin + "/storage/" + other); }},
        {"the hash in capitals",
            [&](const std::string& origin) { return grant(upper, origin + "/storage/" + upper); }},
        {"two grants",
            [&](const std::string& origin) {
                // Both entries are right for the logo, so their number alone is the reason to
                // refuse.
                const json::Value one = json::Object {{"sha256", sha(logo)},
                    {"uploadUrl", origin + "/storage/" + sha(logo)}, {"headers", json::Object {}}};
                return json::to_compact(json::Object {{"missing", json::Array {one, one}}});
            }},
    };
    for (const auto& c : cases) {
        SaveWorld world;
        world.sync().library_with(FakeSyncCloud::library_prepare_path, {200, c.reply(world.cloud.origin())});
        EXPECT_EQ(world.save(logo_path).error(), unexpected_upload) << c.name;
        EXPECT_EQ(world.sync().count("PUT", FakeSyncCloud::storage_prefix), 0u) << c.name;
        EXPECT_EQ(world.sync().count("POST", FakeSyncCloud::library_finalize_path), 0u) << c.name;
    }
}

TEST(LibrarySave, StorageBusyThreeTimesMakesThreeAttemptsWithTheAssetsOwnPausesBetween)
{
    SaveWorld world;
    world.sync().script_storage(sha(logo), {.statuses = {503, 503, 503}});
    EXPECT_EQ(world.save(logo_path).error(),
        "Cloud rejected the My Library upload with status 503 Service Unavailable.");
    const auto puts = world.sync().requests("PUT", FakeSyncCloud::storage_prefix);
    // Three attempts have two pauses between them: delay index 0 follows the first attempt and
    // index 1 the second.
    ASSERT_EQ(puts.size(), 3u);
    // The waits are keyed by the asset's SHA-256; each lasts at least its whole delay.
    EXPECT_GE(puts[1].time - puts[0].time, cloud::transfer_retry_delay(sha(logo), 0));
    EXPECT_GE(puts[2].time - puts[1].time, cloud::transfer_retry_delay(sha(logo), 1));
    EXPECT_EQ(world.sync().count("POST", FakeSyncCloud::library_finalize_path), 0u);
}

TEST(LibrarySave, AForbiddenUploadIsNotRepeated)
{
    SaveWorld world;
    // A 403 ends the save at its first attempt, unlike the 503 above, which is tried again.
    world.sync().script_storage(sha(logo), {.statuses = {403}});
    EXPECT_EQ(
        world.save(logo_path).error(), "Cloud rejected the My Library upload with status 403 Forbidden.");
    EXPECT_EQ(world.sync().count("PUT", FakeSyncCloud::storage_prefix), 1u);
    EXPECT_EQ(world.sync().count("POST", FakeSyncCloud::library_finalize_path), 0u);
}

TEST(LibrarySave, AnAssetReplacedByAFolderAfterTheListingIsNotSent)
{
    SaveWorld world;
    // The hook runs while prepare is being answered, after the asset was described but before its
    // file is read for upload. The path still exists then, so a check for existence alone would
    // not notice the change.
    world.sync().on_library_call(FakeSyncCloud::library_prepare_path, [&] {
        fs::remove(world.root() / logo_path);
        fs::create_directory(world.root() / logo_path);
    });
    EXPECT_EQ(world.save(logo_path).error(), "logo.svg changed before the My Library upload.");
    EXPECT_EQ(world.sync().count("PUT", FakeSyncCloud::storage_prefix), 0u);
}

TEST(LibrarySave, OnlyTheExactRelativePathNamesAnAsset)
{
    SaveWorld world;
    // The first two spellings could open the real file, one on a case-insensitive disk and the
    // other on any, yet neither equals the listed path. The empty request log shows the lookup
    // fails before the cloud is asked.
    for (const char* path : {"assets/LOGO.svg", "assets/./logo.svg", "assets/missing.svg"})
        EXPECT_EQ(world.save(path).error(), "The selected project asset is no longer available.") << path;
    EXPECT_TRUE(world.sync().requests().empty());
}

TEST(LibrarySave, WithNeitherProjectNorSessionTheProjectsErrorComesFirst)
{
    CloudWorld world;
    EXPECT_EQ(
        world.harness.error("cloud_save_asset_to_library", json::Object {{"relativePath", "assets/a.png"}}),
        "Open or create a project first.");
    // Here a project is active and only the session is missing, so the sign-in error can surface.
    SaveWorld signed_out;
    signed_out.sign_out();
    signed_out.harness.activate(signed_out.root());
    EXPECT_EQ(signed_out.save(logo_path).error(), "Sign in to Kestrovan Cloud first.");
    EXPECT_TRUE(signed_out.sync().requests().empty());
}

TEST(LibrarySave, AStorageUrlThatIsNotSafeIsNeverContacted)
{
    SaveWorld world;
    world.sync().grant_origin("http://storage.example");
    const auto error = world.save(logo_path).error();
    EXPECT_EQ(error, "Kestrovan Cloud sent an unsafe URL.");
    // The error must not repeat the host that the cloud supplied.
    EXPECT_EQ(error.find("storage.example"), std::string::npos);
    EXPECT_EQ(world.sync().count("POST", FakeSyncCloud::library_finalize_path), 0u);
}
