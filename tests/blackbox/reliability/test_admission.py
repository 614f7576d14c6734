"""Trainer commands and the reads a ride polls are admitted apart from the
workflows: hundreds of connects waiting on the radio, enough to fill their
own bound, never make a power, slope or grade command, or the status, answer
503."""
import selectors
import socket
import time

from conftest import assert_serving, wait_for

FTMS = "C0:FF:EE:00:00:04"
ABSENT = "C0:FF:EE:00:0F:0F"  # nothing advertises it: each connect waits out its 30 s timeout
WAITING_CONNECTS = 320


class ParkedRequests:
    """`count` raw HTTP requests sent at once, each on a connection of its
    own, read as their answers come without ever waiting on one."""

    def __init__(self, port, count, method, path, body):
        raw = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n{body}").encode()
        self.selector = selectors.DefaultSelector()
        self.received = {}
        for _ in range(count):
            connection = socket.create_connection(("127.0.0.1", port), timeout=10)
            connection.sendall(raw)
            connection.setblocking(False)
            self.received[connection] = b""
            self.selector.register(connection, selectors.EVENT_READ)

    def pump(self, seconds=0.05):
        for key, _ in self.selector.select(seconds):
            chunk = key.fileobj.recv(65536)
            self.received[key.fileobj] += chunk
            if not chunk:
                self.selector.unregister(key.fileobj)

    def answers(self):
        """The status lines and bodies of the answers that have come."""
        self.pump(0)
        out = []
        for data in self.received.values():
            if b"\r\n\r\n" in data:
                head, body = data.split(b"\r\n\r\n", 1)
                out.append((head.split(b"\r\n", 1)[0].decode(), body.decode()))
        return out

    def close(self):
        for connection in self.received:
            connection.close()
        self.selector.close()


def assert_only_refused(answers):
    assert answers and all(line.endswith(" 503 Service Unavailable") and body == '{"error":"Server busy"}'
                           for line, body in answers), answers[:3]
    assert len(answers) < WAITING_CONNECTS


def test_commands_and_status_are_served_while_connects_fill_their_bound(make_backend):
    backend = make_backend()
    assert backend.post(f"/api/devices/{FTMS}/connect", json={"type": "trainer"}).ok
    wait_for(lambda: backend.get(f"/api/trainer/{FTMS}/measurements").ok, what="the trainer's first measurement")
    connects = ParkedRequests(backend.port, WAITING_CONNECTS, "POST", f"/api/devices/{ABSENT}/connect",
                              '{"type": "hrm"}')
    try:
        # The workflows' bound is reached: the connects beyond it are refused
        # at once, and those within it wait on the radio.
        wait_for(lambda: connects.answers(), timeout=15, what="a connect refused")
        assert_only_refused(connects.answers())

        slowest = 0.0
        for round_ in range(20):
            watts = 150 + round_
            for path, body, message in [
                    (f"/api/trainer/{FTMS}/slope", {"grade": 1.5}, "Slope updated"),
                    ("/api/trainer/grade", {"grade": 2.5}, "Grade updated"),
                    (f"/api/trainer/{FTMS}/power", {"watts": watts}, "Target power updated")]:
                started = time.monotonic()
                r = backend.post(path, json=body, timeout=10)
                slowest = max(slowest, time.monotonic() - started)
                assert (r.status_code, r.json()) == (200, {"message": message}), (path, round_, r.text)
            status = backend.get("/api/status", timeout=10)
            assert status.status_code == 200, status.text
            trainer = next(d for d in status.json()["connected_devices"] if d["id"] == FTMS)
            assert trainer["target"] == {"mode": "erg", "value": watts}, trainer
            assert backend.get("/api/devices", timeout=10).status_code == 200
            assert backend.get(f"/api/trainer/{FTMS}/measurements", timeout=10).status_code == 200

        # The connects were waiting all along: none has been answered but
        # with 503, and one more workflow is still refused.
        refused = connects.answers()
        assert_only_refused(refused)
        extra = backend.post(f"/api/devices/{ABSENT}/connect", json={"type": "hrm"}, timeout=10)
        assert (extra.status_code, extra.json()) == (503, {"error": "Server busy"})
    finally:
        connects.close()
    assert_serving(backend)
    print(f"{WAITING_CONNECTS} connects: {WAITING_CONNECTS - len(refused)} waiting, {len(refused)} answered 503; "
          f"60 commands and 20 status reads meanwhile, the slowest command {slowest * 1000:.0f} ms")
