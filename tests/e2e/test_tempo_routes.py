"""The query API under /tempo end to end against the fake broker. Every reply here also passes
testkit/tempo_check.py (the strict shapes of testkit/tempo_schema.json) through Service.request;
the trace replies are read by the real OTLP decoder (opentelemetry-proto) in both their protobuf
and JSON forms, the JSON through protobuf's json_format, which refuses unknown fields."""

import base64
import datetime
import json
import re
import time
import urllib.parse

import pytest

from testkit.fake_broker import Reply
from testkit.tempo_otlp import parse_v1, parse_v2

SQL, NATIVE = "/druid/v2/sql", "/druid/v2"
DRUID_FAILED = b"Something went wrong in druid query\n"
T0_MS = 1611136800000  # 2021-01-20T10:00:00Z
T0_S = T0_MS // 1000
COLUMNS = ["__time", "TraceId", "SpanId", "ServiceName", "Name", "Kind", "DurationNano",
           "TagsKeys", "TagsValues", "References", "ExternalHttpUrl", "StatusCode"]
PROTOBUF = {"Accept": "application/protobuf"}
TRACE = "0af7651916cd43dd8448eb211c80319c"


@pytest.fixture(scope="module")
def service_env(fake_broker):
    return {"DruidClientUrl": fake_broker.url, "DruidDatasource": "spans", "TZ": "UTC",
            "DruidTimeout": "0.5"}


def ref(kind, span, trace=TRACE):
    return json.dumps([{"refType": kind, "traceId": trace, "spanId": span}])


# A trace of four spans over two services: the root an error by its status code although its
# stored `error` tag says false, a CHILD_OF chain, and a FOLLOWS_FROM reference.
ROOT = [T0_MS, TRACE, "00000000000000a1", "frontend", "GET /", "2", 12_000_000,
        ["http.status_code", "error"], ["503", "false"], "[]", "", 503]
CALL = [T0_MS + 1, TRACE, "00000000000000b2", "frontend", "call cart", "3", 5_500_000,
        ["peer.service", "span.kind"], ["cart", "client"], ref("CHILD_OF", "00000000000000a1"),
        "", None]
SERVE = [T0_MS + 2, TRACE, "00000000000000c3", "cart", "GetCart", "2", 4_000, "component", "grpc",
         ref("CHILD_OF", "00000000000000b2"), "", 0]
LATER = [T0_MS + 3, TRACE, "00000000000000d4", "cart", "publish", "9", 999, None, None,
         ref("FOLLOWS_FROM", "00000000000000c3"), "https://pricing.example/api", 200]


def scan_reply(*rows):
    return Reply(body=json.dumps([{"segmentId": "s1", "columns": COLUMNS, "events": list(rows)}]))


def attributes(span):
    out = {}
    for kv in span.attributes:
        which = kv.value.WhichOneof("value")
        out[kv.key] = (which, getattr(kv.value, which))
    return out


@pytest.mark.parametrize("version,accept", [
    ("v1", PROTOBUF), ("v1", {}), ("v2", PROTOBUF), ("v2", {"Accept": "application/json"}),
    # protobuf is looked for first, wherever it stands in Accept, as that API reads it.
    ("v1", {"Accept": "application/json, application/protobuf;q=0.5"}),
    ("v2", {"Accept": "text/html"})])
