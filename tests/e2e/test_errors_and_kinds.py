"""Error counts and the error and span-kind filters end to end, against the scripted fake broker:
what the CountErrors setting makes the services table and the service overview send and answer,
what each value of `error` and `spanKind` sends to Druid, and the 400 a refused value answers
before any query. Requests without them are the other suites' business: they must not change."""

import json
import urllib.parse

import pytest

from testkit.error_envelope import error_envelope
from testkit.fake_broker import Reply
from testkit.service import Service

START, END = 1611136800000000000, 1611137400000000000  # 2021-01-20T10:00Z and 10:10Z
RANGE = f"start={START}&end={END}"
INTERVAL = "2021-01-20T10:00:00Z/2021-01-20T10:10:00Z"
NO_QUERY = {"type": "", "value": None}
# The error spans among the calls, as both SQL statements select them.
ERROR_COUNT = ("COUNT(SpanId) FILTER (WHERE (StatusCode >= 500 OR MV_CONTAINS(Tags, 'error:true') OR "
               "MV_CONTAINS(Tags, 'otel.status_code:ERROR')))")


@pytest.fixture(scope="module")
def service_env(fake_broker):
    return {"DruidClientUrl": fake_broker.url, "DruidDatasource": "spans", "TZ": "UTC"}


@pytest.fixture(scope="module")
def counting(service_env):
    """A service like the module's, with error counting on."""
    s = Service(env={**service_env, "CountErrors": "true"}).wait_ready()
    yield s
    s.stop()


def only_request(fake_broker):
    [request] = fake_broker.requests
    return request


# ---- CountErrors: the services table and the service overview ---------------------------------

SERVICES = f"/api/v1/services?{RANGE}"
OVERVIEW = f"/api/v1/service/overview?{RANGE}&step=90&service=frontend"
# Rows as Druid 28 answers the counting statements: the header row, then numErrors beside numCalls.
SERVICES_ROWS = (
    '[{"p99":null,"avgDuration":null,"numCalls":null,"numErrors":null,"serviceName":null},'
    '{"p99":2.5E7,"avgDuration":1234.5,"numCalls":300,"numErrors":30,"serviceName":"frontend"},'
    '{"p99":1.0,"avgDuration":1.0,"numCalls":6,"numErrors":0,"serviceName":"cart"}]\n')
OVERVIEW_ROWS = (
    '[{"time":null,"p50":null,"p90":null,"p99":null,"numCalls":null,"numErrors":null},'
    '{"time":"2021-01-20T10:00:00.000Z","p50":1.0,"p90":2.0,"p99":3.0,"numCalls":45,'
    '"numErrors":9},{"time":"2021-01-20T10:01:00.000Z","p50":1.0,"p90":1.0,"p99":1.0,'
    '"numCalls":1,"numErrors":1}]\n')


def test_counting_services_selects_errors_in_the_one_statement_and_divides_by_the_range(
        counting, fake_broker):
    fake_broker.script(Reply(body=SERVICES_ROWS))
    reply = counting.request("GET", SERVICES)
    # 30 errors over the 600-second range: 0.05 per second.
    assert (reply.status, reply.body) == (200, (
        b'[{"serviceName":"frontend","p99":25000000,"avgDuration":1234.5,"numCalls":300,'
        b'"callRate":0.5,"numErrors":30,"errorRate":0.05},'
        b'{"serviceName":"cart","p99":1,"avgDuration":1,"numCalls":6,"callRate":0.01,'
        b'"numErrors":0,"errorRate":0}]'))
    query = only_request(fake_broker).json()["query"]
    assert f"COUNT(SpanId) as numCalls, {ERROR_COUNT} as numErrors, " in query, query
    assert "'2021-01-20T10:00:00Z'" in query and "\"Kind\"='2'" in query


