"""Pytest fixtures for the scripted fake Druid broker (see testkit/fake_broker.py).

`fake_broker` lives as long as a test module, like the module's `service`, so that
`service_env(fake_broker)` can point the service's DruidClientUrl at fake_broker.url. Before each
test that uses it, the broker forgets its records, its script and its default reply, so nothing
leaks from one test into the next.
"""

import pytest

from testkit.fake_broker import BrokerServer


@pytest.fixture(scope="module")
def fake_broker():
    broker = BrokerServer().start()
    yield broker
    broker.stop()


@pytest.fixture(autouse=True)
def _fresh_fake_broker(request):
    if "fake_broker" in request.fixturenames:
        request.getfixturevalue("fake_broker").clear()
