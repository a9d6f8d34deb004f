"""The four routes on Druid native queries (trace lookup, span search, span aggregates,
application percentiles) end to end: the exact body that reaches the fake broker, and the exact
reply the caller gets, for the main paths, Druid's errors and the parameter errors."""

import json
import urllib.parse

import pytest

from testkit.error_envelope import error_envelope

from testkit.fake_broker import Reply

START, END = 1611136800000000000, 1611140400000000000  # 2021-01-20T10:00Z and 11:00Z
RANGE = f"start={START}&end={END}"
INTERVAL = "2021-01-20T10:00:00Z/2021-01-20T11:00:00Z"
NO_QUERY = {"type": "", "value": None}
SPAN_COLUMNS = ["__time", "SpanId", "TraceId", "ServiceName", "Name", "Kind", "DurationNano",
                "TagsKeys", "TagsValues"]
SKETCH = {"type": "quantilesDoublesSketch", "name": "quantile_agg",
          "fieldName": "QuantileDuration"}
UNDECODABLE = "Error in unmarshalling response from druid"


@pytest.fixture(scope="module")
def service_env(fake_broker):
    # Time-bound texts are written in the local zone; UTC keeps the expectations fixed.
    return {"DruidClientUrl": fake_broker.url, "DruidDatasource": "spans", "TZ": "UTC"}


def sel(dimension, value):
    return {"type": "selector", "dimension": dimension, "value": value, "query": NO_QUERY}


def and_(a, b):
    return {"type": "and", "fields": [a, b], "query": NO_QUERY}


def tags(conditions):
    return "&tags=" + urllib.parse.quote(json.dumps(conditions))


def indented(body):
    """The bytes the service's client sends: members in order, two blanks per level."""
    return json.dumps(body, indent=2).encode()




def only_native_request(fake_broker):
    [request] = fake_broker.requests
    assert request.method == "POST"
    assert request.target == "/druid/v2?pretty"
    assert request.header("Content-Type") == "application/json"
    return request


# ---- trace lookup -----------------------------------------------------------------------------

SCAN_REPLY = (
    '[{"segmentId":"s1","columns":["__time","DurationNano","TagsKeys"],'
    '"events":[[1611136800000,9007199254740993,["http.url","error"]],[1611136800001,2.50,"one"]]},'
    '{"segmentId":"s2","columns":["__time","DurationNano","TagsKeys"],'
    '"events":[[1611136800002,12345678901234567890,null]]}]')
# Batches stay apart; numbers travel as doubles (2^53 + 1 comes back rounded).
SCAN_WRITTEN = (
    b'[{"segmentId":"s1","columns":["__time","DurationNano","TagsKeys"],'
    b'"events":[[1611136800000,9007199254740992,["http.url","error"]],[1611136800001,2.5,"one"]]},'
    b'{"segmentId":"s2","columns":["__time","DurationNano","TagsKeys"],'
    b'"events":[[1611136800002,12345678901234567000,null]]}]')


ALL_TIME = "-146136543-09-08T08:23:32.096Z/146140482-04-24T15:36:27.903Z"


def trace_body(trace_id, interval=ALL_TIME):
    return {
        "queryType": "scan", "dataSource": "spans", "filter": sel("TraceId", trace_id),
        "intervals": [interval],
        "columns": SPAN_COLUMNS + ["References"], "batchSize": 20480, "order": "none",
        "resultFormat": "compactedList",
    }


@pytest.mark.parametrize("path_id,trace_id", [
    ("4bf92f3577b34da6", "4bf92f3577b34da6"),
    ("ab%22c%5Cd", "ab%22c%5Cd"),  # the path variable is not decoded
    ('ab"c\\d', 'ab"c\\d'),  # quotes and backslashes arrive as a JSON string, nothing more
])
def test_trace_lookup_sends_one_scan_and_passes_batches_through(service, fake_broker, path_id,
                                                                trace_id):
    fake_broker.script(Reply(body=SCAN_REPLY))
    reply = service.request("GET", "/api/v1/traces/" + path_id)
    assert reply.status == 200
    assert reply.header("Content-Type") == "application/json"
    assert reply.body == SCAN_WRITTEN
    assert only_native_request(fake_broker).body == indented(trace_body(trace_id))


