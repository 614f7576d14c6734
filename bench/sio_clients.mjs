// The client side of bench/run's side-by-side part: the same program
// measures the backend and the reference server. Passive subscribers, as the
// front end's live views are: they only listen.
//
//   node bench/sio_clients.mjs URL CLIENTS websocket|default WARMUP_MS WINDOW_MS OUT_FILE
//
// Connects CLIENTS socket.io-client sockets (WebSocket only, or the default
// polling-then-upgrade, measured once every socket has upgraded), prints
// "recording" when its window starts and "done" when the figures are in
// OUT_FILE: every arrival in the window as [client, event, CLOCK_MONOTONIC ns,
// the payload's "ts"],
// the window's bounds on that clock, the last payload of each event, and
// how many sockets disconnected.
import { writeFileSync } from 'node:fs';
import { io } from 'socket.io-client';

const [url, count, transports, warmupMs, windowMs, out] = process.argv.slice(2);
const now = () => Number(process.hrtime.bigint());
const pause = (ms) => new Promise((ok) => setTimeout(ok, ms));

const arrivals = [];
const shapes = {};
let recording = false;
let disconnects = 0;
const sockets = [];
for (let i = 0; i < Number(count); i += 1) {
  const socket = io(url, {
    forceNew: true,
    reconnection: false,
    transports: transports === 'websocket' ? ['websocket'] : ['polling', 'websocket'],
  });
  socket.onAny((event, data) => {
    if (recording) arrivals.push([i, event, now(), data?.ts]);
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
await pause(Number(warmupMs));
const start = now();
recording = true;
console.log('recording');
await pause(Number(windowMs));
recording = false;
const end = now();
writeFileSync(out, JSON.stringify({ arrivals, start, end, shapes, disconnects }));
for (const s of sockets) s.close();
console.log('done');
process.exit(0);
