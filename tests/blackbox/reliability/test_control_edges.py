"""The control tool against a state directory someone else shaped: two
servers sharing it, servers that have not answered yet, a PID file that is a
link or a directory, pids that no process can have. The tool only ever
signals the server asked for, never writes through a link, and always
answers one JSON line per command."""
import json
import os
import signal
import sqlite3
import subprocess
import time

import pytest
import requests

from conftest import BIN, free_port, wait_for


class Tool:
    def __init__(self, tmp_path):
        self.state = tmp_path / "state"
        self.state.mkdir()
        self.home = tmp_path / "home"
        self.home.mkdir()
        self.pid_file = self.state / ".ble_server.pid"
        self.env = dict(os.environ, HOME=str(self.home), TAVRIN_BLE_BACKEND="sim",
                        TAVRIN_RUNTIME_STATE_DIR=str(self.state), TAVRIN_TIME_SCALE="0.05")
        for name in ("TAVRIN_LOG_FILE", "TAVRIN_LOG_STDOUT", "TAVRIN_LOG_LEVEL"):
            self.env.pop(name, None)
        self.pids = set()

    def launch(self, command, port):
        return subprocess.Popen([str(BIN), command, "--port", str(port)], cwd=self.state, env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)

    def answer(self, proc):
        out, _ = proc.communicate(timeout=60)
        lines = [json.loads(line) for line in out.splitlines()]
        self.pids.update(line["pid"] for line in lines if line.get("pid"))
        return proc.returncode, lines

    def run(self, command, port):
        return self.answer(self.launch(command, port))

    def serve(self, port):
        """A server started by hand, beside the tool's."""
        proc = subprocess.Popen([str(BIN), "serve", "--port", str(port)], cwd=self.state, env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        self.pids.add(proc.pid)
        wait_for(lambda: healthy(port) or proc.poll() is not None, timeout=20)
        return proc

    def recorded(self):
        return self.pid_file.read_text() if self.pid_file.is_file() else None

    def cleanup(self):
        for pid in self.pids:
            if alive(pid) and os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(BIN):
                os.kill(pid, signal.SIGKILL)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def healthy(port):
    try:
        return requests.get(f"http://127.0.0.1:{port}/health", timeout=1).ok
    except requests.RequestException:
        return False


def servers_on(port):
    """Pids of this program's processes serving `port`, from /proc."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            argv = open(f"/proc/{entry}/cmdline", "rb").read().split(b"\0")
        except OSError:
            continue
        try:
            ours = os.path.realpath(f"/proc/{entry}/exe") == os.path.realpath(BIN)
        except OSError:
            ours = False
        if ours and b"serve" in argv and str(port).encode() in argv and alive(int(entry)):
            found.append(int(entry))
    return found


def sigterm_pending(pid):
    """Whether a SIGTERM waits for the process: a starting server takes the
    stop signals only once its start-up is over."""
    try:
        with open(f"/proc/{pid}/status") as f:
            pending = next(line for line in f if line.startswith("ShdPnd:"))
    except (OSError, StopIteration):
        return False
    return bool(int(pending.split()[1], 16) & (1 << (signal.SIGTERM - 1)))


@pytest.fixture
def tool(tmp_path):
    t = Tool(tmp_path)
    yield t
    t.cleanup()


@pytest.fixture
def lookalike():
    """Makes a process that is not this program, though its command line is
    that of a server for the port given."""
    made = []

    def make(port):
        made.append(subprocess.Popen(["/bin/sh", "-c", "sleep 60; :", "serve", "--port", str(port)]))
        return made[-1]

    yield make
    for proc in made:
        proc.kill()
        proc.wait()


def test_two_servers_in_one_state_directory(tool):
    port_a, port_b, port_c = free_port(), free_port(), free_port()
    assert tool.run("start", port_a)[1][0]["status"] == "started"
    wait_for(lambda: healthy(port_a), timeout=20)
    status, lines = tool.run("start", port_b)
    pid_b = lines[0]["pid"]
    wait_for(lambda: healthy(port_b), timeout=20)
    pid_a = requests.get(f"http://127.0.0.1:{port_a}/api/status", timeout=5).json()["pid"]
    assert tool.recorded() == str(pid_b) != str(pid_a)

    # (port asked for, answer, server left running)
    for port, answer, survivor in [
        (port_a, {"status": "stopped", "pid": pid_a}, pid_b),      # the PID file names B: A is stopped
        (port_c, {"status": "not_running"}, pid_b),                # nothing on C: B is not the one asked for
        (port_b, {"status": "stopped", "pid": pid_b}, None),
    ]:
        assert tool.run("stop", port) == (0, [answer])
        if survivor:
            assert alive(survivor) and tool.recorded() == str(survivor)
    assert not alive(pid_a) and not alive(pid_b) and tool.recorded() is None


@pytest.mark.parametrize("second_port", ["another", "the same"])
def test_stop_ends_servers_that_do_not_answer_yet_whatever_the_pid_file_names(tool, lookalike, second_port):
    port_a = free_port()
    port_b = free_port() if second_port == "another" else port_a
    # The server's start-up waits for the device store: while another
    # program holds it, a launched server does not answer.
    store = tool.home / ".local" / "share" / "Tavrin" / "devices.db"
    store.parent.mkdir(parents=True)
    lock = sqlite3.connect(store, isolation_level=None)
    lock.execute("BEGIN EXCLUSIVE")
    try:
        bystander = lookalike(port_a)
        status_a, first = tool.run("start", port_a)
        status_b, second = tool.run("start", port_b)
        assert (status_a, first[0]["status"], status_b, second[0]["status"]) == (0, "started", 0, "started")
        pid_a, pid_b = first[0]["pid"], second[0]["pid"]
        assert tool.recorded() == str(pid_b)
        assert not healthy(port_a)
        stop = tool.launch("stop", port_a)
        # Every server launched for A is signalled before any of them has
        # answered; within the store's 5 s busy wait, after which a starting
        # server gives up by itself.
        asked = [pid_a, pid_b] if port_b == port_a else [pid_a]
        wait_for(lambda: all(sigterm_pending(pid) or not alive(pid) for pid in asked), timeout=4,
                 what="a stop signal for every server launched for the port")
        assert not healthy(port_a)
    finally:
        lock.execute("ROLLBACK")
        lock.close()

    # The PID file's server is named when it is one of them.
    assert tool.answer(stop) == (0, [{"status": "stopped", "pid": pid_b if port_b == port_a else pid_a}])
    assert not any(alive(pid) for pid in asked) and servers_on(port_a) == []
    assert bystander.poll() is None, "a process that is not this program's server must survive stop"
    if port_b != port_a:
        wait_for(lambda: healthy(port_b), timeout=20)
        assert alive(pid_b) and tool.recorded() == str(pid_b)
        assert tool.run("stop", port_b) == (0, [{"status": "stopped", "pid": pid_b}])
    assert tool.recorded() is None


def test_a_symlinked_pid_file_is_replaced_not_followed(tool, tmp_path):
    precious = tmp_path / "precious"
    precious.write_text("keep me")
    tool.pid_file.symlink_to(precious)
    port = free_port()
    status, lines = tool.run("start", port)
    assert status == 0 and lines[0]["status"] == "started"
    assert precious.read_text() == "keep me"
    assert not tool.pid_file.is_symlink() and tool.recorded() == str(lines[0]["pid"])
    assert sorted(p.name for p in tool.state.iterdir() if p.name.startswith(".ble")) == [".ble_server.pid"]


def test_an_unwritable_pid_file_launches_nothing_and_stop_still_finds_the_server(tool):
    tool.pid_file.mkdir()
    port = free_port()
    status, lines = tool.run("start", port)
    assert status == 1 and len(lines) == 1 and lines[0]["status"] == "error", lines
    assert ".ble_server.pid" in lines[0]["error"]
    time.sleep(0.5)  # a launched server would be in /proc at once; none may be
    assert servers_on(port) == []

    server = tool.serve(port)
    assert tool.run("stop", port) == (0, [{"status": "stopped", "pid": server.pid}])
    assert server.wait(timeout=10) == 0  # a stop request ends the server cleanly
    assert tool.pid_file.is_dir()


@pytest.mark.parametrize("content", ["4294967295", "4294967296", "-4294967295", "99999999999", "2147483648"])
def test_pids_out_of_range_name_no_process(tool, content):
    tool.pid_file.write_text(content)
    port = free_port()
    status, lines = tool.run("status", port)
    assert (status, lines) == (0, [{"running": False, "pid": None, "reachable": False}])
    assert tool.run("stop", port) == (0, [{"status": "not_running"}])
