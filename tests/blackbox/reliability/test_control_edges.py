"""The control tool against a state directory someone else shaped: two
servers sharing it, a PID file that is a link or a directory, pids that no
process can have. The tool only ever signals the server asked for, never
writes through a link, and always answers one JSON line per command."""
import json
import os
import signal
import subprocess
import time

import pytest
import requests

from conftest import BIN, free_port, wait_for


class Tool:
    def __init__(self, tmp_path):
        self.state = tmp_path / "state"
        self.state.mkdir()
        (tmp_path / "home").mkdir()
        self.pid_file = self.state / ".ble_server.pid"
        self.env = dict(os.environ, HOME=str(tmp_path / "home"), TAVRIN_BLE_BACKEND="sim",
                        TAVRIN_RUNTIME_STATE_DIR=str(self.state), TAVRIN_TIME_SCALE="0.05")
        for name in ("TAVRIN_LOG_FILE", "TAVRIN_LOG_STDOUT", "TAVRIN_LOG_LEVEL"):
            self.env.pop(name, None)
        self.pids = set()

    def run(self, command, port):
        done = subprocess.run([str(BIN), command, "--port", str(port)], cwd=self.state, env=self.env,
                              capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        lines = [json.loads(line) for line in done.stdout.splitlines()]
        self.pids.update(line["pid"] for line in lines if line.get("pid"))
        return done.returncode, lines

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
        if b"serve" in argv and str(port).encode() in argv and alive(int(entry)):
            found.append(int(entry))
    return found


@pytest.fixture
def tool(tmp_path):
    t = Tool(tmp_path)
    yield t
    t.cleanup()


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
