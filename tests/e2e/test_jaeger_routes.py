"""The query API under /jaeger end to end against the fake broker: what each route asks Druid,
the reply a viewer gets (every reply here also passes testkit/jaeger_check.py, the strict schema
of docs/jaeger-api.schema.json, through Service.request), the span model's ids, references,
tags and process links, Druid's failures and the bad parameters."""

import json
import urllib.parse

import pytest

from testkit.error_envelope import error_envelope
from testkit.fake_broker import Reply

SQL, NATIVE = "/druid/v2/sql", "/druid/v2"
DRUID_FAILED = "Something went wrong in druid query"
T0_MS = 1611136800000  # 2021-01-20T10:00:00Z
T0_US = T0_MS * 1000
COLUMNS = ["__time", "TraceId", "SpanId", "ServiceName", "Name", "Kind", "DurationNano",
           "TagsKeys", "TagsValues", "References", "ExternalHttpUrl", "StatusCode"]


@pytest.fixture(scope="module")
def service_env(fake_broker):
    return {"DruidClientUrl": fake_broker.url, "DruidDatasource": "spans", "TZ": "UTC"}


def sql_reply(header, *rows):
    return Reply(body=json.dumps([header, *rows]))


def ref(trace, span):
    return json.dumps([{"refType": "CHILD_OF", "traceId": trace, "spanId": span}])


# A trace of three spans over two services, stored in the forms Druid hands them back: a cell of
# one tag as a plain text, a span without tags as null, references as the stored JSON text.
ROOT = [T0_MS, "e1", "a1", "frontend", "GET /", "2", 12_000_000, ["http.status_code", "error"],
        ["503", "false"], "[]", "", 503]
CALL = [T0_MS + 1, "e1", "b2", "frontend", "call cart", "3", 5_500_000,
        ["peer.service", "span.kind"], ["cart", "client"], ref("e1", "a1"), "", None]
SERVE = [T0_MS + 2, "e1", "c3", "cart", "GetCart", "2", 4_000, "component", "grpc",
         ref("e1", "b2"), "", 0]
HTTP = [T0_MS + 3, "e1", "d4", "cart", "HTTP GET", "3", 999, None, None,
        json.dumps([{"refType": "FOLLOWS_FROM", "traceId": "e1", "spanId": "c3"}]),
        "https://pricing.example/api", 200]


def scan_reply(*rows):
    # Two batches, the later spans first: the reply sorts spans by start time.
    half = len(rows) // 2
    return Reply(body=json.dumps([{"segmentId": "s1", "columns": COLUMNS, "events": list(rows[half:])},
                                  {"segmentId": "s2", "columns": COLUMNS, "events": list(rows[:half])}]))


def get(service, target):
    reply = service.request("GET", target)
    return reply, json.loads(reply.body)


def kv(span):
    return {t["key"]: (t["type"], t["value"]) for t in span["tags"]}


# The statements' exact texts are pinned in the unit tests; here the request's values reach them.
@pytest.mark.parametrize("target,druid,fragment,data", [
    ("/jaeger/api/services", sql_reply(["ServiceName"], ["cart"], ["frontend"]),
     "FROM spans",
     ["cart", "frontend"]),
    # The path variable is percent-decoded, and its quote doubled in the literal.
    ("/jaeger/api/services/o%27brien%20svc/operations", sql_reply(["Name"], ["Sync"]),
     "ServiceName = 'o''brien svc'", ["Sync"]),
    ("/jaeger/api/operations?service=cart&spanKind=server",
     sql_reply(["Name", "Kind"], ["GetCart", "2"], ["odd", "9"]),
     "ServiceName = 'cart' AND Kind = '2'",
     [{"name": "GetCart", "spanKind": "server"}, {"name": "odd", "spanKind": ""}]),
    ("/jaeger/api/dependencies?endTs=1611140400000&lookback=3600000",
     sql_reply(["parent", "child", "callCount"], ["frontend", "cart", 7],
               ["cart", "pricing.example", 2]),
     None, [{"parent": "frontend", "child": "cart", "callCount": 7},
            {"parent": "cart", "child": "pricing.example", "callCount": 2}]),
])
def test_sql_routes_answer_their_rows_in_the_envelope(service, fake_broker, target, druid,
                                                      fragment, data):
    fake_broker.script(druid, path=SQL)
    reply, doc = get(service, target)
    assert reply.status == 200 and reply.header("Content-Type") == "application/json"
    assert doc == {"data": data, "total": len(data), "limit": 0, "offset": 0, "errors": None}
    # The dependencies ask a second statement (the messaging counts), answered here with no rows.
    request = fake_broker.requests[0]
    assert request.path == SQL and request.json()["resultFormat"] == "array"
    if fragment:
        assert fragment in request.json()["query"]


