"""A device store that will not be written (held locked by another
program, on a full disk, deleted under the server) while the rider
connects, disconnects, forgets or changes a setting: the live stream goes
on, the answer is honest, and every change the server acknowledged is there
after a restart."""
import contextlib
import os
import signal
import sqlite3
import subprocess
import time

import pytest

from conftest import wait_for
from test_faults import CSC, HRM, connect, connected_ids, database
from test_locked_store import arrivals_of, longest_gap

FAST = {"TAVRIN_TIME_SCALE": "0.05"}
# Longer than the store's 5 s wait for a lock: the first write fails and is
# tried again.
FAULT_SECONDS = 6.0
# A strap at 20 Hz arrives every 0.05 s. The bound leaves room for a
# sanitizer build on a busy machine; the figure itself is printed and kept
# in bench/README.md.
GAP_LIMIT = 1.0


def locked(backend):
    holder = sqlite3.connect(database(backend), isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")

    def release():
        holder.execute("ROLLBACK")
        holder.close()
    return release


def full(backend):
    filler = database(backend).parent / "filler"
    with open(filler, "wb", buffering=0) as out, contextlib.suppress(OSError):
        while True:
            out.write(b"\0" * 4096)
    return lambda: filler.unlink()


def deleted(backend):
    path = database(backend)
    for name in (path.name, path.name + "-journal"):
        (path.parent / name).unlink(missing_ok=True)
    return lambda: None


FAULTS = {"locked": locked, "full": full, "deleted": deleted}


@pytest.fixture
def small_disk(tmp_path):
    """The data directory on a tmpfs of its own, so that it can be filled."""
    data = tmp_path / "b0" / "home" / ".local" / "share" / "Tavrin"
    data.mkdir(parents=True)
    if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(data)],
                                           capture_output=True).returncode != 0:
        pytest.skip("a tmpfs of the test's own cannot be mounted here")
    yield
    subprocess.run(["umount", "-l", str(data)], check=False)


# Each workflow: what the rider does to the cadence sensor, and what the
# stored row says after a restart when the server acknowledged it.
WORKFLOWS = {
    "connect": (lambda b: connect(b, CSC), lambda row: row is not None and row["auto_reconnect"] is True),
    "disconnect": (lambda b: b.post(f"/api/devices/{CSC}/disconnect"),
                   lambda row: row is not None and row["auto_reconnect"] is False),
    "forget": (lambda b: b.request("DELETE", f"/api/devices/{CSC}"), lambda row: row is None),
    "settings": (lambda b: b.post(f"/api/devices/{CSC}/settings", json={"auto_reconnect": False}),
                 lambda row: row is not None and row["auto_reconnect"] is False),
}


def saved_row(backend):
    return {d["id"]: d for d in backend.get("/api/devices").json()}.get(CSC)


@pytest.mark.parametrize("workflow", WORKFLOWS)
@pytest.mark.parametrize("fault", FAULTS)
def test_a_store_that_refuses_writes(request, make_backend, fault, workflow):
    if fault == "full":
        request.getfixturevalue("small_disk")
    backend = make_backend(env=FAST, subdir="b0")
    act, acknowledged = WORKFLOWS[workflow]
    assert connect(backend, HRM).ok
    if workflow != "connect":
        assert connect(backend, CSC).ok
    wait_for(lambda: backend.get("/api/status").json()["store"]["pending_writes"] == 0)
    before = saved_row(backend)

    with arrivals_of(backend, HRM) as arrivals:
        faulted_at = time.monotonic()
        release = FAULTS[fault](backend)
        answer = act(backend)
        # Shown at once, whatever the disk does.
        shown = saved_row(backend)
        time.sleep(max(0.0, faulted_at + FAULT_SECONDS - time.monotonic()))
        pending = backend.get("/api/status").json()["store"]
        release()
        released_at = time.monotonic()
        wait_for(lambda: backend.get("/api/status").json()["store"]["pending_writes"] == 0, timeout=30)
        time.sleep(max(0.0, released_at + 1.0 - time.monotonic()))
        gap = longest_gap(arrivals, faulted_at, released_at + 1.0)

    print(f"{fault} store, {workflow}: answered {answer.status_code}, longest stream gap {gap:.3f} s")
    assert gap < GAP_LIMIT, gap
    assert answer.status_code in (200, 500), answer.text
    assert answer.json().get("error", "x"), answer.text
    if answer.ok:
        assert acknowledged(shown), shown
        if fault != "deleted" and workflow != "settings":
            assert pending["pending_writes"] >= 1 and pending["error"], pending
    else:
        # Refused: nothing changed.
        assert workflow == "settings" and shown == before, (answer.text, shown)

    backend.proc.send_signal(signal.SIGTERM)
    assert backend.proc.wait(timeout=10) == 0
    backend.start()
    row = saved_row(backend)
    assert acknowledged(row) if answer.ok else row == before, row
    if workflow == "connect":
        wait_for(lambda: CSC in connected_ids(backend), timeout=30)
    else:
        time.sleep(2)
        assert (CSC in connected_ids(backend)) == (not answer.ok), connected_ids(backend)
