"""DruidQueryContext against the real Druid: bodies that carry a query id and a time limit get the
very same answers, and an exchange that runs out of time is cancelled at Druid by that id."""

import json
import re
import time

import pytest

from testkit import local_druid
from testkit.service import Service, check_no_sanitizer_report

# Routes over fixed ranges (the last-day routes would compare two moments' windows).
ROUTES = [
    "/api/v1/services/list",
    "/api/v1/services?{range}",
    "/api/v1/service/overview?{range}&step=3600&service=frontend",
    "/api/v1/usage?{range}&step=3600",
    "/api/v1/spans?{range}&limit=5&service=frontend",
    "/api/v1/spans/aggregates?{range}&step=3600&dimension=calls&aggregation_option=count",
    "/api/v1/get_percentiles?{range}&step=3600&service=frontend",
    "/api/v1/tags/values?{range}&key=promo.code",
    "/api/v1/spans?{range}&limit=5&error=true&spanKind=client",
]


def context_service(**env):
    s = Service(env={"DruidClientUrl": local_druid.BROKER,
                     "DruidDatasource": local_druid.DATASOURCE, "TZ": "IST-5:30",
                     "DruidQueryContext": "true", "AnalyticsEndpoint": "http://127.0.0.1:9",
                     "TelegramApiUrl": "http://127.0.0.1:9", **env})
    s.log_checks = [check_no_sanitizer_report]
    return s.wait_ready()


# Sketch estimates differ between two runs of one query, with or without a context: they are
# masked, and lists compared as sets, before two answers are compared.
SKETCH_KEYS = re.compile(r"^p\d+$|^final_quantile$")


def comparable(body):
    def mask(value):
        if isinstance(value, dict):
            return {k: None if SKETCH_KEYS.match(k) else mask(v) for k, v in value.items()}
        if isinstance(value, list):
            return sorted((mask(v) for v in value), key=json.dumps)
        return value
    return mask(json.loads(body))


@pytest.fixture(scope="module")
def with_context():
    s = context_service()
    yield s
    s.stop()


@pytest.mark.parametrize("route", ROUTES)
def test_a_body_with_a_context_gets_the_same_answer(service, with_context, anchors, route):
    target = route.format(range=anchors.range)
    plain, named = service.request("GET", target), with_context.request("GET", target)
    assert plain.status == 200, plain.body
    assert (named.status, comparable(named.body)) == (plain.status, comparable(plain.body))


# Druid's SQL endpoint answers a cancel at once. Its native one answered at once here too (202),
# but once on a loaded machine not within the cancel's 5 s: for it, the attempt with its id and
# Druid's answer, whichever it is, is what the log must show.
@pytest.mark.parametrize("route, must_answer", [("/api/v1/spans?{range}&limit=0", False),
                                                ("/api/v1/services?{range}", True)],
                         ids=["native", "sql"])
def test_an_exchange_out_of_time_is_cancelled_at_druid_by_its_id(anchors, route, must_answer):
    # A limit shorter than any query takes: the exchange fails, and the service asks Druid to
    # drop the query by the id its body carried.
    s = context_service(DruidTimeout="0.001")
    try:
        since = len(s.log())
        reply = s.request("GET", route.format(range=anchors.range))
        assert reply.status == 400
        deadline = time.monotonic() + 30
        while not (lines := [line for line in s.log()[since:].splitlines()
                             if re.search(r"Druid query (not )?cancelled", line)]):
            assert time.monotonic() < deadline, s.log()[since:]
            time.sleep(0.1)
        assert re.search(r'"queryId": "[0-9a-f-]{36}"', lines[0]), lines[0]
        # 202: the query was found and cancelled; 404: it had ended before the cancel came.
        answered = re.search(r'Druid query cancelled.*"status": (202|404)', lines[0])
        assert answered or not must_answer, lines[0]
    finally:
        s.stop()
