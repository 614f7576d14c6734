"""Measurement reads, trainer commands, the grade and the simulated devices."""
import pytest

from conftest import wait_for


@pytest.fixture
def trainer(backend):
    assert backend.post("/api/devices/fake-trainer", json={"mode": "steady_state", "power": 200}).ok
    wait_for(lambda: backend.get("/api/trainer/fake-trainer/measurements").ok)
    return backend


def test_measurement_reads_answer_whatever_device_has_the_id(trainer):
    for kind in ("trainer", "hrm", "csc", "power"):
        body = trainer.get(f"/api/{kind}/fake-trainer/measurements").json()
        assert body["power"] == 200 and len(body) == 17
    r = trainer.get("/api/hrm/nobody/measurements")
    assert (r.status_code, r.json()) == (404, {"error": "No measurements available"})


@pytest.mark.parametrize("path, body, status, answer", [
    ("power", {"watts": 250}, 200, {"message": "Target power updated"}),
    ("power", {"watts": 0}, 200, {"message": "Target power updated"}),
    ("power", {"watts": "250"}, 200, {"message": "Target power updated"}),
    ("power", {"watts": None}, 400, {"error": "Power value is required"}),
    ("power", {}, 400, {"error": "Power value is required"}),
    ("resistance", {"value": 0}, 200, {"message": "Resistance updated"}),
    ("resistance", {}, 400, {"error": "Resistance value is required"}),
    ("slope", {"grade": -3.5}, 200, {"message": "Slope updated"}),
    ("slope", {"grade": None}, 400, {"error": "Grade value is required"}),
])
def test_commands_by_device_id(trainer, path, body, status, answer):
    r = trainer.post(f"/api/trainer/fake-trainer/{path}", json=body)
    assert (r.status_code, r.json()) == (status, answer)


def test_target_power_changes_the_simulated_output(trainer):
    assert trainer.post("/api/trainer/fake-trainer/power", json={"watts": 200.7}).ok
    wait_for(lambda: trainer.get("/api/trainer/fake-trainer/measurements").json()["power"] == 200)
    assert trainer.post("/api/trainer/fake-trainer/power", json={"watts": 321}).ok
    wait_for(lambda: trainer.get("/api/trainer/fake-trainer/measurements").json()["power"] == 321)


def test_a_bad_value_answers_400_and_an_unknown_trainer_500(trainer):
    r = trainer.post("/api/trainer/fake-trainer/power", json={"watts": "lots"})
    assert (r.status_code, r.json()) == (400, {"error": "watts must be an integer"})
    r = trainer.post("/api/trainer/nobody/slope", json={"grade": 2})
    assert (r.status_code, r.json()) == (500, {"error": "Trainer nobody not connected / not ready"})


def test_grade_goes_to_the_ready_trainer_and_into_the_parameter_log(trainer):
    assert trainer.post("/api/trainer/grade", json={"grade": 4.35}).json() == {"message": "Grade updated"}
    assert trainer.post("/api/trainer/fake-trainer/slope", json={"grade": 2.5}).ok
    assert trainer.post("/api/trainer/grade").ok
    log = trainer.get("/api/devices/fake-trainer/params-log").json()
    assert [e["grade_pct"] for e in log] == [434, 250, 0]
    assert all(list(e) == ["timestamp", "wind_mps", "grade_pct", "crr", "cw"] for e in log)
    assert log[0]["crr"] == 0.005 and log[0]["cw"] == 0.35 and log[0]["wind_mps"] == 0.0
    trainer.wait_logged("Grade set to 4.35% on trainer fake-trainer")


@pytest.mark.parametrize("grade", [None, "steep", [1], {}])
def test_a_grade_that_is_not_a_number_is_refused(trainer, grade):
    r = trainer.post("/api/trainer/grade", json={"grade": grade})
    assert r.status_code == 400 and "grade" in r.json()["error"]
    assert trainer.get("/api/devices/fake-trainer/params-log").json() == []


def test_grade_without_a_trainer(backend):
    r = backend.post("/api/trainer/grade", json={"grade": 1})
    assert (r.status_code, r.json()) == (503, {"error": "No trainer connected / ready"})
    r = backend.get("/api/devices/fake-trainer/params-log")
    assert (r.status_code, r.json()) == (404, {"error": "Fake trainer not running"})


def test_simulated_devices(backend):
    assert backend.post("/api/devices/fake-hrm", json={"base_hr": 120}).json() == {
        "id": "fake-hrm", "name": "Fake HRM", "type": "hrm", "connected": True}
    wait_for(lambda: backend.get("/api/hrm/fake-hrm/measurements").ok)
    assert backend.get("/api/hrm/fake-hrm/measurements").json()["heartRate"] == 120
    r = backend.post("/api/devices/fake-trainer", json={"mode": "uphill"})
    assert r.status_code == 500 and "uphill" in r.json()["error"]
    assert backend.post("/api/devices/fake-trainer").json()["id"] == "fake-trainer"
    assert backend.request("DELETE", "/api/devices/fake-trainer").ok
    r = backend.get("/api/trainer/fake-trainer/measurements")
    assert r.status_code == 404
