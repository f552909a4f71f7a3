// The 3 s state refresh in a real browser against the program: it asks whether
// the copy in hand is still current, leaves the screen alone when it is, and
// brings in what another client changed within one refresh.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, openApp } from './lib/browser.mjs';
import { call } from './lib/program.mjs';

after(closeBrowser);

const podcast = { title: 'Outro Cliente', feed: 'https://feeds.fake.test/outro.xml', artwork: '', author: '' };
const episode = { id: 'o1', title: 'Mudado noutro sítio', url: 'https://audio.fake.test/outro1.mp3', date: 1700000000000, link: '', duration: 60 };

// Every /api/state exchange of the page, oldest first.
function stateExchanges(page) {
  const seen = [];
  page.on('response', async (r) => {
    if (new URL(r.url()).pathname !== '/api/state') return;
    seen.push({ at: Date.now(), asked: (await r.request().allHeaders())['if-none-match'] ?? '', status: r.status(), tag: r.headers().etag ?? '' });
  });
  return seen;
}

async function eventually(check, timeout) {
  for (const end = Date.now() + timeout; !(await check()); await new Promise((r) => setTimeout(r, 50))) {
    if (Date.now() > end) return false;
  }
  return true;
}

describe('periodic refresh', () => {
  test('asks with the last tag, draws nothing on 304, and shows a change from elsewhere within one refresh', async () => {
    const { page, app, errors, close } = await openApp();
    try {
      const seen = stateExchanges(page);
      await page.click('[data-nav="favorites"]');
      assert.equal(await page.textContent('#content .empty-title'), 'Ainda sem favoritos');
      // what an unchanged refresh must leave as it is: the copy, the drawing, the nodes on screen
      await page.evaluate(() => {
        window.heldState = state;
        window.heldEpoch = renderEpoch;
        document.querySelector('#content .empty').dataset.held = '1';
      });
      const from = seen.length;
      assert.ok(await eventually(() => seen.length >= from + 2, 8000), 'two refreshes ran');
      const quiet = seen.slice(from);
      for (const x of quiet) {
        assert.notEqual(x.asked, '', 'the refresh names the copy it holds');
        assert.equal(x.status, 304);
        assert.equal(x.asked, x.tag);
      }
      assert.deepEqual(await page.evaluate(() => [state === heldState, renderEpoch === heldEpoch, !!document.querySelector('#content .empty[data-held]')]),
        [true, true, true]);
      assert.equal(await page.textContent('#toast'), '');

      // another client marks a favourite; the next refresh brings it in and draws it
      const held = quiet.at(-1).tag;
      const changedAt = Date.now();
      const reply = await call(app, 'POST', '/api/entry', { body: { podcast, episode, op: 'favorite', on: true } });
      assert.equal(reply.status, 200, reply.text);
      await page.waitForSelector('#content .row-title', { timeout: 4500 });
      assert.equal(await page.textContent('#content .row-title'), episode.title);
      const next = seen.find((x) => x.at > changedAt);
      assert.deepEqual([next.asked, next.status], [held, 200]);
      assert.notEqual(next.tag, held);
      assert.ok(next.at - changedAt <= 3500, `shown ${next.at - changedAt} ms after the change`);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('a load after an action also asks, and a 304 there keeps the state and still draws', async () => {
    const { page, close } = await openApp();
    try {
      const seen = stateExchanges(page);
      const got = await page.evaluate(async () => {
        const before = state;
        const epoch = renderEpoch;
        const fresh = await loadState(true);
        return { fresh, same: state === before, drawn: renderEpoch > epoch };
      });
      assert.deepEqual(got, { fresh: false, same: true, drawn: true });
      assert.ok(await eventually(() => seen.length > 0, 2000));
      assert.deepEqual([seen[0].status, seen[0].asked !== ''], [304, true]);
    } finally {
      await close();
    }
  });
});

describe('api', () => {
  test('a 304 is no error: null comes back and nothing is shown', async () => {
    const { page, close } = await openApp();
    try {
      await page.route('**/api/probe-304', (r) => r.fulfill({ status: 304, body: '' }));
      assert.equal(await page.evaluate(() => api('probe-304')), null);
      await page.evaluate(() => handle(() => api('probe-304'))());
      assert.equal(await page.textContent('#toast'), '');
    } finally {
      await close();
    }
  });
});
