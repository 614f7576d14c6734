"""Peers that misbehave, set through the simulated radio's fault controls
(POST /api/sim/devices/<address>/faults): refused and timed-out connects, a
notification storm, a trainer that never answers its control point. Each
gives its documented answer and the server goes on serving."""
import time

import pytest

from conftest import assert_json_error, assert_serving, wait_for
from test_faults import FTMS, HRM, connect, connected_ids


def faults(backend, address, **values):
    r = backend.post(f"/api/sim/devices/{address}/faults", json=values)
    assert r.ok, r.text


@pytest.mark.parametrize("fault,error", [({"refuse_connections": True}, "was refused"),
                                         ({"never_answer": True}, "timed out")])
def test_refused_and_timed_out_connects_answer_an_error(backend, fault, error):
    faults(backend, HRM, **fault)
    started = time.monotonic()
    r = connect(backend, HRM)
    # The connect timeout of 30 s runs 20 times faster here.
    assert time.monotonic() - started < 15
    assert_json_error(r)
    assert error in r.json()["error"], r.text
    backend.wait_logged("Connect error")
    assert HRM not in connected_ids(backend)
    assert_serving(backend)
    # Once the peer behaves, the same device connects.
    faults(backend, HRM, refuse_connections=False, never_answer=False)
    assert connect(backend, HRM).ok
    assert HRM in connected_ids(backend)


def test_notification_storm(backend):
    assert connect(backend, HRM).ok
    faults(backend, HRM, notify_interval_s=0.001)
    deadline = time.monotonic() + 3
    answers = 0
    while time.monotonic() < deadline:
        assert backend.get("/api/status", timeout=5).ok
        assert backend.get(f"/api/hrm/{HRM}/measurements", timeout=5).ok
        answers += 1
    assert answers > 10, "the storm starved the request threads"
    faults(backend, HRM, notify_interval_s=0.25)
    assert backend.get(f"/api/hrm/{HRM}/measurements").json()["heartRate"] > 0
    assert_serving(backend)


def test_a_trainer_that_never_answers_its_control_point(backend):
    assert connect(backend, FTMS).ok
    assert backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 180}).ok
    faults(backend, FTMS, response_delay_s=3600)
    errors = []
    for watts in (200, 205):
        started = time.monotonic()
        r = backend.post(f"/api/trainer/{FTMS}/power", json={"watts": watts}, timeout=90)
        assert time.monotonic() - started < 60
        assert_json_error(r)
        errors.append(r.json()["error"])
    assert errors[0] == "Set Target Power got no answer from the trainer within 2.0 s", errors
    assert FTMS in connected_ids(backend)
    assert_serving(backend)
    # The trainer answers again (its overdue answer included): the next
    # command goes through.
    faults(backend, FTMS, response_delay_s=0.02)
    wait_for(lambda: backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 210}).ok, timeout=10)
    assert_serving(backend)


def test_a_grade_that_outlasts_its_limit_says_so(make_backend):
    # The loop's waits run twice as slow: the trainer's 2.0 s answer wait
    # outlasts the grade's 3.0 s limit, which is kept in real time.
    backend = make_backend(env={"TAVRIN_TIME_SCALE": "2"})
    assert connect(backend, FTMS).ok
    faults(backend, FTMS, response_delay_s=3600)
    started = time.monotonic()
    r = backend.post("/api/trainer/grade", json={"grade": 3})
    assert time.monotonic() - started < 6
    assert (r.status_code, r.json()) == (500, {"error": "Trainer command timed out after 3.0 s"})
    backend.wait_logged("set_trainer_grade error")
    assert FTMS in connected_ids(backend)
    assert_serving(backend)
