"""/metrics as a Prometheus scraper reads it, its counters moving as the
simulated radio and the clients work, and the diagnostics document."""
import sqlite3

import socketio
from prometheus_client.parser import text_string_to_metric_families

from conftest import wait_for

HRM, FTMS = "C0:FF:EE:00:00:01", "C0:FF:EE:00:00:04"
TYPES = {HRM: "hrm", FTMS: "trainer"}


def scrape(backend):
    """{(sample name, frozenset of labels): value}, after checking the answer
    parses as the text format and every family has its documented type."""
    r = backend.get("/metrics")
    assert r.status_code == 200 and r.headers["Content-Type"].startswith("text/plain; version=0.0.4"), r.headers
    samples = {}
    types = {}
    for family in text_string_to_metric_families(r.text):
        types[family.name] = family.type
        for s in family.samples:
            samples[(s.name, frozenset(s.labels.items()))] = s.value
    return samples, types


def value(samples, name, **labels):
    return samples.get((name, frozenset(labels.items())), 0)


def connect(backend, address):
    r = backend.post(f"/api/devices/{address}/connect", json={"type": TYPES[address]})
    assert r.ok, r.text


def test_every_family_parses_with_its_type(backend):
    _, types = scrape(backend)
    expected = {
        "tavrin_device_notifications": "counter", "tavrin_device_decode_errors": "counter",
        "tavrin_device_drops": "counter", "tavrin_device_reconnect_attempts": "counter",
        "tavrin_device_recycles": "counter", "tavrin_trainer_commands": "counter",
        "tavrin_trainer_command_failures": "counter", "tavrin_trainer_command_seconds": "histogram",
        "tavrin_socketio_clients": "gauge", "tavrin_socketio_events_sent": "counter",
        "tavrin_socketio_events_dropped": "counter", "tavrin_http_requests": "counter",
        "tavrin_store_writes_pending": "gauge", "tavrin_store_write_failures": "counter",
        "tavrin_cleaning_enabled": "gauge", "tavrin_cleaning_fixes": "counter",
    }
    assert {name: types.get(name) for name in expected} == expected


def test_notifications_drops_and_reconnects_count_per_device(backend):
    connect(backend, HRM)
    wait_for(lambda: value(scrape(backend)[0], "tavrin_device_notifications_total", device=HRM) >= 3)
    before, _ = scrape(backend)
    wait_for(lambda: value(scrape(backend)[0], "tavrin_device_notifications_total", device=HRM)
             > value(before, "tavrin_device_notifications_total", device=HRM))
    assert value(before, "tavrin_device_decode_errors_total", device=HRM) == 0
    assert value(before, "tavrin_device_drops_total", device=HRM) == 0

    # A disconnect asked for is no drop; a link lost is, and the marked
    # strap is reconnected.
    assert backend.post(f"/api/devices/{HRM}/disconnect").ok
    connect(backend, HRM)
    assert value(scrape(backend)[0], "tavrin_device_drops_total", device=HRM) == 0
    assert backend.post(f"/api/sim/devices/{HRM}/drop").ok
    wait_for(lambda: value(scrape(backend)[0], "tavrin_device_reconnect_attempts_total", device=HRM) >= 1)
    backend.wait_status(lambda s: any(d["id"] == HRM for d in s["connected_devices"]))
    after, _ = scrape(backend)
    assert value(after, "tavrin_device_drops_total", device=HRM) == 1
    assert value(after, "tavrin_device_reconnect_attempts_total", device=HRM) >= 1


def test_values_that_do_not_decode_are_counted_on_their_device(backend):
    connect(backend, HRM)
    wait_for(lambda: value(scrape(backend)[0], "tavrin_device_notifications_total", device=HRM) >= 1)
    before, _ = scrape(backend)
    for bad in (-1, 1001, "some", None):
        r = backend.post(f"/api/sim/devices/{HRM}/faults", json={"malformed_values": bad})
        assert r.status_code == 400 and r.json()["error"].startswith("malformed_values must be"), r.text
    assert backend.post(f"/api/sim/devices/{HRM}/faults", json={"malformed_values": 3}).ok
    wait_for(lambda: value(scrape(backend)[0], "tavrin_device_decode_errors_total", device=HRM) == 3)
    after, _ = scrape(backend)
    assert (value(after, "tavrin_device_notifications_total", device=HRM)
            >= value(before, "tavrin_device_notifications_total", device=HRM) + 3)
    # The strap goes on as before: its next values decode.
    since = backend.get(f"/api/hrm/{HRM}/measurements").json()["ts"]
    wait_for(lambda: backend.get(f"/api/hrm/{HRM}/measurements").json()["ts"] > since)
    assert value(scrape(backend)[0], "tavrin_device_decode_errors_total", device=HRM) == 3


def test_a_hung_link_counts_a_recycle(backend):
    connect(backend, HRM)
    wait_for(lambda: backend.get(f"/api/hrm/{HRM}/measurements").ok)
    assert backend.post(f"/api/sim/devices/{HRM}/faults", json={"hung": True}).ok
    wait_for(lambda: value(scrape(backend)[0], "tavrin_device_recycles_total", device=HRM) >= 1, timeout=30)
    assert backend.post(f"/api/sim/devices/{HRM}/faults", json={"hung": False}).ok


