// The podcast directory: GET /search answers {resultCount, results} with the
// results a test set (for one search term, or for any); other paths get 404.
export function createDirectory() {
  let results = [];
  let byTerm = {};
  let status = 200;

  function handle(req, res) {
    const url = new URL(req.url, 'https://directory');
    if (url.pathname !== '/search') {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    const term = url.searchParams.get('term') ?? '';
    const list = byTerm[term] ?? results;
    const body = JSON.stringify({ resultCount: list.length, results: list });
    res.writeHead(status, { 'Content-Type': 'text/javascript; charset=utf-8', 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
  }

  return {
    handle,
    // { results: [...], byTerm: { term: [...] }, status }
    configure(c) {
      if (c.results) results = c.results;
      if (c.byTerm) byTerm = c.byTerm;
      if (c.status) status = c.status;
    },
    reset() { results = []; byTerm = {}; status = 200; },
  };
}
