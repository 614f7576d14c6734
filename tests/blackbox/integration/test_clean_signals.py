"""Cleaned measurements through the simulated radio: each fault a device can
make (a spike, a false zero, a stale crank event, cadence that stops under
power) reaches a real socket.io client cleaned, says what was done to it,
keeps what the device sent, and is counted in the status."""

import pytest

from conftest import EventLog, assert_json_error, wait_for

CSC, POWER, FTMS, FEC = (f"C0:FF:EE:00:00:0{n}" for n in range(2, 6))
FIXES = ("spike", "held", "zeroed", "stale")


@pytest.fixture
def stream(backend):
    streams = []

    def listen(address, device_type):
        # Registered before the connection, so that no sample goes unseen.
        streams.append(EventLog(backend, f"device:{address}:measurements"))
        r = backend.post(f"/api/devices/{address}/connect", json={"type": device_type})
        assert r.ok, r.text
        streams[-1].first(lambda s: s.get("cadence") or s.get("power"), what=f"{address} streaming",
                          timeout=15)
        return streams[-1]

    yield listen
    for s in streams:
        s.close()


def faults(backend, address, **body):
    r = backend.post(f"/api/sim/devices/{address}/faults", json=body)
    assert r.status_code == 200, r.text


def sent(sample, key):
    """What the device sent: the cleaned value, or the raw one beside it."""
    return sample.get("quality", {}).get("raw", {}).get(key, sample.get(key))


def fixed(sample, fix, key):
    return key in sample.get("quality", {}).get(fix, [])


def assert_trusted(samples, max_power):
    """The goals, over a whole stream: no cadence past 200 rpm nor power past
    the range, no power while the cranks stood still more than 2 s, no single
    zero among non-zero values."""
    still_since = None
    for before, sample, after in zip(samples, samples[1:], samples[2:]):
        assert (sample.get("cadence") or 0) <= 200, sample
        assert (sample.get("power") or 0) <= max_power, sample
        if sample.get("cadence") == 0:
            still_since = sample["ts"] if still_since is None else still_since
            if sample["ts"] - still_since > 2000:
                assert not sample.get("power"), sample
        else:
            still_since = None
        for key in ("power", "cadence"):
            if before.get(key) and after.get(key):
                assert sample.get(key) != 0, (key, before, sample, after)


@pytest.mark.parametrize("address, device_type, fault, fix, key, value, max_power", [
    pytest.param(FTMS, "trainer", {"glitch": {"power_w": 2500}}, "spike", "power", 2500, 2000, id="ftms-power-spike"),
    pytest.param(FEC, "trainer", {"glitch": {"cadence_rpm": 230}}, "spike", "cadence", 230, 3000,
                 id="fec-cadence-spike"),
    pytest.param(POWER, "trainer", {"glitch": {"power_w": 3400}}, "spike", "power", 3400, 3000,
                 id="power-meter-spike"),
    pytest.param(FTMS, "trainer", {"glitch": {"power_w": 0}}, "held", "power", 0, 2000, id="ftms-false-zero"),
    pytest.param(FEC, "trainer", {"glitch": {"cadence_rpm": 0}}, "held", "cadence", 0, 3000,
                 id="fec-false-zero-cadence"),
    pytest.param(CSC, "csc", {"stale_events": 1}, "stale", "cadence", 0, 3000, id="csc-stale-crank"),
])
def test_a_fault_reaches_the_rider_cleaned_with_what_was_sent_beside_it(
        backend, stream, address, device_type, fault, fix, key, value, max_power):
    s = stream(address, device_type)
    faults(backend, address, **fault)
    hit = s.first(lambda sample: fixed(sample, fix, key), what=f"a sample with {fix} {key}", timeout=15)
    assert sent(hit, key) == value
    # The previous value stands in for the fault.
    samples = s.events()
    at = samples.index(hit)
    assert hit[key] == samples[at - 1][key] and hit[key] != value
    wait_for(lambda: len(s.events()) > at + 3, what="samples after the fault")
    assert_trusted(s.events(), max_power)
    counts = backend.get("/api/status").json()["cleaning"]
    assert counts["enabled"] is True and counts[fix] >= 1, counts


