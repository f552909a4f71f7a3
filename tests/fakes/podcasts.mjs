// Podcast hosts: whatever a test puts on a host and path — feeds, audio with
// chosen types, lengths, byte ranges and truncations, chapter documents,
// redirects, and answers that stall before the headers or in the middle of the body.
//
// A route (plain JSON, so the control API can take it):
//   host, path                     where it answers (path compared with the query, then without)
//   status (200), headers {}       the answer's status and extra headers
//   body | bodyBase64 | size+fill  the bytes: a text, base64, or `size` bytes of `fill` repeated
//   contentType                    Content-Type
//   redirect                       a Location; the status defaults to 302
//   ranges                         honour a single "bytes=" Range (206 / 416)
//   gzip                           send the body gzip-encoded
//   headerDelayMs                  wait before the status line
//   bodyDelayMs, bodyDelayAfter    after bodyDelayAfter bytes (default half), wait
//   truncateAfter                  announce the whole length, send this many bytes, cut the connection
//   noLength                       announce no length (the body goes chunked)
//   rawHeaders [lines]             a hostile server: these header lines go out byte for byte
//                                  (bare CR included), no others, and the connection ends after
//                                  the body
import { gzipSync } from 'node:zlib';

export const defaultFill = 'abcdefghijklmnopqrstuvwxyz0123456789';

export function bodyOf(route) {
  if (route.bodyBase64 !== undefined) return Buffer.from(route.bodyBase64, 'base64');
  if (route.size !== undefined) return Buffer.alloc(route.size, route.fill ?? defaultFill);
  return Buffer.from(route.body ?? '', 'utf8');
}

function parseRange(header, length) {
  const m = /^bytes=(\d*)-(\d*)$/.exec(header.trim());
  if (!m || (m[1] === '' && m[2] === '')) return null;
  let start, end;
  if (m[1] === '') {
    start = Math.max(0, length - Number(m[2]));
    end = length - 1;
  } else {
    start = Number(m[1]);
    end = m[2] === '' ? length - 1 : Math.min(Number(m[2]), length - 1);
  }
  if (start >= length || start > end) return 'unsatisfiable';
  return { start, end };
}

export function createPodcasts() {
  const routes = new Map();
  const key = (host, path) => `${host.toLowerCase()} ${path}`;

  function handle(req, res, host, pending) {
    const pathname = req.url.split('?')[0];
    const route = routes.get(key(host, req.url)) ?? routes.get(key(host, pathname));
    if (!route) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    const later = (ms, fn) => {
      const t = setTimeout(() => { pending.delete(t); fn(); }, ms);
      pending.add(t);
      req.on('close', () => { clearTimeout(t); pending.delete(t); });
    };
    const answer = () => respond(req, res, route, later);
    if (route.headerDelayMs) later(route.headerDelayMs, answer);
    else answer();
  }

  function respond(req, res, route, later) {
    const headers = { ...(route.headers ?? {}) };
    if (route.contentType) headers['Content-Type'] = route.contentType;
    if (route.redirect !== undefined) {
      res.writeHead(route.status ?? 302, { ...headers, Location: route.redirect, 'Content-Length': '0' });
      res.end();
      return;
    }
    let body = bodyOf(route);
    let status = route.status ?? 200;
    if (route.rawHeaders) {
      // Node refuses such values in writeHead, so the head is written on the socket itself.
      const head = [`HTTP/1.1 ${status} X`, ...route.rawHeaders, 'Connection: close', '', ''].join('\r\n');
      res.socket.end(Buffer.concat([Buffer.from(head, 'latin1'), req.method === 'HEAD' ? Buffer.alloc(0) : body]));
      return;
    }
    if (route.ranges) {
      headers['Accept-Ranges'] = 'bytes';
      const range = req.headers.range ? parseRange(req.headers.range, body.length) : null;
      if (range === 'unsatisfiable') {
        res.writeHead(416, { ...headers, 'Content-Range': `bytes */${body.length}`, 'Content-Length': '0' });
        res.end();
        return;
      }
      if (range) {
        headers['Content-Range'] = `bytes ${range.start}-${range.end}/${body.length}`;
        body = body.subarray(range.start, range.end + 1);
        status = 206;
      }
    }
    if (route.gzip) {
      body = gzipSync(body);
      headers['Content-Encoding'] = 'gzip';
    }
    if (!route.noLength) headers['Content-Length'] = String(body.length);
    res.writeHead(status, headers);
    if (req.method === 'HEAD') {
      res.end();
      return;
    }
    if (route.truncateAfter !== undefined) {
      res.write(body.subarray(0, route.truncateAfter), () => res.socket?.destroy());
      return;
    }
    if (route.bodyDelayMs) {
      const cut = Math.min(route.bodyDelayAfter ?? Math.floor(body.length / 2), body.length);
      res.write(body.subarray(0, cut));
      later(route.bodyDelayMs, () => res.end(body.subarray(cut)));
      return;
    }
    res.end(body);
  }

  return {
    handle,
    setRoutes(list) {
      for (const r of list) routes.set(key(r.host, r.path), r);
    },
    reset() { routes.clear(); },
  };
}

