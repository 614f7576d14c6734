// The snapshot a client of the live stream gets first, with the official
// socket.io-client against the real server on the simulated radio, in each
// transport set-up a front end uses.  Run: node --test tests/interop/snapshot.test.mjs
// (TAVRIN_SERVER_BIN names the binary; default build/tavrin-ble-server).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { io } from 'socket.io-client';
import { pause, startServer, until } from './server_harness.mjs';
import { streamDescription } from './stream_description.mjs';

let server;
let stream;

before(async () => {
  server = await startServer({ env: { TAVRIN_TIME_SCALE: '0.2' } });
  stream = await streamDescription(server);
  assert.equal((await server.json('POST', '/api/devices/fake-trainer', { mode: 'steady_state', power: 150 })).status, 200);
  assert.equal((await server.json('POST', '/api/devices/fake-hrm', { base_hr: 120 })).status, 200);
  await until(async () => (await server.json('GET', '/api/hrm/fake-hrm/measurements')).status === 200, 10000,
    'the simulated devices measuring');
});

after(async () => { await server?.stop(); });

// Every event the socket gets, in order, from before it connects.
function recorded(options) {
  const socket = io(server.url, { forceNew: true, reconnection: false, ...options });
  const events = [];
  socket.onAny((event, data) => events.push({ event, data }));
  return { socket, events };
}

const SETUPS = [
  { name: 'WebSocket only', options: { transports: ['websocket'] } },
  { name: 'polling only', options: { transports: ['polling'] } },
  { name: 'polling, then upgraded', options: {} },
];

for (const setup of SETUPS) {
  test(`${setup.name}: the first event is one snapshot of the status and every latest measurement`, async () => {
    const { socket, events } = recorded(setup.options);
    try {
      await until(() => events.length > 0, 10000, 'a first event');
      const [{ event, data }] = events;
      assert.equal(event, 'snapshot');
      const status = (await server.json('GET', '/api/status')).body;
      assert.deepEqual(Object.keys(data).sort(), ['measurements', 'status']);
      assert.deepEqual(Object.keys(data.status).sort(), Object.keys(status).sort());
      assert.equal(data.status.pid, status.pid);
      assert.deepEqual(data.status.connected_devices.map((d) => d.id).sort(), ['fake-hrm', 'fake-trainer']);
      // The maps the measurement routes answer, motion fields included.
      assert.deepEqual(Object.keys(data.measurements).sort(), ['fake-hrm', 'fake-trainer']);
      const trainer = data.measurements['fake-trainer'];
      assert.equal(trainer.power, 150);
      assert.ok('speed' in trainer && 'distance' in trainer, JSON.stringify(trainer));
      const polled = (await server.json('GET', '/api/trainer/fake-trainer/measurements')).body;
      assert.deepEqual(Object.keys(trainer).sort(), Object.keys(polled).sort());
      assert.ok(trainer.ts <= polled.ts);
      assert.ok(data.measurements['fake-hrm'].heartRate > 0);
      // One, and only one: later events are the live stream's; every one
      // is what the stream's description says.
      await pause(500);
      assert.equal(events.filter((e) => e.event === 'snapshot').length, 1);
      assert.deepEqual(events.flatMap((e) => stream.check(e.event, [e.data])), []);
    } finally {
      socket.close();
    }
  });
}

test('each connect of a client gets its own snapshot, and other clients get none', async () => {
  const first = recorded({ transports: ['websocket'] });
  await until(() => first.events.some((e) => e.event === 'snapshot'), 10000, 'the first client\'s snapshot');
  const second = recorded({ transports: ['websocket'] });
  await until(() => second.events.some((e) => e.event === 'snapshot'), 10000, 'the second client\'s snapshot');
  first.socket.disconnect();
  first.socket.connect();
  await until(() => first.events.filter((e) => e.event === 'snapshot').length === 2, 10000, 'a snapshot on reconnect');
  await pause(300);
  assert.equal(second.events.filter((e) => e.event === 'snapshot').length, 1);
  first.socket.close();
  second.socket.close();
});
