"""Many HTTP and Socket.IO clients at once while simulated devices stream:
every answer is right, nothing hangs, memory stays flat. Bounded in time
(LOAD_SECONDS, default 20) and loopback only."""
import os
import random
import socket
import threading
import time

import requests
import socketio

from conftest import assert_serving

HRM, CSC, POWER, FTMS = "C0:FF:EE:00:00:01", "C0:FF:EE:00:00:02", "C0:FF:EE:00:00:03", "C0:FF:EE:00:00:04"
DEVICES = {HRM: "hrm", CSC: "cadence", POWER: "power", FTMS: "trainer"}
SECONDS = float(os.environ.get("LOAD_SECONDS", "20"))
HTTP_CLIENTS, SIO_CLIENTS = 64, 50


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def http_client(backend, stop, failures, served):
    session = requests.Session()
    calls = [
        lambda: session.get(backend.url + "/api/status", timeout=30),
        lambda: session.get(f"{backend.url}/api/hrm/{HRM}/measurements", timeout=30),
        lambda: session.get(f"{backend.url}/api/trainer/{FTMS}/measurements", timeout=30),
        lambda: session.post(f"{backend.url}/api/trainer/{FTMS}/power", json={"watts": random.randint(100, 300)},
                             timeout=30),
    ]
    while not stop.is_set():
        try:
            r = random.choice(calls)()
            if not r.ok:
                failures.append((r.request.url, r.status_code, r.text[:200]))
            served.append(1)
        except requests.RequestException as e:
            failures.append(repr(e))


def sio_client(backend, stop, failures, index):
    kind = index % 3  # 0: steady, 1: slow reader, 2: drops its socket abruptly
    while not stop.is_set():
        client = socketio.Client(reconnection=False)
        if kind == 1:
            client.on("*", lambda *_: time.sleep(0.2))  # a client that is slow to read
        try:
            client.connect(backend.url, wait_timeout=10, transports=["websocket"])
        except socketio.exceptions.ConnectionError as e:
            failures.append(f"socket.io connect: {e}")
            return
        stop.wait(random.uniform(0.5, 2.0))
        if kind == 2:
            # Gone without a close frame, as a killed browser tab would be.
            transport = client.eio.ws.sock if client.eio.ws else None
            if transport:
                transport.shutdown(socket.SHUT_RDWR)
            client.eio.disconnect(abort=True)
        else:
            client.disconnect()


def test_http_and_socketio_clients_while_four_devices_stream(backend):
    for address, device_type in DEVICES.items():
        r = backend.post(f"/api/devices/{address}/connect", json={"type": device_type})
        assert r.ok, r.text
    stop = threading.Event()
    failures, served = [], []
    threads = [threading.Thread(target=http_client, args=(backend, stop, failures, served), daemon=True)
               for _ in range(HTTP_CLIENTS)]
    threads += [threading.Thread(target=sio_client, args=(backend, stop, failures, i), daemon=True)
                for i in range(SIO_CLIENTS)]
    for t in threads:
        t.start()

    time.sleep(SECONDS / 4)  # warm-up: pools, caches and buffers reach their size
    warm = rss_kb(backend.proc.pid)
    time.sleep(SECONDS * 3 / 4)  # the load itself
    end = rss_kb(backend.proc.pid)
    stop.set()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads), "a client hung"
    assert failures == [], failures[:5]
    assert len(served) > HTTP_CLIENTS
    assert end < warm * 1.25 + 8192, (warm, end)
    assert_serving(backend)
    print(f"served {len(served)} requests; RSS {warm} kB after warm-up, {end} kB at the end")
