// Generates a large project and opens it through project::open_project; bench/open_project_bench.sh
// races the opening against reading and hashing every byte of the folder.
//   open_project generate DIR   writes 256 scenes of about 20 KB of code and 200 assets of 1 MiB
//   open_project open DIR       opens DIR once and prints the scene count

#include "model/assets_manifest.h"
#include "platform/crypto.h"
#include "project/asset_refs.h"
#include "project/files.h"
#include "project/manifest_validation.h"
#include "project/motion_scene.h"
#include "project/project_store.h"
#include "project/scene_rules.h"

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Larger than asset_count, so the scenes go round the asset list more than once: scene 199 takes
// asset 199, scene 200 starts again at asset 0 and scene 255 takes asset 55. With fewer scenes
// than assets, some assets would have no scene attached.
constexpr int scene_count = 256;
constexpr int asset_count = 200;
constexpr size_t asset_bytes = 1 << 20;
// A lower bound: each scene's code is padded until it is at least 20,480 bytes.
constexpr size_t code_bytes = 20 * 1024;

// Stands in for the scope that open_project asks for: it reports success for every folder and
// records nothing, so opening needs no application around it.
class NoScope final : public project::AssetScope {
public:
    Result<void> allow_asset_folder(const fs::path&) override { return {}; }
};

// Builds both manifests in memory while the files go out, assets before scenes because each scene
// copies the path and handle of an asset entry. The first failed write ends the run through TRY
// and leaves what was already written in place.
Result<void> generate(const fs::path& root)
{
    fs::create_directories(root / "scenes");
    fs::create_directories(root / "code");
    fs::create_directories(root / "assets");

    model::AssetsManifest assets {.schema = "kestrovan.assets.v2", .assets = {}};
    // One buffer serves every asset; it is refilled on each pass, so only 1 MiB of asset data is
    // held at a time.
    std::string bytes(asset_bytes, '\0');
    for (int i = 0; i < asset_count; ++i) {
        // Random content gives each asset its own hash.
        crypto::fill_random({reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()});
        const std::string path = fmt::format("assets/model-{:03}.glb", i);
        TRY(project::atomic_write(root / path, bytes));
        model::AssetManifestEntry entry;
        entry.id = fmt::format("asset-{:03}", i);
        entry.handle = project::asset_handle_from_path(path);
        entry.path = path;
        // Hash and length come from the same buffer that was just written, so the entry agrees
        // with the file on disk; refilling the buffer before this point would break that.
        entry.sha256 = crypto::sha256_hex(bytes);
        entry.mime_type = "model/gltf-binary";
        entry.byte_length = bytes.size();
        entry.kind = "model";
        entry.role = "master";
        assets.assets.push_back(std::move(entry));
    }

    model::ProjectManifest manifest {.schema = "kestrovan.project.v2",
        .workspace_id = "0b7e2c1a-5d4f-4e3a-9c2b-1a2b3c4d5e6f",
        .name = "Benchmark",
        .created_at = project::now(),
        .updated_at = project::now(),
        .canvas = {.width = 1920,
            .height = 1080,
            .background = "#0b0d12",
            .profile = "studio-hd-v2",
            .aspect_ratio = "16:9",
            .fps = 30},
        .fps = 30,
        .contracts = project::current_project_contracts(),
        .capabilities = project::current_portable_project_capabilities()};
    for (int i = 0; i < scene_count; ++i) {
        const std::string id = fmt::format("scene-{:03}", i);
        const std::string name = fmt::format("Scene {}", i);
        model::SceneRef entry {.id = id,
            .name = name,
            .scene_path = "scenes/" + id + ".json",
            .code_path = "code/" + id + ".js",
            .duration_frames = 90,
            .engine = "pixi",
            .entry_function = "drawPixiFrame"};
        // Scenes attach the assets in turn, so every asset file is resolved while opening.
        const auto& asset = assets.assets[static_cast<size_t>(i % asset_count)];
        std::string code = project::default_scene_code(name, 90, "pixi");
        // Each note is 67 bytes with its newline, so the code ends at most 66 bytes over the
        // target. The number in it is the code's length so far, which makes every note different,
        // and as JavaScript comments the notes leave the drawing code unchanged.
        while (code.size() < code_bytes)
            code += fmt::format(
                "// frame note {:06}: keep the easing gentle and the colours calm.\n", code.size());
        model::SceneMetadata metadata {.schema = "kestrovan.scene.v2",
            .id = id,
            .name = name,
            .vibe = "calm",
            .asset_paths = {asset.path},
            .asset_handles = {asset.handle},
            .created_at = manifest.created_at,
            .updated_at = manifest.created_at,
            .motion_scene = TRY(project::default_motion_scene(
                id, name, 90, "pixi", entry.code_path, {asset.path}, {asset.handle})),
            .extra = {}};
        // Both writes take their paths from entry, so they have to come before it is moved into
        // the manifest.
        TRY(project::atomic_write(root / entry.code_path, code));
        TRY(project::atomic_json(root / entry.scene_path, metadata.to_json()));
        manifest.scenes.push_back(std::move(entry));
    }
    // Written after the loops, once the asset and scene lists are complete.
    TRY(project::atomic_json(root / "assets.manifest.json", assets.to_json()));
    TRY(project::atomic_json(root / "project.json", manifest.to_json()));
    return {};
}

} // namespace

// Exits with 2 on a wrong argument count, 1 when generating or opening fails, with the error on
// standard error, and 0 otherwise.
int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s generate|open DIR\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const fs::path root = argv[2];
    if (mode == "generate") {
        if (auto made = generate(root); !made) {
            std::fprintf(stderr, "%s\n", made.error().c_str());
            return 1;
        }
        return 0;
    }
    NoScope scope;
    project::ActiveRoot active("Project state lock was poisoned.");
    const auto project = project::open_project(scope, active, root.string());
    if (!project) {
        std::fprintf(stderr, "%s\n", project.error().c_str());
        return 1;
    }
    std::printf("%zu scenes\n", project->scenes.size());
    return 0;
}