@pytest.mark.parametrize("query,interval", [
    (RANGE, INTERVAL),
    # Empty bounds are absent ones: the whole time line, as without them.
    ("start=&end=", ALL_TIME),
    # A window that ends before it starts is Druid's to refuse, as on the other routes.
    (f"start={END}&end={START}", "2021-01-20T11:00:00Z/2021-01-20T10:00:00Z"),
])
def test_trace_lookup_in_a_window_scans_only_that_interval(service, fake_broker, query,
                                                           interval):
    fake_broker.script(Reply(body=SCAN_REPLY))
    reply = service.request("GET", "/api/v1/traces/4bf92f3577b34da6?" + query)
    assert (reply.status, reply.body) == (200, SCAN_WRITTEN)
    assert only_native_request(fake_broker).body == indented(
        trace_body("4bf92f3577b34da6", interval))


@pytest.mark.parametrize("query,msg", [
    (f"start={START}", "end param missing in query"),
    (f"end={END}", "start param missing in query"),
    (f"start=1.5e18&end={END}", "start param is not in correct timestamp format"),
    (f"start={START}&end=%2B", "end param is not in correct timestamp format"),
])
def test_trace_window_errors_answer_400_without_asking_the_broker(service, fake_broker, query,
                                                                  msg):
    reply = service.request("GET", "/api/v1/traces/t1?" + query)
    assert (reply.status, reply.body) == (400, error_envelope(msg))
    assert fake_broker.requests == []


def test_unknown_trace_gives_an_empty_list(service, fake_broker):
    reply = service.request("GET", "/api/v1/traces/none")
    assert (reply.status, reply.body) == (200, b"[]")


# ---- Druid's failures, the same on every route --------------------------------------------------

NATIVE_ROUTES = [
    "/api/v1/traces/t1",
    f"/api/v1/spans?{RANGE}",
    f"/api/v1/spans/aggregates?{RANGE}&step=60&dimension=calls&aggregation_option=count",
    f"/api/v1/get_percentiles?{RANGE}&step=60&service=frontend",
]


# Druid answers a failed native query with its own reason phrase, "Server Error"; the caller must
# see the phrase that came, not the standard one.
DRUID_500 = ('{"error":"Unknown exception","errorMessage":"Unhandled exception made it to the top",'
             '"errorClass":"com.fasterxml.jackson.databind.exc.ValueInstantiationException",'
             '"host":"127.0.0.1"}')


@pytest.mark.parametrize("target", NATIVE_ROUTES)
@pytest.mark.parametrize("druid,message", [
    (Reply(status=500, reason="Server Error", body=DRUID_500), "500 Server Error: " + DRUID_500),
    (Reply(status=504, body='{"error":"Query timeout"}'),
     '504 Gateway Timeout: {"error":"Query timeout"}'),
])
def test_druid_error_reaches_the_caller_with_status_and_body(service, fake_broker, target, druid,
                                                             message):
    fake_broker.script(druid)
    since = len(service.log())
    reply = service.request("GET", target)
    assert (reply.status, reply.body) == (400, error_envelope(message))
    assert len(fake_broker.requests) == 1
    log = service.request_log(since)
    assert "ERROR" in log and '"error"' in log


@pytest.mark.parametrize("target,druid,written", [
    (target, druid, written)
    for target in NATIVE_ROUTES[:2]
    for druid, written in [
        ("null", "null"),
        ('[{"segmentId":"s","events":[[1]]}]', '[{"segmentId":"s","columns":null,"events":[[1]]}]'),
        ('[{"segmentId":"s","columns":null,"events":[null,[1]]}]',
         '[{"segmentId":"s","columns":null,"events":[null,[1]]}]'),
        ('[{"segmentId":"s","columns":["c"]}]', '[{"segmentId":"s","columns":["c"],"events":null}]'),
    ]
] + [
    (NATIVE_ROUTES[3], "null", "null"),
    (NATIVE_ROUTES[3], '[{"timestamp":"2021-01-20T10:00:00.000Z","result":null}]',
     '[{"timestamp":"2021-01-20T10:00:00.000Z","result":null}]'),
])
def test_absent_lists_and_maps_from_druid_stay_null(service, fake_broker, target, druid, written):
    fake_broker.script(Reply(body=druid))
    reply = service.request("GET", target)
    assert (reply.status, reply.body) == (200, written.encode())