def test_dependencies_window_and_callee_rule_reach_the_statement(service, fake_broker):
    fake_broker.script(sql_reply(["parent", "child", "callCount"]), path=SQL)
    get(service, "/jaeger/api/dependencies?endTs=1611140400000&lookback=3600000")
    query = fake_broker.requests[0].json()["query"]
    assert "Kind = '3'" in query
    assert "__time >= '2021-01-20T10:00:00Z' AND __time < '2021-01-20T11:00:00Z'" in query
    assert "MV_OFFSET_OF(TagsKeys, 'peer.service')" in query and "ExternalHttpUrl" in query


def test_trace_by_id_maps_rows_to_spans_processes_and_references(service, fake_broker):
    fake_broker.script(scan_reply(ROOT, CALL, SERVE, HTTP), path=NATIVE)
    reply, doc = get(service, "/jaeger/api/traces/e%31")  # "e1", percent-encoded
    assert reply.status == 200
    [trace] = doc["data"]
    assert trace["traceID"] == "e1" and trace["warnings"] is None
    spans = trace["spans"]
    assert [s["spanID"] for s in spans] == ["a1", "b2", "c3", "d4"]
    assert [(s["startTime"], s["duration"]) for s in spans] == [
        (T0_US, 12_000), (T0_US + 1000, 5_500), (T0_US + 2000, 4), (T0_US + 3000, 0)]
    by_id = {s["spanID"]: s for s in spans}
    assert [r for s in spans for r in s["references"]] == [
        {"refType": "CHILD_OF", "traceID": "e1", "spanID": "a1"},
        {"refType": "CHILD_OF", "traceID": "e1", "spanID": "b2"},
        {"refType": "FOLLOWS_FROM", "traceID": "e1", "spanID": "c3"}]
    for s in spans:
        for r in s["references"]:
            assert r["spanID"] in by_id and by_id[r["spanID"]]["startTime"] <= s["startTime"]
    services = {pid: p["serviceName"] for pid, p in trace["processes"].items()}
    assert {s["spanID"]: services[s["processID"]] for s in spans} == {
        "a1": "frontend", "b2": "frontend", "c3": "cart", "d4": "cart"}
    # The columns win over stored tags of their keys; `error` follows the error definition
    # (a 503 is one although the stored tag says false).
    assert kv(by_id["a1"]) == {"span.kind": ("string", "server"),
                               "http.status_code": ("int64", 503), "error": ("bool", True)}
    assert kv(by_id["b2"]) == {"peer.service": ("string", "cart"), "span.kind": ("string", "client")}
    assert kv(by_id["c3"]) == {"component": ("string", "grpc"), "span.kind": ("string", "server")}
    assert kv(by_id["d4"]) == {"span.kind": ("string", "client"), "http.status_code": ("int64", 200),
                               "http.url": ("string", "https://pricing.example/api")}
    assert all(s["logs"] == [] and s["warnings"] is None for s in spans)

    [request] = fake_broker.requests
    body = request.json()
    # The id as stored and its zero-padded forms of a 64-bit id.
    assert [(f["dimension"], f["value"]) for f in body["filter"]["fields"]] == [
        ("TraceId", "e1"), ("TraceId", "e1".zfill(16)), ("TraceId", "e1".zfill(32))]
    assert body["columns"] == COLUMNS and body["limit"] == 10000
    assert body["intervals"] == ["-146136543-09-08T08:23:32.096Z/146140482-04-24T15:36:27.903Z"]


