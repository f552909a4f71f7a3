// The server under hostile or careless clients: a flood of idle connections
// from another process, bodies over a route's limit, transfer codings it
// cannot frame, and refusals that must end their connection.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import readline from 'node:readline';
import { serve, call, stop, tempDir } from './lib/program.mjs';

// The server's cap on connections held at once.
const maxConnections = 512;
const opmlLimit = 4194304;

// Replies in order from the bytes of one connection, with whatever follows them.
// A reply without a length runs to the end of the connection (`ended`).
function parseReplies(buf, ended = false) {
  const replies = [];
  for (;;) {
    const end = buf.indexOf('\r\n\r\n');
    if (end < 0) break;
    const lines = buf.subarray(0, end).toString('latin1').split('\r\n');
    const status = Number(/^HTTP\/1\.1 (\d{3})/.exec(lines[0])?.[1]);
    const headers = {};
    for (const l of lines.slice(1)) {
      const c = l.indexOf(':');
      headers[l.slice(0, c).toLowerCase()] = l.slice(c + 1).trim();
    }
    const bodyless = status === 304 || status === 204 || (status >= 100 && status < 200);
    let length = bodyless ? 0 : Number(headers['content-length'] ?? NaN);
    if (Number.isNaN(length) && ended && !headers['transfer-encoding']) length = buf.length - end - 4;
    if (!Number.isFinite(length) || buf.length < end + 4 + length) break;
    replies.push({ status, headers, text: buf.subarray(end + 4, end + 4 + length).toString('utf8') });
    buf = buf.subarray(end + 4 + length);
  }
  return { replies, rest: buf };
}

// Writes bytes on a fresh connection and reads until the server ends it or
// `ms` passes; a reset is reported rather than thrown.
function exchange(app, bytes, ms = 5000) {
  const [host, port] = app.host.split(':');
  return new Promise((resolve) => {
    const s = net.connect(Number(port), host);
    const chunks = [];
    let done = false;
    const finish = (how, error) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      s.destroy();
      resolve({ ...parseReplies(Buffer.concat(chunks), how !== 'open'), how, error: error?.code });
    };
    const timer = setTimeout(() => finish('open'), ms);
    s.on('data', (d) => chunks.push(d));
    s.on('end', () => finish('eof'));
    s.on('error', (e) => finish('error', e));
    s.on('close', () => finish('eof'));
    s.write(bytes);
  });
}

// One connection kept alive, requests in sequence on it as the window sends them.
class KeptAlive {
  constructor(app) {
    const [host, port] = app.host.split(':');
    this.app = app;
    this.buf = Buffer.alloc(0);
    this.waiting = null;
    this.closed = false;
    this.socket = net.connect(Number(port), host);
    this.socket.on('data', (d) => {
      this.buf = Buffer.concat([this.buf, d]);
      this.settle();
    });
    const gone = (e) => {
      this.closed = true;
      this.waiting?.reject(e ?? new Error('connection ended by the server'));
      this.waiting = null;
    };
    this.socket.on('end', () => gone());
    this.socket.on('error', gone);
  }
  settle() {
    if (!this.waiting) return;
    const { replies, rest } = parseReplies(this.buf);
    if (!replies.length) return;
    this.buf = rest;
    const w = this.waiting;
    this.waiting = null;
    w.resolve(replies[0]);
  }
  get(target) {
    if (this.closed) return Promise.reject(new Error('connection ended by the server'));
    return new Promise((resolve, reject) => {
      this.waiting = { resolve, reject };
      this.socket.write(`GET ${target} HTTP/1.1\r\nHost: ${this.app.host}\r\nCookie: rudizov_irizidu=${this.app.token}\r\n\r\n`);
    });
  }
  close() {
    this.socket.destroy();
  }
}

