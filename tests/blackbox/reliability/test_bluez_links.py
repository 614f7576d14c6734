"""Workout continuity on the system's Bluetooth stack, against the mocked
BlueZ on a private D-Bus: a dropped trainer gets control and its target back,
a strap whose link hangs is reconnected while a coasting sensor keeps its
link, and /api/status follows the adapter and bluetoothd as they come and
go."""
import queue
import time

import pytest
import socketio

from conftest import MockBluez, wait_for

FTMS, STRAP, CADENCE, FEC = "F0:00:00:00:00:01", "F0:00:00:00:00:02", "F0:00:00:00:00:03", "F0:00:00:00:00:05"
FTMS_CONTROL_POINT = "2ad9"
FEC_WRITE = "6e40fec3-b5a3-f393-e0a9-e50e24dcca9e"


@pytest.fixture
def bluez():
    mock = MockBluez("--known", "trainer,hrm,csc,fec", "--fec-trainer", "--emit-interval", "0.25")
    yield mock
    mock.close()


@pytest.fixture
def backend(make_backend, bluez):
    """A backend on the mocked BlueZ whose waits run at half time, past its
    adapter probe."""
    backend = make_backend(env={"TAVRIN_BLE_BACKEND": "bluez", "DBUS_SYSTEM_BUS_ADDRESS": bluez.address,
                                "TAVRIN_TIME_SCALE": "0.5"})
    backend.wait_status(lambda s: s["bluetooth"] == "on")
    return backend


def connect(backend, address, device_type):
    r = backend.post(f"/api/devices/{address}/connect", json={"type": device_type}, timeout=60)
    assert r.status_code == 200, r.text


def status_entry(backend, address):
    return next((d for d in backend.get("/api/status").json()["connected_devices"] if d["id"] == address), None)


def measured(backend, kind, address):
    r = backend.get(f"/api/{kind}/{address}/measurements")
    return r.json() if r.ok else {}


def written(bluez, address, characteristic):
    """The bytes of every write the device received, oldest first."""
    return [w.split(":", 1)[1] for w in bluez.command(f"writes {address} {characteristic}").split()]


def fec_control_pages(frames):
    """The control pages (48 to 51) among FE-C frames, leaving out requests for pages."""
    pages = [bytes.fromhex(frame)[4:12] for frame in frames]
    return [page.hex() for page in pages if 48 <= page[0] <= 51]


@pytest.mark.parametrize("address", [FTMS, FEC], ids=["ftms", "fec"])
def test_a_dropped_trainer_gets_control_and_its_target_back(backend, bluez, address):
    characteristic = FTMS_CONTROL_POINT if address == FTMS else FEC_WRITE
    connect(backend, address, "trainer")
    assert backend.post(f"/api/trainer/{address}/power", json={"watts": 250}).ok
    before = written(bluez, address, characteristic)

    bluez.command(f"drop {address}")
    wait_for(lambda: status_entry(backend, address) is None, timeout=10)
    wait_for(lambda: status_entry(backend, address), timeout=30, interval=0.02)
    back = time.monotonic()
    restored = f"Restored erg 250 on {address}"
    wait_for(lambda: restored in backend.log(), timeout=10, interval=0.02)
    assert time.monotonic() - back < 3.0

    # What the trainer received after the drop, with no command sent since:
    # control taken again (FTMS only; FE-C has no handshake), then 250 W.
    after = written(bluez, address, characteristic)[len(before):]
    if address == FTMS:
        assert after == ["00", "07", "05fa00"]
    else:
        assert fec_control_pages(after) == ["31ffffffffffe803"]
        # The mock trainer forgot its target with the link: 250 W again is
        # the restore's doing.
        wait_for(lambda: measured(backend, "trainer", address).get("power") == 250, timeout=10)
    assert status_entry(backend, address)["target"] == {"mode": "erg", "value": 250}