# The bounds are widened by the longest trace, a day on each side (see the section on them below).
@pytest.mark.parametrize("query,interval", [
    (f"start={T0_US}&end={T0_US + 3_600_000_000}", "2021-01-19T10:00:00Z/2021-01-21T11:00:00Z"),
    (f"start={T0_US}", "2021-01-19T10:00:00Z/146140482-04-24T15:36:27.903Z"),
])
def test_trace_window_bounds_the_scan(service, fake_broker, query, interval):
    fake_broker.script(scan_reply(ROOT), path=NATIVE)
    reply, _ = get(service, "/jaeger/api/traces/e1?" + query)
    assert reply.status == 200
    assert fake_broker.requests[0].json()["intervals"] == [interval]


def test_unknown_trace_is_404(service, fake_broker):
    fake_broker.script(scan_reply(), path=NATIVE)
    reply = service.request("GET", "/jaeger/api/traces/ee")
    assert (reply.status, reply.body) == (404, error_envelope("trace not found", 404))


def test_search_finds_ids_then_reads_those_traces_whole_newest_first(service, fake_broker):
    fake_broker.script(sql_reply(["TraceId", "newest"], ["e2", "x"], ["e1", "x"]), path=SQL)
    other = [T0_MS + 9, "e2", "e5", "cart", "GetCart", "2", 2_000, None, None, "[]", "", None]
    fake_broker.script(scan_reply(ROOT, SERVE, other), path=NATIVE)
    tags = urllib.parse.quote(json.dumps({"error": "true", "http.method": "GET"}))
    reply, doc = get(service, f"/jaeger/api/traces?service=frontend&operation=GET%20%2F&tags={tags}"
                              f"&start={T0_US}&end={T0_US + 3_600_000_000}&minDuration=1.5ms"
                              f"&maxDuration=2s&limit=2")
    assert reply.status == 200
    assert [t["traceID"] for t in doc["data"]] == ["e2", "e1"]
    assert [s["spanID"] for s in doc["data"][1]["spans"]] == ["a1", "c3"]

    ids, spans = fake_broker.requests
    query = ids.json()["query"]
    for fragment in ("__time >= '2021-01-20T10:00:00Z' AND __time < '2021-01-20T11:00:00Z'",
                     "ServiceName = 'frontend'", "Name = 'GET /'", "DurationNano >= 1500000",
                     "DurationNano <= 2000000000", "(StatusCode >= 500",
                     "MV_CONTAINS(Tags, 'http.method:GET')", "LIMIT 2"):
        assert fragment in query
    body = spans.json()
    # The window widened by the longest trace read whole, a day on each side.
    assert body["intervals"] == ["2021-01-19T10:00:00Z/2021-01-21T11:00:00Z"]
    assert [f["value"] for f in body["filter"]["fields"]] == ["e2", "e1"]
    assert body["limit"] == 20000


def test_search_without_matches_asks_druid_once(service, fake_broker):
    fake_broker.script(sql_reply(["TraceId", "newest"]), path=SQL)
    reply, doc = get(service, "/jaeger/api/traces?service=frontend&lookback=2d")
    assert (reply.status, doc["data"]) == (200, [])
    [request] = fake_broker.requests
    assert request.json()["query"].endswith("LIMIT 20")


ROUTES = [
    "/jaeger/api/services",
    "/jaeger/api/services/cart/operations",
    "/jaeger/api/operations?service=cart",
    "/jaeger/api/traces/e1",
    "/jaeger/api/traces?service=cart",
    "/jaeger/api/dependencies",
]


@pytest.mark.parametrize("target", ROUTES)
@pytest.mark.parametrize("druid", [Reply(status=500, body='{"error":"Unknown exception"}'),
                                   Reply(body="not json")])
def test_druid_failure_is_500_with_one_message(service, fake_broker, target, druid):
    fake_broker.set_default(druid)
    reply = service.request("GET", target)
    assert (reply.status, reply.body) == (500, error_envelope(DRUID_FAILED, 500))


