"""The executable copied alone into an empty directory is the whole program:
it serves every page and browser library from inside itself."""
import os
import shutil
import subprocess

import pytest
import requests

from conftest import BIN, ROOT, free_port, wait_for

SOCKET_IO = ROOT / "node_modules" / "socket.io-client" / "dist"
UPLOT = ROOT / "node_modules" / "uplot" / "dist"
# Each path, its type, and the source it must match byte for byte.
FILES = [
    ("/trainer-ui", "text/html; charset=utf-8", ROOT / "src" / "api" / "static" / "trainer_ui.html"),
    ("/supported-devices", "text/html; charset=utf-8", ROOT / "src" / "api" / "static" / "supported_devices.html"),
    ("/socket.io/socket.io.js", "text/javascript; charset=utf-8", SOCKET_IO / "socket.io.min.js"),
    ("/vendor/socket.io.min.js", "text/javascript; charset=utf-8", SOCKET_IO / "socket.io.min.js"),
    ("/vendor/socket.io.min.js.map", "application/json", SOCKET_IO / "socket.io.min.js.map"),
    ("/vendor/uPlot.iife.min.js", "text/javascript; charset=utf-8", UPLOT / "uPlot.iife.min.js"),
    ("/vendor/uPlot.min.css", "text/css; charset=utf-8", UPLOT / "uPlot.min.css"),
]


@pytest.fixture
def lone_server(tmp_path):
    alone = tmp_path / "alone"
    alone.mkdir()
    program = alone / "tavrin-ble-server"
    shutil.copy2(BIN, program)
    home = tmp_path / "home"
    home.mkdir()
    port = free_port()
    env = dict(os.environ, HOME=str(home), TAVRIN_BLE_BACKEND="sim")
    env.pop("XDG_STATE_HOME", None)
    proc = subprocess.Popen([str(program), "serve", "--port", str(port)], cwd=alone, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{port}"

    def healthy():
        try:
            return requests.get(url + "/health", timeout=1).ok
        except requests.RequestException:
            return proc.poll() is not None

    wait_for(healthy, timeout=20)
    assert proc.poll() is None
    yield url, alone
    proc.kill()
    proc.wait()


def test_a_lone_executable_serves_every_page_and_library(lone_server):
    url, alone = lone_server
    for path, content_type, source in FILES:
        r = requests.get(url + path, timeout=10)
        assert r.status_code == 200, path
        assert r.headers["Content-Type"] == content_type, path
        assert r.content == source.read_bytes(), path
        assert r.headers["Cache-Control"] == "no-cache", path
        etag = r.headers["ETag"]
        again = requests.get(url + path, headers={"If-None-Match": etag}, timeout=10)
        assert (again.status_code, again.content, again.headers["ETag"]) == (304, b"", etag), path
    # It wrote nothing beside itself.
    assert os.listdir(alone) == ["tavrin-ble-server"]


def test_the_trainer_page_refers_only_to_what_is_served(lone_server):
    url, _ = lone_server
    page = requests.get(url + "/trainer-ui", timeout=10).text
    for reference in ("/socket.io/socket.io.js", "/vendor/uPlot.iife.min.js", "/vendor/uPlot.min.css"):
        assert f'"{reference}"' in page
        assert requests.get(url + reference, timeout=10).status_code == 200