def test_trace_by_id_as_otlp(service, fake_broker, version, accept):
    fake_broker.script(scan_reply(ROOT, CALL, SERVE, LATER), path=NATIVE)
    path = "/tempo/api/traces/" if version == "v1" else "/tempo/api/v2/traces/"
    reply = service.request("GET", path + TRACE.upper(), headers=accept)
    json_form = "application/protobuf" not in accept.get("Accept", "")
    assert reply.status == 200
    assert reply.header("Content-Type") == ("application/json" if json_form else "application/protobuf")
    if version == "v1":
        data = parse_v1(reply.body, json_form)
    else:
        response = parse_v2(reply.body, json_form)
        assert response.HasField("trace") and response.status == 0 and response.message == ""
        data = response.trace

    # One resource per service, each with service.name and one scope.
    assert [[(a.key, a.value.string_value) for a in rs.resource.attributes]
            for rs in data.resource_spans] == [[("service.name", "frontend")], [("service.name", "cart")]]
    assert all(len(rs.scope_spans) == 1 and rs.scope_spans[0].HasField("scope")
               for rs in data.resource_spans)
    spans = [s for rs in data.resource_spans for s in rs.scope_spans[0].spans]
    assert [s.span_id.hex() for s in spans] == [
        "00000000000000a1", "00000000000000b2", "00000000000000c3", "00000000000000d4"]
    assert {s.trace_id.hex() for s in spans} == {TRACE}
    root, call, serve, later = spans
    # CHILD_OF is the parent (the root has none); FOLLOWS_FROM is a link.
    assert [s.parent_span_id.hex() for s in spans] == ["", "00000000000000a1", "00000000000000b2", ""]
    assert [(link.trace_id.hex(), link.span_id.hex()) for link in later.links] == [
        (TRACE, "00000000000000c3")]
    assert [len(s.links) for s in (root, call, serve)] == [0, 0, 0]
    assert [s.kind for s in spans] == [2, 3, 2, 0]  # SERVER, CLIENT, SERVER; "9" is no kind
    assert [(s.start_time_unix_nano, s.end_time_unix_nano - s.start_time_unix_nano) for s in spans] == [
        (T0_MS * 10**6, 12_000_000), ((T0_MS + 1) * 10**6, 5_500_000),
        ((T0_MS + 2) * 10**6, 4_000), ((T0_MS + 3) * 10**6, 999)]
    assert all(s.HasField("status") for s in spans)
    assert [s.status.code for s in spans] == [2, 0, 0, 0]  # ERROR by the status code of 503
    # Stored tags as texts, less those the columns replace, then the typed ones from columns.
    assert attributes(root) == {"span.kind": ("string_value", "server"),
                                "http.status_code": ("int_value", 503), "error": ("bool_value", True)}
    assert attributes(call) == {"peer.service": ("string_value", "cart"),
                                "span.kind": ("string_value", "client")}
    assert attributes(serve) == {"component": ("string_value", "grpc"),
                                 "span.kind": ("string_value", "server")}
    assert attributes(later) == {"http.status_code": ("int_value", 200),
                                 "http.url": ("string_value", "https://pricing.example/api")}
    if json_form:
        # That API's JSON: ids in base64, enums by name, 64-bit numbers as texts.
        doc = json.loads(reply.body)
        rs = doc["batches"] if version == "v1" else doc["trace"]["resourceSpans"]
        first = rs[0]["scopeSpans"][0]["spans"][0]
        assert base64.b64decode(first["traceId"]).hex() == TRACE
        assert (first["kind"], first["status"], first["startTimeUnixNano"]) == (
            "SPAN_KIND_SERVER", {"code": "STATUS_CODE_ERROR"}, str(T0_MS * 10**6))


@pytest.mark.parametrize("typed,forms", [
    # Lower case; a 64-bit id also in 32 digits, and 32 digits with 16 leading zeros also in 16.
    ("ABCDEF0123456789", ["abcdef0123456789", "0000000000000000abcdef0123456789"]),
    ("0000000000000000abcdef0123456789", ["0000000000000000abcdef0123456789", "abcdef0123456789"]),
])
def test_trace_id_asks_for_every_stored_form_and_answers_one_trace(service, fake_broker, typed, forms):
    row16 = [T0_MS, "abcdef0123456789", "00000000000000a1", "frontend", "GET /", "2", 1, None,
             None, "[]", "", None]
    row32 = [T0_MS + 1, "0000000000000000abcdef0123456789", "00000000000000b2", "frontend",
             "call", "3", 1, None, None, ref("CHILD_OF", "00000000000000a1", "abcdef0123456789"),
             "", None]
    fake_broker.script(scan_reply(row16, row32), path=NATIVE)
    reply = service.request("GET", f"/tempo/api/v2/traces/{typed}", headers=PROTOBUF)
    assert reply.status == 200
    spans = [s for rs in parse_v2(reply.body, False).trace.resource_spans
             for s in rs.scope_spans[0].spans]
    assert [s.span_id.hex() for s in spans] == ["00000000000000a1", "00000000000000b2"]
    assert {s.trace_id.hex() for s in spans} == {"0000000000000000abcdef0123456789"}
    [scan] = fake_broker.requests
    body = scan.json()
    got = body["filter"]
    assert sorted(f["value"] for f in got["fields"]) == sorted(forms), got
    assert body["limit"] == 10_000


