"""The server's BLE smoke test (--test) against the simulated radio, run as
a developer would: the package entry, a private home and working directory."""
import os
import re
import subprocess

import pytest

from conftest import BIN

BACKEND = BIN.parent / "tavrin-ble-backend"
FTMS_TRAINER = "C0:FF:EE:00:00:04"
POWER_METER = "C0:FF:EE:00:00:03"

BANNER_TOP = "+-- Backend BLE smoke-test -----------------------------------------------+"
BANNER_BOTTOM = "+-------------------------------------------------------------------------+"
TIME = r"  \[\d\d:\d\d:\d\d\.\d{3}\] "
POWER, NO_POWER = r"[ \d]{3}\d W", "  -- "
SPEED, NO_SPEED = r"[ \d]{2}\d\.\d km/h", "   --  "
CADENCE, NO_CADENCE = r"[ \d]{2}\d\.\d rpm", "   --  "
HEART_RATE, NO_HEART_RATE = r"[ \d]{2}\d bpm", " --  "


def line_pattern(power, speed, cadence, heart_rate):
    return re.compile(f"{TIME}power={power}  speed={speed}  cadence={cadence}  hr={heart_rate}")


def either(present, absent):
    return f"(?:{present}|{absent})"


ANY_LINE = line_pattern(either(POWER, NO_POWER), either(SPEED, NO_SPEED), either(CADENCE, NO_CADENCE),
                        either(HEART_RATE, NO_HEART_RATE))
TRAINER_LINE = line_pattern(POWER, SPEED, CADENCE, either(HEART_RATE, NO_HEART_RATE))
# A power meter taken as a trainer reports power, and speed once its wheel has turned.
POWER_METER_LINE = line_pattern(POWER, either(SPEED, NO_SPEED), NO_CADENCE, NO_HEART_RATE)


def smoke_test(tmp_path, *args, log_level=None):
    home, cwd = tmp_path / "home", tmp_path / "run"
    home.mkdir(exist_ok=True)
    cwd.mkdir(exist_ok=True)
    env = dict(os.environ, HOME=str(home), TAVRIN_BLE_BACKEND="sim", TAVRIN_TIME_SCALE="0.05")
    for name in ("TAVRIN_LOG_FILE", "TAVRIN_LOG_STDOUT", "TAVRIN_LOG_LEVEL"):
        env.pop(name, None)
    if log_level:
        env["TAVRIN_LOG_LEVEL"] = log_level
    done = subprocess.run([str(BACKEND), "--test", *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=60, stdin=subprocess.DEVNULL)
    return done, cwd


def check_passing_output(stdout, line_pattern):
    lines = stdout.split("\n")
    assert lines[0] == "" and lines[1] == BANNER_TOP and lines[3] == BANNER_BOTTOM
    assert lines[2].startswith("|  ") and lines[2].endswith("  |") and len(lines[2]) == len(BANNER_TOP)
    measurements = lines[4:-2]
    assert len(measurements) >= 10 and lines[-2:] == ["", ""], stdout
    for line in measurements:
        assert line_pattern.fullmatch(line), line


@pytest.mark.parametrize("address, line_pattern", [(FTMS_TRAINER, TRAINER_LINE), (POWER_METER, POWER_METER_LINE)])
def test_a_trainer_by_address_passes_quietly_at_the_default_level(tmp_path, address, line_pattern):
    done, cwd = smoke_test(tmp_path, "--address", address)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    check_passing_output(done.stdout, line_pattern)
    assert list(cwd.iterdir()) == [], "no start-up line is written in this mode"


def test_the_log_tells_each_step(tmp_path):
    done, _ = smoke_test(tmp_path, "--address", FTMS_TRAINER, log_level="INFO")
    assert done.returncode == 0
    messages = [line.split(" server: ", 1)[1] for line in done.stderr.splitlines() if " [ble-backend] server: " in line]
    assert messages[:4] == [
        f"Skipping scan, using address: {FTMS_TRAINER}",
        f"Target: {FTMS_TRAINER} ({FTMS_TRAINER})",
        "Connecting via manager.connect_device()...",
        "Connected. Waiting for measurements (Ctrl+C to stop early)...",
    ]
    assert re.fullmatch(r"Received (\d+) measurements\. Backend BLE stack OK\.", messages[4])
    assert int(messages[4].split()[1]) >= 10


def test_without_an_address_it_scans_for_a_trainer(tmp_path):
    done, _ = smoke_test(tmp_path, log_level="INFO")
    assert done.returncode == 0, done.stderr
    assert "server: Scanning for trainer (10 s)..." in done.stderr
    # Every device the simulated radio offers that can serve as a trainer
    # qualifies, the power meter included.
    assert re.search(r"server: Target: .+ \(C0:FF:EE:00:00:0[345]\)", done.stderr), done.stderr
    check_passing_output(done.stdout, ANY_LINE)


def test_an_address_that_does_not_answer_fails(tmp_path):
    done, _ = smoke_test(tmp_path, "--address", "AA:BB:CC:DD:EE:FF")
    assert done.returncode == 1
    assert BANNER_TOP not in done.stdout
    assert done.stderr.strip()
