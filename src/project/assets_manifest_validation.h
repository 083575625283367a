#pragma once

// Whether an "assets.manifest.json" is acceptable, and reading it only when it is. Validation
// covers what the record's form cannot: portable ids, handles and paths, MIME types per schema,
// kinds and roles, the links between master and derived assets, video metadata, sizes and hashes,
// and the 512-asset and 2 GB limits.
//
// Both routines are synchronous, keep no state and change nothing on disk; failures are one
// English sentence that a command replies with unchanged. A manifest is never repaired here.

#include "model/assets_manifest.h"
#include "platform/files.h"
#include "platform/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace project {

inline constexpr std::string_view assets_manifest_file_name = "assets.manifest.json";
inline constexpr std::string_view assets_schema_v1 = "kestrovan.assets.v1";
inline constexpr std::string_view assets_schema_v2 = "kestrovan.assets.v2";

inline constexpr std::size_t max_project_assets = 512;
inline constexpr uint64_t max_asset_bytes = 536'870'912; // 512 MiB
inline constexpr uint64_t max_project_asset_bytes = 2'147'483'648; // 2 GiB

// The sentences of the two project-wide limits, which a command that adds assets replies with when
// it refuses them before its first change, as the open would refuse the manifest after it.
inline constexpr std::string_view assets_count_limit_text = "A project cannot declare more than 512 assets.";
inline constexpr std::string_view assets_total_limit_text
    = "Declared project assets exceed the 2 GB technical limit.";

// The assets schema a project must carry: version 2 exactly for a "kestrovan.project.v2" project.
std::string_view required_assets_schema(std::string_view project_schema);

// The size rule of one entry, which a download checks before fetching its bytes: "Asset {path}
// must contain between 1 byte and 512 MB.". Pure.
Result<void> check_asset_entry_size(const model::AssetManifestEntry& entry);

// The bytes that `entries` leave of the 2 GB total by their declared lengths: 0 when they reach or
// pass it. Pure.
uint64_t assets_room(std::span<const model::AssetManifestEntry> entries);

// The count rule of a manifest of `count` entries, which an import checks before fetching any file:
// "A project cannot declare more than 512 assets.". Pure.
Result<void> check_asset_count(std::size_t count);

// The total rule of a manifest whose entries hold `total_bytes`, which a download checks as bytes
// arrive: "Declared project assets exceed the 2 GB technical limit.". Pure.
Result<void> check_asset_total(uint64_t total_bytes);

// Nothing, or the message of the first rule broken, checking the schema, the entry count, each
// entry in list order (identity, path, MIME type, the schema's own fields, dimensions, hash, size,
// uniqueness ignoring ASCII case, metadata values), the byte total, and for version 2 the links
// between masters and derived assets (compared exactly). Pure.
Result<void> validate_assets_manifest(const model::AssetsManifest& manifest);

// root/"assets.manifest.json" read, parsed and validated. Absent, without a report, when the file
// cannot be examined (missing, or its status unreadable). Failures: the "read" text,
// "Could not parse {path}: {error}", or the validation message unchanged. With `read`, the file as
// it was read goes there.
Result<std::optional<model::AssetsManifest>> read_assets_manifest(
    const std::filesystem::path& root, files::FileRead* read = nullptr);

} // namespace project
