"""Faults of the radio link and the disk: each gives its documented
answer, nothing saved is lost, and the server goes on serving."""
import json
import signal
import sqlite3
import threading
import time

import pytest
import requests

from conftest import assert_json_error, assert_serving, wait_for

HRM, CSC, POWER, FTMS = "C0:FF:EE:00:00:01", "C0:FF:EE:00:00:02", "C0:FF:EE:00:00:03", "C0:FF:EE:00:00:04"
FEC = "C0:FF:EE:00:00:05"
TYPES = {HRM: "hrm", CSC: "cadence", POWER: "power", FTMS: "trainer", FEC: "trainer"}
FAST = {"TAVRIN_TIME_SCALE": "0.05"}


def database(backend):
    return backend.home / ".local" / "share" / "Tavrin" / "devices.db"


def connect(backend, address, device_type=None):
    return backend.post(f"/api/devices/{address}/connect", json={"type": device_type or TYPES[address]})


def connected_ids(backend):
    return {d["id"] for d in backend.get("/api/status").json()["connected_devices"]}


def in_background(work):
    """Runs `work` on a thread; the answer (or the failure) comes back from join()."""
    outcome = {}

    def run():
        try:
            outcome["value"] = work()
        except Exception as e:  # noqa: BLE001 - handed to the test
            outcome["error"] = e

    thread = threading.Thread(target=run, daemon=True)
    thread.start()

    def join(timeout=60):
        thread.join(timeout)
        assert not thread.is_alive(), "the request hung"
        if "error" in outcome:
            raise outcome["error"]
        return outcome["value"]
    return join


# --- the radio and the peers ------------------------------------------------

def test_link_drop_during_trainer_commands(backend):
    assert connect(backend, FTMS).ok
    for round_ in range(5):
        answer = in_background(lambda: [backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 100 + i})
                                        for i in range(10)])
        backend.post(f"/api/sim/devices/{FTMS}/drop")
        for r in answer():
            if not r.ok:
                assert_json_error(r)
        wait_for(lambda: FTMS in connected_ids(backend), timeout=30)
    # Listed as connected comes before its control is ready again.
    wait_for(lambda: backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 180}).ok, timeout=30)
    assert_serving(backend)


def test_link_drop_during_driver_set_up(backend):
    # The drop lands while the connect is discovering services and
    # subscribing: the connect answers (either way) and nothing is left half
    # connected.
    for delay in (0.0, 0.005, 0.02, 0.05):
        answer = in_background(lambda: connect(backend, POWER))
        time.sleep(delay)  # the drop's timing against the set-up is what varies
        backend.post(f"/api/sim/devices/{POWER}/drop")
        r = answer()
        if not r.ok:
            assert_json_error(r)
        backend.post(f"/api/devices/{POWER}/disconnect")
        wait_for(lambda: POWER not in connected_ids(backend), timeout=30)
    assert connect(backend, POWER).ok
    assert_serving(backend)


@pytest.mark.parametrize("drop_first", [True, False], ids=["drop-then-scan", "scan-then-drop"])
def test_link_drop_during_a_scan(backend, drop_first):
    # The scan stops the back-off that a drop just before it started, or the
    # back-off waits for the radio the scan holds: either way the device
    # comes back once the scan is over.
    assert connect(backend, HRM).ok
    if drop_first:
        assert backend.post(f"/api/sim/devices/{HRM}/drop").ok
        scan = in_background(lambda: backend.post("/api/devices/scan", json={"type": "hrm"}))
    else:
        scan = in_background(lambda: backend.post("/api/devices/scan", json={"type": "hrm"}))
        wait_for(lambda: "Scanning for hrm" in backend.log(), interval=0.005)
        assert backend.post(f"/api/sim/devices/{HRM}/drop").ok
    r = scan()
    assert r.ok, r.text
    wait_for(lambda: HRM in connected_ids(backend), timeout=30)
    assert_serving(backend)


def status_entry(backend, address):
    return next((d for d in backend.get("/api/status").json()["connected_devices"] if d["id"] == address), None)


def measured(backend, address):
    r = backend.get(f"/api/trainer/{address}/measurements")
    return r.json() if r.ok else {}


