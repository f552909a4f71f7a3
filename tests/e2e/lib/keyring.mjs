// A throw-away Secret Service for the program: a private session bus
// (dbus-run-session) with gnome-keyring unlocked in it, its own home and
// runtime folders. The program runs on that bus through `env`; the session
// lasts until close().
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { tempDir } from './program.mjs';

// The daemon must own its bus name before the first secret-tool call: an
// earlier call makes the bus start a second, locked daemon.
const session = `
printf %s throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
i=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \\
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
  i=$((i + 1)); [ "$i" -gt 400 ] && exit 1
  sleep 0.05
done
echo "$DBUS_SESSION_BUS_ADDRESS"
exec cat >/dev/null
`;

export async function startKeyring() {
  const dir = tempDir('keyring-');
  const folders = {
    XDG_DATA_HOME: path.join(dir, 'share'),
    XDG_CONFIG_HOME: path.join(dir, 'config'),
    XDG_RUNTIME_DIR: path.join(dir, 'runtime'),
    HOME: path.join(dir, 'home'),
  };
  for (const f of Object.values(folders)) fs.mkdirSync(f, { mode: 0o700 });
  const child = spawn('dbus-run-session', ['--', 'sh', '-c', session], {
    env: { ...process.env, ...folders },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  // The bus and the daemon talk on standard error about what this machine
  // lacks (a system bus, a raised file limit); shown only when they fail.
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const ended = new Promise((resolve) => child.on('close', resolve));
  const address = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve(out.slice(0, nl));
    });
    child.on('error', reject);
    ended.then((status) => reject(new Error(`the keyring session ended with ${status} before it was ready: ${stderr}`)));
  });
  return {
    env: { ...folders, DBUS_SESSION_BUS_ADDRESS: address },
    async close() {
      child.stdin.end();
      await ended;
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
