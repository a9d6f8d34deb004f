"""Schemathesis hooks for the schema-driven fuzz run (test_api_fuzz.py, scripts/fuzz_api.sh).

Before each generated request the fake broker is scripted with one reply of the kind that the
route's query gets from Druid (SQL rows in "array" or "object" form, scan batches, timeseries
buckets), or, now and then, with a broker failure: an error status, an undecodable body, a dropped
or cut connection. After each reply, the same reply checker as the end-to-end tests looks at what
schemathesis does not: the error envelope under text/plain, the router's own replies, the JSON text
rules, CORS and compression headers. The run uses one worker, so clearing and scripting the broker
before a request is exact.

Environment: QS_FUZZ_BROKER (the broker's base URL), QS_FUZZ_SEED (seeds the broker's choices).
"""

import json
import os
import random

import requests
import schemathesis

from testkit.openapi_check import OpenApiCheck

BROKER = os.environ.get("QS_FUZZ_BROKER", "")
_rng = random.Random(int(os.environ.get("QS_FUZZ_SEED", "0")))
_check = OpenApiCheck()
_session = requests.Session()

# Rows as Druid writes them: header row first, times with milliseconds, doubles in Java's form.
SQL_ARRAY = [["ServiceName"], ["frontend"], ["check'out"], [""]]
SQL_OBJECT = [
    dict.fromkeys(["time", "serviceName", "p50", "p90", "p99", "avgDuration", "numCalls",
                   "externalHttpUrl", "count", "tagKeys", "tagCount", "Name", "value"]),
    {"time": "2021-01-20T10:00:00.000Z", "serviceName": "frontend", "p50": 1.25E7,
     "p90": 9.0E7, "p99": 1.2345678E8, "avgDuration": 3.5E7, "numCalls": 300,
     "externalHttpUrl": "http://pay.example/charge?a=1&b=<2>", "count": 17,
     "tagKeys": "http.method", "tagCount": 12, "Name": "GET /cart", "value": "GET"},
    {"time": "2021-01-20T10:01:00.000+05:30", "serviceName": "", "p50": 0.0, "p90": None,
     "p99": "NaN", "avgDuration": 0.0, "numCalls": 0, "externalHttpUrl": "", "count": 0,
     "tagKeys": None, "tagCount": 0, "Name": "\u2028", "value": None},
]
SCAN = [{"segmentId": "spans_2021-01-20T10:00:00.000Z_2021-01-20T11:00:00.000Z_v1",
         "columns": ["__time", "SpanId", "TraceId", "ServiceName", "Name", "Kind",
                     "DurationNano", "TagsKeys", "TagsValues", "References"],
         "events": [[1611136800000, "s1", "t1", "frontend", "GET /", "2", 12345678901234567890,
                     ["http.method", "error"], ["GET", "true"], "[]"],
                    [1611136800001, "s2", "t1", "cart", "db", "3", 0.5, "k", "v", None]]},
        {"segmentId": None, "columns": None, "events": []}]
TIMESERIES = [{"timestamp": "2021-01-20T10:00:00.000Z",
               "result": {"value": 2.5, "quantile_agg": 12, "final_quantile": [1.5E7, 9.9E7]}},
              {"timestamp": "2021-01-20T12:00:00+02:00",
               "result": {"value": "NaN", "quantile_agg": 0, "final_quantile": ["NaN", "NaN"]}}]

SQL_ARRAY_ROUTES = {"/api/v1/services/list", "/api/v1/service/{service}/operations"}
SCAN_ROUTES = {"/api/v1/spans", "/api/v1/traces/{traceId}"}
TIMESERIES_ROUTES = {"/api/v1/get_percentiles", "/api/v1/spans/aggregates"}

FAILURES = [
    {"status": 500, "body": '{"error":"Unknown exception","errorMessage":"<boom> & more"}'},
    {"status": 400, "reason": "", "body": '{"error":"druidException"}'},
    {"body": '[{"numCalls":"many","count":1.5,"value":"x","timestamp":7}]'},
    {"body": "not json"},
    {"body": ""},
    {"body": "[]"},
    {"action": "drop"},
    {"action": "cut", "body": "[[\"ServiceName\"]"},
]


