"""Virtual shifting through the simulated FTMS and FE-C trainers: the power
each gear gives at a held cadence, what a shift and a burst of them write to
the trainer, the gear in the status and its event, bad input, and what
survives a reconnect and a restart."""
import math
import struct
import threading
import time

import pytest

from conftest import EventLog, wait_for

FTMS, FEC = "C0:FF:EE:00:00:04", "C0:FF:EE:00:00:05"
TRAINERS = [pytest.param(FTMS, id="ftms"), pytest.param(FEC, id="fec")]
WHEEL_M = 2.096
STANDARD_GEAR = 50 / 17


def gear_power(rpm, ratio, grade, mass=85, crr=0.0004, cw=0.51):
    """What riding `ratio` at `rpm` takes on the road, by the textbook."""
    v = rpm / 60 * ratio * WHEEL_M
    slope = math.atan(grade / 100)
    return (mass * 9.80665 * (math.sin(slope) + crr * math.cos(slope)) + 0.5 * cw * v * v) * v


def connect(backend, address):
    r = backend.post(f"/api/devices/{address}/connect", json={"type": "trainer"})
    assert r.ok, r.text


def rider(backend, address, **script):
    r = backend.post(f"/api/sim/devices/{address}/rider", json=script)
    assert r.ok, r.text


def gears(backend, address, **change):
    r = backend.request("PUT", f"/api/trainer/{address}/gears", json=change)
    assert r.ok, r.text
    return r.json()


def shift(backend, address, **body):
    r = backend.post(f"/api/trainer/{address}/gear", json=body)
    assert r.ok, r.text
    return r.json()


def control(backend, address):
    entry = next(d for d in backend.get("/api/status").json()["connected_devices"] if d["id"] == address)
    return entry["control"]


def power(backend, address):
    return backend.get(f"/api/trainer/{address}/measurements").json().get("power")


def holds(backend, address, expected, share=0.05):
    def within():
        got = power(backend, address)
        return got is not None and abs(got - expected) <= share * expected
    wait_for(within, timeout=15, what=f"{expected:.0f} W")


def grades_sent(backend, address):
    """The simulation grades the trainer received, in percent, oldest first,
    read from the bytes written to it."""
    grades = []
    for write in backend.get(f"/api/sim/devices/{address}/writes").json():
        value = bytes.fromhex(write["value"])
        if address == FTMS and value[:1] == b"\x11":
            grades.append(struct.unpack_from("<h", value, 3)[0] / 100)
        elif address == FEC and len(value) == 13 and value[4] == 0x33:
            grades.append((struct.unpack_from("<H", value, 9)[0] - 20000) / 100)
    return grades


@pytest.fixture
def backend(make_backend):
    return make_backend()


@pytest.mark.parametrize("real", [pytest.param(STANDARD_GEAR, id="50x17"), pytest.param(34 / 21, id="34x21")])
@pytest.mark.parametrize("address", TRAINERS)
def test_at_90_rpm_on_the_flat_each_gear_gives_what_its_ratio_needs(backend, address, real):
    connect(backend, address)
    rider(backend, address, cadence_rpm=90, gear_ratio=real)
    table = gears(backend, address, real_ratio=real)["ratios"]
    assert backend.post(f"/api/trainer/{address}/slope", json={"grade": 0}).ok
    for index in (12, 15, 18, 21, 23):
        assert shift(backend, address, index=index) == {"index": index, "count": 24, "ratio": table[index]}
        holds(backend, address, gear_power(90, table[index], 0))


# (trainer, cadence, gear, road grade, rider kg, bike kg): an FTMS trainer
# rides on the standard 85 kg whatever the rider weighs, so its grade makes
# up for the difference.
CLIMBS = [(FTMS, 60, 0, 10, 75, 10), (FEC, 60, 0, 10, 75, 10), (FTMS, 80, 10, 5, 60, 8), (FEC, 80, 10, 5, 60, 8),
          (FTMS, 70, 20, -1, 90, 10)]


