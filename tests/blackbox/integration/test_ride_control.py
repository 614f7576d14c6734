"""Ride control through the simulated FTMS and FE-C trainers: the ERG ramp,
the shaped grade and its rate limit, the ride settings and what survives a
reconnect and a restart, all as the control block and the control event
report what was commanded."""
import math
import threading

import pytest

from conftest import EventLog, wait_for

FTMS, FEC = "C0:FF:EE:00:00:04", "C0:FF:EE:00:00:05"
TRAINERS = [pytest.param(FTMS, id="ftms"), pytest.param(FEC, id="fec")]


def controls_since(events, clock_s):
    """The control events taken at `clock_s` or later on the ride's clock."""
    return [e for e in events.events() if e["clock_s"] >= clock_s]


@pytest.fixture
def ride(make_backend):
    """A backend whose waits run 10 times faster (the ride's clock with
    them: a late turn of a busy machine stays within the tolerances), and a
    control event listener per trainer."""
    backend = make_backend(env={"TAVRIN_TIME_SCALE": "0.1"})
    listeners = []

    def listen(address):
        listeners.append(EventLog(backend, f"device:{address}:control"))
        return listeners[-1]

    yield backend, listen
    for listener in listeners:
        listener.close()


def connect(backend, address):
    r = backend.post(f"/api/devices/{address}/connect", json={"type": "trainer"})
    assert r.ok, r.text


def control(backend, address):
    entry = next(d for d in backend.get("/api/status").json()["connected_devices"] if d["id"] == address)
    return entry["control"]


def settings(backend, address, **values):
    r = backend.request("PUT", f"/api/trainer/{address}/ride-settings", json=values)
    assert r.ok, r.text
    return r.json()


def settle(backend, address, predicate, timeout=20):
    return wait_for(lambda: predicate(control(backend, address)) and control(backend, address), timeout=timeout)


@pytest.mark.parametrize("address", TRAINERS)
def test_a_ramp_follows_the_line_at_four_commands_a_second_and_ends_on_the_target(ride, address):
    backend, listen = ride
    connect(backend, address)
    events = listen(address)
    assert backend.post(f"/api/trainer/{address}/power", json={"watts": 150}).ok
    assert control(backend, address)["commanded_w"] == 150
    assert backend.post(f"/api/trainer/{address}/power", json={"watts": 300, "ramp_s": 10}).ok
    ramp = control(backend, address)["ramp"]
    assert (ramp["from_w"], ramp["to_w"], ramp["duration_s"]) == (150, 300, 10)
    start = ramp["started_s"]
    done = settle(backend, address, lambda c: c["ramp"] is None and c["commanded_w"] == 300)
    sent = [(e["clock_s"], e["commanded_w"]) for e in controls_since(events, start) if e["mode"] == "erg"]
    for at, watts in sent:
        line = 150 + 15 * min(10.0, at - start)
        assert abs(watts - line) <= 2, (at - start, watts)
    times = [at for at, _ in sent]
    for i in range(len(times)):
        assert len([t for t in times[i:] if t < times[i] + 1.0]) <= 4, times
    assert sent[-1][1] == 300 and done["requested_w"] == 300
    assert 9.7 <= sent[-1][0] - start <= 10.6
    # The trainer's power follows what was commanded.
    wait_for(lambda: backend.get(f"/api/trainer/{address}/measurements").json()["power"] == 300)


def test_a_new_target_mid_ramp_starts_from_where_the_ramp_is(ride):
    backend, _ = ride
    connect(backend, FTMS)
    assert backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 100}).ok
    assert backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 300, "ramp_s": 20}).ok
    first = control(backend, FTMS)["ramp"]
    mid = settle(backend, FTMS, lambda c: c["commanded_w"] >= 150)
    assert backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 120, "ramp_s": 5}).ok
    second = control(backend, FTMS)["ramp"]
    assert second["to_w"] == 120 and second["duration_s"] == 5
    expected = 100 + 10 * (second["started_s"] - first["started_s"])
    assert abs(second["from_w"] - expected) <= 2 and second["from_w"] >= mid["commanded_w"] - 2
    settle(backend, FTMS, lambda c: c["ramp"] is None and c["commanded_w"] == 120)


def commands_sent(backend, address):
    trainer = next(d for d in backend.get("/api/diagnostics").json()["devices"] if d["id"] == address)
    return trainer["counters"]["commands"]


