// The client side of bench/run's side-by-side part: the same program
// measures the backend and the reference server. Passive subscribers, as the
// front end's live views are: they only listen. bench/run starts several of
// these processes for many clients, each with its share, so that no one
// Node event loop reading every socket sets the tail it measures.
//
//   node bench/sio_clients.mjs URL CLIENTS websocket|default OUT_FILE
//
// Connects CLIENTS socket.io-client sockets (WebSocket only, or the default
// polling-then-upgrade), prints "ready" once every socket is connected and
// upgraded, then reads one line "START END" from its standard input: the
// window, in CLOCK_MONOTONIC nanoseconds. It prints "done" when the figures
// are in OUT_FILE: every arrival in the window as [client, event,
// CLOCK_MONOTONIC ns, the payload's "ts"], the window's bounds, the last
// payload of each event, and how many sockets disconnected.
import { writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { io } from 'socket.io-client';

const [url, count, transports, out] = process.argv.slice(2);
const now = () => Number(process.hrtime.bigint());
const pause = (ms) => new Promise((ok) => setTimeout(ok, ms));

const arrivals = [];
const shapes = {};
let start = Infinity;
let end = -Infinity;
let disconnects = 0;
const sockets = [];
for (let i = 0; i < Number(count); i += 1) {
  const socket = io(url, {
    forceNew: true,
    reconnection: false,
    transports: transports === 'websocket' ? ['websocket'] : ['polling', 'websocket'],
  });
  socket.onAny((event, data) => {
    const at = now();
    if (at >= start && at <= end) arrivals.push([i, event, at, data?.ts]);
    shapes[event] = data;
  });
  socket.on('disconnect', () => { disconnects += 1; });
  sockets.push(socket);
}

const deadline = Date.now() + 30000;
while (!sockets.every((s) => s.connected && s.io.engine.transport.name === 'websocket')) {
  if (Date.now() > deadline) {
    console.error(`only ${sockets.filter((s) => s.connected).length} of ${count} clients connected and upgraded`);
    process.exit(1);
  }
  await pause(20);
}
console.log('ready');
const lines = createInterface({ input: process.stdin })[Symbol.asyncIterator]();
[start, end] = (await lines.next()).value.split(' ').map(Number);
await pause(Math.max(0, (end - now()) / 1e6) + 10);
writeFileSync(out, JSON.stringify({ arrivals, start, end, shapes, disconnects }));
for (const s of sockets) s.close();
console.log('done');
process.exit(0);
