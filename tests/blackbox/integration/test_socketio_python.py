"""The Python socketio client (Debian python3-socketio) against our
Socket.IO server: each transport set-up, events emitted from a server
thread arriving in order, and no session left behind.

Run: /usr/bin/python3 -m pytest tests/blackbox/integration/test_socketio_python.py
(SIO_TEST_SERVER names the server program; default build/tests/sio_test_server).
"""
import asyncio
import threading

import pytest
import socketio

from conftest import SioServer, wait_for


@pytest.mark.parametrize("transports, expected", [
    (None, "websocket"),
    (["websocket"], "websocket"),
    (["polling"], "polling"),
])
def test_receives_events_in_order_on_each_transport(sio_server, transports, expected):
    # The asyncio client hands the messages to its handlers in the order they
    # arrived; the threaded client runs each handler in a thread of its own,
    # so the order of its handlers' calls is not the order on the wire.
    async def receive():
        client = socketio.AsyncClient(reconnection=False)
        ticks, measurements = [], []
        done = asyncio.Event()

        @client.on("tick")
        def on_tick(data):
            ticks.append(data["seq"])
            if len(ticks) == 300:
                done.set()

        client.on("device:AA:BB:measurements", measurements.append)
        await client.connect(sio_server.url, transports=transports, wait_timeout=5)
        try:
            assert client.transport() == expected
            # The server's HTTP calls block: off the loop, which keeps receiving.
            await asyncio.to_thread(wait_for, lambda: sio_server.stats()["clients"] == 1)
            await asyncio.to_thread(sio_server.emit, "tick", 300, {"power": 200})
            await asyncio.to_thread(sio_server.emit, "device:AA:BB:measurements", 1, {"heartRate": 61})
            try:
                await asyncio.wait_for(done.wait(), 10)
            except asyncio.TimeoutError:
                pytest.fail(f"received {len(ticks)} of 300")
            assert ticks == list(range(300))
            await asyncio.to_thread(wait_for, lambda: measurements == [{"heartRate": 61, "seq": 0}])
        finally:
            await client.disconnect()

    asyncio.run(receive())
    wait_for(lambda: sio_server.stats() == {"sessions": 0, "clients": 0})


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
