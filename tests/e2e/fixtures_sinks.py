"""Pytest fixtures for the local analytics and chat sinks (see testkit/fake_sinks.py).

Point the service's AnalyticsEndpoint at analytics_sink.url and TelegramApiUrl at chat_sink.url.
Each test gets fresh sinks, so records and scripts never leak between tests.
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
