// Starts the real server binary on a free loopback port with the simulated
// radio and a throw-away HOME, and drives a headless Chromium against it.
// The Windows build (a .exe) runs under Wine, in the caller's WINEPREFIX.
//
//   const server = await startServer();      // TAVRIN_SERVER_BIN overrides the binary, as does { bin }
//   await server.json('POST', '/api/devices/fake-trainer', { power: 200 });
//   await server.stop();
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const SERVER_BIN = process.env.TAVRIN_SERVER_BIN || join(REPO, 'build', 'tavrin-ble-server');

function freePort() {
  return new Promise((ok, fail) => {
    const probe = createServer();
    probe.once('error', fail);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => ok(port));
    });
  });
}

export const pause = (ms) => new Promise((ok) => setTimeout(ok, ms));

// Checks `predicate` (which may be async) every few milliseconds until it
// holds; fails after `timeoutMs`. For state that nothing announces.
export async function until(predicate, timeoutMs = 5000, what = 'condition') {
  const deadline = Date.now() + timeoutMs;
  while (!(await predicate())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await pause(20);
  }
}

// Wine hands a program the APPDATA of its prefix, not the caller's: the
// store is kept in the throw-away home through the data-directory setting.
const underWine = (bin) => bin.endsWith('.exe');
const wineEnvironment = (home) => ({ TAVRIN_DATA_DIR: `Z:${home.replaceAll('/', '\\')}`, WINEDEBUG: '-all' });

export async function startServer({ env = {}, bin = SERVER_BIN, startTimeoutMs } = {}) {
  const wine = underWine(bin);
  // Wine takes seconds to start a program on a busy machine.
  startTimeoutMs ??= wine ? 60000 : 15000;
  const port = await freePort();
  const home = await mkdtemp(join(tmpdir(), 'tavrin-interop-'));
  const args = ['serve', '--port', String(port)];
  const child = spawn(wine ? 'wine' : bin, wine ? [bin, ...args] : args, {
    env: { ...process.env, HOME: home, TAVRIN_BLE_BACKEND: 'sim', ...(wine ? wineEnvironment(home) : {}), ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  // The tail of the server's output, for failure messages.
  let output = '';
  const keep = (chunk) => { output = (output + chunk).slice(-20000); };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  let exited = null;
  const exit = new Promise((ok) => child.once('exit', (code, signal) => { exited = { code, signal }; ok(); }));
  child.once('error', (e) => { exited = { error: e.message }; });

  const url = `http://127.0.0.1:${port}`;
  const server = {
    url,
    port,
    home,
    output: () => output,
    // How the process ended ({ code, signal }), or null while it runs.
    exited: () => exited,
    // JSON request to the server: { status, body } with the body parsed when it is JSON.
    async json(method, path, body, timeoutMs = 30000) {
      const res = await fetch(url + path, {
        method,
        headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(timeoutMs),
      });
      const text = await res.text();
      let parsed = text;
      try { parsed = JSON.parse(text); } catch { /* left as text */ }
      return { status: res.status, body: parsed };
    },
    async stop() {
      if (!exited) {
        child.kill('SIGTERM');
        const stopped = await Promise.race([exit.then(() => true), pause(3000).then(() => false)]);
        if (!stopped) {
          child.kill('SIGKILL');
          await exit;
        }
      }
      await rm(home, { recursive: true, force: true });
    },
  };

  const answeredOrEnded = async () => {
    if (exited) return true;
    try {
      return (await fetch(url + '/health', { signal: AbortSignal.timeout(1000) })).ok;
    } catch {
      return false;  // not listening yet
    }
  };
  try {
    await until(answeredOrEnded, startTimeoutMs, '/health');
  } catch {
    await server.stop();
    throw new Error(`${bin} did not answer /health within ${startTimeoutMs} ms\n${output}`);
  }
  if (exited) {
    await rm(home, { recursive: true, force: true });
    throw new Error(`${bin} ended before answering /health: ${JSON.stringify(exited)}\n${output}`);
  }
  return server;
}

// Headless Chromium from Debian. The machine has no internet: the flags keep
// Chromium from reaching out for updates, sync and the like. Playwright starts
// every launch with a new empty profile (its own --user-data-dir) and removes
// it on close.
export async function launchChromium() {
  const { chromium } = await import('playwright-core');
  return chromium.launch({
    executablePath: process.env.CHROMIUM_BIN || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}