@pytest.mark.parametrize("address", [FTMS, FEC], ids=["ftms", "fec"])
def test_a_dropped_trainer_gets_its_target_back(backend, address):
    # The simulated trainers ride free once their link is lost; only the
    # restore can bring their power back to the target.
    assert connect(backend, address).ok
    assert backend.post(f"/api/trainer/{address}/power", json={"watts": 250}).ok
    wait_for(lambda: measured(backend, address).get("power") == 250)
    assert status_entry(backend, address)["target"] == {"mode": "erg", "value": 250}

    restored = f"Restored erg 250 on {address}"
    assert restored not in backend.log()
    assert backend.post(f"/api/sim/devices/{address}/drop").ok
    wait_for(lambda: status_entry(backend, address) is None)
    wait_for(lambda: status_entry(backend, address), timeout=30, interval=0.02)
    back = time.monotonic()
    wait_for(lambda: restored in backend.log(), timeout=30, interval=0.02)
    assert time.monotonic() - back < 3.0
    since = measured(backend, address).get("ts", 0)
    wait_for(lambda: measured(backend, address).get("ts", 0) > since)
    for _ in range(3):  # each value after the restore, not one left from before the drop
        since = measured(backend, address)["ts"]
        wait_for(lambda: measured(backend, address).get("ts", 0) > since)
        assert measured(backend, address)["power"] == 250
    assert status_entry(backend, address)["target"] == {"mode": "erg", "value": 250}

    # A disconnect lets the target go: the next connect rides free.
    assert backend.post(f"/api/devices/{address}/disconnect").ok
    assert connect(backend, address).ok
    assert status_entry(backend, address)["target"] is None
    wait_for(lambda: measured(backend, address).get("power") == 150)
    assert backend.log().count(restored) == 1


def test_a_failed_restore_is_retried_by_the_next_pass(backend):
    # An FE-C trainer that confirms no command cannot be shown to hold the
    # target: the attempt fails, and the pass after the fault has gone
    # restores it.
    assert connect(backend, FEC).ok
    assert backend.post(f"/api/trainer/{FEC}/resistance", json={"value": 30}).ok
    assert backend.post(f"/api/sim/devices/{FEC}/faults", json={"confirm_commands": False}).ok
    assert backend.post(f"/api/sim/devices/{FEC}/drop").ok
    wait_for(lambda: f"Could not restore resistance 30 on {FEC}" in backend.log(), timeout=30)
    assert "Restored" not in backend.log()
    wait_for(lambda: any(s["id"] == FEC and s["last_error"]
                         for s in backend.get("/api/status").json()["reconnect_statuses"]), timeout=30)
    assert backend.post(f"/api/sim/devices/{FEC}/faults", json={"confirm_commands": True}).ok
    wait_for(lambda: f"Restored resistance 30 on {FEC}" in backend.log(), timeout=60)
    wait_for(lambda: FEC in connected_ids(backend))
    assert status_entry(backend, FEC)["target"] == {"mode": "resistance", "value": 30}


@pytest.mark.parametrize("dropped, stays", [(FTMS, POWER), (POWER, FTMS)], ids=["trainer", "power-meter"])
def test_a_trainer_and_its_power_meter_each_come_back_beside_the_other(backend, dropped, stays):
    # Both are connected as trainers and ride together: the one that drops
    # is brought back although a device of its type is still connected.
    assert connect(backend, POWER, "trainer").ok
    assert connect(backend, FTMS).ok
    assert {POWER, FTMS} <= connected_ids(backend)
    assert backend.post(f"/api/sim/devices/{dropped}/drop").ok
    wait_for(lambda: dropped not in connected_ids(backend))
    wait_for(lambda: {POWER, FTMS} <= connected_ids(backend), timeout=30)
    wait_for(lambda: f"Auto-reconnect trainer: connected {dropped}" in backend.log())
    assert stays in connected_ids(backend)


def test_a_trainer_and_its_power_meter_both_come_back_after_a_restart(make_backend):
    backend = make_backend(env=FAST, subdir="pair")
    assert connect(backend, POWER, "trainer").ok
    assert connect(backend, FTMS).ok
    # Both marks are on the disk before the process is killed.
    wait_for(lambda: all(device_row(backend, a)["settings"].get("auto_connect") for a in (POWER, FTMS)))
    assert device_row(backend, POWER)["settings"]["power_meter"] is True
    backend.stop()
    again = make_backend(env=FAST, subdir="pair")
    wait_for(lambda: {POWER, FTMS} <= connected_ids(again), timeout=30)


