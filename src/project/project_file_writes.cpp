/*
 * Turns manifests and scene metadata into the text stored on disk, and replaces the stored files
 * only with texts that fit the size limits. Making a text and writing it are separate steps, so a
 * caller can compare or count a text before any file is touched. The write functions measure the
 * text again, because they accept whatever string they are given. Scene batches are counted
 * against the manifest's scene list as a whole before the first file is replaced. No state is kept
 * between calls.
 */
#include "project/project_file_writes.h"

#include "platform/files.h"
#include "platform/json/writer.h"
#include "project/file_limits.h"

#include <algorithm>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace project {

namespace {

std::string pretty_text(const json::Value& document)
{
    // Serialised whole in memory so the atomic write issues one write and one flush.
    std::string bytes;
    json::write_pretty(document, bytes);
    // Added before any caller measures the text, so this byte counts towards the size limits too.
    bytes += '\n';
    return bytes;
}

} // namespace

Result<std::string> project_manifest_text(const fs::path& target, const model::ProjectManifest& manifest)
{
    std::string text = pretty_text(manifest.to_json());
    TRY(check_file_size(ProjectFileKind::ProjectManifest, target, text.size(), "write"));
    return text;
}

Result<void> write_project_manifest_text(const fs::path& target, std::string_view text)
{
    TRY(check_file_size(ProjectFileKind::ProjectManifest, target, text.size(), "write"));
    return files::atomic_write(target, text);
}

Result<void> write_project_manifest_text_in(const files::Folder& root, std::string_view text)
{
    TRY(check_file_size(ProjectFileKind::ProjectManifest, root / "project.json", text.size(), "write"));
    return files::atomic_write_in(root, "project.json", text);
}

Result<void> write_scene_file_in(const files::Folder& scenes, const SceneFileWrite& write)
{
    TRY(check_file_size(ProjectFileKind::SceneMetadata, write.target, write.text.size(), "write"));
    // Only the file name of `target` decides where the text lands, inside `scenes`; the full path
    // serves the size check above.
    return files::atomic_write_in(scenes, write.target.filename().native(), write.text);
}

Result<void> write_project_manifest(const fs::path& target, const model::ProjectManifest& manifest)
{
    return write_project_manifest_text(target, TRY(project_manifest_text(target, manifest)));
}

Result<std::string> scene_file_text(const fs::path& target, const json::Value& document)
{
    std::string text = pretty_text(document);
    TRY(check_file_size(ProjectFileKind::SceneMetadata, target, text.size(), "write"));
    return text;
}

Result<std::string> scene_file_text(const fs::path& target, const model::SceneMetadata& metadata)
{
    return scene_file_text(target, metadata.to_json());
}

Result<void> check_scene_files(
    const fs::path& root, const model::ProjectManifest& manifest, std::span<const SceneFileWrite> writes)
{
    // Covers each write, even one whose scene id the manifest does not list and the loop below
    // would therefore never meet.
    for (const SceneFileWrite& write : writes)
        TRY(check_file_size(ProjectFileKind::SceneMetadata, write.target, write.text.size(), "write"));
    // Counted in the scene list's order, as the open counts, so that the file named is the one at
    // which the open would stop.
    SceneBytesTotal total;
    for (const model::SceneRef& entry : manifest.scenes) {
        // With a at 40 bytes and b at 60 on disk, and a 70-byte write for b, the total is 40 + 70
        // = 110; b's old 60 is never looked up.
        const auto written = std::find_if(writes.begin(), writes.end(),
            [&](const SceneFileWrite& write) { return write.scene_id == entry.id; });
        if (written != writes.end()) {
            TRY(total.add(written->target, written->text.size(), "write"));
            continue;
        }
        // Looked at as the open looks at it before any scene is read; a file that cannot be looked
        // at counts nothing, and its read tells why.
        const fs::path path = root / entry.scene_path;
        struct stat status { };
        // stat follows symbolic links, so a linked scene file counts with the size of the file it
        // leads to.
        if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        const auto size = static_cast<uint64_t>(status.st_size);
        TRY(check_file_size(ProjectFileKind::SceneMetadata, path, size, "write"));
        TRY(total.add(path, size, "write"));
    }
    return {};
}

Result<void> write_scene_files(const fs::path& root, const model::ProjectManifest& manifest,
    std::span<const SceneFileWrite> writes, const BeforeSceneWrite& before_each)
{
    TRY(check_scene_files(root, manifest, writes));
    for (const SceneFileWrite& write : writes) {
        // An empty std::function tests false, and calling it would throw. A failure here returns
        // before this file is replaced.
        if (before_each) TRY(before_each(write));
        TRY(files::atomic_write(write.target, write.text));
    }
    return {};
}

Result<void> write_scene_file(
    const fs::path& root, const model::ProjectManifest& manifest, const SceneFileWrite& write)
{
    // The span views the caller's object without a copy. The other listed scenes still count, so a
    // small file can be refused for the total.
    return write_scene_files(root, manifest, std::span(&write, 1));
}

} // namespace project
