"""The query API under /jaeger against a real Druid holding the generated spans. Every expectation
comes from the regenerated rows; every reply also passes the strict schema of
docs/jaeger-api.schema.json (Service.request runs testkit/jaeger_check.py on it)."""

import json
import urllib.parse

import pytest

from span_oracle import DAY_MS, KINDS, is_error

HOUR_MS = 3600 * 1000
KIND_NAMES = {v: k for k, v in KINDS.items()}


def get(service, target):
    reply = service.request("GET", target)
    assert reply.status == 200, (target, reply.body)
    return json.loads(reply.body)["data"]


def callee(row):
    """The callee a client span names: its peer.service tag, else the host of its URL."""
    tags = dict(zip(row["TagsKeys"], row["TagsValues"]))
    if "peer.service" in tags:
        return tags["peer.service"]
    url = urllib.parse.urlsplit(row["ExternalHttpUrl"])
    return url.hostname if row["ExternalHttpUrl"] else None


def test_services_are_every_service_of_any_age(service, dataset):
    assert get(service, "/jaeger/api/services") == sorted({r["ServiceName"] for r in dataset.rows})


@pytest.mark.parametrize("name", ["frontend", "o'brien-svc", "legacy-batch"])
def test_operations_of_a_service_in_both_forms(service, dataset, name):
    rows = [r for r in dataset.rows if r["ServiceName"] == name]
    path = urllib.parse.quote(name, safe="")
    assert get(service, f"/jaeger/api/services/{path}/operations") == sorted({r["Name"] for r in rows})
    pairs = sorted({(r["Name"], r["Kind"]) for r in rows})
    assert get(service, f"/jaeger/api/operations?service={path}") == [
        {"name": n, "spanKind": KIND_NAMES[k]} for n, k in pairs]
    assert get(service, f"/jaeger/api/operations?service={path}&spanKind=client") == [
        {"name": n, "spanKind": "client"} for n, k in pairs if k == KINDS["client"]]


