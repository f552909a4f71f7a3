// Helpers for the server bench: a client that keeps one connection and sends
// requests in sequence, a loopback server that answers fixed bytes (the floor
// of any reply), and the figures of a process from /proc.
import fs from 'node:fs';
import net from 'node:net';
import { spawn } from 'node:child_process';

// One kept-alive connection; request() writes the bytes and resolves when the
// whole reply has come back. Only lengths are parsed, never bodies.
export class KeptAlive {
  static open(port, host = '127.0.0.1') {
    return new Promise((resolve, reject) => {
      const s = net.connect(port, host, () => resolve(new KeptAlive(s)));
      s.once('error', reject);
    });
  }

  constructor(socket) {
    this.socket = socket;
    socket.setNoDelay(true);
    this.head = null; // bytes before the end of the head is seen
    this.need = 0; // body bytes still to come
    this.reply = null;
    this.waiting = null;
    socket.on('data', (d) => this.take(d));
    const gone = (e) => {
      const w = this.waiting;
      this.waiting = null;
      w?.reject(e ?? new Error('connection ended by the server'));
    };
    socket.on('end', () => gone());
    socket.on('error', gone);
  }

  take(d) {
    while (d.length) {
      if (!this.reply) {
        this.head = this.head ? Buffer.concat([this.head, d]) : d;
        const end = this.head.indexOf('\r\n\r\n');
        if (end < 0) return;
        const text = this.head.subarray(0, end).toString('latin1');
        const status = Number(text.slice(9, 12));
        const length = /\r\ncontent-length:\s*(\d+)/i.exec(text);
        const etag = /\r\netag:\s*([^\r\n]*)/i.exec(text);
        const bodyless = status === 304 || status === 204;
        this.reply = { status, etag: etag?.[1].trim() ?? null, bytes: end + 4, head: text };
        this.need = bodyless ? 0 : Number(length?.[1] ?? 0);
        d = this.head.subarray(end + 4);
        this.head = null;
      }
      const n = Math.min(this.need, d.length);
      this.need -= n;
      this.reply.bytes += n;
      d = d.subarray(n);
      if (this.need === 0) {
        const w = this.waiting;
        const r = this.reply;
        this.waiting = null;
        this.reply = null;
        w?.resolve(r);
      }
    }
  }

  request(bytes) {
    return new Promise((resolve, reject) => {
      this.waiting = { resolve, reject };
      this.socket.write(bytes);
    });
  }

  close() {
    this.socket.destroy();
  }
}

// The bytes of a GET as the window sends it.
export function getRequest(app, target, extra = {}) {
  let h = `GET ${target} HTTP/1.1\r\nHost: ${app.host}\r\nCookie: rudizov_irizidu=${app.token}\r\n`;
  for (const [k, v] of Object.entries(extra)) h += `${k}: ${v}\r\n`;
  return Buffer.from(h + '\r\n');
}

// Milliseconds per request over `count` requests in sequence, median of `rounds`.
export async function perRequest(client, bytes, { count, rounds = 5, check } = {}) {
  const out = [];
  for (let r = 0; r < rounds; r++) {
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < count; i++) {
      const reply = await client.request(bytes);
      check?.(reply);
    }
    out.push(Number(process.hrtime.bigint() - t0) / 1e6 / count);
  }
  out.sort((a, b) => a - b);
  return out[Math.floor(out.length / 2)];
}

// Like perRequest for several request streams at once, their rounds taken in
// turn, so that a busy or idle machine weighs on each alike. Each round opens
// its own connection (`open`): the server's new thread, like the echo's
// socket, lands where the scheduler puts it then, not once for the whole run.
export async function inTurn(streams, { rounds = 15 } = {}) {
  const out = streams.map(() => []);
  for (let r = 0; r < rounds; r++) {
    for (const [i, s] of streams.entries()) {
      const client = await s.open();
      await perRequest(client, s.bytes, { count: Math.ceil(s.count / 5), rounds: 1, check: s.check });
      out[i].push(await perRequest(client, s.bytes, { count: s.count, rounds: 1, check: s.check }));
      client.close();
    }
  }
  return out.map((xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)]);
}

// A server in its own process that answers every request head with `reply`,
// so that the client's side and the loopback are all that is measured.
export function startEcho(reply) {
  const script = `
const net = require('node:net');
const chunks = [];
process.stdin.on('data', (d) => chunks.push(d));
process.stdin.on('end', () => {
  const reply = Buffer.concat(chunks);
  const server = net.createServer((s) => {
    s.setNoDelay(true);
    let seen = '';
    s.on('data', (d) => {
      seen += d.toString('latin1');
      let end;
      while ((end = seen.indexOf('\\r\\n\\r\\n')) >= 0) {
        seen = seen.slice(end + 4);
        s.write(reply);
      }
    });
    s.on('error', () => {});
  });
  server.listen(0, '127.0.0.1', () => console.log(server.address().port));
});
`;
  const child = spawn(process.execPath, ['-e', script], { stdio: ['pipe', 'pipe', 'inherit'] });
  child.stdin.end(reply);
  return new Promise((resolve, reject) => {
    child.stdout.once('data', (d) => resolve({ port: Number(String(d).trim()), close: () => child.kill() }));
    child.once('error', reject);
  });
}

// VmRSS, VmHWM (bytes) and the thread count of a running process.
export function procStatus(pid) {
  const s = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(s)[1]) * 1024;
  return { rss: kb('VmRSS'), hwm: kb('VmHWM'), threads: Number(/^Threads:\s+(\d+)/m.exec(s)[1]) };
}

export const mib = (bytes) =>
  bytes < 1048576 ? (bytes < 10240 ? `${bytes} B` : `${(bytes / 1024).toFixed(1)} KiB`) : `${(bytes / 1048576).toFixed(1)} MiB`;
