"""Another process holds the device store locked: the scan and the
reconnect pass that need the store wait for it, while a connected strap
goes on reaching its Socket.IO client."""
import contextlib
import sqlite3
import time
from concurrent.futures import ThreadPoolExecutor

import socketio

from conftest import assert_serving, wait_for
from test_faults import FTMS, HRM, connect, database

# Under the store's 5 s busy wait, so the writes that wait for the lock
# then succeed.
LOCK_SECONDS = 4.0
# Into the lock before the scan starts: longer than the longest back-off
# pause (30 s, 20 times faster), so a reconnect pass has needed the store.
PASS_SECONDS = 2.0
# A strap at 20 Hz arrives every 0.05 s; a store call on the event loop
# stops it for the whole lock. The bound leaves room for a sanitizer build
# on a busy machine.
GAP_LIMIT = 1.0


@contextlib.contextmanager
def arrivals_of(backend, device):
    """When each of the device's live measurements reaches a Socket.IO
    client, from its tenth on, while inside."""
    arrivals = []
    client = socketio.Client(reconnection=False)
    client.on(f"device:{device}:measurements", lambda data: arrivals.append(time.monotonic()))
    client.connect(backend.url, transports=["websocket"], wait_timeout=10)
    try:
        wait_for(lambda: len(arrivals) >= 10, timeout=30)
        yield arrivals
    finally:
        client.disconnect()


def longest_gap(arrivals, start, end):
    points = [start] + [t for t in arrivals if start < t < end] + [end]
    return max(b - a for a, b in zip(points, points[1:]))


def test_a_locked_store_holds_up_the_scan_and_the_reconnect_pass_not_the_stream(backend):
    # Once a second, 20 times faster: 20 Hz.
    assert connect(backend, HRM).ok
    # A trainer that refuses to come back keeps its back-off going.
    assert connect(backend, FTMS).ok
    assert backend.post(f"/api/sim/devices/{FTMS}/faults", json={"refuse_connections": True}).ok
    assert backend.post(f"/api/sim/devices/{FTMS}/drop").ok
    wait_for(lambda: f"Auto-reconnect trainer: {FTMS} failed on pass" in backend.log(), timeout=30)

    with arrivals_of(backend, HRM) as arrivals:
        lock = sqlite3.connect(database(backend), isolation_level=None)
        lock.execute("BEGIN EXCLUSIVE")
        locked_at = time.monotonic()
        with ThreadPoolExecutor(max_workers=1) as pool:
            time.sleep(PASS_SECONDS)
            scan = pool.submit(backend.post, "/api/devices/scan-all", timeout=60)
            time.sleep(LOCK_SECONDS - PASS_SECONDS)
            # The scan heard its devices long ago; reading the saved ones back
            # waits for the store.
            assert not scan.done()
            lock.execute("ROLLBACK")
            lock.close()
            released_at = time.monotonic()
            found = scan.result(timeout=60)
        assert found.ok, found.text
        assert HRM in {d["id"] for d in found.json()}
        time.sleep(max(0.0, released_at + 1.0 - time.monotonic()))
        gap = longest_gap(arrivals, locked_at, released_at + 1.0)

    print(f"longest gap between measurements while the store was locked: {gap:.3f} s")
    assert gap < GAP_LIMIT, gap
    # Nothing was given up: the back-off goes on once the store is free.
    failed_before = backend.log().count(f"Auto-reconnect trainer: {FTMS} failed on pass")
    wait_for(lambda: backend.log().count(f"Auto-reconnect trainer: {FTMS} failed on pass") > failed_before,
             timeout=30)
    assert_serving(backend)