def test_a_strap_whose_link_goes_silent_is_reconnected_and_streams_again(backend, bluez):
    r = backend.post("/api/device-preferences", json={"silent_link_reconnect_s": "4"})
    assert r.ok and r.json()["silent_link_reconnect_s"] == 4
    connect(backend, STRAP, "hrm")
    wait_for(lambda: measured(backend, "hrm", STRAP).get("heartRate"))
    wait_for(lambda: (status_entry(backend, STRAP) or {}).get("last_data_age_s") is not None)

    bluez.command(f"hang {STRAP}")
    wait_for(lambda: (status_entry(backend, STRAP) or {}).get("last_data_age_s", 0) >= 2)
    line = wait_for(lambda: next((l for l in backend.log().splitlines() if f"No data from {STRAP} for " in l), None),
                    timeout=30)
    assert line.endswith("s: reconnecting"), line
    # The line comes before the disconnect it announces, which then still
    # has to reach the mock over D-Bus.
    wait_for(lambda: int(bluez.command(f"calls {STRAP} Disconnect")) >= 1, what="the disconnect")
    bluez.command(f"unmute {STRAP}")

    wait_for(lambda: f"Auto-reconnect hrm: connected {STRAP}" in backend.log(), timeout=30)
    since = measured(backend, "hrm", STRAP)["ts"]
    wait_for(lambda: measured(backend, "hrm", STRAP).get("ts", 0) > since, timeout=10)
    assert status_entry(backend, STRAP)["last_data_age_s"] < 2


def test_a_coasting_cadence_sensor_keeps_its_link(backend, bluez):
    assert backend.post("/api/device-preferences", json={"silent_link_reconnect_s": 2}).ok
    connect(backend, CADENCE, "csc")
    wait_for(lambda: (status_entry(backend, CADENCE) or {}).get("last_data_age_s") is not None)
    asked_before = int(bluez.command(f"calls {CADENCE} 2a5c ReadValue"))

    # The rider coasts: no measurements, but the sensor answers reads.
    bluez.command(f"mute {CADENCE}")
    ages = []
    wait_for(lambda: ages.append(status_entry(backend, CADENCE)["last_data_age_s"]) or ages[-1] > 9, timeout=30)
    assert ages == sorted(ages), ages
    assert f"No data from {CADENCE}" not in backend.log()
    assert int(bluez.command(f"calls {CADENCE} Disconnect")) == 0
    assert 3 <= int(bluez.command(f"calls {CADENCE} 2a5c ReadValue")) - asked_before <= 5

    # Pedalling again, on the same link.
    bluez.command(f"unmute {CADENCE}")
    wait_for(lambda: status_entry(backend, CADENCE)["last_data_age_s"] < 1)
    assert backend.log().count(f"Connected: {CADENCE}") == 1


def test_the_status_follows_the_adapter_and_bluetoothd(backend, bluez):
    events = queue.Queue()
    client = socketio.Client(reconnection=False)
    client.on("device_update", lambda data: events.put(data))
    client.connect(backend.url, wait_timeout=10)
    try:
        for command, bluetooth, overall, says in [
            ("power off", "off", "error", "powered off"),
            ("power on", "on", "ok", None),
            ("stop-bluez", "error", "degraded", "bluetoothd"),
            ("start-bluez", "on", "ok", None),
        ]:
            while not events.empty():
                events.get_nowait()
            bluez.command(command)
            status = backend.wait_status(lambda s: s["bluetooth"] == bluetooth, timeout=20)
            assert status["status"] == overall, (command, status)
            if says:
                assert says in status["ble_error"], (command, status)
            else:
                assert status["ble_error"] is None, (command, status)
            assert events.get(timeout=10) == {}, command
    finally:
        client.disconnect()


def test_a_double_click_makes_one_connect_call_and_a_disconnect_during_it_closes_the_link(backend, bluez):
    import threading
    answers = []
    clicks = [threading.Thread(target=lambda: answers.append(backend.post(
        f"/api/devices/{FTMS}/connect", json={"type": "trainer"}, timeout=60))) for _ in range(2)]
    for click in clicks:
        click.start()
        time.sleep(0.005)
    for click in clicks:
        click.join(90)
    assert [a.status_code for a in answers] == [200, 200], [a.text for a in answers]
    assert bluez.command(f"calls {FTMS} Connect") == "1"
    assert status_entry(backend, FTMS)["state"] == "ready"

    # The strap connects; its disconnect arrives while its driver comes up.
    connecting = threading.Thread(target=lambda: answers.append(backend.post(
        f"/api/devices/{STRAP}/connect", json={"type": "hrm"}, timeout=60)))
    connecting.start()
    wait_for(lambda: f"Connecting to {STRAP}" in backend.log(), interval=0.005)
    assert backend.post(f"/api/devices/{STRAP}/disconnect", timeout=60).ok
    connecting.join(90)
    assert answers[-1].status_code in (200, 409), answers[-1].text
    assert status_entry(backend, STRAP) is None
    wait_for(lambda: bluez.command(f"state {STRAP}").startswith("connected=False"))
    assert status_entry(backend, FTMS)["state"] == "ready"
