#include "cloud/sync/prepared_cloud_snapshot.h"

#include "cloud/sync/sync_metadata.h"
#include "platform/files.h"
#include "platform/json/record.h"
#include "project/canonical_snapshot.h"
#include "project/project_lock.h"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>

namespace cloud {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view manifest_file = "project.json";
constexpr std::string_view assets_manifest_file = "assets.manifest.json";

bool add_overflows(uint64_t a, uint64_t b, uint64_t& sum)
{
    return __builtin_add_overflow(a, b, &sum);
}

// Built member by member: a braced list would copy every value, and every scene's code with it.
json::Value snapshot_object(const model::ProjectManifest& manifest, const model::AssetsManifest& assets,
    const model::LoadedProject& project)
{
    json::Array scenes;
    scenes.reserve(project.scenes.size());
    for (const model::LoadedScene& scene : project.scenes) {
        json::Object entry;
        entry.reserve(2);
        entry.push_back("metadata", scene.metadata.to_json());
        entry.push_back("code", scene.code);
        scenes.emplace_back(std::move(entry));
    }
    json::Object snapshot;
    snapshot.reserve(3);
    snapshot.push_back("manifest", manifest.to_json());
    snapshot.push_back("assetsManifest", assets.to_json());
    snapshot.push_back("scenes", std::move(scenes));
    return snapshot;
}

struct ReadTree {
    std::vector<project_format::CanonicalEntry> tree;
    model::AssetsManifest assets_manifest;
};

Result<ReadTree> read_tree(
    const fs::path& root, const model::LoadedProject& project, const model::ProjectManifest& manifest)
{
    ReadTree out;
    auto& tree = out.tree;
    {
        // One state of the folder: nothing that changes the project can write between these reads.
        const auto lock = project::lock_project(root);
        const fs::path assets_path = root / assets_manifest_file;
        const std::string assets_text = TRY(files::read_file(assets_path));
        auto assets = json::from_text<model::AssetsManifest>(assets_text);
        if (!assets) return fail(fmt::format("Could not parse {}: {}", assets_path.string(), assets.error()));
        out.assets_manifest = std::move(*assets);

        std::vector<std::string> paths {std::string(manifest_file), std::string(assets_manifest_file)};
        for (const model::SceneRef& scene : project.manifest.scenes) {
            paths.push_back(scene.scene_path);
            paths.push_back(scene.code_path);
        }
        std::sort(paths.begin(), paths.end());
        tree.reserve(paths.size());
        for (std::string& path : paths) {
            std::string bytes = TRY(files::read_file(root / path));
            tree.push_back({std::move(path), std::move(bytes)});
        }
    }
    auto manifest_entry = std::find_if(tree.begin(), tree.end(),
        [](const project_format::CanonicalEntry& entry) { return entry.path == manifest_file; });
    if (manifest_entry == tree.end()) return fail("Canonical project tree is missing project.json.");
    manifest_entry->bytes = TRY(pretty_json_bytes(manifest, "Cloud project manifest"));
    return out;
}

Result<PreparedCloudSnapshot> prepare(
    const fs::path& root, const model::LoadedProject& project, const model::ProjectManifest& manifest)
{
    auto read = TRY(read_tree(root, project, manifest));
    PreparedCloudSnapshot prepared;
    prepared.assets_manifest = std::move(read.assets_manifest);
    uint64_t canonical_bytes = 0;
    for (const auto& entry : read.tree)
        canonical_bytes += entry.bytes.size();
    prepared.snapshot_hash = TRY(project_format::canonical_snapshot_hash(std::move(read.tree)));
    prepared.canonical_bytes = canonical_bytes;
    prepared.snapshot = snapshot_object(manifest, prepared.assets_manifest, project);
    prepared.asset_count = prepared.assets_manifest.assets.size();
    return prepared;
}

} // namespace

Result<PreparedCloudSnapshot> prepare_cloud_snapshot(
    const fs::path& root, const model::LoadedProject& project, const model::ProjectManifest& manifest)
{
    return prepare(root, project, manifest);
}

Result<PreparedCloudSnapshot> snapshot_value(const fs::path& root, const model::LoadedProject& project)
{
    return prepare_cloud_snapshot(root, project, project.manifest);
}

Result<std::vector<project_format::CanonicalEntry>> canonical_tree_of(
    const fs::path& root, const model::LoadedProject& project)
{
    return TRY(read_tree(root, project, project.manifest)).tree;
}

Result<void> validate_approved_snapshot(std::string_view approved, std::string_view fresh)
{
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (approved.size() != 64 || !std::all_of(approved.begin(), approved.end(), hex))
        return fail(std::string(review_preflight_text));
    const auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    if (fresh.size() != 64 || !std::equal(approved.begin(), approved.end(), fresh.begin(), same))
        return fail(std::string(changed_after_approval_text));
    return {};
}

Result<uint64_t> asset_byte_total(const model::AssetsManifest& manifest)
{
    uint64_t total = 0;
    for (const auto& entry : manifest.assets) {
        if (add_overflows(total, entry.byte_length, total))
            return fail("Source asset byte total overflowed.");
    }
    return total;
}

Result<uint64_t> sync_byte_total(uint64_t canonical_bytes, uint64_t asset_bytes)
{
    uint64_t total = 0;
    if (add_overflows(canonical_bytes, asset_bytes, total)) return fail("Cloud sync byte total overflowed.");
    return total;
}

} // namespace cloud
