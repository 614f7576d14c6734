"""Connecting, streaming, disconnecting and forgetting, over HTTP and Socket.IO."""
import queue
import time

import pytest
import socketio

from conftest import wait_for

MOTION = {"speed", "avgSpeed", "distance"}


@pytest.fixture
def live(backend):
    """A Socket.IO client (the Python one a front end tool would use) that
    collects every event."""
    events = queue.Queue()
    client = socketio.Client(reconnection=False)
    client.on("*", lambda event, data: events.put((event, data)))
    client.connect(backend.url, wait_timeout=10)
    yield events
    client.disconnect()


def next_event(events, name, timeout=10):
    deadline_events = []
    while True:
        event, data = events.get(timeout=timeout)
        if event == name:
            return data
        deadline_events.append(event)


def first_of(backend, device_type):
    return next(d for d in backend.post("/api/devices/scan-all").json() if d["type"] == device_type)


def test_connect_stream_disconnect_remove_a_heart_rate_strap(backend, live):
    strap = first_of(backend, "hrm")
    did = strap["id"]
    r = backend.post(f"/api/devices/{did}/connect", json={"type": "hrm"})
    assert r.json() == {"message": "Device connected"}, r.text
    data = next_event(live, f"device:{did}:measurements")
    assert ":" in did and data["heartRate"] > 0 and "contactDetected" in data
    status = backend.get("/api/status").json()
    entry = next(d for d in status["connected_devices"] if d["id"] == did)
    assert {k: entry[k] for k in ("id", "name", "type")} == {"id": did, "name": strap["name"], "type": "hrm"}
    assert entry["last_data_age_s"] >= 0
    assert backend.get("/api/device-preferences").json()["last_hrm_id"] == did
    assert backend.get(f"/api/hrm/{did}/measurements").json()["heartRate"] > 0

    assert backend.post(f"/api/devices/{did}/disconnect").json() == {"message": "Device disconnected"}
    row = next(d for d in backend.get("/api/devices").json() if d["id"] == did)
    assert row["connected"] is False and row["auto_reconnect"] is False
    assert backend.get(f"/api/hrm/{did}/measurements").status_code == 200
    assert backend.request("DELETE", f"/api/devices/{did}").json() == {"message": "Device removed"}
    assert all(d["id"] != did for d in backend.get("/api/devices").json())


def test_the_live_trainer_payload_lacks_the_motion_fields(backend, live):
    assert backend.post("/api/devices/fake-trainer", json={"power": 200}).json() == {
        "id": "fake-trainer", "name": "Fake Trainer", "type": "trainer", "connected": True}
    assert backend.post("/api/devices/fake-trainer/stream").json() == {"message": "Device stream registered"}
    assert backend.post("/api/devices/fake-trainer/stream").json() == {"message": "Device stream registered"}
    data = next_event(live, "device:fake-trainer:measurements")
    assert data["power"] == 200 and not (MOTION & set(data)) and data["raw"] is None
    full = backend.get("/api/trainer/fake-trainer/measurements").json()
    assert MOTION <= set(full) and full["speed"] == pytest.approx(6.7)
    # One stream callback however often it is asked for: one event per record.
    seen = [e for e in [live.get(timeout=5) for _ in range(4)] if e[0] == "device:fake-trainer:measurements"]
    stamps = [d["ts"] for _, d in seen]
    assert len(stamps) == len(set(stamps))


def test_connect_needs_a_type_and_stream_needs_a_connection(backend):
    for body in (None, {}, {"type": ""}):
        r = backend.post("/api/devices/AA:BB/connect", json=body)
        assert (r.status_code, r.json()) == (400, {"error": "Device type is required"})
    r = backend.post("/api/devices/AA:BB/stream")
    assert (r.status_code, r.json()) == (409, {"error": "Device is not connected"})


def test_a_failed_connect_answers_the_stack_message(backend):
    r = backend.post("/api/devices/00:00:00:00:00:00/connect", json={"type": "hrm"})
    assert r.status_code == 500 and "00:00:00:00:00:00" in r.json()["error"]
    backend.wait_logged("Connect error")


def test_one_trainer_at_a_time(backend):
    trainer = first_of(backend, "trainer")["id"]
    assert backend.post("/api/devices/fake-trainer/connect", json={"type": "trainer"}).ok
    # Last-connected times are whole seconds: the next connect has to come in a later one.
    connected_in = int(time.time())
    wait_for(lambda: int(time.time()) > connected_in, timeout=2, interval=0.01)
    assert backend.post(f"/api/devices/{trainer}/connect", json={"type": "trainer"}).ok, "connect real trainer"
    ids = {d["id"] for d in backend.get("/api/status").json()["connected_devices"]}
    assert trainer in ids and "fake-trainer" not in ids
    assert backend.get("/api/device-preferences").json()["last_trainer_id"] == trainer


def test_disconnect_and_remove_of_an_unknown_id_succeed(backend, live):
    assert backend.post("/api/devices/nobody/disconnect").json() == {"message": "Device disconnected"}
    assert next_event(live, "device_update") == {}
    assert backend.request("DELETE", "/api/devices/nobody").json() == {"message": "Device removed"}


def test_a_dropped_marked_device_reconnects_and_streams_again(backend, live):
    strap = first_of(backend, "hrm")["id"]
    assert backend.post(f"/api/devices/{strap}/connect", json={"type": "hrm"}).ok
    next_event(live, f"device:{strap}:measurements")
    assert backend.post(f"/api/sim/devices/{strap}/drop").ok
    status = backend.wait_status(lambda s: s["reconnect_statuses"], timeout=10)
    assert status["reconnect_statuses"][0]["id"] == strap
    backend.wait_status(lambda s: any(d["id"] == strap for d in s["connected_devices"]), timeout=20)
    while not live.empty():
        live.get()
    assert next_event(live, f"device:{strap}:measurements")["heartRate"] > 0
    backend.wait_logged(f"BLE disconnect detected: {strap} (type=hrm)")
