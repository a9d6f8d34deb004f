"""The TraceQL metrics routes under /tempo end to end against the fake broker: what the statement
carries from the request, the series a data source gets (every reply also passes the strict shapes
of testkit/tempo_schema.json through Service.request, and protobuf's JSON parser, which refuses
unknown keys, reads each one), the refusals that never reach Druid, the
series bound and Druid's failures. The statements' exact texts are pinned in the unit tests."""

import json
import urllib.parse

import pytest

from testkit.fake_broker import Reply
from testkit.tempo_otlp import parse_metrics

SQL = "/druid/v2/sql"
T0 = 1797724800  # 2026-12-20T00:00:00Z
T0_MS = str(T0 * 1000)


@pytest.fixture(scope="module")
def service_env(fake_broker):
    return {"DruidClientUrl": fake_broker.url, "DruidDatasource": "spans", "TZ": "UTC"}


def target(route, q, **params):
    return f"/tempo/api/metrics/{route}?" + urllib.parse.urlencode({"q": q, **params})


def sql_reply(header, *rows):
    return Reply(body=json.dumps([header, *rows]))


def series_of(reply, instant):
    assert reply.status == 200 and reply.header("Content-Type") == "application/json", reply.body
    parse_metrics(reply.body, instant)
    return json.loads(reply.body)


def text(name, value):
    return {"key": name, "value": {"stringValue": value}}


def test_range_series_per_step_from_one_grouped_statement(service, fake_broker):
    fake_broker.script(sql_reply(["t", "b0", "n"], [T0 * 1000 + 60_000, "GET", 12],
                                 [T0 * 1000, None, 3]), path=SQL)
    reply = service.request("GET", target(
        "query_range", '{resource.service.name = "o\'b"} | rate() by(span.http.method)',
        start=T0, end=T0 + 180, step="1m"))
    steps = [str((T0 + i * 60) * 1000) for i in range(3)]
    assert series_of(reply, False) == {"series": [
        {"labels": [text("span.http.method", "GET")],
         "samples": [{"timestampMs": steps[0], "value": 0}, {"timestampMs": steps[1], "value": 0.2},
                     {"timestampMs": steps[2], "value": 0}]},
        {"labels": [text("span.http.method", "nil")],
         "samples": [{"timestampMs": steps[0], "value": 0.05}, {"timestampMs": steps[1], "value": 0},
                     {"timestampMs": steps[2], "value": 0}]},
    ]}
    [request] = fake_broker.requests
    statement = request.json()["query"]
    assert request.json()["resultFormat"] == "array"
    for fragment in ("TIME_FLOOR(__time, 'PT60S')", "'o''b'", "MV_OFFSET_OF(TagsKeys, 'http.method')",
                     "__time >= '2026-12-20T00:00:00Z' AND __time < '2026-12-20T00:03:00Z'",
                     "LIMIT 3001"):
        assert fragment in statement, (fragment, statement)


def test_instant_form_one_value_per_series_in_seconds(service, fake_broker):
    # Grafana's instant decoder is strict: the reply holds `series` and nothing else.
    fake_broker.script(sql_reply(["b0", "n", "q0", "q1"], ["2", 40, 2_500_000, 900_000_000],
                                 ["3", 2, 1_000_000, None]), path=SQL)
    reply = service.request("GET", target(
        "query", "{} | quantile_over_time(duration, .5, .99) by(kind)",
        start=f"{T0}.5", end=str((T0 + 3600) * 10**9)))
    assert series_of(reply, True) == {"series": [
        {"labels": [text("kind", "server"), {"key": "p", "value": {"doubleValue": 0.5}}],
         "value": 0.0025},
        {"labels": [text("kind", "server"), {"key": "p", "value": {"doubleValue": 0.99}}],
         "value": 0.9},
        {"labels": [text("kind", "client"), {"key": "p", "value": {"doubleValue": 0.5}}],
         "value": 0.001},
    ]}
    statement = fake_broker.requests[0].json()["query"]
    assert "TIME_FLOOR" not in statement and "APPROX_QUANTILE_DS(QuantileDuration, 0.99)" in statement
    assert "__time >= '2026-12-20T00:00:00.5Z' AND __time < '2026-12-20T01:00:00Z'" in statement


@pytest.mark.parametrize("route,q,params,message", [
    ("query", "{} | compare({status = error})", {}, "unsupported TraceQL: compare() at line 1, col 6"),
    ("query_range", "{} && {} | rate()", {},
     "unsupported TraceQL: spanset && in a metrics query at line 1, col 4"),
    ("query_range", "{ name = }", {}, None),  # the parser's own syntax error
    ("query_range", "{} | rate()", {"start": T0, "end": T0 + 86401},
     "metrics query time range exceeds the maximum allowed duration of 24h0m0s"),
    ("query_range", "{} | rate()", {"start": T0, "end": T0 + 86400, "step": "1s"},
     "step of 1s is too small, minimum step for given range is 8.64s"),
    ("query_range", "{} | rate()", {"start": T0, "end": T0}, "end must be greater than start"),
    ("query", "{} | rate()", {"start": "yesterday"},
     "invalid start: not Unix seconds, Unix nanoseconds or an RFC 3339 time"),
])
def test_refusals_are_plain_text_400s_that_never_reach_druid(service, fake_broker, route, q,
                                                            params, message):
    reply = service.request("GET", target(route, q, **params))
    body = reply.body.decode()
    assert reply.status == 400 and reply.header("Content-Type").startswith("text/plain"), body
    if message:
        assert body == message + "\n"
    else:
        assert body.startswith("invalid TraceQL query: parse error at line 1, col ")
    assert fake_broker.requests == []


def test_more_series_than_the_bound_is_a_400_naming_it(service, fake_broker):
    rows = [[f"op{i}", 1] for i in range(1001)]
    fake_broker.script(sql_reply(["b0", "n"], *rows), path=SQL)
    reply = service.request("GET", target("query", "{} | count_over_time() by(name)",
                                          start=T0, end=T0 + 60))
    assert reply.status == 400
    assert b"more than 1000 series" in reply.body
    assert "LIMIT 1001" in fake_broker.requests[0].json()["query"]


@pytest.mark.parametrize("druid", [Reply(status=500, body='{"error":"Unknown exception"}'),
                                   Reply(body='[["t","n"],[1,')])
def test_druid_failures_are_500s(service, fake_broker, druid):
    fake_broker.script(druid, path=SQL)
    reply = service.request("GET", target("query_range", "{} | rate()", start=T0, end=T0 + 60))
    assert (reply.status, reply.body) == (500, b"Something went wrong in druid query\n")
