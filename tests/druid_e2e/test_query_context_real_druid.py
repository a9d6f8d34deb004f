"""DruidQueryContext against the real Druid: bodies that carry a query id and a time limit get the
very same answers, and an exchange that runs out of time is cancelled at Druid by that id."""

import json
import re
import time
import urllib.error
import urllib.request
import uuid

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
    # drop the query by the id its body carried. The body's context gives Druid the same limit,
    # so on a busy machine Druid's own 504 "Query timeout" can reach the loop thread before the
    # service's timer does: Druid then ended the query itself and no cancel is owed. Such an
    # attempt is tried again; one of a few must end by the service's limit and its cancel.
    s = context_service(DruidTimeout="0.001")
    try:
        lines = []
        for _ in range(5):
            since = len(s.log())
            reply = s.request("GET", route.format(range=anchors.range))
            assert reply.status == 400
            deadline = time.monotonic() + 30
            while not (lines := [line for line in s.log()[since:].splitlines()
                                 if re.search(r"Druid query (not )?cancelled", line)]):
                if "Query timeout" in s.log()[since:] and "timeTaken" in s.log()[since:]:
                    break  # Druid answered first
                assert time.monotonic() < deadline, s.log()[since:]
                time.sleep(0.1)
            if lines:
                break
        assert lines, "every attempt was answered by Druid's own time-out first"
        assert re.search(r'"queryId": "[0-9a-f-]{36}"', lines[0]), lines[0]
        # 202: the query was found and cancelled; 404: it had ended before the cancel came.
        answered = re.search(r'Druid query cancelled.*"status": (202|404)', lines[0])
        assert answered or not must_answer, lines[0]
    finally:
        s.stop()


# Which of Druid 28's replies name the query they answer, with the id the body's context gave:
# the service takes a reply that carries X-Druid-Query-Id (native) or X-Druid-SQL-Query-Id (SQL)
# only with its own id, and a 200 only with it; an error reply without it passes as Druid's own.
# Measured here: every SQL reply to a body Druid could read (200, 400 unknown table, 500 bad SQL,
# 504 time-out) names it under both headers; the native endpoint names it on a 200 and a 504,
# but not on the 500 of a query it cannot deserialize, nor the 400 of a body that is no JSON
# (the id is in the part it could not read); neither names it on Jetty's 500 for unreadable SQL.
TS = {"queryType": "timeseries", "dataSource": local_druid.DATASOURCE,
      "intervals": ["2000/3000"], "granularity": "all",
      "aggregations": [{"type": "count", "name": "n"}]}
REPLY_IDS = [
    # id, endpoint, body (None: no context), status, headers that name the query
    ("sql 200", "/druid/v2/sql", {"query": "SELECT COUNT(*) FROM spans"}, 200, "both"),
    ("sql unknown table", "/druid/v2/sql", {"query": "SELECT COUNT(*) FROM nosuch"}, 400, "both"),
    ("sql that does not parse", "/druid/v2/sql", {"query": "SELEC 1"}, 500, "both"),
    ("sql out of time", "/druid/v2/sql",
     {"query": "SELECT COUNT(*) FROM spans", "context": {"timeout": 1}}, 504, "both"),
    ("sql body not JSON", "/druid/v2/sql", None, 500, "none"),
    ("native 200", "/druid/v2", TS, 200, "native"),
    ("native unknown datasource", "/druid/v2", {**TS, "dataSource": "nosuch"}, 200, "native"),
    ("native out of time", "/druid/v2",
     {"queryType": "scan", "dataSource": local_druid.DATASOURCE, "intervals": ["2000/3000"],
      "limit": 20000, "context": {"timeout": 1}}, 504, "native"),
    ("native unknown query type", "/druid/v2", {**TS, "queryType": "timeseriez"}, 500, "none"),
    ("native aggregator without a name", "/druid/v2",
     {**TS, "aggregations": [{"type": "count"}]}, 500, "none"),
    ("native body not JSON", "/druid/v2", None, 400, "none"),
]
HEADERS_OF = {"both": {"x-druid-query-id", "x-druid-sql-query-id"},
              "native": {"x-druid-query-id"}, "none": set()}


@pytest.mark.parametrize("endpoint, body, status, named", [r[1:] for r in REPLY_IDS],
                         ids=[r[0] for r in REPLY_IDS])
def test_which_druid_replies_name_their_query(endpoint, body, status, named):
    query_id = str(uuid.uuid4())
    if body is None:
        data = b'{"query":'
    else:
        member = "sqlQueryId" if endpoint.endswith("/sql") else "queryId"
        data = json.dumps({**body, "context": {**body.get("context", {}),
                                               member: query_id}}).encode()
    request = urllib.request.Request(local_druid.BROKER + endpoint, data=data, method="POST",
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=30) as reply:
            got, headers = reply.status, reply.headers
    except urllib.error.HTTPError as e:
        got, headers = e.code, e.headers
    ids = {k.lower(): v for k, v in headers.items()
           if k.lower() in ("x-druid-query-id", "x-druid-sql-query-id")}
    assert got == status
    assert set(ids) == HEADERS_OF[named], dict(headers)
    assert all(v == query_id for v in ids.values()), ids


def test_error_replies_with_a_context_reach_the_caller_as_before(anchors):
    # A datasource Druid does not have: its SQL error (400, naming the query) and the native
    # routes' empty answers go through the id check as they are, never as a resent exchange.
    plain = context_service(DruidDatasource="nosuch", DruidQueryContext="false")
    named = context_service(DruidDatasource="nosuch")
    try:
        for target in ("/api/v1/services/list", f"/api/v1/spans?{anchors.range}&limit=5"):
            a, b = plain.request("GET", target), named.request("GET", target)
            assert (b.status, b.body) == (a.status, a.body), target
        deadline = time.monotonic() + 10  # an error entry is written by the logger's thread
        while "400 Bad Request" not in named.log():
            assert time.monotonic() < deadline, named.log()
            time.sleep(0.05)
        assert "sent once more" not in named.log()
    finally:
        plain.stop()
        named.stop()
