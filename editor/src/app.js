// A workbench for trying the application core by hand: window controls, the project commands,
// the privacy switch and a console for every command.

import {bridge} from './bridge.js';
import {argumentTemplate, CHANNEL_PLACEHOLDER, COMMANDS, RAW_HEADERS} from './commands.js';

const {invoke, invokeRaw, channel} = bridge;
const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------------------------------------
// Formatting

const HEX_PREVIEW_BYTES = 32;

function timestamp(date = new Date())
{
    const two = (n) => String(n).padStart(2, '0');
    const ms = String(date.getMilliseconds()).padStart(3, '0');
    return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}.${ms}`;
}

function describeBytes(buffer)
{
    const bytes = new Uint8Array(buffer);
    const head = Array.from(bytes.subarray(0, HEX_PREVIEW_BYTES), (b) => b.toString(16).padStart(2, '0'));
    const more = bytes.length > HEX_PREVIEW_BYTES ? ' …' : '';
    return `${bytes.length} bytes${bytes.length ? ': ' + head.join(' ') + more : ''}`;
}

function describe(value)
{
    if (value instanceof ArrayBuffer) return describeBytes(value);
    return JSON.stringify(value === undefined ? null : value, null, 2);
}

// ---------------------------------------------------------------------------------------------
// Log

const log = $('log');

function appendLog(kind, title, body)
{
    const entry = document.createElement('li');
    entry.className = `log-entry log-${kind}`;
    const head = document.createElement('div');
    head.className = 'log-head';
    const time = document.createElement('time');
    time.textContent = timestamp();
    const badge = document.createElement('span');
    badge.className = 'log-kind';
    badge.textContent = kind;
    const name = document.createElement('span');
    name.className = 'log-title';
    name.textContent = title;
    head.append(time, badge, name);
    entry.append(head);
    if (body !== undefined) {
        const pre = document.createElement('pre');
        pre.textContent = body;
        entry.append(pre);
    }
    const pinned = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
    log.append(entry);
    if (pinned) log.scrollTop = log.scrollHeight;
}

// Runs a call, logs its reply or error, and hands the reply on (undefined after an error).
async function logged(name, call)
{
    const started = performance.now();
    try {
        const reply = await call();
        appendLog('reply', `${name} (${Math.round(performance.now() - started)} ms)`, describe(reply));
        return reply;
    } catch (error) {
        appendLog('error', name, error.message);
        return undefined;
    }
}

$('log-clear').addEventListener('click', () => log.replaceChildren());

// ---------------------------------------------------------------------------------------------
// Window controls

const titlebar = $('titlebar');
// Window actions happen on every press of the title bar, so only their failures are logged.
function windowCall(operation)
{
    const name = `plugin:window|${operation}`;
    invoke(name).catch((error) => appendLog('error', name, error.message));
}

// Dragging is started on mousedown because the window manager takes the pointer from then on;
// a second press in quick succession is the double-click that toggles maximisation.
titlebar.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || event.target.closest('button, input, a')) return;
    event.preventDefault();
    windowCall(event.detail === 2 ? 'toggle_maximize' : 'start_dragging');
});
$('window-minimize').addEventListener('click', () => windowCall('minimize'));
$('window-maximize').addEventListener('click', () => windowCall('toggle_maximize'));
$('window-close').addEventListener('click', () => windowCall('close'));

function updateMaximizedLook()
{
    const maximized = window.outerWidth >= screen.availWidth && window.outerHeight >= screen.availHeight;
    document.body.classList.toggle('maximized', maximized);
    $('window-maximize').title = maximized ? 'Restore' : 'Maximise';
    $('window-maximize').setAttribute('aria-label', $('window-maximize').title);
}
window.addEventListener('resize', updateMaximizedLook);
updateMaximizedLook();

// ---------------------------------------------------------------------------------------------
// Project panel

const projectResult = $('project-result');

async function showProjectCall(name, args)
{
    projectResult.textContent = `${name}…`;
    try {
        projectResult.textContent = describe(await invoke(name, args));
        appendLog('reply', name, 'shown in the project panel');
    } catch (error) {
        projectResult.textContent = `Error: ${error.message}`;
        appendLog('error', name, error.message);
    }
}

async function chooseFolder(input, title)
{
    const picked = await logged(
        'plugin:dialog|open',
        () => invoke('plugin:dialog|open', {directory: true, multiple: false, title}),
    );
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (typeof path === 'string') input.value = path;
}

$('create-parent-choose')
    .addEventListener(
        'click',
        () => chooseFolder($('create-parent'), 'Choose the folder for the new project'),
    );
$('project-path-choose')
    .addEventListener('click', () => chooseFolder($('project-path'), 'Choose a project folder'));

$('create-form').addEventListener('submit', (event) => {
    event.preventDefault();
    showProjectCall('create_project', {
        parentPath: $('create-parent').value,
        name: $('create-name').value,
        width: Number($('create-width').value),
        height: Number($('create-height').value),
    });
});
$('project-inspect')
    .addEventListener(
        'click',
        () => showProjectCall('inspect_project_directory', {projectPath: $('project-path').value}),
    );
$('project-form').addEventListener('submit', (event) => {
    event.preventDefault();
    showProjectCall('open_project', {projectPath: $('project-path').value});
});

// ---------------------------------------------------------------------------------------------
// Privacy

const telemetryStatus = $('telemetry-status');
const telemetryConsent = $('telemetry-consent');

function showTelemetry(status)
{
    telemetryStatus.textContent = describe(status);
    telemetryConsent.checked = status?.preference === 'allowed';
    telemetryConsent.disabled = false;
}

telemetryConsent.addEventListener('change', async () => {
    telemetryConsent.disabled = true;
    const enabled = telemetryConsent.checked;
    const status = await logged('set_telemetry_consent', () => invoke('set_telemetry_consent', {enabled}));
    if (status !== undefined)
        showTelemetry(status);
    else
        telemetryConsent.checked = !enabled;
    telemetryConsent.disabled = false;
});

// The first reply of the core marks the page ready; a real-window test waits for the title.
async function loadTelemetry()
{
    try {
        const status = await invoke('get_telemetry_status');
        showTelemetry(status);
        appendLog('reply', 'get_telemetry_status', describe(status));
        document.title = 'Kestrovan — ready';
    } catch (error) {
        telemetryStatus.textContent = `Error: ${error.message}`;
        appendLog('error', 'get_telemetry_status', error.message);
        document.title = 'Kestrovan — error: ' + error.message;
    }
}

// ---------------------------------------------------------------------------------------------
// Command console

const commandSelect = $('command-name');
const commandArgs = $('command-args');
const rawInputs = $('raw-inputs');
const byName = new Map(COMMANDS.map((command) => [command.name, command]));

COMMANDS.forEach((command, index) => {
    const option = document.createElement('option');
    option.value = command.name;
    option.textContent = `${String(index).padStart(2, '0')}  ${command.name}`;
    commandSelect.append(option);
});

function selectCommand()
{
    const command = byName.get(commandSelect.value);
    commandArgs.value = JSON.stringify(argumentTemplate(command), null, 2);
    commandArgs.disabled = command.raw;
    rawInputs.hidden = !command.raw;
    const wanted = RAW_HEADERS[command.name] || [];
    for (const field of rawInputs.querySelectorAll('[data-header]')) {
        field.closest('label').hidden = !wanted.includes(field.dataset.header);
    }
}
commandSelect.addEventListener('change', selectCommand);

// Swaps every "$channel" string for a fresh channel whose messages go to the log.
function attachChannels(value, name, path = '')
{
    if (value === CHANNEL_PLACEHOLDER) {
        const ch = channel((message) => appendLog('channel', `${name} ${path} #${ch.id}`, describe(message)));
        return ch;
    }
    if (Array.isArray(value)) return value.map((item, i) => attachChannels(item, name, `${path}[${i}]`));
    if (value && typeof value === 'object') {
        const out = {};
        for (const [key, item] of Object.entries(value))
            out[key] = attachChannels(item, name, path ? `${path}.${key}` : key);
        return out;
    }
    return value;
}

