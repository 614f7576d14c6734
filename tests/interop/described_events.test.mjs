// The official socket.io client against the real server on the simulated
// radio: every event it receives while simulated devices stream and change
// is the one its description says.  Run: node --test tests/interop/described_events.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { io } from 'socket.io-client';
import { startServer, until } from './server_harness.mjs';
import { streamDescription } from './stream_description.mjs';

let server;
let stream;

before(async () => {
  server = await startServer({ env: { TAVRIN_TIME_SCALE: '0.2' } });
  stream = await streamDescription(server);
});

after(async () => {
  await server?.stop();
});

test('the description tells a wrong payload and an unknown event', () => {
  assert.deepEqual(stream.check('device_update', [{}]), []);
  assert.match(stream.check('device_update', [{ id: 'x' }]).join('\n'), /additional properties/);
  assert.match(stream.check('device:fake-hrm:measurements', [{ ts: 1, heartRate: '61' }]).join('\n'), /heartRate/);
  assert.match(stream.check('tick', [{}]).join('\n'), /no channel/);
});

for (const transports of [['websocket'], ['polling']]) {
  test(`every event over ${transports[0]} is described`, async () => {
    const client = io(server.url, { transports, reconnection: false, forceNew: true });
    const received = [];
    client.onAny((event, ...args) => received.push([event, args]));
    try {
      await new Promise((ok, fail) => { client.once('connect', ok); client.once('connect_error', fail); });
      for (const [path, body] of [['/api/devices/fake-trainer', { mode: 'sine_wave', power: 200 }],
        ['/api/devices/fake-hrm', { base_hr: 90 }], ['/api/devices/fake-trainer/stream'], ['/api/devices/fake-hrm/stream']]) {
        assert.equal((await server.json('POST', path, body)).status, 200, path);
      }
      const names = () => new Set(received.map(([event]) => event));
      await until(() => names().has('device:fake-trainer:measurements') && names().has('device:fake-hrm:measurements'),
        10000, 'measurements of both simulated devices');
      assert.equal((await server.json('POST', '/api/devices/fake-hrm/disconnect')).status, 200);
      await until(() => names().has('device_update'), 10000, 'a device_update');
      assert.deepEqual(received.flatMap(([event, args]) => stream.check(event, args)), []);
    } finally {
      client.close();
    }
  });
}