@pytest.mark.parametrize("target", NATIVE_ROUTES)
def test_reply_that_is_not_a_list_is_an_error(service, fake_broker, target):
    fake_broker.script(Reply(body='{"status":"ok"}'))
    reply = service.request("GET", target)
    assert reply.status == 400
    assert reply.body == error_envelope("json: cannot decode object into a list")


# ---- span search ------------------------------------------------------------------------------

def scan_body(filter_=None, limit=100, offset=None):
    body = {"queryType": "scan", "dataSource": "spans"}
    if filter_:
        body["filter"] = filter_
    body["intervals"] = [INTERVAL]
    body["columns"] = SPAN_COLUMNS
    if limit:
        body["limit"] = limit
    if offset:
        body["offset"] = offset
    body.update(batchSize=20480, order="descending", resultFormat="compactedList")
    return body


BOUND_MIN = {"type": "bound", "dimension": "DurationNano", "lower": "1000000",
             "ordering": "numeric", "query": NO_QUERY}
CONTAINS = and_({"type": "search", "dimension": "TagsValues",
                 "query": {"type": "insensitive_contains", "value": "err"}},
                sel("TagsKeys", "http.url"))


@pytest.mark.parametrize("query,body", [
    ("", scan_body()),
    ("&service=frontend", scan_body(sel("ServiceName", "frontend"))),
    ("&service=frontend&operation=GET+%2Fapi&minDuration=1000000",
     scan_body(and_(and_(sel("ServiceName", "frontend"), sel("Name", "GET /api")), BOUND_MIN))),
    (tags([{"key": "k", "value": "v", "operator": "equals"},
           {"Key": "http.url", "Value": "err", "Operator": "contains"}]),
     scan_body(and_(sel("Tags", "k:v"), CONTAINS))),
    ("&limit=0&offset=20", scan_body(limit=0, offset=20)),
    ("&limit=-5", scan_body(limit=-5)),
], ids=["no condition", "one condition", "service operation minDuration", "tags",
        "limit 0 and offset", "negative limit"])
def test_span_search_body(service, fake_broker, query, body):
    fake_broker.script(Reply(body=SCAN_REPLY))
    reply = service.request("GET", f"/api/v1/spans?{RANGE}{query}")
    assert (reply.status, reply.body) == (200, SCAN_WRITTEN)
    assert only_native_request(fake_broker).body == indented(body)


@pytest.mark.parametrize("query,message", [
    ("end=1", "start param missing in query"),
    (f"start={START}&end=x", "end param is not in correct timestamp format"),
    (f"{RANGE}&limit=ten", "Limit param is not in correct format"),
    (f"{RANGE}&offset=1.5", "Offset param is not in correct format"),
    (f"{RANGE}&limit=x{tags({})}", "Limit param is not in correct format"),
    (f"{RANGE}{tags({'key': 'k'})}", "error in parsing tags "),
    (f"{RANGE}&tags=nojson", "error in parsing tags "),
    (f"{RANGE}{tags([{'key': 'k', 'value': 'v', 'operator': 'Equals'}])}",
     "Tag Operator Equals not supported"),
    (f"{RANGE}{tags([{'key': 'k', 'value': 'v', 'operator': 'equals'}, {'key': 'k'}])}",
     "Tag Operator  not supported"),
])
def test_span_search_parameter_errors(service, fake_broker, query, message):
    reply = service.request("GET", f"/api/v1/spans?{query}")
    assert (reply.status, reply.body) == (400, error_envelope(message))
    assert fake_broker.requests == []


# ---- span aggregates --------------------------------------------------------------------------

def timeseries_body(aggregation, post=None, filter_=None, period="PT1M"):
    body = {"queryType": "timeseries", "dataSource": "spans",
            "granularity": {"type": "period", "period": period}}
    if filter_:
        body["filter"] = filter_
    body["aggregations"] = [aggregation]
    if post:
        body["postAggregations"] = [post]
    body["intervals"] = [INTERVAL]
    return body