def test_routes_are_logged_and_counted_by_their_template(start_service, service_env, fake_broker):
    # A service of its own: the entries of earlier requests may still be on their way.
    service = start_service(env=service_env).wait_ready()
    fake_broker.script(scan_reply(ROOT), path=NATIVE)
    service.request("GET", "/jaeger/api/traces/e1")
    assert "/jaeger/api/traces/{traceID}\ttimeTaken: " in service.request_log(0)
    metrics = service.request("GET", "/metrics").body.decode()
    assert 'route="/jaeger/api/traces/{traceID}"' in metrics


US = "param is not a time in microseconds since the epoch"
DURATION = "param is not a duration such as 1.2s or 100ms"
LOOKBACK = "lookback param is not a duration such as 1h or 2d"
TAGS = "tags param is not a JSON object of text values"
SEARCH = "/jaeger/api/traces?service=cart&"


@pytest.mark.parametrize("target,msg", [
    # microsecond times
    *[(f"{SEARCH}start={v}", f"start {US}") for v in ("abc", "1.5", "-1", "1e6",
                                                      "9223372036854776")],
    (f"{SEARCH}end=%2B1", f"end {US}"),
    (f"/jaeger/api/traces/e1?end=12x", f"end {US}"),
    (f"{SEARCH}start=2000&end=1000", "end param is before start"),
    # duration texts
    *[(f"{SEARCH}minDuration={v}", f"minDuration {DURATION}")
      for v in ("fast", "10", "1.2", "-1s", "1x", "ms", "1s2", ".s", "9999999999h")],
    (f"{SEARCH}maxDuration=1d", f"maxDuration {DURATION}"),
    (f"{SEARCH}minDuration=2s&maxDuration=1s", "maxDuration param is below minDuration"),
    # lookback
    *[(f"{SEARCH}lookback={v}", LOOKBACK) for v in ("1", "h", "0h", "-1h", "1y", "1.5h", "custom")],
    # tags
    *[(f"{SEARCH}tags={urllib.parse.quote(v)}", TAGS)
      for v in ("not json", "[]", '"error"', '{"http.status_code":500}', '{"a":{"b":"c"}}',
                '{"a":null}')],
    # the others
    ("/jaeger/api/traces?limit=5", "service param missing in query"),
    (f"{SEARCH}limit=1501", "limit param is not a number of traces from 0 to 1500"),
    (f"{SEARCH}limit=ten", "limit param is not a number of traces from 0 to 1500"),
    ("/jaeger/api/operations", "service param missing in query"),
    ("/jaeger/api/operations?service=cart&spanKind=Server", "spanKind param is not in correct format"),
    ("/jaeger/api/dependencies?endTs=now", "endTs param is not a time in milliseconds since the epoch"),
    ("/jaeger/api/dependencies?lookback=0", "lookback param is not a number of milliseconds above 0"),
    ("/jaeger/api/dependencies?lookback=1h", "lookback param is not a number of milliseconds above 0"),
])
def test_bad_parameters_are_400_naming_them_without_asking_druid(service, fake_broker, target, msg):
    reply = service.request("GET", target)
    assert (reply.status, reply.body) == (400, error_envelope(msg))
    assert fake_broker.requests == []


@pytest.mark.parametrize("value,nanos", [
    ("1.2s", 1_200_000_000), ("100ms", 100_000_000), ("1h30m", 5_400_000_000_000),
    ("250us", 250_000), ("250\u00b5s", 250_000), ("7ns", 7), (".5m", 30_000_000_000),
])
def test_duration_texts_reach_the_statement_in_nanoseconds(service, fake_broker, value, nanos):
    fake_broker.script(sql_reply(["TraceId", "newest"]), path=SQL)
    get(service, f"{SEARCH}minDuration={urllib.parse.quote(value)}")
    assert f"DurationNano >= {nanos} " in fake_broker.requests[0].json()["query"]


# --- dependencies?service=X: only the edges where X is the caller or the callee ---------------

EDGES = ["parent", "child", "callCount"]
COUNTS = ["destination", "service", "kind", "spans"]


def edges(doc):
    return [(e["parent"], e["child"], e["callCount"]) for e in doc["data"]]


