// Measures the local server against floors taken in the same run and prints
// a table of ratios. Usage: DIZUDOR_BINARY=<seam build> node bench/server_bench.mjs
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { serve, call, stop, tempDir, sleep } from '../tests/e2e/lib/program.mjs';
import { KeptAlive, getRequest, perRequest, inTurn, startEcho, procStatus, mib } from './loopback.mjs';
import { startWorld } from '../tests/fakes/world.mjs';
import { audioRoute } from '../tests/fakes/podcasts.mjs';

// A GET whose body is read and dropped, so that only the server is measured.
function drain(app, target) {
  const [hostname, port] = app.host.split(':');
  return new Promise((resolve, reject) => {
    http.get({ hostname, port: Number(port), path: target, agent: false,
      headers: { Host: app.host, Cookie: `rudizov_irizidu=${app.token}` } }, (res) => {
      res.on('data', () => {});
      res.on('end', resolve);
      res.on('error', reject);
    }).on('error', reject);
  });
}

const keyOf = (url) => crypto.createHash('sha256').update(url).digest('hex');
const rows = [];
const row = (what, value, floor, unit, goal) =>
  rows.push({ what, value: value.toFixed(3) + unit, floor: floor.toFixed(3) + unit, ratio: (value / floor).toFixed(2), goal });

// The fake world lives in this process, so outside programs must not block it.
// The session cookie reaches them on standard input or in the environment, never
// in their arguments.
function run(cmd, args, { input, env: extra } = {}) {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const child = spawn(cmd, args, { stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'],
      env: { ...process.env, ...extra } });
    if (input !== undefined) child.stdin.end(input);
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    child.on('close', (status) => {
      if (status !== 0) return reject(new Error(`${cmd} failed: ${stderr}`));
      resolve({ ms: Number(process.hrtime.bigint() - t0) / 1e6, stdout });
    });
  });
}
async function medianOf(times, fn) {
  const out = [];
  for (let i = 0; i < times; i++) out.push(await fn());
  return median(out);
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}
async function timed(fn, times = 7) {
  const out = [];
  for (let i = 0; i < times; i++) {
    const t0 = process.hrtime.bigint();
    await fn();
    out.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return median(out);
}

// A library of n entries of realistic size, as library.json.
function library(n, extra = {}) {
  const entries = {};
  const text = 'Uma conversa longa sobre ciência, história e tecnologia. '.repeat(25);
  for (let i = 0; i < n; i++) {
    const url = `https://audio.fake.test/lib/${i}.mp3`;
    entries[keyOf(url)] = {
      podcast: { title: `Podcast ${i % 200}`, feed: `https://feeds.fake.test/${i % 200}.xml`, artwork: '', author: 'Autor' },
      episode: {
        id: `id-${i}`, title: `Episódio número ${i}`, url, date: 1700000000000 + i, link: '', duration: 3600,
        description: text.slice(0, 1000 + (i % 1000)),
        ...(i % 5 === 0 ? { chapters: Array.from({ length: 12 }, (_, c) => ({ start: c * 300, title: `Capítulo ${c}` })) } : {}),
      },
      position: i % 3600, duration: 3600, favorite: i % 7 === 0, completed: false, downloaded: false, updated: 1700000000000,
    };
  }
  return { schema: 1, subscriptions: {}, entries, ...extra };
}

function writeSyncRename(dir, bytes) {
  const tmp = path.join(dir, '.floor.tmp');
  const fd = fs.openSync(tmp, 'w', 0o600);
  fs.writeSync(fd, bytes);
  fs.fsyncSync(fd);
  fs.closeSync(fd);
  fs.renameSync(tmp, path.join(dir, 'floor.json'));
}

function rssOf(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]) * 1024;
}

const world = await startWorld();
const hosts = `audio.fake.test=203.0.113.20@${world.port};feeds.fake.test=203.0.113.21@${world.port}`;
const env = { DIZUDOR_TEST_HOSTS: hosts, DIZUDOR_TEST_CA: world.caPath };

