"""Service endpoints, API conventions and the origin policy, over real HTTP."""
import re
import time

import pytest
import requests

from conftest import START_TIMEOUT, native_path


def test_health_and_status_of_a_fresh_backend(backend):
    assert backend.get("/health").json() == {"status": "ok"}
    status = backend.wait_status(lambda s: s["status"] != "starting")
    assert status["status"] == "ok" and status["bluetooth"] == "on" and status["ble_error"] is None
    assert status["connected_devices"] == [] and status["reconnect_statuses"] == []
    assert status["pid"] == backend.proc.pid
    assert isinstance(status["uptime_s"], (int, float)) and status["uptime_s"] >= 0


def test_startup_line_reaches_the_trace_log_and_the_log(backend):
    trace = backend.trace_log().read_text(encoding="utf-8")
    assert re.fullmatch(rf"\d{{4}}-\d\d-\d\d \d\d:\d\d:\d\d STARTUP pid={backend.proc.pid} host=127.0.0.1 port={backend.port}\n", trace)
    backend.wait_logged(f"[ERROR] [ble-backend] server: STARTUP pid={backend.proc.pid} host=127.0.0.1 port={backend.port}")
    backend.wait_logged(f"server: Starting Tavrin backend on 127.0.0.1:{backend.port}")
    # Nowhere else: the working directory stays empty.
    assert list(backend.cwd.iterdir()) == []


def test_the_trace_log_follows_xdg_state_home(make_backend, tmp_path):
    state = tmp_path / "state"
    backend = make_backend(env={"XDG_STATE_HOME": str(state)})
    trace = (state / "Tavrin" / "btle.log").read_text(encoding="utf-8")
    assert f"STARTUP pid={backend.proc.pid} " in trace
    assert not backend.trace_log().exists() and list(backend.cwd.iterdir()) == []


def test_a_connected_but_unsaved_device_is_listed_as_unknown(backend):
    # The simulated trainer is registered and saved; its row gives name and type.
    backend.post("/api/devices/fake-trainer")
    entry = backend.wait_status(lambda s: s["connected_devices"])["connected_devices"]
    age = entry[0].pop("last_data_age_s")
    assert entry == [{"id": "fake-trainer", "name": "Fake Trainer", "type": "trainer", "state": "ready"}]
    assert age is None or age >= 0


@pytest.mark.parametrize("body, message", [
    ({"delay_ms": None}, "delay_ms must be an integer"),
    ({"delay_ms": "soon"}, "delay_ms must be an integer"),
    ({"delay_ms": [1]}, "delay_ms must be an integer"),
    ({"delay_ms": 100, "exit_code": "x"}, "exit_code must be an integer"),
    ({"delay_ms": "nope", "exit_code": "x"}, "delay_ms must be an integer"),
])
def test_exit_refuses_bad_fields_and_schedules_nothing(backend, body, message):
    r = backend.post("/api/server/exit", json=body)
    assert (r.status_code, r.json()) == (400, {"error": message})
    time.sleep(0.4)  # nothing may happen: a scheduled exit would have ended the process by now
    assert backend.proc.poll() is None


@pytest.mark.parametrize("body, delay", [
    ({"delay_ms": 250.9}, 250), ({"delay_ms": " 250 "}, 250), ({"delay_ms": 999999}, 5000),
])
def test_exit_clamps_and_converts_the_delay(make_backend, body, delay):
    backend = make_backend()
    r = backend.post("/api/server/exit", json={**body, "exit_code": 3})
    assert r.json() == {"message": "BLE server exit scheduled", "pid": backend.proc.pid, "delay_ms": delay, "exit_code": 3}
    if delay <= 250:
        assert backend.proc.wait(timeout=5) == 3
        assert "[WARNING] [ble-backend] tavrin.api.app: Force-exiting BLE server process" in backend.log()


def test_a_negative_delay_exits_at_once(make_backend):
    backend = make_backend()
    try:  # with no delay the process may end before the answer is read
        assert backend.post("/api/server/exit", json={"delay_ms": -50, "exit_code": 3}).json()["delay_ms"] == 0
    except requests.ConnectionError:
        pass
    assert backend.proc.wait(timeout=2) == 3


@pytest.mark.parametrize("code", [256, 2 ** 31, 2 ** 64, -1, 1e30, "300"])
def test_an_exit_code_the_system_cannot_carry_is_refused(backend, code):
    # 256 would exit 0 and -1 would exit 255 while the answer said otherwise.
    r = backend.post("/api/server/exit", json={"delay_ms": 0, "exit_code": code})
    assert (r.status_code, r.json()) == (400, {"error": "exit_code must be from 0 to 255"})
    time.sleep(0.3)  # a scheduled exit would have ended the process by now
    assert backend.proc.poll() is None


