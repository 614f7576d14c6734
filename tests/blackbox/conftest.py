"""Starts the built backend for black-box tests: a private home directory
(device store, trace log), a private working directory, the simulated
radio, a free port. Holds every answer and event that a test receives from
a backend to the API descriptions (api_schemas.py). TAVRIN_BIN may name the
Windows build's .exe, which then runs under Wine (WINEPREFIX, set by the
caller, holds Wine's own state)."""
import asyncio
import os
import socket
import subprocess
import threading
import time
from pathlib import Path
from urllib.parse import urlsplit

import pytest
import requests
import socketio

from api_schemas import HttpDescription, StreamDescription, description

ROOT = Path(__file__).resolve().parents[2]
BIN = Path(os.environ.get("TAVRIN_BIN", ROOT / "build" / "tavrin-ble-server"))
MOCK_BLUEZ = ROOT / "tests" / "bluez" / "mock_bluez.py"
SIO_SERVER = Path(os.environ.get("SIO_TEST_SERVER", ROOT / "build" / "tests" / "sio_test_server"))
UNDER_WINE = BIN.suffix == ".exe"
# Wine starts a program in a few seconds on a busy machine, the first start
# in a fresh prefix in more.
START_TIMEOUT = 60 if UNDER_WINE else 15


def command(program, *args):
    """The command line that runs `program` with `args` on this machine."""
    return (["wine"] if Path(program).suffix == ".exe" else []) + [str(program), *map(str, args)]


def native_path(path):
    """`path` as the program under test names it: under Wine drive Z: is the
    root of this machine's file system."""
    return "Z:" + str(path).replace("/", "\\") if UNDER_WINE else str(path)


def data_environment(home):
    """What keeps the store of a program with this home where the tests look
    for it. Wine gives a program the APPDATA of its prefix whatever the
    caller's, so under Wine the data directory is set to where the system
    location lies on Linux."""
    if not UNDER_WINE:
        return {}
    return {"TAVRIN_DATA_DIR": native_path(Path(home) / ".local" / "share" / "Tavrin"), "WINEDEBUG": "-all"}


HTTP_DESCRIPTION = HttpDescription(description("openapi"))
STREAM_DESCRIPTION = StreamDescription(description("asyncapi"))
# Ports of the servers the tests talk to that are not a backend (the
# Socket.IO test server): their answers and events are not the API's.
NOT_A_BACKEND = set()
_mismatches = []
_mismatches_lock = threading.Lock()


def _found(problems):
    if problems:
        with _mismatches_lock:
            _mismatches.extend(problems)


def _of_a_backend(url):
    parts = urlsplit(url or "")
    return parts.hostname in ("127.0.0.1", "localhost", "::1") and parts.port not in NOT_A_BACKEND


def _checking_send(send):
    """requests' one way out, for requests.get and sessions alike: each
    answer is checked as it arrives, wherever the test asked for it."""
    def checked(self, request, **kwargs):
        response = send(self, request, **kwargs)
        if not kwargs.get("stream") and _of_a_backend(request.url):
            _found(HTTP_DESCRIPTION.check(request.method, request.url, response.status_code,
                                          response.headers.get("Content-Type"), response.content))
        return response
    return checked


def _checking_events(handle):
    """The Socket.IO clients' handling of an event, whatever handlers the
    test registered (one, none or the catch-all)."""
    def check(client, data):
        if _of_a_backend(client.connection_url):
            _found(STREAM_DESCRIPTION.check(data[0], data[1:]))

    if asyncio.iscoroutinefunction(handle):
        async def checked_async(self, namespace, id, data):
            check(self, data)
            return await handle(self, namespace, id, data)
        return checked_async

    def checked(self, namespace, id, data):
        check(self, data)
        return handle(self, namespace, id, data)
    return checked


requests.Session.send = _checking_send(requests.Session.send)
socketio.Client._handle_event = _checking_events(socketio.Client._handle_event)
socketio.AsyncClient._handle_event = _checking_events(socketio.AsyncClient._handle_event)


