// Bodies and files built to hurt: nesting deep enough to exhaust a recursive
// reader or writer, or to swell the library file when it is laid out again.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { serve, call, stop, runToEnd, tempDir } from './lib/program.mjs';

const arrays = (depth) => '['.repeat(depth) + ']'.repeat(depth);
const bound = 256;

test('deeply nested local extras are refused and the program keeps serving', async () => {
  const dir = tempDir();
  const app = await serve(dir);
  const library = path.join(dir, 'library.json');
  try {
    const post = (value) =>
      call(app, 'POST', '/api/local-extras', { body: `{"key":"deep","value":${value}}` });
    // About 200 KB: once crashed the reply writer, and laid out it would have
    // made a library file of gigabytes.
    const hostile = await post(arrays(100000));
    assert.equal(hostile.status, 400, hostile.text);
    assert.equal(hostile.text, '{"error":"pedido inválido"}\n');
    assert.equal((await call(app, 'GET', '/api/alive')).status, 200);
    assert.equal(fs.existsSync(library), false, 'nothing was written');

    // The body object is one level: its value may take the rest of the bound.
    const over = await post(arrays(bound));
    assert.equal(over.status, 400, over.text);
    const within = await post(arrays(bound - 1));
    assert.equal(within.status, 200, within.text);
    assert.ok(fs.statSync(library).size < 200000, `library.json has ${fs.statSync(library).size} bytes`);
    assert.equal((await call(app, 'GET', '/api/local-extras')).json.deep.length, 1);
  } finally {
    await stop(app);
  }
  // What was accepted loads again.
  const again = await serve(dir);
  try {
    assert.equal((await call(again, 'GET', '/api/local-extras')).text, `{"deep":${arrays(bound - 1)}}\n`);
  } finally {
    await stop(again);
  }
});

test('a library file nested beyond the bound stops the start with the library error, untouched', async () => {
  const dir = tempDir();
  const text = `{"localExtras":{"deep":${arrays(100000)}}}`;
  fs.writeFileSync(path.join(dir, 'library.json'), text);
  const r = await runToEnd(['-serve-only', '-data-dir', dir]);
  assert.equal(r.status, 1, r.stderr);
  assert.match(r.stderr, new RegExp(`biblioteca inválida: JSON com mais de ${bound} níveis na posição \\d+\\n$`));
  assert.equal(fs.readFileSync(path.join(dir, 'library.json'), 'utf8'), text);
});