@pytest.mark.parametrize("query,interval", [
    # No hints: the whole time line; hints widened by a day each side, as the longest trace lasts.
    ("", "-146136543-09-08T08:23:32.096Z/146140482-04-24T15:36:27.903Z"),
    (f"?start={T0_S}&end={T0_S + 60}", "2021-01-19T10:00:00Z/2021-01-21T10:01:00Z"),
    (f"?start={T0_S}", "2021-01-19T10:00:00Z/146140482-04-24T15:36:27.903Z"),
])
def test_trace_time_hints_widen_the_scan(service, fake_broker, query, interval):
    fake_broker.script(scan_reply(ROOT), path=NATIVE)
    reply = service.request("GET", f"/tempo/api/v2/traces/{TRACE}{query}")
    assert reply.status == 200
    assert fake_broker.requests[0].json()["intervals"] == [interval]


def test_unknown_trace_v1_404_empty_v2_200_with_an_empty_trace(service, fake_broker):
    for accept in (PROTOBUF, {}):
        fake_broker.script(scan_reply(), scan_reply(), path=NATIVE)
        v1 = service.request("GET", f"/tempo/api/traces/{TRACE}", headers=accept)
        assert (v1.status, v1.body) == (404, b"")
        v2 = service.request("GET", f"/tempo/api/v2/traces/{TRACE}", headers=accept)
        assert v2.status == 200
        # The trace is there, empty: bytes 0a 00 in protobuf, {} in JSON.
        assert v2.body == (b"\x0a\x00" if accept else b'{"trace":{}}')
        response = parse_v2(v2.body, not accept)
        assert response.HasField("trace") and len(response.trace.resource_spans) == 0


def test_trace_at_the_read_cap_is_partial(service, fake_broker):
    rows = [[T0_MS, TRACE, f"{i:016x}", "frontend", "op", "1", 1, None, None, "[]", "", None]
            for i in range(10_000)]
    fake_broker.script(scan_reply(*rows), scan_reply(*rows), path=NATIVE)
    v2 = service.request("GET", f"/tempo/api/v2/traces/{TRACE}", headers=PROTOBUF)
    response = parse_v2(v2.body, False)
    assert (v2.status, response.status) == (200, 1)  # PARTIAL
    assert "10000" in response.message
    assert len(response.trace.resource_spans[0].scope_spans[0].spans) == 10_000
    v1 = service.request("GET", f"/tempo/api/traces/{TRACE}", headers=PROTOBUF)
    assert v1.status == 422 and b"10000" in v1.body


@pytest.mark.parametrize("target,status,body", [
    ("/tempo/api/v2/traces/xyz", 400, b"trace IDs can only contain hex characters\n"),
    ("/tempo/api/traces/" + "0" * 33, 400, b"trace IDs can't be larger than 128 bits\n"),
    (f"/tempo/api/v2/traces/{TRACE}?start=soon", 400,
     b"invalid start: must be a whole number of unix seconds\n"),
    (f"/tempo/api/v2/traces/{TRACE}?end=1e9", 400,
     b"invalid end: must be a whole number of unix seconds\n"),
    (f"/tempo/api/traces/{TRACE}?start=20&end=20", 400,
     b"invalid start and end: end must be after start\n"),
])
def test_bad_trace_requests_are_plain_text_400s_without_a_query(service, fake_broker, target,
                                                                 status, body):
    reply = service.request("GET", target)
    assert (reply.status, reply.body, reply.header("Content-Type")) == (
        status, body, "text/plain; charset=utf-8")
    assert fake_broker.requests == []


