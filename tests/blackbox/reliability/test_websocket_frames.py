"""WebSocket clients that ping the server while they do not read, then read
slowly while they go on pinging, against the built backend while
simulated devices stream. Once the server's socket buffers are full and
its writes are cut short, every byte the clients get still parses as
whole frames: valid UTF-8 text, pongs that answer their pings in order,
the close frame last. Raw sockets, so that no client library between the
server and the check repairs or hides a frame."""
import base64
import json
import os
import socket
import struct
import threading
import time

from conftest import assert_serving

DEVICES = {"C0:FF:EE:00:00:01": "hrm", "C0:FF:EE:00:00:02": "cadence", "C0:FF:EE:00:00:03": "power",
           "C0:FF:EE:00:00:04": "trainer"}
TEXT, CLOSE, PING, PONG = 0x1, 0x8, 0x9, 0xA
# Pings sent before the client reads anything: their pongs alone (127
# bytes each) are more than the server's socket buffer holds at most by
# the kernel's default (4 MB) and the client's.
FLOOD = 40_000


def server_send_queue(server_port, client_port):
    """Bytes that the server's side of the connection has written and the
    client has not taken (the kernel's table of IPv4 TCP sockets)."""
    with open("/proc/net/tcp") as f:
        for line in f.read().splitlines()[1:]:
            fields = line.split()
            local, remote = (int(a.split(":")[1], 16) for a in fields[1:3])
            if (local, remote) == (server_port, client_port):
                return int(fields[4].split(":")[0], 16)
    return 0


