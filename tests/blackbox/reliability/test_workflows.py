"""Device requests that race each other, a store that will not be written,
and a restart: every run ends in one state that the radio, the status and
the store agree on, and what the server acknowledged is there afterwards."""
import signal
import threading
import time

import sqlite3

import pytest

from conftest import assert_serving, wait_for
from test_faults import CSC, FEC, FTMS, HRM, TYPES, connect, connected_ids, database

# A trainer's driver takes 2 s to come up at the real time scale: the
# window in which the second request of each race arrives.
REAL_TIME = {}


def radio_links(backend):
    return {d["address"] for d in backend.get("/api/sim/devices").json() if d["connected"]}


def assert_one_state(backend):
    """No link without a ready driver, none the status leaves out, at most
    one device of each type."""
    def settled():
        status = backend.get("/api/status").json()
        return all(d["state"] == "ready" for d in status["connected_devices"]) and status

    status = wait_for(settled, timeout=15, what="every connected device ready")
    listed = [d for d in status["connected_devices"] if not d["id"].startswith("fake-")]
    assert {d["id"] for d in listed} == radio_links(backend), status
    types = [d["type"] for d in listed]
    assert len(types) == len(set(types)), status
    for device in listed:
        if device["type"] in ("trainer", "hrm", "csc"):
            wait_for(lambda: any(d["id"] == device["id"] and d["last_data_age_s"] is not None
                                 for d in backend.get("/api/status").json()["connected_devices"]),
                     timeout=15, what=f"data from {device['id']}")
    return status


