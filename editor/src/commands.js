// The core's commands in the order the dispatcher declares them, each with its argument keys.
// A bare key is text; a suffix names another kind. Templates built from this table prefill the
// console, so a key that is missing here is a key the user has to type by hand.

const TABLE = [
    ['open_new_window', ''],
    ['set_telemetry_consent', 'enabled:boolean'],
    ['get_telemetry_status', ''],
    ['cloud_open_pricing', ''],
    ['cloud_open_url', 'url'],
    ['cloud_restore_revision', 'selectedRevisionId'],
    ['cloud_download_cloud_copy', 'operationId onProgress:channel'],
    ['cloud_keep_local_as_cloud_copy', 'operationId onProgress:channel'],
    ['cloud_restore_local_backup', 'backupPath'],
    ['cloud_pull_project', 'operationId onProgress:channel'],
    ['cloud_compare_revision', 'selectedRevisionId'],
    ['cloud_list_revisions', ''],
    ['cloud_unsubscribe_workspace', 'subscriptionId'],
    ['cloud_subscribe_workspace', 'subscriptionId onChange:channel'],
    ['cloud_workspace_status', ''],
    ['cloud_cancel_workspace_deletion', ''],
    ['cloud_request_workspace_deletion', ''],
    ['cloud_unlink_project', ''],
    ['cloud_cancel_sync', 'operationId'],
    ['cloud_push_project', 'operationId expectedSnapshotHash onProgress:channel'],
    ['cloud_project_preflight', ''],
    ['cloud_download_library_asset', 'sha256'],
    ['cloud_save_asset_to_library', 'relativePath'],
    ['cloud_list_library_assets', ''],
    ['cloud_revoke_device', 'sessionId'],
    ['cloud_list_devices', ''],
    ['cloud_sign_out', ''],
    ['cloud_cancel_sign_in', ''],
    ['cloud_sign_in', ''],
    ['cloud_import_website', 'workspaceId url'],
    ['cloud_cancel_managed_agent', 'runId'],
    ['cloud_resume_managed_agent', 'runId onEvent:channel'],
    ['cloud_run_managed_agent', 'request:record project:record onEvent:channel'],
    ['cloud_get_account', ''],
    ['report_agent_draft_diagnostics', 'report:record'],
    ['report_agent_diagnostics', 'report:record'],
    ['list_agent_conversations', ''],
    ['list_agent_messages', 'conversationId:optional'],
    ['cancel_motion_agent', 'runId'],
    ['resume_motion_agent', 'runId onEvent:channel'],
    ['run_motion_agent', 'request:record onEvent:channel'],
    ['list_ai_models', 'provider:provider'],
    ['set_preferred_ai_model', 'provider:provider model'],
    ['get_preferred_ai_model', 'provider:provider'],
    ['clear_ai_provider', 'provider:provider'],
    ['activate_ai_provider', 'provider:provider'],
    ['configure_ai_provider', 'configuration:record'],
    ['get_active_ai_provider', ''],
    ['list_ai_provider_statuses', ''],
    ['cancel_export', 'sessionId'],
    ['finish_export', 'sessionId'],
    ['write_export_frame', ':raw'],
    ['begin_export', 'request:record'],
    ['save_encoded_export', ':raw'],
    ['export_png', 'fileName pngBase64'],
    ['ffmpeg_status', ''],
    ['update_scene_settings', 'input:record'],
    ['import_assets', 'sourcePaths:list videoMetadata:optional'],
    ['read_source_asset_bytes', 'path'],
    ['read_project_asset', 'relativePath'],
    ['list_assets', ''],
    ['delete_scene', 'sceneId'],
    ['add_scene', 'input:record'],
    ['save_project_manifest', 'manifest:record'],
    ['save_scene_code', 'sceneId code'],
    ['create_project', 'parentPath name width:u32 height:u32'],
    ['inspect_project_directory', 'projectPath'],
    ['open_project', 'projectPath'],
];

// Placeholder the console swaps for a fresh channel before sending.
export const CHANNEL_PLACEHOLDER = '$channel';

// Request headers of the raw-body commands; the body is the bytes of a chosen file.
export const RAW_HEADERS = {
    write_export_frame: ['x-kestrovan-export-session', 'x-kestrovan-frame-index'],
    save_encoded_export: ['x-kestrovan-export-name'],
};

const DEFAULTS = {
    text: () => '',
    boolean: () => false,
    u32: () => 0,
    list: () => [],
    record: () => ({}),
    optional: () => null,
    channel: () => CHANNEL_PLACEHOLDER,
    provider: () => 'openai',
};

function parseArguments(signature)
{
    if (signature === ':raw') return {raw: true, keys: []};
    const keys = signature.split(' ').filter(Boolean).map((part) => {
        const [key, kind = 'text'] = part.split(':');
        return {key, kind};
    });
    return {raw: false, keys};
}

export const COMMANDS = TABLE.map(([name, signature]) => ({name, ...parseArguments(signature)}));

const OVERRIDES = {
    create_project: {width: 1920, height: 1080}
};

export function argumentTemplate(command)
{
    const args = {};
    for (const {key, kind} of command.keys)
        args[key] = DEFAULTS[kind]();
    return {...args, ...OVERRIDES[command.name]};
}
