// The two pages in a real browser against the real server on the simulated
// radio.  Run: node --test tests/interop/pages.test.mjs
// (TAVRIN_SERVER_BIN names the binary; default build/tavrin-ble-server).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium, startServer, until } from './server_harness.mjs';
import { streamDescription } from './stream_description.mjs';

let server;
let browser;
let stream;

before(async () => {
  // The server's own waits (scan window, set-up pause, simulated emit
  // interval) run five times faster; the page's polling keeps real time.
  server = await startServer({ env: { TAVRIN_TIME_SCALE: '0.2' } });
  browser = await launchChromium();
  stream = await streamDescription(server);
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// A fresh page that records everything that went wrong in it, a live
// event its description does not describe among them.
async function open(path) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()} (${m.location().url})`); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`));
  stream.watch(page, problems);
  if (server.exited()) assert.fail(`the server ended ${JSON.stringify(server.exited())}:\n${server.output()}`);
  const response = await page.goto(server.url + path);
  return { page, problems, response };
}

const tile = (page, name) => page.locator(`#tile-${name} dd span`);

// Waits until a tile's value matches `pattern`, and answers it.
async function tileShows(page, name, pattern, timeout = 10000) {
  await tile(page, name).filter({ hasText: pattern }).waitFor({ timeout });
  return tile(page, name).textContent();
}

async function startSimulated(page) {
  await page.getByRole('button', { name: 'Start simulated trainer and HRM' }).click();
  await page.locator('#sim-out.ok').waitFor({ timeout: 15000 });
}

test('both pages load cleanly and every control has a name', async () => {
  for (const path of ['/trainer-ui', '/supported-devices']) {
    const { page, problems, response } = await open(path);
    assert.equal(response.status(), 200, path);
    assert.match(response.headers()['content-type'], /^text\/html;\s*charset=utf-8$/i, path);
    if (path === '/trainer-ui') {
      // The first status refresh and the live stream have answered.
      await page.locator('#chip-backend b').filter({ hasText: /^(ok|starting|degraded|error)$/ }).waitFor();
      await page.locator('#chip-live b').filter({ hasText: /^connected$/ }).waitFor();
    }
    const unnamed = await page.evaluate(() => [...document.querySelectorAll('input, select, button, a')]
      .filter((el) => !(el.labels?.length || el.getAttribute('aria-label') || el.textContent.trim()))
      .map((el) => el.outerHTML));
    assert.deepEqual(unnamed, [], `${path}: controls without an accessible name`);
    await page.waitForTimeout(500);  // nothing may go wrong in a page left alone
    assert.deepEqual(problems, [], path);
    await page.close();
  }
});

test('the live stream drives power, cadence and heart rate; the poll adds speed and distance', async () => {
  const { page, problems } = await open('/trainer-ui');
  // Without the measurement route only the live stream can fill the tiles.
  await page.route('**/api/trainer/*/measurements', (route) => route.abort());
  await startSimulated(page);
  assert.equal(await tileShows(page, 'power', /^150$/), '150');
  assert.equal(await tileShows(page, 'cadence', /^86$/), '86');
  // The simulated monitor follows the simulated trainer: 80 + 0.2 × 150.
  assert.equal(await tileShows(page, 'hr', /^110$/), '110');
  assert.equal(await tile(page, 'speed').textContent(), '—', 'the live payload carries no speed');

  await page.unroute('**/api/trainer/*/measurements');
  assert.equal(await tileShows(page, 'speed', /^5\.0$/), '5.0');
  await tileShows(page, 'distance', /^\d+(\.\d+)?$/);

  // The live stream is always a record ahead of the poll; the distance tile
  // must still follow every newer poll, not keep the first value it got.
  const metres = async () => {
    const [, value, unit] = (await page.locator('#tile-distance dd').textContent()).match(/^([\d.]+)(k?m)$/);
    return Number(value) * (unit === 'km' ? 1000 : 1);
  };
  let distance = await metres();
  for (let i = 0; i < 3; i++) {
    const before = distance;
    await until(async () => (distance = await metres()) > before, 10000, `the distance tile grows past ${before} m`);
  }

  const samples = async () => Number((await page.locator('#plot-summary').textContent()).match(/^(\d+) samples/)?.[1] ?? 0);
  const first = await samples();
  await until(async () => (await samples()) >= first + 2, 8000, 'two more plot samples');
  assert.ok(await page.locator('#plot canvas').count() > 0, 'the plot is drawn');

  // Away from the cursor the legend shows the newest sample.
  const legend = () => page.locator('#plot .u-legend .u-series .u-value').allTextContents();
  await page.mouse.move(0, 0);
  const [time, ...values] = await legend();
  assert.match(time, /^\d\d:\d\d:\d\d$/);
  assert.deepEqual(values, ['150 W', '86 rpm', '110 bpm']);

  // The samples spread over the plot: the oldest one sits at its left edge,
  // not at the right of an empty five-minute frame.
  const over = await page.locator('#plot .u-over').boundingBox();
  await page.mouse.move(over.x + 2, over.y + over.height / 2);
  await until(async () => (await legend())[0] !== time, 5000, 'the legend follows the cursor');
  const point = await page.locator('#plot .u-cursor-pt').first().boundingBox();
  assert.ok(point.x + point.width / 2 - over.x < over.width * 0.05,
    `the oldest sample is drawn at ${Math.round(point.x - over.x)} px of ${Math.round(over.width)}`);
  assert.deepEqual(problems.filter((p) => !p.includes('net::ERR_FAILED')), []);
  await page.close();
});

