"""Whatever a client sends, the answer is a clear JSON error, nothing is
changed, and the server goes on serving."""
import socket

import pytest
import requests

from conftest import assert_json_error, assert_serving

JSON = {"Content-Type": "application/json"}

# Bodies that cannot be read as an object of fields.
BAD_BODIES = [
    b"{",                            # truncated
    b"{'power': 1}",                 # not JSON
    b"[1, 2, 3]",                    # JSON, not an object
    b'"text"',
    b"42",
    b'{"watts": "\xff\xfe"}',        # invalid UTF-8
    b'{"watts": 1' + b" " * 10000,   # long and unterminated
    b"\x00\x01\x02",
]

# Every field the API reads, with values of the wrong type.
WRONG_TYPES = [
    ("/api/trainer/fake-trainer/power", "watts"),
    ("/api/trainer/fake-trainer/resistance", "value"),
    ("/api/trainer/fake-trainer/slope", "grade"),
    ("/api/trainer/grade", "grade"),
    ("/api/devices/fake-trainer", "power"),
    ("/api/devices/fake-hrm", "base_hr"),
]
WRONG_VALUES = [{"a": 1}, [1], "lots", "1e999", None, ""]



def snapshot(backend):
    # Without the data age, which moves on by itself.
    devices = [{k: v for k, v in d.items() if k != "last_data_age_s"} for d in backend.get("/api/devices").json()]
    return (devices, backend.get("/api/device-preferences").json(),
            backend.get("/api/devices/fake-trainer/params-log").json())


def test_unreadable_bodies_change_nothing(trainer):
    before = snapshot(trainer)
    # Creating a simulated device and the grade read their bodies leniently:
    # defaults are a documented answer there, so those routes are left out.
    lenient = ("/api/devices/fake", "/api/trainer/grade")
    paths = [path for path, _ in WRONG_TYPES if not path.startswith(lenient)] + [
        "/api/device-preferences", "/api/devices/scan",
                                                "/api/devices/fake-trainer/connect"]
    for path in paths:
        for body in BAD_BODIES:
            r = trainer.post(path, data=body, headers=JSON)
            assert r.status_code < 500 or r.status_code == 500 and r.json().get("error"), (path, body, r.text)
            if r.status_code >= 400:
                assert_json_error(r)
    assert snapshot(trainer) == before
    assert_serving(trainer)


@pytest.mark.parametrize("path,name", WRONG_TYPES)
def test_wrong_types_are_refused_with_a_json_error(trainer, path, name):
    before = snapshot(trainer)
    for value in WRONG_VALUES:
        r = trainer.post(path, json={name: value})
        # A missing or empty value may fall back to a default; anything
        # accepted must still answer JSON.
        if r.ok:
            assert value in (None, "") or path.startswith("/api/devices/fake"), (value, r.text)
            r.json()
        else:
            assert_json_error(r)
    if not path.startswith("/api/devices/fake"):
        assert snapshot(trainer)[2] == before[2], "a refused command reached the trainer"
    assert_serving(trainer)


def test_preferences_keep_their_types(backend):
    before = backend.get("/api/device-preferences").json()
    for body in BAD_BODIES:
        backend.post("/api/device-preferences", data=body, headers=JSON)
    # Seconds that are not 0 or more refuse the whole change.
    for seconds in [-1, "soon", None, [5], {"s": 5}, "1e999"]:
        r = backend.post("/api/device-preferences",
                         json={"show_fake_devices": not before["show_fake_devices"], "silent_link_reconnect_s": seconds})
        assert r.status_code == 400, (seconds, r.text)
        assert_json_error(r)
        assert "silent_link_reconnect_s" in r.json()["error"]
    assert backend.get("/api/device-preferences").json() == before


def test_oversized_body_is_refused_and_the_server_goes_on(backend):
    big = b'{"watts": "' + b"9" * (64 * 1024 * 1024) + b'"}'
    try:
        r = backend.post("/api/trainer/grade", data=big, headers=JSON)
        assert r.status_code in (400, 413), r.status_code
    except requests.ConnectionError:
        pass  # closing the connection is a fair answer to a huge body
    assert_serving(backend)


@pytest.mark.parametrize("method,path,status", [
    ("GET", "/api/nothing-here", 404),
    ("POST", "/api/status", 405),
    ("DELETE", "/health", 405),
    ("PUT", "/api/devices/scan", 405),
    ("GET", "/api/devices/scan", 405),
])
def test_unknown_routes_and_methods(backend, method, path, status):
    r = backend.request(method, path)
    assert r.status_code == status
    assert_json_error(r)


@pytest.mark.parametrize("path", [
    "/trainer-ui/../../../../etc/passwd",
    "/static/..%2f..%2f..%2f..%2fetc%2fpasswd",
    "/static/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
    "/static/vendor/..%5c..%5c..%5cetc%5cpasswd",
    "/static/%00",
    "//etc/passwd",
    "/supported-devices/..",
])
def test_path_tricks_never_reach_other_files(backend, path):
    # Sent raw so that no client library normalises the path first.
    with socket.create_connection(("127.0.0.1", backend.port), timeout=10) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{backend.port}\r\nConnection: close\r\n\r\n".encode())
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    assert answer.startswith(b"HTTP/1.1 "), answer[:100]
    assert b"root:" not in answer
    assert int(answer.split()[1]) in (400, 403, 404), answer[:200]
    assert_serving(backend)


@pytest.mark.parametrize("headers", [
    {"Origin": "http://evil.example"},
    {"Origin": "https://127.0.0.1.evil.example"},
    {"Host": "evil.example"},
    {"Host": "127.0.0.1.evil.example:57321"},
])
def test_foreign_origin_or_host_is_refused_before_anything_changes(backend, headers):
    before = backend.get("/api/device-preferences").json()
    r = backend.post("/api/device-preferences", json={"show_fake_devices": not before["show_fake_devices"]},
                     headers=headers)
    assert r.status_code == 403, r.status_code
    assert_json_error(r)
    assert backend.get("/api/device-preferences").json() == before


def test_garbage_on_the_socket_does_not_stop_the_server(backend):
    for junk in [b"\x16\x03\x01\x00\xa5\x01\x00\x00", b"GET / HTTP/9.9\r\n\r\n", b"A" * 100000 + b"\r\n\r\n",
                 b"POST /api/trainer/grade HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
                 b"POST /api/trainer/grade HTTP/1.1\r\nContent-Length: 100\r\n\r\n{"]:
        with socket.create_connection(("127.0.0.1", backend.port), timeout=10) as s:
            s.sendall(junk)
            s.shutdown(socket.SHUT_WR)
            try:
                while s.recv(65536):
                    pass
            except (ConnectionResetError, socket.timeout):
                pass
    assert_serving(backend)