// 1 and 2: a 10,000-entry library.
{
  const dir = tempDir('bench-');
  const lib = library(10000);
  const key = Object.keys(lib.entries)[0];
  // A downloaded entry whose file has the size of the state reply: the static floor.
  const stateBytes = Buffer.byteLength(JSON.stringify({ state: lib, jobs: {}, version: '1.0.2' }));
  lib.entries[key].downloaded = true;
  fs.mkdirSync(path.join(dir, 'audio'), { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dir, 'audio', `${key}.media`), Buffer.alloc(stateBytes, 'a'));
  fs.writeFileSync(path.join(dir, 'library.json'), JSON.stringify(lib, null, 2));
  const app = await serve(dir, { env });
  const stateMs = await timed(() => drain(app, '/api/state'));
  const fileMs = await timed(() => drain(app, `/api/media?key=${key}`));
  row('/api/state, 10,000 entries / a file of the same size through the same server', stateMs, fileMs, ' ms', '≤ 3×');
  let pos = 0;
  const progressMs = await timed(() => call(app, 'POST', '/api/progress', { body: { key, position: (pos += 7), duration: 3600, active: true } }));
  const fileSize = fs.statSync(path.join(dir, 'library.json')).size;
  const bytes = fs.readFileSync(path.join(dir, 'library.json'));
  const floorMs = await timed(() => writeSyncRename(dir, bytes));
  row(`/api/progress round trip, 10,000 entries (${(fileSize / 1048576).toFixed(1)} MiB) / write+fsync+rename`, progressMs, floorMs, ' ms', '≤ 1.5×');
  await stop(app);
}

// 3 and 4: a 200 MiB download, the relay and local ranges against curl.
{
  const dir = tempDir('bench-');
  const size = 200 * 1048576;
  world.podcasts.setRoutes([audioRoute('audio.fake.test', '/big.mp3', { size })]);
  const app = await serve(dir, { env });
  const ep = { id: 'big', title: 'Grande', url: 'https://audio.fake.test/big.mp3', date: 0, link: '', duration: 0 };
  const podcast = { title: 'Bench', feed: 'https://feeds.fake.test/b.xml', artwork: '', author: '' };
  const curl = async (url, out = '/dev/null') =>
    (await run('curl', ['-s', '-o', out, '--cacert', world.caPath,
      '--connect-to', `audio.fake.test:443:127.0.0.1:${world.port}`, url])).ms;
  const curlMs = await medianOf(3, () => curl(ep.url, path.join(dir, 'curl.out')));
  const t0 = process.hrtime.bigint();
  await call(app, 'POST', '/api/entry', { body: { podcast, episode: ep, op: 'download' } });
  for (;;) {
    const j = (await call(app, 'GET', '/api/state')).json.jobs[keyOf(ep.url)];
    if (j && j.status !== 'queued' && j.status !== 'downloading') break;
    await sleep(5);
  }
  const jobMs = Number(process.hrtime.bigint() - t0) / 1e6;
  row('200 MiB download job / curl -o of the same address (time; throughput ratio is the inverse)', jobMs, curlMs, ' ms', 'throughput ≥ 0.9×');

  const local = keyOf(ep.url);
  const cookie = { input: `cookie = "rudizov_irizidu=${app.token}"\n` };
  const localCurl = async (extra = []) =>
    (await run('curl', ['-s', '-o', '/dev/null', '-K', '-', ...extra, `http://${app.host}/api/media?key=${local}`], cookie)).ms;
  const rangeMs = await medianOf(3, () => localCurl(['-H', 'Range: bytes=1000-']));
  fs.writeFileSync(path.join(dir, 'static.bin'), Buffer.alloc(size, 'a'));
  const catMs = await medianOf(3, async () => (await run('curl', ['-s', '-o', '/dev/null', `file://${path.join(dir, 'static.bin')}`])).ms);
  row('local range serving of 200 MiB / curl reading the same bytes from a file', rangeMs, catMs, ' ms', 'throughput ≥ 0.9×');

  // Relay: an entry not downloaded.
  const relayEp = { ...ep, id: 'relay', url: 'https://audio.fake.test/big.mp3?relay' };
  world.podcasts.setRoutes([audioRoute('audio.fake.test', '/big.mp3?relay', { size })]);
  await call(app, 'POST', '/api/entry', { body: { podcast, episode: relayEp, op: 'select' } });
  const relayMs = await medianOf(3, async () =>
    (await run('curl', ['-s', '-o', '/dev/null', '-K', '-', `http://${app.host}/api/media?key=${keyOf(relayEp.url)}`], cookie)).ms);
  const directMs = await medianOf(3, () => curl(relayEp.url));
  row('media relay of 200 MiB / curl fetching it directly', relayMs, directMs, ' ms', 'throughput ≥ 0.85×');
  await stop(app);
}