test('a page opened mid-ride fills every tile from the snapshot, speed and distance included', async () => {
  assert.equal((await server.json('POST', '/api/devices/fake-trainer', { mode: 'steady_state', power: 150 })).status, 200);
  await until(async () => (await server.json('GET', '/api/trainer/fake-trainer/measurements')).status === 200, 10000,
    'the simulated trainer measuring');
  const page = await browser.newPage();
  // Neither the poll nor the live payload carries speed and distance: only
  // the snapshot can fill those tiles.
  await page.route('**/api/trainer/*/measurements', (route) => route.abort());
  await page.goto(server.url + '/trainer-ui');
  assert.equal(await tileShows(page, 'speed', /^5\.0$/), '5.0');
  await tileShows(page, 'distance', /^\d+(\.\d+)?$/);
  assert.equal(await tileShows(page, 'power', /^150$/), '150');
  await page.close();
});

test('trainer commands from the page reach the simulated trainer', async () => {
  const { page, problems } = await open('/trainer-ui');
  await startSimulated(page);
  await page.locator('#trainer').filter({ has: page.locator('option[value="fake-trainer"]') }).waitFor();
  const paramsLog = async () => (await server.json('GET', '/api/devices/fake-trainer/params-log')).body;

  const cases = [
    { label: 'Slope (%)', value: '2.5', submit: 'Set slope', out: '#slope-out', said: 'Slope updated: 2.5 %',
      check: async () => assert.equal((await paramsLog()).at(-1).grade_pct, 250) },
    { label: 'Slope (%)', step: 'Lower slope by 0.5 percent', out: '#slope-out', said: 'Slope updated: 2 %',
      check: async () => assert.equal((await paramsLog()).at(-1).grade_pct, 200) },
    { label: 'Slope (%)', value: '-3.5', submit: 'Enter', out: '#slope-out', said: 'Slope updated: -3.5 %',
      check: async () => assert.equal((await paramsLog()).at(-1).grade_pct, -350) },
    { label: 'ERG target power (W)', value: '230', submit: 'Set power', out: '#erg-out', said: 'Target power updated: 230 W',
      check: async () => assert.equal(await tileShows(page, 'power', /^230$/), '230') },
    { label: 'ERG target power (W)', step: 'Raise target power by 10 W', out: '#erg-out', said: 'Target power updated: 240 W',
      check: async () => assert.equal(await tileShows(page, 'power', /^240$/), '240') },
    { label: 'Resistance level', value: '12', submit: 'Set resistance', out: '#resistance-out', said: 'Resistance updated: level 12',
      check: async () => {} },
  ];
  for (const c of cases) {
    const before = (await paramsLog()).length;
    if (c.submit === 'Enter') {
      const field = page.getByLabel(c.label, { exact: true });
      await field.fill(c.value);
      await field.press('Enter');
    } else if (c.value !== undefined) {
      await page.getByLabel(c.label, { exact: true }).fill(c.value);
      await page.getByRole('button', { name: c.submit }).click();
    } else {
      await page.getByRole('button', { name: c.step }).click();
    }
    await page.locator(`${c.out}.ok`).filter({ hasText: c.said }).waitFor({ timeout: 5000 });
    await c.check();
    if (c.label === 'Slope (%)') assert.equal((await paramsLog()).length, before + 1, `${c.said}: one command sent`);
  }
  assert.deepEqual(problems, []);
  await page.close();
});

