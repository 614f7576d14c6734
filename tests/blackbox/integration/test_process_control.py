"""The control tool as a user runs it: the built binary with a private state
directory and home, the simulated radio and a free port."""
import json
import os
import signal
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
import requests

from conftest import BIN, free_port, wait_for


def proc_state(pid):
    """The process state letter, or None when there is no such process."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


def alive(pid):
    # A detached server that ended lingers as a zombie: its parent, the
    # tool, is gone and nothing here reaps.
    return proc_state(pid) not in (None, "Z")


class Tool:
    def __init__(self, tmp_path):
        self.state = tmp_path / "state"
        self.home = tmp_path / "home"
        self.cwd = tmp_path / "run"
        self.home.mkdir()
        self.cwd.mkdir()
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.pid_file = self.state / ".ble_server.pid"
        self.env = dict(os.environ, HOME=str(self.home), TAVRIN_BLE_BACKEND="sim",
                        TAVRIN_RUNTIME_STATE_DIR=str(self.state), TAVRIN_TIME_SCALE="0.05")
        for name in ("TAVRIN_LOG_FILE", "TAVRIN_LOG_STDOUT", "TAVRIN_LOG_LEVEL", "XDG_STATE_HOME"):
            self.env.pop(name, None)
        self.servers = set()

    def run(self, *args, program=BIN, port=True, timeout=60):
        argv = [str(program), *args] + (["--port", str(self.port)] if port else [])
        done = subprocess.run(argv, cwd=self.cwd, env=self.env, capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)
        lines = [json.loads(line) for line in done.stdout.splitlines()]
        for line in lines:
            if line.get("status") in ("started", "already_running", "stopped") and line.get("pid"):
                self.servers.add(line["pid"])
        return done.returncode, lines, done

    def healthy(self):
        try:
            return requests.get(self.url + "/health", timeout=1).ok
        except requests.RequestException:
            return False

    def wait_healthy(self):
        wait_for(self.healthy, timeout=20)

    def recorded(self):
        return self.pid_file.read_text() if self.pid_file.exists() else None

    def cleanup(self):
        for pid in self.servers:
            try:
                ours = os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(BIN)
            except OSError:
                ours = False
            if ours and alive(pid):
                os.kill(pid, signal.SIGKILL)


@pytest.fixture
def tool(tmp_path):
    t = Tool(tmp_path)
    yield t
    t.cleanup()


@pytest.fixture
def bystander():
    """A live process that is none of the tool's business."""
    proc = subprocess.Popen(["sleep", "60"])
    yield proc
    proc.kill()
    proc.wait()


@pytest.fixture
def dead_pid():
    proc = subprocess.Popen(["true"])
    proc.wait()
    return proc.pid


def test_start_status_stop_as_a_user_runs_them(tool):
    status, lines, done = tool.run("start")
    assert status == 0 and done.stderr == ""
    assert [list(line) for line in lines] == [["status", "pid"]] and lines[0]["status"] == "started"
    pid = lines[0]["pid"]
    assert done.stdout == f'{{"status": "started", "pid": {pid}}}\n'
    assert tool.recorded() == str(pid)

    # Detached: its own session, working in the state directory, silent.
    assert os.getsid(pid) == pid
    assert os.readlink(f"/proc/{pid}/cwd") == str(tool.state.resolve())
    assert os.readlink(f"/proc/{pid}/fd/1") == "/dev/null" == os.readlink(f"/proc/{pid}/fd/2")
    tool.wait_healthy()
    assert (tool.home / ".local" / "state" / "Tavrin" / "btle.log").exists()

    status, lines, _ = tool.run("status")
    answer = lines[0]
    assert status == 0 and len(lines) == 1
    assert list(answer)[:2] == ["running", "pid"] and list(answer)[-1] == "reachable"
    assert answer["running"] is True and answer["pid"] == pid and answer["reachable"] is True
    for key in ("status", "bluetooth", "ble_error", "connected_devices", "reconnect_statuses", "uptime_s"):
        assert key in answer

    status, lines, _ = tool.run("start")
    assert status == 0 and lines == [{"status": "already_running", "pid": pid, "reachable": True}]

    began = time.monotonic()
    status, lines, _ = tool.run("stop")
    assert status == 0 and lines == [{"status": "stopped", "pid": pid}]
    assert time.monotonic() - began < 5, "the server should end on SIGTERM, without the forced attempt"
    assert not alive(pid) and tool.recorded() is None and not tool.healthy()

    status, lines, _ = tool.run("stop")
    assert status == 0 and lines == [{"status": "not_running"}]


