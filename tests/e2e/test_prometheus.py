"""The service's `/metrics` as its operators use it: a real Prometheus scrapes it and stores what
the service counted, promtool's linter accepts the exposition, and the exposition itself holds
every metric of the README's table with its type and labels."""

import math
import shutil
import subprocess
import time

import pytest
import yaml

from testkit.exposition import parse, types, value
from testkit.fake_broker import Reply
from testkit.openapi_check import SPEC_PATH
from testkit.prometheus import JOB, PrometheusServer

SCRAPE_INTERVAL = 1.0  # seconds
SERVICES_LIST = '[["ServiceName"],["a"]]'  # one service, in the SQL array result format
REQUESTS = "query_service_http_requests_total"
DURATIONS = "query_service_http_request_duration_seconds"
IN_FLIGHT = "query_service_http_requests_in_flight"
PREFLIGHT = {"Origin": "http://front.test", "Access-Control-Request-Method": "GET"}
with open(SPEC_PATH) as f:
    ROUTE_TEMPLATES = {p for p in yaml.safe_load(f)["paths"] if p.startswith(("/api/", "/jaeger/", "/tempo/"))}

DRUID = {"kind": {"sql", "native"}, "outcome": {"ok", "http_error", "transport_error", "timeout",
                                                "undecodable", "too_large", "cancelled",
                                                "resent"}}
DELIVERY = {"outcome": {"sent", "dropped", "failed"}}
ANY = None  # a label whose values are not a fixed list
# Every metric of the README's table: its type, and its labels with the values each may take.
METRICS = {
    REQUESTS: ("counter", {"route": ANY, "method": ANY, "code": ANY}),
    DURATIONS: ("histogram", {"route": ANY}),
    IN_FLIGHT: ("gauge", {}),
    "query_service_druid_exchanges_total": ("counter", DRUID),
    "query_service_druid_exchange_duration_seconds": ("histogram", DRUID),
    "query_service_druid_reply_bytes_total": ("counter", {"kind": DRUID["kind"]}),
    "query_service_analytics_messages_total": ("counter", DELIVERY),
    "query_service_signup_notices_total": ("counter", DELIVERY),
    "query_service_build_info": ("gauge", {"version": ANY, "commit": ANY}),
    "process_resident_memory_bytes": ("gauge", {}),
    "process_virtual_memory_bytes": ("gauge", {}),
    "process_open_fds": ("gauge", {}),
    "process_max_fds": ("gauge", {}),
    "process_cpu_seconds_total": ("counter", {}),
    "process_start_time_seconds": ("gauge", {}),
}


@pytest.fixture(scope="module")
def service_env(fake_broker):
    return {"DruidClientUrl": fake_broker.url, "DruidDatasource": "spans"}


@pytest.fixture(scope="module")
def prometheus(service):
    with PrometheusServer(service.listen, interval=SCRAPE_INTERVAL) as prom:
        yield prom


# --- reading the exposition -----------------------------------------------------------------------

def scrape(service):
    """GET /metrics as a scraper sends it: the body, and its samples and families' types."""
    reply = service.request("GET", "/metrics")
    assert reply.status == 200, reply.body
    return reply.body, parse(reply.body.decode()), types(reply.body.decode())


def total(samples, name, **labels):
    """The sum over the series of `name` that carry `labels` (among others); none is 0."""
    return sum(v for (n, pairs), v in samples.items()
               if n == name and labels.items() <= dict(pairs).items())


def drive_every_family(service, fake_broker):
    """Requests that make each family's series: a SQL route and a native one (Druid exchanges),
    a sign-up (a chat notice) and, through them, usage events."""
    fake_broker.script(Reply(body=SERVICES_LIST), path="/druid/v2/sql")
    fake_broker.script(Reply(body="[]"), path="/druid/v2")
    assert service.request("GET", "/api/v1/services/list").status == 200
    assert service.request("GET", "/api/v1/traces/4bf92f3577b34da6").status == 200
    assert service.request("POST", "/api/v1/user?email=ops%40example.com").status == 200


# --- Prometheus -----------------------------------------------------------------------------------

def test_prometheus_stores_each_request_the_service_answered(service, prometheus, fake_broker):
    route = "/api/v1/services/list"
    stored = f'sum({REQUESTS}{{job="{JOB}",route="{route}"}})'
    up = f'up{{job="{JOB}"}}'

    before = prometheus.wait_for_scrape_after(time.time())
    assert prometheus.value(up, at=before) == 1, prometheus.targets()
    # The scrape is stored, so it ended before any request below. A series not made yet reads
    # as 0.
    count_before = prometheus.value(stored, at=before)

    fake_broker.set_default(Reply(body=SERVICES_LIST))
    sent = 5
    for _ in range(sent):
        assert service.request("GET", route).status == 200
    after = prometheus.wait_for_scrape_after(time.time())
    assert prometheus.value(up, at=after) == 1, prometheus.targets()
    assert prometheus.value(stored, at=after) - count_before == sent


