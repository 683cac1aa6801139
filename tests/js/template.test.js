'use strict';
// The template as the native side handles it: the version line, the two markers, and the completed
// text evaluating in a page to the installed version.

const test = require('node:test');
const assert = require('node:assert/strict');
const vm = require('node:vm');
const { template, completed, makePage, expectedVersion } = require('./fake-page');

const text = template();
const lines = text.split('\n');

test('the second line carries the version, and the version changes with the script or its art', () => {
  assert.match(lines[1], /^\/\/ v:[0-9a-f]{12}$/);
  assert.equal(lines.filter((l) => l.startsWith('// v:')).length, 1, 'exactly one version line');
  const want = expectedVersion();
  assert.equal(lines[1].slice(5), want,
    `the script or the art changed: set the second line of src/tv/scripts/backdrop.js to "// v:${want}"`);
});

test('each marker appears exactly once, where a JSON value fits', () => {
  for (const marker of ['%ASSETS%', '%VERSION%']) {
    assert.equal(text.split(marker).length - 1, 1, marker);
  }
  assert.throws(() => new vm.Script(text), SyntaxError, 'the template itself is not a script');
  assert.doesNotThrow(() => new vm.Script(completed('0')));
});

test('the completed script answers the version it installs', () => {
  const version = lines[1].slice(5);
  const page = makePage();
  assert.equal(page.run(completed(version)), version);
  assert.equal(page.window.__vornaSkin.v, version);
  assert.equal(page.run('(function(){ var s = window.__vornaSkin; return s ? String(s.v) : \'\'; })()'), version);
  assert.equal(page.run('(function(){ var s = window.__vornaSkin; return s ? s.mediaId() : \'\'; })()'), '');
  assert.equal(page.run('(function(){ var s = window.__vornaSkin; if (s) s.off(); return 0; })()'), 0);
});
