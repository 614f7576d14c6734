"""What each trainer takes, read from it at connect time: the capabilities
route, commands brought into the trainer's range, a mode the trainer lacks,
and FE-C commands that the trainer must confirm."""
import time

import pytest

from conftest import wait_for

POWER_METER, FTMS, FEC = "C0:FF:EE:00:00:03", "C0:FF:EE:00:00:04", "C0:FF:EE:00:00:05"
UNSUPPORTED = {"supported": False, "min": None, "max": None, "step": None}


def connect_trainer(backend, address):
    r = backend.post(f"/api/devices/{address}/connect", json={"type": "trainer"})
    assert r.ok, r.text


def faults(backend, address, **values):
    r = backend.post(f"/api/sim/devices/{address}/faults", json=values)
    assert r.ok, r.text


@pytest.mark.parametrize("address, protocol, erg, resistance, slope, calibration", [
    (FTMS, "ftms",
     {"supported": True, "min": 0, "max": 2000, "step": 1},
     # tenths of a level, as the control point takes them (at most 255)
     {"supported": True, "min": 0, "max": 255, "step": 1},
     {"supported": True, "min": -20, "max": 20, "step": 0.1},
     ["spin_down"]),
    (FEC, "fec",
     {"supported": True, "min": 0, "max": 4000, "step": 1},
     {"supported": True, "min": 0, "max": 100, "step": 1},
     {"supported": True, "min": -200, "max": 200, "step": 0.01},
     ["spin_down", "zero_offset"]),
    (POWER_METER, "power_meter", UNSUPPORTED, UNSUPPORTED, UNSUPPORTED, ["zero_offset"]),
])
def test_capabilities_are_read_from_the_trainer(backend, address, protocol, erg, resistance, slope, calibration):
    connect_trainer(backend, address)
    r = backend.get(f"/api/trainer/{address}/capabilities")
    assert r.status_code == 200, r.text
    assert r.json() == {"id": address, "protocol": protocol, "source": "device",
                        "erg": erg, "resistance": resistance, "slope": slope, "calibration": calibration}


def test_capabilities_of_the_simulated_trainer_and_of_no_trainer(backend):
    r = backend.get("/api/trainer/fake-trainer/capabilities")
    assert (r.status_code, r.json()) == (404, {"error": "Trainer fake-trainer not connected / not ready"})
    assert backend.post("/api/devices/fake-hrm").ok
    assert backend.get("/api/trainer/fake-hrm/capabilities").status_code == 404
    assert backend.post("/api/devices/fake-trainer").ok
    body = backend.get("/api/trainer/fake-trainer/capabilities").json()
    assert (body["protocol"], body["source"]) == ("simulated", "device")
    assert body["erg"] == {"supported": True, "min": 0, "max": 2000, "step": 1}
    assert body["slope"]["min"] == -20 and body["slope"]["max"] == 20


def test_targets_beyond_the_range_are_clamped_and_the_answer_says_what_was_sent(backend):
    connect_trainer(backend, FTMS)
    r = backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 2500})
    assert r.json() == {"message": "Target power updated", "applied": 2000}
    wait_for(lambda: backend.get(f"/api/trainer/{FTMS}/measurements").json()["power"] == 2000)
    r = backend.post(f"/api/trainer/{FTMS}/slope", json={"grade": -35})
    assert r.json() == {"message": "Slope updated", "applied": -20}
    r = backend.post("/api/trainer/grade", json={"grade": 25.5})
    assert r.json() == {"message": "Grade updated", "applied": 20}
    # Within the range nothing changes and the answer stays as it was.
    assert backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 180}).json() == {
        "message": "Target power updated"}
    backend.wait_logged("is outside the trainer's range")


def test_a_mode_the_trainer_lacks_is_refused_before_anything_is_sent(backend):
    # Resistance and simulation targets only: no power target bit.
    faults(backend, FTMS, target_setting_features=(1 << 2) | (1 << 13))
    connect_trainer(backend, FTMS)
    assert backend.get(f"/api/trainer/{FTMS}/capabilities").json()["erg"] == UNSUPPORTED
    r = backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 200})
    assert (r.status_code, r.json()) == (409, {"error": f"Trainer {FTMS} does not support ERG (target power)"})
    assert backend.post(f"/api/trainer/{FTMS}/slope", json={"grade": 2}).ok


def test_an_fec_command_the_trainer_never_confirms_fails(backend):
    connect_trainer(backend, FEC)
    assert backend.post(f"/api/trainer/{FEC}/power", json={"watts": 200}).ok
    faults(backend, FEC, confirm_commands=False)
    started = time.monotonic()
    r = backend.post(f"/api/trainer/{FEC}/power", json={"watts": 210})
    assert time.monotonic() - started < 10
    assert (r.status_code, r.json()) == (500, {"error": "Target Power was not confirmed by the trainer within 1.5 s"})
    faults(backend, FEC, confirm_commands=True)
    assert backend.post(f"/api/trainer/{FEC}/slope", json={"grade": 3}).ok


def test_a_read_only_trainer_says_it_ignored_each_command(backend):
    connect_trainer(backend, POWER_METER)
    for path, body, message in [(f"/api/trainer/{POWER_METER}/power", {"watts": 200}, "Target power updated"),
                                (f"/api/trainer/{POWER_METER}/resistance", {"value": 30}, "Resistance updated"),
                                (f"/api/trainer/{POWER_METER}/slope", {"grade": 3}, "Slope updated"),
                                ("/api/trainer/grade", {"grade": 3}, "Grade updated")]:
        r = backend.post(path, json=body)
        assert (r.status_code, r.json()) == (200, {"message": message, "ignored": "read-only trainer"}), path
    # It holds no target: nothing was sent.
    entry = backend.get("/api/status").json()["connected_devices"][0]
    assert entry["id"] == POWER_METER and entry["target"] is None