def race(backend, requests_at):
    """Sends each (delay, method, path, body) at its time, all at once, and
    answers the responses in the same order."""
    answers = [None] * len(requests_at)
    start = time.monotonic() + 0.1

    def send(i, delay, method, path, body):
        time.sleep(max(0.0, start + delay - time.monotonic()))
        answers[i] = backend.request(method, path, json=body, timeout=90)

    threads = [threading.Thread(target=send, args=(i, *r)) for i, r in enumerate(requests_at)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert all(a is not None for a in answers), "a request hung"
    for a in answers:
        assert a.status_code in (200, 409), a.text
        assert a.json().get("error", "x"), a.text
    return answers


def connect_request(address, delay=0.0):
    return delay, "POST", f"/api/devices/{address}/connect", {"type": TYPES[address]}


def saved(backend, address):
    return {d["id"]: d for d in backend.get("/api/devices").json()}.get(address)


def restarted(backend):
    backend.stop()
    backend.start()
    return backend


# --- races ------------------------------------------------------------------

def test_a_double_click_connects_once_and_both_get_its_answer(make_backend):
    backend = make_backend(env=REAL_TIME)
    answers = race(backend, [connect_request(FTMS), connect_request(FTMS, 0.005)])
    assert [a.status_code for a in answers] == [200, 200]
    assert connected_ids(backend) == {FTMS}
    assert backend.log().count(f"Connecting to {FTMS} (type=trainer)...") == 1
    assert_one_state(backend)


def test_two_trainers_at_once_leave_the_later_one(make_backend):
    backend = make_backend(env=REAL_TIME)
    first, second = race(backend, [connect_request(FTMS), connect_request(FEC, 0.005)])
    assert second.status_code == 200, second.text
    assert connected_ids(backend) == {FEC}
    if first.status_code == 409:
        assert first.json()["error"] == f"Connect of {FTMS} was cancelled: a connect of {FEC} was asked for"
    assert_one_state(backend)
    assert backend.get("/api/device-preferences").json()["last_trainer_id"] in (FTMS, FEC)


@pytest.mark.parametrize("method, path", [("POST", "/disconnect"), ("DELETE", "")], ids=["disconnect", "forget"])
def test_a_disconnect_or_forget_during_a_connect_undoes_it(make_backend, method, path):
    backend = make_backend(env=REAL_TIME)
    connecting, letting_go = race(backend, [connect_request(FTMS), (0.3, method, f"/api/devices/{FTMS}{path}", None)])
    assert letting_go.status_code == 200, letting_go.text
    assert connecting.status_code == 409, connecting.text
    assert connecting.json()["error"].startswith(f"Connect of {FTMS} was cancelled: ")
    assert connected_ids(backend) == set()
    assert_one_state(backend)
    row = saved(backend, FTMS)
    assert row is None if method == "DELETE" else row["auto_reconnect"] is False
    restarted(backend)
    time.sleep(3)
    assert connected_ids(backend) == set()


def test_a_disconnect_during_the_reconnect_pass_ends_it(make_backend):
    backend = make_backend(env=REAL_TIME)
    assert connect(backend, FTMS).ok
    assert backend.post(f"/api/sim/devices/{FTMS}/drop").ok
    # The pass waits 2 s, then the trainer's driver takes 2 s to come up.
    backend.wait_status(lambda s: any(d["id"] == FTMS and d["state"] == "connecting" for d in s["connected_devices"]),
                        timeout=15)
    assert backend.post(f"/api/devices/{FTMS}/disconnect").ok
    assert_one_state(backend)
    time.sleep(4)
    assert connected_ids(backend) == set()
    assert saved(backend, FTMS)["auto_reconnect"] is False


def test_sigterm_during_a_connect_stops_in_order(make_backend):
    backend = make_backend(env=REAL_TIME)
    assert connect(backend, HRM).ok
    pending = threading.Thread(target=lambda: connect(backend, FTMS), daemon=True)
    pending.start()
    backend.wait_logged(f"Connecting to {FTMS}")
    started = time.monotonic()
    backend.proc.send_signal(signal.SIGTERM)
    assert backend.proc.wait(timeout=10) == 0
    assert time.monotonic() - started < 3
    log = backend.log()
    assert "Shutting down: disconnecting" in log
    assert "links still open" not in log


# --- ready means ready --------------------------------------------------------

@pytest.mark.parametrize("path, body, target", [
    (f"/api/trainer/{FTMS}/power", {"watts": 180}, {"mode": "erg", "value": 180}),
    ("/api/trainer/grade", {"grade": 4.5}, {"mode": "slope", "value": 4.5}),
], ids=["power", "grade"])
def test_a_command_during_the_reconnect_set_up_waits_for_the_driver(make_backend, path, body, target):
    backend = make_backend(env=REAL_TIME)
    assert connect(backend, FTMS).ok
    assert backend.post(f"/api/sim/devices/{FTMS}/drop").ok
    backend.wait_status(lambda s: any(d["id"] == FTMS and d["state"] == "connecting" for d in s["connected_devices"]),
                        timeout=15)
    r = backend.post(path, json=body)
    assert r.ok, r.text
    status = backend.get("/api/status").json()
    entry = {d["id"]: d for d in status["connected_devices"]}[FTMS]
    assert entry["state"] == "ready" and entry["target"] == target


# --- what the rider set survives a restart --------------------------------------

def test_auto_reconnect_turned_off_stays_off_after_a_restart(make_backend):
    backend = make_backend(env={"TAVRIN_TIME_SCALE": "0.05"})
    for address in (FTMS, HRM):
        assert connect(backend, address).ok
        r = backend.post(f"/api/devices/{address}/settings", json={"auto_reconnect": False})
        assert r.ok and r.json()["auto_reconnect"] is False, r.text
    restarted(backend)
    time.sleep(2)
    assert connected_ids(backend) == set()
    assert {saved(backend, a)["auto_reconnect"] for a in (FTMS, HRM)} == {False}
    assert_serving(backend)


# --- a store that will not be written ---------------------------------------------

def test_status_and_devices_answer_at_once_while_the_store_is_locked(make_backend):
    backend = make_backend(env={"TAVRIN_TIME_SCALE": "0.05"})
    for address in (FTMS, HRM, CSC):
        assert connect(backend, address).ok
    lock = sqlite3.connect(database(backend), isolation_level=None)
    lock.execute("BEGIN EXCLUSIVE")
    try:
        for path in ("/api/status", "/api/devices", "/api/device-preferences"):
            started = time.monotonic()
            r = backend.get(path, timeout=10)
            assert r.ok and time.monotonic() - started < 1.0, (path, r.text)
        entries = {d["id"]: d for d in backend.get("/api/status").json()["connected_devices"]}
        assert {entries[a]["type"] for a in (FTMS, HRM, CSC)} == {"trainer", "hrm", "cadence"}
        assert "target" in entries[FTMS]
    finally:
        lock.execute("ROLLBACK")
        lock.close()
