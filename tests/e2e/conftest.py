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

from fixtures_sinks import analytics_sink, chat_sink, sinks  # noqa: F401  (shared fixtures)
from testkit.openapi_check import openapi_check  # noqa: F401  (shared fixture)
from fixtures_broker import _fresh_fake_broker, fake_broker  # noqa: F401  (shared fixtures)
from testkit.service import (Reply, Service, binary_path, check_no_sanitizer_report,  # noqa: F401
                             free_port)
from testkit.fake_sinks import SinkServer

# Every service of the suite runs with these fake secrets (unless a test sets its own), and its
# analytics and chat traffic goes to one local sink, so that the check below covers every log
# line of the whole suite.
SUITE_ANALYTICS_KEY = "phc_SuiteFakeProjectKeyNeverLogged000000000"  # 43 characters, as a key
SUITE_BOT_TOKEN = "9876543210:AASuiteFakeBotTokenNeverLogged00000"  # digits, colon, 35
SECRET_VARIABLES = ("AnalyticsApiKey", "TelegramBotToken", "DruidPassword")


def check_no_secret_and_no_sanitizer_report(log, env):
    for name in SECRET_VARIABLES:
        secret = env.get(name, "")
        assert not secret or secret not in log, f"the service logged its {name}"
    check_no_sanitizer_report(log, env)


@pytest.fixture(scope="session", autouse=True)
def _suite_secrets_and_log_check():
    sink = SinkServer().start()
    Service.default_env = {
        "AnalyticsApiKey": SUITE_ANALYTICS_KEY, "AnalyticsEndpoint": sink.url,
        "TelegramBotToken": SUITE_BOT_TOKEN, "TelegramChatId": "7", "TelegramApiUrl": sink.url,
    }
    Service.log_checks = [check_no_secret_and_no_sanitizer_report]
    yield
    Service.default_env, Service.log_checks = {}, []
    sink.stop()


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