def quantile(fraction):
    return {"type": "quantilesDoublesSketchToQuantile", "name": "value",
            "field": {"type": "fieldAccess", "fieldName": "quantile_agg"}, "fraction": fraction}


COUNT = {"type": "count", "name": "value"}


@pytest.mark.parametrize("dimension,option,body", [
    ("duration", "p50", timeseries_body(SKETCH, quantile(0.5))),
    ("duration", "p90", timeseries_body(SKETCH, quantile(0.9))),
    ("duration", "p99", timeseries_body(SKETCH, quantile(0.99))),
    ("duration", "avg",
     timeseries_body({"type": "doubleMean", "name": "value", "fieldName": "DurationNano"})),
    ("calls", "count", timeseries_body(COUNT)),
    ("calls", "rate_per_sec", timeseries_body(COUNT)),
])
def test_span_aggregates_body_of_each_option(service, fake_broker, dimension, option, body):
    reply = service.request(
        "GET", f"/api/v1/spans/aggregates?{RANGE}&step=60&dimension={dimension}"
               f"&aggregation_option={option}")
    assert reply.status == 200
    assert only_native_request(fake_broker).body == indented(body)


def test_span_aggregates_body_with_conditions(service, fake_broker):
    service.request(
        "GET", f"/api/v1/spans/aggregates?{RANGE}&step=90&dimension=calls"
               "&aggregation_option=count&service=frontend&minDuration=1000000"
               + tags([{"key": "http.url", "value": "err", "operator": "contains"}]))
    expected = timeseries_body(
        COUNT, filter_=and_(and_(sel("ServiceName", "frontend"), BOUND_MIN), CONTAINS))
    assert only_native_request(fake_broker).body == indented(expected)


@pytest.mark.parametrize("option,step,druid,written", [
    ("count", 60,
     '[{"timestamp":"2021-01-20T10:00:00.000Z","result":{"value":120}},'
     '{"timestamp":"2021-01-20T12:01:00+02:00","result":{"value":3}}]',
     b'[{"timestamp":1611136800000000000,"value":120},'
     b'{"timestamp":1611136860000000000,"value":3}]'),
    ("rate_per_sec", 60,
     '[{"timestamp":"2021-01-20T10:00:00.000Z","result":{"value":120}}]',
     b'[{"timestamp":1611136800000000000,"value":2}]'),
    ("rate_per_sec", 90,
     '[{"timestamp":"2021-01-20T10:00:00.000Z","result":{"value":120}}]',
     b'[{"timestamp":1611136800000000000,"value":1.3333334}]'),
    ("rate_per_sec", 0,
     '[{"timestamp":"2021-01-20T10:00:00.000Z","result":{"value":120}}]',
     b'[{"timestamp":1611136800000000000,"value":null}]'),
    ("p99", 60,
     '[{"timestamp":"2021-01-20T10:00:00.000Z","result":{"quantile_agg":4,"value":1500000.5}},'
     '{"timestamp":"2021-01-20T10:01:00.000Z","result":{"quantile_agg":0,"value":"NaN"}}]',
     b'[{"timestamp":1611136800000000000,"value":1500000.5},'
     b'{"timestamp":1611136860000000000,"value":null}]'),
    ("count", 60, "[]", b"null"),
])
def test_span_aggregates_reply(service, fake_broker, option, step, druid, written):
    dimension = "calls" if option in ("count", "rate_per_sec") else "duration"
    fake_broker.script(Reply(body=druid))
    reply = service.request(
        "GET", f"/api/v1/spans/aggregates?{RANGE}&step={step}&dimension={dimension}"
               f"&aggregation_option={option}")
    assert (reply.status, reply.body) == (200, written)


@pytest.mark.parametrize("druid", [
    '[{"timestamp":"2021-01-20T10:00:00.000Z","result":{"value":"abc"}}]',
    '[{"timestamp":"2021-01-20T10:00:00.000Z","result":{"value":1,"quantile_agg":0.5}}]',
])
def test_span_aggregates_undecodable_bucket(service, fake_broker, druid):
    fake_broker.script(Reply(body=druid))
    since = len(service.log())
    reply = service.request(
        "GET", f"/api/v1/spans/aggregates?{RANGE}&step=60&dimension=calls&aggregation_option=count")
    assert (reply.status, reply.body) == (400, error_envelope(UNDECODABLE))
    assert "ERROR" in service.request_log(since)


