// The official socket.io-client against our Socket.IO server, in its three
// transport set-ups, with events emitted from a server thread, across a
// server restart, beside a stray second WebSocket, and while many clients
// join during emits; raw Engine.IO clients for the connect timeout.  Run: node --test tests/interop/socketio_client.test.mjs
// (SIO_TEST_SERVER names the server program; default build/tests/sio_test_server).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { join } from 'node:path';
import { io } from 'socket.io-client';
import WebSocket from 'ws';
import { REPO, pause, until } from './server_harness.mjs';

const SERVER = process.env.SIO_TEST_SERVER || join(REPO, 'build', 'tests', 'sio_test_server');

// Starts the test server; resolves once it listens.
async function startServer({ port = 0, args = [] } = {}) {
  const child = spawn(SERVER, ['--port', String(port), ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  let output = '';
  child.stdout.setEncoding('utf8');
  const listening = new Promise((ok, fail) => {
    child.stdout.on('data', (chunk) => {
      output += chunk;
      const match = output.match(/listening (\d+)/);
      if (match) ok(Number(match[1]));
    });
    child.once('exit', (code) => fail(new Error(`server exited with ${code}`)));
  });
  const bound = await listening;
  const url = `http://127.0.0.1:${bound}`;
  return {
    port: bound,
    url,
    async json(method, path, body) {
      const res = await fetch(url + path, {
        method,
        headers: { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      assert.equal(res.status, 200, `${method} ${path}`);
      return res.json();
    },
    async kill() {
      if (child.exitCode !== null) return;
      child.kill('SIGKILL');
      await once(child, 'exit');
    },
  };
}

function connect(url, options = {}) {
  return io(url, { forceNew: true, reconnectionDelay: 100, reconnectionDelayMax: 200, ...options });
}

// Every event of `name` the socket receives, in order.
function collect(socket, name) {
  const got = [];
  socket.on(name, (data) => got.push(data));
  return got;
}

const setups = [
  { name: 'default transports (polling, then upgrade)', options: {}, transport: 'websocket' },
  { name: 'WebSocket only', options: { transports: ['websocket'] }, transport: 'websocket' },
  { name: 'polling only', options: { transports: ['polling'] }, transport: 'polling' },
];

for (const setup of setups) {
  test(`${setup.name}: receives events from a server thread in order`, async () => {
    const server = await startServer();
    const socket = connect(server.url, setup.options);
    try {
      const ticks = collect(socket, 'tick');
      await once(socket, 'connect');
      await until(() => socket.io.engine.transport.name === setup.transport, 5000, `${setup.transport} transport`);
      await until(async () => (await server.json('GET', '/stats')).clients === 1, 5000, 'the join');

      // Device ids keep their colons in event names.
      const measured = once(socket, 'device:AA:BB:measurements');
      await server.json('POST', '/emit', { event: 'tick', count: 300, data: { power: 200 } });
      await server.json('POST', '/emit', { event: 'device:AA:BB:measurements', count: 1, data: { heartRate: 61 } });
      const [measurement] = await measured;
      assert.deepEqual(measurement, { heartRate: 61, seq: 0 });
      assert.deepEqual(ticks.map((t) => t.seq), [...Array(300).keys()]);
      assert.equal(ticks[299].power, 200);
      assert.equal(socket.io.engine.transport.name, setup.transport);

      socket.disconnect();
      await until(async () => (await server.json('GET', '/stats')).sessions === 0, 5000, 'no session left');
    } finally {
      socket.close();
      await server.kill();
    }
  });
}

test('stays connected across server pings and answers them', async () => {
  const server = await startServer({ args: ['--ping-interval', '100', '--ping-timeout', '400'] });
  const sockets = [connect(server.url), connect(server.url, { transports: ['polling'] })];
  try {
    const disconnects = [];
    for (const s of sockets) s.on('disconnect', (reason) => disconnects.push(reason));
    await Promise.all(sockets.map((s) => once(s, 'connect')));
    let pings = 0;
    sockets[0].io.engine.on('ping', () => { pings += 1; });
    await until(() => pings >= 10, 5000, 'ten pings');
    assert.deepEqual(disconnects, []);
    assert.equal((await server.json('GET', '/stats')).clients, 2);
  } finally {
    for (const s of sockets) s.close();
    await server.kill();
  }
});

test('reconnects after the server restarts and receives events again', async () => {
  let server = await startServer();
  const { port } = server;
  const socket = connect(server.url);
  try {
    const ticks = collect(socket, 'tick');
    await once(socket, 'connect');
    const firstId = socket.id;
    const gone = once(socket, 'disconnect');
    await server.kill();
    await gone;

    const back = once(socket, 'connect');
    server = await startServer({ port });
    await back;
    assert.notEqual(socket.id, firstId);
    await server.json('POST', '/emit', { event: 'tick', count: 3 });
    await until(() => ticks.length === 3, 5000, 'events after the restart');
  } finally {
    socket.close();
    await server.kill();
  }
});

test('a second WebSocket for an upgraded session is opened and closed at once; the first carries on', async () => {
  const server = await startServer();
  const socket = connect(server.url);
  try {
    const ticks = collect(socket, 'tick');
    await once(socket, 'connect');
    await until(() => socket.io.engine.transport.name === 'websocket', 5000, 'the upgrade');

    const stray = new WebSocket(`${server.url.replace('http', 'ws')}/socket.io/?EIO=4&transport=websocket&sid=${socket.io.engine.id}`);
    const frames = [];
    stray.on('message', (data) => frames.push(String(data)));
    let opened = false;
    stray.on('open', () => { opened = true; });
    const outcome = await new Promise((ok) => {
      stray.on('unexpected-response', (request, response) => ok({ status: response.statusCode }));
      stray.on('error', (e) => ok({ error: e.message }));
      stray.on('close', (code) => ok({ opened, code }));
    });
    assert.deepEqual(outcome, { opened: true, code: 1000 });
    assert.deepEqual(frames, []);

    await server.json('POST', '/emit', { event: 'tick', count: 3 });
    await until(() => ticks.length === 3, 5000, 'events on the first WebSocket');
    assert.equal(socket.connected, true);
    assert.equal(socket.io.engine.transport.name, 'websocket');
    assert.deepEqual(await server.json('GET', '/stats'), { sessions: 1, clients: 1 });
  } finally {
    socket.close();
    await server.kill();
  }
});

// Raw Engine.IO clients that answer every ping but never send the Socket.IO
// CONNECT; each resolves with the pings it answered once the server ends it.
const silentClients = {
  async websocket(url) {
    const ws = new WebSocket(`${url.replace('http', 'ws')}/socket.io/?EIO=4&transport=websocket`);
    let pings = 0;
    ws.on('message', (data) => {
      if (String(data) === '2') {
        pings += 1;
        ws.send('3');
      }
    });
    await once(ws, 'close');
    return pings;
  },
  async polling(url) {
    const base = `${url}/socket.io/?EIO=4&transport=polling`;
    const open = await (await fetch(base)).text();
    const { sid } = JSON.parse(open.slice(1));
    let pings = 0;
    for (;;) {
      const res = await fetch(`${base}&sid=${sid}`, { signal: AbortSignal.timeout(10000) });
      if (res.status !== 200) return pings;
      const packets = (await res.text()).split('\x1e');
      if (packets.includes('1')) return pings;
      for (const packet of packets.filter((p) => p === '2')) {
        pings += 1;
        await fetch(`${base}&sid=${sid}`, { method: 'POST', body: '3', headers: { 'Content-Type': 'text/plain' } });
      }
    }
  },
};

test('a session that never sends CONNECT is closed after the connect timeout, pings or not', async () => {
  const connectTimeoutMs = 600;
  const server = await startServer({ args: ['--connect-timeout', String(connectTimeoutMs), '--ping-interval', '50', '--ping-timeout', '5000'] });
  const joined = connect(server.url);
  try {
    await once(joined, 'connect');
    const started = Date.now();
    const answered = await Promise.all(Object.values(silentClients).map((client) => client(server.url)));
    const elapsed = Date.now() - started;
    // Ended while answering pings, so by the connect timeout, not the heartbeat.
    for (const pings of answered) assert.ok(pings >= 3, `answered ${pings} pings`);
    assert.ok(elapsed >= connectTimeoutMs - 50, `closed after ${elapsed} ms`);
    // A client that joined stays.
    assert.equal(joined.connected, true);
    await until(async () => (await server.json('GET', '/stats')).sessions === 1, 5000, 'only the joined session left');
    assert.equal((await server.json('GET', '/stats')).clients, 1);
  } finally {
    joined.close();
    await server.kill();
  }
});

test('every client receives each event emitted after its accept, while many join during emits', async () => {
  const server = await startServer();
  const count = 40;
  // The test server stamps its events on the same clock.
  const monotonicMs = () => Number(process.hrtime.bigint()) / 1e6;
  const clients = [];
  // A steady stream from a server thread, each event stamped when emitted.
  const streaming = server.json('POST', '/emit', { event: 'tick', count: 1500, intervalMs: 2 });
  try {
    for (let i = 0; i < count; i += 1) {
      const socket = connect(server.url, { transports: i % 2 ? ['websocket'] : ['polling', 'websocket'] });
      const client = { socket, ticks: collect(socket, 'tick'), hellos: collect(socket, 'hello') };
      clients.push(client);
      // As the front end does: it asks the backend to act the moment it is
      // connected, and the backend emits right away.
      client.done = once(socket, 'connect').then(async () => {
        client.acceptedAt = monotonicMs();
        await server.json('POST', '/emit', { event: 'hello', count: 1, data: { from: i } });
      });
      await pause(10);
    }
    await Promise.all(clients.map((c) => c.done));
    await streaming;
    for (const [i, { ticks, hellos }] of clients.entries()) {
      await until(() => ticks.at(-1)?.seq === 1499, 10000, `client ${i}: the last tick`);
      await until(() => hellos.some((h) => h.from === i), 10000, `client ${i}: its own hello`);
    }
    const emittedAt = new Map(clients.flatMap((c) => c.ticks.map((t) => [t.seq, t.emittedAt])));
    for (const [i, { ticks, acceptedAt }] of clients.entries()) {
      // In order and without a gap from the first tick on, and no tick
      // before the first was emitted after the client saw its accept.
      const seqs = ticks.map((t) => t.seq);
      assert.deepEqual(seqs, [...Array(seqs.length).keys()].map((k) => k + seqs[0]), `client ${i}`);
      const missed = emittedAt.get(seqs[0] - 1);
      assert.ok(missed === undefined || missed <= acceptedAt,
        `client ${i} missed tick ${seqs[0] - 1}, emitted ${missed - acceptedAt} ms after its accept`);
    }
  } finally {
    for (const { socket } of clients) socket.close();
    await server.kill();
  }
});