@pytest.mark.parametrize("address, rpm, index, grade, rider_kg, bike_kg", CLIMBS)
def test_on_a_road_the_gear_takes_the_riders_mass_and_the_grade(backend, address, rpm, index, grade, rider_kg,
                                                                 bike_kg):
    connect(backend, address)
    rider(backend, address, cadence_rpm=rpm)
    r = backend.request("PUT", f"/api/trainer/{address}/ride-settings",
                        json={"rider_mass_kg": rider_kg, "bike_mass_kg": bike_kg})
    assert r.ok, r.text
    assert backend.post(f"/api/trainer/{address}/slope", json={"grade": grade}).ok
    ratio = shift(backend, address, index=index)["ratio"]
    expected = gear_power(rpm, ratio, grade, mass=rider_kg + bike_kg)
    holds(backend, address, expected)
    if (index, grade) == (0, 10):
        # The easiest default gear climbs a steep road at a slow cadence.
        assert expected < 200 and power(backend, address) < 200


def test_shifts_are_held_to_the_table_and_shown_in_the_status_and_the_event(backend):
    connect(backend, FTMS)
    events = EventLog(backend, f"device:{FTMS}:control")
    try:
        assert backend.post(f"/api/trainer/{FTMS}/slope", json={"grade": 2}).ok
        assert control(backend, FTMS)["gear"] is None
        table = backend.get(f"/api/trainer/{FTMS}/gears").json()["ratios"]
        # The first shift starts from the gear closest to the real one (50 x 17).
        assert shift(backend, FTMS, delta=1) == {"index": 19, "count": 24, "ratio": table[19]}
        assert shift(backend, FTMS, delta=-1000)["index"] == 0
        assert shift(backend, FTMS, delta=1000)["index"] == 23
        assert shift(backend, FTMS, delta=-3)["index"] == 20
        gear = control(backend, FTMS)["gear"]
        assert (gear["index"], gear["count"], gear["ratio"]) == (20, 24, table[20])
        wait_for(lambda: any((e["gear"] or {}).get("index") == 20 for e in events.events()), what="the gear's event")
        seen = [e["gear"]["index"] for e in events.events() if e["gear"]]
        assert seen[0] == 19 and {0, 23, 20} <= set(seen)
        assert gear["trainer_grade_pct"] == grades_sent(backend, FTMS)[-1]
        holds(backend, FTMS, gear_power(90, table[20], 2))

        # Stopping goes back to the plain slope at once.
        r = backend.request("DELETE", f"/api/trainer/{FTMS}/gear")
        assert r.json() == {"index": None, "count": 24, "ratio": None}
        assert control(backend, FTMS)["gear"] is None
        assert grades_sent(backend, FTMS)[-1] == 2
        wait_for(lambda: events.events()[-1]["gear"] is None, what="the event without a gear")
        holds(backend, FTMS, gear_power(90, STANDARD_GEAR, 2))
        assert backend.get(f"/api/trainer/{FTMS}/gears").json()["index"] is None
    finally:
        events.close()


def test_before_any_command_a_shift_rides_a_flat_road_and_in_erg_it_changes_nothing(backend):
    connect(backend, FEC)
    ratio = shift(backend, FEC, index=14)["ratio"]
    assert control(backend, FEC)["mode"] == "slope" and control(backend, FEC)["road_grade_pct"] == 0
    holds(backend, FEC, gear_power(90, ratio, 0))

    assert backend.post(f"/api/trainer/{FEC}/power", json={"watts": 180}).ok
    sent = len(grades_sent(backend, FEC))
    assert shift(backend, FEC, delta=4)["index"] == 18
    assert control(backend, FEC)["requested_w"] == 180
    holds(backend, FEC, 180, share=0.01)
    assert len(grades_sent(backend, FEC)) == sent


@pytest.mark.parametrize("address", TRAINERS)
def test_with_a_step_per_gear_a_shift_in_erg_moves_the_target(backend, address):
    connect(backend, address)
    gears(backend, address, erg_step_w=10)
    assert backend.post(f"/api/trainer/{address}/power", json={"watts": 200}).ok
    # Picking the first gear starts shifting; the target stays.
    assert shift(backend, address, index=10)["index"] == 10
    assert control(backend, address)["requested_w"] == 200
    for delta, index, watts in ((3, 13, 230), (-30, 0, 100), (2, 2, 120)):
        assert shift(backend, address, delta=delta)["index"] == index
        assert control(backend, address)["requested_w"] == watts
    holds(backend, address, 120, share=0.01)
    assert control(backend, address)["mode"] == "erg"