@pytest.mark.parametrize("refusal, answer, to_w", [
    pytest.param("none", (200, {"message": "Target power updated"}), 250, id="sent"),
    pytest.param("operation_failed", (500, {"error": "Set Target Power failed: Operation Failed"}), 300, id="refused"),
])
def test_a_target_mid_ramp_answers_for_its_own_send(make_backend, refusal, answer, to_w):
    # Waits at their own length: the second target comes within the send
    # interval (0.25 s) of the first one's send, which starts the ramp.
    backend = make_backend()
    connect(backend, FTMS)
    assert backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 100}).ok
    assert backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 300, "ramp_s": 20}).ok
    r = backend.post(f"/api/sim/devices/{FTMS}/faults", json={"refuse_commands": refusal})
    assert r.ok, r.text
    sent = commands_sent(backend, FTMS)
    r = backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 250, "ramp_s": 20})
    assert (r.status_code, r.json()) == answer
    # The answer came after the command went out to the trainer.
    assert commands_sent(backend, FTMS) >= sent + 1
    # A refused target leaves the ramp that was running.
    c = control(backend, FTMS)
    assert (c["requested_w"], c["ramp"]["to_w"]) == (to_w, to_w)


def test_a_refusal_mid_ramp_leaves_a_target_that_came_after_it(make_backend):
    # The first target is refused after the second has been taken: the
    # second is the rider's intent, not the ramp from before the first.
    backend = make_backend()
    connect(backend, FTMS)
    assert backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 100}).ok
    assert backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 300, "ramp_s": 20}).ok
    faults = backend.post(f"/api/sim/devices/{FTMS}/faults",
                          json={"refuse_commands": "operation_failed", "response_delay_s": 1.0})
    assert faults.ok, faults.text
    first = {}
    thread = threading.Thread(target=lambda: first.update(
        r=backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 250, "ramp_s": 20})))
    thread.start()
    # The first one's write is out (at most one send interval) and unanswered
    # (for a second): later writes are answered again.
    threading.Event().wait(0.5)
    assert backend.post(f"/api/sim/devices/{FTMS}/faults", json={"refuse_commands": "none"}).ok
    second = backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 200, "ramp_s": 20})
    thread.join(10)
    assert first["r"].status_code == 500, first["r"].text
    assert second.status_code == 200, second.text
    c = control(backend, FTMS)
    assert (c["requested_w"], c["ramp"]["to_w"]) == (200, 200)


def test_the_stored_ramp_is_the_default_and_a_plain_target_is_a_step(ride):
    backend, _ = ride
    connect(backend, FTMS)
    assert backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 120}).ok
    assert backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 250}).ok
    assert control(backend, FTMS)["commanded_w"] == 250 and control(backend, FTMS)["ramp"] is None
    settings(backend, FTMS, erg_ramp_s=4)
    assert backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 150}).ok
    assert control(backend, FTMS)["ramp"]["duration_s"] == 4


@pytest.mark.parametrize("address", TRAINERS)
@pytest.mark.parametrize("road, sent", [(10, 8.0), (-10, -5.0), (0, 0.0), (4.35, 3.48)])
def test_climb_and_descent_factors_shape_the_grade_sent(ride, address, road, sent):
    backend, _ = ride
    connect(backend, address)
    settings(backend, address, climb_factor_pct=80, descent_factor_pct=50)
    assert backend.post(f"/api/trainer/{address}/slope", json={"grade": road}).json() == {"message": "Slope updated"}
    c = control(backend, address)
    assert (c["mode"], c["road_grade_pct"], c["sent_grade_pct"]) == ("slope", road, pytest.approx(sent))
    assert backend.get(f"/api/trainer/{address}/capabilities").ok


def test_a_rate_limited_step_reaches_the_grade_at_the_rate(ride):
    backend, listen = ride
    connect(backend, FTMS)
    events = listen(FTMS)
    settings(backend, FTMS, grade_rate_pct_s=1)
    assert backend.post("/api/trainer/grade", json={"grade": 0}).ok
    start = control(backend, FTMS)["clock_s"]
    assert backend.post("/api/trainer/grade", json={"grade": 8}).ok
    settle(backend, FTMS, lambda c: c["sent_grade_pct"] == 8)
    # The rate runs from when the step was taken, not from the request
    # before it: the first state of the step shows how far it had come
    # (its first send may wait for its slot).
    first = next(e for e in controls_since(events, start) if e["road_grade_pct"] == 8)
    taken = first["clock_s"] - first["sent_grade_pct"] / 1
    steps = []
    for e in controls_since(events, start):
        if e["mode"] == "slope" and (not steps or steps[-1][1] != e["sent_grade_pct"]):
            steps.append((e["clock_s"], e["sent_grade_pct"]))
    reached = next(at for at, grade in steps if grade == 8)
    assert 8 - 0.3 <= reached - taken <= 8 + 0.3
    assert all(b >= a for (_, a), (_, b) in zip(steps, steps[1:]))
    times = [at for at, _ in steps]
    assert all(b - a >= 0.24 for a, b in zip(times, times[1:]))