@pytest.mark.parametrize("query,message", [
    ("end=1", "start param missing in query"),
    (RANGE, "step param missing in query"),
    (f"{RANGE}&step=abc&dimension=calls", "step param is not in correct format"),
    (f"{RANGE}&step=60", "dimension param missing in query"),
    (f"{RANGE}&step=60&dimension=Calls&aggregation_option=count",
     "given dimension: Calls is not allowed in query"),
    (f"{RANGE}&step=60&dimension=calls", "Aggregation Option missing in query params"),
    (f"{RANGE}&step=60&dimension=calls&aggregation_option=p50",
     "given aggregation option: p50 is not allowed with dimension: calls"),
    (f"{RANGE}&step=60&dimension=calls&aggregation_option=count&tags=%5B1%5D",
     "error in parsing tags "),
    (f"{RANGE}&step=60&dimension=calls&aggregation_option=count"
     + tags([{"key": "k", "value": "v", "operator": "like"}]),
     "Tag Operator like not supported"),
])
def test_span_aggregates_parameter_errors(service, fake_broker, query, message):
    reply = service.request("GET", f"/api/v1/spans/aggregates?{query}")
    assert (reply.status, reply.body) == (400, error_envelope(message))
    assert fake_broker.requests == []


# ---- application percentiles ------------------------------------------------------------------

def percentiles_body(service_name, period):
    return {
        "queryType": "timeseries", "dataSource": "spans",
        "granularity": {"type": "period", "period": period, "origin": "2021-01-20T10:00:00Z"},
        "filter": and_(sel("Kind", "2"), sel("ServiceName", service_name)),
        "aggregations": [SKETCH],
        "postAggregations": [{
            "type": "quantilesDoublesSketchToQuantiles", "name": "final_quantile",
            "field": {"type": "fieldAccess", "fieldName": "quantile_agg"},
            "fractions": [0.5, 0.99]}],
        "intervals": [INTERVAL],
    }


@pytest.mark.parametrize("step,period", [("300", "PT5M"), ("90", "PT1M"), ("30", "PT0M"),
                                         ("-120", "PT-2M")])
def test_percentiles_body(service, fake_broker, step, period):
    reply = service.request(
        "GET", f"/api/v1/get_percentiles?{RANGE}&step={step}&service=fr%22ont%5Cend")
    assert (reply.status, reply.body) == (200, b"[]")
    assert only_native_request(fake_broker).body == indented(percentiles_body('fr"ont\\end', period))


def test_percentiles_pass_druid_buckets_through_with_sorted_keys(service, fake_broker):
    fake_broker.script(Reply(body=(
        '[{"timestamp":"2021-01-20T10:00:00.000Z",'
        '"result":{"quantile_agg":4,"final_quantile":[1200.5,90071992547409930]}},'
        '{"timestamp":"2021-01-20T10:05:00.000Z",'
        '"result":{"quantile_agg":0,"final_quantile":["NaN","NaN"]}}]')))
    reply = service.request("GET", f"/api/v1/get_percentiles?{RANGE}&step=300&service=frontend")
    assert reply.status == 200
    assert reply.body == (
        b'[{"timestamp":"2021-01-20T10:00:00.000Z",'
        b'"result":{"final_quantile":[1200.5,90071992547409940],"quantile_agg":4}},'
        b'{"timestamp":"2021-01-20T10:05:00.000Z",'
        b'"result":{"final_quantile":["NaN","NaN"],"quantile_agg":0}}]')


@pytest.mark.parametrize("query,message", [
    (f"start={START}", "end param missing in query"),
    (RANGE, "step param missing in query"),
    (f"{RANGE}&step=abc", "serviceName param missing in query"),
    (f"{RANGE}&step=abc&service=frontend", "step param is not in correct format"),
])
def test_percentiles_parameter_errors(service, fake_broker, query, message):
    reply = service.request("GET", f"/api/v1/get_percentiles?{query}")
    assert (reply.status, reply.body) == (400, error_envelope(message))
    assert fake_broker.requests == []
