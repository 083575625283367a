/*
 * Stages the media of a managed agent request against fake cloud services and checks what reaches
 * them. Attached references and mentioned assets become contracts, which go out in a prepare
 * request; the missing files are then uploaded, and a finalize request ends the reservation. The
 * helper class puts real files in a project folder, builds references from the project's own asset
 * list and runs the staging call. The cases cover the path a reference is staged under, the
 * merging of duplicates, the limits on count and size, and refusals before or during the cloud
 * calls.
 */
#include "cloud/managed_runs/managed_agent_staging.h"
#include "project/assets_store.h"
#include "support/asset_project.h"
#include "support/managed_run_world.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::FakeManagedAgentCloud;
using test_support::ManagedRunWorld;

// A managed-run world with shortcuts for assets and staging. Prepare and finalize requests are
// recorded by agent(), uploads by sync(), so a check on one says nothing about the other.
class Staging : public ManagedRunWorld {
public:
    using ManagedRunWorld::ManagedRunWorld;

    // Writes `bytes` (or a file of `size` zero bytes) into the project's assets.
    void add_asset(const std::string& name, std::string_view bytes)
    {
        test_support::write_bytes(root() / "assets" / name, bytes);
    }
    void add_sized_asset(const std::string& name, uint64_t size)
    {
        // resize_file needs an existing file, so an empty one is written first.
        add_asset(name, "");
        // Growing the file fills it with zeros, so a 25 MiB asset never has to be built as a
        // string in memory.
        fs::resize_file(root() / "assets" / name, size);
    }
    // Lists the assets anew on each call, so a file added just before is found. The path must
    // match exactly; a missing asset throws, which fails the test at once instead of letting it go
    // on with an empty record.
    model::ProjectAsset asset(std::string_view relative_path)
    {
        const auto assets = test_support::must(project::list_assets_from_root(root()), "list");
        for (const auto& asset : assets)
            if (asset.relative_path == relative_path) return asset;
        throw std::runtime_error("no asset " + std::string(relative_path));
    }
    // Copies the path, name, MIME type, size and dimensions from the listed asset, so the
    // reference agrees with the file on disk until a test changes one of them.
    model::MotionAgentReference reference_to(std::string_view relative_path, std::string type = "image")
    {
        const auto found = asset(relative_path);
        return {found.relative_path, found.name, std::move(type), found.mime_type, found.size_bytes,
            found.dimensions};
    }
    // Loads the project from disk each time. On success the references in `request` are rewritten
    // in place to their staged paths, so a request to be staged again needs fresh references.
    Result<void> stage(model::MotionAgentRequest& request)
    {
        const auto project = test_support::must(project::load_project_from_root(root()), "load");
        return cloud::stage_managed_agent_assets(state().cloud_context, endpoints(), request, project);
    }
    // Works on a copy of the request, so a caller can shorten its own and try again. Success gives
    // "(staged)", which lets one string comparison cover both outcomes.
    std::string error_of(model::MotionAgentRequest request)
    {
        auto staged = stage(request);
        return staged ? "(staged)" : staged.error();
    }
    // The body of a prepare request, counted from 0 over the life of the world. Attempts refused
    // before the cloud is called do not count.
    json::Value prepared(size_t index = 0)
    {
        return agent().seen(FakeManagedAgentCloud::prepare_path).at(index).json();
    }
    size_t puts() { return sync().count("PUT", "/storage/"); }
};