@pytest.mark.parametrize("body, error", [
    ({"erg_ramp_s": -1}, "erg_ramp_s must be from 0 to 30"),
    ({"climb_factor_pct": 150}, "climb_factor_pct must be from 0 to 100"),
    ({"rider_mass_kg": 0}, "rider_mass_kg must be from 10 to 300"),
    ({"wind_speed_mps": 1e9}, "wind_speed_mps must be from -30 to 30"),
    ({"crr": "slippery"}, "crr must be a number"),
    ({"erg_ramp_s": 5, "descent_factor_pct": None}, "descent_factor_pct must be a number"),
    ({"saddle_height": 1}, "saddle_height is not a ride setting"),
])
def test_bad_settings_answer_400_naming_the_field_and_change_nothing(ride, body, error):
    backend, _ = ride
    connect(backend, FTMS)
    before = backend.get(f"/api/trainer/{FTMS}/ride-settings").json()
    r = backend.request("PUT", f"/api/trainer/{FTMS}/ride-settings", json=body)
    assert (r.status_code, r.json()) == (400, {"error": error})
    assert backend.get(f"/api/trainer/{FTMS}/ride-settings").json() == before


@pytest.mark.parametrize("body, error", [
    ({"watts": 200, "ramp_s": -1}, "ramp_s must be from 0 to 30"),
    ({"watts": 200, "ramp_s": 31}, "ramp_s must be from 0 to 30"),
    ({"watts": 200, "ramp_s": "slow"}, "ramp_s must be a number"),
])
def test_a_bad_ramp_answers_400_and_sends_nothing(ride, body, error):
    backend, _ = ride
    connect(backend, FTMS)
    assert backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 140}).ok
    r = backend.post(f"/api/trainer/{FTMS}/power", json=body)
    assert (r.status_code, r.json()) == (400, {"error": error})
    assert control(backend, FTMS)["requested_w"] == 140


def test_settings_of_a_trainer_never_saved_answer_404(ride):
    backend, _ = ride
    assert backend.get("/api/trainer/nobody/ride-settings").status_code == 404
    r = backend.request("PUT", "/api/trainer/nobody/ride-settings", json={"erg_ramp_s": 1})
    assert (r.status_code, r.json()) == (404, {"error": "Trainer is not saved"})


def test_defaults_and_what_a_put_keeps(ride):
    backend, _ = ride
    connect(backend, FTMS)
    defaults = backend.get(f"/api/trainer/{FTMS}/ride-settings").json()
    assert defaults["erg_ramp_s"] == 0 and defaults["erg_min_cadence_rpm"] == 40
    assert (defaults["erg_guard_hold_s"], defaults["erg_guard_floor_w"], defaults["erg_resume_ramp_s"]) == (2, 50, 5)
    assert (defaults["climb_factor_pct"], defaults["descent_factor_pct"], defaults["grade_rate_pct_s"]) == (100, 100, 0)
    assert (defaults["crr"], defaults["cw_kg_m"], defaults["wind_speed_mps"]) == (0.0004, 0.51, 0)
    changed = settings(backend, FTMS, erg_ramp_s="3", crr=0.004)
    assert changed == dict(defaults, erg_ramp_s=3, crr=0.004)
    # A later change keeps the earlier ones, and the device list shows them.
    assert settings(backend, FTMS, wind_speed_mps=-2)["erg_ramp_s"] == 3
    saved = next(d for d in backend.get("/api/devices").json() if d["id"] == FTMS)
    assert saved["settings"]["ride"]["wind_speed_mps"] == -2


