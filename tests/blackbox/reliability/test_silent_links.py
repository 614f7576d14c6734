"""The silent-link watchdog on the simulated radio: a sensor quiet while the
rider coasts keeps its link, a hung link is recycled and then left longer
each time it comes back hung, and with nothing connected the BLE loop does
not wake at all."""
import re
import time
from pathlib import Path

from conftest import wait_for

HRM, CSC = "C0:FF:EE:00:00:01", "C0:FF:EE:00:00:02"
SCALE = 0.05  # the backend fixture's time scale: 10 s of the loop's are half a second


def connect(backend, address, device_type):
    r = backend.post(f"/api/devices/{address}/connect", json={"type": device_type})
    assert r.status_code == 200, r.text


def faults(backend, address, **settings):
    r = backend.post(f"/api/sim/devices/{address}/faults", json=settings)
    assert r.ok, r.text


def age(backend, address):
    entry = next((d for d in backend.get("/api/status").json()["connected_devices"] if d["id"] == address), None)
    return entry and entry["last_data_age_s"]


def recycles(backend, address):
    """The silence each recycle of the device reported, in order."""
    return [int(s) for s in re.findall(rf"No data from {address} for (\d+) s: reconnecting", backend.log())]


def test_a_coasting_sensor_keeps_its_link_and_its_age_grows(backend):
    connect(backend, CSC, "csc")
    wait_for(lambda: age(backend, CSC) is not None)
    # The rider coasts: the sensor sends nothing, but its link answers reads.
    faults(backend, CSC, notify_interval_s=3600)
    ages = []
    wait_for(lambda: ages.append(age(backend, CSC)) or ages[-1] > 45, timeout=30, interval=0.1)
    assert ages == sorted(ages), ages

    log = backend.log()
    assert recycles(backend, CSC) == []
    assert log.count(f"Connected: {CSC}") == 1
    # Asked once per threshold of silence, not at every look.
    kept = log.count(f"Quiet link of {CSC} answers after ")
    assert 3 <= kept <= 5, log


def test_a_hung_link_is_recycled_then_left_longer_each_time(backend):
    connect(backend, HRM, "hrm")
    wait_for(lambda: age(backend, HRM) is not None)
    faults(backend, HRM, hung=True)

    # It comes back hung each time: 10 s of silence, then 30, then 60.
    wait_for(lambda: len(recycles(backend, HRM)) >= 3, timeout=30)
    first, second, third = recycles(backend, HRM)[:3]
    assert 10 <= first <= 12 and 30 <= second <= 32 and 60 <= third <= 62, recycles(backend, HRM)
    log = backend.log()
    for wait in (30, 60):
        line = f"Backing off {HRM} (recycle {wait // 30} in a row without data): the next waits for {wait} s"
        assert log.count(line) == 1, log
    assert log.count(f"Auto-reconnect hrm: connected {HRM}") >= 2

    # Data again resets it: the next hang is recycled after the threshold.
    faults(backend, HRM, hung=False)
    wait_for(lambda: (age(backend, HRM) or 99) < 2, timeout=30)
    done = len(recycles(backend, HRM))
    faults(backend, HRM, hung=True)
    wait_for(lambda: len(recycles(backend, HRM)) > done, timeout=30)
    assert 10 <= recycles(backend, HRM)[done] <= 12, recycles(backend, HRM)


def loop_wakes(backend):
    """How often the BLE loop's thread has slept and been woken: the
    kernel's count of its voluntary context switches."""
    for task in Path(f"/proc/{backend.proc.pid}/task").iterdir():
        if (task / "comm").read_text().strip() == "ble-loop":
            return int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)$", (task / "status").read_text(), re.M)[1])
    raise AssertionError("the backend has no ble-loop thread")


def wakes_over(backend, loop_seconds):
    before = loop_wakes(backend)
    time.sleep(loop_seconds * SCALE)
    return loop_wakes(backend) - before


def test_with_nothing_connected_the_loop_does_not_wake(backend):
    backend.wait_status(lambda s: s["bluetooth"] == "on")
    assert wakes_over(backend, 20) == 0

    # A strap streams and is watched: the count sees the loop wake.
    connect(backend, HRM, "hrm")
    wait_for(lambda: age(backend, HRM) is not None)
    assert wakes_over(backend, 20) >= 10

    assert backend.post(f"/api/devices/{HRM}/disconnect").ok
    time.sleep(3 * SCALE)  # the watchdog's last look
    assert wakes_over(backend, 20) == 0
