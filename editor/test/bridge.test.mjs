import assert from 'node:assert/strict';
import {test} from 'node:test';

import {CHANNEL_HOOK, createBridge} from '../src/bridge.js';

// A fetch that records each request and answers from a queue of canned responses.
function fakeTransport(...responses)
{
    const requests = [];
    const fetch = async (url, init) => {
        requests.push({url, ...init});
        const next = responses.shift();
        if (!next) throw new Error('unexpected request to ' + url);
        return next;
    };
    const target = {};
    return {bridge: createBridge({fetch, target}), requests, target};
}

const json = (value, status = 200) => new Response(
    JSON.stringify(value), {status, headers: {'Content-Type': 'application/json'}});

test('a call posts the JSON arguments to the command URL and resolves with the parsed reply', async () => {
    const {bridge, requests} = fakeTransport(json({preference: 'allowed', heartbeatIntervalDays: 7}));
    const reply = await bridge.invoke('set_telemetry_consent', {enabled: true});
    assert.deepEqual(reply, {preference: 'allowed', heartbeatIntervalDays: 7});
    assert.equal(requests[0].url, 'ipc://localhost/set_telemetry_consent');
    assert.equal(requests[0].method, 'POST');
    assert.equal(requests[0].headers['Content-Type'], 'application/json');
    assert.equal(requests[0].body, '{"enabled":true}');
});

test('a call without arguments sends an empty object', async () => {
    const {bridge, requests} = fakeTransport(json(null));
    assert.equal(await bridge.invoke('list_assets'), null);
    assert.equal(requests[0].body, '{}');
});

test('facility names are percent-encoded into the path', async () => {
    const {bridge, requests} = fakeTransport(json('/home/me/project'));
    assert.equal(
        await bridge.invoke('plugin:dialog|open', {directory: true, multiple: false}), '/home/me/project');
    assert.equal(requests[0].url, 'ipc://localhost/plugin%3Adialog%7Copen');
});

test('replies of nothing resolve with null whether the body is null or empty', async () => {
    const empty = new Response('', {status: 200, headers: {'Content-Type': 'application/json'}});
    const {bridge} = fakeTransport(json(null), empty);
    assert.equal(await bridge.invoke('cloud_cancel_sign_in'), null);
    assert.equal(await bridge.invoke('cloud_cancel_sign_in'), null);
});

test('an error reply rejects with exactly the text the core sent', async () => {
    const cases = [
        {
            status: 400,
            body: JSON.stringify('Open or create a project first.'),
            message: 'Open or create a project first.'
        },
        {
            status: 500,
            body: JSON.stringify('Could not read "a\\b": “gone”\nnext'),
            message: 'Could not read "a\\b": “gone”\nnext'
        },
        {status: 404, body: 'not JSON at all', message: 'not JSON at all'},
        {status: 403, body: '{"not":"a string"}', message: '{"not":"a string"}'},
        {status: 502, body: '', message: 'Command failed with HTTP status 502.'},
    ];
    for (const {status, body, message} of cases) {
        const response = new Response(body, {status, headers: {'Content-Type': 'application/json'}});
        const {bridge} = fakeTransport(response);
        await assert.rejects(bridge.invoke('open_project', {projectPath: '/nowhere'}), (error) => {
            assert.ok(error instanceof Error);
            assert.equal(error.message, message);
            return true;
        });
    }
});

test('an octet-stream reply resolves with its bytes as an ArrayBuffer', async () => {
    for (const type of ['application/octet-stream', 'Application/Octet-Stream; charset=binary']) {
        const bytes = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x00, 0xff]);
        const {bridge} = fakeTransport(new Response(bytes, {status: 200, headers: {'Content-Type': type}}));
        const reply = await bridge.invoke('read_project_asset', {relativePath: 'assets/a.png'});
        assert.ok(reply instanceof ArrayBuffer, type);
        assert.deepEqual(new Uint8Array(reply), bytes);
    }
});

test('a raw call sends the bytes unchanged with the given headers and the octet-stream type', async () => {
    const {bridge, requests} = fakeTransport(json(null));
    const bytes = new Uint8Array([1, 2, 3, 250]);
    const headers = {'x-kestrovan-export-session': 'session-1', 'x-kestrovan-frame-index': '7'};
    assert.equal(await bridge.invokeRaw('write_export_frame', bytes, headers), null);
    assert.equal(requests[0].url, 'ipc://localhost/write_export_frame');
    assert.equal(requests[0].method, 'POST');
    assert.equal(requests[0].body, bytes);
    assert.deepEqual(requests[0].headers, {...headers, 'Content-Type': 'application/octet-stream'});
});

test('a raw call rejects with the error text like any other call', async () => {
    const {bridge} = fakeTransport(json('Encoded export is missing a valid file name.', 400));
    await assert.rejects(bridge.invokeRaw('save_encoded_export', new Uint8Array(0), {}), {
        message: 'Encoded export is missing a valid file name.',
    });
});

test('channels serialise as their marker wherever they sit in the arguments, each with its own id',
    async () => {
        const {bridge, requests} = fakeTransport(json(true));
        const first = bridge.channel(() => {});
        const second = bridge.channel(() => {});
        assert.notEqual(first.id, second.id);
        await bridge.invoke(
            'cloud_push_project', {operationId: 'x', onProgress: first, nested: [{ch: second}]});
        assert.deepEqual(JSON.parse(requests[0].body), {
            operationId: 'x',
            onProgress: `__CHANNEL__:${first.id}`,
            nested: [{ch: `__CHANNEL__:${second.id}`}],
        });
    });

test('channel messages reach their own callback in the order they are delivered', () => {
    const {bridge, target} = fakeTransport();
    const seen = {a: [], b: []};
    const a = bridge.channel((message) => seen.a.push(message));
    const b = bridge.channel((message) => seen.b.push(message));
    const deliver = target[CHANNEL_HOOK];
    deliver(a.id, {event: 'started'});
    deliver(b.id, 1);
    deliver(a.id, {event: 'progress', percent: 50});
    deliver(String(b.id), null);
    deliver(a.id, {event: 'finished'});
    assert.deepEqual(seen.a, [{event: 'started'}, {event: 'progress', percent: 50}, {event: 'finished'}]);
    assert.deepEqual(seen.b, [1, null]);
});

test('messages for an unknown or closed channel are dropped', () => {
    const {bridge, target} = fakeTransport();
    const seen = [];
    const ch = bridge.channel((message) => seen.push(message));
    target[CHANNEL_HOOK](ch.id + 100, 'stray');
    bridge.closeChannel(ch);
    target[CHANNEL_HOOK](ch.id, 'late');
    assert.deepEqual(seen, []);
});
