"""GET /tempo/api/search end to end against the fake broker: the three reads of a search (the ids
in one statement, the matching spans, the whole traces), the reply as the data source decodes it
(protobuf's JSON parser into messages declared from that API's field names, unknown keys refused;
the schema check of testkit/tempo_check.py runs on every reply too), and the parameters' bounds."""

import functools
import json
import urllib.parse

import pytest
from google.protobuf import descriptor_pb2, descriptor_pool, json_format, message_factory
from opentelemetry.proto.common.v1 import common_pb2

from testkit.fake_broker import Reply

SQL, NATIVE = "/druid/v2/sql", "/druid/v2"
T0_MS = 1611136800000  # 2021-01-20T10:00:00Z
T0_S = T0_MS // 1000
COLUMNS = ["__time", "TraceId", "SpanId", "ServiceName", "Name", "Kind", "DurationNano",
           "TagsKeys", "TagsValues", "References", "ExternalHttpUrl", "StatusCode"]
# A 64-bit id stored in 32 digits: shown without its leading zeros.
TRACE = "00000000000000000af7651916cd43dd"
OTHER = "1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f"


@pytest.fixture(scope="module")
def service_env(fake_broker):
    return {"DruidClientUrl": fake_broker.url, "DruidDatasource": "spans", "TZ": "UTC",
            "DruidTimeout": "0.5"}


@functools.cache
def search_response_class():
    """SearchResponse from the field names that API's JSON uses (numbers are for the wire only)."""
    F = descriptor_pb2.FieldDescriptorProto
    file = descriptor_pb2.FileDescriptorProto(
        name="tempo_search_test.proto", package="tempo_search_test", syntax="proto3",
        dependency=[common_pb2.DESCRIPTOR.name])

    def message(name, *fields):
        m = file.message_type.add(name=name)
        for number, (field, kind, repeated) in enumerate(fields, 1):
            type_name = None
            if isinstance(kind, str):
                type_name, kind = kind, F.TYPE_MESSAGE
            f = m.field.add(name=field, json_name=field, number=number, type=kind,
                            label=F.LABEL_REPEATED if repeated else F.LABEL_OPTIONAL)
            if type_name:
                f.type_name = type_name

    kv = ".opentelemetry.proto.common.v1.KeyValue"
    message("Span", ("spanID", F.TYPE_STRING, False), ("name", F.TYPE_STRING, False),
            ("startTimeUnixNano", F.TYPE_UINT64, False), ("durationNanos", F.TYPE_UINT64, False),
            ("attributes", kv, True))
    message("SpanSet", ("spans", ".tempo_search_test.Span", True), ("matched", F.TYPE_UINT32, False),
            ("attributes", kv, True))
    message("TraceSearchMetadata", ("traceID", F.TYPE_STRING, False),
            ("rootServiceName", F.TYPE_STRING, False), ("rootTraceName", F.TYPE_STRING, False),
            ("startTimeUnixNano", F.TYPE_UINT64, False), ("durationMs", F.TYPE_UINT32, False),
            ("spanSet", ".tempo_search_test.SpanSet", False),
            ("spanSets", ".tempo_search_test.SpanSet", True))
    message("SearchMetrics", ("inspectedTraces", F.TYPE_UINT32, False),
            ("inspectedBytes", F.TYPE_UINT64, False), ("totalBlocks", F.TYPE_UINT32, False),
            ("completedJobs", F.TYPE_UINT32, False), ("totalJobs", F.TYPE_UINT32, False),
            ("totalBlockBytes", F.TYPE_UINT64, False), ("inspectedSpans", F.TYPE_UINT64, False))
    message("SearchResponse", ("traces", ".tempo_search_test.TraceSearchMetadata", True),
            ("metrics", ".tempo_search_test.SearchMetrics", False))
    pool = descriptor_pool.Default()
    try:
        pool.FindFileByName(file.name)
    except KeyError:
        pool.Add(file)
    return message_factory.GetMessageClass(
        pool.FindMessageTypeByName("tempo_search_test.SearchResponse"))


def decode(body):
    return json_format.Parse(body, search_response_class()())


def sql_reply(header, *rows):
    return Reply(body=json.dumps([header, *rows]))


def scan_reply(*rows):
    return Reply(body=json.dumps([{"segmentId": "s1", "columns": COLUMNS, "events": list(rows)}]))


