"""What an FTMS trainer reports of itself, through the built binary and the
simulated radio: control taken back after the trainer let it go, a stop made
on the trainer respected across a reconnect, targets the trainer set shown,
and a status replayed as we subscribe not taken for news."""
import time

import pytest

from conftest import wait_for
# backend and events are fixtures: imported, they serve this module.
from sim_trainer import SCALE, backend, connect, events, faults, power

FTMS = "C0:FF:EE:00:00:04"


def own_status(backend):
    entry = next(d for d in backend.get("/api/status").json()["connected_devices"] if d["id"] == FTMS)
    return entry["trainer_status"]


def set_power(backend, watts):
    r = backend.post(f"/api/trainer/{FTMS}/power", json={"watts": watts})
    assert r.json() == {"message": "Target power updated"}, r.text


def reported(events):
    return [d for _, d in events.of(f"device:{FTMS}:trainer_status")]


def drop_and_wait_for_reconnect(backend):
    assert backend.post(f"/api/sim/devices/{FTMS}/drop").ok
    wait_for(lambda: backend.log().count(f"TrainerController ready for {FTMS}") >= 2, timeout=15)


@pytest.mark.parametrize("silently", [False, True])
def test_control_lost_is_taken_again_before_the_next_command(backend, events, silently):
    connect(backend, FTMS)
    set_power(backend, 200)
    wait_for(lambda: power(backend, FTMS) == 200)
    acquired = backend.log().count(f"Acquired FTMS control for {FTMS}")
    faults(backend, FTMS, machine_status="control_lost", silently=silently)
    if not silently:
        events.wait(f"device:{FTMS}:trainer_status", lambda d: d["event"] == "control_lost")
        assert own_status(backend)["last_event"] == {"event": "control_lost", "description": "Control Permission Lost"}
    # The trainer refuses targets now. Told, the next command takes control
    # first; told nothing, the command it refuses takes control and is sent
    # again, and the one after goes straight out.
    if silently:
        set_power(backend, 225)
        assert backend.get("/api/status").json()["connected_devices"][0]["target"] == {"mode": "erg", "value": 225}
        backend.wait_logged(f"{FTMS} refused a command with Control Not Permitted: taking control again")
    set_power(backend, 230)
    wait_for(lambda: power(backend, FTMS) == 230)
    backend.wait_logged(f"Acquired FTMS control for {FTMS}")
    assert backend.log().count(f"Acquired FTMS control for {FTMS}") == acquired + 1
    if silently:
        assert all(d["event"] == "training_status" for d in reported(events))


def test_a_trainer_that_refuses_control_again_answers_the_refusal_and_keeps_the_target(backend):
    connect(backend, FTMS)
    set_power(backend, 200)
    acquired = backend.log().count(f"Acquired FTMS control for {FTMS}")
    faults(backend, FTMS, refuse_commands="control_not_permitted")
    r = backend.post(f"/api/trainer/{FTMS}/power", json={"watts": 240})
    assert (r.status_code, r.json()) == (500, {"error": "Set Target Power failed: Control Not Permitted"})
    # Control was asked for once more, granted, and the command refused again.
    backend.wait_logged(f"{FTMS} refused a command with Control Not Permitted: taking control again")
    assert backend.log().count(f"Acquired FTMS control for {FTMS}") == acquired + 1
    assert backend.get("/api/status").json()["connected_devices"][0]["target"] == {"mode": "erg", "value": 200}
    faults(backend, FTMS, refuse_commands="none")
    set_power(backend, 240)
    wait_for(lambda: power(backend, FTMS) == 240)


@pytest.mark.parametrize("address, refusal, status, error", [
    (FTMS, "rejected", 400, "refuse_commands must be "),
    (FTMS, 5, 400, "refuse_commands must be "),
    ("C0:FF:EE:00:00:05", "operation_failed", 404, "response_delay_s, target_setting_features and refuse_commands need"),
])
def test_a_refusal_that_does_not_fit_is_refused_and_changes_nothing(backend, address, refusal, status, error):
    connect(backend, FTMS)
    r = backend.post(f"/api/sim/devices/{address}/faults", json={"refuse_commands": refusal})
    assert r.status_code == status and r.json()["error"].startswith(error), r.text
    set_power(backend, 210)


@pytest.mark.parametrize("status, event, stopped", [
    ("safety_key", "stopped_by_safety_key", True),
    ("stopped_by_user", "stopped_by_user", True),
    ("paused_by_user", "paused_by_user", True),
])
def test_a_stop_on_the_trainer_is_shown_and_not_undone_by_a_reconnect(backend, events, status, event, stopped):
    connect(backend, FTMS)
    set_power(backend, 210)
    wait_for(lambda: power(backend, FTMS) == 210)
    faults(backend, FTMS, machine_status=status)
    events.wait(f"device:{FTMS}:trainer_status", lambda d: d["event"] == event)
    assert own_status(backend)["stopped_by_rider"] is stopped
    # The trainer dropped its target: it rides free at 150 W.
    wait_for(lambda: power(backend, FTMS) == 150)

    drop_and_wait_for_reconnect(backend)
    backend.wait_logged(f"Not restoring erg 210 on {FTMS}: the rider stopped the trainer on the trainer")
    time.sleep(1.0 * SCALE * 3)
    assert power(backend, FTMS) == 150
    assert own_status(backend)["stopped_by_rider"] is True

    # The rider's next command is theirs to make, and takes over again.
    set_power(backend, 190)
    wait_for(lambda: power(backend, FTMS) == 190)
    assert own_status(backend)["stopped_by_rider"] is False


def test_the_status_replayed_on_subscribe_is_not_acted_on(backend, events):
    connect(backend, FTMS)
    set_power(backend, 210)
    faults(backend, FTMS, machine_status="safety_key")
    events.wait(f"device:{FTMS}:trainer_status", lambda d: d["event"] == "stopped_by_safety_key")
    set_power(backend, 220)
    before = own_status(backend)
    heard = len(reported(events))

    # The simulated trainer sends "Stopped by Safety Key" again as soon as
    # the reconnected central subscribes: stale, and ignored.
    drop_and_wait_for_reconnect(backend)
    backend.wait_logged(f"Restored erg 220 on {FTMS}")
    wait_for(lambda: power(backend, FTMS) == 220)
    after = own_status(backend)
    assert after["stopped_by_rider"] is False
    assert after["last_event"] == before["last_event"] and after["last_event_at"] == before["last_event_at"]
    assert [d["event"] for d in reported(events)[heard:] if d["event"] != "training_status"] == []


def test_a_target_the_trainer_set_and_its_training_status_are_shown(backend, events):
    connect(backend, FTMS)
    set_power(backend, 200)
    wait_for(lambda: own_status(backend)["training_status"] == "watt_control")
    faults(backend, FTMS, target_power_changed=180)
    _, told = events.wait(f"device:{FTMS}:trainer_status", lambda d: d["event"] == "target_changed")
    assert told == {"event": "target_changed", "description": "Target Power Changed", "target": "power", "value": 180}
    assert own_status(backend)["last_event"] == told
    assert own_status(backend)["stopped_by_rider"] is False
    wait_for(lambda: power(backend, FTMS) == 180)
    faults(backend, FTMS, machine_status="started_by_user")
    events.wait(f"device:{FTMS}:trainer_status", lambda d: d["event"] == "started_by_user")
