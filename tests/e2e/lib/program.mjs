// Starts the built program against a data folder and speaks to it the way the
// window does: Host pinned, Origin on changes, the session cookie.
import { spawn } from 'node:child_process';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const binary = process.env.DIZUDOR_BINARY;
if (!binary) throw new Error('DIZUDOR_BINARY is not set');

export function tempDir(prefix = 'dizudor-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Runs the program to its end; resolves with status, stdout and stderr.
export function runToEnd(args, { env = {}, timeout = 20000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`program did not end within ${timeout} ms: ${stderr}`));
    }, timeout);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr });
    });
  });
}

// Starts serve-only and waits for the address line.
// fileLimitKiB: the largest file the program may write (ulimit -f), to make a full disk.
export function serve(dataDir, { env = {}, extraArgs = [], fileLimitKiB } = {}) {
  return new Promise((resolve, reject) => {
    const args = ['-serve-only', '-data-dir', dataDir, ...extraArgs];
    const [command, argv] = fileLimitKiB === undefined ? [binary, args]
      : ['bash', ['-c', `trap '' XFSZ; ulimit -f ${Number(fileLimitKiB)}; exec "$0" "$@"`, binary, ...args]];
    const child = spawn(command, argv, {
      env: { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    child.stderr.on('data', (d) => (err += d));
    const onData = (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl < 0) return;
      child.stdout.off('data', onData);
      const address = out.slice(0, nl);
      const m = /^http:\/\/(127\.0\.0\.1:\d+)\/\?t=([0-9a-f]{64})$/.exec(address);
      if (!m) return reject(new Error(`unexpected address line ${JSON.stringify(address)}`));
      const exited = new Promise((r) => child.on('close', (status, signal) => r({ status, signal, stderr: err })));
      resolve({ child, address, host: m[1], token: m[2], exited, dataDir });
    };
    child.stdout.on('data', onData);
    child.on('error', reject);
    child.on('close', (status) => {
      if (!out.includes('\n')) reject(new Error(`program ended with ${status} before serving: ${err}`));
    });
  });
}

// The local extras as the program holds them; {} before any is stored (the reply is null then).
export const localExtras = async (app) => (await call(app, 'GET', '/api/local-extras')).json ?? {};

// One HTTP exchange; by default as the window: right Host, cookie, Origin on changes.
export function call(app, method, target, { body, headers = {}, cookie = true, origin = true, host } = {}) {
  const [hostname, port] = app.host.split(':');
  const h = { Host: host ?? app.host, ...headers };
  if (cookie) h.Cookie = `rudizov_irizidu=${app.token}`;
  if (origin && method !== 'GET' && method !== 'HEAD') h.Origin = `http://${app.host}`;
  let data;
  if (body !== undefined) {
    data = Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
    h['Content-Type'] = 'application/json';
    h['Content-Length'] = data.length;
  }
  return new Promise((resolve, reject) => {
    const req = http.request({ hostname, port: Number(port), method, path: target, headers: h, agent: false }, (res) => {
      const chunks = [];
      // A reply cut off by a dying program must fail the call, not leave it waiting.
      res.on('error', reject);
      res.on('close', () => {
        if (!res.complete) reject(new Error('reply cut off'));
      });
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json;
        try {
          json = JSON.parse(text);
        } catch {}
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    req.on('error', reject);
    if (data) req.write(data);
    req.end();
  });
}

export async function stop(app) {
  if (app.child.exitCode !== null || app.child.signalCode !== null) return app.exited;
  await call(app, 'POST', '/api/exit').catch(() => {});
  return app.exited;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
