"""Discovery, the saved-device list, preferences and per-device settings."""
import threading

import pytest

from conftest import native_path, wait_for


def scan_all(backend):
    r = backend.post("/api/devices/scan-all")
    assert r.status_code == 200, r.text
    return r.json()


def test_scan_all_lists_saves_and_classifies_the_simulated_radio(backend):
    found = scan_all(backend)
    types = {d["type"] for d in found}
    assert {"trainer", "hrm", "csc"} <= types
    assert all(list(d) == ["id", "name", "type", "connected"] and d["connected"] is False for d in found)
    assert "power" not in types
    saved = {(d["id"], d["type"]) for d in backend.get("/api/devices").json()}
    assert {(d["id"], d["type"]) for d in found} <= saved


def test_scan_of_one_type(backend):
    hrms = backend.post("/api/devices/scan", json={"type": "hrm"}).json()
    assert hrms and all(d["type"] == "hrm" for d in hrms)
    assert backend.post("/api/devices/scan", json={"type": "no-such-type"}).json() == []


@pytest.mark.parametrize("body", [None, {}, {"type": ""}, {"type": None}])
def test_scan_needs_a_type(backend, body):
    r = backend.post("/api/devices/scan", json=body)
    assert (r.status_code, r.json()) == (400, {"error": "Device type is required"})


def test_fake_devices_are_listed_when_asked_for(backend):
    assert backend.post("/api/device-preferences", json={"show_fake_devices": True}).json()["show_fake_devices"] is True
    ids = [d["id"] for d in backend.post("/api/devices/scan", json={"type": "trainer"}).json()]
    assert "fake-trainer" in ids


def test_cancel_stops_a_running_scan_with_409(make_backend):
    backend = make_backend(env={"TAVRIN_TIME_SCALE": "1"})
    result = {}
    scanner = threading.Thread(target=lambda: result.update(r=backend.post("/api/devices/scan-all")))
    scanner.start()
    assert wait_for(lambda: backend.post("/api/devices/scan/cancel").json()["canceled"], timeout=5)
    scanner.join(timeout=10)
    assert (result["r"].status_code, result["r"].json()) == (409, {"error": "Scan canceled", "canceled": True})
    assert backend.post("/api/devices/scan/cancel").json() == {"canceled": False}
    assert backend.get("/api/devices").json() == []


def test_a_second_scan_while_one_runs_fails_at_once(make_backend):
    backend = make_backend(env={"TAVRIN_TIME_SCALE": "0.3"})
    first = threading.Thread(target=lambda: backend.post("/api/devices/scan-all"))
    first.start()
    wait_for(lambda: "Scanning all device types" in backend.log(), timeout=10, what="the first scan")
    r = backend.post("/api/devices/scan", json={"type": "hrm"})
    first.join()
    # The radio is busy, not broken: the client may try again once it is free.
    assert (r.status_code, r.json()) == (409, {"error": "A BLE scan is already in progress"})
    backend.wait_logged("Scan error")


def test_settings_switch_auto_reconnect_per_row(backend):
    hrm = backend.post("/api/devices/scan", json={"type": "hrm"}).json()[0]
    url = f"/api/devices/{hrm['id']}/settings"
    assert backend.request("PATCH", url, json={"auto_reconnect": None, "auto_connect": True}).status_code == 400
    assert backend.request("PATCH", url, json={}).json() == {"error": "auto_reconnect is required"}
    # A body not declared as JSON is refused, not taken for no fields.
    r = backend.request("PATCH", url, data='{"auto_reconnect": true}')
    assert r.status_code == 415 and "application/json" in r.json()["error"]
    assert backend.request("PATCH", url, json={"auto_reconnect": True, "type": "csc"}).status_code == 404
    assert backend.request("PATCH", "/api/devices/nobody/settings", json={"auto_reconnect": True}).status_code == 404
    for value, expected in [(1, True), ("no", True), (0, False), (False, False), (True, True)]:
        payload = backend.request("PATCH", url, json={"auto_reconnect": value}).json()
        assert payload["auto_reconnect"] is expected and payload["settings"]["auto_connect"] is expected
    payload = backend.post(url, json={"auto_connect": False}).json()
    assert list(payload) == ["id", "name", "type", "connected", "connection_status", "last_data_age_s", "settings",
                             "auto_reconnect"]
    assert payload["auto_reconnect"] is False


def test_preferences_derive_the_last_ids_from_the_marks(backend):
    prefs = backend.get("/api/device-preferences").json()
    assert prefs == {"auto_connect_enabled": True, "last_trainer_id": None, "last_hrm_id": None, "show_fake_devices": False,
                     "silent_link_reconnect_s": 10}
    assert backend.post("/api/device-preferences", json={"auto_connect_enabled": False}).json()["auto_connect_enabled"] is True
    hrm = backend.post("/api/devices/scan", json={"type": "hrm"}).json()[0]["id"]
    prefs = backend.post("/api/device-preferences", json={"last_hrm_id": hrm}).json()
    assert prefs["last_hrm_id"] == hrm
    # The reconnect pass that the change started connects the marked strap.
    wait_for(lambda: any(d["id"] == hrm and d["connected"] for d in backend.get("/api/devices").json()))
    prefs = backend.post("/api/device-preferences", json={"last_hrm_id": None}).json()
    assert prefs["last_hrm_id"] is None


def test_the_store_stays_in_its_data_directory_across_restarts(make_backend, tmp_path):
    data = tmp_path / "data" / "Tavrin"
    env = {"TAVRIN_TIME_SCALE": "0.05", "TAVRIN_DATA_DIR": native_path(data)}
    first = make_backend(env=env)
    found = scan_all(first)
    hrm = next(d for d in found if d["type"] == "hrm")
    assert first.request("PATCH", f"/api/devices/{hrm['id']}/settings", json={"auto_reconnect": True}).ok
    assert first.post("/api/device-preferences", json={"show_fake_devices": True, "last_hrm_id": hrm["id"]}).ok
    assert first.post("/api/server/exit", json={"delay_ms": 0}).ok
    assert first.proc.wait(timeout=30) == 0

    second = make_backend(env=env)  # another home: only the setting leads it to the store
    saved = {(d["id"], d["type"]): d for d in second.get("/api/devices").json()}
    assert {(d["id"], d["type"]) for d in found} <= set(saved)
    assert saved[(hrm["id"], "hrm")]["auto_reconnect"] is True
    preferences = second.get("/api/device-preferences").json()
    assert preferences["show_fake_devices"] is True and preferences["last_hrm_id"] == hrm["id"]
    assert (data / "devices.db").is_file()
    for backend in (first, second):
        assert not (backend.home / ".local" / "share").exists()