def test_dependencies_of_one_service_keep_its_edges_alone(service, fake_broker):
    # Druid answers the client edges already narrowed; the messaging counts come whole and are
    # narrowed by the service.
    fake_broker.script(sql_reply(EDGES, ["o'brien svc", "cart", 7], ["frontend", "o'brien svc", 3]),
                       sql_reply(COUNTS, ["orders", "checkout", "4", 3], ["orders", "payments", "5", 5],
                                 ["orders", "o'brien svc", "5", 2], ["mail", "o'brien svc", "4", 1],
                                 ["mail", "notifier", "5", 4]), path=SQL)
    reply, doc = get(service, "/jaeger/api/dependencies?endTs=1611140400000&lookback=3600000"
                              "&service=o%27brien%20svc")
    assert reply.status == 200
    assert edges(doc) == [("o'brien svc", "cart", 7), ("o'brien svc", "notifier", 4),
                          ("frontend", "o'brien svc", 3), ("checkout", "o'brien svc", 2)]
    calls = fake_broker.requests[0].json()["query"]
    callee = calls.split(" AS child")[0].removeprefix("SELECT ServiceName AS parent, ")
    assert f"AND (ServiceName = 'o''brien svc' OR {callee} = 'o''brien svc') GROUP BY" in calls


# --- messaging edges: producers to consumers over a destination, beside the client edges -------

@pytest.mark.parametrize("counts,want", [
    # Each consumer span counts once per other service producing to its destination; an edge
    # that client spans also give adds up; no self-edge, none from a destination without a
    # producer; ties keep the client edges' order.
    ([["orders", "checkout", "4", 3], ["orders", "frontend", "4", 1],
      ["orders", "payments", "5", 5], ["orders", "checkout", "5", 2],
      ["audit", "payments", "5", 5], ["self", "cart", "4", 6], ["self", "cart", "5", 6]],
     [("checkout", "payments", 9), ("frontend", "cart", 9), ("frontend", "payments", 5),
      ("frontend", "checkout", 2)]),
    # Rows Druid should not give (another kind, an empty destination) are no edge.
    ([["orders", "checkout", "3", 3], ["", "checkout", "4", 3], ["", "payments", "5", 3]],
     [("frontend", "cart", 9), ("checkout", "payments", 4)]),
])
def test_messaging_edges_merge_with_client_edges(service, fake_broker, counts, want):
    fake_broker.script(sql_reply(EDGES, ["checkout", "payments", 4], ["frontend", "cart", 9]),
                       sql_reply(COUNTS, *counts), path=SQL)
    reply, doc = get(service, "/jaeger/api/dependencies?endTs=1611140400000&lookback=3600000")
    assert (reply.status, edges(doc)) == (200, want)
    query = fake_broker.requests[1].json()["query"]
    for fragment in ("WHERE Kind IN ('4', '5')", "'messaging.destination.name'",
                     "'messaging.destination')",
                     "__time >= '2021-01-20T10:00:00Z' AND __time < '2021-01-20T11:00:00Z'",
                     "GROUP BY", "LIMIT 10000"):
        assert fragment in query


def test_messaging_statement_failing_fails_the_graph(service, fake_broker):
    fake_broker.script(sql_reply(EDGES, ["frontend", "cart", 9]),
                       Reply(status=500, body='{"error":"Unknown exception"}'), path=SQL)
    reply = service.request("GET", "/jaeger/api/dependencies")
    assert (reply.status, reply.body) == (500, error_envelope(DRUID_FAILED, 500))


# --- a trace read with start/end: the bounds say where to look, every span comes back -----------

MAX_US = 9223372036854775  # the last microsecond of the nanosecond range


@pytest.mark.parametrize("query,interval", [
    # Widening past either end of the nanosecond range stops there rather than wrap.
    (f"start=0&end={MAX_US}", "1969-12-31T00:00:00Z/2262-04-11T23:47:16.854775807Z"),
    (f"end={T0_US}", "-146136543-09-08T08:23:32.096Z/2021-01-21T10:00:00Z"),
])
def test_trace_window_is_widened_by_the_longest_trace(service, fake_broker, query, interval):
    fake_broker.script(scan_reply(ROOT, CALL), path=NATIVE)
    reply, doc = get(service, "/jaeger/api/traces/e1?" + query)
    assert reply.status == 200 and len(doc["data"][0]["spans"]) == 2
    assert fake_broker.requests[0].json()["intervals"] == [interval]