TEST(ManagedAgentReferencePath, KeepsAShortAlphanumericExtensionAsItIs)
{
    const std::string sha(64, 'a');
    // The suffix is what follows the last dot of the file name, kept with its case when it is 1 to
    // 12 ASCII letters or digits. Twelve letters stay and thirteen are dropped; a dot in a folder
    // name, a hyphen or a non-ASCII letter gives no suffix.
    const std::pair<std::string, std::string> rows[] = {
        {"assets/photo.JPG", ".JPG"},
        {"assets/clip.tar.gz", ".gz"},
        {"assets/noextension", ""},
        {"assets/file.", ""},
        {"assets/a.we-bm", ""},
        {"assets/a.abcdefghijkl", ".abcdefghijkl"},
        {"assets/a.abcdefghijklm", ""},
        {"assets/folder.v2/file", ""},
        {"assets/a.p\xc3\xa9", ""},
    };
    for (const auto& [path, suffix] : rows) {
        model::ProjectAsset asset;
        asset.relative_path = path;
        asset.sha256 = sha;
        EXPECT_EQ(cloud::managed_agent_reference_path(asset), "assets/agent-references/" + sha + suffix)
            << path;
    }
}

TEST(ManagedAgentStaging, ARequestWithNothingToStageNeedsNoSessionNoWorkspaceAndNoRequest)
{
    Staging world;
    world.sign_out();
    auto request = test_support::sample_agent_request();
    const auto before = request;
    auto project = test_support::must(project::load_project_from_root(world.root()), "load");
    // Only this loaded copy loses its workspace id. The helper would load the project from disk
    // again, so the staging function is called directly.
    project.manifest.workspace_id.reset();
    EXPECT_TRUE(
        cloud::stage_managed_agent_assets(world.state().cloud_context, world.endpoints(), request, project));
    EXPECT_EQ(request, before);
    EXPECT_TRUE(world.agent().paths().empty());
}

TEST(ManagedAgentStaging, SevenReferencesAreRefusedBeforeTheWorkspaceCheckAndSixPassIt)
{
    Staging world({"intro"}, {}, false);
    world.add_asset("a.svg", "<svg/>");
    auto request = test_support::sample_agent_request();
    // Seven copies of one reference would merge into a single contract, so the refusal shows that
    // the limit counts references before duplicates are merged.
    request.references.assign(7, world.reference_to("assets/a.svg"));
    EXPECT_EQ(world.error_of(request), "Managed Agent accepts at most six media references.");
    request.references.pop_back();
    // With six references the count passes and the next check, for the workspace identity, is the
    // one that answers.
    EXPECT_EQ(world.error_of(request),
        "This project has no local workspace identity. Reopen or migrate it before attaching media.");
    EXPECT_TRUE(world.agent().paths().empty());
}

TEST(ManagedAgentStaging, ThePhotoAttachedTwiceIsOneContractAndOneUploadForTwoRewrittenReferences)
{
    Staging world;
    test_support::draw_image(world.root() / "assets" / "photo.JPG", 4, 3);
    const auto photo = world.asset("assets/photo.JPG");
    auto request = test_support::sample_agent_request();
    request.references = {world.reference_to("assets/photo.JPG"), world.reference_to("assets/photo.JPG")};
    // No mentions, so the contracts counted below come from the references alone.
    request.mentioned_asset_paths = {};

    ASSERT_TRUE(world.stage(request));

    const std::string staged_path = "assets/agent-references/" + photo.sha256 + ".JPG";
    EXPECT_EQ(request.references[0].path, staged_path);
    EXPECT_EQ(request.references[1].path, staged_path);
    EXPECT_EQ(request.references[0].name, "photo.JPG");
    // Held in a named value because `contracts` below refers into it.
    const json::Value prepared = world.prepared();
    EXPECT_EQ(prepared.find("workspaceId")->as_string(), *test_support::sample_manifest().workspace_id);
    EXPECT_TRUE(std::regex_match(prepared.find("reservationId")->as_string(), std::regex("[0-9a-f]{32}")));
    const json::Array& contracts = prepared.find("assets")->as_array();
    ASSERT_EQ(contracts.size(), 1u);
    const std::string handle = contracts[0].find("handle")->as_string();
    EXPECT_TRUE(std::regex_match(handle, std::regex("@asset:agent-reference-[0-9a-f]{24}"))) << handle;
    // The handle takes the first 24 of the hash's 64 hex digits, while the path carries all of
    // them.
    EXPECT_EQ(contracts[0],
        json::Value(json::Object {{"handle", "@asset:agent-reference-" + photo.sha256.substr(0, 24)},
            {"path", staged_path}, {"purpose", "visualReference"}, {"kind", "image"},
            {"mimeType", "image/jpeg"}, {"sha256", photo.sha256}, {"byteLength", photo.size_bytes},
            {"dimensions", json::Object {{"width", 4u}, {"height", 3u}}}}));
    EXPECT_EQ(world.puts(), 1u);
    EXPECT_EQ(world.sync().blobs().count(photo.sha256), 1u);
    const auto finalized = world.agent().seen(FakeManagedAgentCloud::finalize_path);
    ASSERT_EQ(finalized.size(), 1u);
    // Finalize repeats the whole prepare body, so both carry the same reservation id.
    EXPECT_EQ(finalized[0].json(), prepared);
    EXPECT_EQ(world.agent().paths(),
        (std::vector<std::string> {std::string(FakeManagedAgentCloud::prepare_path),
            std::string(FakeManagedAgentCloud::finalize_path)}));
}

