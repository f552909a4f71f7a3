// A real WebM video for the player, made at run time with nothing installed:
// the test browser draws the frames and encodes them as VP8 (WebCodecs), and
// they are put into a WebM file here, its length written in the header so
// that the element knows the duration as soon as it reads it.
import { browser } from './browser.mjs';

const vsize = (n) => {
  const b = Buffer.alloc(8);
  b[0] = 0x01;
  let v = BigInt(n);
  for (let i = 7; i >= 1; i--) {
    b[i] = Number(v & 0xffn);
    v >>= 8n;
  }
  return b;
};
const element = (id, ...parts) => {
  const body = Buffer.concat(parts);
  return Buffer.concat([Buffer.from(id), vsize(body.length), body]);
};
const uint = (id, v) => {
  const bytes = [];
  do {
    bytes.unshift(v & 0xff);
    v = Math.floor(v / 256);
  } while (v > 0);
  return element(id, Buffer.from(bytes));
};
const float = (id, v) => {
  const b = Buffer.alloc(8);
  b.writeDoubleBE(v);
  return element(id, b);
};
const fixed = (v) => {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(v);
  return b;
};
const text = (id, s) => element(id, Buffer.from(s, 'ascii'));

// frames: [{ key, ms, data }] in order, the first a key frame.
function mux(frames, { width, height, seconds }) {
  const head = element([0x1a, 0x45, 0xdf, 0xa3],
    uint([0x42, 0x86], 1), uint([0x42, 0xf7], 1), uint([0x42, 0xf2], 4), uint([0x42, 0xf3], 8),
    text([0x42, 0x82], 'webm'), uint([0x42, 0x87], 2), uint([0x42, 0x85], 2));
  const info = element([0x15, 0x49, 0xa9, 0x66],
    uint([0x2a, 0xd7, 0xb1], 1000000), float([0x44, 0x89], seconds * 1000),
    text([0x4d, 0x80], 'tests'), text([0x57, 0x41], 'tests'));
  const tracks = element([0x16, 0x54, 0xae, 0x6b], element([0xae],
    uint([0xd7], 1), uint([0x73, 0xc5], 1), uint([0x83], 1), text([0x86], 'V_VP8'),
    element([0xe0], uint([0xb0], width), uint([0xba], height))));
  // A cluster at every key frame, so a jump finds one close by.
  const clusters = [];
  let current = null;
  for (const f of frames) {
    if (f.key || !current) {
      current = { at: f.ms, blocks: [] };
      clusters.push(current);
    }
    const block = Buffer.alloc(4);
    block[0] = 0x81;
    block.writeInt16BE(f.ms - current.at, 1);
    block[3] = f.key ? 0x80 : 0x00;
    current.blocks.push(element([0xa3], block, Buffer.from(f.data)));
  }
  const body = clusters.map((c) => element([0x1f, 0x43, 0xb6, 0x75], uint([0xe7], c.at), ...c.blocks));
  // The index of the clusters goes before them; its positions are four bytes
  // wide so that its own size is known before they are.
  const cues = (positions) => element([0x1c, 0x53, 0xbb, 0x6b], ...clusters.map((c, i) => element([0xbb],
    uint([0xb3], c.at), element([0xb7], uint([0xf7], 1), element([0xf1], fixed(positions[i]))))));
  const before = info.length + tracks.length + cues(clusters.map(() => 0)).length;
  const positions = [];
  let at = before;
  for (const c of body) {
    positions.push(at);
    at += c.length;
  }
  return Buffer.concat([head, element([0x18, 0x53, 0x80, 0x67], info, tracks, cues(positions), ...body)]);
}

// seconds long, fps frames a second, a key frame every second; each second
// has its own colour.
export async function webm({ seconds = 8, fps = 4, width = 64, height = 48 } = {}) {
  const b = await browser(['--autoplay-policy=no-user-gesture-required']);
  const context = await b.newContext();
  try {
    const page = await context.newPage();
    // WebCodecs needs a secure page; any HTTPS address answered here will do.
    await page.route('https://encoder.test/', (r) => r.fulfill({ contentType: 'text/html', body: '<!doctype html><title>e</title>' }));
    await page.goto('https://encoder.test/');
    const frames = await page.evaluate(async ({ seconds, fps, width, height }) => {
      const out = [];
      let failure = null;
      const encoder = new VideoEncoder({
        output: (chunk) => {
          const data = new Uint8Array(chunk.byteLength);
          chunk.copyTo(data);
          out.push({ key: chunk.type === 'key', ms: Math.round(chunk.timestamp / 1000), data: Array.from(data) });
        },
        error: (e) => { failure = e; },
      });
      encoder.configure({ codec: 'vp8', width, height, bitrate: 200000, framerate: fps });
      const canvas = new OffscreenCanvas(width, height);
      const g = canvas.getContext('2d');
      for (let i = 0; i < seconds * fps; i++) {
        g.fillStyle = `hsl(${(Math.floor(i / fps) * 47) % 360} 70% 50%)`;
        g.fillRect(0, 0, width, height);
        g.fillStyle = '#fff';
        g.fillRect((i % fps) * (width / fps), height / 2 - 4, width / fps, 8);
        const frame = new VideoFrame(canvas, { timestamp: Math.round((i * 1e6) / fps), duration: Math.round(1e6 / fps) });
        encoder.encode(frame, { keyFrame: i % fps === 0 });
        frame.close();
      }
      await encoder.flush();
      encoder.close();
      if (failure) throw failure;
      return out;
    }, { seconds, fps, width, height });
    return mux(frames, { width, height, seconds });
  } finally {
    await context.close();
  }
}

// A podcast-host route serving a video made by webm (see podcasts.mjs).
export function videoRoute(host, path, body, contentType = 'video/webm') {
  return { host, path, contentType, ranges: true, bodyBase64: body.toString('base64') };
}