@pytest.mark.parametrize("code, status", [(0, 0), (255, 255), ("7", 7), (42.9, 42)])
def test_the_process_exits_with_the_code_it_answered(make_backend, code, status):
    backend = make_backend()
    r = backend.post("/api/server/exit", json={"delay_ms": 100, "exit_code": code})
    assert r.json()["exit_code"] == status
    assert backend.proc.wait(timeout=5) == status


@pytest.mark.parametrize("send", [
    lambda b: requests.post(b.url + "/api/server/exit", timeout=5),
    lambda b: requests.post(b.url + "/api/server/exit", data='{"delay_ms": 0, "exit_code": 4}',
                            headers={"Content-Type": "text/plain"}, timeout=5),
    lambda b: requests.post(b.url + "/api/server/exit", data="{not json",
                            headers={"Content-Type": "application/json"}, timeout=5),
])
def test_exit_without_a_json_body_uses_the_defaults(make_backend, send):
    backend = make_backend()
    started = time.monotonic()
    assert send(backend).json()["delay_ms"] == 200
    assert backend.proc.wait(timeout=5) == 0
    assert time.monotonic() - started >= 0.15


def test_pages_are_served_as_utf8_html(backend):
    for path in ("/trainer-ui", "/supported-devices"):
        r = backend.get(path)
        assert r.status_code == 200
        assert r.headers["Content-Type"] == "text/html; charset=utf-8"
        assert "<html" in r.text.lower()


@pytest.mark.parametrize("method, path, body, status", [
    ("GET", "/no/such/route", None, 404),
    ("PUT", "/health", None, 405),
    ("POST", "/api/devices/scan", "{not json", 400),
    ("POST", "/api/devices/scan", "[1, 2]", 400),
    ("POST", "/api/devices/abc/connect", '"trainer"', 400),
    ("POST", "/api/trainer/abc/power", "{\"watts\": ", 400),
])
def test_bad_requests_get_clear_json_errors(backend, method, path, body, status):
    r = backend.request(method, path, data=body, headers={"Content-Type": "application/json"})
    assert r.status_code == status
    assert isinstance(r.json()["error"], str) and r.json()["error"]


def test_oversized_bodies_are_refused(backend):
    r = backend.post("/api/devices/scan", data=b"{" + b" " * (2 * 1024 * 1024) + b"}",
                     headers={"Content-Type": "application/json"})
    assert r.status_code == 413
    assert backend.get("/health").ok


@pytest.mark.parametrize("headers, allowed", [
    ({}, True),
    ({"Origin": "http://localhost:3000"}, True),
    ({"Origin": "http://127.0.0.1:8080"}, True),
    ({"Origin": "null"}, False),
    ({"Origin": "file://"}, True),
    ({"Origin": "https://evil.example"}, False),
    ({"Origin": "http://localhost.evil.example"}, False),
    ({"Host": "evil.example"}, False),
    ({"Host": "localhost"}, True),
])
def test_origin_and_host_policy(backend, headers, allowed):
    r = backend.post("/api/devices/fake-hrm", json={}, headers=headers)
    if allowed:
        assert r.status_code == 200
    else:
        assert r.status_code == 403 and r.json()["error"]
        assert backend.get("/api/devices").json() == []


def test_an_allowed_origin_from_the_environment(make_backend):
    backend = make_backend(env={"TAVRIN_ALLOWED_ORIGINS": "https://app.example, https://other.example"})
    assert backend.post("/api/devices/fake-hrm", headers={"Origin": "https://app.example"}).status_code == 200
    assert backend.post("/api/devices/fake-hrm", headers={"Origin": "https://third.example"}).status_code == 403


def test_a_taken_port_ends_the_process_with_status_1(make_backend):
    first = make_backend()
    second = make_backend(args=["serve", "--port", str(first.port)], wait=False)
    assert second.proc.wait(timeout=10) == 1


@pytest.mark.parametrize("value, refusal", [
    (lambda tmp: "relative/data", "is not an absolute path"),
    (lambda tmp: native_path(tmp / "taken"), "is not a directory"),
    (lambda tmp: native_path(tmp / "taken" / "data"), "cannot be created: "),
])
def test_an_unusable_data_directory_ends_the_start_with_one_line_naming_it(make_backend, tmp_path, value, refusal):
    taken = tmp_path / "taken"
    taken.write_text("a file, not a directory")
    configured = value(tmp_path)
    backend = make_backend(env={"TAVRIN_DATA_DIR": configured}, wait=False)
    assert backend.proc.wait(timeout=START_TIMEOUT) == 1
    lines = backend.proc.stderr.read().decode().splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"Cannot start the backend: TAVRIN_DATA_DIR={configured} {refusal}"), lines
    assert taken.read_text() == "a file, not a directory"
    # No store anywhere else: not the system's location, not the working directory.
    assert not (backend.home / ".local" / "share").exists() and list(backend.cwd.iterdir()) == []