TEST(ManagedAgentStaging, AnAssetAttachedAndMentionedIsTwoContractsAndOneUpload)
{
    Staging world;
    world.add_asset("logo.svg", "<svg>logo</svg>");
    const auto logo = world.asset("assets/logo.svg");
    auto request = test_support::sample_agent_request();
    request.references = {world.reference_to("assets/logo.svg")};
    // The repeated mention adds no contract of its own. Attachment and mention stay apart because
    // their purposes differ, yet they share one upload because the bytes are the same.
    request.mentioned_asset_paths = {"assets/logo.svg", "assets/logo.svg"};

    ASSERT_TRUE(world.stage(request));
    const json::Value prepared = world.prepared();
    const json::Array& contracts = prepared.find("assets")->as_array();
    ASSERT_EQ(contracts.size(), 2u);
    EXPECT_EQ(contracts[0].find("purpose")->as_string(), "visualReference");
    EXPECT_EQ(contracts[1].find("purpose")->as_string(), "runtimeMention");
    // A mention keeps the asset's own handle and project path, where an attached reference gets
    // ones derived from its hash.
    EXPECT_EQ(contracts[1].find("handle")->as_string(), logo.handle);
    EXPECT_EQ(contracts[1].find("path")->as_string(), "assets/logo.svg");
    EXPECT_TRUE(contracts[1].find("dimensions")->is_null());
    EXPECT_EQ(world.puts(), 1u);
    // Mentions are not rewritten, and the duplicate stays in the list.
    EXPECT_EQ(
        request.mentioned_asset_paths, (std::vector<std::string> {"assets/logo.svg", "assets/logo.svg"}));
}

TEST(ManagedAgentStaging, SixteenContractsPassAndSeventeenFailBeforeAnyCloudCall)
{
    Staging world;
    auto request = test_support::sample_agent_request();
    for (int i = 0; i < 17; ++i) {
        const std::string name = "m" + std::to_string(i) + ".svg";
        // The number makes each file's content different; equal files would share one upload and
        // the count of 16 below would not hold.
        world.add_asset(name, "<svg>" + std::to_string(i) + "</svg>");
        request.mentioned_asset_paths.push_back("assets/" + name);
    }
    EXPECT_EQ(
        world.error_of(request), "Managed Agent accepts at most sixteen staged references and mentions.");
    EXPECT_TRUE(world.agent().paths().empty());

    request.mentioned_asset_paths.pop_back();
    ASSERT_TRUE(world.stage(request));
    // Index 0 is the request with sixteen contracts, since the attempt with seventeen never
    // reached the cloud.
    EXPECT_EQ(world.prepared().find("assets")->as_array().size(), 16u);
    EXPECT_EQ(world.puts(), 16u);
}