def test_stop_with_nothing_running_leaves_no_pid_file(tool, dead_pid):
    tool.state.mkdir(exist_ok=True)
    tool.pid_file.write_text(str(dead_pid))
    status, lines, done = tool.run("stop")
    assert (status, lines, done.stderr) == (0, [{"status": "not_running"}], "")
    assert tool.recorded() is None


def test_start_replaces_a_stale_pid_file(tool, dead_pid):
    tool.state.mkdir(exist_ok=True)
    tool.pid_file.write_text(f"  {dead_pid}\n")
    status, lines, _ = tool.run("start")
    assert status == 0 and lines[0]["status"] == "started" and lines[0]["pid"] != dead_pid
    assert tool.recorded() == str(lines[0]["pid"])


@pytest.mark.parametrize("content", ["0", "-1", "garbage"])
def test_a_pid_file_naming_no_process_signals_nothing(tool, content):
    tool.state.mkdir(exist_ok=True)
    tool.pid_file.write_text(content)
    status, lines, _ = tool.run("stop")
    assert (status, lines) == (0, [{"status": "not_running"}])
    status, lines, _ = tool.run("status")
    assert lines == [{"running": False, "pid": None, "reachable": False}]


def test_a_pid_file_naming_an_unrelated_live_process(tool, bystander):
    tool.state.mkdir(exist_ok=True)
    tool.pid_file.write_text(str(bystander.pid))

    status, lines, _ = tool.run("status")
    assert status == 0 and lines == [{
        "running": True, "pid": bystander.pid, "reachable": False,
        "health_error": f"Server process pid={bystander.pid} is not reachable on port {tool.port}"}]

    status, lines, _ = tool.run("stop")
    assert (status, lines) == (0, [{"status": "not_running"}])
    assert bystander.poll() is None, "an unrelated process must survive stop"
    assert tool.recorded() is None

    # start leaves it alone as well, and records its own server.
    tool.pid_file.write_text(str(bystander.pid))
    status, lines, _ = tool.run("start")
    assert status == 0 and lines[0]["status"] == "started"
    assert bystander.poll() is None and tool.recorded() == str(lines[0]["pid"])


@pytest.mark.parametrize("record", ["dead", "unrelated", "none"])
def test_stop_finds_a_server_answering_under_another_pid(tool, record, dead_pid, bystander):
    # A server started by hand, not by the tool.
    server = subprocess.Popen([str(BIN), "serve", "--port", str(tool.port)], cwd=tool.cwd, env=tool.env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True)
    try:
        tool.wait_healthy()
        tool.state.mkdir(exist_ok=True)
        if record != "none":
            tool.pid_file.write_text(str(dead_pid if record == "dead" else bystander.pid))
        status, lines, _ = tool.run("stop")
        assert (status, lines) == (0, [{"status": "stopped", "pid": server.pid}])
        assert server.wait(timeout=5) == 0  # a graceful stop
        assert bystander.poll() is None
        assert tool.recorded() is None
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()


def test_restart_with_nothing_running_prints_both_answers(tool):
    status, lines, _ = tool.run("restart")
    assert status == 0 and [line["status"] for line in lines] == ["not_running", "started"]
    first = lines[1]["pid"]
    tool.wait_healthy()

    status, lines, _ = tool.run("restart")
    assert status == 0 and lines[0] == {"status": "stopped", "pid": first}
    assert lines[1]["status"] == "started" and lines[1]["pid"] != first
    assert not alive(first)
    tool.wait_healthy()


def test_test_launches_a_server_and_attaches_the_simulated_devices(tool):
    status, lines, done = tool.run("test", "--hrm", "--power", "210")
    assert status == 0, done.stderr
    assert lines[0]["status"] == "started"
    answer = lines[1]
    assert list(answer) == ["status", "server_port", "fake_trainer", "fake_hrm"]
    assert answer["status"] == "ok" and answer["server_port"] == tool.port
    assert isinstance(answer["fake_trainer"], dict) and isinstance(answer["fake_hrm"], dict)
    measurements = wait_for(lambda: requests.get(f"{tool.url}/api/trainer/fake-trainer/measurements", timeout=5).json()
                            .get("power"))
    assert measurements == 210

    # A second run finds the server and starts nothing.
    status, lines, _ = tool.run("test")
    assert status == 0 and len(lines) == 1 and "fake_hrm" not in lines[0]


class StubBackend(BaseHTTPRequestHandler):
    """Answers the three requests the tool makes; the class attribute
    `failing` names paths that answer 500."""
    failing = ()

    def _answer(self, code, body):
        data = json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self._answer(200, {"status": "ok", "pid": os.getpid()})

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        self.server.posts.append((self.path, self.headers["Content-Type"], body))
        if self.path in self.failing:
            self._answer(500, {"error": "no"})
        else:
            self._answer(200, {"id": self.path.rsplit("/", 1)[1]})

    def log_message(self, *args):
        pass


