"""The Windows build under Wine, seen from outside: it serves, runs the
simulated radio, keeps a device store, and leaves on the exit route.
TAVRIN_WINDOWS_BIN names the .exe; WINEPREFIX, set by the caller, holds
the store (Wine gives the program its own APPDATA there)."""
import os
import subprocess
from pathlib import Path

import pytest
import requests

from conftest import free_port, wait_for

EXE = Path(os.environ.get("TAVRIN_WINDOWS_BIN", Path(__file__).resolve().parents[3]
                          / "build-windows" / "tavrin-ble-server.exe"))


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    port = free_port()
    env = dict(os.environ, TAVRIN_BLE_BACKEND="sim", TAVRIN_TIME_SCALE="0.05", WINEDEBUG="-all")
    proc = subprocess.Popen(["wine", str(EXE), "serve", "--port", str(port)],
                            cwd=tmp_path_factory.mktemp("run"), env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{port}"

    def healthy():
        assert proc.poll() is None, f"the server exited with {proc.returncode}"
        try:
            return requests.get(url + "/health", timeout=2).ok
        except requests.RequestException:
            return False

    wait_for(healthy, timeout=60, what="an answer from /health")
    yield proc, url
    if proc.poll() is None:
        proc.kill()
        proc.wait(timeout=10)


def test_health_and_status_on_the_simulated_radio(server):
    _, url = server
    assert requests.get(url + "/health", timeout=10).json() == {"status": "ok"}
    status = requests.get(url + "/api/status", timeout=10).json()
    assert status["bluetooth"] == "on" and status["ble_error"] is None
    assert status["store"]["error"] is None


def test_a_simulated_strap_connects_streams_and_is_stored(server):
    _, url = server
    strap = next(d for d in requests.post(url + "/api/devices/scan-all", timeout=60).json() if d["type"] == "hrm")
    did = strap["id"]
    r = requests.post(f"{url}/api/devices/{did}/connect", json={"type": "hrm"}, timeout=60)
    assert r.json() == {"message": "Device connected"}, r.text
    wait_for(lambda: requests.get(f"{url}/api/hrm/{did}/measurements", timeout=10).json().get("heartRate", 0) > 0,
             timeout=30, what="a heart rate")
    status = requests.get(url + "/api/status", timeout=10).json()
    assert [d["id"] for d in status["connected_devices"]] == [did]
    assert requests.get(url + "/api/device-preferences", timeout=10).json()["last_hrm_id"] == did
    assert requests.post(f"{url}/api/devices/{did}/disconnect", timeout=30).json() == {"message": "Device disconnected"}
    assert any(d["id"] == did for d in requests.get(url + "/api/devices", timeout=10).json())


def test_the_exit_route_ends_the_server_with_its_code(server):
    proc, url = server
    answer = requests.post(url + "/api/server/exit", timeout=10).json()
    assert answer["exit_code"] == 0
    assert proc.wait(timeout=30) == 0
