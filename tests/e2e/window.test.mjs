import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { binary, tempDir, sleep } from './lib/program.mjs';

const fakeBrowser = path.join(path.dirname(fileURLToPath(import.meta.url)), 'lib', 'fake-browser.mjs');

function openWindowed(mode, { browser = fakeBrowser } = {}) {
  const dir = tempDir();
  const log = path.join(dir, '..', path.basename(dir) + '.browser.log');
  const child = spawn(binary, ['-data-dir', dir], {
    env: { ...process.env, DIZUDOR_BROWSER: browser, FAKE_BROWSER_LOG: log, FAKE_BROWSER_MODE: mode },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const ended = new Promise((r) => child.on('close', (status, signal) => r({ status, signal, stderr })));
  const events = () =>
    fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
  const started = async () => {
    for (let i = 0; i < 200; i++) {
      const s = events().find((e) => e.event === 'start');
      if (s) return s;
      await sleep(25);
    }
    throw new Error('the browser never started');
  };
  return { dir, child, ended, events, started };
}

const profiles = (dir) => fs.readdirSync(dir).filter((f) => f.startsWith('.browser-session-'));

test('the browser gets its arguments in order and a private profile that is removed at the end', async () => {
  const w = openWindowed('close-after:700');
  const start = await w.started();
  const inst = JSON.parse(fs.readFileSync(path.join(w.dir, 'instance.json'), 'utf8'));
  const [profile] = profiles(w.dir);
  assert.ok(profile, 'a profile folder exists while the window is open');
  assert.equal(fs.statSync(path.join(w.dir, profile)).mode & 0o777, 0o700);
  const handoff = /^--app=http:\/\/[^/]+\/\?t=([0-9a-f]{64})$/.exec(start.args[1])?.[1];
  assert.ok(handoff, start.args[1]);
  assert.notEqual(handoff, inst.token, 'the session token never stands on the command line');
  assert.deepEqual(start.args, [
    `--user-data-dir=${path.join(w.dir, profile)}`,
    `--app=http://${inst.host}/?t=${handoff}`,
    '--no-first-run',
    '--no-default-browser-check',
    '--disable-background-mode',
    '--disable-sync',
    '--disable-extensions',
    '--disable-features=Translate',
  ]);
  const end = await w.ended;
  assert.equal(end.status, 0, end.stderr);
  assert.deepEqual(profiles(w.dir), []);
  assert.equal(fs.existsSync(path.join(w.dir, 'instance.json')), false);
});

test('the address on the command line opens the session once, as a hand-off to the session cookie', async () => {
  const w = openWindowed('wait');
  const start = await w.started();
  const inst = JSON.parse(fs.readFileSync(path.join(w.dir, 'instance.json'), 'utf8'));
  const app = start.args.find((a) => a.startsWith('--app=')).slice(6);
  const get = (url, headers = {}) => new Promise((resolve, reject) => {
    http.get(url, { headers, agent: false }, (res) => {
      res.resume();
      res.on('end', () => resolve(res));
    }).on('error', reject);
  });
  try {
    // Someone else reads the argument list and tries first: the window's own use comes later and fails.
    const stolen = await get(app);
    assert.equal(stolen.statusCode, 303);
    assert.deepEqual(stolen.headers['set-cookie'], [`rudizov_irizidu=${inst.token}; Path=/; HttpOnly; SameSite=Strict`]);
    const again = await get(app);
    assert.equal(again.statusCode, 401, 'the hand-off works once');
    assert.equal(again.headers['set-cookie'], undefined);
    // The session token itself still opens the session (a second start prints it).
    const byToken = await get(`http://${inst.host}/?t=${inst.token}`);
    assert.equal(byToken.statusCode, 303);
    const api = await get(`http://${inst.host}/api/alive`, { Cookie: `rudizov_irizidu=${new URL(app).searchParams.get('t')}` });
    assert.equal(api.statusCode, 401, 'the hand-off secret is no cookie');
  } finally {
    w.child.kill('SIGTERM');
    await w.ended;
  }
});

test('ways the window ends', async () => {
  const cases = [
    {
      label: 'SIGTERM to the program reaches the browser',
      mode: 'wait',
      act: (w) => w.child.kill('SIGTERM'),
      status: 0,
      check: (w) => assert.ok(w.events().some((e) => e.event === 'SIGTERM')),
    },
    {
      label: 'SIGINT does the same',
      mode: 'wait',
      act: (w) => w.child.kill('SIGINT'),
      status: 0,
      check: (w) => assert.ok(w.events().some((e) => e.event === 'SIGTERM')),
    },
    {
      label: 'a browser that ignores SIGTERM is killed after 4 s',
      mode: 'stubborn',
      act: (w) => w.child.kill('SIGTERM'),
      status: 0,
      took: [3900, 7000],
      check: (w) => {
        const pid = w.events().find((e) => e.event === 'start').pid;
        assert.throws(() => process.kill(pid, 0), 'the browser process is gone');
      },
    },
    {
      label: 'a failing browser ends the program with status 1',
      mode: 'fail-after:300',
      status: 1,
      check: (w, end) => assert.ok(end.stderr.endsWith('\nA janela terminou: exit status 3\n'), end.stderr),
    },
    {
      label: 'quitting from the interface closes the window',
      mode: 'quit',
      status: 0,
      check: (w) => {
        assert.ok(w.events().some((e) => e.event === 'exit' && e.status === 200));
        assert.ok(w.events().some((e) => e.event === 'SIGTERM'));
      },
    },
  ];
  await Promise.all(
    cases.map(async (c) => {
      const w = openWindowed(c.mode);
      await w.started();
      const t0 = Date.now();
      if (c.act) c.act(w);
      const end = await w.ended;
      const took = Date.now() - t0;
      assert.equal(end.status, c.status, `${c.label}: ${end.stderr}`);
      if (c.took) assert.ok(took >= c.took[0] && took <= c.took[1], `${c.label}: took ${took} ms`);
      c.check(w, end);
      assert.deepEqual(profiles(w.dir), [], c.label);
      assert.equal(fs.existsSync(path.join(w.dir, 'instance.json')), false, c.label);
    }),
  );
});

test('no browser: the install message, nothing left behind', async () => {
  const dir = tempDir();
  const r = await new Promise((resolve) => {
    const child = spawn(binary, ['-data-dir', dir], { env: { ...process.env, PATH: '/nonexistent', DIZUDOR_BROWSER: '' } });
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    child.on('close', (status) => resolve({ status, stderr }));
  });
  assert.equal(r.status, 1);
  assert.ok(r.stderr.endsWith('\nInstala o Chromium, Google Chrome ou Microsoft Edge para abrir a aplicação.\n'), r.stderr);
  assert.deepEqual(profiles(dir), []);
  assert.equal(fs.existsSync(path.join(dir, 'instance.json')), false);
});

function which(cmd) {
  try {
    return execFileSync('sh', ['-c', `command -v ${cmd}`], { encoding: 'utf8' }).trim();
  } catch {
    return '';
  }
}

test('a real Chromium window under Xvfb opens the interface and closes with the program', { timeout: 60000 }, async (t) => {
  const chromium = which('chromium');
  const xvfb = which('xvfb-run');
  if (!chromium || !xvfb) return t.skip('chromium or xvfb-run is not installed');
  const dir = tempDir();
  const child = spawn(xvfb, ['-a', binary, '-data-dir', dir], {
    env: { ...process.env, DIZUDOR_BROWSER: '' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const ended = new Promise((r) => child.on('close', (status) => r(status)));
  let inst;
  for (let i = 0; i < 400 && !inst; i++) {
    await sleep(50);
    try {
      inst = JSON.parse(fs.readFileSync(path.join(dir, 'instance.json'), 'utf8'));
    } catch {}
  }
  assert.ok(inst, 'the program published its instance');
  // The window exchanged its token for the cookie: its profile holds the cookie store.
  let opened = false;
  for (let i = 0; i < 400 && !opened; i++) {
    await sleep(50);
    const [profile] = profiles(dir);
    opened = !!profile && fs.existsSync(path.join(dir, profile, 'Default', 'Cookies'));
  }
  assert.ok(opened, 'chromium opened the interface');
  const [host, port] = inst.host.split(':');
  const res = await fetch(`http://${inst.host}/api/exit`, {
    method: 'POST',
    headers: { Cookie: `rudizov_irizidu=${inst.token}`, Origin: `http://${inst.host}` },
  }).catch((e) => ({ status: String(e) }));
  assert.equal(res.status, 200);
  assert.equal(await ended, 0, stderr);
  assert.deepEqual(profiles(dir), []);
  void host;
  void port;
});