def test_counting_overview_divides_errors_by_the_step(counting, fake_broker):
    fake_broker.script(Reply(body=OVERVIEW_ROWS))
    reply = counting.request("GET", OVERVIEW)
    assert (reply.status, reply.body) == (200, (
        b'[{"timestamp":1611136800000000000,"p50":1,"p90":2,"p99":3,"numCalls":45,'
        b'"callRate":0.5,"numErrors":9,"errorRate":0.1},'
        b'{"timestamp":1611136860000000000,"p50":1,"p90":1,"p99":1,"numCalls":1,'
        b'"callRate":0.011111111,"numErrors":1,"errorRate":0.011111111}]'))
    query = only_request(fake_broker).json()["query"]
    assert f"COUNT(SpanId) AS numCalls, {ERROR_COUNT} AS numErrors FROM " in query, query
    assert "ServiceName = 'frontend'" in query and "TIME_FLOOR(__time, 'PT1M')" in query


@pytest.mark.parametrize("target", [SERVICES, OVERVIEW], ids=["services", "overview"])
def test_without_counting_no_error_column_is_asked_and_errors_stay_zero(service, fake_broker,
                                                                         target):
    # Today's rows: no numErrors column.
    rows = SERVICES_ROWS if target == SERVICES else OVERVIEW_ROWS
    fake_broker.script(Reply(body=rows.replace(',"numErrors":null', "")
                             .replace(',"numErrors":30', "").replace(',"numErrors":9', "")
                             .replace(',"numErrors":1', "").replace(',"numErrors":0', "")))
    reply = service.request("GET", target)
    assert reply.status == 200
    items = json.loads(reply.body)
    assert items and [(i["numErrors"], i["errorRate"]) for i in items] == [(0, 0)] * len(items)
    query = only_request(fake_broker).json()["query"]
    assert "FILTER" not in query and "numErrors" not in query, query


def test_an_unreadable_count_errors_keeps_counting_off_and_says_so(start_service, fake_broker):
    s = start_service(env={"DruidClientUrl": fake_broker.url, "DruidDatasource": "spans",
                           "CountErrors": "yes"}).wait_ready()
    assert s.request("GET", SERVICES).status == 200
    assert "numErrors" not in only_request(fake_broker).json()["query"]
    [line] = [l for l in s.log().splitlines() if "Setting does not read" in l]
    assert '"variable": "CountErrors"' in line and '"default": "false"' in line, line


# ---- the error and spanKind filters of span search and span aggregates ------------------------

SPANS = f"/api/v1/spans?{RANGE}"
AGGREGATES = f"/api/v1/spans/aggregates?{RANGE}&step=60&dimension=calls&aggregation_option=count"


def sel(dimension, value=None):
    f = {"type": "selector", "dimension": dimension}
    if value is not None:
        f["value"] = value
    f["query"] = NO_QUERY
    return f


def join(kind, *fields):
    return {"type": kind, "fields": list(fields), "query": NO_QUERY}


def status_bound(**sides):
    return {"type": "bound", "dimension": "StatusCode", **sides, "ordering": "numeric",
            "query": NO_QUERY}


ERROR_TAGS = [sel("Tags", "error:true"), sel("Tags", "otel.status_code:ERROR")]
ERROR_SPANS = join("or", status_bound(lower="500"), *ERROR_TAGS)
OTHER_SPANS = join(
    "and",
    join("or", sel("StatusCode"), status_bound(upper="500", upperStrict=True)),
    join("or", sel("Tags"), {"type": "not", "field": join("or", *ERROR_TAGS), "query": NO_QUERY}))


def body_of(target, filter_):
    if target == SPANS:
        return {"queryType": "scan", "dataSource": "spans", "filter": filter_,
                "intervals": [INTERVAL],
                "columns": ["__time", "SpanId", "TraceId", "ServiceName", "Name", "Kind",
                            "DurationNano", "TagsKeys", "TagsValues"],
                "limit": 100, "batchSize": 20480, "order": "descending",
                "resultFormat": "compactedList"}
    return {"queryType": "timeseries", "dataSource": "spans",
            "granularity": {"type": "period", "period": "PT1M"}, "filter": filter_,
            "aggregations": [{"type": "count", "name": "value"}], "intervals": [INTERVAL]}


FILTERS = [
    ("&error=true", ERROR_SPANS),
    ("&error=false", OTHER_SPANS),
    ("&spanKind=internal", sel("Kind", "1")),
    ("&spanKind=server", sel("Kind", "2")),
    ("&spanKind=client", sel("Kind", "3")),
    ("&spanKind=producer", sel("Kind", "4")),
    ("&spanKind=consumer", sel("Kind", "5")),
    # Joined after the other conditions, error before kind.
    ("&spanKind=client&error=true&service=cart",
     join("and", join("and", sel("ServiceName", "cart"), ERROR_SPANS), sel("Kind", "3"))),
    # Empty is absent.
    ("&error=&spanKind=&service=cart", sel("ServiceName", "cart")),
]


