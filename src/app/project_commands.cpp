// The project and scene commands. Every time stamp they write comes from the state's clock.

#include "app/command_handlers.h"
#include "cloud/sync/local_backup_restore.h"
#include "export/files.h"
#include "model/loaded_project.h"
#include "model/project_manifest.h"
#include "model/scene_inputs.h"
#include "project/project_store.h"
#include "project/scenes.h"

namespace app::handlers {

// Arguments are read before the store is called, and TRY returns the first failure, so an
// unreadable input reaches no project code. The guarded project_root is handed over unlocked, and
// the reply carries the project that the store returned, not the input.
Result<Reply> update_scene_settings(Invocation& in)
{
    auto input = TRY(in.arg<model::SceneSettingsInput>("input"));
    auto project = TRY(project::update_scene_settings(in.state().project_root, input, *in.state().clock));
    return to_reply(project.to_json());
}

Result<Reply> delete_scene(Invocation& in)
{
    auto scene_id = TRY(in.arg<std::string>("sceneId"));
    auto project = TRY(project::delete_scene(in.state().project_root, scene_id, *in.state().clock));
    return to_reply(project.to_json());
}

Result<Reply> add_scene(Invocation& in)
{
    auto input = TRY(in.arg<model::AddSceneInput>("input"));
    auto project = TRY(project::add_scene(in.state().project_root, input, *in.state().clock));
    return to_reply(project.to_json());
}

Result<Reply> save_project_manifest(Invocation& in)
{
    auto manifest = TRY(in.arg<model::ProjectManifest>("manifest"));
    // The manifest is moved into the store and must not be read after this call; the reply comes
    // from the returned project.
    auto project = TRY(
        project::save_project_manifest(in.state().project_root, std::move(manifest), *in.state().clock));
    return to_reply(project.to_json());
}

Result<Reply> save_scene_code(Invocation& in)
{
    auto scene_id = TRY(in.arg<std::string>("sceneId"));
    auto code = TRY(in.arg<std::string>("code"));
    auto project = TRY(project::save_scene_code(in.state().project_root, scene_id, code, *in.state().clock));
    return to_reply(project.to_json());
}

Result<Reply> create_project(Invocation& in)
{
    auto parent_path = TRY(in.arg<std::string>("parentPath"));
    auto name = TRY(in.arg<std::string>("name"));
    auto width = TRY(in.arg<uint32_t>("width"));
    auto height = TRY(in.arg<uint32_t>("height"));
    auto project = TRY(project::create_project(
        in.app(), in.state().project_root, parent_path, name, width, height, *in.state().clock));
    return to_reply(project.to_json());
}

// Neither project_root nor the clock is passed on, and the result is not unwrapped with TRY: once
// the path argument is read, whatever the inspection finds comes back as a normal reply.
Result<Reply> inspect_project_directory(Invocation& in)
{
    auto project_path = TRY(in.arg<std::string>("projectPath"));
    return to_reply(project::inspect_project_directory(project_path).to_json());
}

Result<Reply> open_project(Invocation& in)
{
    auto project_path = TRY(in.arg<std::string>("projectPath"));
    // Opening comes first because a failure returns here, before either cleanup touches the
    // folder. Both cleanups then work on the root of the opened project, not on the path argument.
    auto project
        = TRY(project::open_project(in.app(), in.state().project_root, project_path, *in.state().clock));
    // A backup restore that a crash cut short left its folders beside the project.
    cloud::finish_cut_short_restores(project.root);
    // Partial video files of exports that a killed or crashed editor left; a live export's stays.
    export_::remove_abandoned_partials_of_project(project.root);
    // The project was loaded before the cleanups, and nothing they do changes this reply.
    return to_reply(project.to_json());
}

} // namespace app::handlers
