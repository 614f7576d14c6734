"""The optional control lease on a trainer: who may steer it while it is
held, renewal, release, expiry, and everyone keeping the stream."""
import queue
import time

import pytest
import socketio

from conftest import wait_for

FTMS = "C0:FF:EE:00:00:04"
LEASE = f"/api/trainer/{FTMS}/lease"
HEADER = "X-Tavrin-Lease"
HELD = {"error": f"Trainer {FTMS} is leased to Desk app"}


@pytest.fixture
def trainer(backend):
    r = backend.post(f"/api/devices/{FTMS}/connect", json={"type": "trainer"})
    assert r.ok, r.text
    return backend


def lease(backend, client="Desk app", ttl_s=30):
    r = backend.post(LEASE, json={"client": client, "ttl_s": ttl_s})
    assert r.status_code == 200, r.text
    return r.json()["token"]


def target(backend):
    entry = next(d for d in backend.get("/api/status").json()["connected_devices"] if d["id"] == FTMS)
    return entry.get("target")


COMMANDS = [("power", {"watts": 200}), ("resistance", {"value": 20}), ("slope", {"grade": 2})]


@pytest.mark.parametrize("path, body", COMMANDS)
def test_while_held_only_the_token_steers_the_trainer(trainer, path, body):
    token = lease(trainer)
    for headers in ({}, {HEADER: ""}, {HEADER: token[:-1]}, {HEADER: token + "x"}):
        r = trainer.post(f"/api/trainer/{FTMS}/{path}", json=body, headers=headers)
        assert (r.status_code, r.json()) == (409, HELD), headers
    assert target(trainer) is None, "a refused command sent nothing"
    r = trainer.post(f"/api/trainer/{FTMS}/{path}", json=body, headers={HEADER: token})
    assert r.status_code == 200, r.text


@pytest.mark.parametrize("method, path, body, allowed", [
    ("PUT", "ride-settings", {"erg_ramp_s": 5}, {200}),
    ("POST", "calibration", {"kind": "spin_down"}, {202}),
    ("DELETE", "calibration", None, {200, 404}),
])
def test_whatever_takes_the_trainer_over_asks_for_the_lease(trainer, method, path, body, allowed):
    token = lease(trainer)
    url = f"/api/trainer/{FTMS}/{path}"
    r = trainer.request(method, url, json=body)
    assert (r.status_code, r.json()) == (409, HELD)
    r = trainer.request(method, url, json=body, headers={HEADER: token})
    assert r.status_code in allowed, r.text


def test_the_grade_on_the_ready_trainer_asks_for_its_lease_too(trainer):
    token = lease(trainer)
    r = trainer.post("/api/trainer/grade", json={"grade": 3})
    assert (r.status_code, r.json()) == (409, HELD)
    assert trainer.post("/api/trainer/grade", json={"grade": 3}, headers={HEADER: token}).ok
    assert target(trainer) == {"mode": "slope", "value": 3}


def test_a_second_app_cannot_take_a_held_lease_and_another_trainer_is_free(trainer):
    lease(trainer)
    r = trainer.post(LEASE, json={"client": "Phone", "ttl_s": 30})
    assert (r.status_code, r.json()) == (409, HELD)
    assert trainer.post("/api/devices/fake-trainer", json={}).ok
    assert trainer.post("/api/trainer/fake-trainer/power", json={"watts": 180}).ok


def test_renewal_and_release_need_the_token(trainer):
    token = lease(trainer, ttl_s=30)
    r = trainer.request("PUT", LEASE, json={"ttl_s": 60})
    assert (r.status_code, r.json()) == (400, {"error": f"{HEADER} header is required"})
    r = trainer.request("PUT", LEASE, json={"ttl_s": 60}, headers={HEADER: "guess"})
    assert (r.status_code, r.json()) == (409, HELD)
    r = trainer.request("PUT", LEASE, json={"ttl_s": 60}, headers={HEADER: token})
    assert r.status_code == 200 and r.json()["ttl_s"] == 60 and r.json()["token"] == token
    r = trainer.request("DELETE", LEASE, headers={HEADER: "guess"})
    assert (r.status_code, r.json()) == (409, HELD)
    assert trainer.request("DELETE", LEASE, headers={HEADER: token}).json() == {"message": "Lease released"}
    # Released: everyone steers again, and the old token opens nothing.
    assert trainer.post(f"/api/trainer/{FTMS}/power", json={"watts": 210}).ok
    r = trainer.request("DELETE", LEASE, headers={HEADER: token})
    assert (r.status_code, r.json()) == (404, {"error": f"Trainer {FTMS} has no lease"})


def test_an_expired_lease_leaves_the_trainer_at_its_last_target(trainer):
    token = lease(trainer, ttl_s=1)
    assert trainer.post(f"/api/trainer/{FTMS}/power", json={"watts": 230}, headers={HEADER: token}).ok
    assert trainer.post(f"/api/trainer/{FTMS}/power", json={"watts": 100}).status_code == 409
    time.sleep(1.2)
    assert target(trainer) == {"mode": "erg", "value": 230}
    wait_for(lambda: trainer.get(f"/api/trainer/{FTMS}/measurements").json().get("power") == 230)
    r = trainer.request("PUT", LEASE, json={}, headers={HEADER: token})
    assert r.status_code == 404
    # Free again, for any app.
    assert trainer.post(f"/api/trainer/{FTMS}/power", json={"watts": 100}).ok
    lease(trainer, client="Phone")


def test_every_client_keeps_the_stream_while_another_holds_the_lease(trainer):
    lease(trainer)
    events = queue.Queue()
    client = socketio.Client(reconnection=False)
    client.on(f"device:{FTMS}:measurements", lambda data: events.put(data))
    client.connect(trainer.url, wait_timeout=10)
    try:
        for _ in range(3):
            assert events.get(timeout=10)["power"] >= 0
    finally:
        client.disconnect()


@pytest.mark.parametrize("body, error", [
    ({}, "client must be a string naming the application"),
    ({"client": 7}, "client must be a string naming the application"),
    ({"client": "  "}, "client must be from 1 to 64 characters"),
    ({"client": "x" * 65}, "client must be from 1 to 64 characters"),
    ({"client": "app", "ttl_s": 0}, "ttl_s must be more than 0 and at most 3600"),
    ({"client": "app", "ttl_s": 3601}, "ttl_s must be more than 0 and at most 3600"),
    ({"client": "app", "ttl_s": "soon"}, "ttl_s must be a number"),
    ({"client": "app", "ttl_s": None}, "ttl_s must be a number"),
])
def test_a_bad_lease_request_names_the_field_and_takes_nothing(trainer, body, error):
    r = trainer.post(LEASE, json=body)
    assert (r.status_code, r.json()) == (400, {"error": error})
    assert trainer.post(f"/api/trainer/{FTMS}/power", json={"watts": 120}).ok


def test_the_token_is_never_logged(trainer):
    token = lease(trainer)
    trainer.post(f"/api/trainer/{FTMS}/power", json={"watts": 200}, headers={HEADER: token})
    trainer.post(f"/api/trainer/{FTMS}/power", json={"watts": 200}, headers={HEADER: token + "x"})
    trainer.request("DELETE", LEASE, headers={HEADER: token})
    trainer.wait_logged(f"Acquired FTMS control for {FTMS}")
    assert token not in trainer.log()
