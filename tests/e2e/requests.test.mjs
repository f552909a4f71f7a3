import test from 'node:test';
import assert from 'node:assert/strict';
import { serve, call, stop, tempDir } from './lib/program.mjs';

// A body of exactly `size` bytes: the JSON object padded with blanks inside it.
function padded(value, size) {
  const text = JSON.stringify(value);
  return text.slice(0, -1) + ' '.repeat(size - text.length) + '}';
}

test('request bodies: limit, types, unknown members, trailing data', async () => {
  const app = await serve(tempDir());
  try {
    const feed = 'https://feeds.test/a.xml';
    const cases = [
      ['exactly at the limit', padded({ feed, order: 'newest' }, 8192), 200],
      ['one byte over the limit', padded({ feed, order: 'newest' }, 8193), 400, 'pedido inválido'],
      ['malformed', '{"feed":', 400, 'pedido inválido'],
      ['empty', '', 400, 'pedido inválido'],
      ['wrong type', JSON.stringify({ feed: 7, order: 'oldest' }), 400, 'pedido inválido'],
      ['not an object', '[]', 400, 'pedido inválido'],
      ['unknown members ignored', JSON.stringify({ feed, order: 'oldest', extra: { deep: [1] } }), 200],
      ['only the first value is read', JSON.stringify({ feed, order: 'oldest' }) + ' garbage', 200],
      ['order with a capital', JSON.stringify({ feed, order: 'Oldest' }), 400, 'ordem inválida'],
      ['plain HTTP feed', JSON.stringify({ feed: 'http://feeds.test/a.xml', order: 'oldest' }), 400, 'ordem inválida'],
      ['missing members are empty', '{}', 400, 'ordem inválida'],
    ];
    for (const [label, body, status, error] of cases) {
      const r = await call(app, 'POST', '/api/order', { body });
      assert.equal(r.status, status, `${label}: ${r.text}`);
      assert.equal(r.headers['content-type'], 'application/json; charset=utf-8', label);
      if (error) assert.equal(r.text, JSON.stringify({ error }) + '\n', label);
      else assert.equal(r.text, '{"ok":true}\n', label);
    }
    const state = (await call(app, 'GET', '/api/state')).json.state;
    assert.deepEqual(state.orders, { [feed]: 'oldest' });

    assert.equal((await call(app, 'POST', '/api/order', { body: JSON.stringify({ feed, order: 'default' }) })).status, 200);
    assert.deepEqual((await call(app, 'GET', '/api/state')).json.state.orders, {});

    const wrong = await call(app, 'GET', '/api/order');
    assert.equal(wrong.status, 405);
    assert.equal(wrong.text, '{"error":"método inválido"}\n');
  } finally {
    await stop(app);
  }
});

test('subscriptions: validated, replaced, removed with their seen mark', async () => {
  const app = await serve(tempDir());
  try {
    const podcast = { title: 'Rádio <Teste> & Cª', feed: 'https://feeds.test/p.xml', artwork: '', author: 'Eu' };
    assert.equal((await call(app, 'POST', '/api/subscription', { body: { podcast, on: true } })).status, 200);
    const st = await call(app, 'GET', '/api/state');
    // Markup characters travel escaped; other text as UTF-8.
    assert.ok(st.text.includes('"title":"Rádio \\u003cTeste\\u003e \\u0026 Cª"'), st.text.slice(0, 400));
    assert.deepEqual(st.json.state.subscriptions[podcast.feed], podcast);
    const bad = await call(app, 'POST', '/api/subscription', { body: { podcast: { ...podcast, title: '  ' }, on: true } });
    assert.equal(bad.status, 400);
    assert.equal(bad.json.error, 'podcast inválido');
    assert.equal((await call(app, 'POST', '/api/subscription', { body: { podcast, on: false } })).status, 200);
    assert.deepEqual((await call(app, 'GET', '/api/state')).json.state.subscriptions, {});
  } finally {
    await stop(app);
  }
});