// 5: OPML import of 5,000 podcasts against a bare expat pass (Python's expat binding).
{
  const dir = tempDir('bench-');
  const outlines = Array.from({ length: 5000 }, (_, i) =>
    `    <outline text="Podcast ${i}" title="Podcast ${i}" type="rss" xmlUrl="https://feeds.fake.test/p${i}.xml"/>`).join('\n');
  const xml = `<?xml version="1.0" encoding="UTF-8"?>\n<opml version="2.0">\n  <head><title>x</title></head>\n  <body>\n${outlines}\n  </body>\n</opml>`;
  fs.writeFileSync(path.join(dir, 'import.opml'), xml);
  const app = await serve(dir, { env });
  const t0 = process.hrtime.bigint();
  const r = await call(app, 'POST', '/api/opml', { body: { xml } });
  const importMs = Number(process.hrtime.bigint() - t0) / 1e6;
  if (r.json?.added !== 5000) throw new Error(`import added ${r.text}`);
  const py = execFileSync('python3', ['-c', `
import sys, time, xml.parsers.expat
data = open(sys.argv[1], 'rb').read()
best = 1e9
for _ in range(5):
    p = xml.parsers.expat.ParserCreate()
    t = time.perf_counter(); p.Parse(data, True); best = min(best, time.perf_counter() - t)
print(best * 1000)`, path.join(dir, 'import.opml')], { encoding: 'utf8' });
  row('OPML import of 5,000 podcasts (whole request) / a bare expat pass', importMs, Number(py), ' ms', 'report');
  await stop(app);
}

const portOf = (app) => Number(app.host.split(':')[1]);

// The bytes of one reply exactly as the server sent them.
function rawReply(app, bytes) {
  return new Promise((resolve, reject) => {
    const client = new KeptAlive(net.connect(portOf(app), '127.0.0.1'));
    const chunks = [];
    client.socket.on('data', (d) => chunks.push(d));
    client.request(bytes).then(() => {
      client.close();
      resolve(Buffer.concat(chunks));
    }, reject);
  });
}

const expect = (status) => (r) => {
  if (r.status !== status) throw new Error(`answered ${r.status}`);
};

// 6: the window's small polls on one kept-alive connection, against a loopback
// server that answers the very same reply bytes.
{
  const app = await serve(tempDir('bench-'), { env });
  const req = getRequest(app, '/api/alive');
  const reply = await rawReply(app, req);
  const client = await KeptAlive.open(portOf(app));
  const echo = await startEcho(reply);
  const floor = await KeptAlive.open(echo.port);
  await perRequest(client, req, { count: 2000, rounds: 1, check: expect(200) });
  await perRequest(floor, req, { count: 2000, rounds: 1 });
  const [serverMs, echoMs] = await inTurn([
    { open: () => KeptAlive.open(portOf(app)), bytes: req, count: 1000, check: expect(200) },
    { open: () => KeptAlive.open(echo.port), bytes: req, count: 1000 },
  ]);
  row('GET /api/alive, 1,000 in sequence on one kept-alive connection / the same reply bytes from a loopback echo',
    serverMs, echoMs, ' ms', '≤ 2×');
  client.close();
  floor.close();
  echo.close();
  await stop(app);
}

