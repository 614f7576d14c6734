"""The black-box fixtures of tests/integration (a private backend on a free
loopback port), shared with the reliability tests."""
import importlib.util
from pathlib import Path

import pytest

_spec = importlib.util.spec_from_file_location(
    "integration_support", Path(__file__).resolve().parents[1] / "integration" / "conftest.py")
support = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(support)

make_backend = support.make_backend
backend = support.backend
wait_for = support.wait_for


@pytest.fixture
def trainer(backend):
    """A backend whose simulated trainer streams at a steady 150 W."""
    assert backend.post("/api/devices/fake-trainer", json={"mode": "steady_state", "power": 150}).ok
    wait_for(lambda: backend.get("/api/trainer/fake-trainer/measurements").ok)
    return backend


def assert_json_error(response):
    """An error answer names what went wrong, as JSON."""
    assert response.status_code >= 400, response.text
    assert response.headers["Content-Type"].startswith("application/json"), response.headers
    body = response.json()
    assert isinstance(body.get("error"), str) and body["error"], body


def assert_serving(backend):
    assert backend.proc.poll() is None, "the backend exited"
    assert backend.get("/health", timeout=5).ok
    assert backend.get("/api/status", timeout=5).ok
