"""What a hostile web page or local client can send: bodies nested far
deeper than any client writes, requests from the `null` origin, and bursts
of requests that wait. Each is answered at once, nothing changes, and the
server goes on serving with a bounded number of threads."""
import concurrent.futures
import threading
import time

import pytest
import requests

from conftest import assert_json_error, assert_serving, wait_for
from test_faults import HRM

DEPTH_LIMIT = 64


def nested(depth):
    return "[" * depth + "]" * depth


# Every route that reads a body, with the field the deep value goes in. Sent
# as JSON: a body of any other type is refused before it is parsed.
DEEP_ROUTES = [
    ("/api/trainer/fake-trainer/power", "watts"),
    ("/api/trainer/fake-trainer/slope", "grade"),
    ("/api/trainer/fake-trainer/resistance", "value"),
    ("/api/trainer/grade", "grade"),
    ("/api/device-preferences", "last_trainer_id"),
    ("/api/server/exit", "exit_code"),
    (f"/api/sim/devices/{HRM}/faults", "notify_interval_s"),
    ("/api/devices/fake-trainer", "power"),
]
JSON = {"Content-Type": "application/json"}



def test_deeply_nested_bodies_are_refused_on_every_route(trainer):
    before = (trainer.get("/api/device-preferences").json(),
              trainer.get("/api/devices/fake-trainer/params-log").json())
    for path, name in DEEP_ROUTES:
        for depth in (DEPTH_LIMIT, 52000, 400000):  # 52,000 levels is about 104 KB
            body = f'{{"{name}": {nested(depth)}}}'
            r = trainer.post(path, data=body, headers={**JSON, "Origin": "http://localhost"})
            assert r.status_code == 400, (path, depth, r.status_code, r.text[:200])
            assert_json_error(r)
            assert "nested too deeply" in r.json()["error"], (path, r.text[:200])
    # At the limit a body parses, and the value is refused for its type with
    # a short error text that names the field.
    for path, name in DEEP_ROUTES[:3]:
        r = trainer.post(path, data=f'{{"{name}": {nested(DEPTH_LIMIT - 1)}}}', headers=JSON)
        assert_json_error(r)
        assert "nested too deeply" not in r.text and len(r.json()["error"]) < 120, (path, r.text[:200])
        assert name in r.json()["error"], (path, r.text[:200])
    assert (trainer.get("/api/device-preferences").json(),
            trainer.get("/api/devices/fake-trainer/params-log").json()) == before
    assert_serving(trainer)


def test_a_deeply_nested_socketio_packet_ends_only_that_session(backend):
    open_answer = backend.get("/socket.io/?EIO=4&transport=polling").text
    sid = open_answer[open_answer.index('"sid":"') + 7:].split('"')[0]
    url = f"/socket.io/?EIO=4&transport=polling&sid={sid}"
    assert backend.post(url, data="40").ok
    backend.post(url, data='42["x",' + nested(52000) + "]")
    assert_serving(backend)
    # Other clients connect as before.
    other = backend.get("/socket.io/?EIO=4&transport=polling")
    assert other.ok and '"sid"' in other.text


# (TAVRIN_ALLOWED_ORIGINS, Origin, allowed)
NULL_ORIGIN = [
    (None, "null", False),                  # a sandboxed iframe or data: URL of any site
    (None, "file://", True),                # a page opened from a local file
    (None, "http://127.0.0.1:8080", True),  # a loopback page
    ("null", "null", True),                 # listed on purpose
]


