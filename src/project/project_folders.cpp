// Creating a project folder and inspecting one before it is opened.

#include "platform/ids.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "platform/text/text.h"
#include "project/assets_manifest_validation.h"
#include "project/file_limits.h"
#include "project/files.h"
#include "project/folder_swaps.h"
#include "project/leftovers.h"
#include "project/load.h"
#include "project/manifest_validation.h"
#include "project/project_file_writes.h"
#include "project/project_lock.h"
#include "project/project_store.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <numeric>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace project {

namespace {

constexpr std::string_view new_canvas_background = "#0b0d12";
constexpr std::string_view new_canvas_profile = "studio-hd-v2";
constexpr uint32_t new_project_fps = 30;

// The folders of a new project, in the order they are made.
constexpr std::string_view project_folders[]
    = {"scenes", "code", "assets", "exports", ".kestrovan/export-sessions", ".kestrovan/trash"};

std::string error_text(const std::error_code& error)
{
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return os_error_text(error.value());
    return error.message();
}

bool is_ascii_alphanumeric(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

model::CanvasSpec new_canvas(uint32_t width, uint32_t height)
{
    return model::CanvasSpec {
        .width = width,
        .height = height,
        .background = std::string(new_canvas_background),
        .profile = std::string(new_canvas_profile),
        .aspect_ratio = aspect_ratio_text(width, height),
        .fps = new_project_fps,
    };
}

std::string already_exists(const fs::path& parent, std::string_view folder_name)
{
    return fmt::format("A folder named {} already exists in {}. Choose a different project name or location.",
        text::quote_debug(folder_name), parent.string());
}

Result<void> write_new_project(
    const fs::path& folder, std::string_view name, model::CanvasSpec canvas, const timeutil::Clock& clock)
{
    for (const std::string_view inner : project_folders) {
        TRY(create_directories(folder / inner, "create directory"));
    }

    const std::string time = now(clock);
    const model::ProjectManifest manifest {
        .schema = std::string(project_schema_v2),
        .workspace_id = ids::uuid_v4(),
        .name = std::string(name),
        .created_at = time,
        .updated_at = time,
        .canvas = std::move(canvas),
        .fps = new_project_fps,
        .contracts = current_project_contracts(),
        .capabilities = current_portable_project_capabilities(),
    };
    const model::AssetsManifest assets {.schema = std::string(assets_schema_v2), .assets = {}};

    TRY(write_project_manifest(folder / "project.json", manifest));
    TRY(write_project_json(
        ProjectFileKind::AssetsManifest, folder / assets_manifest_file_name, assets.to_json()));
    return {};
}

struct NewProject {
    fs::path root;
    model::LoadedProject project;
};

Result<NewProject> make_new_project(const fs::path& parent, std::string_view folder_name,
    std::string_view name, model::CanvasSpec canvas, const timeutil::Clock& clock)
{
    const fs::path folder = parent / folder_name;
    std::error_code error;
    if (fs::exists(folder, error)) return fail(already_exists(parent, folder_name));
    remove_dead_staging_folders(parent, folder_name);

    // The new project is built in a hidden folder beside its final place and moved there whole, so
    // that a process killed on the way never leaves a half-made folder under the project's name; what
    // it leaves is a staging folder that the next creation of that name, or opening the project,
    // removes. Removed here too when the creation fails.
    HeldFolder staging(parent
        / fmt::format(".{}.kestrovan-create-{}", sibling_name_part(folder_name), ids::uuid_v4_simple()));
    if (const int code = staging.create(); code != 0)
        return fail(io_error("create project folder", folder, os_error_text(code)));
    TRY(write_new_project(staging.path(), name, std::move(canvas), clock));
    if (const files::NameChange moved = files::rename(staging.path(), folder, files::Replace::No); !moved) {
        // A project whose name could not go to disk goes back to staging, to go with it: the reply
        // is a failure, and the same name can be tried again.
        if (moved.made) (void)files::rename(folder, staging.path());
        // Another process made it since the check: the same answer as when it was there before.
        if (moved.error == EEXIST || moved.error == ENOTEMPTY)
            return fail(already_exists(parent, folder_name));
        return fail(io_error("create project folder", folder, os_error_text(moved.error)));
    }
    staging.keep();
    const fs::path root = fs::canonical(folder, error);
    if (error) return fail(io_error("resolve project folder", folder, error_text(error)));
    return NewProject {root, TRY(load_project_from_root(root))};
}

} // namespace

std::string aspect_ratio_text(uint32_t width, uint32_t height)
{
    uint32_t divisor = std::gcd(width, height);
    if (divisor == 0) divisor = 1;
    return fmt::format("{}:{}", width / divisor, height / divisor);
}

std::string project_folder_name(std::string_view name)
{
    std::string folder;
    bool separated = false;
    for (const char c : name) {
        if (!is_ascii_alphanumeric(c)) {
            separated = true;
            continue;
        }
        if (separated && !folder.empty()) folder += '-';
        separated = false;
        folder += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return folder.empty() ? std::string("kestrovan-project") : folder;
}

Result<model::LoadedProject> create_project(AssetScope& scope, ActiveRoot& state,
    std::string_view parent_path, std::string_view name, uint32_t width, uint32_t height,
    const timeutil::Clock& clock)
{
    TRY(validate_name(name, "Project name"));
    const std::string_view trimmed = text::trim(name);
    auto canvas = new_canvas(width, height);
    TRY(validate_canvas(canvas));

    std::error_code error;
    const fs::path parent = fs::canonical(fs::path(parent_path), error);
    if (error) return fail(io_error("access project location", fs::path(parent_path), error_text(error)));
    if (!fs::is_directory(parent, error)) return fail(fmt::format("{} is not a folder.", parent.string()));

    auto made
        = TRY(make_new_project(parent, project_folder_name(trimmed), trimmed, std::move(canvas), clock));
    TRY(activate_project(scope, state, made.root));
    return std::move(made.project);
}

model::ProjectInspection inspection(
    model::InspectionKind kind, std::string message, std::optional<std::string> name)
{
    if (kind != model::InspectionKind::Valid) name.reset();
    return model::ProjectInspection {.kind = kind, .message = std::move(message), .name = std::move(name)};
}

model::ProjectInspection inspect_project_directory(std::string_view path)
{
    using Kind = model::InspectionKind;
    settle_cut_short_swaps(fs::path(path));
    std::error_code error;
    const fs::path root = fs::canonical(fs::path(path), error);
    if (error)
        return inspection(
            Kind::Unavailable, "Kestrovan could not access this folder. Choose another folder.");
    if (!fs::is_directory(root, error))
        return inspection(Kind::Unavailable, "Please choose a folder, not a file.");
    if (!fs::is_regular_file(root / "project.json", error))
        return inspection(Kind::NotProject,
            "This folder is not a Kestrovan project. Choose the folder that contains project.json.");

    // Read where it leads, as the table of replies asks (the one read of a project file that follows
    // a link, and only to answer); a "project.json" that leads out of the folder then fails the load
    // below, which keeps to the folder, with the "incomplete" reply.
    const auto document = [&]() -> Result<json::Value> {
        const fs::path manifest = root / "project.json";
        return parse_json_text(
            TRY(read_file(manifest, max_project_manifest_file_bytes, files::Links::Followed)), manifest,
            [](std::string_view text) { return json::parse(text); });
    }();
    if (!document)
        return inspection(Kind::Invalid,
            "This folder has a project.json file, but it cannot be read as a Kestrovan project.");

    const json::Value* schema = document->is_object() ? document->find("schema") : nullptr;
    if (!schema || !schema->is_string())
        return inspection(
            Kind::UnsupportedSchema, "This folder contains project.json, but it is not a Kestrovan project.");
    if (schema->as_string() != project_schema_v1 && schema->as_string() != project_schema_v2)
        return inspection(Kind::UnsupportedSchema,
            fmt::format(
                "This project uses the unsupported schema {}.", json::quote_json(schema->as_string())));

    // An inspection changes nothing: a record of a change cut short waits for the open.
    const auto project = load_project_from_root(root, Records::LeaveAlone);
    if (!project)
        return inspection(Kind::Invalid,
            "This looks like a Kestrovan project, but it is incomplete or contains invalid project files.");
    return inspection(Kind::Valid, "This is a compatible Kestrovan project.", project->manifest.name);
}

} // namespace project
