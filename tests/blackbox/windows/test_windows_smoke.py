"""The Windows build under Wine, seen from outside: it serves, runs the
simulated radio, keeps a device store, and leaves on the exit route.
TAVRIN_WINDOWS_BIN names the .exe; WINEPREFIX, set by the caller, holds
the store (Wine gives the program its own APPDATA there)."""
import json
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
    wait_for(lambda: requests.get(url + "/api/status", timeout=10).json()["bluetooth"] != "unknown",
             timeout=30, what="the radio probe")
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


def control(command, port, cwd, env):
    # Into a file, not a pipe: the server that start launches holds Wine's
    # copy of the control tool's output open, so a pipe would not end.
    out = cwd / f"{command}.out"
    with open(out, "w") as sink:
        code = subprocess.run(["wine", str(EXE), command, "--port", str(port)], cwd=cwd, env=env,
                              stdout=sink, stderr=subprocess.DEVNULL, timeout=120).returncode
    text = out.read_text()
    lines = [line for line in text.splitlines() if line.startswith("{")]
    assert lines, f"{command} printed no answer: {text!r}"
    return code, json.loads(lines[-1])


def test_start_status_stop_and_the_stop_is_in_order(tmp_path):
    """stop asks the server over HTTP before it would force it: the server's
    log ends with its ordered exit."""
    port = free_port()
    log = tmp_path / "backend.log"
    env = dict(os.environ, TAVRIN_BLE_BACKEND="sim", WINEDEBUG="-all", TAVRIN_LOG_LEVEL="INFO",
               TAVRIN_LOG_FILE=str(log))
    code, started = control("start", port, tmp_path, env)
    assert code == 0 and started["status"] == "started", started
    try:
        stop_in_order(port, tmp_path, env, log)
    finally:  # a server that a failed stop left goes by its exit route
        try:
            requests.post(f"http://127.0.0.1:{port}/api/server/exit", timeout=5)
        except requests.RequestException:
            pass


def stop_in_order(port, tmp_path, env, log):
    def healthy():
        try:
            return requests.get(f"http://127.0.0.1:{port}/health", timeout=2).ok
        except requests.RequestException:
            return False

    wait_for(healthy, timeout=60, what="an answer from /health")
    wait_for(lambda: control("status", port, tmp_path, env)[1].get("reachable"), timeout=30,
             what="a reachable server in the status")
    code, stopped = control("stop", port, tmp_path, env)
    assert code == 0 and stopped["status"] == "stopped", stopped
    wait_for(lambda: "Exiting with status 0" in log.read_text(encoding="utf-8", errors="replace"), timeout=10,
             what="the ordered exit in the log")
    code, after = control("status", port, tmp_path, env)
    assert after["running"] is False, after