test('the ride panel stores the settings and shows the grades and the guard live', async () => {
  const { page, problems } = await open('/trainer-ui');
  await startSimulated(page);
  await page.locator('#trainer').filter({ has: page.locator('option[value="fake-trainer"]') }).waitFor();
  const climb = page.getByLabel('Climb factor (%)');
  await until(async () => (await climb.inputValue()) === '100', 10000, 'the stored settings in the panel');
  await climb.fill('50');
  await page.getByLabel('Guard below (rpm)').fill('40');
  await page.getByRole('button', { name: 'Save ride settings' }).click();
  await page.locator('#ride-out.ok').filter({ hasText: 'Ride settings saved' }).waitFor({ timeout: 5000 });
  const stored = (await server.json('GET', '/api/trainer/fake-trainer/ride-settings')).body;
  assert.equal(stored.climb_factor_pct, 50);

  await page.getByLabel('Slope (%)', { exact: true }).fill('6');
  await page.getByRole('button', { name: 'Set slope' }).click();
  await page.locator('#ride-state').filter({ hasText: 'road 6.00 %, sent 3.00 %' }).waitFor({ timeout: 5000 });
  assert.equal((await server.json('GET', '/api/devices/fake-trainer/params-log')).body.at(-1).grade_pct, 300);

  // The simulated rider pedals below 100 rpm: with the threshold there the guard takes over.
  await page.getByLabel('Guard below (rpm)').fill('100');
  await page.getByRole('button', { name: 'Save ride settings' }).click();
  await page.getByLabel('ERG target power (W)').fill('220');
  await page.getByRole('button', { name: 'Set power' }).click();
  await page.locator('#ride-state').filter({ hasText: 'commanded 50 W of 220 W' })
    .filter({ has: page.locator('.guard-released') }).waitFor({ timeout: 15000 });
  assert.deepEqual(problems, []);
  await page.close();
});

test('the selected trainer\'s ranges bound the command inputs', async () => {
  const { page, problems } = await open('/trainer-ui');
  await startSimulated(page);
  const erg = page.getByLabel('ERG target power (W)');
  await until(async () => (await erg.getAttribute('max')) === '2000', 10000, 'the ERG input bounded by the trainer');
  assert.equal(await erg.getAttribute('min'), '0');
  assert.equal(await page.locator('#erg-form small.range').textContent(), '0 to 2000 W');
  assert.equal(await page.getByLabel('Slope (%)').getAttribute('min'), '-20');
  assert.deepEqual(problems, []);
  await page.close();
});

test('failures are shown in words and device names stay plain text', async () => {
  const { page } = await open('/trainer-ui');
  await startSimulated(page);
  await page.locator('#controls:not([disabled])').waitFor();

  const cases = [
    { answer: { status: 500, contentType: 'application/json', body: '{"error": "Trainer fake-trainer not connected / not ready"}' },
      shown: 'Not set: Trainer fake-trainer not connected / not ready' },
    { answer: { status: 500, contentType: 'application/json', body: '{"error": ""}' }, shown: /Not set: the backend timed out/ },
    { answer: { status: 502, contentType: 'text/plain', body: 'Bad gateway' }, shown: /Not set: HTTP 502/ },
    { answer: 'abort', shown: 'Not set: the backend is not reachable' },
  ];
  for (const c of cases) {
    await page.route('**/api/trainer/*/slope', (route) => (c.answer === 'abort' ? route.abort() : route.fulfill(c.answer)));
    await page.getByRole('button', { name: 'Set slope' }).click();
    await page.locator('#slope-out.err').filter({ hasText: c.shown }).waitFor({ timeout: 5000 });
    await page.unroute('**/api/trainer/*/slope');
  }

  const name = '<img src=x onerror="window.injected=1">KICKR';
  await page.route('**/api/devices', (route) => route.fulfill({
    contentType: 'application/json',
    body: JSON.stringify([{ id: 'AA:BB:CC:DD:EE:FF', name, type: 'trainer', connected: false,
      connection_status: { id: 'AA:BB:CC:DD:EE:FF', type: 'trainer', state: 'waiting', attempt: 3,
        next_attempt_at: null, last_error: '<b>refused</b>', next_attempt_in_s: null },
      settings: {}, auto_reconnect: true }]),
  }));
  const row = page.locator('#devices-body tr').filter({ hasText: 'AA:BB:CC:DD:EE:FF' });
  await row.waitFor({ timeout: 5000 });
  assert.equal(await row.locator('td').first().textContent(), name);
  assert.match(await row.textContent(), /Waiting to reconnect \(pass 3\)Last error: <b>refused<\/b>/);
  assert.equal(await page.locator('#devices-body img, #devices-body b').count(), 0);
  assert.equal(await page.evaluate(() => window.injected), undefined);
  await page.close();
});

