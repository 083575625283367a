/*
 * Declares the functions the command table points at. They share one signature, so serve can run
 * whichever one find_command picked for the name in the call. A handler reads its arguments from
 * the Invocation and returns a Reply or an error, which serve turns into an error reply; if it
 * called defer_reply, serve sends nothing and the taken responder must answer. Sync handlers run
 * inside Dispatcher::dispatch, the others in a spawned task. A declaration here is not enough to
 * make a command callable: it also needs its row in commands.cpp.
 */
#pragma once

// The handlers of the command table (commands.cpp), one file per module: window_commands.cpp,
// telemetry_commands.cpp, export_commands.cpp, asset_commands.cpp, project_commands.cpp. Each binds
// its parameters in their declared order, runs the module's operation and turns the result into the
// reply. A module added later brings its own file and its block here.

#include "app/dispatcher.h"
#include "model/project_asset.h"

#include <vector>

namespace app::handlers {

// window_commands.cpp
Result<Reply> open_new_window(Invocation& in);

// telemetry_commands.cpp
Result<Reply> set_telemetry_consent(Invocation& in);
Result<Reply> get_telemetry_status(Invocation& in);

// export_commands.cpp
Result<Reply> cancel_export(Invocation& in);
// Runs in a waiting task, while cancel_export is Sync, so a cancel can be handled while this one
// is still busy.
Result<Reply> finish_export(Invocation& in);
Result<Reply> write_export_frame(Invocation& in);
// Together with ffmpeg_status the only commands of kind Async, which go through spawn and not
// spawn_waiting. Neither should come to wait on a child or the network without a change of kind.
Result<Reply> begin_export(Invocation& in);
Result<Reply> save_encoded_export(Invocation& in);
Result<Reply> export_png(Invocation& in);
Result<Reply> ffmpeg_status(Invocation& in);

// asset_commands.cpp
Result<Reply> import_assets(Invocation& in);
Result<Reply> read_source_asset_bytes(Invocation& in);
Result<Reply> read_project_asset(Invocation& in);
Result<Reply> list_assets(Invocation& in);
// The reply form of an asset list, shared with the cloud library's commands.
json::Value asset_list_json(const std::vector<model::ProjectAsset>& assets);

// project_commands.cpp
Result<Reply> update_scene_settings(Invocation& in);
Result<Reply> delete_scene(Invocation& in);
Result<Reply> add_scene(Invocation& in);
Result<Reply> save_project_manifest(Invocation& in);
Result<Reply> save_scene_code(Invocation& in);
Result<Reply> create_project(Invocation& in);
Result<Reply> inspect_project_directory(Invocation& in);
Result<Reply> open_project(Invocation& in);

// agent_commands.cpp
Result<Reply> report_agent_draft_diagnostics(Invocation& in);
Result<Reply> report_agent_diagnostics(Invocation& in);

// agent_run_commands.cpp
Result<Reply> list_agent_conversations(Invocation& in);
Result<Reply> list_agent_messages(Invocation& in);
// May block for as long as a live run takes to publish its outcome, hence its waiting task.
Result<Reply> resume_motion_agent(Invocation& in);

// motion_agent_commands.cpp
Result<Reply> cancel_motion_agent(Invocation& in);
Result<Reply> run_motion_agent(Invocation& in);

// cloud_commands.cpp
Result<Reply> cloud_get_account(Invocation& in);

// cloud_account_commands.cpp
Result<Reply> cloud_open_pricing(Invocation& in);
Result<Reply> cloud_open_url(Invocation& in);
Result<Reply> cloud_revoke_device(Invocation& in);
Result<Reply> cloud_list_devices(Invocation& in);
Result<Reply> cloud_sign_out(Invocation& in);
// Sync, so it can be served while cloud_sign_in still waits in its own task.
Result<Reply> cloud_cancel_sign_in(Invocation& in);
Result<Reply> cloud_sign_in(Invocation& in);
Result<Reply> cloud_cancel_workspace_deletion(Invocation& in);
Result<Reply> cloud_request_workspace_deletion(Invocation& in);

// cloud_sync_commands.cpp
Result<Reply> cloud_workspace_status(Invocation& in);
// Needs only the operationId the caller chose, not the endpoints. Being Sync, it does not queue
// behind the transfer it is meant to stop.
Result<Reply> cloud_cancel_sync(Invocation& in);
Result<Reply> cloud_push_project(Invocation& in);
Result<Reply> cloud_project_preflight(Invocation& in);

// cloud_realtime_commands.cpp
Result<Reply> cloud_unsubscribe_workspace(Invocation& in);
// The caller picks the subscriptionId and passes the same one to cloud_unsubscribe_workspace.
Result<Reply> cloud_subscribe_workspace(Invocation& in);

// cloud_recovery_commands.cpp
Result<Reply> cloud_download_cloud_copy(Invocation& in);
Result<Reply> cloud_keep_local_as_cloud_copy(Invocation& in);
// This and cloud_restore_local_backup take no endpoints and are Sync, unlike the two copy commands
// above, which wait on the cloud and report progress.
Result<Reply> cloud_unlink_project(Invocation& in);
Result<Reply> cloud_restore_local_backup(Invocation& in);

// cloud_history_commands.cpp
Result<Reply> cloud_list_revisions(Invocation& in);
Result<Reply> cloud_restore_revision(Invocation& in);
Result<Reply> cloud_compare_revision(Invocation& in);
Result<Reply> cloud_pull_project(Invocation& in);

// cloud_website_commands.cpp
Result<Reply> cloud_import_website(Invocation& in);
// cloud_library_commands.cpp
Result<Reply> cloud_download_library_asset(Invocation& in);
Result<Reply> cloud_save_asset_to_library(Invocation& in);
Result<Reply> cloud_list_library_assets(Invocation& in);
// cloud_managed_agent_commands.cpp
Result<Reply> cloud_cancel_managed_agent(Invocation& in);
Result<Reply> cloud_resume_managed_agent(Invocation& in);
// Binds request, project and onEvent in that order, so the first bad one of the three is the one
// reported.
Result<Reply> cloud_run_managed_agent(Invocation& in);

// ai_provider_commands.cpp
Result<Reply> list_ai_models(Invocation& in);
Result<Reply> set_preferred_ai_model(Invocation& in);
Result<Reply> get_preferred_ai_model(Invocation& in);
Result<Reply> clear_ai_provider(Invocation& in);
Result<Reply> activate_ai_provider(Invocation& in);
Result<Reply> configure_ai_provider(Invocation& in);
Result<Reply> get_active_ai_provider(Invocation& in);
Result<Reply> list_ai_provider_statuses(Invocation& in);

} // namespace app::handlers