def test_trainer_commands_are_counted_and_timed(backend):
    connect(backend, FTMS)
    for watts in (150, 200, 250):
        assert backend.post(f"/api/trainer/{FTMS}/power", json={"watts": watts}).ok
    samples, _ = scrape(backend)
    assert value(samples, "tavrin_trainer_commands_total", trainer=FTMS) == 3
    assert value(samples, "tavrin_trainer_command_failures_total", trainer=FTMS) == 0
    buckets = sorted((float(dict(labels)["le"]), v) for (name, labels), v in samples.items()
                     if name == "tavrin_trainer_command_seconds_bucket" and dict(labels)["trainer"] == FTMS)
    assert buckets[-1] == (float("inf"), 3)
    assert [v for _, v in buckets] == sorted(v for _, v in buckets), "buckets are cumulative"
    assert value(samples, "tavrin_trainer_command_seconds_count", trainer=FTMS) == 3
    assert value(samples, "tavrin_trainer_command_seconds_sum", trainer=FTMS) > 0


def test_a_glitch_moves_the_spike_count_and_the_counts_match_the_status(backend):
    connect(backend, FTMS)
    wait_for(lambda: backend.get(f"/api/trainer/{FTMS}/measurements").json().get("power"))
    before, _ = scrape(backend)
    assert value(before, "tavrin_cleaning_enabled") == 1
    assert backend.post(f"/api/sim/devices/{FTMS}/faults", json={"glitch": {"power_w": 2500}}).ok
    wait_for(lambda: value(scrape(backend)[0], "tavrin_cleaning_fixes_total", kind="spike")
             > value(before, "tavrin_cleaning_fixes_total", kind="spike"))
    # Read after the trainer stopped sending: both answers see one count.
    assert backend.post(f"/api/devices/{FTMS}/disconnect").ok
    after, _ = scrape(backend)
    status = backend.get("/api/status").json()["cleaning"]
    kinds = ("spike", "held", "zeroed", "stale")
    fixes = {dict(labels)["kind"]: v for (name, labels), v in after.items() if name == "tavrin_cleaning_fixes_total"}
    assert fixes == {kind: status[kind] for kind in kinds}
    assert fixes["spike"] >= 1


def test_requests_are_counted_by_route_pattern_and_status(backend):
    for device in ("a", "b", "c"):
        assert backend.get(f"/api/hrm/{device}/measurements").status_code == 404
    assert backend.get("/no/such/path/x1").status_code == 404
    assert backend.get("/no/such/path/x2").status_code == 404
    samples, _ = scrape(backend)
    requests_seen = {dict(labels)["route"]: None for (name, labels) in samples if name == "tavrin_http_requests_total"}
    assert value(samples, "tavrin_http_requests_total", method="GET", route="/api/hrm/<device_id>/measurements",
                 status="404") == 3
    assert value(samples, "tavrin_http_requests_total", method="GET", route="unmatched", status="404") == 2
    assert not any(route.startswith("/no/") or route.endswith("/a/measurements") for route in requests_seen)


def test_stream_clients_and_events_are_counted(backend):
    connect(backend, HRM)
    client = socketio.Client(reconnection=False)
    client.connect(backend.url, wait_timeout=10)
    try:
        wait_for(lambda: value(scrape(backend)[0], "tavrin_socketio_clients") == 1)
        sent = value(scrape(backend)[0], "tavrin_socketio_events_sent_total")
        wait_for(lambda: value(scrape(backend)[0], "tavrin_socketio_events_sent_total") > sent)
    finally:
        client.disconnect()
    wait_for(lambda: value(scrape(backend)[0], "tavrin_socketio_clients") == 0)


def test_store_writes_pending_and_refused_show_while_the_file_is_locked(backend):
    database = backend.home / ".local" / "share" / "Tavrin" / "devices.db"
    connect(backend, HRM)
    wait_for(lambda: value(scrape(backend)[0], "tavrin_store_writes_pending") == 0)
    lock = sqlite3.connect(database, isolation_level=None)
    lock.execute("BEGIN EXCLUSIVE")
    try:
        assert backend.post(f"/api/devices/{HRM}/disconnect").ok
        wait_for(lambda: value(scrape(backend)[0], "tavrin_store_write_failures_total") >= 1, timeout=20)
        assert value(scrape(backend)[0], "tavrin_store_writes_pending") >= 1
    finally:
        lock.execute("ROLLBACK")
        lock.close()
    wait_for(lambda: value(scrape(backend)[0], "tavrin_store_writes_pending") == 0, timeout=20)


def test_diagnostics_tell_versions_adapter_devices_preferences_and_the_log(backend):
    connect(backend, FTMS)
    assert backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 180}).ok
    granted = backend.post(f"/api/trainer/{FTMS}/lease", json={"client": "Desk app", "ttl_s": 60}).json()
    backend.wait_logged("Connected: " + FTMS)
    r = backend.get("/api/diagnostics")
    assert r.status_code == 200, r.text
    body = r.json()
    assert {"versions", "system", "adapter", "devices", "preferences", "store", "stream", "leases", "log"} <= set(body)
    assert body["versions"]["program"] and body["versions"]["boost"].startswith("1.")
    assert body["system"]["pid"] == backend.get("/api/status").json()["pid"]
    assert body["adapter"] == {"bluetooth": "on", "probed": True, "ble_error": None}
    trainer = next(d for d in body["devices"] if d["id"] == FTMS)
    assert trainer["connected"] is True and trainer["state"] == "ready"
    assert trainer["capabilities"]["protocol"] == "ftms"
    assert trainer["counters"]["commands"] == 1 and trainer["counters"]["notifications"] > 0
    assert body["preferences"] == backend.get("/api/device-preferences").json()
    assert body["leases"][0]["trainer_id"] == FTMS and body["leases"][0]["client"] == "Desk app"
    assert any(("Connected: " + FTMS) in line for line in body["log"])
    assert 0 < len(body["log"]) <= 500
    # The lease's token is a secret: neither here nor in the log.
    assert granted["token"] not in r.text
    assert granted["token"] not in backend.log()

