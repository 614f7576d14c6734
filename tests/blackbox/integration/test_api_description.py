"""The API descriptions the backend serves, its API version, and the checks
that hold every answer and event of the black-box tests to them."""
import queue
import re
import subprocess

import pytest
import socketio

from api_schemas import HttpDescription, StreamDescription, description
from conftest import BIN, wait_for


@pytest.mark.parametrize("name", ["openapi", "asyncapi"])
def test_the_backend_serves_each_description_as_its_sources_make_it(backend, name):
    r = backend.get(f"/api/{name}.json")
    assert r.status_code == 200 and r.headers["Content-Type"] == "application/json", r.headers
    assert r.json() == description(name)
    again = backend.get(f"/api/{name}.json", headers={"If-None-Match": r.headers["ETag"]})
    assert again.status_code == 304 and again.content == b""


def test_one_api_version_in_the_status_the_descriptions_and_the_version_output(backend):
    version = backend.get("/api/status").json()["api_version"]
    assert re.fullmatch(r"\d+\.\d+\.\d+", version), version
    for name in ("openapi", "asyncapi"):
        assert backend.get(f"/api/{name}.json").json()["info"]["version"] == version
    shown = subprocess.run([str(BIN), "--version"], capture_output=True, text=True, timeout=30).stdout
    assert shown.splitlines()[1] == f"api_version {version}"


JSON = "application/json"


@pytest.mark.parametrize("method, path, status, content_type, body, wrong", [
    ("GET", "/health", 200, JSON, b'{"status": "ok"}', None),
    ("GET", "/health", 200, JSON, b'{"status": "fine"}', "at status"),
    ("GET", "/health", 200, JSON, b'{"status": "ok", "extra": 1}', "'extra' was unexpected"),
    ("GET", "/api/status", 201, JSON, b"{}", "a status that GET /api/status does not describe"),
    ("POST", "/api/trainer/fake-trainer/power", 409, JSON, b'{"error": "no ERG"}', None),
    ("POST", "/api/trainer/fake-trainer/power", 413, JSON, b'{"error": "Body too large"}', None),
    ("POST", "/api/trainer/fake-trainer/power", 500, JSON, b'{"error": ""}', "at error"),
    ("POST", "/api/trainer/fake-trainer/power", 200, JSON, b'{"message": "Target power updated", "applied": "2000"}',
     "at applied"),
    ("GET", "/api/nowhere", 404, JSON, b'{"error": "Not found: /api/nowhere"}', None),
    ("GET", "/api/nowhere", 200, JSON, b"{}", "no route of the description serves it"),
    ("GET", "/api/nowhere", 404, "text/plain", b"Not found", "as text/plain"),
    # A fixed route before a "<name>" one, as the router tries them.
    ("POST", "/api/devices/fake-trainer", 200, JSON, b'{"message": "Device removed"}', "'id' is a required property"),
    ("DELETE", "/api/devices/fake-trainer", 200, JSON, b'{"message": "Device removed"}', None),
    ("GET", "/trainer-ui", 200, "text/html; charset=utf-8", b"<html></html>", None),
    ("GET", "/trainer-ui", 200, JSON, b"{}", "where the description has text/html"),
    ("GET", "/trainer-ui", 304, None, b"", None),
    ("GET", "/trainer-ui", 304, None, b"<html></html>", "with a body, where the description has none"),
    ("HEAD", "/api/status", 200, JSON, b"", None),
])
def test_an_answer_is_checked_against_its_route(method, path, status, content_type, body, wrong):
    problems = HttpDescription(description("openapi")).check(method, "http://127.0.0.1:1" + path, status,
                                                              content_type, body)
    if wrong is None:
        assert problems == []
    else:
        assert problems and wrong in problems[0], problems


HRM = {"ts": 1, "heartRate": 61, "contactDetected": True, "energyExpended": None, "rrIntervals": [980], "raw": None}
TRAINER = {"ts": 1, "cadence": 86.0, "avgCadence": None, "power": 150, "avgPower": None, "resistanceLevel": None,
           "totalEnergy": None, "energyPerHour": None, "energyPerMinute": None, "heartRate": None,
           "metabolicEquivalent": None, "elapsedTime": 3, "remainingTime": None, "raw": None}


@pytest.mark.parametrize("event, args, wrong", [
    ("device_update", [{}], None),
    ("device_update", [{"id": "AA"}], "'id' was unexpected"),
    ("device_update", [], "came with 0 arguments"),
    ("device:AA:BB:CC:DD:EE:FF:measurements", [HRM], None),
    ("device:fake-trainer:measurements", [TRAINER], None),
    # The stream leaves speed and distance out.
    ("device:fake-trainer:measurements", [dict(TRAINER, speed=30.5)], "'speed' was unexpected"),
    ("device:fake-hrm:measurements", [dict(HRM, heartRate=None)], "at heartRate"),
    ("tick", [{}], "the address of no channel"),
])
def test_an_event_is_checked_against_its_channel(event, args, wrong):
    problems = StreamDescription(description("asyncapi")).check(event, args)
    if wrong is None:
        assert problems == []
    else:
        assert any(wrong in p for p in problems), problems


def test_the_stream_of_every_simulated_device_is_described(backend):
    """What a client receives while the simulated trainer and monitor run:
    each event is held to its channel (conftest) as it arrives."""
    events = queue.Queue()
    client = socketio.Client(reconnection=False)
    client.on("*", lambda event, data: events.put((event, data)))
    client.connect(backend.url, transports=["websocket"], wait_timeout=10)
    try:
        assert backend.post("/api/devices/fake-trainer", json={"power": 180}).ok
        assert backend.post("/api/devices/fake-hrm", json={"base_hr": 100}).ok
        assert backend.post("/api/devices/fake-trainer/stream").ok
        assert backend.post("/api/devices/fake-hrm/stream").ok
        seen = set()

        def both_streams():
            try:
                seen.add(events.get(timeout=0.5)[0])
            except queue.Empty:
                pass
            return {"device:fake-trainer:measurements", "device:fake-hrm:measurements"} <= seen

        wait_for(both_streams, timeout=15, what="measurements of both simulated devices")
        assert backend.post("/api/devices/fake-hrm/disconnect").ok
        wait_for(lambda: events.get(timeout=5)[0] == "device_update", timeout=15, what="a device_update")
    finally:
        client.disconnect()
