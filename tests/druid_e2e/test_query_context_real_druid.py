"""DruidQueryContext against the real Druid: bodies that carry a query id and a time limit get the
very same answers, and an exchange that runs out of time is cancelled at Druid by that id."""

import json
import re

import pytest

from testkit import local_druid
from testkit.service import Service, check_no_sanitizer_report

ROUTES = [
    "/api/v1/services/list",
    "/api/v1/service/frontend/operations",
    "/api/v1/tags?service=frontend",
    "/api/v1/services?{range}",
    "/api/v1/service/overview?{range}&step=3600&service=frontend",
    "/api/v1/usage?{range}&step=3600",
    "/api/v1/spans?{range}&limit=5&service=frontend",
    "/api/v1/spans/aggregates?{range}&step=3600&dimension=calls&aggregation_option=count",
    "/api/v1/get_percentiles?{range}&step=3600&service=frontend",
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


@pytest.mark.parametrize("route", ["/api/v1/spans?{range}&limit=0", "/api/v1/services?{range}"],
                         ids=["native", "sql"])
def test_an_exchange_out_of_time_is_cancelled_at_druid_by_its_id(anchors, route):
    # A limit shorter than any query takes: the exchange fails, and the service asks Druid to
    # drop the query by the id its body carried.
    s = context_service(DruidTimeout="0.001")
    try:
        since = len(s.log())
        reply = s.request("GET", route.format(range=anchors.range))
        assert reply.status == 400
        log = s.wait_for_log("Druid query cancelled", since=since)[since:]
        line = next(line for line in log.splitlines() if "Druid query cancelled" in line)
        assert re.search(r'"queryId": "[0-9a-f-]{36}"', line), line
        # 202: the query was found and cancelled; 404: it had ended before the cancel came.
        assert re.search(r'"status": (202|404)', line), line
    finally:
        s.stop()
