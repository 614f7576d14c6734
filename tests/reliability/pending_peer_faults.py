"""Peers that misbehave, set through the simulated radio's fault controls
(POST /api/sim/devices/<address>/faults): refused and timed-out connects, a
notification storm, a trainer that never answers its control point.

Not yet collected by pytest (the file name keeps it out): these have not run
against a server built with the fault controls. Rename to test_peer_faults.py
once they pass."""
import time

import pytest

from conftest import assert_json_error, assert_serving, wait_for
from test_faults import FTMS, HRM, connect, connected_ids


def faults(backend, address, **values):
    r = backend.post(f"/api/sim/devices/{address}/faults", json=values)
    assert r.ok, r.text


@pytest.mark.parametrize("fault,expect_seconds", [({"refuse_connections": True}, 15), ({"never_answer": True}, 60)])
def test_refused_and_timed_out_connects_answer_an_error(backend, fault, expect_seconds):
    faults(backend, HRM, **fault)
    started = time.monotonic()
    r = connect(backend, HRM)
    assert time.monotonic() - started < expect_seconds
    assert_json_error(r)
    assert HRM not in connected_ids(backend)
    # Once the peer behaves, the same device connects.
    faults(backend, HRM, refuse_connections=False, never_answer=False)
    assert connect(backend, HRM).ok
    assert_serving(backend)


def test_notification_storm(backend):
    assert connect(backend, HRM).ok
    faults(backend, HRM, notify_interval_s=0.001)
    deadline = time.monotonic() + 3
    answers = 0
    while time.monotonic() < deadline:
        r = backend.get("/api/status", timeout=5)
        assert r.ok
        answers += 1
    assert answers > 10, "the storm starved the request threads"
    faults(backend, HRM, notify_interval_s=0.25)
    assert backend.get(f"/api/hrm/{HRM}/measurements").json()["heartRate"] > 0


def test_a_trainer_that_never_answers_its_control_point(backend):
    assert connect(backend, FTMS).ok
    faults(backend, FTMS, response_delay_s=3600)
    started = time.monotonic()
    r = backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 200}, timeout=90)
    assert time.monotonic() - started < 60
    assert_json_error(r)
    # The next command, once the trainer answers again, goes through.
    faults(backend, FTMS, response_delay_s=0.02)
    wait_for(lambda: backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 210}).ok, timeout=30)
    assert_serving(backend)