# --- the span caps: a trace read from a scan that stopped at its cap says so --------------------

def rows_of(trace, count, offset=0):
    return [[T0_MS + offset + i, trace, f"{trace}-{offset + i}", "svc", "op", "1", 1000, None, None,
             "[]", "", None] for i in range(count)]


def truncated(cap, read):
    return [f"trace may be truncated: the read stopped at its cap of {cap} spans, "
            f"{read} of them of this trace"]


# The warning's rule over several traces and below the cap is in the unit tests; here each
# route's scan tells its own cap.
def test_trace_at_the_span_cap_carries_a_warning(service, fake_broker):
    fake_broker.script(scan_reply(*rows_of("e1", 10_000)), path=NATIVE)
    reply, doc = get(service, "/jaeger/api/traces/e1")
    assert reply.status == 200
    [trace] = doc["data"]
    assert (len(trace["spans"]), trace["warnings"]) == (10_000, truncated(10_000, 10_000))


def test_search_at_its_span_cap_warns_each_trace(service, fake_broker):
    # One id: the scan asks for 10,000 rows; rows of an id not asked for count towards the cap.
    fake_broker.script(sql_reply(["TraceId", "newest"], ["e1", "x"]), path=SQL)
    fake_broker.script(scan_reply(*rows_of("e1", 9_000), *rows_of("e9", 1_000, 9_000)),
                       path=NATIVE)
    reply, doc = get(service, "/jaeger/api/traces?service=svc")
    assert reply.status == 200
    assert [(t["traceID"], t["warnings"]) for t in doc["data"]] == [("e1", truncated(10_000, 9_000))]
    assert fake_broker.requests[1].json()["limit"] == 10_000


# Searching by tags as the trace view shows them, the repeated `tag=key:value` form, search by
# `traceID`, and trace ids as viewers type them.

STATUS_503 = ("(StatusCode = 503 OR ((StatusCode IS NULL OR StatusCode <= 0) AND "
              "MV_CONTAINS(Tags, 'http.status_code:503')))")


@pytest.mark.parametrize("query,present,absent", [
    # A tag built from a column is searched by it, falling back to the stored tag.
    ("tag=http.status_code:503", [STATUS_503], []),
    ("tags=" + urllib.parse.quote('{"span.kind":"nonsense"}'),
     ["Kind NOT IN ('1', '2', '3', '4', '5')) AND MV_CONTAINS(Tags, 'span.kind:nonsense'))"], ["Kind = '"]),
    # Each `tag` is split at its first colon; `tags` wins for a key named in both.
    ("tag=a:x:y&tag=b:&tag=:c", ["MV_CONTAINS(Tags, 'a:x:y')", "MV_CONTAINS(Tags, 'b:')", "MV_CONTAINS(Tags, ':c')"], []),
    ("tag=a:1&tag=a:2&tags=" + urllib.parse.quote('{"a":"3"}'), ["MV_CONTAINS(Tags, 'a:3')"],
     ["MV_CONTAINS(Tags, 'a:1')", "MV_CONTAINS(Tags, 'a:2')"]),
])
def test_search_tags_reach_the_statement_as_the_view_shows_them(service, fake_broker, query,
                                                                present, absent):
    fake_broker.script(sql_reply(["TraceId", "newest"]), path=SQL)
    reply, doc = get(service, f"{SEARCH}{query}")
    assert (reply.status, doc["data"]) == (200, [])
    statement = fake_broker.requests[0].json()["query"]
    for fragment in present:
        assert fragment in statement
    for fragment in absent:
        assert fragment not in statement


LONG_ID = "0000000000000000abcdef0123456789"  # a 64-bit id stored in 32 digits


def trace_rows(trace_id, *span_ids):
    return [[T0_MS + i, trace_id, s, "cart", "op", "2", 1_000, None, None, "[]", "", None]
            for i, s in enumerate(span_ids)]