@pytest.mark.parametrize("druid,status", [
    (Reply(status=500, body='{"error":"Unknown exception"}'), 500),
    # Druid's own time-out is one of its failures; the service's limit on the exchange is a 504.
    (Reply(status=504, body='{"error":"Query timeout"}'), 500),
    # A time-out reads as that API words its own.
    (Reply(delay=1.5), 504),
    (Reply(body="not json"), 500),
])
def test_druid_failures_of_a_trace_read(service, fake_broker, druid, status):
    fake_broker.script(druid, path=NATIVE)
    reply = service.request("GET", f"/tempo/api/v2/traces/{TRACE}", headers=PROTOBUF)
    body = b"context deadline exceeded\n" if status == 504 else DRUID_FAILED
    assert (reply.status, reply.body) == (status, body)


def test_connection_test_and_build_record(service, fake_broker):
    echo = service.request("GET", "/tempo/api/echo")
    assert (echo.status, echo.body, echo.header("Content-Type")) == (
        200, b"echo\n", "text/plain; charset=utf-8")
    info = service.request("GET", "/tempo/api/status/buildinfo")
    assert info.status == 200
    # Below 2.2.0, the first version older data sources would ask for gRPC streaming from.
    assert json.loads(info.body)["version"] == "2.1.0"
    assert fake_broker.requests == []


def sql_reply(header, *rows):
    return Reply(body=json.dumps([header, *rows]))


WINDOW = ("__time >= '2021-01-20T10:00:00Z' AND __time < '2021-01-20T11:00:00Z'")
HOUR = f"start={T0_S}&end={T0_S + 3600}"


@pytest.mark.parametrize("target,scopes", [
    # No scope (or none): resource, span and intrinsic; one scope alone otherwise.
    (f"/tempo/api/v2/search/tags?{HOUR}", ["resource", "span", "intrinsic"]),
    (f"/tempo/api/v2/search/tags?scope=none&{HOUR}", ["resource", "span", "intrinsic"]),
    (f"/tempo/api/v2/search/tags?scope=span&{HOUR}&limit=5000", ["span"]),
])
def test_tag_names_per_scope(service, fake_broker, target, scopes):
    fake_broker.script(sql_reply(["TagsKeys"], ["peer.service"], ["component"], [None]), path=SQL)
    reply = service.request("GET", target)
    assert reply.status == 200
    got = {s["name"]: s["tags"] for s in json.loads(reply.body)["scopes"]}
    assert list(got) == scopes
    if "resource" in got:
        assert got["resource"] == ["service.name"]
    if "intrinsic" in got:
        assert got["intrinsic"][:5] == ["duration", "name", "status", "statusMessage", "kind"]
    # Stored keys and the tags the trace view builds from columns, sorted.
    assert got["span"] == ["component", "error", "http.status_code", "http.url", "peer.service",
                           "span.kind"]
    [statement] = [r.json()["query"] for r in fake_broker.requests]
    assert WINDOW in statement and "GROUP BY TagsKeys" in statement
    # Grafana's limit of 5000 is taken and held to 1000.
    assert statement.endswith(" LIMIT 1000")


def test_tag_names_v1_and_scopes_that_need_no_query(service, fake_broker):
    fake_broker.script(sql_reply(["TagsKeys"], ["http.method"]), path=SQL)
    v1 = json.loads(service.request("GET", f"/tempo/api/search/tags?{HOUR}&limit=3").body)
    assert v1 == {"tagNames": ["error", "http.method", "http.status_code"]}
    assert fake_broker.requests[0].json()["query"].endswith(" LIMIT 3")
    fake_broker.clear()
    intrinsic = json.loads(service.request("GET", "/tempo/api/search/tags?scope=intrinsic").body)
    assert intrinsic["tagNames"][-1] == "trace:duration" and len(intrinsic["tagNames"]) == 25
    resource = json.loads(service.request("GET", "/tempo/api/v2/search/tags?scope=resource").body)
    assert resource == {"scopes": [{"name": "resource", "tags": ["service.name"]}]}
    event = json.loads(service.request("GET", "/tempo/api/v2/search/tags?scope=event").body)
    assert event == {"scopes": []}
    assert fake_broker.requests == []


