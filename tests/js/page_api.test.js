'use strict';
// The page object (src/desktop/page_api.js) in a bare page: it joins only top frames of the local
// origin it is given, and sends each command to the channel address it is given, on Linux's
// addresses as the file has them and on another platform's.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const source = fs.readFileSync(path.join(__dirname, '../../src/desktop/page_api.js'), 'utf8');
// The script is a function called on its two addresses at the end; a platform calls it on its own.
const call = source.lastIndexOf('})(');
const withAddresses = (origin, channel) =>
  source.slice(0, call) + '})(' + JSON.stringify(origin) + ', ' + JSON.stringify(channel) + ');\n';

// A page at `origin` (`top`: a top frame) whose fetch records what it was asked and answers `answer`.
function page(script, origin, { top = true, answer = '"VORNA"' } = {}) {
  const fetched = [];
  const ctx = vm.createContext({ TextEncoder, ArrayBuffer, Blob, setTimeout, location: { origin } });
  ctx.window = ctx;
  ctx.top = top ? ctx : {};
  ctx.fetch = async (url, init) => {
    fetched.push({ url, init });
    return { ok: true, text: async () => answer };
  };
  vm.runInContext(script, ctx);
  return { api: ctx.__VORNA__, fetched };
}

test('commands go to the channel of the addresses the script is given', async () => {
  const cases = [
    // the script, the page's origin, the address a call goes to
    [source, 'app://localhost', 'ipc://localhost/plugin%3Aapp%7Cname'],
    [withAddresses('http://vorna.localhost', 'http://vorna.localhost/ipc/'), 'http://vorna.localhost',
     'http://vorna.localhost/ipc/plugin%3Aapp%7Cname'],
  ];
  for (const [script, origin, address] of cases) {
    const { api, fetched } = page(script, origin);
    assert.ok(api, `no page object on ${origin}`);
    assert.equal(await api.app.getName(), 'VORNA');
    assert.equal(fetched.length, 1);
    assert.equal(fetched[0].url, address);
    assert.equal(fetched[0].init.method, 'POST');
    assert.equal(fetched[0].init.headers['X-Body-Length'], '2');
  }
});

test('only a top frame of the local origin gets the page object', () => {
  const windows = withAddresses('http://vorna.localhost', 'http://vorna.localhost/ipc/');
  const cases = [
    [source, 'app://localhost', true, true],
    [source, 'http://vorna.localhost', true, false],
    [source, 'app://localhost', false, false],
    [windows, 'http://vorna.localhost', true, true],
    [windows, 'app://localhost', true, false],
    [windows, 'https://example.com', true, false],
    [windows, 'http://vorna.localhost', false, false],
  ];
  for (const [script, origin, top, has] of cases) {
    assert.equal(page(script, origin, { top }).api !== undefined, has, `${origin} top=${top}`);
  }
});
