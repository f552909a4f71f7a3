import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { serve, call, stop, tempDir, sleep } from './lib/program.mjs';

// Every acknowledged change sets one more order; a kill at any moment must
// leave a library.json that is one complete saved version.
test('SIGKILL at random moments never leaves a torn library', async () => {
  const dir = tempDir();
  let acknowledged = 0; // changes answered with ok, over all rounds
  for (let round = 0; round < 20; round++) {
    const app = await serve(dir);
    let running = true;
    const driver = (async () => {
      while (running) {
        const n = acknowledged;
        const feed = `https://feeds.test/${String(n).padStart(5, '0')}.xml`;
        let r;
        try {
          r = await call(app, 'POST', '/api/order', { body: { feed, order: n % 2 ? 'newest' : 'oldest' } });
        } catch {
          return; // the process is gone
        }
        assert.equal(r.status, 200, r.text);
        acknowledged = n + 1;
      }
    })();
    await sleep(40 + Math.random() * 160);
    app.child.kill('SIGKILL');
    running = false;
    await app.exited;
    await driver;

    const text = fs.readFileSync(path.join(dir, 'library.json'), 'utf8');
    const lib = JSON.parse(text);
    const saved = Object.keys(lib.orders).length;
    // Every acknowledged change is on disk; at most the one in flight is there too.
    assert.ok(saved === acknowledged || saved === acknowledged + 1, `round ${round}: ${saved} saved, ${acknowledged} acknowledged`);
    const keys = Object.keys(lib.orders);
    keys.forEach((k, i) => assert.equal(k, `https://feeds.test/${String(i).padStart(5, '0')}.xml`));
    if (saved > acknowledged) acknowledged = saved;
    const strays = fs.readdirSync(dir).filter((f) => f.startsWith('.library-'));
    assert.ok(strays.length <= 1, `stray temporary files: ${strays}`);
    for (const s of strays) fs.rmSync(path.join(dir, s));
  }
  assert.ok(acknowledged > 20, `only ${acknowledged} changes were made`);
  const last = await serve(dir);
  const state = (await call(last, 'GET', '/api/state')).json.state;
  assert.equal(Object.keys(state.orders).length, acknowledged);
  await stop(last);
});