@pytest.mark.parametrize("path,rows,statement,values", [
    ("v2/search/tag/resource.service.name", [["cart"], ["frontend"]],
     "SELECT ServiceName FROM spans WHERE {w} GROUP BY ServiceName ORDER BY ServiceName LIMIT 1000",
     [("string", "cart"), ("string", "frontend")]),
    ("v2/search/tag/name", [["GET /"]],
     "SELECT Name FROM spans WHERE {w} GROUP BY Name ORDER BY Name LIMIT 1000", [("string", "GET /")]),
    ("v2/search/tag/span.http.status_code", [[200], [503]],
     "SELECT StatusCode FROM spans WHERE {w} AND StatusCode > 0 GROUP BY StatusCode ORDER BY "
     "StatusCode LIMIT 1000", [("int", "200"), ("int", "503")]),
    ("v2/search/tag/span.span.kind", [["2"], ["3"], ["9"]],
     "SELECT Kind FROM spans WHERE {w} GROUP BY Kind ORDER BY Kind LIMIT 1000",
     [("string", "server"), ("string", "client")]),
    # A stored tag whose key holds "/" and a LIKE character, reached through the rest of the path.
    ("v2/search/tag/span.db/x_y", [["a"], [""], ["b"]],
     "SELECT SUBSTRING(\"tag\", CHAR_LENGTH('db/x_y') + 2) AS \"value\" FROM spans CROSS JOIN "
     "UNNEST(MV_TO_ARRAY(Tags)) AS tags(\"tag\") WHERE {w} AND \"tag\" LIKE 'db/x\\_y:%' ESCAPE "
     "'\\' GROUP BY \"tag\" ORDER BY \"value\" LIMIT 1000", [("string", "a"), ("string", "b")]),
    # Percent-decoded once: an encoded quote stays inside the SQL literal.
    ("v2/search/tag/.it%27s", [["x"]],
     "SELECT SUBSTRING(\"tag\", CHAR_LENGTH('it''s') + 2) AS \"value\" FROM spans CROSS JOIN "
     "UNNEST(MV_TO_ARRAY(Tags)) AS tags(\"tag\") WHERE {w} AND \"tag\" LIKE 'it''s:%' ESCAPE "
     "'\\' GROUP BY \"tag\" ORDER BY \"value\" LIMIT 1000", [("string", "x")]),
    ("search/tag/service.name", [["cart"]],
     "SELECT ServiceName FROM spans WHERE {w} GROUP BY ServiceName ORDER BY ServiceName LIMIT 1000",
     ["cart"]),
])
def test_tag_values_from_druid(service, fake_broker, path, rows, statement, values):
    fake_broker.script(sql_reply(["value"], *rows), path=SQL)
    reply = service.request("GET", f"/tempo/api/{path}/values?{HOUR}&limit=5000&q=%7B%7D")
    assert reply.status == 200
    got = json.loads(reply.body)["tagValues"]
    assert [(v["type"], v["value"]) if isinstance(v, dict) else v for v in got] == values
    [sent] = fake_broker.requests
    assert sent.json()["query"] == statement.format(w=WINDOW)


NAMES = "SELECT Name FROM spans WHERE {w} GROUP BY Name ORDER BY Name LIMIT 1000"
CART = "ServiceName = 'cart'"


@pytest.mark.parametrize("q,narrowing", [
    # The editor's text while a value is typed: the conditions that read narrow, the rest is left
    # out (which can only widen).
    ('{resource.service.name="cart" && span.http.method=}', CART),
    ('{ resource.service.name = "cart" && (kind = server', CART),
    ('{resource.service.name="cart" && name=~"a(" && span.x = "a&&b" && status = }',
     CART + " AND MV_CONTAINS(Tags, 'x:a&&b')"),
    ("{duration > 1s}", "DurationNano > 1000000000"),
    # Nothing to narrow by: a part of an `||` alone would narrow wrongly, and a second spanset,
    # a pipeline or a metrics stage is not one filter; nothing that reads is no narrowing.
    ('{resource.service.name="cart" || name=', None),
    ('{resource.service.name="cart"} && {name=', None),
    ('{resource.service.name="cart"} | count() > 1', None),
    ('{resource.service.name="cart"} | rate()', None),
    ("{name=", None), ("{}", None), ("{ } ", None), ('name="x"', None), ("{" * 2000, None),
])
def test_tag_values_narrowed_by_q(service, fake_broker, q, narrowing):
    fake_broker.script(sql_reply(["value"], ["GET /"]), path=SQL)
    query = urllib.parse.urlencode({"q": q})
    reply = service.request("GET", f"/tempo/api/v2/search/tag/name/values?{HOUR}&{query}")
    assert reply.status == 200
    assert json.loads(reply.body)["tagValues"] == [{"type": "string", "value": "GET /"}]
    [sent] = fake_broker.requests
    want = WINDOW if narrowing is None else f"{WINDOW} AND ({narrowing})"
    assert sent.json()["query"] == NAMES.format(w=want)


