"""Pytest fixtures for the local analytics and chat sinks (see testkit/fake_sinks.py).

Point the service's AnalyticsEndpoint at analytics_sink.url and TelegramApiUrl at chat_sink.url.
Each test gets fresh sinks, so records and scripts never leak between tests; `sinks` is the
pair (analytics, chat) shared by the tests of one module, for a module-wide service.
"""

import pytest

from testkit.fake_sinks import SinkServer


@pytest.fixture
def analytics_sink():
    sink = SinkServer().start()
    yield sink
    sink.stop()


@pytest.fixture
def chat_sink():
    sink = SinkServer().start()
    yield sink
    sink.stop()


@pytest.fixture(scope="module")
def sinks():
    analytics, chat = SinkServer().start(), SinkServer().start()
    yield analytics, chat
    analytics.stop()
    chat.stop()
