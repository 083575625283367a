#include "ai/editing/edit_save_backup.h"

#include "platform/files.h"
#include "platform/name_changes.h"
#include "project/assets_manifest_validation.h"
#include "project/file_limits.h"
#include "project/read_stands.h"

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
        std::string bytes = TRY(files::read_file(file, project::max_project_text_file_bytes));
        backup.m_files.emplace_back(std::move(file), std::move(bytes));
    }
    return backup;
}

namespace {

Result<void> put_back(const fs::path& file, const std::optional<std::string>& bytes)
{
    if (bytes) return files::atomic_write(file, *bytes);
    if (const files::NameChange removed = files::remove_entry(file); !removed && removed.error != ENOENT)
        return fail(fmt::format("Could not remove {}: {}", file.string(), removed.code().message()));
    return {};
}

} // namespace

Result<void> EditSaveBackup::restore() const
{
    Result<void> first;
    for (const auto& [file, bytes] : m_files) {
        Result<void> put = put_back(file, bytes);
        if (!put && first) first = std::move(put);
    }
    return first;
}

EditSaveBackup::Restoration EditSaveBackup::restore_own_writes(
    const fs::path& root, const OwnCodeHash& own_code_hash) const
{
    Restoration done;
    for (const auto& [file, bytes] : m_files) {
        // The run writes existing files only, so a file that was missing is none of its own.
        if (!bytes) continue;
        const std::optional<std::string> own = own_code_hash(file.lexically_relative(root).generic_string());
        if (!own || project::ReadMark::hashed(*own) == project::ReadMark::of(*bytes)) continue;
        auto put = project::replace_if_read_stands(root, file, project::ReadMark::hashed(*own), *bytes);
        if (!put) {
            if (done.outcome) done.outcome = fail(std::move(put).error());
        } else if (*put == project::ReadStanding::Stands) {
            done.changed.push_back(file);
        }
    }
    return done;
}

} // namespace ai