def device_row(backend, address):
    return next(d for d in backend.get("/api/devices").json() if d["id"] == address)


def test_a_silent_strap_is_reconnected_and_streams_again(backend):
    # The strap's link stays up but carries nothing and answers no read, as
    # a hung link does; at this time scale the watchdog's 10 s are half a
    # second.
    assert connect(backend, HRM).ok
    wait_for(lambda: measured(backend, HRM).get("heartRate"))
    age = status_entry(backend, HRM)["last_data_age_s"]
    assert 0 <= age < 5 and device_row(backend, HRM)["last_data_age_s"] is not None
    assert backend.post(f"/api/sim/devices/{HRM}/faults", json={"hung": True}).ok
    recycled = f"No data from {HRM} for "
    wait_for(lambda: (status_entry(backend, HRM) or {}).get("last_data_age_s", 0) > 5, interval=0.01)
    wait_for(lambda: recycled in backend.log(), timeout=30)
    assert backend.post(f"/api/sim/devices/{HRM}/faults", json={"hung": False}).ok

    wait_for(lambda: f"Auto-reconnect hrm: connected {HRM}" in backend.log(), timeout=30)
    for _ in range(3):
        since = measured(backend, HRM)["ts"]
        wait_for(lambda: measured(backend, HRM).get("ts", 0) > since, timeout=30)
    wait_for(lambda: (status_entry(backend, HRM) or {}).get("last_data_age_s", 99) < 5, timeout=30)
    assert device_row(backend, HRM)["connected"] is True


def test_the_status_follows_the_simulated_adapter(backend):
    assert backend.wait_status(lambda s: s["bluetooth"] == "on")["status"] == "ok"
    assert connect(backend, HRM).ok
    assert backend.post("/api/sim/radio/power", json={"on": False}).ok
    status = backend.wait_status(lambda s: s["bluetooth"] == "off")
    assert status["status"] == "error" and "powered off" in status["ble_error"]
    wait_for(lambda: HRM not in connected_ids(backend))
    assert_json_error(backend.post("/api/devices/scan", json={"type": "hrm"}))
    assert_json_error(backend.post("/api/sim/radio/power", json={"on": "no"}))

    assert backend.post("/api/sim/radio/power", json={"on": True}).ok
    status = backend.wait_status(lambda s: s["bluetooth"] == "on")
    assert status["status"] == "ok" and status["ble_error"] is None
    # The strap was marked when it connected: it comes back by itself.
    wait_for(lambda: HRM in connected_ids(backend), timeout=30)


# --- the disk ---------------------------------------------------------------

def test_locked_database_waits_then_answers_the_error(make_backend):
    backend = make_backend(env=FAST)
    before = backend.get("/api/device-preferences").json()
    lock = sqlite3.connect(database(backend), isolation_level=None)
    lock.execute("BEGIN EXCLUSIVE")
    try:
        started = time.monotonic()
        r = backend.post("/api/device-preferences", json={"show_fake_devices": True})
        waited = time.monotonic() - started
        assert 4.5 <= waited < 30, waited
        assert_json_error(r)
        backend.wait_logged("Failed to set metadata")
        backend.wait_logged("locked")
        assert_serving(backend)
    finally:
        lock.execute("ROLLBACK")
        lock.close()
    assert backend.get("/api/device-preferences").json() == before
    assert backend.post("/api/device-preferences", json={"show_fake_devices": True}).ok
    assert backend.get("/api/device-preferences").json()["show_fake_devices"] is True


def test_a_settings_column_holding_bad_json_is_logged_and_kept(make_backend):
    backend = make_backend(env=FAST)
    db = sqlite3.connect(database(backend))
    with db:
        db.execute("INSERT INTO devices (id, name, type, last_connected, settings) "
                   "VALUES ('AA:BB', 'Strap', 'hrm', 1, '{broken')")
    r = backend.get("/api/devices")
    assert r.ok, r.text
    backend.wait_logged("Failed to get devices")
    assert_serving(backend)
    # Nothing rewrote the row.
    assert db.execute("SELECT settings FROM devices WHERE id = 'AA:BB'").fetchone() == ("{broken",)
    db.close()


