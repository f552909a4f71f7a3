// Opens the program's interface in Debian's Chromium the way the window does:
// the start address with ?t=, which the gate trades for the cookie by a 303.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { chromium } from 'playwright-core';
import { call, serve, stop, tempDir } from './program.mjs';

function chromiumPath() {
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      const found = execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
      if (found) return fs.realpathSync(found);
    } catch {}
  }
  throw new Error('chromium is not on PATH');
}

const launched = new Map();
// One browser per test file (and per set of extra command-line flags); each
// page gets its own context.
export async function browser(args = []) {
  const key = args.join(' ');
  if (!launched.has(key)) launched.set(key, chromium.launch({ executablePath: chromiumPath(), headless: true, args }));
  return launched.get(key);
}

// $eval and $$eval find their nodes in one step and read them in another: a
// redraw in between hands the function detached nodes, which have no style or
// place. Such a read is made again, so that a test reads one moment of the page.
export function steadyReads(page) {
  const proto = Object.getPrototypeOf(page);
  if (proto.steadyReads) return;
  proto.steadyReads = true;
  for (const name of ['$eval', '$$eval']) {
    const original = proto[name];
    proto[name] = async function (selector, fn, arg) {
      if (typeof fn !== 'function') return original.call(this, selector, fn, arg);
      // eslint-disable-next-line no-new-func -- the page receives functions as their source anyway
      const wrapped = new Function('found', 'arg', `
        if ((Array.isArray(found) ? found : [found]).some((n) => !n.isConnected)) return { stale: true };
        const value = (${fn.toString()})(found, arg);
        return value instanceof Promise ? value.then((v) => ({ value: v })) : { value };`);
      for (let tries = 1; ; tries++) {
        const read = await original.call(this, selector, wrapped, arg);
        if (!read.stale) return read.value;
        if (tries === 20) return original.call(this, selector, fn, arg);
      }
    };
  }
}

// Starts serve-only on a fresh data folder and opens the interface.
// context: options of browser.newContext (locale, colorScheme, viewport).
// before: called with the page before the address is opened (page.route fakes).
// args: extra browser flags (say, --autoplay-policy=no-user-gesture-required).
// firstRun: leave the library not yet onboarded, so the first-run dialog opens.
// Resolves with { app, page, context, close }.
export async function openApp({ context: contextOptions = {}, before, env, dataDir, wait = true, args = [], firstRun = false } = {}) {
  const app = await serve(dataDir ?? tempDir('dizudor-ui-'), { env });
  if (!firstRun) await call(app, 'POST', '/api/settings', { body: { onboarded: true } });
  const b = await browser(args);
  const context = await b.newContext({ viewport: { width: 1280, height: 800 }, locale: 'pt-PT', ...contextOptions });
  const page = await context.newPage();
  steadyReads(page);
  const errors = [];
  page.on('pageerror', (err) => errors.push(err));
  if (before) await before(page);
  await page.goto(app.address);
  if (wait) await page.waitForFunction(() => document.querySelector('#crumb') && typeof renderEpoch === 'number' && renderEpoch > 0);
  const close = async () => {
    await context.close().catch(() => {});
    await stop(app);
  };
  return { app, page, context, errors, close };
}

export async function closeBrowser() {
  const all = [...launched.values()];
  launched.clear();
  await Promise.all(all.map(async (b) => (await b).close()));
}

// Answers one API route with a fixed reply; other routes reach the program.
export function fake(page, route, { status = 200, body = {}, contentType = 'application/json' } = {}) {
  return page.route(`**/api/${route}`, (r) =>
    r.fulfill({ status, contentType, body: typeof body === 'string' ? body : JSON.stringify(body) }));
}

// A /api/state reply as the program gives it, with settings overridden.
export function stateReply(settings = {}, version = '1.0.2') {
  return {
    state: {
      schema: 1, subscriptions: {}, entries: {}, last: '', orders: {}, seen: {},
      settings: { language: 'system', theme: 'system', order: 'oldest', downloadOrder: 'oldest', country: 'PT',
        interests: [], speed: 1, autoDownload: true, onboarded: true, localScope: false, ...settings },
    },
    jobs: {},
    version,
  };
}