def test_on_a_trainer_without_simulation_a_gear_is_a_resistance_level_through_its_range(backend):
    # Resistance and power targets only: no simulation bit.
    r = backend.post(f"/api/sim/devices/{FTMS}/faults", json={"target_setting_features": (1 << 2) | (1 << 3)})
    assert r.ok, r.text
    connect(backend, FTMS)
    capabilities = backend.get(f"/api/trainer/{FTMS}/capabilities").json()
    assert not capabilities["slope"]["supported"] and capabilities["resistance"]["max"] == 255
    for body, level in (({"index": 0}, 0), ({"index": 23}, 255), ({"delta": -11}, round(12 / 23 * 255))):
        shift(backend, FTMS, **body)
        last = bytes.fromhex(backend.get(f"/api/sim/devices/{FTMS}/writes").json()[-1]["value"])
        assert last == bytes([0x04, level]), (body, last.hex())
    assert control(backend, FTMS)["mode"] == "resistance"
    assert control(backend, FTMS)["gear"]["index"] == 12


@pytest.mark.parametrize("address", TRAINERS)
@pytest.mark.parametrize("together", [pytest.param(False, id="one-after-another"), pytest.param(True, id="at-once")])
def test_a_burst_of_shifts_ends_on_one_command_for_the_final_gear(backend, address, together):
    connect(backend, address)
    assert backend.post(f"/api/trainer/{address}/slope", json={"grade": 1}).ok
    shift(backend, address, index=8)
    before = len(grades_sent(backend, address))
    answers = []

    def one():
        answers.append(shift(backend, address, delta=1))
    threads = [threading.Thread(target=one) for _ in range(5)]
    for thread in threads:
        thread.start()
        if not together:
            thread.join()
            time.sleep(0.06)
    for thread in threads:
        thread.join()
    assert len(answers) == 5 and max(a["index"] for a in answers) == 13
    final = control(backend, address)["gear"]
    assert final["index"] == 13
    time.sleep(1.0)
    burst = grades_sent(backend, address)[before:]
    # Every command is for a gear on the way and no harder than the final
    # one; the final gear is sent once, last.
    assert 1 <= len(burst) <= 5, burst
    assert burst == sorted(set(burst)), burst
    assert burst[-1] == final["trainer_grade_pct"]
    assert burst.count(burst[-1]) == 1
    if not together:
        assert len(burst) == 5


BAD_TABLES = [
    ({"ratios": []}, "ratios must not be empty"),
    ({"ratios": [2, 1]}, "ratios must rise from the easiest gear to the hardest"),
    ({"ratios": [1, 1]}, "ratios must rise from the easiest gear to the hardest"),
    ({"ratios": [0, 1]}, "ratios must be above 0 and at most 10"),
    ({"ratios": [1, "2"]}, "ratios must be a list of numbers"),
    ({"ratios": None}, "ratios must be a list of numbers"),
    ({"chainrings": [50]}, "chainrings and cogs go together"),
    ({"chainrings": [50], "cogs": [0]}, "cogs must be whole numbers of teeth from 1 to 100"),
    ({"chainrings": [50.5], "cogs": [17]}, "chainrings must be whole numbers of teeth from 1 to 100"),
    ({"ratios": [1, 2], "chainrings": [50], "cogs": [17]}, "ratios or chainrings and cogs, not both"),
    ({"ratios": [1, 2], "real_ratio": 0}, "real_ratio must be from 0.1 to 10"),
    ({"wheel_circumference_m": "big"}, "wheel_circumference_m must be a number"),
    ({"erg_step_w": 500}, "erg_step_w must be from 0 to 100"),
    ({"ratios": [1, 2], "index": 1}, "index is not a gear setting"),
]
BAD_SHIFTS = [
    ({"index": 24}, "index must be from 0 to 23"),
    ({"index": -1}, "index must be from 0 to 23"),
    ({"index": "third"}, "index must be an integer"),
    ({}, "index or delta is required, not both"),
    ({"index": 2, "delta": 1}, "index or delta is required, not both"),
    ({"delta": 5000}, "delta must be from -1000 to 1000"),
]


