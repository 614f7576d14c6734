"""The Windows build under Wine, seen from outside: it serves, runs the
simulated radio, keeps a device store, leaves on the exit route, and its
control form starts, restarts and stops it. TAVRIN_BIN names the .exe;
WINEPREFIX, set by the caller, holds Wine's own state, and each server's
store is kept apart through the data-directory setting."""
import json
import os
import subprocess

import pytest
import requests

from conftest import BIN, START_TIMEOUT, UNDER_WINE, command, data_environment, free_port, wait_for

EXE = BIN
pytestmark = pytest.mark.skipif(not UNDER_WINE, reason="for the Windows build: TAVRIN_BIN names no .exe")


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    port = free_port()
    env = dict(os.environ, TAVRIN_BLE_BACKEND="sim", TAVRIN_TIME_SCALE="0.05",
               **data_environment(tmp_path_factory.mktemp("home")))
    proc = subprocess.Popen(command(EXE, "serve", "--port", port),
                            cwd=tmp_path_factory.mktemp("run"), env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{port}"

    def healthy():
        assert proc.poll() is None, f"the server exited with {proc.returncode}"
        try:
            return requests.get(url + "/health", timeout=2).ok
        except requests.RequestException:
            return False

    wait_for(healthy, timeout=START_TIMEOUT, what="an answer from /health")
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


def control(name, port, cwd, env):
    """Runs one command of the control form; answers its exit status and the
    JSON lines it printed."""
    # Into a file, not a pipe: the server that start launches holds Wine's
    # copy of the control tool's output open, so a pipe would not end.
    out = cwd / f"{name}.out"
    with open(out, "w") as sink:
        code = subprocess.run(command(EXE, name, "--port", port), cwd=cwd, env=env,
                              stdout=sink, stderr=subprocess.DEVNULL, timeout=120).returncode
    text = out.read_text()
    lines = [json.loads(line) for line in text.splitlines() if line.startswith("{")]
    assert lines, f"{name} printed no answer: {text!r}"
    return code, lines


def test_start_status_restart_stop_and_each_stop_is_in_order(tmp_path):
    """stop, and restart's stop, ask the server over HTTP before they would
    force it: the server's log ends with its ordered exit each time."""
    port = free_port()
    log = tmp_path / "backend.log"
    env = dict(os.environ, TAVRIN_BLE_BACKEND="sim", TAVRIN_LOG_LEVEL="INFO", TAVRIN_LOG_FILE=str(log),
               TAVRIN_RUNTIME_STATE_DIR=str(tmp_path / "state"), **data_environment(tmp_path / "home"))
    code, started = control("start", port, tmp_path, env)
    assert code == 0 and [line["status"] for line in started] == ["started"], started
    try:
        first = running(port, tmp_path, env)
        assert first == started[0]["pid"]
        code, restarted = control("restart", port, tmp_path, env)
        assert code == 0 and restarted[0] == {"status": "stopped", "pid": first}, restarted
        assert restarted[1]["status"] == "started" and restarted[1]["pid"] != first, restarted
        ended_in_order(log, 0)
        assert running(port, tmp_path, env) == restarted[1]["pid"]
        code, stopped = control("stop", port, tmp_path, env)
        assert code == 0 and stopped == [{"status": "stopped", "pid": restarted[1]["pid"]}], stopped
        ended_in_order(log, 1)
        code, after = control("status", port, tmp_path, env)
        assert after[0]["running"] is False, after
        code, again = control("stop", port, tmp_path, env)
        assert code == 0 and again == [{"status": "not_running"}], again
    finally:  # a server that a failed stop left goes by its exit route
        try:
            requests.post(f"http://127.0.0.1:{port}/api/server/exit", timeout=5)
        except requests.RequestException:
            pass


def running(port, cwd, env):
    """Waits for the server on `port` to answer and for the control form's
    status to reach it; answers the pid the status names."""
    def healthy():
        try:
            return requests.get(f"http://127.0.0.1:{port}/health", timeout=2).ok
        except requests.RequestException:
            return False

    wait_for(healthy, timeout=START_TIMEOUT, what="an answer from /health")
    status = wait_for(lambda: (answer := control("status", port, cwd, env)[1][0])["reachable"] and answer,
                      timeout=30, what="a reachable server in the status")
    return status["pid"]


def runs(log):
    """The log's lines, one list per server: each starts at its start-up line."""
    servers = []
    for line in log.read_text(encoding="utf-8", errors="replace").splitlines():
        if " STARTUP pid=" in line:
            servers.append([])
        if servers:
            servers[-1].append(line)
    return servers


def ended_in_order(log, server):
    """The log of the `server`th server started (from 0) ends with its
    ordered exit."""
    def ended():
        servers = runs(log)
        return len(servers) > server and "Exiting with status 0" in servers[server][-1]

    wait_for(ended, timeout=10, what=f"the ordered exit at the end of server {server}'s log")