# The routes under /jaeger answer a broker failure with 500, as the viewers that call them expect
# (test_jaeger_routes.py covers those); here their broker always answers with rows, so that any
# 5xx is a fault. Their SQL goes in the "array" form; a search reads the ids' spans next.
JAEGER_COLUMNS = ["__time", "TraceId", "SpanId", "ServiceName", "Name", "Kind", "DurationNano",
                  "TagsKeys", "TagsValues", "References", "ExternalHttpUrl", "StatusCode"]
JAEGER_SCAN = [{"segmentId": "s1", "columns": JAEGER_COLUMNS, "events": [
    [1611136800000, "t1", "a1", "frontend", "GET /", "2", 12000000, ["error", "peer.service"],
     ["true", "cart"], "[]", "", 503],
    [1611136800001, "t1", "b2", "cart", "db", "3", 0.5, "k", "v",
     '[{"refType":"CHILD_OF","traceId":"t1","spanId":"a1"}]', "http://pay.example/x", None],
    [1611136800002, "t1", "c3", "cart", "\u2028", "9", None, None, None, "not json", None, 0]]}]
JAEGER_SQL = {
    "/jaeger/api/services": [["ServiceName"], ["frontend"], ["check'out"], [""]],
    "/jaeger/api/services/{service}/operations": [["Name"], ["GET /"], ["\u2028"]],
    "/jaeger/api/operations": [["Name", "Kind"], ["GET /", "2"], ["odd", "9"], ["none", None]],
    "/jaeger/api/traces": [["TraceId", "newest"], ["t1", "2021-01-20T10:00:00.002Z"],
                           ["t0", "2021-01-20T09:00:00.000Z"]],
    "/jaeger/api/dependencies": [["parent", "child", "callCount"], ["frontend", "cart", 7],
                                 ["cart", "", 0]],
}


# The routes under /tempo answer a broker failure with 500 as well (test_tempo_routes.py covers
# those); here they read the same spans, and their SQL rows of names or values.
TEMPO_SQL = [["value"], ["frontend"], [503], [None], [""], ["\u2028"]]


def _tempo_replies() -> list:
    return [{"body": json.dumps(JAEGER_SCAN), "path": "/druid/v2"},
            {"body": json.dumps(TEMPO_SQL), "path": "/druid/v2/sql"}]


def _jaeger_replies(route: str) -> list:
    replies = [{"body": json.dumps(JAEGER_SCAN), "path": "/druid/v2"}]
    if route in JAEGER_SQL:
        replies.append({"body": json.dumps(JAEGER_SQL[route]), "path": "/druid/v2/sql"})
    return replies


def _druid_reply(route: str) -> dict:
    if _rng.random() < 0.3:
        return _rng.choice(FAILURES)
    if route in SQL_ARRAY_ROUTES:
        rows = SQL_ARRAY
    elif route in SCAN_ROUTES:
        rows = SCAN
    elif route in TIMESERIES_ROUTES:
        rows = TIMESERIES
    else:
        rows = SQL_OBJECT
    return {"body": json.dumps(rows)}


@schemathesis.hook
def before_call(ctx, case, **kwargs):
    if BROKER:
        _session.post(BROKER + "/_broker/clear", timeout=10)
        route = case.operation.path
        replies = (_jaeger_replies(route) if route.startswith("/jaeger/") else
                   _tempo_replies() if route.startswith("/tempo/") else [_druid_reply(route)])
        _session.post(BROKER + "/_broker/script", json={"replies": replies}, timeout=10)
    # Vary the headers that select CORS and compression behaviour.
    headers = dict(case.headers or {})
    if _rng.random() < 0.5:
        headers["Origin"] = "http://ui.example"
    headers["Accept-Encoding"] = _rng.choice(["gzip, deflate", "deflate", "identity", "br",
                                              "gzip;q=1.0"])
    case.headers = headers


@schemathesis.check
def described_reply(ctx, response, case):
    request = response.request
    _check.reply(request.method, request.url, response.status_code, response.headers,
                 response.content, request_headers=request.headers)