def client_frame(opcode, payload):
    mask = os.urandom(4)
    n = len(payload)
    length = bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n)
    key = (mask * (n // 4 + 1))[:n]
    masked = (int.from_bytes(payload, "little") ^ int.from_bytes(key, "little")).to_bytes(n, "little")
    return bytes([0x80 | opcode]) + length + mask + masked


def split_frame(data, at):
    """The frame at `at` (opcode, payload, where the next one starts), or
    None while it is not all there. Asserts what a frame from the server
    must be: final, no reserved bit, unmasked, a known opcode."""
    if len(data) - at < 2:
        return None
    first, second = data[at], data[at + 1]
    assert first & 0xF0 == 0x80, f"a frame that is not final or has a reserved bit set ({first:#x}) at byte {at}"
    assert second & 0x80 == 0, f"a masked frame from the server at byte {at}"
    assert first & 0x0F in (TEXT, CLOSE, PONG), f"opcode {first & 0x0F:#x} at byte {at}"
    length, header = second & 0x7F, 2
    if length >= 126:
        header = 4 if length == 126 else 10
        if len(data) - at < header:
            return None
        length = int.from_bytes(data[at + 2:at + header], "big")
    if len(data) - at < header + length:
        return None
    return first & 0x0F, bytes(data[at + header:at + header + length]), at + header + length


class RawWebSocket:
    """A WebSocket client on a plain socket: the opening handshake, masked
    frames out, and every frame in, checked as it becomes whole."""

    def __init__(self, port, path="/socket.io/?EIO=4&transport=websocket"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
                          .encode())
        response = b""
        while b"\r\n\r\n" not in response:
            response += self.sock.recv(4096)
        head, rest = response.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 101 "), head
        self.pending = bytearray(rest)  # bytes of a frame not yet whole
        self.frames = []
        self.take()

    def send(self, opcode, payload):
        self.sock.sendall(client_frame(opcode, payload))

    def take(self):
        at = 0
        while (frame := split_frame(self.pending, at)) is not None:
            self.frames.append(frame[:2])
            at = frame[2]
        del self.pending[:at]

    def read(self, size=65536):
        """One read; the number of bytes it got (0 at the end)."""
        chunk = self.sock.recv(size)
        self.pending += chunk
        self.take()
        return len(chunk)

    def read_text(self):
        while not self.frames:
            self.read()
        opcode, payload = self.frames.pop(0)
        assert opcode == TEXT, (opcode, payload)
        return payload.decode()


def check_stream(frames, pings):
    """The frames a client got after its accept, up to the close frame
    that ends them; the Socket.IO events they carried."""
    assert frames and frames[-1] == (CLOSE, struct.pack(">H", 1000)), frames[-1:]
    events, pongs = [], []
    for opcode, payload in frames[:-1]:
        assert opcode != CLOSE, "a close frame before the last"
        if opcode == PONG:
            pongs.append(payload)
            continue
        text = payload.decode("utf-8")  # strict: a torn frame is seldom valid UTF-8
        assert text.startswith("42") or text == "2", text[:80]
        if text.startswith("42"):
            events.append(json.loads(text[2:]))
    # Pongs answer pings in their order; a ping may share the pong of a
    # later one, and the last is always answered.
    waiting = iter(pings)
    for pong in pongs:
        assert pong in waiting, f"a pong that answers no ping in order: {pong[:24]!r}"
    assert pongs and pongs[-1] == pings[-1], "the last ping has no pong"
    return events


def ping_while_not_reading_then_slowly(port, name, outcome):
    ws = RawWebSocket(port)
    assert ws.read_text().startswith("0{")
    ws.send(TEXT, b"40")
    assert ws.read_text().startswith("40{")
    pings = []

    def ping():
        payload = f"{name}-{len(pings)}-".encode().ljust(125, b"p")
        pings.append(payload)
        return client_frame(PING, payload)

    # The flood, without reading: the server's pongs fill the socket
    # buffers, and the live stream's frames meet a full socket among them.
    for _ in range(FLOOD // 1000):
        ws.sock.sendall(b"".join(ping() for _ in range(1000)))
    time.sleep(0.5)
    outcome["queued"] = server_send_queue(port, ws.sock.getsockname()[1])
    # A slow reader that goes on pinging.
    deadline = time.monotonic() + 1.5
    while time.monotonic() < deadline:
        ws.read(2048)
        ws.sock.sendall(ping())
        time.sleep(0.002)
    # It reads until its last ping is answered, then closes.
    seen = 0
    while (PONG, pings[-1]) not in ws.frames[seen:]:
        seen = len(ws.frames)
        ws.read()
    ws.send(CLOSE, struct.pack(">H", 1000))
    while ws.read():
        pass
    assert not ws.pending, f"the stream ends inside a frame: {bytes(ws.pending[:40])!r}"
    outcome["events"] = check_stream(ws.frames, pings)


def run_clients(port, check_events):
    outcomes = {f"client{i}": {} for i in range(3)}
    failures = []

    def run(name):
        try:
            ping_while_not_reading_then_slowly(port, name, outcomes[name])
        except Exception as e:  # reported by the test below
            failures.append(f"{name}: {e!r}")

    threads = [threading.Thread(target=run, args=(name,)) for name in outcomes]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not failures, failures
    for name, outcome in outcomes.items():
        # The server had more for the client than the client's buffer held:
        # its writes were cut short.
        assert outcome["queued"] > 256 * 1024, f"{name}: the server never had to wait ({outcome['queued']} bytes)"
        check_events(name, outcome["events"])


def test_clients_that_ping_while_reading_slowly_get_whole_frames(backend):
    for address, device_type in DEVICES.items():
        assert backend.post(f"/api/devices/{address}/connect", json={"type": device_type}).ok

    def check(name, events):
        names = {event[0] for event in events}
        assert any(n.endswith(":measurements") for n in names), f"{name}: no measurements among {names}"

    run_clients(backend.port, check)
    assert_serving(backend)


def test_long_frames_cut_short_are_finished_before_a_pong(sio_server):
    stop = threading.Event()

    def feed():
        # Frames of 24 kB with characters of two and four bytes, so that a
        # frame torn by a pong is invalid UTF-8 or gets the wrong length.
        data = {"text": "é🚲" * 4000}
        while not stop.is_set():
            sio_server.emit("long", 20, data)
            stop.wait(0.05)

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        def check(name, events):
            assert events and all(event[0] == "long" for event in events), name
            seqs = [event[1]["seq"] for event in events]
            assert all(b == (a + 1) % 20 for a, b in zip(seqs, seqs[1:])), f"{name}: events missing or out of order"

        run_clients(sio_server.port, check)
    finally:
        stop.set()
        feeder.join()
