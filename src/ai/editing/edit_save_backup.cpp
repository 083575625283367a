#include "ai/editing/edit_save_backup.h"

#include "platform/files.h"
#include "project/assets_manifest_validation.h"

#include <algorithm>
#include <fmt/format.h>
#include <system_error>

namespace ai {

namespace fs = std::filesystem;

Result<EditSaveBackup> EditSaveBackup::take(
    const fs::path& root, const std::vector<model::LoadedScene>& scenes)
{
    std::vector<fs::path> files;
    for (const model::LoadedScene& scene : scenes) {
        files.push_back(root / scene.scene.code_path);
        files.push_back(root / scene.scene.scene_path);
    }
    files.push_back(root / "project.json");
    files.push_back(root / project::assets_manifest_file_name);

    EditSaveBackup backup;
    for (fs::path& file : files) {
        if (std::ranges::any_of(backup.m_files, [&](const auto& kept) { return kept.first == file; }))
            continue;
        std::error_code error;
        if (fs::symlink_status(file, error).type() == fs::file_type::not_found) {
            backup.m_files.emplace_back(std::move(file), std::nullopt);
            continue;
        }
        std::string bytes = TRY(files::read_file(file));
        backup.m_files.emplace_back(std::move(file), std::move(bytes));
    }
    return backup;
}

Result<void> EditSaveBackup::restore() const
{
    Result<void> first;
    for (const auto& [file, bytes] : m_files) {
        Result<void> put;
        if (bytes) {
            put = files::atomic_write(file, *bytes);
        } else {
            std::error_code error;
            if (fs::remove(file, error); error)
                put = fail(fmt::format("Could not remove {}: {}", file.string(), error.message()));
        }
        if (!put && first) first = std::move(put);
    }
    return first;
}

} // namespace ai
