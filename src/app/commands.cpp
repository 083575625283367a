// The command table: every command the page can call, in declared order, with its parameters bound
// in their declared order. The handlers live in one file per module (command_handlers.h).

#include "app/command_handlers.h"
#include "app/dispatcher.h"
#include "model/loaded_project.h"

#include <cstdint>
#include <string>
#include <vector>

namespace app {
namespace {

using namespace handlers;

// Every command that waits on the cloud, a model provider, a run or a child (FFmpeg's end) is
// AsyncWaiting (see CommandKind); the asynchronous commands left on the runtime pool do local work
// only.
constexpr CommandSpec commands[] = {
    {"open_new_window", CommandKind::Sync, open_new_window},
    {"set_telemetry_consent", CommandKind::Sync, set_telemetry_consent},
    {"get_telemetry_status", CommandKind::Sync, get_telemetry_status},
    {"cloud_open_pricing", CommandKind::Sync, cloud_open_pricing},
    {"cloud_open_url", CommandKind::Sync, cloud_open_url},
    {"cloud_restore_revision", CommandKind::AsyncWaiting, cloud_restore_revision},
    {"cloud_download_cloud_copy", CommandKind::AsyncWaiting, cloud_download_cloud_copy},
    {"cloud_keep_local_as_cloud_copy", CommandKind::AsyncWaiting, cloud_keep_local_as_cloud_copy},
    {"cloud_restore_local_backup", CommandKind::Sync, cloud_restore_local_backup},
    {"cloud_pull_project", CommandKind::AsyncWaiting, cloud_pull_project},
    {"cloud_compare_revision", CommandKind::AsyncWaiting, cloud_compare_revision},
    {"cloud_list_revisions", CommandKind::AsyncWaiting, cloud_list_revisions},
    {"cloud_unsubscribe_workspace", CommandKind::Sync, cloud_unsubscribe_workspace},
    {"cloud_subscribe_workspace", CommandKind::AsyncWaiting, cloud_subscribe_workspace},
    {"cloud_workspace_status", CommandKind::AsyncWaiting, cloud_workspace_status},
    {"cloud_cancel_workspace_deletion", CommandKind::AsyncWaiting, cloud_cancel_workspace_deletion},
    {"cloud_request_workspace_deletion", CommandKind::AsyncWaiting, cloud_request_workspace_deletion},
    {"cloud_unlink_project", CommandKind::Sync, cloud_unlink_project},
    {"cloud_cancel_sync", CommandKind::Sync, cloud_cancel_sync},
    {"cloud_push_project", CommandKind::AsyncWaiting, cloud_push_project},
    {"cloud_project_preflight", CommandKind::AsyncWaiting, cloud_project_preflight},
    {"cloud_download_library_asset", CommandKind::AsyncWaiting, cloud_download_library_asset},
    {"cloud_save_asset_to_library", CommandKind::AsyncWaiting, cloud_save_asset_to_library},
    {"cloud_list_library_assets", CommandKind::AsyncWaiting, cloud_list_library_assets},
    {"cloud_revoke_device", CommandKind::AsyncWaiting, cloud_revoke_device},
    {"cloud_list_devices", CommandKind::AsyncWaiting, cloud_list_devices},
    {"cloud_sign_out", CommandKind::AsyncWaiting, cloud_sign_out},
    {"cloud_cancel_sign_in", CommandKind::Sync, cloud_cancel_sign_in},
    {"cloud_sign_in", CommandKind::AsyncWaiting, cloud_sign_in},
    {"cloud_import_website", CommandKind::AsyncWaiting, cloud_import_website},
    {"cloud_cancel_managed_agent", CommandKind::AsyncWaiting, cloud_cancel_managed_agent},
    {"cloud_resume_managed_agent", CommandKind::AsyncWaiting, cloud_resume_managed_agent},
    {"cloud_run_managed_agent", CommandKind::AsyncWaiting, cloud_run_managed_agent},
    {"cloud_get_account", CommandKind::AsyncWaiting, cloud_get_account},
    {"report_agent_draft_diagnostics", CommandKind::Sync, report_agent_draft_diagnostics},
    {"report_agent_diagnostics", CommandKind::Sync, report_agent_diagnostics},
    {"list_agent_conversations", CommandKind::Sync, list_agent_conversations},
    {"list_agent_messages", CommandKind::Sync, list_agent_messages},
    {"cancel_motion_agent", CommandKind::Sync, cancel_motion_agent},
    {"resume_motion_agent", CommandKind::AsyncWaiting, resume_motion_agent},
    {"run_motion_agent", CommandKind::AsyncWaiting, run_motion_agent},
    {"list_ai_models", CommandKind::AsyncWaiting, list_ai_models},
    {"set_preferred_ai_model", CommandKind::Sync, set_preferred_ai_model},
    {"get_preferred_ai_model", CommandKind::Sync, get_preferred_ai_model},
    {"clear_ai_provider", CommandKind::Sync, clear_ai_provider},
    {"activate_ai_provider", CommandKind::Sync, activate_ai_provider},
    {"configure_ai_provider", CommandKind::Sync, configure_ai_provider},
    {"get_active_ai_provider", CommandKind::Sync, get_active_ai_provider},
    {"list_ai_provider_statuses", CommandKind::Sync, list_ai_provider_statuses},
    {"cancel_export", CommandKind::Sync, cancel_export},
    {"finish_export", CommandKind::AsyncWaiting, finish_export},
    {"write_export_frame", CommandKind::Sync, write_export_frame},
    {"begin_export", CommandKind::Async, begin_export},
    {"save_encoded_export", CommandKind::Sync, save_encoded_export},
    {"export_png", CommandKind::Sync, export_png},
    {"ffmpeg_status", CommandKind::Async, ffmpeg_status},
    {"update_scene_settings", CommandKind::Sync, update_scene_settings},
    {"import_assets", CommandKind::Sync, import_assets},
    {"read_source_asset_bytes", CommandKind::Sync, read_source_asset_bytes},
    {"read_project_asset", CommandKind::Sync, read_project_asset},
    {"list_assets", CommandKind::Sync, list_assets},
    {"delete_scene", CommandKind::Sync, delete_scene},
    {"add_scene", CommandKind::Sync, add_scene},
    {"save_project_manifest", CommandKind::Sync, save_project_manifest},
    {"save_scene_code", CommandKind::Sync, save_scene_code},
    {"create_project", CommandKind::Sync, create_project},
    {"inspect_project_directory", CommandKind::Sync, inspect_project_directory},
    {"open_project", CommandKind::Sync, open_project},
};

} // namespace

// find_command scans this table from the front and takes the first equal name, so a second row
// with the same name would never be reached. It also refuses names outside 9 to 32 bytes before it
// looks: "add_scene" has exactly 9 and "cloud_request_workspace_deletion" exactly 32. A new
// command with a shorter or longer name needs those bounds changed too, or it is reported as not
// found although its row is here.
std::span<const CommandSpec> command_table()
{
    // The span takes its length from the array, so a new row needs no count elsewhere. The array
    // has static storage, and that matters: find_command returns a pointer into it, and dispatch
    // captures that pointer in tasks that run after it has returned. A table built on each call
    // would leave them dangling. The kind in a row decides the thread: Sync is served before
    // dispatch returns, Async goes to spawn and AsyncWaiting to spawn_waiting. Marking a slow
    // handler Sync would therefore hold up whoever called dispatch.
    return commands;
}

} // namespace app
