import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { serve, call, stop, runToEnd, tempDir, sleep } from './lib/program.mjs';

const busy = 'Já existe uma instância da aplicação. Aguarda alguns segundos e tenta novamente.';

// Holds the folder's lock from outside, as a running instance would.
function holdLock(dir) {
  const child = spawn('flock', ['-x', path.join(dir, 'instance.lock'), 'sleep', '30'], { stdio: 'ignore' });
  return child;
}

test('serve-only prints the address, publishes instance.json and hands the token over', async () => {
  const dir = tempDir();
  const app = await serve(dir);
  try {
    const inst = fs.readFileSync(path.join(dir, 'instance.json'), 'utf8');
    assert.equal(inst, JSON.stringify({ host: app.host, token: app.token }));
    assert.equal(fs.statSync(path.join(dir, 'instance.json')).mode & 0o777, 0o600);
    assert.equal(fs.statSync(dir).mode & 0o777, 0o700);

    const hand = await call(app, 'GET', `/?t=${app.token}`, { cookie: false });
    assert.equal(hand.status, 303);
    assert.equal(hand.headers.location, '/');
    assert.deepEqual(hand.headers['set-cookie'], [`rudizov_irizidu=${app.token}; Path=/; HttpOnly; SameSite=Strict`]);
    const page = await call(app, 'GET', '/');
    assert.equal(page.status, 200);
    assert.match(page.text, /<title>Dizudor Izedirav<\/title>/);
    assert.deepEqual((await call(app, 'GET', '/api/alive')).json, { ok: true });
  } finally {
    const end = await stop(app);
    assert.equal(end.status, 0);
  }
  assert.equal(fs.existsSync(path.join(dir, 'instance.json')), false, 'exit removes instance.json');
  assert.equal(fs.existsSync(path.join(dir, 'instance.lock')), true, 'the lock file stays');
});

test('a second start finds the running instance', async () => {
  const dir = tempDir();
  const app = await serve(dir);
  try {
    const again = await runToEnd(['-serve-only', '-data-dir', dir]);
    assert.equal(again.status, 0);
    assert.equal(again.stdout, `${app.address}\n`);

    const windowed = await runToEnd(['-data-dir', dir], { env: { DIZUDOR_BROWSER: '/nonexistent' } });
    assert.equal(windowed.status, 1);
    assert.match(windowed.stderr, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d Dizudor Izedirav já está aberto\. Utiliza a janela existente\.\n/);
    assert.ok(windowed.stderr.endsWith('\nDizudor Izedirav já está aberto. Utiliza a janela existente.\n'));
  } finally {
    await stop(app);
  }
});

test('an unusable instance.json under a held lock is retried for about 3 s, then refused', async () => {
  const cases = [
    ['not JSON', 'nope'],
    ['host by name', JSON.stringify({ host: 'localhost:1', token: 'a'.repeat(64) })],
    ['token of 63 characters', JSON.stringify({ host: '127.0.0.1:1', token: 'a'.repeat(63) })],
    ['nobody answers', JSON.stringify({ host: '127.0.0.1:1', token: 'a'.repeat(64) })],
  ];
  await Promise.all(
    cases.map(async ([label, content]) => {
      const dir = tempDir();
      fs.writeFileSync(path.join(dir, 'instance.lock'), '');
      const holder = holdLock(dir);
      await sleep(300);
      fs.writeFileSync(path.join(dir, 'instance.json'), content);
      try {
        const t0 = Date.now();
        const r = await runToEnd(['-serve-only', '-data-dir', dir]);
        const took = Date.now() - t0;
        assert.equal(r.status, 1, label);
        assert.ok(r.stderr.endsWith(`\n${busy}\n`), `${label}: ${r.stderr}`);
        assert.ok(took >= 2900 && took < 8000, `${label}: gave up after ${took} ms`);
        assert.equal(r.stdout, '');
      } finally {
        holder.kill();
      }
    }),
  );
});

test('a stale instance.json from a crash is replaced, and two folders run side by side', async () => {
  const one = tempDir();
  const two = tempDir();
  fs.writeFileSync(path.join(one, 'instance.json'), JSON.stringify({ host: '127.0.0.1:9', token: 'b'.repeat(64) }));
  const a = await serve(one);
  const b = await serve(two);
  try {
    assert.notEqual(a.host, b.host);
    assert.notEqual(a.token, b.token);
    assert.equal(JSON.parse(fs.readFileSync(path.join(one, 'instance.json'))).token, a.token);
    assert.deepEqual((await call(a, 'GET', '/api/alive')).json, { ok: true });
    assert.deepEqual((await call(b, 'GET', '/api/alive')).json, { ok: true });
    // Each instance knows only its own token.
    assert.equal((await call({ host: a.host, token: b.token }, 'GET', '/api/alive')).status, 401);
  } finally {
    await Promise.all([stop(a), stop(b)]);
  }
});

test('a killed instance leaves a folder that the next start takes over', async () => {
  const dir = tempDir();
  const first = await serve(dir);
  first.child.kill('SIGKILL');
  await first.exited;
  const second = await serve(dir);
  try {
    assert.notEqual(second.token, first.token);
    assert.equal(JSON.parse(fs.readFileSync(path.join(dir, 'instance.json'))).host, second.host);
  } finally {
    await stop(second);
  }
});

test('options: usage on -h, status 2 with the problem for a bad option', async () => {
  const help = await runToEnd(['-h']);
  assert.equal(help.status, 0);
  assert.match(help.stderr, /Usage of .*:\n  -data-dir string\n    \tpasta de dados \(opcional\)\n  -serve-only\n    \texecutar sem abrir a janela \(testes\)\n/);
  for (const args of [['-nope'], ['-serve-only=perhaps'], ['-data-dir']]) {
    const bad = await runToEnd(args);
    assert.equal(bad.status, 2, args.join(' '));
    assert.match(bad.stderr, /^(flag provided but not defined|invalid boolean value|flag needs an argument)/);
    assert.match(bad.stderr, /pasta de dados \(opcional\)/);
  }
});

test('an unreadable library stops the start with its message', async () => {
  const dir = tempDir();
  fs.writeFileSync(path.join(dir, 'library.json'), '{"schema": 2}');
  const r = await runToEnd(['-serve-only', '-data-dir', dir]);
  assert.equal(r.status, 1);
  assert.ok(r.stderr.endsWith('\nversão da biblioteca não suportada\n'), r.stderr);
  assert.equal(fs.readFileSync(path.join(dir, 'library.json'), 'utf8'), '{"schema": 2}');
});

test('a data folder that others may write to is tightened before anything is written in it', async () => {
  const dir = tempDir();
  fs.chmodSync(dir, 0o777);
  const app = await serve(dir);
  try {
    assert.equal(fs.statSync(dir).mode & 0o777, 0o700);
  } finally {
    assert.equal((await stop(app)).status, 0);
  }
});
