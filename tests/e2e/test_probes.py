"""The operator's probes: /healthz while the process serves, /readyz from the broker's health as
the background probe last saw it; both answered before the API's routes."""

import time

import pytest

from testkit.fake_broker import Reply

PROBE_INTERVAL = 0.2  # seconds between the service's health probes of the broker


@pytest.fixture(scope="module")
def service_env(fake_broker):
    return {"DruidClientUrl": fake_broker.url, "DruidDatasource": "spans",
            "ReadinessProbeInterval": str(PROBE_INTERVAL)}


def wait_for_status(service, target, status, limit=5):
    deadline = time.monotonic() + limit
    while (reply := service.request("GET", target)).status != status:
        assert time.monotonic() < deadline, f"{target} stayed {reply.status}"
        time.sleep(0.05)
    return reply


def test_readiness_follows_the_brokers_health(service, fake_broker):
    fake_broker.healthy = True
    assert wait_for_status(service, "/readyz", 200).body == b"ok"
    fake_broker.healthy = False
    assert wait_for_status(service, "/readyz", 503).body == b"not ready"
    # The process still serves while the broker is down.
    assert service.request("GET", "/healthz").body == b"ok"
    fake_broker.healthy = True
    wait_for_status(service, "/readyz", 200)


def test_readiness_is_probed_in_the_background_not_per_request(service, fake_broker):
    fake_broker.healthy = True
    wait_for_status(service, "/readyz", 200)
    since = len(service.log())
    for _ in range(50):
        assert service.request("GET", "/readyz").status == 200
    # No request line, no query: the probes are not API requests.
    assert "/readyz" not in service.log()[since:]
    assert fake_broker.requests == []


def test_probes_are_not_routes(service, fake_broker):
    since = len(service.log())
    assert service.request("GET", "/healthz").status == 200
    assert service.request("GET", "/readyz").status in (200, 503)
    # Only the exact paths and GET: another method gets 405 as on a route, another path is the
    # router's.
    assert service.request("POST", "/healthz").status == 405
    assert service.request("GET", "/healthz/").status == 404
    # An API request's line comes after any line the probes could have left (and the analytics
    # event of a request comes from the same middleware chain as its line).
    fake_broker.script(Reply(body='[["ServiceName"],["a"]]'))
    assert service.request("GET", "/api/v1/services/list").status == 200
    log = service.request_log(since, requests=1)
    assert "/healthz" not in log and "/readyz" not in log and "/api/v1/services/list" in log