def test_bad_input_answers_400_naming_the_field_and_changes_nothing(backend):
    connect(backend, FTMS)
    assert backend.post(f"/api/trainer/{FTMS}/slope", json={"grade": 3}).ok
    shift(backend, FTMS, index=5)
    before = backend.get(f"/api/trainer/{FTMS}/gears").json()
    sent = grades_sent(backend, FTMS)
    for method, path, cases in (("PUT", "gears", BAD_TABLES), ("POST", "gear", BAD_SHIFTS)):
        for body, error in cases:
            r = backend.request(method, f"/api/trainer/{FTMS}/{path}", json=body)
            assert (r.status_code, r.json()) == (400, {"error": error}), body
    assert backend.get(f"/api/trainer/{FTMS}/gears").json() == before
    assert control(backend, FTMS)["gear"]["index"] == 5
    assert grades_sent(backend, FTMS) == sent
    assert backend.get("/api/trainer/nobody/gears").status_code == 404
    assert backend.post("/api/trainer/nobody/gear", json={"delta": 1}).status_code == 404


def test_a_new_table_keeps_the_gear_held_to_it(backend):
    connect(backend, FEC)
    assert backend.post(f"/api/trainer/{FEC}/slope", json={"grade": 0}).ok
    shift(backend, FEC, index=20)
    table = gears(backend, FEC, chainrings=[34, 50], cogs=[11, 13, 15, 17, 19, 21, 24, 28])
    assert table["ratios"][:3] == [1.214, 1.417, 1.619] and table["ratios"][-1] == 4.545
    assert table["index"] == 15 and len(table["ratios"]) == 16
    assert control(backend, FEC)["gear"] == {"index": 15, "count": 16, "ratio": 4.545,
                                             "trainer_grade_pct": grades_sent(backend, FEC)[-1]}
    holds(backend, FEC, gear_power(90, 4.545, 0))


def test_gear_and_table_survive_a_reconnect_and_a_restart(make_backend):
    backend = make_backend(subdir="kept")
    connect(backend, FTMS)
    rider(backend, FTMS, gear_ratio=2.0)
    table = gears(backend, FTMS, ratios=[1.0, 1.5, 2.2, 3.1], real_ratio=2.0, wheel_circumference_m=2.096)
    assert backend.post(f"/api/trainer/{FTMS}/slope", json={"grade": 1}).ok
    shift(backend, FTMS, index=3)
    expected = gear_power(90, 3.1, 1)
    holds(backend, FTMS, expected)
    assert backend.post(f"/api/sim/devices/{FTMS}/drop").ok
    backend.wait_status(lambda s: any(d["id"] == FTMS and d["state"] == "ready" for d in s["connected_devices"])
                        and not s["reconnect_statuses"], timeout=30)
    holds(backend, FTMS, expected)
    assert control(backend, FTMS)["gear"]["index"] == 3
    backend.stop()

    again = make_backend(subdir="kept")
    assert again.get(f"/api/trainer/{FTMS}/gears").json() == dict(table, index=3)
    connect(again, FTMS)
    rider(again, FTMS, gear_ratio=2.0)
    assert again.post(f"/api/trainer/{FTMS}/slope", json={"grade": 1}).ok
    assert control(again, FTMS)["gear"]["index"] == 3
    holds(again, FTMS, expected)


def test_while_another_app_holds_the_lease_only_its_token_shifts(backend):
    connect(backend, FTMS)
    shift(backend, FTMS, index=6)
    token = backend.post(f"/api/trainer/{FTMS}/lease", json={"client": "Desk app"}).json()["token"]
    leased = {"error": f"Trainer {FTMS} is leased to Desk app"}
    for method, path, body in (("POST", "gear", {"delta": 1}), ("DELETE", "gear", None),
                               ("PUT", "gears", {"erg_step_w": 5})):
        r = backend.request(method, f"/api/trainer/{FTMS}/{path}", json=body)
        assert (r.status_code, r.json()) == (409, leased), path
    assert backend.get(f"/api/trainer/{FTMS}/gears").json()["index"] == 6
    r = backend.post(f"/api/trainer/{FTMS}/gear", json={"delta": 1}, headers={"X-Tavrin-Lease": token})
    assert r.json()["index"] == 7
