// The official socket.io-client against the real server on the simulated
// radio: a connected heart-rate strap's measurements arrive live on each
// transport set-up, a connect and a disconnect are announced, and a
// disconnected device streams no more, and every event is the one the
// stream's description says.  Run: node --test tests/interop/live_stream.test.mjs
// (TAVRIN_SERVER_BIN names the binary, the Windows build's .exe too).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { io } from 'socket.io-client';
import { pause, startServer, until } from './server_harness.mjs';
import { streamDescription } from './stream_description.mjs';

const SETUPS = [
  { name: 'WebSocket only', options: { transports: ['websocket'] }, transport: 'websocket' },
  { name: 'polling only', options: { transports: ['polling'] }, transport: 'polling' },
  { name: 'polling upgraded to WebSocket', options: {}, transport: 'websocket' },
];

let server;
let strap;
let described;

before(async () => {
  // The simulated devices notify 20 times faster than real ones.
  server = await startServer({ env: { TAVRIN_TIME_SCALE: '0.05' } });
  const { status, body } = await server.json('POST', '/api/devices/scan', { type: 'hrm' }, 60000);
  assert.equal(status, 200, JSON.stringify(body));
  strap = body[0].id;
  described = await streamDescription(server);
});

after(async () => {
  await server?.stop();
});

// Every event the socket receives, in order, as [name, data].
function record(socket) {
  const events = [];
  socket.onAny((name, data) => events.push([name, data]));
  return events;
}

const count = (events, name) => events.filter(([event]) => event === name).length;

for (const setup of SETUPS) {
  test(`${setup.name}: a connected strap streams live until it is disconnected`, async () => {
    const socket = io(server.url, { forceNew: true, reconnection: false, ...setup.options });
    try {
      const events = record(socket);
      await until(() => socket.connected, 30000, 'the connect');
      await until(() => socket.io.engine.transport.name === setup.transport, 30000, `the ${setup.transport} transport`);

      const connected = await server.json('POST', `/api/devices/${strap}/connect`, { type: 'hrm' }, 60000);
      assert.deepEqual(connected, { status: 200, body: { message: 'Device connected' } });
      const stream = `device:${strap}:measurements`;
      await until(() => count(events, stream) >= 5, 30000, `five events ${stream}`);
      assert.ok(count(events, 'device_update') >= 1, 'the connect is announced');
      const beats = events.filter(([name]) => name === stream).map(([, data]) => data);
      for (const data of beats) {
        assert.ok(data.heartRate > 0, JSON.stringify(data));
        assert.equal(typeof data.ts, 'number', JSON.stringify(data));
      }
      const stamps = beats.map((data) => data.ts);
      assert.deepEqual(stamps, [...stamps].sort((a, b) => a - b), 'in the order they were measured');

      const updates = count(events, 'device_update');
      const disconnected = await server.json('POST', `/api/devices/${strap}/disconnect`, undefined, 60000);
      assert.deepEqual(disconnected, { status: 200, body: { message: 'Device disconnected' } });
      await until(() => count(events, 'device_update') > updates, 30000, 'the disconnect announced');
      // Whatever was on its way when the link closed has arrived by now.
      await pause(500);
      const streamed = count(events, stream);
      await pause(1000);  // 20 measurements' time at this scale
      assert.equal(count(events, stream), streamed, 'a disconnected strap streams no more');
      assert.ok(socket.connected, 'the client stayed connected throughout');
      assert.deepEqual(events.flatMap(([name, data]) => described.check(name, [data])), []);
    } finally {
      socket.close();
    }
  });
}