TEST(ManagedAgentStaging, AnAttachedReferenceHoldsAtMost25MiB)
{
    Staging world;
    // 25 * 1024 * 1024 = 26,214,400 bytes, the largest size accepted; the next file is one byte
    // over.
    world.add_sized_asset("max.svg", 26'214'400);
    world.add_sized_asset("over.svg", 26'214'401);
    // The cloud holds every file already: nothing is uploaded, the reservation still finalized.
    world.agent().prepare_with({200, R"({"missing":[]})"});

    auto request = test_support::sample_agent_request();
    request.references = {world.reference_to("assets/max.svg")};
    ASSERT_TRUE(world.stage(request));
    EXPECT_EQ(world.puts(), 0u);
    EXPECT_EQ(world.agent().seen(FakeManagedAgentCloud::finalize_path).size(), 1u);

    request.references = {world.reference_to("assets/over.svg")};
    EXPECT_EQ(
        world.error_of(request), "The attached reference over.svg must contain between 1 byte and 25MB.");
    // Still the one prepare request from max.svg: the size is checked before the cloud is called.
    EXPECT_EQ(world.agent().seen(FakeManagedAgentCloud::prepare_path).size(), 1u);
}

TEST(ManagedAgentStaging, AReferenceMustStillMatchTheAssetItWasSelectedAs)
{
    Staging world;
    world.add_asset("logo.svg", "<svg>logo</svg>");
    const auto good = world.reference_to("assets/logo.svg");
    struct Row {
        const char* what;
        std::function<void(model::MotionAgentReference&)> change;
        std::string error; // empty: staged
    };
    const std::string changed = "The attached reference logo.svg changed after it was selected.";
    // Each row alters one field of a matching reference. An unknown path, even one that differs
    // only in case, counts as no longer available; a different MIME type, size or media family
    // counts as changed. The type "document" is not compared, so it is staged.
    const Row rows[] = {
        {"gone", [](auto& r) { r.path = "assets/gone.svg"; },
            "The attached reference logo.svg is no longer available locally."},
        {"path differs in case", [](auto& r) { r.path = "assets/Logo.svg"; },
            "The attached reference logo.svg is no longer available locally."},
        {"other MIME type", [](auto& r) { r.mime_type = "image/png"; }, changed},
        {"other size", [](auto& r) { r.size_bytes += 1; }, changed},
        {"called a video", [](auto& r) { r.type = "video"; }, changed},
        {"a family that is not compared", [](auto& r) { r.type = "document"; }, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto request = test_support::sample_agent_request();
        auto reference = good;
        row.change(reference);
        request.references = {reference};
        const auto before = request;
        const std::string error = world.error_of(request);
        EXPECT_EQ(error, row.error.empty() ? "(staged)" : row.error);
        if (!row.error.empty()) {
            EXPECT_EQ(request, before);
        }
    }

    auto request = test_support::sample_agent_request();
    // One missing mention refuses the whole request, even though the first one exists.
    request.mentioned_asset_paths = {"assets/logo.svg", "assets/nowhere.svg"};
    EXPECT_EQ(world.error_of(request), "A mentioned project asset is no longer available locally.");
}

TEST(ManagedAgentStaging, ARefusedUploadEndsStagingWithoutFinalizing)
{
    Staging world;
    world.add_asset("logo.svg", "<svg>logo</svg>");
    const auto logo = world.asset("assets/logo.svg");
    // Storage answers 403 for this file's hash, so the failure comes at the upload, after prepare.
    world.sync().script_storage(logo.sha256, {.statuses = {403}});
    auto request = test_support::sample_agent_request();
    request.references = {world.reference_to("assets/logo.svg")};
    const auto before = request;
    EXPECT_EQ(
        world.error_of(request), "Cloud rejected the Agent reference upload with status 403 Forbidden.");
    EXPECT_EQ(request, before);
    EXPECT_TRUE(world.agent().seen(FakeManagedAgentCloud::finalize_path).empty());
}

} // namespace
