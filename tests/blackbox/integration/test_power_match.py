"""Power match on the simulated radio: a trainer that reads 7 % high,
the power meter on the bike on it, the meter as the power source. The
meter must read the ERG target, the commanded power must move in bounded
steps, a silent meter must bring plain ERG back, and the bias learned must
be the start after a restart."""
import struct
import time

import pytest

from conftest import EventLog, wait_for

METER, FTMS, FEC = "C0:FF:EE:00:00:03", "C0:FF:EE:00:00:04", "C0:FF:EE:00:00:05"
TRAINERS = [pytest.param(FTMS, id="ftms"), pytest.param(FEC, id="fec")]
# Waits run ten times faster, the ride's clock with them.
SCALE = 0.1
STEP_W = 10


def meter_powers(readings, since):
    """The powers the meter sent from `since` on."""
    return [e["power"] for e in readings.events(since) if e.get("power") is not None]


def ride_clock_s(real_s):
    return real_s / SCALE


def control(backend, address=FTMS):
    entry = next(d for d in backend.get("/api/status").json()["connected_devices"] if d["id"] == address)
    return entry["control"]


def commanded_watts(backend, address=FTMS):
    """Every target power the trainer received (FTMS Set Target Power, FE-C
    Target Power page), oldest first."""
    watts = []
    for write in backend.get(f"/api/sim/devices/{address}/writes").json():
        value = bytes.fromhex(write["value"])
        if address == FTMS and value[:1] == b"\x05":
            watts.append(struct.unpack_from("<h", value, 1)[0])
        elif address == FEC and len(value) == 13 and value[4] == 0x31:
            watts.append(struct.unpack_from("<H", value, 10)[0] / 4)
    return watts


def ride_on_the_trainer(backend, address=FTMS):
    """The meter's bike on the trainer, which reads 7 % high; the meter is
    connected first, so that the trainer joins it, and chosen for power."""
    assert backend.post(f"/api/sim/devices/{address}/faults", json={"reads_high_pct": 7}).ok
    r = backend.post(f"/api/sim/devices/{METER}/rider", json={"on_trainer": address})
    assert r.ok and r.json()["on_trainer"] == address, r.text
    for device in (METER, address):
        r = backend.post(f"/api/devices/{device}/connect", json={"type": "trainer"})
        assert r.ok, r.text
    connected = {d["id"] for d in backend.get("/api/status").json()["connected_devices"]}
    assert {METER, address} <= connected
    r = backend.request("PUT", "/api/ride/sources", json={"power": METER})
    assert r.ok and r.json()["power"]["choice"] == METER, r.text


def erg(backend, watts, address=FTMS):
    r = backend.post(f"/api/trainer/{address}/power", json={"watts": watts})
    assert r.ok, r.text


def matched(backend, correction, address=FTMS, timeout=20):
    def done():
        block = control(backend, address)["power_match"]
        return block["state"] == "matching" and abs(block["correction_w"] - correction) <= 1 and block
    return wait_for(done, timeout=timeout, what=f"a correction of {correction} W")


@pytest.fixture
def scaled(make_backend):
    backend = make_backend(env={"TAVRIN_TIME_SCALE": str(SCALE)}, subdir="ride")
    readings = EventLog(backend, f"device:{METER}:measurements")
    yield backend, readings
    readings.close()


