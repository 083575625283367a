/*
 * Sends the library's save, list and download commands and hands back each Result unopened, so a
 * test can check a refusal as well as a reply. What a command left behind is then read from the
 * project folder itself, through the assets manifest and the file names in "assets".
 */
#pragma once

// A signed-in application with an open project, pointed at the fake cloud's My Library: what the
// save, list and download tests start from.

#include "platform/crypto.h"
#include "support/files.h"
#include "support/sync_world.h"

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

class LibraryWorld : public SyncWorld {
public:
    explicit LibraryWorld(std::vector<std::pair<std::string, std::string>> assets = {})
        : SyncWorld({"intro"}, std::move(assets))
    {
    }

    Result<json::Value> save(std::string_view relative_path)
    {
        return command(
            "cloud_save_asset_to_library", json::Object {{"relativePath", std::string(relative_path)}});
    }
    Result<json::Value> list() { return command("cloud_list_library_assets"); }
    Result<json::Value> download(std::string_view sha256)
    {
        return command("cloud_download_library_asset", json::Object {{"sha256", std::string(sha256)}});
    }
    static std::string download_line(std::string_view sha256)
    {
        // Carries no line end, since run_driver adds one to each line it is given; the reply comes
        // back under the id "download".
        return json::to_compact(json::Object {{"id", "download"}, {"cmd", "cloud_download_library_asset"},
            {"args", json::Object {{"sha256", std::string(sha256)}}}});
    }

    std::filesystem::path manifest_path() const { return root() / "assets.manifest.json"; }
    // Parsed from disk again on each call, so a value taken before a command does not show what
    // that command wrote.
    json::Value manifest() { return json::parse(read_text(manifest_path())).value(); }
    // The manifest entry at `path`, or null.
    json::Value entry(std::string_view path)
    {
        // Kept in a local because find gives a pointer into it, which would dangle in the loop
        // below if taken from a temporary.
        const json::Value read = manifest();
        for (const json::Value& entry : read.find("assets")->as_array())
            if (entry.find("path")->as_string() == path) return entry;
        return {};
    }
    // The names of the files in "assets", sorted.
    std::vector<std::string> asset_files()
    {
        std::vector<std::string> names;
        for (const auto& file : std::filesystem::directory_iterator(root() / "assets"))
            names.push_back(file.path().filename().string());
        // A directory iterator gives names in no set order.
        std::sort(names.begin(), names.end());
        return names;
    }
    size_t storage_gets() { return sync().count("GET", FakeSyncCloud::storage_prefix); }
};

inline std::string sha(const std::string& bytes)
{
    return crypto::sha256_hex(bytes);
}

} // namespace test_support