const threadsOf = (pid) => Number(/^Threads:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

// Another process opens `count` connections and holds them; on "count" it says
// how many the server still keeps open.
const flooder = `
import json, socket, sys, time
port, count, mode, paced = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4] == "paced"
socks = []
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    if mode == "half":
        s.sendall(b"GET /api/alive HTTP/1.1\\r\\nHost: 127.0.0.1:%d\\r\\nX-Later: " % port)
    socks.append(s)
    # Paced so that the accept queue never overflows: a dropped handshake is
    # retried a second later and would stretch the flood past the header limit.
    if paced and i % 32 == 31:
        time.sleep(0.01)
print("open", flush=True)
for line in sys.stdin:
    if line.strip() != "count":
        break
    seen = {"open": 0, "ended": 0, "data": 0}
    for s in socks:
        s.setblocking(False)
        try:
            seen["data" if s.recv(1, socket.MSG_PEEK) else "ended"] += 1
        except BlockingIOError:
            seen["open"] += 1
        except OSError:
            seen["ended"] += 1
    print(json.dumps(seen), flush=True)
`;

function startFlood(app, count, mode, pace) {
  const port = app.host.split(':')[1];
  const child = spawn('python3', ['-c', flooder, port, String(count), mode, pace], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const next = async () => (await lines.next()).value;
  return {
    child,
    opened: next(),
    async count() {
      child.stdin.write('count\n');
      return JSON.parse(await next());
    },
    end() {
      child.stdin.end();
      return new Promise((r) => (child.exitCode !== null ? r() : child.on('close', r)));
    },
  };
}

const floods = [
  ['nothing sent', 'silent', 'paced'],
  ['half a header', 'half', 'paced'],
  // Faster than the server accepts: the handshakes that overflow its queue are
  // retried a second later, so the flood nears the header limit and how many
  // of its connections are kept is not judged.
  ['nothing sent, all at once', 'silent', 'burst'],
];
for (const [label, mode, pace] of floods) {
  test(`1,100 idle connections (${label}) from another process leave the window served`, { timeout: 90000 }, async (t) => {
    const app = await serve(tempDir());
    const pid = app.child.pid;
    let flood;
    try {
      const baseline = threadsOf(pid);
      const window = new KeptAlive(app);
      assert.equal((await window.get('/api/alive')).status, 200);

      flood = startFlood(app, 1100, mode, pace);
      let opened = false;
      flood.opened.then(() => (opened = true));
      // The window keeps using its connection, and opens new ones, while the flood comes in.
      let most = baseline;
      let served = 0;
      let fresh = 0;
      while (!opened) {
        const r = await window.get('/api/alive');
        assert.equal(r.text, '{"ok":true}\n');
        served++;
        if (served % 20 === 0) {
          const f = await call(app, 'GET', '/api/alive').catch((e) => assert.fail(`a new connection of the window during the flood: ${e.message}`));
          assert.equal(f.status, 200);
          fresh++;
        }
        most = Math.max(most, threadsOf(pid));
      }
      assert.ok(served > 0);

      // New connections take the place of the longest idle ones.
      for (let i = 0; i < 10; i++) {
        const r = await call(app, 'GET', i % 2 ? '/api/state' : '/api/alive');
        assert.equal(r.status, 200, r.text);
        most = Math.max(most, threadsOf(pid));
      }
      for (let i = 0; i < 20; i++) assert.equal((await window.get('/api/state')).status, 200);

      const seen = await flood.count();
      assert.equal(seen.data, 0, JSON.stringify(seen));
      assert.ok(seen.open <= maxConnections, `the server holds ${seen.open} of the flood's connections`);
      // Room is made one at a time, not by dropping the whole set.
      if (pace === 'paced') assert.ok(seen.open >= maxConnections - 50, `only ${seen.open} of the flood's connections kept`);
      most = Math.max(most, threadsOf(pid));
      t.diagnostic(`flood connections kept ${seen.open}, ended ${seen.ended}; threads ${baseline} at rest, at most ${most}; ${served} window requests on its connection and ${fresh} on new ones during the flood`);
      // A few above the cap while given-up connections finish; far below one per connection.
      assert.ok(most <= baseline + maxConnections + 128, `threads: ${baseline} at rest, ${most} under the flood`);

      await flood.end();
      flood = null;
      assert.equal((await window.get('/api/alive')).status, 200);
      window.close();
    } finally {
      await flood?.end();
      const end = await stop(app);
      assert.equal(end.status, 0, end.stderr);
    }
  });
}

// Python's client writes the whole body before it reads, as most clients do.
const poster = `
import http.client, json, os, sys
port, size, chunked = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "chunked"
host = "127.0.0.1:%d" % port
head = b'{"xml":"'
body = head + b"a" * (size - len(head) - 2) + b'"}'
headers = {"Host": host, "Origin": "http://" + host, "Content-Type": "application/json",
           "Cookie": "rudizov_irizidu=" + os.environ["SESSION_TOKEN"]}
c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
if chunked:
    pieces = (body[i:i + 65536] for i in range(0, len(body), 65536))
    c.request("POST", "/api/opml", body=pieces, headers=headers, encode_chunked=True)
else:
    c.request("POST", "/api/opml", body=body, headers=headers)
r = c.getresponse()
out = {"status": r.status, "text": r.read().decode(), "connection": r.getheader("Connection")}
# The client reuses its connection unless the reply said it ends.
try:
    c.request("GET", "/api/alive", headers=headers)
    out["next"] = c.getresponse().status
except (OSError, http.client.HTTPException) as e:
    out["next"] = type(e).__name__
print(json.dumps(out))
`;

test('a body over the limit gets its 400 read by a client still writing it', { timeout: 60000 }, async () => {
  const app = await serve(tempDir());
  try {
    const port = app.host.split(':')[1];
    const cases = [
      ['Content-Length one byte over', opmlLimit + 1, 'length', 'pedido inválido'],
      ['chunked one byte over', opmlLimit + 1, 'chunked', 'pedido inválido'],
      ['chunked, twice the limit', 2 * opmlLimit, 'chunked', 'pedido inválido'],
      ['Content-Length at the limit reaches the route', opmlLimit, 'length', null],
    ];
    for (const [label, size, framing, error] of cases) {
      const out = execFileSync('python3', ['-c', poster, port, String(size), framing], {
        env: { ...process.env, SESSION_TOKEN: app.token },
        encoding: 'utf8',
      });
      const r = JSON.parse(out);
      assert.equal(r.status, 400, `${label}: ${out}`);
      assert.equal(r.next, 200, `${label}: the request after it: ${out}`);
      if (error) {
        assert.equal(r.text, JSON.stringify({ error }) + '\n', label);
      } else {
        assert.notEqual(JSON.parse(r.text).error, 'pedido inválido', label);
      }
    }
    assert.equal((await call(app, 'GET', '/api/alive')).status, 200);
  } finally {
    await stop(app);
  }
});

test('a transfer coding other than chunked is refused and its body never read as a request', { timeout: 60000 }, async () => {
  const app = await serve(tempDir());
  try {
    const smuggled = `GET /api/alive HTTP/1.1\r\nHost: ${app.host}\r\nCookie: rudizov_irizidu=${app.token}\r\n\r\n`;
    const post = (codings) =>
      `POST /api/opml HTTP/1.1\r\nHost: ${app.host}\r\nOrigin: http://${app.host}\r\n` +
      `Cookie: rudizov_irizidu=${app.token}\r\nContent-Type: application/json\r\n` +
      codings.map((c) => `Transfer-Encoding: ${c}\r\n`).join('') + '\r\n' + smuggled;
    const cases = [['gzip'], ['identity'], ['chunked, gzip'], ['gzip, chunked'], ['chunked', 'gzip'], ['gzip', 'chunked'], ['']];
    for (const codings of cases) {
      const label = codings.join(' + ') || '(empty)';
      const r = await exchange(app, post(codings));
      assert.equal(r.how, 'eof', `${label}: connection left ${r.how} ${r.error ?? ''}`);
      assert.equal(r.replies.length, 1, `${label}: ${r.replies.map((x) => x.status)}`);
      assert.equal(r.replies[0].status, 400, label);
      assert.equal(r.replies[0].headers.connection, 'close', label);
      assert.equal(r.rest.length, 0, label);
    }
    // The same bytes under a plain chunked framing are one well-framed request.
    const chunk = Buffer.from(JSON.stringify({ xml: '<opml/>' }));
    const framed = `POST /api/opml HTTP/1.1\r\nHost: ${app.host}\r\nOrigin: http://${app.host}\r\n` +
      `Cookie: rudizov_irizidu=${app.token}\r\nTransfer-Encoding: chunked\r\n\r\n` +
      `${chunk.length.toString(16)}\r\n${chunk}\r\n0\r\n\r\n` + smuggled;
    const ok = await exchange(app, framed, 1500);
    assert.equal(ok.replies.length, 2, ok.replies.map((x) => `${x.status} ${x.text}`).join(' | '));
    // Answered by the route itself, not by the framing check.
    assert.equal(ok.replies[0].headers['content-type'], 'application/json; charset=utf-8', ok.replies[0].text);
    assert.equal(ok.replies[1].text, '{"ok":true}\n');
  } finally {
    await stop(app);
  }
});

test('a refused request ends its connection after the reply', { timeout: 60000 }, async () => {
  const app = await serve(tempDir());
  try {
    const cookie = `Cookie: rudizov_irizidu=${app.token}\r\n`;
    const next = `GET /api/alive HTTP/1.1\r\nHost: ${app.host}\r\n${cookie}\r\n`;
    const big = 'x'.repeat(1 << 20);
    const cases = [
      ['wrong Host', `GET /api/alive HTTP/1.1\r\nHost: localhost:${app.host.split(':')[1]}\r\n${cookie}\r\n`, 403, 'Host inválido'],
      ['no cookie', `GET /api/state HTTP/1.1\r\nHost: ${app.host}\r\n\r\n`, 401, 'Abre a aplicação através do executável Dizudor Izedirav.'],
      ['wrong cookie', `GET /api/state HTTP/1.1\r\nHost: ${app.host}\r\nCookie: rudizov_irizidu=${'0'.repeat(64)}\r\n\r\n`, 401, 'Abre a aplicação através do executável Dizudor Izedirav.'],
      ['change without Origin', `POST /api/order HTTP/1.1\r\nHost: ${app.host}\r\n${cookie}Content-Length: 2\r\n\r\n{}`, 403, 'Origem inválida'],
      // The unread megabyte must not turn the close into a reset that loses the reply.
      ['no cookie, large body unread', `POST /api/opml HTTP/1.1\r\nHost: ${app.host}\r\nOrigin: http://${app.host}\r\nContent-Length: ${big.length}\r\n\r\n${big}`, 401, 'Abre a aplicação através do executável Dizudor Izedirav.'],
    ];
    for (const [label, first, status, text] of cases) {
      const r = await exchange(app, first + next);
      assert.equal(r.how, 'eof', `${label}: connection left ${r.how} ${r.error ?? ''}`);
      assert.equal(r.replies.length, 1, `${label}: ${r.replies.map((x) => x.status)}`);
      assert.equal(r.replies[0].status, status, label);
      assert.equal(r.replies[0].text, text + '\n', label);
      assert.equal(r.replies[0].headers.connection, 'close', label);
    }
    // An admitted request keeps the connection for the one after it.
    const admitted = await exchange(app, next + next, 1500);
    assert.equal(admitted.how, 'open');
    assert.deepEqual(admitted.replies.map((x) => x.text), ['{"ok":true}\n', '{"ok":true}\n']);
  } finally {
    await stop(app);
  }
});