test('a scan lists the simulated radio\'s devices and a connected one shows its values', { timeout: 150000 }, async () => {
  const { page, problems } = await open('/trainer-ui');
  // The simulated devices would otherwise compete for the tiles.
  await page.getByRole('button', { name: 'Stop them' }).click();
  try {
    // Under a sanitizer on two busy cores this once ran past 15 s; a failure
    // now tells what the page and the server said.
    await page.locator('#sim-out.ok').filter({ hasText: 'stopped' }).waitFor({ timeout: 30000 });
  } catch (e) {
    e.message += `\nthe page said: ${await page.locator('#sim-out').textContent()}\n${problems.join('\n')}`
      + `\nthe server's output:\n${server.output().slice(-4000)}`;
    throw e;
  }

  await page.getByLabel('Look for').selectOption('all');
  await page.getByRole('button', { name: 'Scan', exact: true }).click();
  await page.locator('#scan-table').waitFor({ state: 'visible', timeout: 30000 });
  const found = await page.locator('#scan-body tr').evaluateAll((rows) => rows.map((r) => ({
    name: r.cells[0].textContent, type: r.cells[1].textContent, id: r.cells[2].textContent })));
  const heard = found.filter((d) => !d.id.startsWith('fake-'));
  assert.ok(heard.length > 0, `the scan found the simulated radio's devices: ${JSON.stringify(found)}`);

  // A trainer that takes targets first: the simulated power meter also counts as a trainer.
  const device = heard.find((d) => d.type === 'Trainer' && /FTMS/.test(d.name)) || heard.find((d) => d.type === 'Trainer')
    || heard.find((d) => d.type === 'Heart-rate monitor');
  assert.ok(device, `a trainer or a heart-rate monitor among ${JSON.stringify(heard)}`);
  await page.getByRole('button', { name: `Connect ${device.name} as ${device.type}` }).click();

  const saved = page.locator('#devices-body tr').filter({ hasText: device.id });
  await saved.filter({ hasText: /Connected/ }).waitFor({ timeout: 30000 });
  const sourceTile = device.type === 'Trainer' ? 'power' : 'hr';
  await tileShows(page, sourceTile, /^-?\d+$/, 15000);
  assert.match(await page.locator('#sources').textContent(), new RegExp(device.name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));

  // The link's data age, and the target the backend holds and gives back
  // after a drop.
  const age = saved.locator('.age');
  await age.filter({ hasText: /^(<1|\d+) s ago$/ }).waitFor({ timeout: 10000 });
  // Back with its driver ready: before that, a change of its settings would
  // stop the reconnect that is setting it up.
  const backOnline = () => until(async () => (await server.json('GET', '/api/status')).body.connected_devices
    .some((d) => d.id === device.id) && (device.type !== 'Trainer'
    || (await server.json('GET', `/api/trainer/${device.id}/capabilities`)).status === 200), 30000,
  `${device.name} connected again`);
  const takesTargets = device.type === 'Trainer'
    && (await server.json('GET', `/api/trainer/${device.id}/capabilities`)).body.erg?.supported;
  if (takesTargets) {
    await page.getByLabel('ERG target power (W)', { exact: true }).fill('230');
    await page.getByRole('button', { name: 'Set power' }).click();
    await page.locator('#target').filter({ hasText: 'Target held: ERG 230 W' }).waitFor({ timeout: 10000 });
    assert.equal((await server.json('POST', `/api/sim/devices/${device.id}/drop`)).status, 200);
    await backOnline();
    await page.locator('#target').filter({ hasText: 'Target held: ERG 230 W' }).waitFor({ timeout: 10000 });
  }

  // A device whose link hangs is marked stale; once the watchdog is back on
  // it recycles the link (the device is reconnecting until the link carries
  // data again) and the data is fresh again.
  const faults = (body) => server.json('POST', `/api/sim/devices/${device.id}/faults`, body);
  const preferences = (body) => server.json('POST', '/api/device-preferences', body);
  assert.equal((await preferences({ silent_link_reconnect_s: 0 })).status, 200);
  assert.equal((await faults({ hung: true })).status, 200);
  await age.filter({ hasText: /^stale: no data for \d+ s$/ }).waitFor({ timeout: 20000 });
  assert.equal((await preferences({ silent_link_reconnect_s: 10 })).status, 200);
  await until(async () => (await server.json('GET', '/api/status')).body.reconnect_statuses
    .some((s) => s.id === device.id), 30000, `${device.name} recycled`);
  assert.equal((await faults({ hung: false })).status, 200);
  await age.filter({ hasText: /^(<1|\d+) s ago$/ }).waitFor({ timeout: 30000 });

  // The Bluetooth chip follows the adapter.
  const chip = page.locator('#chip-bluetooth');
  assert.equal((await server.json('POST', '/api/sim/radio/power', { on: false })).status, 200);
  await chip.filter({ hasText: /Bluetooth: off \(.*powered off.*\)/ }).waitFor({ timeout: 10000 });
  assert.match(await chip.getAttribute('class'), /\berr\b/);
  assert.equal((await server.json('POST', '/api/sim/radio/power', { on: true })).status, 200);
  await chip.filter({ hasText: /^Bluetooth: on$/ }).waitFor({ timeout: 10000 });
  await backOnline();

  // The connect request marks it for auto-reconnect once the link is up, so
  // the row may show "Connected" a moment before the switch turns on.
  const autoSwitch = saved.getByRole('switch');
  await saved.locator('input[role=switch]:checked').waitFor({ timeout: 10000 });
  await autoSwitch.click();
  const marked = async () => (await server.json('GET', '/api/devices')).body
    .find((d) => d.id === device.id && typeName(d.type) === device.type).auto_reconnect;
  await until(async () => (await marked()) === false, 5000, 'auto-reconnect switched off');

  await saved.getByRole('button', { name: /^Disconnect / }).click();
  await saved.filter({ hasText: /Not connected/ }).waitFor({ timeout: 30000 });
  assert.deepEqual(problems, []);
  await page.close();
});

