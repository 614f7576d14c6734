"""What the calibration and trainer-status tests share: a backend whose
waits run four times faster, a Socket.IO client recording every event, and
the calls that drive the simulated trainers."""
import asyncio
import threading
import time

import pytest
import socketio

from conftest import wait_for

# Every wait of the server (and of the simulated rider) runs four times
# faster: a spin-down takes about 1.5 s, the 1 s notification interval 0.25 s.
SCALE = 0.25


class Events:
    """A Socket.IO client (the asyncio one: it hands events over in the order
    they arrived) on a thread of its own, recording each event with the time
    it arrived."""

    def __init__(self, url):
        self.received = []
        self._loop = asyncio.new_event_loop()
        self._client = socketio.AsyncClient(reconnection=False)
        self._client.on("*", self._record)
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        asyncio.run_coroutine_threadsafe(self._client.connect(url, transports=["websocket"], wait_timeout=5),
                                         self._loop).result(10)

    async def _record(self, event, data):
        self.received.append((time.monotonic(), event, data))

    def of(self, event):
        return [(at, data) for at, name, data in self.received if name == event]

    def wait(self, event, predicate, timeout=10):
        """The first `event` whose payload meets `predicate`, with its arrival time."""
        def found():
            return next(((at, data) for at, data in self.of(event) if predicate(data)), None)
        return wait_for(found, timeout=timeout, what=f"{event} matching")

    def close(self):
        asyncio.run_coroutine_threadsafe(self._client.disconnect(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(5)


@pytest.fixture
def backend(make_backend):
    """A backend on the simulated radio whose waits run at SCALE."""
    return make_backend(env={"TAVRIN_TIME_SCALE": str(SCALE)})


@pytest.fixture
def events(backend):
    """Every event the backend sends, as a real Socket.IO client receives it."""
    client = Events(backend.url)
    yield client
    client.close()


def connect(backend, address):
    r = backend.post(f"/api/devices/{address}/connect", json={"type": "trainer"})
    assert r.ok, r.text


def faults(backend, address, **values):
    r = backend.post(f"/api/sim/devices/{address}/faults", json=values)
    assert r.ok, r.text


def power(backend, address):
    return backend.get(f"/api/trainer/{address}/measurements").json().get("power")
