// Writes pictures of the two pages to tests/interop/screenshots/, to look at
// the design: the trainer page with the simulated devices running and a scan
// done, at desktop and phone width, and the supported-devices page.
//
//   node tests/interop/screenshot.mjs            # starts its own server (TAVRIN_SERVER_BIN)
//   TAVRIN_URL=http://127.0.0.1:57321 node tests/interop/screenshot.mjs   # a running one
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { REPO, launchChromium, startServer } from './server_harness.mjs';

const out = join(REPO, 'tests', 'interop', 'screenshots');
await mkdir(out, { recursive: true });

const server = process.env.TAVRIN_URL ? { url: process.env.TAVRIN_URL, stop: async () => {} } : await startServer();
const browser = await launchChromium();
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(server.url + '/trainer-ui');
  await page.getByRole('button', { name: 'Start simulated trainer and HRM' }).click();
  const started = Date.now();
  await page.getByRole('button', { name: 'Scan', exact: true }).click();
  await page.locator('#scan-table').waitFor({ state: 'visible', timeout: 30000 });
  // Half a minute of samples, as a rider sees the plot shortly after starting.
  await page.waitForTimeout(Math.max(0, started + 30000 - Date.now()));
  await page.getByLabel('Slope (%)').fill('2.5');
  await page.getByRole('button', { name: 'Set slope' }).click();
  await page.locator('#slope-out').filter({ hasText: /\S/ }).waitFor();
  await page.screenshot({ path: join(out, 'trainer-ui.png'), fullPage: true });

  await page.setViewportSize({ width: 420, height: 900 });
  await page.waitForTimeout(500);
  await page.screenshot({ path: join(out, 'trainer-ui-narrow.png'), fullPage: true });

  const reference = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await reference.goto(server.url + '/supported-devices');
  await reference.screenshot({ path: join(out, 'supported-devices.png'), fullPage: true });
  console.log(`Screenshots in ${out}`);
} finally {
  await browser.close();
  await server.stop();
}