def span_row(trace, span, service, name, offset_ms, duration, parent=None):
    refs = json.dumps([{"refType": "CHILD_OF", "traceId": trace, "spanId": parent}] if parent else [])
    return [T0_MS + offset_ms, trace, span, service, name, "2", duration, None, None, refs, "", None]


def search(service, **params):
    return service.request("GET", "/tempo/api/search?" + urllib.parse.urlencode(params))


def test_search_reads_ids_spans_and_traces(service, fake_broker):
    # Newest first by the trace's start; spss cuts each span set, `matched` keeps the count.
    fake_broker.script(sql_reply(["TraceId", "newest", "matched"], [TRACE, "x", 4], [OTHER, "x", 1]),
                       sql_reply(["TraceId", "SpanId", "Name", "ServiceName", "EXPR$4", "DurationNano"],
                                 [TRACE, "00000000000000b2", "call cart", "frontend", T0_MS + 1, 5_500_000],
                                 [TRACE, "00000000000000c3", "GetCart", "cart", T0_MS + 2, 4_000],
                                 [TRACE, "00000000000000c4", "GetCart", "cart", T0_MS + 3, 4_000],
                                 [OTHER, "00000000000000e1", "publish", "cart", T0_MS + 50, 0]),
                       path=SQL)
    fake_broker.script(scan_reply(
        # The root is the span without a CHILD_OF reference, whatever the order.
        span_row(TRACE, "00000000000000b2", "frontend", "call cart", 1, 5_500_000, "00000000000000a1"),
        span_row(TRACE, "00000000000000a1", "frontend", "GET /", 0, 12_000_000),
        span_row(OTHER, "00000000000000e1", "cart", "publish", 50, 0, "00000000000000ff")),
        path=NATIVE)
    reply = search(service, q='{ kind = server } && { name =~ "G.*" }', spss=2,
                   start=T0_S - 60, end=T0_S + 60)
    assert reply.status == 200, reply.body
    doc = json.loads(reply.body)
    decoded = decode(reply.body)
    assert [t.traceID for t in decoded.traces] == [OTHER, "af7651916cd43dd"]
    other, first = doc["traces"]
    assert first["spanSet"] == first["spanSets"][0] and other["spanSet"] == other["spanSets"][0]
    assert (first["rootServiceName"], first["rootTraceName"], first["startTimeUnixNano"],
            first["durationMs"]) == ("frontend", "GET /", str(T0_MS * 10**6), 12)
    assert first["spanSet"]["matched"] == 4
    assert [(s["spanID"], s["name"], s["startTimeUnixNano"], s["durationNanos"], s["attributes"])
            for s in first["spanSet"]["spans"]] == [
        ("00000000000000b2", "call cart", str((T0_MS + 1) * 10**6), "5500000",
         [{"key": "service.name", "value": {"stringValue": "frontend"}}]),
        ("00000000000000c3", "GetCart", str((T0_MS + 2) * 10**6), "4000",
         [{"key": "service.name", "value": {"stringValue": "cart"}}])]
    # No root read: that API's placeholder; a zero duration is left out, as its JSON does.
    assert other["rootServiceName"] == "<root span not yet received>"
    assert "durationMs" not in other and "durationNanos" not in other["spanSet"]["spans"][0]

    ids_sql, spans_sql = (r.json()["query"] for r in fake_broker.requests if r.path == SQL)
    window = "__time >= '2021-01-20T09:59:00Z' AND __time < '2021-01-20T10:01:01Z'"
    both = "(Kind = '2' OR REGEXP_LIKE(Name, '^(?:G.*)$'))"
    assert ids_sql == (
        f"SELECT TraceId, MAX(__time) AS newest, COUNT(*) AS matched FROM spans WHERE {window} "
        f"AND ({both}) GROUP BY TraceId HAVING (COUNT(*) FILTER (WHERE Kind = '2') > 0 AND "
        "COUNT(*) FILTER (WHERE REGEXP_LIKE(Name, '^(?:G.*)$')) > 0) ORDER BY newest DESC LIMIT 20")
    assert spans_sql == (
        "SELECT TraceId, SpanId, Name, ServiceName, TIMESTAMP_TO_MILLIS(__time), DurationNano FROM "
        f"spans WHERE {window} AND TraceId IN ('{TRACE}', '{OTHER}') AND ({both}) ORDER BY __time "
        "LIMIT 100000")
    [scan] = [r.json() for r in fake_broker.requests if r.path == NATIVE]
    # The whole traces, around the window widened by a day each way, under the shared cap.
    assert scan["intervals"] == ["2021-01-19T09:59:00Z/2021-01-21T10:01:01Z"]
    assert scan["limit"] == 20000