# --- promtool's linter ----------------------------------------------------------------------------

def test_promtool_finds_no_problem_in_the_exposition(service, fake_broker):
    promtool = shutil.which("promtool")
    assert promtool, "promtool (Debian package 'prometheus') is not installed"
    drive_every_family(service, fake_broker)
    # promtool reports a text it cannot parse with status 1 and each lint problem (a missing
    # HELP, a counter without _total, ...) with status 3, all on standard error.
    run = subprocess.run([promtool, "check", "metrics"], input=scrape(service)[0],
                         capture_output=True, timeout=60)
    assert (run.returncode, run.stdout, run.stderr) == (0, b"", b""), run.stderr.decode()


# --- the exposition -------------------------------------------------------------------------------

def test_exposition_holds_every_metric_with_its_type_and_labels(service, fake_broker):
    drive_every_family(service, fake_broker)
    _, samples, kinds = scrape(service)

    for name, (kind, labels) in METRICS.items():
        assert kinds.get(name) == kind, name
        names = {name + suffix for suffix in ("_bucket", "_sum", "_count")} \
            if kind == "histogram" else {name}
        series = [dict(pairs) for n, pairs in samples if n in names]
        assert series, f"{name} has no series"
        for s in series:
            assert set(s) - {"le"} == set(labels), (name, s)
            assert all(allowed is ANY or s[label] in allowed
                       for label, allowed in labels.items()), (name, s)

    for name in (DURATIONS, "query_service_druid_exchange_duration_seconds"):
        bounds = sorted({float(dict(pairs)["le"]) for n, pairs in samples
                         if n == name + "_bucket"})
        assert (bounds[0], bounds[-2], bounds[-1]) == (0.001, 60.0, math.inf), (name, bounds)

    [build] = [dict(pairs) for n, pairs in samples if n == "query_service_build_info"]
    assert value(samples, "query_service_build_info", **build) == 1
    assert build["version"] and build["commit"], build
    # Idle once the requests above were answered; the scrape itself is not counted.
    assert value(samples, IN_FLIGHT) == 0
    assert value(samples, "process_resident_memory_bytes") > 0
    assert value(samples, "process_open_fds") > 0
    assert time.time() - 3600 < value(samples, "process_start_time_seconds") <= time.time()


@pytest.mark.parametrize("method,target,headers,route", [
    ("GET", "/api/v1/service/some-service/operations", {}, "/api/v1/service/{service}/operations"),
    ("GET", "/api/v1/traces/0af7651916cd43dd8448eb211c80319c", {}, "/api/v1/traces/{traceId}"),
    ("GET", "/api/v1/tags/values?key=http.method", {}, "/api/v1/tags/values"),
    ("GET", "/api/v1/no-such-route", {}, "none"),  # 404
    ("POST", "/api/v1/services/list", {}, "none"),  # 405
    ("GET", "/api//v1/services/list", {}, "none"),  # 301 to the clean path
    ("OPTIONS", "/api/v1/services/list", PREFLIGHT, "none"),  # a CORS preflight
])
def test_requests_are_counted_under_their_route_template(service, method, target, headers,
                                                        route):
    _, before, _ = scrape(service)
    reply = service.request(method, target, headers=headers)
    _, after, _ = scrape(service)
    labels = {"route": route, "method": method, "code": str(reply.status)}
    assert value(after, REQUESTS, **labels) - value(before, REQUESTS, **labels) == 1, labels
    assert total(after, REQUESTS) - total(before, REQUESTS) == 1
    if route != "none":
        count = DURATIONS + "_count"
        assert value(after, count, route=route) - value(before, count, route=route) == 1
    # A route label is a template, never a request's path: a label per path would grow without
    # bound.
    routes = {dict(pairs).get("route") for _, pairs in after} - {None}
    assert routes <= ROUTE_TEMPLATES | {"none"}, routes - ROUTE_TEMPLATES


def test_the_operators_paths_are_neither_counted_nor_logged(service):
    since = len(service.log())
    _, before, _ = scrape(service)
    for path in ("/healthz", "/readyz", "/metrics"):
        service.request("GET", path)
    _, after, _ = scrape(service)
    for name in (REQUESTS, DURATIONS + "_count"):
        assert total(after, name) == total(before, name), name
    assert "/metrics" not in service.log()[since:]