def test_a_reconnect_restores_the_intent_and_a_restart_the_settings(make_backend):
    backend = make_backend(env={"TAVRIN_TIME_SCALE": "0.05"}, subdir="restart")
    connect(backend, FTMS)
    settings(backend, FTMS, climb_factor_pct=50, erg_ramp_s=6)
    assert backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 100}).ok
    assert backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 300, "ramp_s": 30}).ok
    assert backend.post(f"/api/sim/devices/{FTMS}/drop").ok
    backend.wait_status(lambda s: any(d["id"] == FTMS and d["state"] == "ready" for d in s["connected_devices"])
                        and not s["reconnect_statuses"], timeout=30)
    # The ramp went on through the drop and ends on its target.
    done = settle(backend, FTMS, lambda c: c["ramp"] is None and c["commanded_w"] == 300, timeout=30)
    assert done["requested_w"] == 300
    wait_for(lambda: backend.get(f"/api/trainer/{FTMS}/measurements").json()["power"] == 300)
    backend.wait_logged(f"Restored erg")
    stored = backend.get(f"/api/trainer/{FTMS}/ride-settings").json()
    backend.stop()
    again = make_backend(env={"TAVRIN_TIME_SCALE": "0.05"}, subdir="restart")
    assert again.get(f"/api/trainer/{FTMS}/ride-settings").json() == stored
    assert stored["climb_factor_pct"] == 50 and stored["erg_ramp_s"] == 6


def rider(backend, address, **script):
    r = backend.post(f"/api/sim/devices/{address}/rider", json=script)
    assert r.ok, r.text


def first(events, guard, after=0.0, commanded_w=None):
    """The first event in that guard state (and with that power sent)."""
    def found():
        return next((e for e in controls_since(events, after) if e["guard"] == guard
                     and commanded_w in (None, e["commanded_w"])), None)
    return wait_for(found, timeout=20, what=f"guard {guard}")


@pytest.mark.parametrize("address", TRAINERS)
def test_the_guard_releases_at_low_cadence_and_ramps_back_when_it_returns(ride, address):
    backend, listen = ride
    connect(backend, address)
    events = listen(address)
    settings(backend, address, erg_guard_hold_s=2, erg_resume_ramp_s=5, erg_guard_floor_w=60)
    assert backend.post(f"/api/trainer/{address}/power", json={"watts": 250}).ok
    wait_for(lambda: backend.get(f"/api/trainer/{address}/measurements").json()["power"] == 250)
    rider(backend, address, cadence_rpm=20)
    holding = first(events, "holding")
    released = first(events, "released", holding["clock_s"], commanded_w=60)
    assert 2 <= released["clock_s"] - holding["clock_s"] <= 2.5
    assert released["commanded_w"] == 60 and released["requested_w"] == 250
    wait_for(lambda: backend.get(f"/api/trainer/{address}/measurements").json()["power"] == 60)
    assert control(backend, address)["guard"] == "released"
    rider(backend, address, cadence_rpm=90)
    resuming = first(events, "resuming", released["clock_s"])
    back = wait_for(lambda: next((e for e in controls_since(events, resuming["clock_s"])
                                  if e["guard"] == "off" and e["commanded_w"] == 250), None), timeout=20)
    assert back["clock_s"] - resuming["clock_s"] <= 5 + 0.5
    assert all(e["commanded_w"] <= e["requested_w"] for e in controls_since(events, 0) if e["mode"] == "erg")
    wait_for(lambda: backend.get(f"/api/trainer/{address}/measurements").json()["power"] == 250)
    backend.wait_logged(f"Low-cadence guard released on {address}")
    assert backend.log().count(f"Low-cadence guard released on {address}") == 1


def test_a_threshold_of_0_turns_the_guard_off(ride):
    backend, listen = ride
    connect(backend, FTMS)
    events = listen(FTMS)
    settings(backend, FTMS, erg_min_cadence_rpm=0)
    assert backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 200}).ok
    rider(backend, FTMS, cadence_rpm=20)
    wait_for(lambda: backend.get(f"/api/trainer/{FTMS}/measurements").json()["cadence"] == 20)
    settle(backend, FTMS, lambda c: c["guard"] == "off" and c["commanded_w"] == 200)
    assert all(e["guard"] == "off" for e in controls_since(events, 0))


def test_after_a_reconnect_no_cadence_is_known_and_the_restore_sends_the_target(ride):
    backend, listen = ride
    connect(backend, FTMS)
    events = listen(FTMS)
    assert backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 220}).ok
    rider(backend, FTMS, cadence_rpm=20)
    released = first(events, "released", commanded_w=50)
    assert backend.post(f"/api/sim/devices/{FTMS}/drop").ok
    backend.wait_logged(f"Restored erg 220 on {FTMS}")
    off = first(events, "off", released["clock_s"])
    assert off["commanded_w"] == 220
    # Still pedalling at 20 rpm: the guard sees it anew and holds again.
    first(events, "released", off["clock_s"])


