"""Where the rider's power, cadence, speed and heart rate come from: the
automatic choice among a trainer, a power meter, a cadence sensor and a
strap, the rider's own choice stored across a restart, and the
"ride:measurements" stream that carries each metric with its source."""
import time

import pytest

from conftest import EventLog, wait_for

STRAP, SENSOR, METER = "C0:FF:EE:00:00:01", "C0:FF:EE:00:00:02", "C0:FF:EE:00:00:03"
TRAINER = "fake-trainer"
METRICS = ("power", "cadence", "speed", "heart_rate")


def sources_of(event):
    return {metric: event[metric] and event[metric]["source"] for metric in METRICS}


def rider(backend, address, **script):
    r = backend.post(f"/api/sim/devices/{address}/rider", json=script)
    assert r.ok, r.text


def ride_all(backend):
    """The power meter taken as a trainer, the sensor, the strap and then
    the simulated trainer at 150 W (a connect of a trainer would let it go),
    all streaming."""
    rider(backend, METER, free_power_w=240)
    for address, device_type in ((METER, "trainer"), (SENSOR, "csc"), (STRAP, "hrm")):
        r = backend.post(f"/api/devices/{address}/connect", json={"type": device_type})
        assert r.ok, r.text
    assert backend.post("/api/devices/fake-trainer", json={"mode": "steady_state", "power": 150}).ok


def put_sources(backend, body):
    return backend.request("PUT", "/api/ride/sources", json=body)


AUTOMATIC = {"power": METER, "cadence": TRAINER, "speed": TRAINER, "heart_rate": STRAP}


@pytest.fixture
def riding(make_backend):
    backend = make_backend(subdir="ride")
    ride_all(backend)
    events = EventLog(backend, "ride:measurements")
    yield backend, events
    events.close()


def test_each_metric_comes_from_its_source_and_the_riders_choice_is_stored(riding, make_backend):
    backend, events = riding
    event = events.first(lambda e: sources_of(e) == AUTOMATIC)
    assert event["power"]["value"] == 240 and isinstance(event["power"]["value"], int) and isinstance(event["ts"], int)
    trainer = backend.get(f"/api/trainer/{TRAINER}/measurements").json()
    assert abs(event["cadence"]["value"] - trainer["cadence"]) <= 5
    assert backend.get("/api/ride/sources").json() == {
        metric: {"choice": "auto", "device_id": device} for metric, device in AUTOMATIC.items()}

    r = put_sources(backend, {"power": TRAINER, "cadence": SENSOR})
    assert r.status_code == 200, r.text
    chosen_at = time.monotonic()
    assert r.json()["power"] == {"choice": TRAINER, "device_id": TRAINER}
    assert r.json()["cadence"]["choice"] == SENSOR and r.json()["speed"] == {"choice": "auto", "device_id": TRAINER}
    event = events.first(lambda e: True, since=chosen_at)
    assert sources_of(event) == dict(AUTOMATIC, power=TRAINER, cadence=SENSOR)
    assert abs(event["power"]["value"] - 150) <= 15

    backend.stop()
    again = make_backend(subdir="ride")
    answer = again.get("/api/ride/sources").json()
    assert (answer["power"]["choice"], answer["cadence"]["choice"], answer["heart_rate"]["choice"]) == (
        TRAINER, SENSOR, "auto")


@pytest.mark.parametrize("body, named", [
    ({"watts": "auto"}, "watts"),
    ({"cadence": 90}, "cadence"),
    ({"heart_rate": None}, "heart_rate"),
    ({"speed": "AA:BB:CC:DD:EE:FF"}, "is not a saved device"),
    # One bad member among good ones: nothing of the body is stored.
    ({"power": "auto", "speed": SENSOR, "Power": "auto"}, "Power"),
])
def test_a_bad_choice_is_refused_naming_it_and_changes_nothing(riding, body, named):
    backend, _ = riding
    assert put_sources(backend, {"power": TRAINER}).ok
    before = backend.get("/api/ride/sources").json()
    r = put_sources(backend, body)
    assert r.status_code == 400 and named in r.json()["error"], r.text
    assert backend.get("/api/ride/sources").json() == before
    assert before["power"]["choice"] == TRAINER and before["speed"]["choice"] == "auto"


def test_a_meter_that_leaves_hands_power_to_the_trainer_within_3_s(riding):
    backend, events = riding
    events.first(lambda e: sources_of(e)["power"] == METER)
    assert backend.post(f"/api/devices/{METER}/disconnect").ok
    gone = time.monotonic()
    event = events.first(lambda e: sources_of(e)["power"] == TRAINER, since=gone)
    assert backend.get("/api/ride/sources").json()["power"]["device_id"] == TRAINER
    assert abs(event["power"]["value"] - 150) <= 15
    assert time.monotonic() - gone <= 3
    # Chosen and gone: the rule stands in, and the choice is kept.
    assert put_sources(backend, {"power": METER}).json()["power"] == {"choice": METER, "device_id": TRAINER}


def test_the_low_cadence_guard_follows_the_chosen_cadence(riding):
    backend, events = riding

    def control():
        status = backend.get("/api/status").json()
        return next(d for d in status["connected_devices"] if d["id"] == TRAINER)["control"]

    assert backend.post(f"/api/trainer/{TRAINER}/power", json={"watts": 200}).ok
    rider(backend, SENSOR, cadence_rpm=20)
    # The trainer's own cadence is the rider's: no guard.
    events.first(lambda e: sources_of(e)["cadence"] == TRAINER and e["cadence"]["value"] > 80)
    time.sleep(2.5)
    assert control()["guard"] == "off"
    assert put_sources(backend, {"cadence": SENSOR}).ok
    # Released, the floor goes out at the next send slot (power match keeps
    # the ride's task running, so that may be a quarter of a second later).
    wait_for(lambda: (lambda c: c["guard"] == "released" and c["commanded_w"] == 50)(control()), timeout=10)
    assert put_sources(backend, {"cadence": "auto"}).ok
    wait_for(lambda: control()["guard"] in ("resuming", "off"), timeout=10)
