#!/usr/bin/env node
// Stands in for the browser: records its arguments and what happens to it in
// FAKE_BROWSER_LOG, and behaves as FAKE_BROWSER_MODE says:
//   wait (default)     stays open until SIGTERM, then ends with status 0
//   stubborn           ignores SIGTERM (so it has to be killed)
//   close-after:MS     the user closes the window after MS milliseconds
//   fail-after:MS      ends with status 3 after MS milliseconds
//   quit               opens the address and asks the program to quit
import fs from 'node:fs';
import http from 'node:http';

const log = process.env.FAKE_BROWSER_LOG;
const mode = process.env.FAKE_BROWSER_MODE || 'wait';
const note = (event) => fs.appendFileSync(log, JSON.stringify(event) + '\n');
note({ event: 'start', args: process.argv.slice(2), pid: process.pid });

function get(url, headers) {
  return new Promise((resolve, reject) => {
    http.get(url, { headers, agent: false }, (res) => {
      res.resume();
      res.on('end', () => resolve(res));
    }).on('error', reject);
  });
}

process.on('SIGTERM', () => {
  note({ event: 'SIGTERM' });
  if (mode !== 'stubborn') process.exit(0);
});
setInterval(() => {}, 1000);

const [kind, ms] = mode.split(':');
if (kind === 'close-after') setTimeout(() => process.exit(0), Number(ms));
if (kind === 'fail-after') setTimeout(() => process.exit(3), Number(ms));
if (kind === 'quit') {
  const app = process.argv.find((a) => a.startsWith('--app=')).slice(6);
  const u = new URL(app);
  const hand = await get(app, {});
  const cookie = hand.headers['set-cookie'][0].split(';')[0];
  const req = http.request({ host: u.hostname, port: u.port, method: 'POST', path: '/api/exit', agent: false,
    headers: { Cookie: cookie, Origin: u.origin } }, (res) => { res.resume(); note({ event: 'exit', status: res.statusCode }); });
  req.end();
}