@pytest.mark.parametrize("address", TRAINERS)
def test_the_meter_reads_the_target_in_steps_no_larger_than_the_bound(scaled, address):
    backend, readings = scaled
    ride_on_the_trainer(backend, address)
    erg(backend, 200, address)
    # Held at first, then 7 % of what the trainer is sent.
    assert control(backend, address)["power_match"]["state"] in ("settling", "suspended")
    block = matched(backend, 14, address)
    assert block["bias_w"] == pytest.approx(14, abs=1)

    start = time.monotonic()
    time.sleep(60 * SCALE)
    powers = meter_powers(readings, start)
    assert len(powers) >= 40, powers
    mean = sum(powers) / len(powers)
    assert abs(mean - 200) <= 0.02 * 200, (mean, powers)
    # Without power match the meter reads 7 % less than the trainer holds.
    assert control(backend, address)["commanded_w"] == pytest.approx(214, abs=1)

    # A new target is one step (the correction held through it); the
    # correction then follows in bounded steps.
    erg(backend, 150, address)
    matched(backend, 10.5, address)
    sent = commanded_watts(backend, address)
    assert sent[0] == 200
    jumps = [i for i, (before, after) in enumerate(zip(sent, sent[1:])) if abs(after - before) > STEP_W]
    assert len(jumps) == 1, sent
    assert sent[jumps[0]] == pytest.approx(214, abs=1) and sent[jumps[0] + 1] == pytest.approx(164, abs=1), sent


def test_a_silent_meter_brings_plain_erg_back_within_three_seconds_and_matching_resumes(scaled):
    backend, _ = scaled
    ride_on_the_trainer(backend)
    erg(backend, 200)
    matched(backend, 14)

    assert backend.post(f"/api/sim/devices/{METER}/faults", json={"muted": True}).ok
    muted = time.monotonic()

    def plain():
        block = control(backend)
        return block["power_match"]["state"] == "suspended" and block["commanded_w"] == 200 and block
    block = wait_for(plain, timeout=5, interval=0.01, what="plain ERG")
    took = ride_clock_s(time.monotonic() - muted)
    # The meter's last value came at most one of its intervals (1 s) before
    # the mute; the silence counts from it, the command waits for its slot.
    assert took <= 3 + 0.25 + 0.5, took
    assert block["power_match"]["correction_w"] == 0
    assert commanded_watts(backend)[-1] == 200
    backend.wait_logged(f"Power match on {FTMS} suspended: the power meter went silent")
    # Still connected all the while.
    assert METER in {d["id"] for d in backend.get("/api/status").json()["connected_devices"]}

    assert backend.post(f"/api/sim/devices/{METER}/faults", json={"muted": False}).ok
    matched(backend, 14)
    backend.wait_logged(f"Power match on {FTMS} resumed")


def test_the_bias_learned_is_the_start_after_a_restart(make_backend):
    env = {"TAVRIN_TIME_SCALE": str(SCALE)}
    first = make_backend(env=env, subdir="ride")
    ride_on_the_trainer(first)
    erg(first, 200)
    matched(first, 14)
    # Stored once it has settled over a whole window.
    time.sleep(15 * SCALE)
    first.stop()

    second = make_backend(env=env, subdir="ride")
    ride_on_the_trainer(second)
    # The meter's values flow before the target: matching starts on them.
    wait_for(lambda: second.get(f"/api/trainer/{METER}/measurements").ok, timeout=10)
    erg(second, 200)
    block = control(second)["power_match"]
    assert block["state"] == "settling"
    assert block["correction_w"] == pytest.approx(14, abs=1)
    assert commanded_watts(second)[0] == pytest.approx(214, abs=1)


@pytest.mark.parametrize("method, path, body", [
    pytest.param("PUT", "/api/ride/sources", {"power": FTMS}, id="trainer_chosen_for_power"),
    pytest.param("PUT", f"/api/trainer/{FTMS}/ride-settings", {"power_match_limit_pct": 0}, id="limit_0"),
])
def test_power_match_ends_when_the_rider_turns_it_off(scaled, method, path, body):
    backend, _ = scaled
    ride_on_the_trainer(backend)
    erg(backend, 200)
    matched(backend, 14)
    r = backend.request(method, path, json=body)
    assert r.ok, r.text

    def plain():
        block = control(backend)
        return block["power_match"]["state"] == "off" and block["commanded_w"] == 200 and block
    block = wait_for(plain, timeout=5, what="plain ERG")
    assert block["power_match"]["correction_w"] == 0
    assert commanded_watts(backend)[-1] == 200
    backend.wait_logged(f"Power match on {FTMS} off")
