#pragma once

// Helpers that the asset rescan and the asset import share; not part of the module's interface.

#include "platform/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace project {

// The schema of "project.json" and the assets schema it requires.
struct ProjectSchemas {
    std::string project;
    std::string assets;
};

// root/"project.json" read as a manifest and validated; its errors pass through unchanged.
Result<ProjectSchemas> read_project_schemas(const std::filesystem::path& root);

// "Project {schema} requires asset manifest schema {required}."
std::string assets_schema_mismatch(const ProjectSchemas& schemas);

bool is_valid_utf8(std::string_view bytes);

// `path` below `root` by whole components, as UTF-8 text joined by "/" with every backslash
// replaced by "/"; none when `root` is not a prefix or the rest is not UTF-8.
std::optional<std::string> relative_asset_path(
    const std::filesystem::path& root, const std::filesystem::path& path);

} // namespace project
