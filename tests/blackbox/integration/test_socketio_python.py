"""The Python socketio client (Debian python3-socketio) against our
Socket.IO server: each transport set-up, events emitted from a server
thread arriving in order, and no session left behind.

Run: /usr/bin/python3 -m pytest tests/blackbox/integration/test_socketio_python.py
(SIO_TEST_SERVER names the server program; default build/tests/sio_test_server).
"""
import os
import subprocess
import threading
from pathlib import Path

import pytest
import requests
import socketio

from conftest import wait_for

ROOT = Path(__file__).resolve().parents[3]
SERVER = Path(os.environ.get("SIO_TEST_SERVER", ROOT / "build" / "tests" / "sio_test_server"))


class SioServer:
    def __init__(self, *args):
        self.proc = subprocess.Popen([str(SERVER), "--port", "0", *args], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("listening "), line
        self.url = f"http://127.0.0.1:{int(line.split()[1])}"

    def emit(self, event, count, data=None):
        r = requests.post(self.url + "/emit", json={"event": event, "count": count, "data": data or {}}, timeout=10)
        assert r.status_code == 200

    def stats(self):
        return requests.get(self.url + "/stats", timeout=5).json()

    def stop(self):
        self.proc.kill()
        self.proc.wait()


@pytest.fixture
def server():
    s = SioServer()
    yield s
    s.stop()


@pytest.mark.parametrize("transports, expected", [
    (None, "websocket"),
    (["websocket"], "websocket"),
    (["polling"], "polling"),
])
def test_receives_events_in_order_on_each_transport(server, transports, expected):
    client = socketio.Client(reconnection=False)
    ticks = []
    done = threading.Event()

    @client.on("tick")
    def on_tick(data):
        ticks.append(data["seq"])
        if len(ticks) == 300:
            done.set()

    measurements = []
    client.on("device:AA:BB:measurements", lambda data: measurements.append(data))

    client.connect(server.url, transports=transports, wait_timeout=5)
    try:
        assert client.transport() == expected
        wait_for(lambda: server.stats()["clients"] == 1)
        server.emit("tick", 300, {"power": 200})
        server.emit("device:AA:BB:measurements", 1, {"heartRate": 61})
        assert done.wait(10), f"received {len(ticks)} of 300"
        assert ticks == list(range(300))
        wait_for(lambda: measurements == [{"heartRate": 61, "seq": 0}])
    finally:
        client.disconnect()
    wait_for(lambda: server.stats() == {"sessions": 0, "clients": 0})


def test_survives_many_server_pings():
    s = SioServer("--ping-interval", "50", "--ping-timeout", "200")
    client = socketio.Client(reconnection=False)
    disconnected = threading.Event()
    client.on("disconnect", disconnected.set)
    try:
        client.connect(s.url, wait_timeout=5)
        # Ten ping intervals: the client must have answered every ping.
        assert not disconnected.wait(0.5)
        assert s.stats()["clients"] == 1
        client.disconnect()
    finally:
        s.stop()