@pytest.fixture(autouse=True)
def held_to_the_api_description():
    """Fails a test that received an answer or event its description does
    not describe (after the test's own backends have stopped)."""
    yield
    with _mismatches_lock:
        found = list(dict.fromkeys(_mismatches))
        _mismatches.clear()
    if found:
        pytest.fail("received what the API description does not describe (src/api/description):\n  " +
                    "\n  ".join(found[:20]), pytrace=False)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=10, interval=0.05, what="condition"):
    """Checks `predicate` until it answers something truthy, and answers
    that; for state the backend does not announce. Raises TimeoutError
    after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"{what} not met within {timeout} s")
        time.sleep(interval)


class EventLog:
    """Every `event` that a real socket.io client receives from the backend,
    with the time each came (time.monotonic)."""

    def __init__(self, backend, event):
        self._received = []
        self._lock = threading.Lock()
        self._client = socketio.Client(reconnection=False)
        self._client.on(event, self._record)
        self._client.connect(backend.url, wait_timeout=5)

    def _record(self, data):
        with self._lock:
            self._received.append((time.monotonic(), data))

    def events(self, since=0.0):
        """The payloads that came from `since` on, in order."""
        with self._lock:
            return [data for at, data in self._received if at >= since]

    def first(self, predicate, since=0.0, timeout=10, what="a matching event"):
        """The first payload from `since` on that meets `predicate`, waited for."""
        return wait_for(lambda: next((e for e in self.events(since) if predicate(e)), None),
                        timeout=timeout, what=what)

    def close(self):
        self._client.disconnect()


class Backend:
    def __init__(self, tmp_path, env=None, args=None):
        self.home = tmp_path / "home"
        self.cwd = tmp_path / "run"
        self.home.mkdir(exist_ok=True)
        self.cwd.mkdir(exist_ok=True)
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.env = dict(os.environ, HOME=str(self.home), TAVRIN_BLE_BACKEND="sim",
                        TAVRIN_LOG_LEVEL="INFO", TAVRIN_LOG_FILE=str(tmp_path / "backend.log"))
        for name in ("TAVRIN_TIME_SCALE", "XDG_STATE_HOME", "TAVRIN_DATA_DIR"):
            self.env.pop(name, None)
        self.env.update(data_environment(self.home))
        self.env.update(env or {})
        self.args = args or ["serve", "--port", str(self.port)]
        self.log_path = tmp_path / "backend.log"
        self.proc = None

    def start(self, wait=True):
        self.proc = subprocess.Popen(command(BIN, *self.args), cwd=self.cwd, env=self.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if wait:
            self.wait_healthy()
        return self

    def wait_healthy(self, timeout=START_TIMEOUT):
        def healthy():
            if self.proc.poll() is not None:
                raise RuntimeError(f"backend exited with {self.proc.returncode}: {self.proc.stderr.read().decode()}")
            try:
                return requests.get(self.url + "/health", timeout=1).ok
            except requests.RequestException:
                return False

        wait_for(healthy, timeout=timeout, what="an answer from /health")

    def wait_status(self, predicate, timeout=10):
        seen = []

        def matched():
            seen[:] = [self.get("/api/status").json()]
            return predicate(seen[0]) and seen[0]

        try:
            return wait_for(matched, timeout=timeout, what="the status")
        except TimeoutError:
            raise TimeoutError(f"status never matched: {seen[0]}") from None

    def get(self, path, **kw):
        kw.setdefault("timeout", 30)
        return requests.get(self.url + path, **kw)

    def post(self, path, json=None, **kw):
        kw.setdefault("timeout", 30)
        return requests.post(self.url + path, json=json, **kw)

    def request(self, method, path, **kw):
        kw.setdefault("timeout", 30)
        return requests.request(method, self.url + path, **kw)

    def trace_log(self):
        return self.home / ".local" / "state" / "Tavrin" / "btle.log"

    def log(self):
        return self.log_path.read_text(encoding="utf-8") if self.log_path.exists() else ""

    def wait_logged(self, text, timeout=10):
        """Waits for `text` in the log: the backend's log thread writes a record
        moments after it is logged, so it may trail the answer that follows it."""
        wait_for(lambda: text in self.log(), timeout=timeout, what=f"{text!r} in the log")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


@pytest.fixture
def make_backend(tmp_path):
    started = []

    def make(env=None, args=None, wait=True, subdir=None):
        path = tmp_path / (subdir or f"b{len(started)}")
        path.mkdir(exist_ok=True)
        backend = Backend(path, env=env, args=args)
        started.append(backend)
        return backend.start(wait=wait)

    yield make
    for backend in started:
        backend.stop()


@pytest.fixture
def backend(make_backend):
    """A backend whose waits (scan windows, back-off pauses, emit intervals)
    run 20 times faster."""
    return make_backend(env={"TAVRIN_TIME_SCALE": "0.05"})


@pytest.fixture
def trainer(backend):
    """A backend whose simulated trainer streams at a steady 150 W."""
    assert backend.post("/api/devices/fake-trainer", json={"mode": "steady_state", "power": 150}).ok
    wait_for(lambda: backend.get("/api/trainer/fake-trainer/measurements").ok)
    return backend


class SioServer:
    """The Socket.IO server alone (build/tests/sio_test_server, or
    SIO_TEST_SERVER), which emits what a test asks for."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([str(SIO_SERVER), "--port", "0", *args], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("listening "), line
        self.port = int(line.split()[1])
        NOT_A_BACKEND.add(self.port)
        self.url = f"http://127.0.0.1:{self.port}"

    def emit(self, event, count, data=None):
        r = requests.post(self.url + "/emit", json={"event": event, "count": count, "data": data or {}}, timeout=10)
        assert r.status_code == 200

    def stats(self):
        return requests.get(self.url + "/stats", timeout=5).json()

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        NOT_A_BACKEND.discard(self.port)


@pytest.fixture
def sio_server():
    s = SioServer()
    yield s
    s.stop()


class MockBluez:
    """tests/bluez/mock_bluez.py with `options`, driven through its command
    lines; the server under test reaches it at `address`."""

    def __init__(self, *options):
        self.proc = subprocess.Popen(["/usr/bin/python3", str(MOCK_BLUEZ), "--commands", *options],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().strip()
        assert first.startswith("DBUS_SYSTEM_BUS_ADDRESS="), first
        self.address = first.split("=", 1)[1]

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().strip()
        assert answer.startswith("ok"), answer
        return answer[2:].strip()

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def assert_json_error(response):
    """An error answer names what went wrong, as JSON."""
    assert response.status_code >= 400, response.text
    assert response.headers["Content-Type"].startswith("application/json"), response.headers
    body = response.json()
    assert isinstance(body.get("error"), str) and body["error"], body


def assert_serving(backend):
    assert backend.proc.poll() is None, "the backend exited"
    assert backend.get("/health", timeout=5).ok
    assert backend.get("/api/status", timeout=5).ok
