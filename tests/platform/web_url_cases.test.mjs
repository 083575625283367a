// The table of URL cases that the C++ parser is held to (tests/fixtures/url/web_url_cases.json)
// states what Node's URL, a browser-grade WHATWG parser, makes of each input. This keeps the
// table honest; web_url_test.cpp holds our parser to the same table.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const cases = JSON.parse(readFileSync(new URL('../fixtures/url/web_url_cases.json', import.meta.url)));

// The parts the C++ parser reports, read from Node's URL, and the text it writes back. A host exists when the serialisation
// has "//" after the scheme; query and fragment count even when empty, so they come from href.
function parts(input) {
  let url;
  try {
    url = new URL(input);
  } catch {
    return null;
  }
  const href = url.href;
  return {
    scheme: url.protocol.slice(0, -1),
    username: url.username,
    password: url.password,
    host: href.slice(url.protocol.length).startsWith('//') ? url.hostname : null,
    port: url.port === '' ? null : Number(url.port),
    hasQuery: href.split('#')[0].includes('?'),
    hasFragment: href.includes('#'),
    href,
  };
}

test('every case of the URL table reads as Node reads it', () => {
  assert.ok(cases.length > 50);
  for (const { input, expected } of cases) assert.deepEqual(parts(input), expected, JSON.stringify(input));
});

const forms = JSON.parse(readFileSync(new URL('../fixtures/url/form_urlencoded_cases.json', import.meta.url)));

test('every form-urlencoded case reads and writes as URLSearchParams does', () => {
  assert.ok(forms.length > 10);
  for (const { input, pairs, serialized } of forms) {
    const params = new URLSearchParams(input);
    assert.deepEqual([...params], pairs, JSON.stringify(input));
    assert.equal(new URLSearchParams(pairs).toString(), serialized, JSON.stringify(input));
  }
});
