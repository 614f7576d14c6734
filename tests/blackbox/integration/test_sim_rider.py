"""The simulated rider: a test scripts its cadence, speed and free power
through the simulated radio, and the devices it rides report them."""
import pytest

from conftest import assert_json_error, wait_for

HRM, CSC, POWER, FTMS, FEC = (f"C0:FF:EE:00:00:0{n}" for n in range(1, 6))
# address, and the type it is connected and read as (the power meter, taken
# as a trainer, gives power and speed)
CADENCED = [(FTMS, "trainer"), (FEC, "trainer"), (CSC, "csc")]


def rider(backend, address, **script):
    return backend.post(f"/api/sim/devices/{address}/rider", json=script)


def latest(backend, address, device_type):
    r = backend.get(f"/api/{device_type}/{address}/measurements")
    return r.json() if r.ok else {}


def reports(backend, address, device_type, key, value, tolerance):
    def reached():
        got = latest(backend, address, device_type).get(key)
        return got is not None and abs(got - value) <= tolerance
    wait_for(reached, timeout=15, what=f"{address} reporting {key} {value}")


@pytest.mark.parametrize("address, device_type", CADENCED)
def test_the_reported_cadence_drops_and_recovers_with_the_rider(backend, address, device_type):
    assert backend.post(f"/api/devices/{address}/connect", json={"type": device_type}).ok
    reports(backend, address, device_type, "cadence", 90, 1)
    r = rider(backend, address, cadence_rpm=20)
    assert r.status_code == 200, r.text
    assert r.json()["cadence_rpm"] == 20
    # Crank-based sensors need two crank events to see the new rate.
    reports(backend, address, device_type, "cadence", 20, 1)
    assert rider(backend, address, cadence_rpm=90).json()["cadence_rpm"] == 90
    reports(backend, address, device_type, "cadence", 90, 1)


@pytest.mark.parametrize("address, device_type", [(FTMS, "trainer"), (CSC, "csc"), (POWER, "trainer")])
def test_a_scripted_speed_is_reported_and_null_lets_it_follow_again(backend, address, device_type):
    assert backend.post(f"/api/devices/{address}/connect", json={"type": device_type}).ok
    state = rider(backend, address, speed_kmh=18.5).json()
    assert (state["speed_kmh"], state["speed_scripted"]) == (18.5, True)
    reports(backend, address, device_type, "speed", 18.5, 0.2)
    state = rider(backend, address, speed_kmh=None).json()
    assert state["speed_scripted"] is False and state["speed_kmh"] > 0


def test_free_power_is_what_the_trainer_reports_without_a_target_and_an_empty_script_reads(backend):
    assert backend.post(f"/api/devices/{POWER}/connect", json={"type": "trainer"}).ok
    reports(backend, POWER, "trainer", "power", 180, 0)
    assert rider(backend, POWER, free_power_w=240).json()["power_w"] == 240
    reports(backend, POWER, "trainer", "power", 240, 0)
    assert backend.post(f"/api/devices/{POWER}/disconnect").ok
    assert backend.post(f"/api/devices/{FTMS}/connect", json={"type": "trainer"}).ok
    assert rider(backend, FTMS, free_power_w=210).ok
    reports(backend, FTMS, "trainer", "power", 210, 0)
    # A target the trainer holds wins over what the rider would push.
    assert backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 260}).ok
    reports(backend, FTMS, "trainer", "power", 260, 0)
    state = backend.post(f"/api/sim/devices/{FTMS}/rider").json()
    assert (state["address"], state["free_power_w"], state["power_w"]) == (FTMS, 210, 260)


@pytest.mark.parametrize("script, field", [
    ({"cadence_rpm": -1}, "cadence_rpm"),
    ({"cadence_rpm": 251}, "cadence_rpm"),
    ({"cadence_rpm": "fast"}, "cadence_rpm"),
    ({"cadence_rpm": True}, "cadence_rpm"),
    ({"speed_kmh": -0.5}, "speed_kmh"),
    ({"speed_kmh": 1e9}, "speed_kmh"),
    ({"speed_kmh": "1e999"}, "speed_kmh"),
    ({"free_power_w": -10}, "free_power_w"),
    ({"free_power_w": 3001}, "free_power_w"),
    ({"free_power_w": [100]}, "free_power_w"),
    # One bad field refuses the whole script.
    ({"cadence_rpm": 60, "free_power_w": -1}, "free_power_w"),
])
def test_a_bad_value_is_refused_naming_the_field_and_changes_nothing(backend, script, field):
    before = rider(backend, FTMS).json()
    r = rider(backend, FTMS, **script)
    assert r.status_code == 400
    assert_json_error(r)
    assert field in r.json()["error"]
    assert rider(backend, FTMS).json() == before


@pytest.mark.parametrize("address", [HRM, "C0:FF:EE:00:00:99", "nobody"])
def test_a_device_without_a_rider_is_not_found(backend, address):
    r = rider(backend, address, cadence_rpm=60)
    assert r.status_code == 404
    assert_json_error(r)
    assert address in r.json()["error"]
