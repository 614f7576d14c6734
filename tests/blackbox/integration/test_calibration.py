"""Calibration through the built binary and the simulated radio: spin-down
on FTMS and FE-C trainers, zero offset on FE-C trainers and power meters,
their live progress as Socket.IO events, the results kept in the device
store, every way a run ends, and the rider's target back on the trainer
afterwards."""
import time

import pytest

from conftest import wait_for
# backend and events are fixtures: imported, they serve this module.
from sim_trainer import SCALE, backend, connect, events, faults, power

POWER, FTMS, FEC = "C0:FF:EE:00:00:03", "C0:FF:EE:00:00:04", "C0:FF:EE:00:00:05"
ENDS = ("done", "failed", "cancelled")


def calibrate(backend, address, kind, **extra):
    return backend.post(f"/api/trainer/{address}/calibration", json={"kind": kind, **extra})


def ended(events, address, after=0.0):
    return events.wait(f"device:{address}:calibration", lambda d: d["phase"] in ENDS and d["started_at"] > after)


def phases(events, address, started_at):
    seen = [d["phase"] for _, d in events.of(f"device:{address}:calibration") if d["started_at"] == started_at]
    return [p for i, p in enumerate(seen) if i == 0 or seen[i - 1] != p]


@pytest.mark.parametrize("address, window", [
    (FTMS, {"target_speed_low_kmh": 26.0, "target_speed_high_kmh": 34.0}),
    (FEC, {"target_speed_low_kmh": 28.0}),
])
def test_spin_down_completes_is_kept_and_erg_comes_back(backend, events, address, window):
    connect(backend, address)
    assert backend.post(f"/api/trainer/{address}/power", json={"watts": 220}).ok
    wait_for(lambda: power(backend, address) == 220)
    started = time.monotonic()
    r = calibrate(backend, address, "spin_down")
    assert (r.status_code, r.json()) == (202, {"message": "Calibration started", "kind": "spin_down"})
    assert time.monotonic() - started < 1.0  # answered at once, not at the end

    done_at, done = ended(events, address)
    assert done["phase"] == "done", done
    assert done["result"]["spin_down_time_ms"] == 2650
    assert phases(events, address, done["started_at"]) == ["requested", "speed_up", "coast", "done"]
    speeding = [d for _, d in events.of(f"device:{address}:calibration") if d["phase"] == "speed_up"]
    assert all({k: d.get(k) for k in window} == window for d in speeding)
    # The rider sees the speed climb towards the window.
    assert any(d.get("speed_kmh", 99) < window["target_speed_low_kmh"] for d in speeding)

    status = backend.get("/api/status").json()
    assert [c["phase"] for c in status["calibrations"] if c["device_id"] == address] == ["done"]
    kept = next(d for d in backend.get("/api/devices").json() if d["id"] == address)["calibration"]["spin_down"]
    assert kept["spin_down_time_ms"] == 2650 and abs(kept["at"] - time.time()) < 60
    # ERG is back on the trainer within 1 s of the end.
    wait_for(lambda: power(backend, address) == 220, timeout=1.0)
    assert time.monotonic() - done_at < 1.5

    # Again, on the same link: no reconnect, no power cycle.
    assert calibrate(backend, address, "spin_down").status_code == 202
    _, again = ended(events, address, after=done["started_at"])
    assert again["phase"] == "done", again


@pytest.mark.parametrize("address, kind, offset", [(FEC, "zero_offset", 512), (POWER, "zero_offset", -10)])
def test_zero_offset_of_a_trainer_and_of_a_power_meter(backend, events, address, kind, offset):
    connect(backend, address)
    assert "zero_offset" in backend.get(f"/api/trainer/{address}/capabilities").json()["calibration"]
    assert calibrate(backend, address, kind).status_code == 202
    _, done = ended(events, address)
    assert (done["phase"], done["result"]["zero_offset"]) == ("done", offset)
    assert phases(events, address, done["started_at"]) == ["requested", "done"]
    kept = next(d for d in backend.get("/api/devices").json() if d["id"] == address)["calibration"]
    assert kept["zero_offset"]["zero_offset"] == offset and "spin_down" not in kept


@pytest.mark.parametrize("address, fault, reason, within_s", [
    # The simulated trainer gives up on a rider who stays below the window
    # after 6 s (scaled), and says so; its error comes at the end of a 6 s
    # spin-down.
    (FTMS, {"spin_down": "never_fast"}, "The trainer reported a spin-down error", 6.0 * SCALE + 1.0),
    (FEC, {"spin_down": "never_fast"}, "The trainer reported the spin-down as failed", 6.0 * SCALE + 1.0),
    (FTMS, {"spin_down": "error"}, "The trainer reported a spin-down error", 6.25 * SCALE + 1.0),
    (FEC, {"spin_down": "error"}, "The trainer reported the spin-down as failed", 6.25 * SCALE + 1.0),
    (FEC, {"zero_offset": "error"}, "The trainer reported the zero offset calibration as failed", 0.5 * SCALE + 1.0),
    (POWER, {"zero_offset": "error"}, "Offset compensation failed: Operation Failed", 0.5 * SCALE + 1.0),
])
def test_each_failure_the_trainer_reports_ends_as_failed_with_its_reason(backend, events, address, fault,
                                                                          reason, within_s):
    connect(backend, address)
    faults(backend, address, **fault)
    kind = "zero_offset" if "zero_offset" in fault else "spin_down"
    started = time.monotonic()
    assert calibrate(backend, address, kind).status_code == 202
    at, end = ended(events, address)
    assert (end["phase"], end["reason"]) == ("failed", reason)
    assert at - started < within_s
    # A failed run leaves the device ready for the next.
    faults(backend, address, **{kind: "none"})
    assert calibrate(backend, address, kind).status_code == 202
    assert ended(events, address, after=end["started_at"])[1]["phase"] == "done"


