// The reference for bench/run's side-by-side part: the official socket.io
// 4.x server (npm `socket.io`, default options) emitting what the backend's
// four simulated devices emit: each device's event with the payload shape
// the backend sends, every 50 ms, stamped just before its emit.
//
//   node bench/reference_server.mjs SHAPES_FILE STAMPS_FILE
//
// SHAPES_FILE is {"<event>": payload}, as the client program saw them from
// the backend. Prints "listening <port>"; when its standard input closes it
// writes {"<address>": [[CLOCK_MONOTONIC ns, wall clock ms], ...]} to
// STAMPS_FILE and ends.
import { createServer } from 'node:http';
import { readFileSync, writeFileSync } from 'node:fs';
import { Server } from 'socket.io';

const [shapesFile, stampsFile] = process.argv.slice(2);
const shapes = JSON.parse(readFileSync(shapesFile, 'utf8'));
const NOTIFY_INTERVAL_MS = 50;

const http = createServer();
const io = new Server(http, { cors: { origin: '*' } });
const stamps = {};

http.listen(0, '127.0.0.1', () => {
  for (const [event, payload] of Object.entries(shapes)) {
    const address = event.split(':').slice(1, 7).join(':');
    stamps[address] = [];
    setInterval(() => {
      const ts = Date.now();
      stamps[address].push([Number(process.hrtime.bigint()), ts]);
      io.emit(event, { ...payload, ts });
    }, NOTIFY_INTERVAL_MS);
  }
  console.log(`listening ${http.address().port}`);
});

process.stdin.resume();
process.stdin.on('end', () => {
  writeFileSync(stampsFile, JSON.stringify(stamps));
  process.exit(0);
});
