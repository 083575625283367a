// Client for the native shell's command transport.
//
// Every call is a POST to ipc://localhost/<name>. The body is the JSON argument object, or raw
// bytes for the two commands that take a raw body. A reply is JSON unless the shell marks it as
// application/octet-stream; an error is any non-2xx status whose body is the error text as a
// JSON string. Channels travel inside the argument object as "__CHANNEL__:<id>"; the core later
// calls window.__KESTROVAN_CHANNEL__(id, message) once per message, in send order.

export const IPC_BASE = 'ipc://localhost/';
export const CHANNEL_PREFIX = '__CHANNEL__:';
export const CHANNEL_HOOK = '__KESTROVAN_CHANNEL__';

export class Channel {
    constructor(id, onMessage)
    {
        this.id = id;
        this.onMessage = onMessage;
    }

    // JSON.stringify calls this, so a channel can sit anywhere in an argument object.
    toJSON() { return CHANNEL_PREFIX + this.id; }
}

function isOctetStream(response)
{
    const type = response.headers.get('Content-Type') || '';
    return type.split(';')[0].trim().toLowerCase() === 'application/octet-stream';
}

// The shell sends the error text as a JSON string; anything else (a proxy page, an empty body)
// is shown as it came so that the cause is still visible.
function errorText(status, body)
{
    if (body === '') return `Command failed with HTTP status ${status}.`;
    try {
        const parsed = JSON.parse(body);
        return typeof parsed === 'string' ? parsed : body;
    } catch {
        return body;
    }
}

// Turns one transport response into the command's reply: parsed JSON, an ArrayBuffer for raw
// replies, or a rejection carrying the core's error text unchanged.
export async function readReply(response)
{
    if (!response.ok) {
        throw new Error(errorText(response.status, await response.text()));
    }
    if (isOctetStream(response)) return response.arrayBuffer();
    const body = await response.text();
    // A reply of nothing is the JSON text null; an empty body means the same.
    return body === '' ? null : JSON.parse(body);
}

export function commandUrl(name)
{
    return IPC_BASE + encodeURIComponent(name);
}

// Builds a bridge over the given fetch. `target` receives the channel hook (the window in the
// page, a plain object in tests).
export function createBridge({fetch: fetchFn, target})
{
    const channels = new Map();
    let nextChannelId = 1;

    async function invoke(name, args = {})
    {
        const response = await fetchFn(commandUrl(name), {
            method: 'POST',
            headers: {'Content-Type': 'application/json'},
            body: JSON.stringify(args),
        });
        return readReply(response);
    }

    async function invokeRaw(name, bytes, headers = {})
    {
        const response = await fetchFn(commandUrl(name), {
            method: 'POST',
            headers: {...headers, 'Content-Type': 'application/octet-stream'},
            body: bytes,
        });
        return readReply(response);
    }

    function channel(onMessage)
    {
        const ch = new Channel(nextChannelId++, onMessage);
        channels.set(ch.id, ch);
        return ch;
    }

    // Messages for a channel the page no longer knows are dropped: the call that owned it is over.
    function deliver(id, message)
    {
        const ch = channels.get(Number(id));
        if (ch) ch.onMessage(message);
    }

    function closeChannel(ch)
    {
        channels.delete(ch.id);
    }

    if (target) target[CHANNEL_HOOK] = deliver;
    return {invoke, invokeRaw, channel, closeChannel, deliver};
}

// In the page the module installs itself once; under node (tests) there is no window.
export const bridge = typeof window === 'undefined'
    ? null
    : createBridge({fetch: (url, init) => window.fetch(url, init), target: window});

if (bridge) {
    window.kestrovan = {invoke: bridge.invoke, invokeRaw: bridge.invokeRaw, channel: bridge.channel};
}
