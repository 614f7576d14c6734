// The executable copied alone into an empty directory serves the trainer
// page whole: its plot library and its live stream come from inside the
// program.  Run: node --test tests/interop/standalone.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { chmod, copyFile, mkdtemp, readdir, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { SERVER_BIN, launchChromium, startServer } from './server_harness.mjs';

let dir;
let server;
let browser;

before(async () => {
  dir = await mkdtemp(join(tmpdir(), 'tavrin-alone-'));
  const bin = join(dir, 'tavrin-ble-server');
  await copyFile(SERVER_BIN, bin);
  await chmod(bin, 0o755);
  server = await startServer({ bin });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

test('the trainer page loads from a lone executable without errors', async () => {
  assert.deepEqual(await readdir(dir), ['tavrin-ble-server']);
  const page = await browser.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`));
  page.on('response', (r) => { if (r.status() >= 400) problems.push(`${r.status()} for ${r.url()}`); });
  const response = await page.goto(server.url + '/trainer-ui');
  assert.equal(response.status(), 200);
  await page.locator('#chip-live b').filter({ hasText: /^connected$/ }).waitFor();
  assert.equal(await page.evaluate(() => typeof uPlot), 'function');
  assert.equal(await page.locator('#plot .uplot').count(), 1);
  assert.deepEqual(problems, []);
  await page.close();
});