def test_trace_ids_answer_those_traces_in_the_order_named(service, fake_broker):
    fake_broker.script(scan_reply(*trace_rows("e1", "a1", "a2"), *trace_rows(LONG_ID, "b1")),
                       path=NATIVE)
    tags = urllib.parse.quote('{"a":"b"}')
    # Every other search parameter is ignored, `service` included.
    reply, doc = get(service, "/jaeger/api/traces?traceID=ABCDEF0123456789&traceID=ff&"
                              f"traceID=E1&service=nope&limit=1&minDuration=1h&tags={tags}")
    assert reply.status == 200
    assert [(t["traceID"], len(t["spans"])) for t in doc["data"]] == [(LONG_ID, 1), ("e1", 2)]
    [request] = fake_broker.requests
    body = request.json()
    assert [f["value"] for f in body["filter"]["fields"]] == [
        "abcdef0123456789", LONG_ID, "ff", "ff".zfill(16), "ff".zfill(32), "e1", "e1".zfill(16),
        "e1".zfill(32)]
    assert body["intervals"] == ["-146136543-09-08T08:23:32.096Z/146140482-04-24T15:36:27.903Z"]
    assert body["limit"] == 30000


@pytest.mark.parametrize("bounds,interval", [
    # The bounds hint where the traces lie: a day out on each side, so each comes whole.
    (f"&start={T0_US}&end={T0_US + 3_600_000_000}", "2021-01-19T10:00:00Z/2021-01-21T11:00:00Z"),
    (f"&end={T0_US}", "-146136543-09-08T08:23:32.096Z/2021-01-21T10:00:00Z"),
])
def test_trace_ids_read_start_and_end_as_hints(service, fake_broker, bounds, interval):
    fake_broker.script(scan_reply(), path=NATIVE)
    reply, doc = get(service, "/jaeger/api/traces?traceID=e1" + bounds)
    assert (reply.status, doc["data"]) == (200, [])
    assert fake_broker.requests[0].json()["intervals"] == [interval]


def test_trace_ids_up_to_the_cap_are_one_scan(service, fake_broker):
    fake_broker.script(scan_reply(), path=NATIVE)
    ids = "&".join(f"traceID={i:x}" for i in range(1, 101))
    reply, doc = get(service, "/jaeger/api/traces?" + ids)
    assert (reply.status, doc["data"]) == (200, [])
    [request] = fake_broker.requests
    assert request.json()["limit"] == 100000


def test_trace_by_id_as_typed_answers_the_id_as_stored(service, fake_broker):
    fake_broker.script(scan_reply(*trace_rows(LONG_ID, "b1")), path=NATIVE)
    reply, doc = get(service, "/jaeger/api/traces/ABCDEF0123456789")
    assert reply.status == 200
    assert [t["traceID"] for t in doc["data"]] == [LONG_ID]
    assert [f["value"] for f in fake_broker.requests[0].json()["filter"]["fields"]] == [
        "abcdef0123456789", LONG_ID]


NOT_AN_ID = "is not a trace id of 1 to 32 hex digits"


@pytest.mark.parametrize("target,msg", [
    (f"{SEARCH}tag=http.status_code", "tag param is not a key:value pair"),
    (f"{SEARCH}tag=a:b&tag=", "tag param is not a key:value pair"),
    ("/jaeger/api/traces?" + "&".join(f"traceID={i:x}" for i in range(1, 102)),
     "traceID param names more than 100 traces"),
    *[(f"/jaeger/api/traces?traceID=e1&traceID={v}", f"traceID param {NOT_AN_ID}")
      for v in ("", "xyz", "0x12", "-1", "%20e1", "e" * 33)],
    ("/jaeger/api/traces?traceID=e1&start=2000&end=1000", "end param is before start"),
    *[(f"/jaeger/api/traces/{v}", f"traceID path variable {NOT_AN_ID}")
      for v in ("xyz", "0x12", "-1", "e%201", "e" * 33)],
])
def test_bad_tags_and_trace_ids_are_400_without_asking_druid(service, fake_broker, target, msg):
    reply = service.request("GET", target)
    assert (reply.status, reply.body) == (400, error_envelope(msg))
    assert fake_broker.requests == []
