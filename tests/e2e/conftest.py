"""Runs the built service for end-to-end tests.

The binary comes from $QS_BINARY (CTest sets it). Each service listens on a free loopback port
through QS_TEST_LISTEN and writes its log to a file the test can read. The service's own
configuration variables are cleared, so that a developer's environment never reaches a real
broker or analytics project; a test module passes what it needs by overriding `service_env`:

    @pytest.fixture(scope="module")
    def service_env(fake_broker):
        return {"DruidClientUrl": fake_broker.url, "DruidDatasource": "spans"}
"""

import pytest

from fixtures_sinks import analytics_sink, chat_sink  # noqa: F401  (shared fixtures)
from openapi_check import openapi_check  # noqa: F401  (shared fixture)
from fixtures_broker import _fresh_fake_broker, fake_broker  # noqa: F401  (shared fixtures)
from service_process import Reply, Service, binary_path, free_port  # noqa: F401  (shared helpers)

@pytest.fixture(scope="module")
def service_env():
    """Extra environment for the module's service; override it in a module to configure one."""
    return {}


@pytest.fixture(scope="module")
def service(service_env):
    """A service shared by the tests of one module."""
    s = Service(env=service_env).wait_ready()
    yield s
    s.stop()


@pytest.fixture
def start_service():
    """Starts services of a test's own, for tests that end or break the process."""
    started = []

    def start(env=None, listen=None):
        s = Service(env=env, listen=listen)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()
