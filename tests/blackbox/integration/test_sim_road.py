"""The simulated trainers ride the road: given a slope, the power they report
is what the road takes at the rider's speed; given a power target, the
target. Masses and rolling resistances other than what a slope command sends
are covered where they can be sent, in the simulated trainers' unit tests."""
import math

import pytest

from conftest import wait_for

FTMS, FEC = "C0:FF:EE:00:00:04", "C0:FF:EE:00:00:05"
GRAVITY = 9.80665
# What a slope command sends beside the grade (Crr 0.0004, Cw 0.51 kg/m, no
# wind), and the 75 kg rider on a 10 kg bike a simulated trainer assumes.
CRR, CW, MASS = 0.0004, 0.51, 85.0

# km/h, grade %
ROADS = [(30, 0), (20, 4), (12, 8), (40, -2), (25, -1.5)]


def road_power(kmh, grade):
    v = kmh / 3.6
    slope = math.atan(grade / 100)
    return max(0.0, (MASS * GRAVITY * (math.sin(slope) + CRR * math.cos(slope)) + 0.5 * CW * v * v) * v)


def power(backend, address):
    return backend.get(f"/api/trainer/{address}/measurements").json().get("power")


def reaches(backend, address, watts, what):
    tolerance = max(1.0, 0.03 * watts)

    def within():
        got = power(backend, address)
        return got is not None and abs(got - watts) <= tolerance
    wait_for(within, timeout=15, what=f"{what}: {watts:.0f} W")
    return power(backend, address)


@pytest.mark.parametrize("address", [FTMS, FEC])
def test_in_simulation_the_trainer_reports_the_power_of_the_road(backend, address):
    assert backend.post(f"/api/devices/{address}/connect", json={"type": "trainer"}).ok
    reaches(backend, address, 150, "free ride before any command")
    for kmh, grade in ROADS:
        assert backend.post(f"/api/sim/devices/{address}/rider", json={"speed_kmh": kmh}).ok
        assert backend.post(f"/api/trainer/{address}/slope", json={"grade": grade}).ok
        expected = road_power(kmh, grade)
        reaches(backend, address, expected, f"{kmh} km/h at {grade} %")
        # And it stays there: the next values agree too.
        first_ts = backend.get(f"/api/trainer/{address}/measurements").json()["ts"]
        wait_for(lambda: backend.get(f"/api/trainer/{address}/measurements").json()["ts"] > first_ts)
        assert power(backend, address) == pytest.approx(expected, abs=max(1.0, 0.03 * expected))


@pytest.mark.parametrize("address", [FTMS, FEC])
def test_a_power_target_wins_over_the_road_and_a_slope_brings_the_road_back(backend, address):
    assert backend.post(f"/api/devices/{address}/connect", json={"type": "trainer"}).ok
    assert backend.post(f"/api/sim/devices/{address}/rider", json={"speed_kmh": 20}).ok
    assert backend.post("/api/trainer/grade", json={"grade": 6}).ok
    reaches(backend, address, road_power(20, 6), "6 % at 20 km/h")
    assert backend.post(f"/api/trainer/{address}/power", json={"watts": 140}).ok
    reaches(backend, address, 140, "the ERG target")
    # Without a scripted speed the cadence sets it: 90 rpm in 50 x 17 on a
    # 2.096 m wheel.
    assert backend.post(f"/api/sim/devices/{address}/rider", json={"speed_kmh": None}).ok
    assert backend.post("/api/trainer/grade", json={"grade": 1}).ok
    kmh = 90 / 60 * 50 / 17 * 2.096 * 3.6
    reaches(backend, address, road_power(kmh, 1), f"1 % at {kmh:.1f} km/h")
    wait_for(lambda: abs(backend.get(f"/api/trainer/{address}/measurements").json()["speed"] - kmh) < 0.1)