def test_tag_values_narrowing_reaches_every_statement(service, fake_broker):
    # The stored tag's unnested rows and, for `.service.name`, the services beside them.
    fake_broker.script(sql_reply(["value"], ["cart"]), path=SQL)
    q = urllib.parse.quote('{kind=server && .service.name=')
    assert service.request("GET", f"/tempo/api/v2/search/tag/.service.name/values?{HOUR}&q={q}"
                           ).status == 200
    statement = fake_broker.requests[0].json()["query"]
    window = f"{WINDOW} AND (Kind = '2')"
    assert statement.count(window) == 2 and statement.count("__time >=") == 2


@pytest.mark.parametrize("path,values", [
    # Keywords, so that the editor writes them bare.
    ("v2/search/tag/status", [{"type": "keyword", "value": v} for v in ("ok", "error", "unset")]),
    ("v2/search/tag/span:kind", [{"type": "keyword", "value": v} for v in
                                 ("client", "server", "producer", "consumer", "internal",
                                  "unspecified")]),
    ("v2/search/tag/duration", []),
    ("v2/search/tag/event.exception.type", []),
    ("v2/search/tag/resource.k8s.pod.name", []),
    ("v2/search/tag/span.error", [{"type": "bool", "value": "true"}]),
    ("search/tag/status.code", ["ok", "error", "unset"]),
])
def test_tag_values_that_need_no_query(service, fake_broker, path, values):
    reply = service.request("GET", f"/tempo/api/{path}/values")
    assert reply.status == 200
    assert json.loads(reply.body)["tagValues"] == values
    assert fake_broker.requests == []


@pytest.mark.parametrize("target,message", [
    ("/tempo/api/v2/search/tags?scope=spans", 'invalid scope: "spans"'),
    # Caller text is quoted and escaped: the body stays one line.
    ("/tempo/api/v2/search/tags?scope=a%0Ab", 'invalid scope: "a\\nb"'),
    ("/tempo/api/search/tags?limit=ten", "invalid limit: must be a whole number of at least 0"),
    ("/tempo/api/search/tags?limit=-1", "invalid limit: must be a whole number of at least 0"),
    (f"/tempo/api/v2/search/tags?start={T0_S}&end={T0_S}",
     f"http parameter start must be before end. received start={T0_S} end={T0_S}"),
    (f"/tempo/api/v2/search/tags?start={T0_S}&end={T0_S + 168 * 3600 + 1}",
     f"range specified by start and end exceeds 168h0m0s. received start={T0_S} "
     f"end={T0_S + 168 * 3600 + 1}"),
    ("/tempo/api/v2/search/tag/http.method/values", 'please provide a valid tagName: "http.method"'),
    ("/tempo/api/v2/search/tag/span./values", 'please provide a valid tagName: "span."'),
])
def test_bad_tag_requests(service, fake_broker, target, message):
    reply = service.request("GET", target)
    assert (reply.status, reply.body) == (400, message.encode() + b"\n")
    assert fake_broker.requests == []


def test_tag_window_defaults_to_the_last_hour(service, fake_broker):
    fake_broker.script(sql_reply(["v"]), path=SQL)
    before = time.time()
    assert service.request("GET", "/tempo/api/v2/search/tag/name/values").status == 200
    query = fake_broker.requests[0].json()["query"]
    bounds = re.findall(r"'(\d{4}-\d\d-\d\dT[^']+)'", query)
    got = [datetime.datetime.fromisoformat(b.replace("Z", "+00:00")).timestamp() for b in bounds]
    assert len(got) == 2 and abs(got[1] - got[0] - 3600) < 1e-3
    assert before - 2 <= got[1] <= time.time() + 2
