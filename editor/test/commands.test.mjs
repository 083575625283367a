import assert from 'node:assert/strict';
import {test} from 'node:test';

import {argumentTemplate, CHANNEL_PLACEHOLDER, COMMANDS, RAW_HEADERS} from '../src/commands.js';

test('the console lists all 68 commands once, in the core order', () => {
    const names = COMMANDS.map((c) => c.name);
    assert.equal(names.length, 68);
    assert.equal(new Set(names).size, 68);
    assert.deepEqual(
        [names[0], names[2], names[40], names[51], names[53], names[65], names[67]],
        [
            'open_new_window', 'get_telemetry_status', 'run_motion_agent', 'write_export_frame',
            'save_encoded_export', 'create_project', 'open_project'
        ],
    );
});

test('exactly the nine channel commands get a channel placeholder', () => {
    const withChannel
        = COMMANDS.filter((c) => Object.values(argumentTemplate(c)).includes(CHANNEL_PLACEHOLDER));
    assert.deepEqual(
        withChannel.map((c) => COMMANDS.indexOf(c)),
        [6, 7, 9, 13, 19, 31, 32, 39, 40],
    );
});

test('only the two raw-body commands are raw, and each has its headers', () => {
    const raw = COMMANDS.filter((c) => c.raw).map((c) => c.name);
    assert.deepEqual(raw, ['write_export_frame', 'save_encoded_export']);
    assert.deepEqual(Object.keys(RAW_HEADERS).sort(), [...raw].sort());
});

test('templates carry each key with a value of its kind', () => {
    const template = (name) => argumentTemplate(COMMANDS.find((c) => c.name === name));
    assert.deepEqual(template('create_project'), {parentPath: '', name: '', width: 1920, height: 1080});
    assert.deepEqual(template('import_assets'), {sourcePaths: [], videoMetadata: null});
    assert.deepEqual(template('set_telemetry_consent'), {enabled: false});
    assert.deepEqual(
        template('cloud_run_managed_agent'), {request: {}, project: {}, onEvent: CHANNEL_PLACEHOLDER});
    assert.deepEqual(template('set_preferred_ai_model'), {provider: 'openai', model: ''});
    assert.deepEqual(template('get_telemetry_status'), {});
});