def check_trace(trace, rows):
    """One reply trace against the stored rows of its spans."""
    by_id = {r["SpanId"]: r for r in rows}
    assert sorted(s["spanID"] for s in trace["spans"]) == sorted(by_id)
    for span in trace["spans"]:
        row = by_id[span["spanID"]]
        assert (span["startTime"], span["duration"]) == (row["__time"] * 1000,
                                                         row["DurationNano"] // 1000)
        assert trace["processes"][span["processID"]]["serviceName"] == row["ServiceName"]
        stored = [(r["refType"], r["traceId"], r["spanId"]) for r in json.loads(row["References"])]
        assert [(r["refType"], r["traceID"], r["spanID"]) for r in span["references"]] == stored
        tags = {t["key"]: t["value"] for t in span["tags"]}
        assert tags.get("error") is (True if is_error(row) else None), span["spanID"]
        assert tags["span.kind"] == KIND_NAMES[row["Kind"]]
    # No read here reaches a span cap.
    assert trace["warnings"] is None


@pytest.fixture(scope="module")
def traces(dataset):
    out = {}
    for r in dataset.rows:
        out.setdefault(r["TraceId"], []).append(r)
    return out


def test_trace_by_id_holds_every_span_with_its_model(service, dataset, traces):
    # The largest trace, and one whose spans lie days apart (an order consumed late).
    largest = max(traces, key=lambda t: len(traces[t]))
    spread = max(traces, key=lambda t: max(r["__time"] for r in traces[t]) -
                 min(r["__time"] for r in traces[t]))
    assert max(r["__time"] for r in traces[spread]) - min(r["__time"] for r in traces[spread]) > DAY_MS
    for trace_id in (largest, spread):
        [trace] = get(service, f"/jaeger/api/traces/{trace_id}")
        check_trace(trace, traces[trace_id])
    reply = service.request("GET", "/jaeger/api/traces/0000")
    assert reply.status == 404


def test_trace_ids_answer_those_traces_whole_in_the_order_named(service, dataset, traces):
    largest = max(traces, key=lambda t: len(traces[t]))
    oldest = min(traces, key=lambda t: min(r["__time"] for r in traces[t]))
    got = get(service, f"/jaeger/api/traces?traceID={oldest}&traceID={'f' * 32}"
                       f"&traceID={largest.upper()}&service=nope&limit=1")
    assert [t["traceID"] for t in got] == [oldest, largest]
    for trace in got:
        check_trace(trace, traces[trace["traceID"]])


def shows_tag(row, key, value):
    """Whether the trace view shows the tag `key` with `value` on a stored row: a tag it builds
    from a column by the column, else by the stored tag; `error` by the error definition."""
    if key == "error":
        return is_error(row)
    column = {"span.kind": KIND_NAMES.get(row["Kind"]),
              "http.status_code": str(row["StatusCode"]) if (row["StatusCode"] or 0) > 0 else None,
              "http.url": row["ExternalHttpUrl"] or None}.get(key)
    return column == value if column is not None else f"{key}:{value}" in row["Tags"]


def stores_tag(row, key, value):
    """The search before tags were searched as shown: every tag but `error` as stored."""
    return is_error(row) if key == "error" else f"{key}:{value}" in row["Tags"]


def matches(row, service, window, tags=(), min_ns=None, has_tag=shows_tag):
    return (row["ServiceName"] == service and window[0] <= row["__time"] < window[1]
            and all(has_tag(row, k, v) for k, v in tags)
            and (min_ns is None or row["DurationNano"] >= min_ns))


@pytest.mark.parametrize("case", [
    {"id": "a service", "service": "checkout", "query": "&limit=1500", "limit": 1500},
    {"id": "errors slower than 20ms", "service": "frontend", "limit": 1500,
     "query": "&limit=1500&minDuration=20ms&tags=" + urllib.parse.quote('{"error":"true"}'),
     "tags": [("error", "true")], "min_ns": 20_000_000},
    {"id": "a stored tag, the newest 7", "service": "cart", "limit": 7,
     "query": "&limit=7&tags=" + urllib.parse.quote('{"span.kind":"server"}'),
     "tags": [("span.kind", "server")]},
    # Tags the view builds from a column, some of whose spans store no such tag.
    {"id": "a status code from its column", "service": "frontend", "limit": 1500,
     "query": "&limit=1500&tags=" + urllib.parse.quote('{"http.status_code":"503"}'),
     "tags": [("http.status_code", "503")], "by_column": True},
    {"id": "repeated tag=k:v, a kind from its column", "service": "o'brien-svc", "limit": 1500,
     "query": "&limit=1500&tag=span.kind:internal&tag=component:internal",
     "tags": [("span.kind", "internal"), ("component", "internal")], "by_column": True},
    {"id": "a URL from its column", "service": "checkout", "limit": 1500,
     "query": "&limit=1500&tag=" + urllib.parse.quote("http.url:https://tax.example/v1/rates"),
     "tags": [("http.url", "https://tax.example/v1/rates")]},
    # Two stored tags of one span: Druid's SQL planner takes `Tags` for one value and would fold
    # `Tags = a AND Tags = b` to no match.
    {"id": "two stored tags", "service": "frontend", "limit": 1500,
     "query": "&limit=1500&tag=component:http&tag=host.name:frontend-1",
     "tags": [("component", "http"), ("host.name", "frontend-1")]},
], ids=lambda c: c["id"])
def test_search_finds_the_traces_of_matching_spans_newest_first(service, dataset, traces, case):
    window = (dataset.now_ms - 6 * HOUR_MS, dataset.now_ms - HOUR_MS)

    def newest_of(has_tag):
        newest = {}
        for r in dataset.rows:
            if matches(r, case["service"], window, case.get("tags", ()), case.get("min_ns"),
                       has_tag):
                newest[r["TraceId"]] = max(newest.get(r["TraceId"], 0), r["__time"])
        return newest

    newest = newest_of(shows_tag)
    assert newest, "the case selects no trace: the dataset changed"
    if case.get("by_column"):
        assert newest != newest_of(stores_tag), "no span of the case lacks the stored tag"
    want = sorted(newest.values(), reverse=True)[:case["limit"]]
    got = get(service, f"/jaeger/api/traces?service={urllib.parse.quote(case['service'])}"
                       f"&start={window[0] * 1000}&end={window[1] * 1000}{case['query']}")
    # Newest first; traces of one newest time may come in any order among themselves.
    assert [newest[t["traceID"]] for t in got] == want
    widened = (window[0] - DAY_MS, window[1] + DAY_MS)
    for trace in got:
        check_trace(trace, [r for r in traces[trace["traceID"]]
                            if widened[0] <= r["__time"] < widened[1]])


def destination(row):
    """The messaging destination a producer or consumer span names, or None."""
    tags = dict(zip(row["TagsKeys"], row["TagsValues"]))
    return tags.get("messaging.destination.name") or tags.get("messaging.destination") or None


def dependency_edges(rows, start, end):
    """The edges of the window: client spans per callee, and each consumer span once per other
    service producing to its destination."""
    want, producers = {}, {}
    window = [r for r in rows if start <= r["__time"] < end]
    for r in window:
        if r["Kind"] == KINDS["client"] and callee(r):
            key = (r["ServiceName"], callee(r))
            want[key] = want.get(key, 0) + 1
        if r["Kind"] == KINDS["producer"] and destination(r):
            producers.setdefault(destination(r), set()).add(r["ServiceName"])
    for r in window:
        if r["Kind"] == KINDS["consumer"] and destination(r):
            for producer in producers.get(destination(r), ()) - {r["ServiceName"]}:
                key = (producer, r["ServiceName"])
                want[key] = want.get(key, 0) + 1
    return want


def test_dependencies_count_client_calls_per_callee(service, dataset):
    end, lookback = dataset.now_ms - HOUR_MS, 12 * HOUR_MS
    want = dependency_edges(dataset.rows, end - lookback, end)
    got = get(service, f"/jaeger/api/dependencies?endTs={end}&lookback={lookback}")
    assert {(e["parent"], e["child"]): e["callCount"] for e in got} == want
    assert [e["callCount"] for e in got] == sorted(want.values(), reverse=True)


# --- dependencies?service=X ------------------------------------------------------------------

@pytest.mark.parametrize("name", ["payments", "o'brien-svc", "frontend"])
def test_dependencies_of_one_service_are_its_edges(service, dataset, name):
    end, lookback = dataset.now_ms - HOUR_MS, 12 * HOUR_MS
    want = {k: n for k, n in dependency_edges(dataset.rows, end - lookback, end).items()
            if name in k}
    assert want, "the service has no edge in the window: the dataset changed"
    got = get(service, f"/jaeger/api/dependencies?endTs={end}&lookback={lookback}"
                       f"&service={urllib.parse.quote(name)}")
    assert {(e["parent"], e["child"]): e["callCount"] for e in got} == want


# --- messaging edges ---------------------------------------------------------------------------

def test_messaging_edges_come_from_producers_to_consumers(service, dataset):
    # checkout publishes orders that payments consumes: beside its client calls to payments.
    end, lookback = dataset.now_ms - HOUR_MS, 12 * HOUR_MS
    consumed = sum(1 for r in dataset.rows if r["Kind"] == KINDS["consumer"]
                   and end - lookback <= r["__time"] < end and destination(r) == "orders")
    assert consumed, "no consumer span in the window: the dataset changed"
    got = get(service, f"/jaeger/api/dependencies?endTs={end}&lookback={lookback}&service=checkout")
    calls = sum(1 for r in dataset.rows if r["Kind"] == KINDS["client"] and
                r["ServiceName"] == "checkout" and callee(r) == "payments" and
                end - lookback <= r["__time"] < end)
    assert {(e["parent"], e["child"]): e["callCount"] for e in got}[("checkout", "payments")] == \
        calls + consumed


# --- a trace read with start/end ---------------------------------------------------------------

def test_trace_window_finds_the_trace_and_reads_it_a_day_around(service, traces):
    # A window over the first millisecond of the largest trace, and of the trace whose spans lie
    # days apart: each comes with every span within a day of the window.
    largest = max(traces, key=lambda t: len(traces[t]))
    spread = max(traces, key=lambda t: max(r["__time"] for r in traces[t]) -
                 min(r["__time"] for r in traces[t]))
    for trace_id, whole in ((largest, True), (spread, False)):
        rows = traces[trace_id]
        first = min(r["__time"] for r in rows)
        around = [r for r in rows if first - DAY_MS <= r["__time"] < first + 1 + DAY_MS]
        assert len(around) > sum(1 for r in rows if r["__time"] == first)
        assert (len(around) == len(rows)) is whole
        [trace] = get(service, f"/jaeger/api/traces/{trace_id}?start={first * 1000}"
                               f"&end={(first + 1) * 1000}")
        check_trace(trace, around)