@pytest.mark.parametrize("address, kind", [(FTMS, "spin_down"), (FEC, "spin_down"), (POWER, "zero_offset")])
def test_a_trainer_that_goes_silent_fails_at_the_deadline(backend, events, address, kind):
    connect(backend, address)
    faults(backend, address, **{kind: "silent"})
    started = time.monotonic()
    assert calibrate(backend, address, kind, timeout_s=2).status_code == 202
    at, end = ended(events, address)
    assert end["phase"] == "failed"
    assert end["reason"] == "The device did not finish the calibration within 2 s"
    assert 2 * SCALE - 0.1 <= at - started < 2 * SCALE + 1.0


def test_cancel_disconnect_and_link_loss_end_a_run_without_hanging(backend, events):
    connect(backend, FTMS)
    assert backend.request("DELETE", f"/api/trainer/{FTMS}/calibration").status_code == 404
    faults(backend, FTMS, spin_down="silent")

    assert calibrate(backend, FTMS, "spin_down").status_code == 202
    r = calibrate(backend, FTMS, "spin_down")
    assert (r.status_code, r.json()) == (409, {"error": f"A calibration of {FTMS} is already running"})
    # A target would spoil the spin-down: refused while it runs.
    assert backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 150}).status_code == 409
    r = backend.request("DELETE", f"/api/trainer/{FTMS}/calibration")
    assert r.json() == {"message": "Calibration cancelled"}
    _, end = ended(events, FTMS)
    assert (end["phase"], end["reason"]) == ("cancelled", "Cancelled by the rider")

    assert calibrate(backend, FTMS, "spin_down").status_code == 202
    assert backend.post(f"/api/devices/{FTMS}/disconnect").ok
    _, end2 = ended(events, FTMS, after=end["started_at"])
    assert (end2["phase"], end2["reason"]) == ("cancelled", "The device was disconnected")

    connect(backend, FTMS)
    assert calibrate(backend, FTMS, "spin_down").status_code == 202
    assert backend.post(f"/api/sim/devices/{FTMS}/drop").ok
    _, end3 = ended(events, FTMS, after=end2["started_at"])
    assert (end3["phase"], end3["reason"]) == ("failed", "The link to the device was lost")


def test_kinds_a_device_lacks_and_bad_requests_are_refused_at_once(backend):
    connect(backend, FTMS)
    assert backend.get(f"/api/trainer/{FTMS}/capabilities").json()["calibration"] == ["spin_down"]
    r = calibrate(backend, FTMS, "zero_offset")
    assert (r.status_code, r.json()) == (409, {
        "error": f"Device {FTMS} offers no zero_offset calibration (it offers: spin_down)"})
    assert backend.post("/api/devices/fake-trainer").ok
    assert backend.get("/api/trainer/fake-trainer/capabilities").json()["calibration"] == []
    assert calibrate(backend, "fake-trainer", "spin_down").status_code == 409
    assert calibrate(backend, "AA:BB:CC:DD:EE:FF", "spin_down").status_code == 404
    for body, status in [({}, 400), ({"kind": "wheel"}, 400), ({"kind": 3}, 400),
                         ({"kind": "spin_down", "timeout_s": 0}, 400), ({"kind": "spin_down", "timeout_s": "x"}, 400)]:
        r = backend.post(f"/api/trainer/{FTMS}/calibration", json=body)
        assert r.status_code == status and "error" in r.json(), (body, r.text)
    assert backend.get("/api/status").json()["calibrations"] == []


def test_a_trainer_without_spin_down_says_so(make_backend):
    backend = make_backend(env={"TAVRIN_TIME_SCALE": str(SCALE)})
    # Every target bit but spin-down control (bit 15).
    faults(backend, FTMS, target_setting_features=(1 << 1) | (1 << 2) | (1 << 3) | (1 << 13))
    connect(backend, FTMS)
    assert backend.get(f"/api/trainer/{FTMS}/capabilities").json()["calibration"] == []
    assert calibrate(backend, FTMS, "spin_down").status_code == 409


def test_results_outlive_a_restart_and_go_with_a_forgotten_device(make_backend, tmp_path):
    first = make_backend(env={"TAVRIN_TIME_SCALE": str(SCALE)}, subdir="home")
    connect(first, FEC)
    for kind in ("spin_down", "zero_offset"):
        assert calibrate(first, FEC, kind).status_code == 202
        wait_for(lambda: any(c["phase"] == "done" and c["kind"] == kind
                             for c in first.get("/api/status").json()["calibrations"]), timeout=10)
    kept = next(d for d in first.get("/api/devices").json() if d["id"] == FEC)["calibration"]
    assert set(kept) == {"spin_down", "zero_offset"}
    first.stop()

    again = make_backend(env={"TAVRIN_TIME_SCALE": str(SCALE)}, subdir="home")
    assert next(d for d in again.get("/api/devices").json() if d["id"] == FEC)["calibration"] == kept
    assert again.get("/api/status").json()["calibrations"] == []  # runs are not kept, results are
    assert again.request("DELETE", f"/api/devices/{FEC}").ok
    wait_for(lambda: all(d["id"] != FEC for d in again.get("/api/devices").json()))
    connect(again, FEC)
    assert "calibration" not in next(d for d in again.get("/api/devices").json() if d["id"] == FEC)