def test_a_file_that_is_not_a_database_is_never_overwritten(make_backend, tmp_path):
    backend = make_backend(env=FAST)
    backend.stop()
    path = database(backend)
    junk = b"this is a rider's file, not a database\n" * 200
    path.write_bytes(junk)
    for suffix in ("-wal", "-shm", "-journal"):
        path.with_name(path.name + suffix).unlink(missing_ok=True)
    backend.start(wait=False)
    try:
        backend.wait_healthy()
        for call in (lambda: backend.get("/api/devices"), lambda: backend.get("/api/device-preferences"),
                     lambda: backend.post("/api/device-preferences", json={"show_fake_devices": True})):
            r = call()
            if not r.ok:
                assert_json_error(r)
        assert_serving(backend)
    except RuntimeError:
        # Refusing to start is a fair answer too, as long as it says why.
        assert backend.proc.returncode != 0
    assert path.read_bytes() == junk


def test_a_data_directory_that_cannot_be_written(make_backend):
    backend = make_backend(env=FAST)
    backend.stop()
    data = database(backend).parent
    for child in data.iterdir():
        child.unlink()
    data.rmdir()
    data.write_text("a file where the data directory should be")  # refused even to root
    backend.start(wait=False)
    try:
        backend.wait_healthy()
        r = backend.post("/api/device-preferences", json={"show_fake_devices": True})
        assert_json_error(r)
        assert backend.get("/api/devices").ok
        assert_serving(backend)
    except RuntimeError:
        assert backend.proc.returncode != 0
    assert data.read_text() == "a file where the data directory should be"


def test_killed_during_writes_loses_nothing_committed(make_backend):
    backend = make_backend(env=FAST)
    stop = threading.Event()
    acknowledged = []

    # One writer, so the stored value is either the last one acknowledged or
    # the one under way when the process died.
    def write():
        value = 0
        while not stop.is_set():
            value += 1
            try:
                r = backend.post("/api/device-preferences", json={"last_trainer_id": f"T{value}"}, timeout=5)
            except requests.RequestException:
                return
            if r.ok:
                acknowledged.append(value)

    # Readers keep the store busy too.
    def read():
        while not stop.is_set():
            try:
                backend.get("/api/devices", timeout=5)
            except requests.RequestException:
                return

    threads = [threading.Thread(target=write, daemon=True)] + [threading.Thread(target=read, daemon=True)
                                                              for _ in range(3)]
    for t in threads:
        t.start()
    wait_for(lambda: len(acknowledged) > 20, timeout=30)
    backend.proc.send_signal(signal.SIGKILL)
    backend.proc.wait(timeout=10)
    stop.set()
    for t in threads:
        t.join(10)

    db = sqlite3.connect(database(backend))
    assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    (text,) = db.execute("SELECT value FROM metadata WHERE key = 'last_trainer_id'").fetchone()
    db.close()
    stored = json.loads(text)
    assert stored in (f"T{acknowledged[-1]}", f"T{acknowledged[-1] + 1}"), (stored, acknowledged[-3:])
    backend.start()
    assert_serving(backend)


def test_a_reader_that_stops_draining_standard_error_does_not_stop_trainer_commands(make_backend):
    # The log goes to standard error, a pipe that holds 64 KiB and that this
    # test does not read while it commands: each slope logs a line of about
    # 130 bytes at ERROR, so a few hundred commands fill it.
    backend = make_backend(env={**FAST, "TAVRIN_LOG_FILE": "", "TAVRIN_LOG_LEVEL": "ERROR"})
    assert connect(backend, FTMS).ok
    commands = 1500
    with requests.Session() as session:
        for i in range(commands):
            r = session.post(f"{backend.url}/api/trainer/{FTMS}/slope", json={"grade": i % 10}, timeout=10)
            assert r.ok, (i, r.text)

    # Read at last, the pipe gives every line, in order.
    sent = "Sending trainer slope over BLE"
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(backend.proc.stderr), daemon=True)
    reader.start()
    wait_for(lambda: sum(sent.encode() in line for line in lines) >= commands, timeout=30,
             what=f"{commands} transmit lines on standard error")
    grades = [int(line.split(b"grade_units=")[1].split()[0]) for line in lines if sent.encode() in line]
    assert grades == [i % 10 * 100 for i in range(commands)]
