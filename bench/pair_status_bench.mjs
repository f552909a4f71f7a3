// The pairing status while paired, inside the 20 s in which it asks the
// service nothing, against the state reply of an empty library on the same
// program: both are answered from memory, and the status must touch neither
// the keychain nor the network. The pairing is a trusted one, its credentials
// sealed through the stand-in keychain command, whose every call is counted,
// as is every request that reaches the fake service. Beside it: the request
// that follows a listening exchange on the same kept-alive connection, against
// one that follows a state reply (a route that watches its client for a
// hang-up holds the connection until that watch ends).
// Usage: DIZUDOR_BINARY=<seam build> node bench/pair_status_bench.mjs
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { serve, call, stop, tempDir } from '../tests/e2e/lib/program.mjs';
import { worldEnv } from '../tests/e2e/lib/world.mjs';
import { startWorld } from '../tests/fakes/world.mjs';
import { KeptAlive, getRequest, inTurn } from './loopback.mjs';

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const percentile = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];

const here = path.dirname(fileURLToPath(import.meta.url));
const keychainDir = tempDir('bench-keychain-');
const keychainLog = path.join(keychainDir, 'calls.log');
const keychainCalls = () => (fs.existsSync(keychainLog) ? fs.readFileSync(keychainLog, 'utf8').split('\n').filter(Boolean).length : 0);

const world = await startWorld();
const env = {
  ...worldEnv(world),
  DIZUDOR_TEST_SECURITY: path.join(here, '..', 'tests', 'fakes', 'security'),
  FAKE_SECURITY_STATE: path.join(keychainDir, 'keychain.json'),
  FAKE_SECURITY_LOG: keychainLog,
};
const dir = tempDir('bench-pair-');
fs.writeFileSync(path.join(dir, 'library.json'), JSON.stringify({ schema: 1, settings: { onboarded: true } }));
const app = await serve(dir, { env });

const started = await call(app, 'POST', '/api/pair-start', { body: { temporary: false } });
if (started.status !== 200) throw new Error(`pairing did not start: ${started.text}`);
world.phone.approve({ fingerprint: started.json.fingerprint });
const paired = await call(app, 'GET', '/api/pair-status');
if (paired.json?.status !== 'paired') throw new Error(`not paired: ${paired.text}`);
const pairedAt = Date.now();
if (!fs.existsSync(path.join(dir, 'pairing.secure'))) throw new Error('the pairing was not stored');

const keychainBefore = keychainCalls();
const serviceBefore = world.pairing.requests().length;
const expect = (body) => (reply) => {
  if (reply.status !== 200) throw new Error(`${body}: status ${reply.status}`);
};
const stream = (target) => ({
  open: () => KeptAlive.open(Number(app.host.split(':')[1])),
  bytes: getRequest(app, target),
  count: 100,
  check: expect(target),
});
const [statusMs, stateMs] = await inTurn([stream('/api/pair-status'), stream('/api/state')], { rounds: 9 });
// Single requests, each kind on a connection of its own and in blocks taken
// in turn, for the spread that a mean per round hides.
const single = { status: [], state: [] };
{
  const port = Number(app.host.split(':')[1]);
  const clients = { status: await KeptAlive.open(port), state: await KeptAlive.open(port) };
  const targets = { status: '/api/pair-status', state: '/api/state' };
  for (let block = 0; block < 6; block++) {
    for (const name of ['status', 'state']) {
      for (let i = 0; i < 50; i++) {
        const t0 = process.hrtime.bigint();
        const reply = await clients[name].request(getRequest(app, targets[name]));
        single[name].push(Number(process.hrtime.bigint() - t0) / 1e6);
        expect(targets[name])(reply);
      }
    }
  }
  clients.status.close();
  clients.state.close();
}
const window = Date.now() - pairedAt;
const keychainDuring = keychainCalls() - keychainBefore;
const serviceDuring = world.pairing.requests().length - serviceBefore;

// The next request on a connection, after an exchange or after a state reply.
const after = { sync: [], state: [] };
{
  const syncBody = JSON.stringify({ active: '' });
  const syncBytes = Buffer.from(`POST /api/listening-sync HTTP/1.1\r\nHost: ${app.host}\r\nOrigin: http://${app.host}\r\n` +
    `Cookie: rudizov_irizidu=${app.token}\r\nContent-Type: application/json\r\nContent-Length: ${syncBody.length}\r\n\r\n${syncBody}`);
  const client = await KeptAlive.open(Number(app.host.split(':')[1]));
  const stateBytes = getRequest(app, '/api/state');
  for (let i = 0; i < 25; i++) {
    for (const [name, first] of [['sync', syncBytes], ['state', stateBytes]]) {
      expect(name)(await client.request(first));
      const t0 = process.hrtime.bigint();
      expect('/api/state')(await client.request(stateBytes));
      after[name].push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
  }
  client.close();
}
const stillPaired = (await call(app, 'GET', '/api/pair-status')).json?.status;

await stop(app);
await world.close();
fs.rmSync(keychainDir, { recursive: true, force: true });

console.log(`measured ${window} ms after the last check with the service; during it ${keychainDuring} keychain calls, ` +
  `${serviceDuring} service requests; status afterwards: ${stillPaired}`);
const ms = (v) => v.toFixed(3) + ' ms';
const rows = [
  ['GET /api/pair-status, paired, within 20 s / GET /api/state, empty library (mean of 100, median of 9 rounds)',
    statusMs, stateMs, '≈ 1×, no keychain or service call'],
  ['the same, single requests: median', median(single.status), median(single.state), '≈ 1×'],
  ['the same, single requests: 99th percentile', percentile(single.status, 0.99), percentile(single.state, 0.99), '≈ 1×'],
  ['the same, single requests: slowest of 300', Math.max(...single.status), Math.max(...single.state), '≈ 1×'],
  ['GET /api/state after an exchange on its connection / after a state reply (median of 25)',
    median(after.sync), median(after.state), '≈ 1×'],
];
console.log('\npair_status_bench');
console.table(rows.map(([what, value, floor, goal]) => ({ what, value: ms(value), floor: ms(floor), ratio: (value / floor).toFixed(2), goal })));
if (window >= 20000) {
  console.log('pair_status_bench: the run outlasted the 20 s window, so the counts above include its re-checks');
} else if (keychainDuring !== 0 || serviceDuring !== 0) {
  console.error('pair_status_bench: the status reached the keychain or the service inside the 20 s window');
  process.exitCode = 1;
}