@pytest.mark.parametrize("listed,origin,allowed", NULL_ORIGIN)
def test_null_origin_is_refused_unless_listed(make_backend, listed, origin, allowed):
    env = {"TAVRIN_TIME_SCALE": "0.05"}
    if listed:
        env["TAVRIN_ALLOWED_ORIGINS"] = listed
    backend = make_backend(env=env)
    assert backend.post("/api/devices/fake-trainer", json={"mode": "steady_state"}).ok
    wait_for(lambda: backend.get("/api/trainer/fake-trainer/measurements").ok)
    before = backend.get("/api/devices/fake-trainer/params-log").json()

    r = backend.post("/api/trainer/fake-trainer/slope", data='{"grade": 19.5}',
                     headers={**JSON, "Origin": origin})
    preflight = backend.request("OPTIONS", "/api/trainer/fake-trainer/slope", headers={
        "Origin": origin, "Access-Control-Request-Method": "POST",
        "Access-Control-Request-Headers": "content-type", "Access-Control-Request-Private-Network": "true"})
    exit_r = backend.post("/api/server/exit", json={"delay_ms": 5000},
                          headers={"Origin": origin}) if not allowed else None

    if allowed:
        assert r.ok, r.text
        assert preflight.status_code == 204
        assert preflight.headers.get("Access-Control-Allow-Origin") == origin
        assert preflight.headers.get("Access-Control-Allow-Private-Network") == "true"
    else:
        assert r.status_code == 403 and exit_r.status_code == 403
        assert_json_error(r)
        assert preflight.status_code == 403
        assert "Access-Control-Allow-Private-Network" not in preflight.headers
        assert "Access-Control-Allow-Origin" not in preflight.headers
        assert backend.get("/api/devices/fake-trainer/params-log").json() == before
        assert_serving(backend)


def thread_count(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


def test_a_burst_of_waiting_requests_keeps_threads_bounded(make_backend):
    # Real time: a connect to a peer that never answers waits its full 30 s.
    backend = make_backend()
    assert backend.post(f"/api/sim/devices/{HRM}/faults", json={"never_answer": True}).ok
    baseline = thread_count(backend.proc.pid)
    burst = 400
    peak = [0]
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            peak[0] = max(peak[0], thread_count(backend.proc.pid))
            stop.wait(0.02)

    def connect(_):
        started = time.monotonic()
        try:
            r = requests.post(f"{backend.url}/api/devices/{HRM}/connect", json={"type": "hrm"}, timeout=(10, 8))
            return r.status_code, (r.json(), time.monotonic() - started) if r.status_code == 503 else None
        except requests.Timeout:
            return "waiting", None

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    with concurrent.futures.ThreadPoolExecutor(max_workers=burst) as pool:
        answers = list(pool.map(connect, range(burst)))
    stop.set()
    watcher.join()

    busy = [answer for status, answer in answers if status == 503]
    waiting = [status for status, _ in answers if status == "waiting"]
    # The pool and its queue take what they can; the rest hear at once that
    # the server is busy.
    assert busy and all(body == {"error": "Server busy"} and seconds < 5 for body, seconds in busy), busy[:5]
    assert len(waiting) + len(busy) == burst, {str(s) for s, _ in answers}
    assert peak[0] <= baseline + 40, (baseline, peak[0])
    # The server goes on: routes that never wait are served, and one that may
    # wait is told at once that the server is busy while the burst lasts.
    assert backend.proc.poll() is None
    assert backend.get("/health", timeout=5).ok
    status = backend.get("/api/status", timeout=5)
    assert status.ok or status.json() == {"error": "Server busy"}, status.text
    print(f"{burst} waiting connects: {len(waiting)} taken, {len(busy)} answered 503; "
          f"threads {baseline} before, {peak[0]} at most")


@pytest.mark.parametrize("method,path", [
    ("POST", "/api/devices/ab%00cd/connect"),
    ("POST", "/api/trainer/ab%00cd/power"),
    ("GET", "/api/hrm/ab%00cd/measurements"),
    ("DELETE", "/api/devices/ab%00cd"),
])
def test_a_nul_in_the_path_is_refused_whole(backend, method, path):
    # Left in, the NUL would cut the id out of the error text ("Device with address ab").
    r = backend.request(method, path, json={"type": "trainer", "watts": 100})
    assert r.status_code == 400
    assert_json_error(r)
    assert r.json()["error"] == "The path holds a NUL character (%00)"
    assert_serving(backend)