async function runRaw(name)
{
    const headers = {};
    for (const field of rawInputs.querySelectorAll('[data-header]')) {
        // An empty field leaves the header out, so the core's missing-header errors can be tried.
        if (!field.closest('label').hidden && field.value !== '') headers[field.dataset.header] = field.value;
    }
    const file = $('raw-body').files[0];
    const bytes = file ? new Uint8Array(await file.arrayBuffer()) : new Uint8Array(0);
    appendLog('call', name, `${describeBytes(bytes.buffer)}\n${JSON.stringify(headers, null, 2)}`);
    return logged(name, () => invokeRaw(name, bytes, headers));
}

async function runCommand()
{
    const name = commandSelect.value;
    if (byName.get(name).raw) return runRaw(name);
    let args;
    try {
        args = JSON.parse(commandArgs.value.trim() || '{}');
    } catch (error) {
        appendLog('error', name, `The arguments are not valid JSON: ${error.message}`);
        return;
    }
    const bound = attachChannels(args, name);
    appendLog('call', name, JSON.stringify(bound, null, 2));
    return logged(name, () => invoke(name, bound));
}

$('command-form').addEventListener('submit', (event) => {
    event.preventDefault();
    runCommand();
});
// Ctrl+Enter in the arguments runs the command without leaving the keyboard.
commandArgs.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
        event.preventDefault();
        runCommand();
    }
});

// ---------------------------------------------------------------------------------------------
// Start

selectCommand();
loadTelemetry();
invoke('plugin:app|info')
    .then(
        (info) => { $('app-version').textContent = info?.version ? `v${info.version}` : ''; },
        (error) => appendLog('error', 'plugin:app|info', error.message),
    );
