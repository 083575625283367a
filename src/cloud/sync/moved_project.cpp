#include "cloud/sync/moved_project.h"

#include "platform/text/text.h"

#include <string>

namespace cloud {

std::optional<model::LoadedProject> moved_project(
    model::LoadedProject project, const std::filesystem::path& from, const std::filesystem::path& to)
{
    // The load writes folder names as valid UTF-8 text; the same conversion keeps the two alike.
    const std::string from_text = text::to_valid_utf8(from.native());
    const std::string to_text = text::to_valid_utf8(to.native());
    if (project.root != from_text) return std::nullopt;
    for (model::LoadedScene& scene : project.scenes) {
        std::string& path = scene.absolute_code_path;
        if (path.size() <= from_text.size() || !path.starts_with(from_text) || path[from_text.size()] != '/')
            return std::nullopt;
        path.replace(0, from_text.size(), to_text);
    }
    project.root = to_text;
    return project;
}

} // namespace cloud
