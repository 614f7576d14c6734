"""Command-line manners of both entries: --help, --version, usage errors."""
import re
import subprocess

import pytest

from api_schemas import description
from conftest import BIN

BACKEND = BIN.parent / "tavrin-ble-backend"


def run(program, *args):
    return subprocess.run([str(program), *args], capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)


@pytest.mark.parametrize("program", [BIN, BACKEND])
def test_version_comes_from_the_build(program):
    done = run(program, "--version")
    assert done.returncode == 0 and done.stderr == ""
    # The program's version, then the API's: the one the descriptions carry.
    api_version = re.escape(description("openapi")["info"]["version"])
    assert re.fullmatch(rf"{program.name} \d+\.\d+\.\d+\napi_version {api_version}\n", done.stdout), done.stdout


@pytest.mark.parametrize("args, shown, hidden", [
    (["--help"], ["start", "serve", "--port"], []),
    (["stop", "--help"], ["tavrin-ble-server stop", "SIGTERM", "--port"], ["--power", "--hrm"]),
    (["--help", "test"], ["tavrin-ble-server test", "--power", "--hrm", "--wait"], []),
    (["serve", "--help"], ["tavrin-ble-server serve", "--port"], ["--wait"]),
])
def test_help_for_each_command(args, shown, hidden):
    done = run(BIN, *args)
    assert done.returncode == 0 and done.stderr == ""
    for text in shown:
        assert text in done.stdout
    for text in hidden:
        assert text not in done.stdout


def test_the_server_entry_has_help():
    done = run(BACKEND, "--help")
    assert done.returncode == 0
    for option in ("--port", "--host", "--test", "--address", "--version"):
        assert option in done.stdout


@pytest.mark.parametrize("program, args", [
    (BIN, ["status", "--bogus"]),
    (BIN, ["launch"]),
    (BIN, []),
    (BIN, ["stop", "--port", "abc"]),
    (BACKEND, ["--bogus"]),
    (BACKEND, ["--port", "99999"]),
])
def test_usage_errors_are_one_line_and_exit_2(program, args):
    done = run(program, *args)
    assert done.returncode == 2 and done.stdout == ""
    assert len(done.stderr.splitlines()) == 1, done.stderr
    assert done.stderr.startswith(f"{program.name}: ") and "--help" in done.stderr