// 7 and 8: /api/state with If-None-Match, the library unchanged and changed.
{
  const bigDir = tempDir('bench-');
  const lib = library(10000);
  const key = Object.keys(lib.entries)[0];
  lib.entries[key].downloaded = true;
  fs.mkdirSync(path.join(bigDir, 'audio'), { recursive: true, mode: 0o700 });
  const media = path.join(bigDir, 'audio', `${key}.media`);
  fs.writeFileSync(media, 'a');
  fs.writeFileSync(path.join(bigDir, 'library.json'), JSON.stringify(lib));
  const smallDir = tempDir('bench-');
  fs.writeFileSync(path.join(smallDir, 'library.json'), JSON.stringify(library(1)));
  const big = await serve(bigDir, { env });
  const small = await serve(smallDir, { env });
  const bigClient = await KeptAlive.open(portOf(big));
  const smallClient = await KeptAlive.open(portOf(small));

  const first = await bigClient.request(getRequest(big, '/api/state'));
  const firstSmall = await smallClient.request(getRequest(small, '/api/state'));
  const bodyBytes = first.bytes - first.head.length - 4;
  // The static floor: a file of the reply's size through the same server.
  fs.writeFileSync(media, Buffer.alloc(bodyBytes, 'a'));
  // Until the server gives an ETag the request carries one it cannot match.
  const tagOf = (r) => r.etag ?? '"none"';
  // What the server answered, to be shown beside the figures.
  const noter = () => {
    const seen = new Set();
    const check = (r) => seen.add(`${r.status}${r.etag ? '' : ' without ETag'}, ${mib(r.bytes)}`);
    return { check, said: () => [...seen].join('; ') };
  };

  const unchanged = noter();
  const unchangedSmall = noter();
  const [bigMs, smallMs] = await inTurn([
    { open: () => KeptAlive.open(portOf(big)), bytes: getRequest(big, '/api/state', { 'If-None-Match': tagOf(first) }),
      count: first.etag ? 200 : 3, check: unchanged.check },
    { open: () => KeptAlive.open(portOf(small)), bytes: getRequest(small, '/api/state', { 'If-None-Match': tagOf(firstSmall) }),
      count: 200, check: unchangedSmall.check },
  ]);
  row(`/api/state If-None-Match, 10,000 entries unchanged (answered ${unchanged.said()}) / the same for one entry (${unchangedSmall.said()})`,
    bigMs, smallMs, ' ms', '< 1 ms');

  // Each poll follows a change and carries the tag of the reply before it;
  // the file's requests are taken in turn with them.
  let tag = tagOf(first);
  let pos = 0;
  const changed = noter();
  const changedMs = [];
  const fileMs = [];
  const file = getRequest(big, `/api/media?key=${key}`);
  for (let i = 0; i < 15; i++) {
    await call(big, 'POST', '/api/progress', { body: { key, position: (pos += 7), duration: 3600, active: true } });
    let t0 = process.hrtime.bigint();
    const r = await bigClient.request(getRequest(big, '/api/state', { 'If-None-Match': tag }));
    changedMs.push(Number(process.hrtime.bigint() - t0) / 1e6);
    changed.check(r);
    if (r.status !== 200) throw new Error(`a changed library answered ${r.status}`);
    tag = tagOf(r);
    t0 = process.hrtime.bigint();
    expect(200)(await bigClient.request(file));
    fileMs.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  row(`/api/state If-None-Match, 10,000 entries changed before each (answered ${changed.said()}) / a file of the same size through the same server`,
    median(changedMs), median(fileMs), ' ms', '≤ 2×');
  bigClient.close();
  smallClient.close();
  await stop(big);
  await stop(small);
}

// 9: /api/state of 10,000 entries under 50 connections for 20 s: peak
// resident memory against the idle figure plus one reply. wrk shares the
// connections among its threads, so their count divides 50.
{
  const wrk = spawnSync('sh', ['-c', 'command -v wrk']).stdout.toString().trim();
  if (wrk) {
    const dir = tempDir('bench-');
    fs.writeFileSync(path.join(dir, 'library.json'), JSON.stringify(library(10000)));
    const app = await serve(dir, { env });
    await sleep(500);
    const idle = procStatus(app.child.pid);
    const replyBytes = Buffer.byteLength((await call(app, 'GET', '/api/state')).text);
    const script = path.join(dir, 'state.lua');
    fs.writeFileSync(script, `
wrk.headers["Cookie"] = "rudizov_irizidu=" .. os.getenv("DIZUDOR_BENCH_TOKEN")
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("requests=%d non2xx=%d connect=%d read=%d write=%d timeout=%d p50=%.1f p99=%.1f\\n",
    summary.requests, e.status, e.connect, e.read, e.write, e.timeout,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
`);
    let most = idle.threads;
    const sampler = setInterval(() => (most = Math.max(most, procStatus(app.child.pid).threads)), 200);
    const out = (await run(wrk, ['-c', '50', '-t', '5', '-d', '20s', '-s', script, `http://${app.host}/api/state`],
      { env: { DIZUDOR_BENCH_TOKEN: app.token } })).stdout;
    clearInterval(sampler);
    const after = procStatus(app.child.pid);
    const f = Object.fromEntries([...out.matchAll(/(\w+)=([\d.]+)/g)].map((m) => [m[1], Number(m[2])]));
    const rps = /Requests\/sec:\s+([\d.]+)/.exec(out)?.[1];
    const transfer = /Transfer\/sec:\s+(\S+)/.exec(out)?.[1];
    row(`/api/state, 10,000 entries, wrk 50 connections 20 s: VmHWM / idle VmRSS ${mib(idle.rss)} + reply ${mib(replyBytes)}`,
      after.hwm / 1048576, (idle.rss + replyBytes) / 1048576, ' MiB', '≤ 2×');
    console.log(`wrk, 50 connections, 20 s, /api/state of 10,000 entries (${mib(replyBytes)} a reply): ` +
      `${rps} req/s (${transfer}/s), ${f.requests} requests, p50 ${f.p50} ms, p99 ${f.p99} ms; non-2xx ${f.non2xx}, ` +
      `timeouts ${f.timeout}, connect ${f.connect}, read ${f.read}, write ${f.write} errors; ` +
      `VmHWM ${mib(after.hwm)} (${mib(idle.hwm)} before the load), VmRSS after ${mib(after.rss)}, ` +
      `threads ${idle.threads} at rest and at most ${most}`);
    await stop(app);
  }
}

// wrk: 50 connections for 20 s on /api/state and /api/progress, twice; resident memory after each.
{
  const wrk = spawnSync('sh', ['-c', 'command -v wrk']).stdout.toString().trim();
  const dir = tempDir('bench-');
  const lib = library(1000);
  const key = Object.keys(lib.entries)[0];
  fs.writeFileSync(path.join(dir, 'library.json'), JSON.stringify(lib));
  const app = await serve(dir, { env });
  if (wrk) {
    const script = path.join(dir, 'progress.lua');
    fs.writeFileSync(script, `
wrk.method = "POST"
wrk.headers["Origin"] = "http://${app.host}"
wrk.headers["Cookie"] = "rudizov_irizidu=" .. os.getenv("DIZUDOR_BENCH_TOKEN")
wrk.headers["Content-Type"] = "application/json"
local n = 0
request = function()
  n = n + 1
  return wrk.format(nil, "/api/progress", nil, '{"key":"${key}","position":' .. (n % 3000) .. ',"duration":3600,"active":true}')
end
done = function(summary, latency, requests)
  io.write(string.format("non2xx=%d errors=%d\\n", summary.errors.status, summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end
`);
    const stateScript = path.join(dir, 'state.lua');
    fs.writeFileSync(stateScript, `
wrk.headers["Cookie"] = "rudizov_irizidu=" .. os.getenv("DIZUDOR_BENCH_TOKEN")
done = function(summary, latency, requests)
  io.write(string.format("non2xx=%d errors=%d\\n", summary.errors.status, summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end
`);
    const runs = [];
    for (let round = 1; round <= 2; round++) {
      for (const [name, s, target] of [['state', stateScript, '/api/state'], ['progress', script, '/api/progress']]) {
        const out = (await run(wrk, ['-c', '50', '-t', '5', '-d', '20s', '-s', s, `http://${app.host}${target}`],
          { env: { DIZUDOR_BENCH_TOKEN: app.token } })).stdout;
        const rps = /Requests\/sec:\s+([\d.]+)/.exec(out)?.[1];
        const bad = /non2xx=(\d+) errors=(\d+)/.exec(out);
        runs.push(`${name} round ${round}: ${rps} req/s, non-2xx ${bad?.[1]}, socket errors ${bad?.[2]}, RSS ${(rssOf(app.child.pid) / 1048576).toFixed(1)} MiB`);
      }
    }
    console.log('wrk, 50 connections, 20 s each, 1,000-entry library:\n  ' + runs.join('\n  '));
  }
  await stop(app);
}

await world.close();
console.log('\nserver_bench');
console.table(rows);