def test_search_without_a_match_reads_once(service, fake_broker):
    fake_broker.script(sql_reply(["TraceId", "newest", "matched"]), path=SQL)
    reply = search(service, q="{}")
    assert (reply.status, json.loads(reply.body)) == (200, {"traces": []})
    [request] = fake_broker.requests
    # Without start and end: the last hour; `{}` keeps every span.
    assert request.json()["query"].endswith("AND (TRUE) GROUP BY TraceId ORDER BY newest DESC LIMIT 20")


@pytest.mark.parametrize("params,where", [
    # The older form: logfmt pairs, each an exact match; durations as Go writes them.
    ({"tags": 'service.name=cart name="GET /x" http.method=GET status.code=error',
      "minDuration": "1.5ms", "maxDuration": "2s", "limit": 1500},
     "((((((ServiceName = 'cart' AND Name = 'GET /x') AND MV_CONTAINS(Tags, 'http.method:GET')) AND "
     "(StatusCode >= 500 OR MV_CONTAINS(Tags, 'error:true') OR MV_CONTAINS(Tags, 'otel.status_code:ERROR'))) AND "
     "DurationNano >= 1500000) AND DurationNano <= 2000000000)) GROUP BY TraceId ORDER BY newest "
     "DESC LIMIT 1500"),
    ({"q": "{ span.x = \"it's\" } | count() > 2", "limit": 5},
     "(MV_CONTAINS(Tags, 'x:it''s')) GROUP BY TraceId HAVING (COUNT(*) FILTER (WHERE "
     "MV_CONTAINS(Tags, 'x:it''s')) > 0 AND COUNT(*) FILTER (WHERE MV_CONTAINS(Tags, 'x:it''s')) > 2) "
     "ORDER BY newest DESC LIMIT 5"),
])
def test_search_forms(service, fake_broker, params, where):
    fake_broker.script(sql_reply(["TraceId", "newest", "matched"]), path=SQL)
    assert search(service, **params).status == 200
    [request] = fake_broker.requests
    assert request.json()["query"].endswith("AND " + where)


@pytest.mark.parametrize("params,message", [
    ({"q": "{ span.a = 1 } >> { span.b = 2 }"},
     "unsupported TraceQL: structural operator >> at line 1, col 16"),
    ({"q": "{ } | rate()"},
     "unsupported TraceQL: metrics function rate() in a search (use the metrics routes) at line 1, col 7"),
    ({"q": '{ name = "a'}, "invalid TraceQL query: parse error at line 1, col 10: unterminated string"),
    ({"q": "{}", "tags": "a=b"}, "invalid request: q and tags can't both be given"),
    ({"tags": "a=b a=c"}, "invalid tags: a given twice"),
    ({"tags": "a"}, "invalid tags: expected key=value pairs separated by spaces"),
    ({"tags": "status.code=bad"}, "invalid tags: status.code is one of ok, error, unset"),
    ({"minDuration": "5"}, "invalid minDuration: a duration such as 100ms or 1.5s"),
    ({"minDuration": "2s", "maxDuration": "1s"}, "invalid maxDuration: must be at least minDuration"),
    ({"limit": 0}, "invalid limit: must be at least 1"),
    ({"limit": 1501}, "invalid limit: must be at most 1500"),
    ({"limit": "x"}, "invalid limit: must be a whole number"),
    ({"spss": 101}, "invalid spss: must be at most 100"),
    ({"start": T0_S, "end": T0_S}, f"http parameter start must be before end. received start={T0_S} end={T0_S}"),
    ({"start": T0_S, "end": T0_S + 168 * 3600 + 1},
     f"range specified by start and end exceeds 168h0m0s. received start={T0_S} end={T0_S + 168 * 3600 + 1}"),
    ({"start": T0_S * 10**9}, "invalid start: must be a whole number of unix seconds"),
])
def test_search_refusals(service, fake_broker, params, message):
    reply = search(service, **params)
    assert (reply.status, reply.body.decode()) == (400, message + "\n")
    assert fake_broker.requests == []
