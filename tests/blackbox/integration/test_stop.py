"""Stopping the server: SIGTERM, SIGINT and the exit endpoint let go of the
radio first. Real links go through the mocked BlueZ on a private D-Bus."""
import signal
import threading

import pytest
import requests

from conftest import MockBluez, wait_for

STRAP = "F0:00:00:00:00:02"


@pytest.fixture
def bluez():
    mock = MockBluez("--known", "hrm")
    yield mock
    mock.close()


@pytest.fixture
def strap_backend(make_backend, bluez):
    """A backend on the mocked BlueZ with the heart-rate strap connected."""
    backend = make_backend(env={"TAVRIN_BLE_BACKEND": "bluez", "DBUS_SYSTEM_BUS_ADDRESS": bluez.address})
    r = backend.post(f"/api/devices/{STRAP}/connect", json={"type": "hrm"}, timeout=60)
    assert r.status_code == 200, r.text
    assert bluez.command(f"state {STRAP}").startswith("connected=True")
    return backend


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_a_stop_signal_disconnects_the_devices_and_exits_0(strap_backend, bluez, signum):
    strap_backend.proc.send_signal(signum)
    assert strap_backend.proc.wait(timeout=10) == 0
    assert bluez.command(f"calls {STRAP} Disconnect") == "1"
    assert bluez.command(f"state {STRAP}").startswith("connected=False")
    log = strap_backend.log()
    assert f"SIG{signum.name[3:]} received: stopping" in log
    assert "Shutting down: disconnecting 1 device(s)" in log
    assert log.rstrip().endswith("Exiting with status 0")


def test_the_exit_endpoint_disconnects_the_devices_and_exits_with_its_status(strap_backend, bluez):
    assert strap_backend.post("/api/server/exit", json={"exit_code": 3}).status_code == 200
    assert strap_backend.proc.wait(timeout=10) == 3
    assert bluez.command(f"state {STRAP}").startswith("connected=False")


def test_a_stop_signal_ends_a_running_scan(make_backend):
    backend = make_backend()  # real time: the scan lasts 10 s
    def scan():
        try:
            backend.post("/api/devices/scan", json={"type": "trainer"})
        except requests.RequestException:
            pass  # the answer may be lost with the process

    threading.Thread(target=scan, daemon=True).start()
    wait_for(lambda: "Scanning for trainer" in backend.log())
    backend.proc.send_signal(signal.SIGTERM)
    assert backend.proc.wait(timeout=10) == 0
    assert "Scan cancelled for shutdown" in backend.log()