@pytest.fixture
def stub(tool):
    def make(failing=()):
        handler = type("Handler", (StubBackend,), {"failing": failing})
        server = ThreadingHTTPServer(("127.0.0.1", tool.port), handler)
        server.posts = []
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
        started.append(server)
        return server
    started = []
    yield make
    for server in started:
        server.shutdown()
        server.server_close()


@pytest.mark.parametrize("failing, hrm, expected_status, expected", [
    ((), True, 0, {"status": "ok", "fake_trainer": {"id": "fake-trainer"}, "fake_hrm": {"id": "fake-hrm"}}),
    (("/api/devices/fake-hrm",), True, 0, {"status": "ok", "fake_trainer": {"id": "fake-trainer"}, "fake_hrm": None}),
    (("/api/devices/fake-trainer",), True, 1, {"status": "error", "error": "Failed to create fake trainer"}),
])
def test_test_against_a_server_that_answers(tool, stub, failing, hrm, expected_status, expected):
    server = stub(failing)
    status, lines, _ = tool.run("test", *(["--hrm"] if hrm else []), "--power", "175.5")
    assert status == expected_status and len(lines) == 1
    answer = lines[0]
    answer.pop("server_port", None)
    assert answer == expected
    path, content_type, body = server.posts[0]
    assert (path, content_type, body) == ("/api/devices/fake-trainer", "application/json",
                                          {"mode": "steady_state", "power": 175.5})
    if expected_status == 0:
        assert server.posts[1][2] == {"base_hr": 130}


@pytest.mark.parametrize("wait, text", [("0", "0.0"), ("-3", "-3.0")])
def test_test_with_no_wait_gives_up_at_once_even_when_the_server_runs(tool, stub, wait, text):
    server = stub()
    status, lines, _ = tool.run("test", "--wait", wait)
    assert status == 1 and lines == [{"status": "error",
                                      "error": f"Server not reachable on port {tool.port} after {text}s"}]
    assert server.posts == []


def test_test_gives_up_when_the_server_never_answers(tool, tmp_path):
    # The launched server cannot open its log file, so it ends at once and
    # nothing ever answers.
    (tmp_path / "not-a-directory").write_text("")
    tool.env["TAVRIN_LOG_FILE"] = str(tmp_path / "not-a-directory" / "backend.log")
    began = time.monotonic()
    status, lines, _ = tool.run("test", "--wait", "1.5")
    assert status == 1 and lines[0]["status"] == "started"
    assert lines[1] == {"status": "error", "error": f"Server not reachable on port {tool.port} after 1.5s"}
    assert 1.5 <= time.monotonic() - began < 10


def test_options_may_come_first_and_a_repeated_option_takes_its_last_value(tool, stub):
    stub()
    status, lines, _ = tool.run("--port", "1", "status")
    assert status == 0 and lines[0]["reachable"] is True and lines[0]["pid"] == os.getpid()


@pytest.mark.parametrize("args", [
    [],
    ["launch"],
    ["status", "--port", "abc"],
    ["status", "--port"],
    ["status", "--bogus"],
    ["serve", "--port", "5001", "--host", "0.0.0.0"],
    ["test", "--power", "lots"],
])
def test_usage_errors(tool, args):
    status, lines, done = tool.run(*args, port=False)
    assert status == 2 and lines == [] and done.stderr.strip()


def test_serve_takes_only_the_port(tool):
    server = subprocess.Popen([str(BIN), "serve", "--port", str(tool.port), "--power", "200", "--hrm"],
                              cwd=tool.cwd, env=tool.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        tool.wait_healthy()
        assert requests.get(tool.url + "/api/status", timeout=5).json()["pid"] == server.pid
        assert tool.state.is_dir(), "the state directory is created for serve too"
    finally:
        server.kill()
        server.wait()


def test_the_package_entry(tool):
    backend = BIN.parent / "tavrin-ble-backend"
    status, lines, _ = tool.run("status", program=backend)
    assert status == 0 and lines == [{"running": False, "pid": None, "reachable": False}]
    # The server entry has no "test" command.
    status, lines, done = tool.run("test", program=backend, port=False)
    assert status == 2 and done.stderr.strip()

    server = subprocess.Popen([str(backend), "--port", str(tool.port)], cwd=tool.cwd, env=tool.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        tool.wait_healthy()
        status, lines, _ = tool.run("stop", program=backend)
        assert (status, lines) == (0, [{"status": "stopped", "pid": server.pid}])
        assert server.wait(timeout=5) == 0  # a graceful stop
    finally:
        server.kill()
        server.wait()
