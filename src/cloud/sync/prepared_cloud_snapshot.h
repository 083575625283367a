#pragma once

// A project reduced to its canonical tree ("project.json", "assets.manifest.json", every scene's
// metadata and code), its snapshot hash, the snapshot object a commit sends, and the byte totals
// that preflight and quota checks use. Asset media are never read here.

#include "model/assets_manifest.h"
#include "model/loaded_project.h"
#include "model/project_manifest.h"
#include "platform/json/value.h"
#include "platform/result.h"
#include "project/canonical_snapshot.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace cloud {

inline constexpr std::string_view review_preflight_text
    = "Review the project sync preflight before uploading.";
inline constexpr std::string_view changed_after_approval_text
    = "The project changed after sync approval. Review the updated preflight before uploading.";

struct PreparedCloudSnapshot {
    std::string snapshot_hash; // 64 lower-case hexadecimal digits
    model::AssetsManifest assets_manifest; // as read from "assets.manifest.json"
    // {"manifest", "assetsManifest", "scenes": [{"metadata", "code"}]}
    json::Value snapshot;
    // The tree's file sizes as read, "project.json" as re-serialised.
    uint64_t canonical_bytes = 0;
    uint64_t asset_count = 0;
};

// The snapshot of `project` with `manifest` standing for its "project.json" (a caller may pass a
// changed one). The tree is read under the project lock, so it never mixes two states of the
// folder. Errors: "Could not read {path}: {error}", "Could not parse {path}: {error}",
// "Canonical project tree is missing project.json.", and the hashing texts
// (project/canonical_snapshot.h).
Result<PreparedCloudSnapshot> prepare_cloud_snapshot(const std::filesystem::path& root,
    const model::LoadedProject& project, const model::ProjectManifest& manifest);

// prepare_cloud_snapshot with the project's own manifest.
Result<PreparedCloudSnapshot> snapshot_value(
    const std::filesystem::path& root, const model::LoadedProject& project);

// The files the snapshot hash reads, as read under the project lock and before any normalising:
// "project.json" as `project`'s manifest writes it, "assets.manifest.json" (which must parse) and
// every listed scene and code file, sorted by path. Equal trees have equal hashes.
Result<std::vector<project_format::CanonicalEntry>> canonical_tree_of(
    const std::filesystem::path& root, const model::LoadedProject& project);

// The push guard: the approved hash must be 64 hexadecimal digits ("Review the project sync
// preflight before uploading.") and equal the fresh one without regard to ASCII case ("The project
// changed after sync approval. Review the updated preflight before uploading.").
Result<void> validate_approved_snapshot(std::string_view approved, std::string_view fresh);

// The sum of the assets manifest's byte lengths; "Source asset byte total overflowed.".
Result<uint64_t> asset_byte_total(const model::AssetsManifest& manifest);
// canonical + assets; "Cloud sync byte total overflowed.".
Result<uint64_t> sync_byte_total(uint64_t canonical_bytes, uint64_t asset_bytes);

} // namespace cloud
