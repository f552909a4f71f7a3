// The fake podcast world: one HTTPS server on loopback, with a certificate
// authority made at start, that sends each request to a service by its Host:
// the directory on directory.fake.test, the pairing service (pairing.mjs) on
// pairing.fake.test, the podcast hosts everywhere else.
// Every connection and request is recorded, so that a test can show that none
// was made. A second loopback port accepts TCP and never speaks (a TLS stall).
//
// In process:  const world = await startWorld(); ... await world.close();
// As a child:  node tests/fakes/world.mjs [--name host]...
//   prints {"port":..,"control":..,"stall":..,"ca":".."} as one line, then serves
//   until its standard input closes or it gets SIGTERM. The control API on
//   http://127.0.0.1:<control>:
//     POST /routes      a JSON array of podcast routes (see podcasts.mjs)
//     POST /directory   {results, byTerm, status} for the directory
//     GET  /requests    the recorded requests, oldest first (?host= to filter)
//     GET  /connections {tcp, tls: [server names], stall}
//     POST /reset       forget routes, directory results and records
//     /pairing/...      the pairing service and the phone (see pairing.mjs)
import { createServer as createHttps } from 'node:https';
import { createServer as createHttp } from 'node:http';
import { createServer as createTcp } from 'node:net';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeAuthority } from './ca.mjs';
import { createPodcasts } from './podcasts.mjs';
import { createDirectory } from './directory.mjs';
import { createPairingService, pairingControl, pairingHost } from './pairing.mjs';

export const directoryHost = 'directory.fake.test';

const listen = (server) => new Promise((resolve, reject) => {
  server.once('error', reject);
  server.listen(0, '127.0.0.1', () => resolve(server.address().port));
});

export async function startWorld({ names = [] } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'fake-world-'));
  const authority = makeAuthority(dir, names);
  const podcasts = createPodcasts();
  const directory = createDirectory();
  const pairing = createPairingService();
  const services = new Map([[directoryHost, directory], [pairingHost, pairing]]);
  const record = { requests: [], tcp: 0, tls: [], stall: 0 };
  const pending = new Set();
  const sockets = new Set();

  const server = createHttps({ key: authority.key, cert: authority.cert, keepAliveTimeout: 120000 }, (req, res) => {
    const host = (req.headers.host ?? '').replace(/:\d+$/, '').toLowerCase();
    record.requests.push({ host, method: req.method, url: req.url, headers: req.headers, at: Date.now() });
    const service = services.get(host);
    if (service) service.handle(req, res, host, pending);
    else podcasts.handle(req, res, host, pending);
  });
  server.on('connection', (s) => { record.tcp++; sockets.add(s); s.on('close', () => sockets.delete(s)); });
  server.on('secureConnection', (s) => record.tls.push(s.servername ?? ''));

  const stall = createTcp((s) => { record.stall++; sockets.add(s); s.on('close', () => sockets.delete(s)); });

  const port = await listen(server);
  const stallPort = await listen(stall);

  return {
    port,
    stallPort,
    caPath: authority.caPath,
    names: authority.names,
    podcasts,
    directory,
    pairing,
    phone: pairing.phone,
    // Another service (say, a pairing service) answering on its own host.
    mount(host, service) { services.set(host.toLowerCase(), service); },
    requests(host) { return record.requests.filter((r) => !host || r.host === host.toLowerCase()); },
    connections() { return { tcp: record.tcp, tls: [...record.tls], stall: record.stall }; },
    reset() {
      podcasts.reset();
      directory.reset();
      for (const s of services.values()) s.reset?.();
      record.requests = [];
      record.tcp = 0;
      record.tls = [];
      record.stall = 0;
    },
    async close() {
      for (const t of pending) clearTimeout(t);
      for (const s of sockets) s.destroy();
      await Promise.all([new Promise((r) => server.close(r)), new Promise((r) => stall.close(r))]);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

async function readJSON(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const text = Buffer.concat(chunks).toString('utf8');
  return text ? JSON.parse(text) : null;
}

export async function startControl(world) {
  const control = createHttp(async (req, res) => {
    const url = new URL(req.url, 'http://control');
    const reply = (status, value) => {
      const body = JSON.stringify(value ?? {});
      res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
      res.end(body);
    };
    try {
      if (req.method === 'POST' && url.pathname === '/routes') {
        world.podcasts.setRoutes(await readJSON(req));
        return reply(200, { ok: true });
      }
      if (req.method === 'POST' && url.pathname === '/directory') {
        world.directory.configure(await readJSON(req));
        return reply(200, { ok: true });
      }
      if (url.pathname.startsWith('/pairing/')) return reply(...pairingControl(world.pairing, req.method, url, await readJSON(req)));
      if (req.method === 'GET' && url.pathname === '/requests') return reply(200, world.requests(url.searchParams.get('host')));
      if (req.method === 'GET' && url.pathname === '/connections') return reply(200, world.connections());
      if (req.method === 'POST' && url.pathname === '/reset') {
        world.reset();
        return reply(200, { ok: true });
      }
      reply(404, { error: 'no such control' });
    } catch (e) {
      reply(400, { error: String(e?.message ?? e) });
    }
  });
  const port = await listen(control);
  return { port, close: () => new Promise((r) => { control.closeAllConnections(); control.close(r); }) };
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const names = [];
  for (let i = 2; i < process.argv.length; i++) if (process.argv[i] === '--name') names.push(process.argv[++i]);
  const world = await startWorld({ names });
  const control = await startControl(world);
  let closing = false;
  const stop = async () => {
    if (closing) return;
    closing = true;
    await control.close();
    await world.close();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  process.stdin.on('end', stop);
  process.stdin.on('close', stop);
  process.stdin.resume();
  process.stdout.write(JSON.stringify({ port: world.port, control: control.port, stall: world.stallPort, ca: world.caPath }) + '\n');
}