@pytest.mark.parametrize("target", [SPANS, AGGREGATES], ids=["spans", "aggregates"])
@pytest.mark.parametrize("query,filter_", FILTERS, ids=[q for q, _ in FILTERS])
def test_filter_sent_for_each_value(service, fake_broker, target, query, filter_):
    reply = service.request("GET", target + query)
    assert reply.status == 200
    assert only_request(fake_broker).body == json.dumps(body_of(target, filter_), indent=2).encode()


def test_the_error_filter_does_not_depend_on_count_errors(service, counting, fake_broker):
    bodies = []
    for s in (service, counting):
        fake_broker.clear()
        assert s.request("GET", SPANS + "&error=false").status == 200
        bodies.append(only_request(fake_broker).body)
    assert bodies[0] == bodies[1] == json.dumps(body_of(SPANS, OTHER_SPANS), indent=2).encode()


def test_druid_rows_of_a_filtered_search_reach_the_caller(service, fake_broker):
    fake_broker.script(Reply(body='[{"timestamp":"2021-01-20T10:00:00.000Z","result":{"value":7}}]'))
    reply = service.request("GET", AGGREGATES.replace("count", "rate_per_sec") + "&error=true")
    assert (reply.status, reply.body) == (200, b'[{"timestamp":1611136800000000000,"value":0.11666667}]')


# ---- the operations of one kind -----------------------------------------------------------------

@pytest.mark.parametrize("query,ending", [
    ("?spanKind=server", "INTERVAL '1' DAY AND Kind = '2'"),
    ("?spanKind=consumer", "INTERVAL '1' DAY AND Kind = '5'"),
    ("?spanKind=", "INTERVAL '1' DAY"),
])
def test_operations_of_one_kind(service, fake_broker, query, ending):
    fake_broker.script(Reply(body='[["Name"],["GET /cart"]]\n'))
    reply = service.request("GET", "/api/v1/service/o'brien/operations" + query)
    assert (reply.status, reply.body) == (200, b'["GET /cart"]')
    statement = only_request(fake_broker).json()["query"]
    assert statement.endswith(ending) and "ServiceName = 'o''brien'" in statement, statement


# ---- refused values ------------------------------------------------------------------------------

ERROR_FORMAT = "error param is not in correct format"
KIND_FORMAT = "spanKind param is not in correct format"
BAD_TAGS = "&tags=" + urllib.parse.quote("[1]")


@pytest.mark.parametrize("target,message", [
    (SPANS + "&error=True", ERROR_FORMAT),
    (SPANS + "&error=1", ERROR_FORMAT),
    (SPANS + "&spanKind=Server", KIND_FORMAT),
    (SPANS + "&spanKind=2", KIND_FORMAT),
    (AGGREGATES + "&error=yes", ERROR_FORMAT),
    (AGGREGATES + "&spanKind=span", KIND_FORMAT),
    ("/api/v1/service/frontend/operations?spanKind=SERVER", KIND_FORMAT),
    # Every other parameter is checked first; error before spanKind.
    (SPANS + "&limit=x&error=yes", "Limit param is not in correct format"),
    (SPANS + BAD_TAGS + "&spanKind=x", "error in parsing tags "),
    (SPANS + "&error=yes&spanKind=x", ERROR_FORMAT),
    (AGGREGATES.replace("aggregation_option=count", "aggregation_option=p50") + "&error=x",
     "given aggregation option: p50 is not allowed with dimension: calls"),
    (AGGREGATES + BAD_TAGS + "&error=x", "error in parsing tags "),
    (AGGREGATES + "&error=x&spanKind=x", ERROR_FORMAT),
], ids=lambda v: v if isinstance(v, str) and not v.startswith("/") else None)
def test_refused_values_answer_400_without_a_query(service, fake_broker, target, message):
    reply = service.request("GET", target)
    assert (reply.status, reply.body) == (400, error_envelope(message))
    assert fake_broker.requests == []