function typeName(type) {
  return { trainer: 'Trainer', hrm: 'Heart-rate monitor', csc: 'Speed/cadence sensor', power: 'Power meter' }[type] ?? type;
}

test('the Calibrate button runs a spin-down with live progress, and a failure is shown in words', async () => {
  const ftms = 'C0:FF:EE:00:00:04';
  assert.equal((await server.json('POST', `/api/devices/${ftms}/connect`, { type: 'trainer' })).status, 200);
  const { page, problems } = await open('/trainer-ui');
  await page.locator('#trainer').selectOption(ftms);
  const kind = page.getByLabel('Calibration');
  await kind.locator('option[value="spin_down"]').waitFor({ state: 'attached', timeout: 15000 });
  const out = page.locator('#calibration-out');
  const seen = [];
  await page.exposeFunction('calibrationSaid', (text) => seen.push(text));
  await page.evaluate(() => new MutationObserver(() => window.calibrationSaid(
    document.getElementById('calibration-out').textContent)).observe(
    document.getElementById('calibration-out'), { childList: true, characterData: true, subtree: true }));

  await page.getByRole('button', { name: 'Calibrate' }).click();
  await out.filter({ hasText: 'Calibration done: spin-down time 2650 ms' }).waitFor({ timeout: 15000 });
  assert.ok(seen.some((t) => /^Speed up to 26\.0 km\/h to 34\.0 km\/h/.test(t)), seen.join(' | '));
  assert.ok(seen.some((t) => t.startsWith('Stop pedalling and coast')), seen.join(' | '));
  assert.equal(await page.getByRole('button', { name: 'Cancel calibration' }).isHidden(), true);
  const kept = (await server.json('GET', '/api/devices')).body.find((d) => d.id === ftms);
  assert.equal(kept.calibration.spin_down.spin_down_time_ms, 2650);

  // A rider who never gets fast enough: the trainer gives up and says so.
  assert.equal((await server.json('POST', `/api/sim/devices/${ftms}/faults`, { spin_down: 'never_fast' })).status, 200);
  await page.getByRole('button', { name: 'Calibrate' }).click();
  await page.getByRole('button', { name: 'Cancel calibration' }).waitFor({ timeout: 5000 });
  await page.locator('#calibration-out.err').filter({ hasText: 'Calibration failed: The trainer reported a spin-down error' })
    .waitFor({ timeout: 15000 });
  assert.equal(await page.getByRole('button', { name: 'Calibrate' }).isEnabled(), true);
  assert.deepEqual(problems, []);
  await page.close();
  await server.json('POST', `/api/sim/devices/${ftms}/faults`, { spin_down: 'none' });
  await server.json('POST', `/api/devices/${ftms}/disconnect`);
});
