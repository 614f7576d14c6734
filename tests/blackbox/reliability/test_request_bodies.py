"""Bodies as careless clients send them: a string body through fetch()
(text/plain), a form, JSON without a content type, bodies past the size
limit. Every route that reads a body takes only JSON: anything else is
refused and changes nothing, an empty body keeps the route's defaults. And
values the trainer routes cannot take, on each kind of trainer."""
import json
from urllib.parse import urlencode

import pytest
import requests

from conftest import assert_json_error, assert_serving

HRM, FTMS, FEC = "C0:FF:EE:00:00:01", "C0:FF:EE:00:00:04", "C0:FF:EE:00:00:05"
JSON = {"Content-Type": "application/json"}
LIMIT = 1024 * 1024  # the server's body limit

# Every route that reads a body (the exit route aside: it reads only a body
# declared as JSON, and exits with its defaults otherwise), a body that
# changes what the state below shows, and the answer to an empty body: the
# route's defaults (200) or its missing field (400).
ROUTES = [
    ("POST", f"/api/trainer/{FTMS}/power", {"watts": 321}, (400, "Power value is required")),
    ("POST", f"/api/trainer/{FTMS}/resistance", {"value": 30}, (400, "Resistance value is required")),
    ("POST", f"/api/trainer/{FTMS}/slope", {"grade": 7.7}, (400, "Grade value is required")),
    ("POST", "/api/trainer/grade", {"grade": 7.7}, (200, None)),
    ("POST", f"/api/devices/{HRM}/connect", {"type": "hrm"}, (400, "Device type is required")),
    ("POST", "/api/devices/scan", {"type": "hrm"}, (400, "Device type is required")),
    ("POST", "/api/device-preferences", {"show_fake_devices": True}, (200, None)),
    ("PATCH", f"/api/devices/{FTMS}/settings", {"auto_reconnect": False}, (400, "auto_reconnect is required")),
    ("POST", "/api/devices/fake-trainer", {"mode": "steady_state", "power": 321}, (200, None)),
    ("POST", "/api/devices/fake-hrm", {"base_hr": 100}, (200, None)),
    ("POST", "/api/sim/radio/power", {"on": False}, (400, "on must be true or false")),
    ("POST", f"/api/trainer/{FTMS}/gear", {"index": 3}, (400, "index or delta is required, not both")),
    ("PUT", f"/api/trainer/{FTMS}/gears", {"erg_step_w": 5}, (200, None)),
]


def form(fields):
    return urlencode({k: json.dumps(v) if not isinstance(v, str) else v for k, v in fields.items()})


def refused_bodies(fields):
    """(what, body, headers, status): each refused before anything is done."""
    text = json.dumps(fields)
    huge = text[:-1] + " " * (LIMIT + 1) + "}"
    return [
        ("text/plain carrying JSON", text, {"Content-Type": "text/plain;charset=UTF-8"}, 415),
        ("a form", form(fields), {"Content-Type": "application/x-www-form-urlencoded"}, 415),
        ("JSON without a content type", text, {}, 415),
        ("a multipart form", text, {"Content-Type": "multipart/form-data; boundary=x"}, 415),
        ("JSON past the size limit", huge, JSON, 413),
        ("text past the size limit", huge, {"Content-Type": "text/plain"}, 413),
    ]


def state(backend):
    """What the routes above change: the adapter, the links and the trainer's
    target, the saved devices with their settings, the preferences."""
    def steady(entry):
        return {k: v for k, v in entry.items() if k != "last_data_age_s"}

    status = backend.get("/api/status").json()
    return {
        "bluetooth": status["bluetooth"],
        "connected": sorted((steady(d) for d in status["connected_devices"]), key=lambda d: d["id"]),
        "devices": [steady(d) for d in backend.get("/api/devices").json()],
        "preferences": backend.get("/api/device-preferences").json(),
    }


def connect_trainer(backend, address):
    assert backend.post(f"/api/devices/{address}/connect", json={"type": "trainer"}).ok
    assert backend.post(f"/api/trainer/{address}/power", json={"watts": 150}).ok
    return backend.wait_status(lambda s: any(d.get("target") for d in s["connected_devices"]))


def send(backend, method, path, body, headers):
    try:
        return backend.request(method, path, data=body.encode(), headers=headers)
    except requests.ConnectionError:
        return None  # closing the connection is a fair answer to a body past the limit


@pytest.mark.parametrize("method,path,fields,empty", ROUTES, ids=[f"{m} {p}" for m, p, _, _ in ROUTES])
def test_only_json_bodies_are_read(backend, method, path, fields, empty):
    connect_trainer(backend, FTMS)
    for what, body, headers, status in refused_bodies(fields):
        before = state(backend)
        r = send(backend, method, path, body, headers)
        if r is None:
            assert status == 413, f"{what}: the connection was closed"
        else:
            assert r.status_code == status, (what, r.status_code, r.text[:200])
            assert_json_error(r)
            if status == 415:
                assert "application/json" in r.json()["error"], (what, r.text)
        assert state(backend) == before, f"{what} changed something"

    # The same fields as JSON are read: the state shows them.
    before = state(backend)
    r = backend.request(method, path, json=fields)
    assert r.status_code == 200, r.text
    assert state(backend) != before, "the JSON body changed nothing: the state above does not show this route"

    before = state(backend)
    r = backend.request(method, path, data=b"")
    assert r.status_code == empty[0], r.text
    if empty[1]:
        assert r.json() == {"error": empty[1]}
        assert state(backend) == before
    assert_serving(backend)


# Values the trainer routes cannot take: not numbers, booleans (never 1 or
# 0), numbers no command can carry. Written as the client sends them.
BAD_VALUES = ["true", "false", '"abc"', '""', "[5]", '{"v": 5}', '"1e999"', "1e308", "-1e308", "1e12"]
TRAINER_ROUTES = [("/api/trainer/{}/power", "watts"), ("/api/trainer/{}/resistance", "value"),
                  ("/api/trainer/{}/slope", "grade"), ("/api/trainer/grade", "grade")]


@pytest.mark.parametrize("address", [FTMS, FEC], ids=["ftms", "fec"])
@pytest.mark.parametrize("route,name", TRAINER_ROUTES, ids=[r.split("/")[-1] for r, _ in TRAINER_ROUTES])
def test_values_a_trainer_cannot_take_answer_400_naming_the_field(backend, address, route, name):
    def targets():
        return [d.get("target") for d in backend.get("/api/status").json()["connected_devices"]]

    connect_trainer(backend, address)
    before = targets()
    path = route.format(address)
    for value in BAD_VALUES:
        r = backend.post(path, data=f'{{"{name}": {value}}}', headers=JSON)
        assert r.status_code == 400, (value, r.status_code, r.text)
        assert_json_error(r)
        assert r.json()["error"].startswith(name + " "), (value, r.text)
    # Nothing was sent: the trainer holds the target it had.
    assert targets() == before == [{"mode": "erg", "value": 150}]
    assert_serving(backend)