@pytest.mark.parametrize("glitch, key", [
    # The cranks stop under power: cadence 0 is held 3 s, then true, and the
    # power goes to 0 once it has lasted 2 s more.
    pytest.param({"cadence_rpm": 0}, "cadence", id="cadence-stops-under-power"),
    # Power that drops to 0 for good is held 3 s at most.
    pytest.param({"power_w": 0}, "power", id="power-drops-for-good"),
])
def test_zeros_that_last_are_held_three_seconds_at_most(backend, stream, glitch, key):
    s = stream(FTMS, "trainer")
    # 100 samples, a tenth of a second apart: ten seconds of the fault.
    faults(backend, FTMS, notify_interval_s=2.0)
    faults(backend, FTMS, glitch={**glitch, "samples": 100})
    first = s.first(lambda sample: fixed(sample, "held", key), what=f"{key} held", timeout=15)
    s.first(lambda sample: sample["ts"] > first["ts"] + 6000, what="six seconds of the fault", timeout=30)
    during = [x for x in s.events() if x["ts"] >= first["ts"]]
    held = [x for x in during if fixed(x, "held", key)]
    assert held and all(x["ts"] - first["ts"] <= 3000 for x in held)
    assert any(x[key] == 0 for x in during), "the lasting zero never came through"
    if key == "cadence":
        assert any(fixed(x, "zeroed", "power") for x in during)
    assert_trusted(s.events(), 2000)
    # What the device sent is kept whole: the rider's power, the glitch's zero.
    for x in s.events():
        assert sent(x, "power") == 150 or (key == "power" and sent(x, "power") == 0), x
        assert sent(x, "cadence") == 90 or (key == "cadence" and sent(x, "cadence") == 0), x


def test_raw_measurements_pass_as_sent_and_nothing_is_counted(make_backend):
    backend = make_backend(env={"TAVRIN_TIME_SCALE": "0.05", "TAVRIN_RAW_MEASUREMENTS": "1"})
    s = EventLog(backend, f"device:{FTMS}:measurements")
    try:
        assert backend.post(f"/api/devices/{FTMS}/connect", json={"type": "trainer"}).ok
        s.first(lambda sample: sample.get("power"), what="power", timeout=15)
        faults(backend, FTMS, glitch={"power_w": 2500, "cadence_rpm": 230})
        s.first(lambda sample: sample.get("power") == 2500 and sample.get("cadence") == 230,
                what="the spike as sent", timeout=15)
        assert not any("quality" in x for x in s.events())
        assert backend.get("/api/status").json()["cleaning"] == {
            "enabled": False, "spike": 0, "held": 0, "zeroed": 0, "stale": 0}
    finally:
        s.close()


@pytest.mark.parametrize("address, body, status", [
    (FTMS, {"glitch": {"power_w": 4001}}, 400),
    (FTMS, {"glitch": {"cadence_rpm": -1}}, 400),
    (FTMS, {"glitch": {"power_w": 100, "samples": 0}}, 400),
    (FTMS, {"glitch": {"samples": 3}}, 400),
    (FTMS, {"glitch": 2500}, 400),
    (FTMS, {"stale_events": 101}, 400),
    (CSC, {"glitch": {"power_w": 100}}, 404),
    (FTMS, {"stale_events": 2}, 404),
])
def test_faults_that_do_not_fit_are_refused_and_change_nothing(backend, stream, address, body, status):
    s = stream(address, "csc" if address == CSC else "trainer")
    r = backend.post(f"/api/sim/devices/{address}/faults", json=body)
    assert r.status_code == status
    assert_json_error(r)
    seen = len(s.events())
    wait_for(lambda: len(s.events()) > seen + 5, what="more samples")
    assert not any("quality" in x for x in s.events())