def road_power(kmh, grade, mass, crr, cw=0.51):
    v = kmh / 3.6
    slope = math.atan(grade / 100)
    return max(0.0, (mass * 9.80665 * (math.sin(slope) + crr * math.cos(slope)) + 0.5 * cw * v * v) * v)


# (trainer, rider kg, bike kg, Crr): an FTMS trainer carries no mass, so it
# rides on the standard 75 + 10 kg whatever the rider weighs.
PHYSICS = [(FEC, rider_kg, 9, crr) for rider_kg in (55, 80, 110) for crr in (0.003, 0.006)] + [
    (FTMS, 110, 9, 0.003), (FTMS, 55, 9, 0.006)]


@pytest.mark.parametrize("address, rider_kg, bike_kg, crr", PHYSICS)
def test_the_physics_settings_reach_the_trainer_with_the_slope(ride, address, rider_kg, bike_kg, crr):
    backend, _ = ride
    connect(backend, address)
    settings(backend, address, rider_mass_kg=rider_kg, bike_mass_kg=bike_kg, crr=crr)
    assert backend.post(f"/api/sim/devices/{address}/rider", json={"speed_kmh": 20}).ok
    assert backend.post(f"/api/trainer/{address}/slope", json={"grade": 4}).ok
    mass = rider_kg + bike_kg if address == FEC else 85
    expected = road_power(20, 4, mass, crr)

    def within():
        got = backend.get(f"/api/trainer/{address}/measurements").json().get("power")
        return got is not None and abs(got - expected) <= 0.03 * expected
    wait_for(within, timeout=15, what=f"{expected:.0f} W")


def test_the_rider_is_sent_again_after_a_reconnect(ride):
    backend, _ = ride
    connect(backend, FEC)
    settings(backend, FEC, rider_mass_kg=110)
    assert backend.post(f"/api/sim/devices/{FEC}/rider", json={"speed_kmh": 15}).ok
    assert backend.post(f"/api/trainer/{FEC}/slope", json={"grade": 6}).ok
    expected = road_power(15, 6, 120, 0.0004)
    power = lambda: backend.get(f"/api/trainer/{FEC}/measurements").json().get("power") or 0
    wait_for(lambda: abs(power() - expected) <= 0.03 * expected)
    # A lost link takes the simulated trainer back to its standard rider.
    assert backend.post(f"/api/sim/devices/{FEC}/drop").ok
    backend.wait_logged(f"Restored slope 6 on {FEC}")
    wait_for(lambda: abs(power() - expected) <= 0.03 * expected, timeout=20)


def test_a_disconnect_lets_the_intent_go_and_a_failed_command_keeps_it(ride):
    backend, _ = ride
    connect(backend, FTMS)
    assert backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 300}).ok
    assert backend.post(f"/api/devices/{FTMS}/disconnect").ok
    r = backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 100, "ramp_s": 10})
    assert r.status_code == 500
    connect(backend, FTMS)
    # A first target after the rider let the trainer go is a step, not a ramp from 300 W.
    assert backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 120, "ramp_s": 10}).ok
    c = control(backend, FTMS)
    assert (c["commanded_w"], c["requested_w"], c["ramp"]) == (120, 120, None)
    r = backend.post("/api/trainer/nobody/power", json={"watts": 100})
    assert r.status_code == 500 and control(backend, FTMS)["requested_w"] == 120


def test_without_a_cadence_of_its_own_the_trainer_is_guarded_by_a_sensors(ride):
    power_meter, sensor = "C0:FF:EE:00:00:03", "C0:FF:EE:00:00:02"
    backend, listen = ride
    # A power meter taken as a trainer reports no cadence.
    connect(backend, power_meter)
    events = listen(power_meter)
    assert backend.post(f"/api/trainer/{power_meter}/power", json={"watts": 200}).ok
    rider(backend, sensor, cadence_rpm=20)
    assert backend.post(f"/api/devices/{sensor}/connect", json={"type": "csc"}).ok
    released = first(events, "released", commanded_w=50)
    rider(backend, sensor, cadence_rpm=95)
    first(events, "resuming", released["clock_s"])