// Builders for tests written in JavaScript.
const xmlEscape = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

// description (channel and item) is written as text, so markup in it arrives as
// the feed's own words; transcripts: [{ url, type }] of an item.
export function rss({ title = 'Fake podcast', author = '', image = '', description = '', items = [] } = {}) {
  const item = (i) => [
    '<item>',
    i.title !== undefined ? `<title>${xmlEscape(i.title)}</title>` : '',
    i.guid ? `<guid>${xmlEscape(i.guid)}</guid>` : '',
    i.link ? `<link>${xmlEscape(i.link)}</link>` : '',
    i.description ? `<description>${xmlEscape(i.description)}</description>` : '',
    ...(i.transcripts ?? []).map((t) => `<podcast:transcript url="${xmlEscape(t.url)}" type="${xmlEscape(t.type)}"/>`),
    i.pubDate ? `<pubDate>${xmlEscape(i.pubDate)}</pubDate>` : '',
    i.duration ? `<itunes:duration>${xmlEscape(i.duration)}</itunes:duration>` : '',
    i.url ? `<enclosure url="${xmlEscape(i.url)}" type="${xmlEscape(i.type ?? 'audio/mpeg')}" length="0"/>` : '',
    i.chaptersUrl ? `<podcast:chapters url="${xmlEscape(i.chaptersUrl)}" type="application/json+chapters"/>` : '',
    '</item>',
  ].join('');
  return '<?xml version="1.0" encoding="UTF-8"?>\n' +
    '<rss version="2.0" xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd" ' +
    'xmlns:podcast="https://podcastindex.org/namespace/1.0"><channel>' +
    `<title>${xmlEscape(title)}</title>` +
    (author ? `<itunes:author>${xmlEscape(author)}</itunes:author>` : '') +
    (description ? `<description>${xmlEscape(description)}</description>` : '') +
    (image ? `<itunes:image href="${xmlEscape(image)}"/>` : '') +
    items.map(item).join('') + '</channel></rss>';
}

export const feedRoute = (host, path, xml) => ({ host, path, contentType: 'application/rss+xml', body: xml });
export const audioRoute = (host, path, { size, contentType = 'audio/mpeg', ...rest }) =>
  ({ host, path, contentType, size, ranges: true, ...rest });
export const chaptersRoute = (host, path, doc) =>
  ({ host, path, contentType: 'application/json+chapters', body: JSON.stringify(doc) });

// hops redirects: path/1 -> path/2 -> ... -> path/hops -> final.
export function redirectChain(host, path, hops, final) {
  const routes = [];
  for (let i = 1; i <= hops; i++) {
    routes.push({ host, path: `${path}/${i}`, redirect: i === hops ? final : `https://${host}${path}/${i + 1}` });
  }
  return routes;
}
